// The world in a PostgreSQL database, for worlds, backups or replicas that
// outgrow one machine.
//
// Tables (keys as mapBlockKey and mapSectorKey give them), made when
// missing:
//   master_heightmap (id BIGINT PRIMARY KEY, data BYTEA)  one row, id 0
//   sectors          (pos BIGINT PRIMARY KEY, data BYTEA)
//   blocks           (pos BIGINT PRIMARY KEY, data BYTEA)
//   players          (name BYTEA PRIMARY KEY, data BYTEA)  the name's bytes
// Every statement is prepared on each connection; keys and bytes travel in
// binary. A save group is one transaction, and sends its blocks a hundred
// to a statement (a failure among them shows at the latest in endSave, or
// in a read of blocks within the group, which sends them first so that it
// sees them).
//
// A lost connection: the call that meets it throws
// MapStorageUnavailableException (inside a save group the whole save is
// then lost to the database, and the caller keeps its changes to save
// again). The next call connects anew; a call outside a save group that
// finds the connection broken reconnects and tries once more before it
// gives up. After a failed attempt to connect, calls fail at once for a
// second rather than each trying again.
//
// The connection string is libpq's own (key=value pairs or a URI). It may
// hold a password, so messages name the connection only by
// describePgsqlConnection.
#pragma once

#include <chrono>
#include <map>

#include "mapdatabase.h"

struct pg_conn;
struct pg_result;

// The parts of a libpq connection string that are safe to print: host,
// port, database name and user, as "key=value" separated by spaces, the
// password and every other part left out. "(unreadable connection string)"
// when libpq cannot parse it.
std::string describePgsqlConnection(const std::string &connection);

class MapDatabasePostgresql : public MapDatabase
{
public:
	// Connects and makes the tables when missing. Throws
	// MapStorageUnavailableException when the server cannot be reached and
	// MapDatabaseException when it refuses the tables.
	explicit MapDatabasePostgresql(const std::string &connection);

	// Connects for reading only, in one read-only transaction at the
	// repeatable-read level that lasts as long as the object: every read
	// sees the world as it was at the first one. Makes no tables; a lost
	// connection is not made again (that would be another moment), so
	// every call after it throws MapStorageUnavailableException. Writes
	// throw.
	struct ReadOnly {
	};
	MapDatabasePostgresql(const std::string &connection, ReadOnly);
	~MapDatabasePostgresql() override;
	MapDatabasePostgresql(const MapDatabasePostgresql &) = delete;
	MapDatabasePostgresql &operator=(const MapDatabasePostgresql &) = delete;

	const char *backendName() const override { return "postgresql"; }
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
	// A result that is cleared when it goes.
	class Result;
	// The binary parameters of one statement.
	class Parameters;

	// Makes sure the connection is up: reconnects a broken one and
	// prepares the statements on it. Throws MapStorageUnavailableException.
	void connect();
	void prepareStatements();
	// Runs a prepared statement with up to two parameters (a key and
	// bytes, either may be left out) and returns its result, rows in
	// binary. Throws on failure (see the header comment for retries).
	Result run(const char *statement, const s64 *key, const std::string *bytes,
			const char *what);
	// The first row's bytes of a statement that reads one record.
	bool readRecord(const char *statement, const Parameters &parameters, std::string &bytes,
			const char *what);
	// Runs the prepared statement named statement, or with prepared false
	// the SQL text statement, with parameters.
	Result runStatement(const char *statement, bool prepared, const Parameters &parameters,
			const char *what);
	// Writes the blocks a save group has gathered, in one statement.
	void writePendingBlocks();
	// Runs plain SQL that needs no parameters.
	void execute(const char *sql, const char *what);
	[[noreturn]] void fail(const char *what, pg_result *result);

	std::string m_connection;
	std::string m_description;
	pg_conn *m_conn = nullptr;
	bool m_read_only = false;
	bool m_in_save = false;
	// Blocks of the open save group not yet sent, by key; a later save of
	// the same block replaces the earlier one.
	std::map<s64, std::string> m_pending_blocks;
	// The last attempt to connect, and its failure ("" after a success).
	std::chrono::steady_clock::time_point m_last_connect;
	std::string m_connect_error;
};
