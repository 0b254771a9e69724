// Where the server map keeps its world: one interface for the three kinds of
// record it stores, and the three places that can hold them.
//
// Records, each an opaque string of bytes that its writer writes and reads:
//   - the master heightmap (one per world);
//   - the sector metadata, by sector position (x, y);
//   - the blocks, by block position (x, y, z): the version byte, the block
//     and, from version 9, its object list;
//   - the players, by player name (what the server keeps of a player
//     between visits, playerdata.h).
//   - the storage table of each plugin, by plugin name (pluginstorage.h).
// The bytes are the same in every backend; only where they are kept differs.
//
// Backends, chosen with the setting "map_backend":
//   - "files" (the default): the map directory itself, one file per record
//     (mapdatabase_files.h); nothing else is written there.
//   - "sqlite3": the file "map.sqlite" in the map directory
//     (mapdatabase_sqlite3.h).
//   - "postgresql": a database server reached with the libpq connection
//     string of the setting "pgsql_connection" (mapdatabase_postgresql.h).
// A map directory whose world is not in files holds a one-line file
// "world_backend" naming the backend, so that a server started with another
// setting refuses it instead of starting a second, empty world beside it.
//
// Saves: the writes between beginSave and endSave are one transaction in the
// databases (a kill or a failure leaves all of the previous save or all of
// the new one); the files backend replaces each file as a whole, one by one,
// when endSave puts them in place. Within a group, loads and listings see
// the group's writes in every backend. A write outside such a group stands
// alone.
//
// Failures: the files backend throws FileNotGoodException and
// BaseException (a directory it cannot make), the databases
// MapDatabaseException, and MapStorageUnavailableException when the
// storage cannot be reached at all (a lost connection), which the caller
// may retry later. A record that is not there is not a failure: the
// loaders return false.
//
// Threads: an object is used by one thread at a time (the server calls it
// under its environment lock); different objects may be used at once.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exceptions.h"
#include "utility.h"

// A storage operation failed; the message says what and why.
class MapDatabaseException : public BaseException
{
public:
	explicit MapDatabaseException(const std::string &message)
		: BaseException(""), m_message(message)
	{
	}
	const char *what() const noexcept override { return m_message.c_str(); }

private:
	std::string m_message;
};

// The storage cannot be reached now (for example its connection is lost);
// nothing was stored or read, and the same call may succeed later.
class MapStorageUnavailableException : public MapDatabaseException
{
public:
	using MapDatabaseException::MapDatabaseException;
};

// A stored block as a sector's loading sees it: its Y and its record, or,
// when the record is there but cannot be read (a file that cannot be
// opened), why, with no bytes.
struct StoredBlock {
	s16 y;
	std::string bytes;
	std::string error;
};

class MapDatabase
{
public:
	virtual ~MapDatabase() = default;

	// The "map_backend" value that chooses this backend.
	virtual const char *backendName() const = 0;
	// True when any record is stored (for the files backend: the map
	// directory lists any entry, so that a stray file counts as a world
	// that fails to load rather than as room for a new one).
	virtual bool holdsWorld() = 0;

	// Groups the writes until endSave into one save. endSave makes them
	// durable and throws when that fails (a database has then stored none
	// of them); abortSave drops what a database has not yet stored and
	// never throws. Groups do not nest.
	virtual void beginSave() = 0;
	virtual void endSave() = 0;
	virtual void abortSave() = 0;
	// endSave for a caller that has other work meanwhile: the group is
	// closed at once and made durable on a thread of the backend's own;
	// the returned future's get() returns once it is, or throws what
	// endSave would have (the records then are as after a failed
	// endSave). Until then the next group, every write and every load of a
	// record of the group waits for it, so nothing reads the group's
	// records stale or overtakes them. A backend that has no such thread
	// ends the group here, throwing as endSave does (the default).
	virtual std::shared_future<void> endSaveInBackground();

	virtual void saveMasterHeightmap(const std::string &bytes) = 0;
	// False when there is none.
	virtual bool loadMasterHeightmap(std::string &bytes) = 0;

	virtual void saveSectorMeta(v2s16 pos, const std::string &bytes) = 0;
	// False when the sector has no metadata record.
	virtual bool loadSectorMeta(v2s16 pos, std::string &bytes) = 0;

	virtual void saveBlock(v3s16 pos, const std::string &bytes) = 0;
	// False when there is no such block.
	virtual bool loadBlock(v3s16 pos, std::string &bytes) = 0;
	// Hands every block stored in sector pos (block X = pos.X, block Z =
	// pos.Y) to found, in no particular order, a block whose record cannot
	// be read with its error. Throws when the blocks cannot be listed. What
	// found throws passes through at once.
	virtual void loadSectorBlocks(v2s16 pos,
			const std::function<void(StoredBlock &block)> &found) = 0;

	// Every sector that has metadata or blocks stored, in no particular
	// order.
	virtual std::vector<v2s16> listSectors() = 0;

	// A player's record by name: any bytes but none empty (the caller
	// makes sure), kept exactly, whatever bytes the name holds.
	virtual void savePlayer(const std::string &name, const std::string &bytes) = 0;
	// False when nothing is stored under name.
	virtual bool loadPlayer(const std::string &name, std::string &bytes) = 0;
	// Every name that has a record, in no particular order.
	virtual std::vector<std::string> listPlayers() = 0;
	// The storage table of a plugin; its name is one that
	// PluginStorage::isPluginName accepts (others throw
	// MapDatabaseException).
	virtual void savePluginStorage(const std::string &plugin, const std::string &bytes) = 0;
	// False when the plugin has no stored table.
	virtual bool loadPluginStorage(const std::string &plugin, std::string &bytes) = 0;
	// The plugins that have a stored table, in no particular order.
	virtual std::vector<std::string> listPluginStorage() = 0;
};

// The keys of the databases' tables, each one integer:
//   block (x, y, z):  u16(x) << 32 | u16(z) << 16 | u16(y)
//   sector (x, y):    u16(x) << 16 | u16(y)
// (each coordinate taken as its unsigned 16-bit pattern, as the file names
// do). A block's key is its sector's key times 65536 plus its Y pattern, so
// the blocks of one sector are the keys from sectorKey << 16 to
// sectorKey << 16 | 0xffff, one range of the index.
s64 mapBlockKey(v3s16 pos);
s64 mapSectorKey(v2s16 pos);
v3s16 mapBlockPosOfKey(s64 key);
v2s16 mapSectorPosOfKey(s64 key);

// Where a map directory's world is kept: what "map_backend" names, with the
// connection string for "postgresql" (never to be printed whole, it may hold
// a password).
struct MapStorageSettings {
	std::string backend = "files";
	std::string pgsql_connection;
};

// The backend the map directory dir says it holds: the first line of its
// "world_backend" file, "files" without one. Throws MapDatabaseException,
// naming the backends there are, when the file names none of them.
std::string worldBackendOfDirectory(const std::string &dir);
// Records backend as the one that holds dir's world (creating dir when it
// is missing); for "files" it removes the record. Throws
// MapDatabaseException when that cannot be done.
void writeWorldBackendMarker(const std::string &dir, const std::string &backend);

// Opens the world of map directory dir as the settings choose, after
// checking that the directory holds its world there (or holds none yet; a
// new database world is marked at once). Log lines go to log. Throws
// MapDatabaseException with a message for the operator when the setting is
// unknown or disagrees with the directory, and when the database cannot be
// opened or reached.
std::unique_ptr<MapDatabase> openMapDatabase(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log);

// Opens backend storage.backend for dir without looking at or writing the
// marker: for migration, which checks the target itself, and for tools. A
// tool that only reads a world opens the backend worldBackendOfDirectory
// names; the files and SQLite backends write nothing until asked to save
// (SQLite creates an empty "map.sqlite" where there is none).
std::unique_ptr<MapDatabase> openMapBackend(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log);

// Opens the world of dir, kept in storage.backend, for reading only, for
// tools that look at a world without hosting it: files as openMapBackend
// does (it writes nothing until asked to save), sqlite3 with SQLite's
// read-only open, postgresql in one read-only transaction for a consistent
// picture. Throws MapDatabaseException when the world cannot be opened so.
std::unique_ptr<MapDatabase> openMapReader(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log);
