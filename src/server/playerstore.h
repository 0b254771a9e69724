// What the server keeps of its players by name, between their visits and
// across restarts: the player records of the world's backend (MapDatabase),
// each in the stored form of playerdata.h.
//
// A record is written when its player leaves (on its own), and with every
// map save, in the save's group, for each name whose record changed since
// it was last stored. A record that could not be written waits in memory
// for the next save, and a name that comes back meanwhile gets that newest
// record, never an older stored one.
//
// Threads: used under the server's environment lock only.
#pragma once

#include <map>
#include <set>
#include <string>

#include "map.h"

class PlayerStore : public SavedWithMap
{
public:
	// name starts playing. Its newest record goes to bytes: the one
	// waiting to be written, else the database's; false when there is
	// none. Throws what the database throws (name then does not play).
	bool join(MapDatabase &database, const std::string &name, std::string &bytes);
	// bytes is name's record as it stands now: it waits for the next save,
	// unless it is what the database already holds for a name playing.
	void keep(const std::string &name, const std::string &bytes);
	// name stops playing; its waiting record stays until written.
	void leave(const std::string &name);
	// Writes name's waiting record now, on its own (nothing when none
	// waits). Throws what the database throws; the record then waits for
	// the next save.
	void writeNow(MapDatabase &database, const std::string &name);

	// Records written by no save yet.
	size_t waitingCount() const { return m_waiting.size(); }

	// SavedWithMap: the waiting records go into the map's save group.
	u32 writeRecords(MapDatabase &database) override;
	void recordsStored() override;

private:
	// A record is in the database now.
	void stored(const std::string &name, const std::string &bytes);

	std::set<std::string> m_playing;
	// What the database holds, for the names playing: a save leaves an
	// unchanged record out.
	std::map<std::string, std::string> m_stored;
	// Records to write, by name.
	std::map<std::string, std::string> m_waiting;
	// What the last writeRecords wrote, until its save group is stored.
	std::map<std::string, std::string> m_in_save;
};
