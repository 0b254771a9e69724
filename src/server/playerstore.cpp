#include "playerstore.h"

bool PlayerStore::join(MapDatabase &database, const std::string &name, std::string &bytes)
{
	auto waiting = m_waiting.find(name);
	if (waiting != m_waiting.end()) {
		bytes = waiting->second;
		m_playing.insert(name);
		return true;
	}
	const bool found = database.loadPlayer(name, bytes);
	m_playing.insert(name);
	if (found)
		m_stored[name] = bytes;
	return found;
}

void PlayerStore::keep(const std::string &name, const std::string &bytes)
{
	auto stored = m_stored.find(name);
	if (stored != m_stored.end() && stored->second == bytes) {
		m_waiting.erase(name);
		return;
	}
	m_waiting[name] = bytes;
}

void PlayerStore::leave(const std::string &name)
{
	m_playing.erase(name);
	m_stored.erase(name);
}

void PlayerStore::writeNow(MapDatabase &database, const std::string &name)
{
	auto waiting = m_waiting.find(name);
	if (waiting == m_waiting.end())
		return;
	const std::string bytes = waiting->second;
	database.savePlayer(name, bytes);
	stored(name, bytes);
}

u32 PlayerStore::writeRecords(MapDatabase &database)
{
	m_in_save.clear();
	for (const auto &record : m_waiting) {
		database.savePlayer(record.first, record.second);
		m_in_save.insert(record);
	}
	return (u32)m_in_save.size();
}

void PlayerStore::recordsStored()
{
	for (const auto &record : m_in_save)
		stored(record.first, record.second);
	m_in_save.clear();
}

void PlayerStore::stored(const std::string &name, const std::string &bytes)
{
	auto waiting = m_waiting.find(name);
	if (waiting != m_waiting.end() && waiting->second == bytes)
		m_waiting.erase(waiting);
	if (m_playing.count(name) != 0)
		m_stored[name] = bytes;
}
