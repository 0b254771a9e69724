#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "childprocess.h"
#include "filesys.h"
#include "map.h"
#include "mapblockobject.h"
#include "mapdatabase.h"
#include "maptesthelpers.h"
#include "scratchdir.h"
#include "settings.h"
#include "smalltmpfs.h"
#include "testworld.h"

namespace
{

// Every record of a world, keyed by kind and position, for comparing two
// worlds byte for byte.
std::map<std::string, std::string> allRecords(MapDatabase &store)
{
	std::map<std::string, std::string> records;
	std::string bytes;
	if (store.loadMasterHeightmap(bytes))
		records["master"] = bytes;
	for (v2s16 sector : store.listSectors()) {
		std::string at = std::to_string(sector.X) + "," + std::to_string(sector.Y);
		if (store.loadSectorMeta(sector, bytes))
			records["sector " + at] = bytes;
		store.loadSectorBlocks(sector, [&](StoredBlock &block) {
			records["block " + at + "," + std::to_string(block.y)] = block.bytes;
		});
	}
	for (const std::string &name : store.listPlayers()) {
		if (store.loadPlayer(name, bytes))
			records["player " + name] = bytes;
	}
	return records;
}

size_t countOf(const std::map<std::string, std::string> &records, const std::string &kind)
{
	size_t count = 0;
	// Each comparison adds 0 or 1, so this counts keys that start with kind.
	for (const auto &entry : records)
		count += entry.first.compare(0, kind.size(), kind) == 0;
	return count;
}

// A world of a few generated blocks with a sign, saved.
void makeWorld(const TestWorld &world)
{
	auto map = world.openMap();
	BlockMap changed, lighting;
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			map->emergeBlock(v3s16(x, y, x), false, changed, lighting);
	auto sign = std::make_unique<SignObject>(nullptr, -1, v3f(10, 10, 10));
	sign->setText("moved along");
	map->getBlockNoCreate(v3s16(1, 1, 1))->addObject(std::move(sign));
	map->database().savePlayer("Alice", "position 1 2 3\ninventory\nend\n");
	map->database().savePlayer("../x\xff", "position 0 0 0\ninventory\nend\n");
}

// A world of many blocks: a generated area's records copied to `sectors`
// sectors of 40 blocks each, all readable.
void makeLargeWorld(const TestWorld &world, int sectors)
{
	std::vector<std::string> blocks;
	std::string master, meta;
	{
		ScratchDir scratch;
		TestWorld generated = makeTestWorld("files", scratch.path() + "/map");
		makeWorld(generated);
		auto store = generated.openStore();
		store->loadMasterHeightmap(master);
		store->loadSectorMeta(v2s16(0, 0), meta);
		for (v2s16 sector : store->listSectors())
			store->loadSectorBlocks(sector, [&](StoredBlock &block) {
				blocks.push_back(block.bytes);
			});
	}
	auto store = world.openStore();
	store->beginSave();
	store->saveMasterHeightmap(master);
	for (s16 x = 0; x < sectors; x++) {
		store->saveSectorMeta(v2s16(x, 0), meta);
		for (s16 y = 0; y < 40; y++)
			store->saveBlock(v3s16(x, y, 0), blocks[(x + y) % blocks.size()]);
	}
	store->endSave();
	writeWorldBackendMarker(world.dir, world.backend);
}

// What a files world or its leftovers put in a map directory.
bool holdsFilesRecords(const std::string &dir)
{
	return fs::PathExists(dir + "/master_heightmap") || fs::PathExists(dir + "/sectors") ||
			fs::PathExists(dir + "/.migrating-files");
}

class Migration : public ::testing::Test
{
protected:
	void SetUp() override { resetMapSettings(); }

	// Runs the server's migration of world's directory, configured for
	// `configured`, into backend target (whose database is target_world's
	// when that is postgresql).
	std::unique_ptr<ChildProcess> migrate(const TestWorld &configured, const std::string &target,
			const std::string &pgsql_connection, const std::vector<std::string> &options = {})
	{
		std::string work = scratch.path() + "/run" + std::to_string(runs++);
		EXPECT_TRUE(fs::CreateDir(work));
		std::ofstream(work + "/stonewick.conf")
				<< "map_backend = " << configured.backend << "\n"
				<< "pgsql_connection = " << pgsql_connection << "\n";
		std::vector<std::string> args{"--config", work + "/stonewick.conf", "--map-dir",
				configured.dir, "--migrate-map", target};
		args.insert(args.end(), options.begin(), options.end());
		auto child = std::make_unique<ChildProcess>(STONEWICK_SERVER_BINARY, args, work);
		EXPECT_TRUE(child->wait(120000)) << "the migration did not end";
		return child;
	}

	ScratchDir scratch;
	int runs = 0;
};

} // namespace

TEST_F(Migration, BothWaysBetweenFilesAndEachDatabase)
{
	struct Case {
		const char *from;
		const char *to;
	};
	const Case cases[] = {
		{"files", "sqlite3"},
		{"sqlite3", "files"},
		{"files", "postgresql"},
		{"postgresql", "files"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.from) + " to " + c.to);
		std::string dir = scratch.path() + "/" + c.from + "-" + c.to;
		TestWorld source = makeTestWorld(c.from, dir);
		TestWorld target = makeTestWorld(c.to, dir);
		if (!source.usable || !target.usable) {
			std::cout << "Skipped " << c.from << " to " << c.to << ": " << source.why
				  << target.why << std::endl;
			continue;
		}
		if (source.backend == "postgresql")
			target.pgsql_connection = source.pgsql_connection;
		makeWorld(source);
		auto before = allRecords(*source.openStore());
		ASSERT_EQ(countOf(before, "master"), 1u);
		ASSERT_GE(countOf(before, "block "), 9u);
		ASSERT_EQ(countOf(before, "player "), 2u);

		auto child = migrate(source, c.to, source.pgsql_connection + target.pgsql_connection);
		EXPECT_EQ(child->exitStatus(), 0) << child->stderrText();
		std::string summary = "Migrated " + std::to_string(countOf(before, "block ")) +
				" blocks, " + std::to_string(countOf(before, "sector ")) + " sectors";
		EXPECT_NE(child->stderrText().find(summary), std::string::npos) << child->stderrText();
		EXPECT_NE(child->stderrText().find("Migrated 2 players"), std::string::npos);

		EXPECT_EQ(allRecords(*source.openStore()), before) << "the source stays as it was";
		EXPECT_TRUE(allRecords(*target.openStore()) == before) << "every record byte for byte";
		EXPECT_EQ(worldBackendOfDirectory(dir), c.to);

		auto map = target.openMap();
		BlockMap changed, lighting;
		MapBlock *signed_block = map->emergeBlock(v3s16(1, 1, 1), true, changed, lighting);
		ASSERT_FALSE(signed_block->isDummy());
		EXPECT_EQ(signed_block->m_objects.getCount(), 1u);
	}
}

TEST_F(Migration, FailuresLeaveTheSourceAsItWas)
{
	TestWorld source = makeTestWorld("files", scratch.path() + "/map");
	makeWorld(source);
	auto before = allRecords(*source.openStore());

	struct Case {
		const char *name;
		std::string configured_backend;
		std::string target;
		std::string connection;
		const char *message;
	};
	// libpq takes a host that begins with a slash as a socket directory, so the first case finds
	// no server there.
	const Case cases[] = {
		{"unreachable database", "files", "postgresql",
				"host=" + scratch.path() + " dbname=none password=hunter2",
				"Cannot connect to PostgreSQL"},
		{"setting disagrees with the directory", "sqlite3", "files", "",
				"holds its world in files, not in sqlite3"},
		{"same backend", "files", "files", "", "already in files"},
		{"unknown backend", "files", "mysql", "", "Unknown map_backend \"mysql\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Only the copy gets the other backend; source still opens the files world for the checks
		// below.
		TestWorld configured = source;
		configured.backend = c.configured_backend;
		auto child = migrate(configured, c.target, c.connection);
		EXPECT_EQ(child->exitStatus(), 1);
		EXPECT_NE(child->stderrText().find("Migration failed: "), std::string::npos);
		EXPECT_NE(child->stderrText().find(c.message), std::string::npos) << child->stderrText();
		// The connection string's password must not reach the error output.
		EXPECT_EQ(child->stderrText().find("hunter2"), std::string::npos);
		EXPECT_EQ(worldBackendOfDirectory(source.dir), "files");
		EXPECT_EQ(allRecords(*source.openStore()), before);
	}
}

TEST_F(Migration, TargetThatHoldsAWorldIsNotMixedIn)
{
	TestWorld source = makeTestWorld("files", scratch.path() + "/map");
	makeWorld(source);
	auto child = migrate(source, "sqlite3", "");
	ASSERT_EQ(child->exitStatus(), 0) << child->stderrText();
	TestWorld sqlite = makeTestWorld("sqlite3", source.dir);
	// Taken after the first migration, as the baseline for the refused one.
	auto migrated = allRecords(*sqlite.openStore());

	// Back to files, where the old files world still lies.
	child = migrate(sqlite, "files", "");
	EXPECT_EQ(child->exitStatus(), 1);
	EXPECT_NE(child->stderrText().find("already holds a world"), std::string::npos)
			<< child->stderrText();
	EXPECT_EQ(worldBackendOfDirectory(source.dir), "sqlite3");
	EXPECT_EQ(allRecords(*sqlite.openStore()), migrated);
}

// A migration into files whose disk fills up half-way leaves no partial
// files world (so nothing that a retry would take for a world already
// there) and the source as it was; once there is room, the retry moves the
// whole world.
TEST_F(Migration, IntoFilesFailingHalfWayLeavesNothingAndTheRetryWorks)
{
	const std::string dir = scratch.path() + "/map";
	SmallTmpfs disk(dir, 8 << 20);
	if (!disk.usable())
		GTEST_SKIP() << disk.why();
	TestWorld source = makeTestWorld("sqlite3", dir);
	makeLargeWorld(source, 10);
	auto before = allRecords(*source.openStore());
	ASSERT_EQ(countOf(before, "block "), 400u);
	ASSERT_TRUE(disk.fill(200 << 10)) << "room for a part of the files only";

	auto child = migrate(source, "files", "");
	EXPECT_EQ(child->exitStatus(), 1);
	EXPECT_NE(child->stderrText().find("Migration failed: "), std::string::npos)
			<< child->stderrText();
	EXPECT_FALSE(holdsFilesRecords(dir)) << "no partial target";
	EXPECT_EQ(worldBackendOfDirectory(dir), "sqlite3");

	disk.makeRoom();
	EXPECT_EQ(allRecords(*source.openStore()), before) << "the source stays as it was";
	child = migrate(source, "files", "");
	EXPECT_EQ(child->exitStatus(), 0) << child->stderrText();
	EXPECT_NE(child->stderrText().find("Migrated 400 blocks, 10 sectors"), std::string::npos)
			<< child->stderrText();
	EXPECT_EQ(worldBackendOfDirectory(dir), "files");
	EXPECT_FALSE(fs::PathExists(dir + "/.migrating-files"));
	TestWorld target = makeTestWorld("files", dir);
	EXPECT_TRUE(allRecords(*target.openStore()) == before) << "every record byte for byte";
}

// A world with a block cut short and a block of an unknown version: the
// migration names both and refuses, leaving no records in the target;
// asked with --copy-damaged it copies them as they are.
TEST_F(Migration, DamagedRecordsAreRefusedUnlessAskedToCopyThem)
{
	struct Case {
		const char *from;
		const char *to;
	};
	const Case cases[] = {{"files", "sqlite3"}, {"sqlite3", "files"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.from) + " to " + c.to);
		const std::string dir = scratch.path() + "/" + c.from + "-" + c.to;
		TestWorld source = makeTestWorld(c.from, dir);
		makeWorld(source);
		const v3s16 cut(0, 1, 0), unknown(1, -1, 1);
		{
			auto store = source.openStore();
			store->saveBlock(cut, source.storedBlock(cut).substr(0, 30));
			store->saveBlock(unknown, "\x0c" + source.storedBlock(unknown).substr(1));
		}
		auto before = allRecords(*source.openStore());

		auto child = migrate(source, c.to, "");
		EXPECT_EQ(child->exitStatus(), 1);
		const std::string refused = child->stderrText();
		EXPECT_NE(refused.find("block (0,1,0) cannot be read (damaged data"), std::string::npos)
				<< refused;
		EXPECT_NE(refused.find("block (1,-1,1) cannot be read (version 12"), std::string::npos)
				<< refused;
		EXPECT_NE(refused.find("--copy-damaged"), std::string::npos) << refused;
		EXPECT_EQ(worldBackendOfDirectory(dir), c.from);
		TestWorld target = makeTestWorld(c.to, dir);
		EXPECT_TRUE(allRecords(*target.openStore()).empty()) << "nothing migrated";
		EXPECT_EQ(allRecords(*source.openStore()), before);

		child = migrate(source, c.to, "", {"--copy-damaged"});
		EXPECT_EQ(child->exitStatus(), 0) << child->stderrText();
		EXPECT_NE(child->stderrText().find("copied as it is"), std::string::npos);
		EXPECT_EQ(worldBackendOfDirectory(dir), c.to);
		EXPECT_TRUE(allRecords(*target.openStore()) == before) << "copied as they were";
	}
}
