// The storage tables of the server's plugins, kept in the world beside the
// map: one table of strings per plugin, by the plugin's name (letters,
// digits, '_' and '-'). A table is read from the map's database when first
// asked for and written, once changed, in the map's next save group, so it
// is as durable as the blocks saved with it.
//
// Record bytes of one table (the same in every backend):
//   u8   version, 1
//   u32  number of entries
//   then per entry, in key order: u32 key length, the key, u32 value
//   length, the value
// (numbers big-endian).
//
// Threads: used under the server's environment lock, as the map is.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class MapDatabase;

class PluginStorage
{
public:
	typedef std::map<std::string, std::string> Table;

	// The table of plugin, read from database the first time (an empty one
	// when none is stored). Throws MapDatabaseException when the stored
	// record cannot be read, and what the database throws.
	Table &table(MapDatabase &database, const std::string &plugin);
	// The table of plugin differs from storage.
	void markChanged(const std::string &plugin);
	// Writes the changed tables (every table read, unless only_changed)
	// into database, inside the caller's save group; returns their names
	// for markSaved once the group is stored.
	std::vector<std::string> writeChanged(MapDatabase &database, bool only_changed);
	void markSaved(const std::vector<std::string> &plugins);

	// A name a table may have: 1 to 64 letters, digits, '_' and '-' (safe
	// as a file name in every backend).
	static bool isPluginName(const std::string &name);
	// Throws MapDatabaseException unless isPluginName(name): what the
	// backends call before a name reaches a file name or a query.
	static void checkPluginName(const std::string &name);

	static std::string serialize(const Table &table);
	// False when bytes are not a whole record of the layout above.
	static bool deserialize(const std::string &bytes, Table &table);

private:
	std::map<std::string, Table> m_tables;
	std::set<std::string> m_changed;
};
