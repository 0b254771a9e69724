#include "pluginstorage.h"

#include "mapdatabase.h"

namespace
{

const unsigned char RECORD_VERSION = 1;

void appendU32(std::string &bytes, size_t value)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		bytes += (char)((value >> shift) & 0xff);
}

// Reads a u32 at offset; false when fewer than 4 bytes are left.
bool readU32(const std::string &bytes, size_t &offset, size_t &value)
{
	if (bytes.size() - offset < 4)
		return false;
	value = 0;
	for (int i = 0; i < 4; i++)
		value = value << 8 | (unsigned char)bytes[offset++];
	return true;
}

bool readString(const std::string &bytes, size_t &offset, std::string &text)
{
	size_t length = 0;
	if (!readU32(bytes, offset, length) || bytes.size() - offset < length)
		return false;
	text = bytes.substr(offset, length);
	offset += length;
	return true;
}

} // namespace

PluginStorage::Table &PluginStorage::table(MapDatabase &database, const std::string &plugin)
{
	auto found = m_tables.find(plugin);
	if (found != m_tables.end())
		return found->second;
	Table table;
	std::string bytes;
	if (database.loadPluginStorage(plugin, bytes) && !deserialize(bytes, table))
		throw MapDatabaseException("The stored table of plugin " + plugin + " is damaged");
	return m_tables[plugin] = std::move(table);
}

void PluginStorage::markChanged(const std::string &plugin)
{
	m_changed.insert(plugin);
}

std::vector<std::string> PluginStorage::writeChanged(MapDatabase &database, bool only_changed)
{
	std::vector<std::string> written;
	for (const auto &entry : m_tables) {
		if (only_changed && m_changed.count(entry.first) == 0)
			continue;
		database.savePluginStorage(entry.first, serialize(entry.second));
		written.push_back(entry.first);
	}
	return written;
}

void PluginStorage::markSaved(const std::vector<std::string> &plugins)
{
	for (const std::string &plugin : plugins)
		m_changed.erase(plugin);
}

bool PluginStorage::isPluginName(const std::string &name)
{
	if (name.empty() || name.size() > 64)
		return false;
	for (char c : name) {
		const bool word_character = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
					    (c >= '0' && c <= '9') || c == '_' || c == '-';
		if (!word_character)
			return false;
	}
	return true;
}

void PluginStorage::checkPluginName(const std::string &name)
{
	if (!isPluginName(name))
		throw MapDatabaseException("Not a plugin name: \"" + name + "\"");
}

std::string PluginStorage::serialize(const Table &table)
{
	std::string bytes(1, (char)RECORD_VERSION);
	appendU32(bytes, table.size());
	for (const auto &entry : table) {
		appendU32(bytes, entry.first.size());
		bytes += entry.first;
		appendU32(bytes, entry.second.size());
		bytes += entry.second;
	}
	return bytes;
}

bool PluginStorage::deserialize(const std::string &bytes, Table &table)
{
	table.clear();
	if (bytes.empty() || (unsigned char)bytes[0] != RECORD_VERSION)
		return false;
	size_t offset = 1;
	size_t count = 0;
	if (!readU32(bytes, offset, count))
		return false;
	for (size_t i = 0; i < count; i++) {
		std::string key, value;
		if (!readString(bytes, offset, key) || !readString(bytes, offset, value))
			return false;
		table[key] = value;
	}
	return offset == bytes.size();
}
