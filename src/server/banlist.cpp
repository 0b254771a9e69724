#include "banlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "filesys.h"

bool canonicalBanAddress(const std::string &text, std::string &canonical)
{
	char buffer[INET6_ADDRSTRLEN];
	in_addr ipv4;
	if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
		canonical = inet_ntop(AF_INET, &ipv4, buffer, sizeof(buffer));
		return true;
	}
	in6_addr ipv6;
	if (inet_pton(AF_INET6, text.c_str(), &ipv6) != 1)
		return false;
	if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
		std::memcpy(&ipv4, &ipv6.s6_addr[12], 4);
		canonical = inet_ntop(AF_INET, &ipv4, buffer, sizeof(buffer));
		return true;
	}
	canonical = inet_ntop(AF_INET6, &ipv6, buffer, sizeof(buffer));
	return true;
}

BanList::BanList(const std::string &path) : m_path(path) {}

std::string BanList::keyOf(const std::string &entry)
{
	std::string address;
	return canonicalBanAddress(entry, address) ? address : entry;
}

bool BanList::load(std::string &error)
{
	m_entries.clear();
	std::ifstream file(m_path, std::ios::binary);
	if (!file.is_open()) {
		if (!fs::PathExists(m_path))
			return true;
		error = "cannot read \"" + m_path + "\": " + strerror(errno);
		return false;
	}
	std::string line;
	while (std::getline(file, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		const std::string key = keyOf(line);
		if (!key.empty() && std::find(m_entries.begin(), m_entries.end(), key) == m_entries.end())
			m_entries.push_back(key);
	}
	if (file.bad()) {
		error = "cannot read \"" + m_path + "\"";
		return false;
	}
	return true;
}

bool BanList::add(const std::string &entry, std::string &error)
{
	const std::string key = keyOf(entry);
	if (std::find(m_entries.begin(), m_entries.end(), key) == m_entries.end())
		m_entries.push_back(key);
	return write(error);
}

bool BanList::remove(const std::string &entry, std::string &error)
{
	error.clear();
	auto found = std::find(m_entries.begin(), m_entries.end(), keyOf(entry));
	if (found == m_entries.end())
		return false;
	m_entries.erase(found);
	return write(error);
}

bool BanList::isNameBanned(const std::string &name) const
{
	// A name that reads as an address is banned only as that address.
	std::string address;
	if (name.empty() || canonicalBanAddress(name, address))
		return false;
	return std::find(m_entries.begin(), m_entries.end(), name) != m_entries.end();
}

bool BanList::isAddressBanned(u32 address) const
{
	in_addr ipv4;
	ipv4.s_addr = htonl(address);
	char buffer[INET_ADDRSTRLEN];
	const std::string text = inet_ntop(AF_INET, &ipv4, buffer, sizeof(buffer));
	return std::find(m_entries.begin(), m_entries.end(), text) != m_entries.end();
}

bool BanList::write(std::string &error) const
{
	fs::AtomicFile file(m_path);
	for (const std::string &entry : m_entries)
		file.stream() << entry << "\n";
	if (file.good() && file.commit())
		return true;
	error = "cannot write \"" + m_path + "\"";
	return false;
}
