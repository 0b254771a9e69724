#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>

#include "childprocess.h"
#include "filesys.h"
#include "map.h"
#include "mapdatabase.h"
#include "mapdatabase_files.h"
#include "mapdatabase_postgresql.h"
#include "maptesthelpers.h"
#include "pgcluster.h"
#include "scratchdir.h"
#include "settings.h"
#include "testworld.h"

namespace
{

std::string openingError(const std::string &dir, const MapStorageSettings &storage)
{
	std::ostringstream log;
	try {
		openMapDatabase(dir, storage, log);
	} catch (MapDatabaseException &e) {
		return e.what();
	}
	return "";
}

MapStorageSettings storageOf(const std::string &backend)
{
	MapStorageSettings storage;
	storage.backend = backend;
	return storage;
}

// Runs SQL on the world's database by hand.
void executeSql(const TestWorld &world, const std::string &sql)
{
	if (world.backend == "sqlite3") {
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open((world.dir + "/map.sqlite").c_str(), &db), SQLITE_OK);
		char *error = nullptr;
		EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
				<< (error ? error : "");
		sqlite3_free(error);
		sqlite3_close(db);
		return;
	}
	PGconn *conn = PQconnectdb(world.pgsql_connection.c_str());
	PGresult *result = PQexec(conn, sql.c_str());
	EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
	PQclear(result);
	PQfinish(conn);
}

// Makes every write of the block at p fail inside the database.
void refuseWritesOf(const TestWorld &world, v3s16 p)
{
	std::string key = std::to_string(mapBlockKey(p));
	if (world.backend == "sqlite3") {
		executeSql(world, "CREATE TRIGGER refuse BEFORE INSERT ON blocks WHEN NEW.pos = " + key +
						  " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
		return;
	}
	executeSql(world, "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.pos = " + key +
					  " THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$ "
					  "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON blocks "
					  "FOR EACH ROW EXECUTE FUNCTION refuse()");
}

void allowWrites(const TestWorld &world)
{
	executeSql(world, world.backend == "sqlite3" ? "DROP TRIGGER refuse"
						     : "DROP TRIGGER refuse ON blocks");
}

class DatabaseStorage : public ::testing::TestWithParam<const char *>
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		world = makeTestWorld(GetParam(), dir.path() + "/map");
		if (!world.usable)
			GTEST_SKIP() << world.why;
	}

	ScratchDir dir;
	TestWorld world;
};

const char *const DATABASE_BACKENDS[] = {"sqlite3", "postgresql"};

class Records : public DatabaseStorage
{
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Records, ::testing::ValuesIn(ALL_MAP_BACKENDS),
		[](const ::testing::TestParamInfo<const char *> &info) {
			return std::string(info.param);
		});

// Records written in one save group, some positions more than once, read
// back one by one, by sector and as the sector list: what was written last
// is what is there.
TEST_P(Records, ManyBlocksOfOneSaveReadBack)
{
	std::unique_ptr<MapDatabase> store = openMapDatabase(world.dir, world.storage(), std::cerr);
	std::map<v3s16, std::string> expected;
	srand(23);
	const v2s16 sectors[] = {{0, 0}, {-1, 2}, {-32768, 32767}};
	store->beginSave();
	for (int i = 0; i < 260; i++) {
		v2s16 sector = sectors[i % 3];
		v3s16 p(sector.X, (s16)(rand() % 120 - 60), sector.Y);
		std::string bytes(rand() % 40, '\0');
		for (char &c : bytes)
			c = (char)(rand() % 256);
		store->saveBlock(p, bytes);
		expected[p] = bytes;
	}
	store->endSave();
	ASSERT_LT(expected.size(), 260u) << "some positions were written twice";
	ASSERT_GT(expected.size(), 150u) << "more than one batch of a hundred";

	store = openMapBackend(world.dir, world.storage(), std::cerr);
	std::map<v3s16, std::string> found;
	std::set<std::pair<s16, s16>> listed;
	for (v2s16 sector : store->listSectors()) {
		listed.insert({sector.X, sector.Y});
		store->loadSectorBlocks(sector, [&](StoredBlock &block) {
			EXPECT_TRUE(found.emplace(v3s16(sector.X, block.y, sector.Y), block.bytes).second);
		});
	}
	EXPECT_EQ(listed, (std::set<std::pair<s16, s16>>{{0, 0}, {-1, 2}, {-32768, 32767}}));
	EXPECT_TRUE(found == expected);
	std::string bytes;
	for (const auto &entry : expected) {
		ASSERT_TRUE(store->loadBlock(entry.first, bytes));
		EXPECT_EQ(bytes, entry.second);
	}
	EXPECT_FALSE(store->loadBlock(v3s16(0, 61, 0), bytes));
	EXPECT_FALSE(store->loadSectorMeta(v2s16(0, 0), bytes));
	EXPECT_FALSE(store->loadMasterHeightmap(bytes));
}

// A save group reads back what it has written before it ends, as a
// transaction does: each kind of record one by one, a sector's blocks and
// the lists, the replaced record and the new one; and after the end too.
TEST_P(Records, ASaveGroupReadsBackWhatItWroteBeforeItEnds)
{
	std::unique_ptr<MapDatabase> store = openMapDatabase(world.dir, world.storage(), std::cerr);
	const v2s16 sector(2, -3);
	store->beginSave();
	store->saveMasterHeightmap("old master");
	store->saveSectorMeta(sector, "old meta");
	store->saveBlock(v3s16(2, 0, -3), "old block 0");
	store->saveBlock(v3s16(2, 1, -3), "old block 1");
	store->savePlayer("Alice", "old Alice");
	store->savePluginStorage("signs", "old table");
	store->endSave();

	store->beginSave();
	store->saveMasterHeightmap("new master");
	store->saveSectorMeta(sector, "new meta");
	// Enough blocks elsewhere that a database sends some before the end,
	// and the sector's after them, still gathered when they are read.
	for (s16 y = 0; y < 150; y++)
		store->saveBlock(v3s16(9, y, 9), "filler");
	store->saveBlock(v3s16(2, 0, -3), "new block 0");
	store->saveBlock(v3s16(2, 7, -3), "new block 7");
	store->savePlayer("Alice", "new Alice");
	store->savePlayer("Bob", "new Bob");
	store->savePluginStorage("signs", "new table");
	store->savePluginStorage("doors", "new doors");

	for (bool ended : {false, true}) {
		SCOPED_TRACE(ended ? "after the end" : "within the group");
		if (ended)
			store->endSave();
		std::string bytes;
		EXPECT_TRUE(store->holdsWorld());
		ASSERT_TRUE(store->loadMasterHeightmap(bytes));
		EXPECT_EQ(bytes, "new master");
		ASSERT_TRUE(store->loadSectorMeta(sector, bytes));
		EXPECT_EQ(bytes, "new meta");
		ASSERT_TRUE(store->loadBlock(v3s16(2, 7, -3), bytes));
		EXPECT_EQ(bytes, "new block 7");
		std::map<s16, std::string> found;
		store->loadSectorBlocks(sector, [&](StoredBlock &block) {
			EXPECT_TRUE(found.emplace(block.y, block.bytes).second) << block.y;
		});
		EXPECT_TRUE(found == (std::map<s16, std::string>{
						     {0, "new block 0"}, {1, "old block 1"}, {7, "new block 7"}}));
		ASSERT_TRUE(store->loadPlayer("Alice", bytes));
		EXPECT_EQ(bytes, "new Alice");
		std::vector<std::string> players = store->listPlayers();
		EXPECT_EQ(std::set<std::string>(players.begin(), players.end()),
				(std::set<std::string>{"Alice", "Bob"}));
		ASSERT_TRUE(store->loadPluginStorage("signs", bytes));
		EXPECT_EQ(bytes, "new table");
		std::vector<std::string> plugins = store->listPluginStorage();
		EXPECT_EQ(std::set<std::string>(plugins.begin(), plugins.end()),
				(std::set<std::string>{"doors", "signs"}));
	}
}

INSTANTIATE_TEST_SUITE_P(Databases, DatabaseStorage, ::testing::ValuesIn(DATABASE_BACKENDS),
		[](const ::testing::TestParamInfo<const char *> &info) {
			return std::string(info.param);
		});

TEST(WorldBackendMarker, ASettingThatDisagreesWithTheDirectoryIsRefused)
{
	ScratchDir scratch;
	const std::string files_world = scratch.path() + "/files";
	const std::string sqlite_world = scratch.path() + "/sqlite";
	ASSERT_TRUE(fs::CreateDir(files_world));
	std::ofstream(files_world + "/master_heightmap") << "x";
	openMapDatabase(sqlite_world, storageOf("sqlite3"), std::cerr);
	ASSERT_EQ(worldBackendOfDirectory(sqlite_world), "sqlite3");

	struct Case {
		std::string dir;
		const char *backend;
		const char *message;
	};
	const Case cases[] = {
		{files_world, "sqlite3", "holds its world in files, but map_backend is sqlite3"},
		{files_world, "postgresql", "holds its world in files, but map_backend is postgresql"},
		{sqlite_world, "files", "holds its world in sqlite3, but map_backend is files"},
		{sqlite_world, "postgresql", "holds its world in sqlite3, but map_backend is postgresql"},
		{files_world, "mysql", "Unknown map_backend \"mysql\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dir + " " + c.backend);
		EXPECT_NE(openingError(c.dir, storageOf(c.backend)).find(c.message), std::string::npos)
				<< openingError(c.dir, storageOf(c.backend));
	}
	EXPECT_EQ(worldBackendOfDirectory(files_world), "files") << "nothing marked";
	EXPECT_FALSE(fs::PathExists(files_world + "/map.sqlite"));
	EXPECT_EQ(openingError(files_world, storageOf("files")), "");
	EXPECT_EQ(openingError(sqlite_world, storageOf("sqlite3")), "");
}

TEST(WorldBackendMarker, ServerRefusesToStartBesideAnotherWorld)
{
	resetMapSettings();
	ScratchDir scratch;
	TestWorld files = makeTestWorld("files", scratch.path() + "/map");
	files.openMap();
	std::string master = readWholeFile(files.dir + "/master_heightmap");

	MapStorageSettings sqlite;
	sqlite.backend = "sqlite3";
	EXPECT_THROW(ServerMap(files.dir, hmParamsFromSettings(g_settings), MapParams(), sqlite),
			MapDatabaseException);
	EXPECT_FALSE(fs::PathExists(files.dir + "/map.sqlite"));
	EXPECT_EQ(readWholeFile(files.dir + "/master_heightmap"), master);
}

TEST(PgsqlConnection, DescriptionLeavesThePasswordOut)
{
	struct Case {
		const char *connection;
		const char *description;
	};
	const Case cases[] = {
		{"host=/run/pg dbname=world user=alice password=hunter2",
				"host=/run/pg dbname=world user=alice"},
		{"postgresql://alice:hunter2@db.example:5433/world?sslmode=require",
				"host=db.example port=5433 dbname=world user=alice"},
		{"dbname=world password='hunter2 with spaces'", "dbname=world"},
		{"password=hunter2", "(libpq defaults)"},
		{"host='unterminated password=hunter2", "(unreadable connection string)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.connection);
		EXPECT_EQ(describePgsqlConnection(c.connection), c.description);
	}
}

TEST(PgsqlConnection, UnreachableServerIsReportedWithoutThePassword)
{
	ScratchDir scratch;
	std::string connection = "host=" + scratch.path() + " dbname=world password=hunter2";
	try {
		MapDatabasePostgresql db(connection);
		ADD_FAILURE() << "connected to nothing";
	} catch (MapStorageUnavailableException &e) {
		std::string message = e.what();
		EXPECT_NE(message.find("Cannot connect to PostgreSQL"), std::string::npos) << message;
		EXPECT_NE(message.find("dbname=world"), std::string::npos) << message;
		EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
	}
}

// A save that fails in the middle stores nothing of itself: the block
// written before the failing one and the master heightmap keep their old
// records, and everything stays marked to be saved.
TEST_P(DatabaseStorage, FailedSaveStoresNothingOfIt)
{
	auto map = world.openMap();
	BlockMap changed, lighting;
	const v3s16 early(0, 0, 0), failing(1, 0, 0);
	map->emergeBlock(early, false, changed, lighting);
	map->emergeBlock(failing, false, changed, lighting);
	map->save(true);
	std::string early_before = world.storedBlock(early);
	std::string failing_before = world.storedBlock(failing);

	refuseWritesOf(world, failing);
	map->setNode(v3s16(3, 3, 3), MapNode(CONTENT_WOOD));
	map->setNode(v3s16(19, 3, 3), MapNode(CONTENT_WOOD));
	try {
		map->save(true);
		ADD_FAILURE() << "no exception";
	} catch (MapDatabaseException &e) {
		EXPECT_NE(std::string(e.what()).find("refused by the test"), std::string::npos) << e.what();
	}
	EXPECT_EQ(world.storedBlock(early), early_before) << "the save is one transaction";
	EXPECT_EQ(world.storedBlock(failing), failing_before);
	EXPECT_TRUE(map->getBlockNoCreate(early)->getChangedFlag());
	EXPECT_TRUE(map->getBlockNoCreate(failing)->getChangedFlag());

	allowWrites(world);
	map->save(true);
	EXPECT_EQ(world.storedBlock(early).substr(1), blockBytes(map->getBlockNoCreate(early)));
	EXPECT_EQ(world.storedBlock(failing).substr(1), blockBytes(map->getBlockNoCreate(failing)));
	EXPECT_FALSE(map->getBlockNoCreate(failing)->getChangedFlag());
}

// Another process holds SQLite's write lock for longer than a read would
// wait: the save fails at once as a retryable failure (the game's lock is
// not held for the wait), keeps everything to be saved, and the save after
// the lock is released stores it.
TEST(SqliteStorage, LockHeldByAnotherProcessFailsTheSaveForARetry)
{
	resetMapSettings();
	ScratchDir scratch;
	TestWorld world = makeTestWorld("sqlite3", scratch.path() + "/map");
	auto map = world.openMap();
	BlockMap changed, lighting;
	map->emergeBlock(v3s16(0, 0, 0), false, changed, lighting);
	map->save(true);
	const std::string before = world.storedBlock(v3s16(0, 0, 0));

	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open((world.dir + "/map.sqlite").c_str(), &other), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
	map->setNode(v3s16(3, 3, 3), MapNode(CONTENT_WOOD));
	EXPECT_THROW(map->save(true), MapStorageUnavailableException);
	EXPECT_TRUE(map->getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
	EXPECT_EQ(map->countUnsaved().blocks, 1u);
	EXPECT_EQ(world.storedBlock(v3s16(0, 0, 0)), before) << "read beside the held lock";
	ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(other);

	EXPECT_EQ(map->save(true).blocks, 1u);
	EXPECT_FALSE(map->getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
	EXPECT_EQ(world.storedBlock(v3s16(0, 0, 0)).substr(1),
			blockBytes(map->getBlockNoCreate(v3s16(0, 0, 0))));
}

// The database server goes away while the map is in use: saves report it
// and keep every change, a sector that cannot be read is not generated over
// the stored one, and once the server is back everything is saved.
TEST(PostgresqlStorage, ConnectionLostDuringPlayLosesNothing)
{
	resetMapSettings();
	ScratchDir scratch;
	TestWorld world = makeTestWorld("postgresql", scratch.path() + "/map");
	if (!world.usable)
		GTEST_SKIP() << world.why;
	PgCluster &cluster = testCluster();
	BlockMap changed, lighting;
	std::string stored_far;
	{
		auto map = world.openMap();
		map->emergeBlock(v3s16(0, 0, 0), false, changed, lighting);
		map->emergeBlock(v3s16(3, 0, 0), false, changed, lighting);
		map->save(true);
		stored_far = blockBytes(map->getBlockNoCreate(v3s16(3, 0, 0)));
	}

	auto map = world.openMap();
	map->emergeBlock(v3s16(1, 0, 0), false, changed, lighting);
	map->setNode(v3s16(2, 2, 2), MapNode(CONTENT_WOOD));
	cluster.stop();

	EXPECT_THROW(map->save(true), MapStorageUnavailableException);
	EXPECT_TRUE(map->getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
	EXPECT_THROW(map->save(true), MapStorageUnavailableException) << "tried again, still away";
	EXPECT_THROW(map->emergeBlock(v3s16(3, 0, 0), false, changed, lighting),
			MapStorageUnavailableException);
	EXPECT_EQ(map->getSectorNoGenerateNoEx(v2s16(3, 0)), nullptr) << "nothing generated over it";
	map->setNode(v3s16(2, 3, 2), MapNode(CONTENT_STONE));

	ASSERT_TRUE(cluster.start());
	// Connecting again waits out the pause after the last failed attempt.
	bool saved = false;
	for (int attempt = 0; attempt < 50 && !saved; attempt++) {
		try {
			map->save(true);
			saved = true;
		} catch (MapStorageUnavailableException &) {
			usleep(100000);
		}
	}
	ASSERT_TRUE(saved);
	EXPECT_FALSE(map->getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
	MapBlock *far = map->emergeBlock(v3s16(3, 0, 0), false, changed, lighting);
	EXPECT_EQ(blockBytes(far), stored_far) << "loaded, not generated";
	std::map<v3s16, std::string> expected;
	for (v3s16 p : {v3s16(0, 0, 0), v3s16(1, 0, 0), v3s16(3, 0, 0)})
		expected[p] = blockBytes(map->getBlockNoCreate(p));
	map.reset();

	auto reopened = world.openMap();
	EXPECT_EQ(reopened->getNode(v3s16(2, 2, 2)).d, CONTENT_WOOD);
	EXPECT_EQ(reopened->getNode(v3s16(2, 3, 2)).d, CONTENT_STONE);
	for (const auto &entry : expected) {
		MapBlock *block = reopened->emergeBlock(entry.first, true, changed, lighting);
		EXPECT_TRUE(blockBytes(block) == entry.second);
	}
}

// Stopping while the database is away: the last save waits for it.
TEST(PostgresqlStorage, LastSaveWaitsForTheDatabase)
{
	resetMapSettings();
	ScratchDir scratch;
	TestWorld world = makeTestWorld("postgresql", scratch.path() + "/map");
	if (!world.usable)
		GTEST_SKIP() << world.why;
	PgCluster &cluster = testCluster();
	auto map = world.openMap();
	BlockMap changed, lighting;
	map->emergeBlock(v3s16(0, 0, 0), false, changed, lighting);
	map->setNode(v3s16(2, 2, 2), MapNode(CONTENT_WOOD));
	cluster.stop();
	std::thread stopping([&map] { map.reset(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_TRUE(cluster.start());
	stopping.join();
	map = world.openMap();
	map->emergeBlock(v3s16(0, 0, 0), true, changed, lighting);
	EXPECT_EQ(map->getNode(v3s16(2, 2, 2)).d, CONTENT_WOOD);
}

// Player records under names that hold any bytes come back exactly, one
// record per name, and a later save of a name replaces its record.
TEST_P(Records, PlayersReadBackByNameWhateverBytesItHolds)
{
	std::string control_bytes;
	for (char c = 1; c < 32; c++)
		control_bytes += c;
	const std::vector<std::string> names = {"Alice", "../x", "/abs", "..", ".", control_bytes,
			"\xff", "caf\xc3\xa9", "a b", "%41", "A", "a", "-_"};
	std::unique_ptr<MapDatabase> store = openMapDatabase(world.dir, world.storage(), std::cerr);
	store->beginSave();
	for (const std::string &name : names)
		store->savePlayer(name, "first of " + name);
	store->endSave();
	store->savePlayer("Alice", "second");

	store = openMapBackend(world.dir, world.storage(), std::cerr);
	std::vector<std::string> listed = store->listPlayers();
	EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
			std::set<std::string>(names.begin(), names.end()));
	EXPECT_EQ(listed.size(), names.size());
	std::string bytes;
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		ASSERT_TRUE(store->loadPlayer(name, bytes));
		EXPECT_EQ(bytes, name == "Alice" ? "second" : "first of " + name);
	}
	EXPECT_FALSE(store->loadPlayer("Bob", bytes));
	if (world.backend == "files") {
		// Every record is a file right inside "players", and nothing else
		// was written anywhere.
		size_t files = 0;
		for (const fs::DirListNode &entry : fs::GetDirListing(world.dir + "/players")) {
			EXPECT_FALSE(entry.dir) << entry.name;
			files++;
		}
		EXPECT_EQ(files, names.size());
		std::vector<fs::DirListNode> top = fs::GetDirListing(world.dir);
		ASSERT_EQ(top.size(), 1u);
		EXPECT_EQ(top[0].name, "players");
		EXPECT_FALSE(fs::PathExists(world.dir + "/x"));
		EXPECT_FALSE(fs::PathExists("/abs"));
	}
}

TEST(PlayerFileName, EveryByteOutsideTheSafeSetIsEscapedAndReadsBack)
{
	struct Case {
		std::string name;
		std::string file_name;
	};
	const Case cases[] = {
		{"Alice_2-b", "Alice_2-b"},
		{"..", "%2E%2E"},
		{"../x", "%2E%2E%2Fx"},
		{"/abs", "%2Fabs"},
		{std::string("\x01\x1f", 2), "%01%1F"},
		{"\xff", "%FF"},
		{"caf\xc3\xa9", "caf%C3%A9"},
		{"a b%", "a%20b%25"},
		{"", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.file_name);
		EXPECT_EQ(MapDatabaseFiles::getPlayerFileName(c.name), c.file_name);
		std::string name;
		EXPECT_EQ(MapDatabaseFiles::getPlayerName(c.file_name, name), !c.name.empty());
		EXPECT_EQ(name, c.name);
	}
	// Other spellings of a name are no player's file.
	for (const char *stray : {"%2e", "%41", "%4", "%", "a%zz", ".hidden", "a.b", "%00x%"}) {
		std::string name;
		EXPECT_FALSE(MapDatabaseFiles::getPlayerName(stray, name)) << stray;
	}
}
