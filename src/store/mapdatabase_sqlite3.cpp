#include "mapdatabase_sqlite3.h"

#include <sqlite3.h>

#include "filesys.h"
#include "pluginstorage.h"

namespace
{

const char *const SCHEMA =
		"CREATE TABLE IF NOT EXISTS master_heightmap "
		"(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS sectors (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS blocks (pos INTEGER PRIMARY KEY, data BLOB NOT NULL);"
		"CREATE TABLE IF NOT EXISTS players (name BLOB PRIMARY KEY, data BLOB NOT NULL);";
const char *const PLUGIN_STORAGE_SCHEMA =
		"CREATE TABLE IF NOT EXISTS plugin_storage (name TEXT PRIMARY KEY, data BLOB NOT NULL);";

// How long a read waits for a lock another process holds (a tool, or a
// checkpoint of the log) before it fails. The server reads under its
// environment lock, so the wait is short; in write-ahead-log mode reads
// seldom wait at all.
constexpr int READ_BUSY_TIMEOUT_MS = 1000;

// Keeps a statement's bindings and cursor from outliving one use.
class StatementUse
{
public:
	explicit StatementUse(sqlite3_stmt *statement) : m_statement(statement) {}
	~StatementUse()
	{
		sqlite3_reset(m_statement);
		sqlite3_clear_bindings(m_statement);
	}
	StatementUse(const StatementUse &) = delete;
	StatementUse &operator=(const StatementUse &) = delete;

private:
	sqlite3_stmt *m_statement;
};

std::string blobOf(sqlite3_stmt *statement, int column)
{
	const void *data = sqlite3_column_blob(statement, column);
	int size = sqlite3_column_bytes(statement, column);
	return data == nullptr ? std::string() : std::string((const char *)data, (size_t)size);
}

} // namespace

MapDatabaseSqlite3::MapDatabaseSqlite3(const std::string &dir) : m_path(dir + "/map.sqlite")
{
	if (!fs::CreateDir(dir))
		throw MapDatabaseException("Cannot create the map directory \"" + dir + "\"");
	if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
			    nullptr) != SQLITE_OK) {
		std::string message = "Cannot open \"" + m_path + "\": " +
				(m_db ? sqlite3_errmsg(m_db) : "out of memory");
		sqlite3_close(m_db);
		throw MapDatabaseException(message);
	}
	try {
		sqlite3_busy_timeout(m_db, READ_BUSY_TIMEOUT_MS);
		execute("PRAGMA journal_mode = WAL", "switch to write-ahead logging");
		execute(SCHEMA, "create the tables");
		execute(PLUGIN_STORAGE_SCHEMA, "create the plugin storage table");
		prepareMapStatements();
		m_write_player = prepare("INSERT OR REPLACE INTO players VALUES (?1, ?2)");
		m_read_player = prepare("SELECT data FROM players WHERE name = ?1");
		m_list_players = prepare("SELECT name FROM players");
	} catch (...) {
		close();
		throw;
	}
}

MapDatabaseSqlite3::MapDatabaseSqlite3(const std::string &dir, ReadOnly) : m_path(dir + "/map.sqlite")
{
	// A URI, so that the file can be opened immutable; its path escaped.
	std::string uri = "file:";
	for (char c : m_path) {
		if (c == '%' || c == '?' || c == '#') {
			const char *hex = "0123456789abcdef";
			uri += '%';
			uri += hex[(unsigned char)c >> 4];
			uri += hex[(unsigned char)c & 15];
		} else {
			uri += c;
		}
	}
	uri += "?mode=ro";
	// Without a log no server has the file open, and an ordinary
	// read-only open would make the log and its index beside it.
	if (!fs::PathExists(m_path + "-wal"))
		uri += "&immutable=1";
	if (!fs::PathExists(m_path) ||
			sqlite3_open_v2(uri.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
					SQLITE_OK) {
		std::string message = "Cannot open \"" + m_path + "\" for reading: " +
				(m_db ? sqlite3_errmsg(m_db) : "no such file");
		sqlite3_close(m_db);
		throw MapDatabaseException(message);
	}
	try {
		sqlite3_busy_timeout(m_db, READ_BUSY_TIMEOUT_MS);
		prepareMapStatements();
	} catch (...) {
		close();
		throw;
	}
}

void MapDatabaseSqlite3::prepareMapStatements()
{
	m_write_master = prepare("INSERT OR REPLACE INTO master_heightmap VALUES (?1, ?2)");
	m_read_master = prepare("SELECT data FROM master_heightmap WHERE id = ?1");
	m_write_sector = prepare("INSERT OR REPLACE INTO sectors VALUES (?1, ?2)");
	m_read_sector = prepare("SELECT data FROM sectors WHERE pos = ?1");
	m_write_block = prepare("INSERT OR REPLACE INTO blocks VALUES (?1, ?2)");
	m_read_block = prepare("SELECT data FROM blocks WHERE pos = ?1");
	m_read_sector_blocks = prepare(
			"SELECT pos, data FROM blocks WHERE pos BETWEEN ?1 * 65536 AND ?1 * 65536 + 65535");
	m_list_sectors = prepare("SELECT pos FROM sectors UNION SELECT DISTINCT pos >> 16 FROM blocks");
	m_any_record = prepare("SELECT EXISTS (SELECT 1 FROM master_heightmap) OR "
			       "EXISTS (SELECT 1 FROM sectors) OR EXISTS (SELECT 1 FROM blocks)");
}

MapDatabaseSqlite3::~MapDatabaseSqlite3()
{
	close();
}

void MapDatabaseSqlite3::close()
{
	for (sqlite3_stmt *statement : {m_write_master, m_read_master, m_write_sector,
			     m_read_sector, m_write_block, m_read_block, m_read_sector_blocks,
			     m_list_sectors, m_any_record, m_write_player, m_read_player,
			     m_list_players})
		sqlite3_finalize(statement);
	sqlite3_close_v2(m_db);
}

bool MapDatabaseSqlite3::holdsWorld()
{
	StatementUse use(m_any_record);
	if (sqlite3_step(m_any_record) != SQLITE_ROW)
		fail("look for records");
	return sqlite3_column_int(m_any_record, 0) != 0;
}

/*
	Saves
*/

void MapDatabaseSqlite3::beginSave()
{
	// Another writer (a tool, a backup) holds the file: the save fails at
	// once, to be tried again, instead of holding up the game while it
	// waits.
	sqlite3_busy_timeout(m_db, 0);
	const int result = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
	sqlite3_busy_timeout(m_db, READ_BUSY_TIMEOUT_MS);
	if (result != SQLITE_OK)
		fail("begin a save");
}

void MapDatabaseSqlite3::endSave()
{
	execute("COMMIT", "commit a save");
}

void MapDatabaseSqlite3::abortSave()
{
	if (!sqlite3_get_autocommit(m_db))
		sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

/*
	Records
*/

void MapDatabaseSqlite3::saveMasterHeightmap(const std::string &bytes)
{
	write(m_write_master, 0, bytes, "write the master heightmap");
}

bool MapDatabaseSqlite3::loadMasterHeightmap(std::string &bytes)
{
	return read(m_read_master, 0, bytes, "read the master heightmap");
}

void MapDatabaseSqlite3::saveSectorMeta(v2s16 pos, const std::string &bytes)
{
	write(m_write_sector, mapSectorKey(pos), bytes, "write sector metadata");
}

bool MapDatabaseSqlite3::loadSectorMeta(v2s16 pos, std::string &bytes)
{
	return read(m_read_sector, mapSectorKey(pos), bytes, "read sector metadata");
}

void MapDatabaseSqlite3::saveBlock(v3s16 pos, const std::string &bytes)
{
	write(m_write_block, mapBlockKey(pos), bytes, "write a block");
}

bool MapDatabaseSqlite3::loadBlock(v3s16 pos, std::string &bytes)
{
	return read(m_read_block, mapBlockKey(pos), bytes, "read a block");
}

void MapDatabaseSqlite3::loadSectorBlocks(v2s16 pos,
		const std::function<void(StoredBlock &block)> &found)
{
	std::vector<StoredBlock> blocks;
	{
		StatementUse use(m_read_sector_blocks);
		sqlite3_bind_int64(m_read_sector_blocks, 1, mapSectorKey(pos));
		int result;
		while ((result = sqlite3_step(m_read_sector_blocks)) == SQLITE_ROW) {
			s64 key = sqlite3_column_int64(m_read_sector_blocks, 0);
			blocks.push_back(StoredBlock{mapBlockPosOfKey(key).Y,
					blobOf(m_read_sector_blocks, 1), std::string()});
		}
		if (result != SQLITE_DONE)
			fail("read the blocks of a sector");
	}
	// The statement is done before found runs: found may save a block.
	for (StoredBlock &block : blocks)
		found(block);
}

std::vector<v2s16> MapDatabaseSqlite3::listSectors()
{
	std::vector<v2s16> sectors;
	StatementUse use(m_list_sectors);
	int result;
	while ((result = sqlite3_step(m_list_sectors)) == SQLITE_ROW)
		sectors.push_back(mapSectorPosOfKey(sqlite3_column_int64(m_list_sectors, 0)));
	if (result != SQLITE_DONE)
		fail("list the sectors");
	return sectors;
}

void MapDatabaseSqlite3::savePlayer(const std::string &name, const std::string &bytes)
{
	write(m_write_player, name, bytes, "write a player");
}

bool MapDatabaseSqlite3::loadPlayer(const std::string &name, std::string &bytes)
{
	return read(m_read_player, name, bytes, "read a player");
}

std::vector<std::string> MapDatabaseSqlite3::listPlayers()
{
	std::vector<std::string> names;
	StatementUse use(m_list_players);
	int result;
	while ((result = sqlite3_step(m_list_players)) == SQLITE_ROW)
		names.push_back(blobOf(m_list_players, 0));
	if (result != SQLITE_DONE)
		fail("list the players");
	return names;
}

/*
	Plugin storage: seldom written, so each statement is prepared when used.
*/

namespace
{
// A statement prepared for one use, finalized when it goes.
class OneUseStatement
{
public:
	explicit OneUseStatement(sqlite3_stmt *statement) : statement(statement) {}
	~OneUseStatement() { sqlite3_finalize(statement); }
	OneUseStatement(const OneUseStatement &) = delete;
	OneUseStatement &operator=(const OneUseStatement &) = delete;
	sqlite3_stmt *const statement;
};
} // namespace

void MapDatabaseSqlite3::savePluginStorage(const std::string &plugin, const std::string &bytes)
{
	PluginStorage::checkPluginName(plugin);
	OneUseStatement use(prepare("INSERT OR REPLACE INTO plugin_storage VALUES (?1, ?2)"));
	sqlite3_bind_text(use.statement, 1, plugin.data(), (int)plugin.size(), SQLITE_STATIC);
	sqlite3_bind_blob(use.statement, 2, bytes.data(), (int)bytes.size(), SQLITE_STATIC);
	if (sqlite3_step(use.statement) != SQLITE_DONE)
		fail("write plugin storage");
}

bool MapDatabaseSqlite3::loadPluginStorage(const std::string &plugin, std::string &bytes)
{
	PluginStorage::checkPluginName(plugin);
	OneUseStatement use(prepare("SELECT data FROM plugin_storage WHERE name = ?1"));
	sqlite3_bind_text(use.statement, 1, plugin.data(), (int)plugin.size(), SQLITE_STATIC);
	const int result = sqlite3_step(use.statement);
	if (result == SQLITE_DONE)
		return false;
	if (result != SQLITE_ROW)
		fail("read plugin storage");
	bytes = blobOf(use.statement, 0);
	return true;
}

std::vector<std::string> MapDatabaseSqlite3::listPluginStorage()
{
	OneUseStatement use(prepare("SELECT name FROM plugin_storage"));
	std::vector<std::string> plugins;
	int result;
	while ((result = sqlite3_step(use.statement)) == SQLITE_ROW)
		plugins.push_back(blobOf(use.statement, 0));
	if (result != SQLITE_DONE)
		fail("list plugin storage");
	return plugins;
}

/*
	Statements
*/

void MapDatabaseSqlite3::execute(const char *sql, const char *what)
{
	if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
		fail(what);
}

sqlite3_stmt *MapDatabaseSqlite3::prepare(const char *sql)
{
	sqlite3_stmt *statement = nullptr;
	if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
		fail("prepare a statement");
	return statement;
}

void MapDatabaseSqlite3::write(sqlite3_stmt *statement, s64 key, const std::string &bytes,
		const char *what)
{
	StatementUse use(statement);
	sqlite3_bind_int64(statement, 1, key);
	writeRow(statement, bytes, what);
}

void MapDatabaseSqlite3::write(sqlite3_stmt *statement, const std::string &key,
		const std::string &bytes, const char *what)
{
	StatementUse use(statement);
	sqlite3_bind_blob(statement, 1, key.data(), (int)key.size(), SQLITE_STATIC);
	writeRow(statement, bytes, what);
}

void MapDatabaseSqlite3::writeRow(sqlite3_stmt *statement, const std::string &bytes,
		const char *what)
{
	sqlite3_bind_blob(statement, 2, bytes.data(), (int)bytes.size(), SQLITE_STATIC);
	if (sqlite3_step(statement) != SQLITE_DONE)
		fail(what);
}

bool MapDatabaseSqlite3::read(sqlite3_stmt *statement, s64 key, std::string &bytes,
		const char *what)
{
	StatementUse use(statement);
	sqlite3_bind_int64(statement, 1, key);
	return readRow(statement, bytes, what);
}

bool MapDatabaseSqlite3::read(sqlite3_stmt *statement, const std::string &key,
		std::string &bytes, const char *what)
{
	StatementUse use(statement);
	sqlite3_bind_blob(statement, 1, key.data(), (int)key.size(), SQLITE_STATIC);
	return readRow(statement, bytes, what);
}

bool MapDatabaseSqlite3::readRow(sqlite3_stmt *statement, std::string &bytes, const char *what)
{
	int result = sqlite3_step(statement);
	if (result == SQLITE_DONE)
		return false;
	if (result != SQLITE_ROW)
		fail(what);
	bytes = blobOf(statement, 0);
	return true;
}

void MapDatabaseSqlite3::fail(const char *what)
{
	const std::string message = std::string("SQLite cannot ") + what + " in \"" + m_path +
			"\": " + sqlite3_errmsg(m_db);
	const int code = sqlite3_errcode(m_db);
	if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
		throw MapStorageUnavailableException(message);
	throw MapDatabaseException(message);
}
