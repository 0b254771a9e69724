// The world in one SQLite file, "map.sqlite" in the map directory.
//
// Tables (keys as mapBlockKey and mapSectorKey give them):
//   master_heightmap (id INTEGER PRIMARY KEY, data BLOB)  one row, id 0
//   sectors          (pos INTEGER PRIMARY KEY, data BLOB)
//   blocks           (pos INTEGER PRIMARY KEY, data BLOB)
//   players          (name BLOB PRIMARY KEY, data BLOB)    the name's bytes
// The file runs in write-ahead-log mode, so a reader (a backup, a tool)
// never blocks a save. A save group is one transaction: a process killed
// or a disk that fills up during a save leaves the whole previous save.
// A save never waits for another writer's lock: beginSave throws
// MapStorageUnavailableException at once while another process holds the
// write lock, as every call does that meets a lock it cannot get (reads
// wait up to a second first).
// Every statement is prepared once, when the file is opened.
#pragma once

#include "mapdatabase.h"

struct sqlite3;
struct sqlite3_stmt;

class MapDatabaseSqlite3 : public MapDatabase
{
public:
	// Opens (creating when missing) dir/map.sqlite, making dir itself when
	// it is missing. Throws MapDatabaseException when that fails.
	explicit MapDatabaseSqlite3(const std::string &dir);

	// Opens dir/map.sqlite, which must exist, for reading only, with
	// SQLite's read-only open: nothing is written to the file or its
	// write-ahead log. While a server has the file open (its log is there)
	// the reader sees each read as of that moment; otherwise the file is
	// opened as immutable, so that not even the log's index is made.
	// Only the map's records are read (an older file may have no players
	// table); writes, and reads of players, throw.
	struct ReadOnly {
	};
	MapDatabaseSqlite3(const std::string &dir, ReadOnly);
	~MapDatabaseSqlite3() override;
	MapDatabaseSqlite3(const MapDatabaseSqlite3 &) = delete;
	MapDatabaseSqlite3 &operator=(const MapDatabaseSqlite3 &) = delete;

	const char *backendName() const override { return "sqlite3"; }
	bool holdsWorld() override;

	void beginSave() override;
	void endSave() override;
	void abortSave() override;

	void saveMasterHeightmap(const std::string &bytes) override;
	bool loadMasterHeightmap(std::string &bytes) override;
	void saveSectorMeta(v2s16 pos, const std::string &bytes) override;
	bool loadSectorMeta(v2s16 pos, std::string &bytes) override;
	void saveBlock(v3s16 pos, const std::string &bytes) override;
	bool loadBlock(v3s16 pos, std::string &bytes) override;
	void loadSectorBlocks(v2s16 pos,
			const std::function<void(StoredBlock &block)> &found) override;
	std::vector<v2s16> listSectors() override;
	void savePlayer(const std::string &name, const std::string &bytes) override;
	bool loadPlayer(const std::string &name, std::string &bytes) override;
	std::vector<std::string> listPlayers() override;
	// The table "plugin_storage" (name, data).
	void savePluginStorage(const std::string &plugin, const std::string &bytes) override;
	bool loadPluginStorage(const std::string &plugin, std::string &bytes) override;
	std::vector<std::string> listPluginStorage() override;

private:
	// Prepares the statements of the map's records; the file is open.
	void prepareMapStatements();
	// Finalizes the statements prepared so far and closes the file.
	void close();
	// Runs sql that returns no rows; throws with what on failure.
	void execute(const char *sql, const char *what);
	sqlite3_stmt *prepare(const char *sql);
	// Binds key and bytes to statement, runs it to its end and resets it.
	void write(sqlite3_stmt *statement, s64 key, const std::string &bytes, const char *what);
	// Runs statement with key bound; the first row's blob goes to bytes.
	bool read(sqlite3_stmt *statement, s64 key, std::string &bytes, const char *what);
	// The same with a blob as the key.
	void write(sqlite3_stmt *statement, const std::string &key, const std::string &bytes,
			const char *what);
	bool read(sqlite3_stmt *statement, const std::string &key, std::string &bytes,
			const char *what);
	// Run statement, its key already bound: writeRow binds bytes as the
	// second parameter and runs it to its end; readRow hands the first
	// row's blob to bytes.
	void writeRow(sqlite3_stmt *statement, const std::string &bytes, const char *what);
	bool readRow(sqlite3_stmt *statement, std::string &bytes, const char *what);
	[[noreturn]] void fail(const char *what);

	std::string m_path;
	sqlite3 *m_db = nullptr;
	sqlite3_stmt *m_write_master = nullptr;
	sqlite3_stmt *m_read_master = nullptr;
	sqlite3_stmt *m_write_sector = nullptr;
	sqlite3_stmt *m_read_sector = nullptr;
	sqlite3_stmt *m_write_block = nullptr;
	sqlite3_stmt *m_read_block = nullptr;
	sqlite3_stmt *m_read_sector_blocks = nullptr;
	sqlite3_stmt *m_list_sectors = nullptr;
	sqlite3_stmt *m_any_record = nullptr;
	sqlite3_stmt *m_write_player = nullptr;
	sqlite3_stmt *m_read_player = nullptr;
	sqlite3_stmt *m_list_players = nullptr;
};
