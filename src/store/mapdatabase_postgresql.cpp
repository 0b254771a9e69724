#include "mapdatabase_postgresql.h"

#include <libpq-fe.h>

#include <cstring>
#include <deque>
#include <vector>

#include "pluginstorage.h"

namespace
{

const char *const SCHEMA =
		"CREATE TABLE IF NOT EXISTS master_heightmap "
		"(id BIGINT PRIMARY KEY, data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS sectors (pos BIGINT PRIMARY KEY, data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS blocks (pos BIGINT PRIMARY KEY, data BYTEA NOT NULL);"
		"CREATE TABLE IF NOT EXISTS players (name BYTEA PRIMARY KEY, data BYTEA NOT NULL);";
const char *const PLUGIN_STORAGE_SCHEMA =
		"CREATE TABLE IF NOT EXISTS plugin_storage (name TEXT PRIMARY KEY, data BYTEA NOT NULL);";

// After a failed attempt to connect, calls fail at once for this long
// instead of each trying again (the emerge thread asks for every block).
constexpr std::chrono::milliseconds RECONNECT_PAUSE(1000);

// The type ids of the parameters: int8 and bytea.
constexpr Oid INT8_TYPE = 20;
constexpr Oid BYTEA_TYPE = 17;

struct Statement {
	const char *name;
	const char *sql;
	int parameters;
	// The type of the first parameter: the key of the record.
	Oid key_type = INT8_TYPE;
};

// Blocks saved in a save group go to the database this many at a time, in
// one statement, instead of one round trip each.
constexpr size_t BLOCK_BATCH = 100;

// INSERT of `rows` blocks ($1, $2), ($3, $4), ... replacing what is there.
std::string blockBatchSql(size_t rows)
{
	std::string sql = "INSERT INTO blocks (pos, data) VALUES ";
	for (size_t row = 0; row < rows; row++)
		sql += (row ? ", ($" : "($") + std::to_string(2 * row + 1) + "::int8, $" +
		       std::to_string(2 * row + 2) + "::bytea)";
	return sql + " ON CONFLICT (pos) DO UPDATE SET data = EXCLUDED.data";
}

const Statement STATEMENTS[] = {
	{"write_master",
			"INSERT INTO master_heightmap (id, data) VALUES ($1, $2) "
			"ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
			2},
	{"read_master", "SELECT data FROM master_heightmap WHERE id = $1", 1},
	{"write_sector",
			"INSERT INTO sectors (pos, data) VALUES ($1, $2) "
			"ON CONFLICT (pos) DO UPDATE SET data = EXCLUDED.data",
			2},
	{"read_sector", "SELECT data FROM sectors WHERE pos = $1", 1},
	{"write_block",
			"INSERT INTO blocks (pos, data) VALUES ($1, $2) "
			"ON CONFLICT (pos) DO UPDATE SET data = EXCLUDED.data",
			2},
	{"read_block", "SELECT data FROM blocks WHERE pos = $1", 1},
	{"read_sector_blocks",
			"SELECT pos, data FROM blocks WHERE pos BETWEEN $1 * 65536 AND $1 * 65536 + 65535",
			1},
	{"list_sectors", "SELECT pos FROM sectors UNION SELECT DISTINCT pos >> 16 FROM blocks", 0},
	{"any_record",
			"SELECT EXISTS (SELECT 1 FROM master_heightmap) OR "
			"EXISTS (SELECT 1 FROM sectors) OR EXISTS (SELECT 1 FROM blocks)",
			0},
	{"write_player",
			"INSERT INTO players (name, data) VALUES ($1, $2) "
			"ON CONFLICT (name) DO UPDATE SET data = EXCLUDED.data",
			2, BYTEA_TYPE},
	{"read_player", "SELECT data FROM players WHERE name = $1", 1, BYTEA_TYPE},
	{"list_players", "SELECT name FROM players", 0},
};

// An int8 as the binary protocol sends it: 8 bytes, most significant first.
std::string int8Bytes(s64 value)
{
	std::string bytes(8, '\0');
	for (int i = 0; i < 8; i++)
		bytes[i] = (char)(u8)((u64)value >> (56 - 8 * i));
	return bytes;
}

s64 int8Value(const char *bytes)
{
	u64 value = 0;
	for (int i = 0; i < 8; i++)
		value = value << 8 | (u8)bytes[i];
	return (s64)value;
}

// libpq's message on one line: its line breaks and indents as single
// spaces, none at the end.
std::string oneLine(const char *text)
{
	std::string message;
	for (const char *c = text ? text : ""; *c != '\0'; c++) {
		bool space = *c == '\n' || *c == '\t' || *c == ' ';
		if (!space)
			message += *c;
		else if (!message.empty() && message.back() != ' ')
			message += ' ';
	}
	while (!message.empty() && message.back() == ' ')
		message.pop_back();
	return message;
}

} // namespace

std::string describePgsqlConnection(const std::string &connection)
{
	char *error = nullptr;
	PQconninfoOption *options = PQconninfoParse(connection.c_str(), &error);
	if (error != nullptr)
		PQfreemem(error);
	if (options == nullptr)
		return "(unreadable connection string)";
	std::string description;
	for (const char *keyword : {"host", "hostaddr", "port", "dbname", "user"})
		for (PQconninfoOption *option = options; option->keyword != nullptr; option++)
			if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr &&
					option->val[0] != '\0')
				description += (description.empty() ? "" : " ") + std::string(keyword) +
						"=" + option->val;
	PQconninfoFree(options);
	return description.empty() ? "(libpq defaults)" : description;
}

class MapDatabasePostgresql::Parameters
{
public:
	Parameters() = default;
	Parameters(const s64 *key, const std::string *bytes)
	{
		if (key)
			addKey(*key);
		if (bytes)
			addBytes(*bytes);
	}

	void addKey(s64 key)
	{
		m_keys.push_back(int8Bytes(key));
		add(m_keys.back().data(), 8);
	}
	// bytes must outlive the statement.
	void addBytes(const std::string &bytes) { add(bytes.data(), (int)bytes.size()); }

	int count() const { return (int)m_values.size(); }
	const char *const *values() const { return m_values.data(); }
	const int *lengths() const { return m_lengths.data(); }
	const int *formats() const { return m_formats.data(); }

private:
	void add(const char *value, int length)
	{
		m_values.push_back(value);
		m_lengths.push_back(length);
		m_formats.push_back(1);
	}

	// A deque keeps the keys where they are while more are added.
	std::deque<std::string> m_keys;
	std::vector<const char *> m_values;
	std::vector<int> m_lengths;
	std::vector<int> m_formats;
};

class MapDatabasePostgresql::Result
{
public:
	explicit Result(PGresult *result) : m_result(result) {}
	Result(Result &&other) noexcept : m_result(other.m_result) { other.m_result = nullptr; }
	~Result() { PQclear(m_result); }
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;

	ExecStatusType status() const { return PQresultStatus(m_result); }
	int rows() const { return PQntuples(m_result); }
	std::string bytes(int row, int column) const
	{
		return std::string(PQgetvalue(m_result, row, column),
				(size_t)PQgetlength(m_result, row, column));
	}
	s64 int8(int row, int column) const
	{
		if (PQgetlength(m_result, row, column) != 8)
			throw MapDatabaseException("PostgreSQL sent a key that is not 8 bytes");
		return int8Value(PQgetvalue(m_result, row, column));
	}
	bool boolean(int row, int column) const
	{
		return PQgetlength(m_result, row, column) == 1 && PQgetvalue(m_result, row, column)[0];
	}

private:
	PGresult *m_result;
};

MapDatabasePostgresql::MapDatabasePostgresql(const std::string &connection)
	: m_connection(connection), m_description(describePgsqlConnection(connection))
{
	try {
		connect();
	} catch (...) {
		PQfinish(m_conn);
		throw;
	}
}

MapDatabasePostgresql::MapDatabasePostgresql(const std::string &connection, ReadOnly)
	: m_connection(connection), m_description(describePgsqlConnection(connection)),
	  m_read_only(true)
{
	try {
		connect();
	} catch (...) {
		PQfinish(m_conn);
		throw;
	}
}

MapDatabasePostgresql::~MapDatabasePostgresql()
{
	PQfinish(m_conn);
}

bool MapDatabasePostgresql::holdsWorld()
{
	Result result = run("any_record", nullptr, nullptr, "look for records");
	return result.rows() == 1 && result.boolean(0, 0);
}

/*
	Connection
*/

void MapDatabasePostgresql::connect()
{
	if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK)
		return;
	if (m_conn != nullptr && m_read_only)
		throw MapStorageUnavailableException("PostgreSQL (" + m_description +
				") lost the connection of a read-only transaction");
	auto now = std::chrono::steady_clock::now();
	if (!m_connect_error.empty() && now - m_last_connect < RECONNECT_PAUSE)
		throw MapStorageUnavailableException(m_connect_error);
	m_last_connect = now;
	if (m_conn == nullptr)
		m_conn = PQconnectdb(m_connection.c_str());
	else
		PQreset(m_conn);
	if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
		m_connect_error = "Cannot connect to PostgreSQL (" + m_description +
				"): " + oneLine(m_conn ? PQerrorMessage(m_conn) : "out of memory");
		throw MapStorageUnavailableException(m_connect_error);
	}
	m_connect_error.clear();
	prepareStatements();
}

void MapDatabasePostgresql::prepareStatements()
{
	// Keeps the notices of "already exists" off the server's console.
	PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
	if (m_read_only) {
		execute("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY",
				"begin a read-only transaction");
	} else {
		execute(SCHEMA, "create the tables");
		execute(PLUGIN_STORAGE_SCHEMA, "create the plugin storage table");
	}
	for (const Statement &statement : STATEMENTS) {
		Oid types[2] = {statement.key_type, BYTEA_TYPE};
		Result result(PQprepare(m_conn, statement.name, statement.sql, statement.parameters,
				types));
		if (result.status() != PGRES_COMMAND_OK)
			fail("prepare a statement", nullptr);
	}
	Result batch(PQprepare(m_conn, "write_blocks", blockBatchSql(BLOCK_BATCH).c_str(), 0, nullptr));
	if (batch.status() != PGRES_COMMAND_OK)
		fail("prepare a statement", nullptr);
}

MapDatabasePostgresql::Result MapDatabasePostgresql::run(const char *statement, const s64 *key,
		const std::string *bytes, const char *what)
{
	return runStatement(statement, true, Parameters(key, bytes), what);
}

bool MapDatabasePostgresql::readRecord(const char *statement, const Parameters &parameters,
		std::string &bytes, const char *what)
{
	Result result = runStatement(statement, true, parameters, what);
	if (result.rows() == 0)
		return false;
	bytes = result.bytes(0, 0);
	return true;
}

MapDatabasePostgresql::Result MapDatabasePostgresql::runStatement(const char *statement,
		bool prepared, const Parameters &parameters, const char *what)
{
	for (int attempt = 0;; attempt++) {
		connect();
		PGresult *result = prepared
				? PQexecPrepared(m_conn, statement, parameters.count(), parameters.values(),
						  parameters.lengths(), parameters.formats(), 1)
				: PQexecParams(m_conn, statement, parameters.count(), nullptr,
						  parameters.values(), parameters.lengths(), parameters.formats(), 1);
		ExecStatusType status = PQresultStatus(result);
		if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
			return Result(result);
		if (attempt == 0 && !m_in_save && PQstatus(m_conn) == CONNECTION_BAD) {
			PQclear(result);
			continue;
		}
		fail(what, result);
	}
}

void MapDatabasePostgresql::execute(const char *sql, const char *what)
{
	Result result(PQexec(m_conn, sql));
	if (result.status() != PGRES_COMMAND_OK && result.status() != PGRES_TUPLES_OK)
		fail(what, nullptr);
}

void MapDatabasePostgresql::fail(const char *what, pg_result *result)
{
	std::string reason = oneLine(
			result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
	PQclear(result);
	std::string message = std::string("PostgreSQL (") + m_description + ") cannot " + what +
			": " + reason;
	if (PQstatus(m_conn) == CONNECTION_BAD) {
		m_in_save = false;
		throw MapStorageUnavailableException(message);
	}
	throw MapDatabaseException(message);
}

/*
	Saves
*/

void MapDatabasePostgresql::beginSave()
{
	for (int attempt = 0;; attempt++) {
		connect();
		PGresult *result = PQexec(m_conn, "BEGIN");
		if (PQresultStatus(result) == PGRES_COMMAND_OK) {
			PQclear(result);
			m_in_save = true;
			return;
		}
		if (attempt == 0 && PQstatus(m_conn) == CONNECTION_BAD) {
			PQclear(result);
			continue;
		}
		fail("begin a save", result);
	}
}

void MapDatabasePostgresql::endSave()
{
	writePendingBlocks();
	execute("COMMIT", "commit a save");
	m_in_save = false;
}

void MapDatabasePostgresql::abortSave()
{
	m_pending_blocks.clear();
	m_in_save = false;
	if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK &&
			PQtransactionStatus(m_conn) != PQTRANS_IDLE)
		PQclear(PQexec(m_conn, "ROLLBACK"));
}

/*
	Records
*/

void MapDatabasePostgresql::saveMasterHeightmap(const std::string &bytes)
{
	s64 key = 0;
	run("write_master", &key, &bytes, "write the master heightmap");
}

bool MapDatabasePostgresql::loadMasterHeightmap(std::string &bytes)
{
	s64 key = 0;
	return readRecord("read_master", Parameters(&key, nullptr), bytes,
			"read the master heightmap");
}

void MapDatabasePostgresql::saveSectorMeta(v2s16 pos, const std::string &bytes)
{
	s64 key = mapSectorKey(pos);
	run("write_sector", &key, &bytes, "write sector metadata");
}

bool MapDatabasePostgresql::loadSectorMeta(v2s16 pos, std::string &bytes)
{
	s64 key = mapSectorKey(pos);
	return readRecord("read_sector", Parameters(&key, nullptr), bytes, "read sector metadata");
}

void MapDatabasePostgresql::saveBlock(v3s16 pos, const std::string &bytes)
{
	s64 key = mapBlockKey(pos);
	if (!m_in_save) {
		run("write_block", &key, &bytes, "write a block");
		return;
	}
	m_pending_blocks[key] = bytes;
	if (m_pending_blocks.size() >= BLOCK_BATCH)
		writePendingBlocks();
}

void MapDatabasePostgresql::writePendingBlocks()
{
	if (m_pending_blocks.empty())
		return;
	Parameters parameters;
	for (const auto &block : m_pending_blocks) {
		parameters.addKey(block.first);
		parameters.addBytes(block.second);
	}
	if (m_pending_blocks.size() == BLOCK_BATCH)
		runStatement("write_blocks", true, parameters, "write blocks");
	else
		runStatement(blockBatchSql(m_pending_blocks.size()).c_str(), false, parameters,
				"write blocks");
	m_pending_blocks.clear();
}

bool MapDatabasePostgresql::loadBlock(v3s16 pos, std::string &bytes)
{
	// A save group reads back the blocks it has gathered.
	writePendingBlocks();
	s64 key = mapBlockKey(pos);
	return readRecord("read_block", Parameters(&key, nullptr), bytes, "read a block");
}

void MapDatabasePostgresql::loadSectorBlocks(v2s16 pos,
		const std::function<void(StoredBlock &block)> &found)
{
	writePendingBlocks();
	s64 key = mapSectorKey(pos);
	Result result = run("read_sector_blocks", &key, nullptr, "read the blocks of a sector");
	for (int row = 0; row < result.rows(); row++) {
		StoredBlock block{mapBlockPosOfKey(result.int8(row, 0)).Y, result.bytes(row, 1), std::string()};
		found(block);
	}
}

std::vector<v2s16> MapDatabasePostgresql::listSectors()
{
	Result result = run("list_sectors", nullptr, nullptr, "list the sectors");
	std::vector<v2s16> sectors;
	for (int row = 0; row < result.rows(); row++)
		sectors.push_back(mapSectorPosOfKey(result.int8(row, 0)));
	return sectors;
}

void MapDatabasePostgresql::savePlayer(const std::string &name, const std::string &bytes)
{
	Parameters parameters;
	parameters.addBytes(name);
	parameters.addBytes(bytes);
	runStatement("write_player", true, parameters, "write a player");
}

bool MapDatabasePostgresql::loadPlayer(const std::string &name, std::string &bytes)
{
	Parameters parameters;
	parameters.addBytes(name);
	return readRecord("read_player", parameters, bytes, "read a player");
}

std::vector<std::string> MapDatabasePostgresql::listPlayers()
{
	Result result = run("list_players", nullptr, nullptr, "list the players");
	std::vector<std::string> names;
	for (int row = 0; row < result.rows(); row++)
		names.push_back(result.bytes(row, 0));
	return names;
}

/*
	Plugin storage: seldom written, so its statements go as SQL text.
*/

void MapDatabasePostgresql::savePluginStorage(const std::string &plugin, const std::string &bytes)
{
	PluginStorage::checkPluginName(plugin);
	Parameters parameters;
	parameters.addBytes(plugin);
	parameters.addBytes(bytes);
	runStatement("INSERT INTO plugin_storage (name, data) VALUES ($1::text, $2::bytea) "
		     "ON CONFLICT (name) DO UPDATE SET data = EXCLUDED.data",
			false, parameters, "write plugin storage");
}

bool MapDatabasePostgresql::loadPluginStorage(const std::string &plugin, std::string &bytes)
{
	PluginStorage::checkPluginName(plugin);
	Parameters parameters;
	parameters.addBytes(plugin);
	Result result = runStatement("SELECT data FROM plugin_storage WHERE name = $1::text", false,
			parameters, "read plugin storage");
	if (result.rows() == 0)
		return false;
	bytes = result.bytes(0, 0);
	return true;
}

std::vector<std::string> MapDatabasePostgresql::listPluginStorage()
{
	Result result = runStatement("SELECT name FROM plugin_storage", false, Parameters(),
			"list plugin storage");
	std::vector<std::string> plugins;
	for (int row = 0; row < result.rows(); row++)
		plugins.push_back(result.bytes(row, 0));
	return plugins;
}
