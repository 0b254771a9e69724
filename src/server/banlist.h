// Who may not join: player names and addresses the operator banned, kept
// in a text file in the map directory ("bans.txt") so that they survive a
// restart and can be read and edited by hand while the server is stopped.
//
// The file holds one ban per line: an IPv4 or IPv6 address (in the form
// canonicalBanAddress gives) bans that address, any other line bans the
// name it spells exactly. Empty lines are passed over and a line end of
// "\r\n" counts as "\n". Each change replaces the whole file in one step
// (fs::AtomicFile).
//
// Threads: none of its own; the server uses it under its environment lock.
#pragma once

#include <string>
#include <vector>

#include "utility.h"

// The address text as the list keeps it (inet_ntop's form; an IPv6 address
// that maps an IPv4 one as that IPv4 address), or false when text is not
// one IPv4 or IPv6 address.
bool canonicalBanAddress(const std::string &text, std::string &canonical);

class BanList
{
public:
	// The list kept in the file at path; nothing is read until load().
	explicit BanList(const std::string &path);

	// Reads the file; a missing file is an empty list. False, with a
	// reason in error, when it exists but cannot be read.
	bool load(std::string &error);

	// Adds entry (a name, or an address in any form canonicalBanAddress
	// reads) and writes the file. The ban holds from now on even when the
	// file cannot be written: false then, with the reason in error.
	bool add(const std::string &entry, std::string &error);
	// Takes entry out and writes the file. False with error "" when there
	// was no such ban; false with a reason when the file cannot be written
	// (the ban is gone all the same).
	bool remove(const std::string &entry, std::string &error);

	// A name that reads as an address is never banned as a name.
	bool isNameBanned(const std::string &name) const;
	// address: an IPv4 address, most significant byte first.
	bool isAddressBanned(u32 address) const;
	// The bans in the order they were made.
	const std::vector<std::string> &entries() const { return m_entries; }

private:
	// entry as kept: an address in canonical form, a name as it is.
	static std::string keyOf(const std::string &entry);
	bool write(std::string &error) const;

	std::string m_path;
	std::vector<std::string> m_entries;
};
