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

class Migration : public ::testing::Test
{
protected:
	void SetUp() override { resetMapSettings(); }

	// Runs the server's migration of world's directory, configured for
	// `configured`, into backend target (whose database is target_world's
	// when that is postgresql).
	std::unique_ptr<ChildProcess> migrate(const TestWorld &configured, const std::string &target,
			const std::string &pgsql_connection)
	{
		std::string work = scratch.path() + "/run" + std::to_string(runs++);
		EXPECT_TRUE(fs::CreateDir(work));
		std::ofstream(work + "/stonewick.conf")
				<< "map_backend = " << configured.backend << "\n"
				<< "pgsql_connection = " << pgsql_connection << "\n";
		auto child = std::make_unique<ChildProcess>(STONEWICK_SERVER_BINARY,
				std::vector<std::string>{"--config", work + "/stonewick.conf", "--map-dir",
						configured.dir, "--migrate-map", target},
				work);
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
		TestWorld configured = source;
		configured.backend = c.configured_backend;
		auto child = migrate(configured, c.target, c.connection);
		EXPECT_EQ(child->exitStatus(), 1);
		EXPECT_NE(child->stderrText().find("Migration failed: "), std::string::npos);
		EXPECT_NE(child->stderrText().find(c.message), std::string::npos) << child->stderrText();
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
	auto migrated = allRecords(*sqlite.openStore());

	// Back to files, where the old files world still lies.
	child = migrate(sqlite, "files", "");
	EXPECT_EQ(child->exitStatus(), 1);
	EXPECT_NE(child->stderrText().find("already holds a world"), std::string::npos)
			<< child->stderrText();
	EXPECT_EQ(worldBackendOfDirectory(source.dir), "sqlite3");
	EXPECT_EQ(allRecords(*sqlite.openStore()), migrated);
}
