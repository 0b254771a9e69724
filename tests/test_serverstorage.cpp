/*
 * Runs the real server binary against map storage that fails, once during play and once at the
 * start. In the first test a client places stones before and during a database outage, and the
 * server's output tells when a save has failed and when one has worked again. The server is then
 * stopped and its map opened directly, so the stones are read from storage and not from the
 * server's memory. The second test starts the server with one bad configuration after another and
 * checks the exit status, the message and that the existing world is untouched.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "childprocess.h"
#include "filesys.h"
#include "map.h"
#include "maptesthelpers.h"
#include "pgcluster.h"
#include "protocol.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"
#include "settings.h"
#include "testworld.h"

namespace
{

// Places a stone (slot 1 of the creative list) on the flat ground at column
// (x, 0) and waits until the server confirms it.
void placeStone(TestClient &client, s16 x)
{
	// The click names the ground node at Y 10 and the free node above it; the stone goes into the
	// latter, so x = 2 gives (2, 11, 0). A failed ASSERT leaves only this function, and the
	// calling test goes on.
	client.send(makeClickGround(toserver::GROUND_PLACE, v3s16(x, 10, 0), v3s16(x, 11, 0), 1));
	ServerMessage added;
	ASSERT_TRUE(client.waitFor(TOCLIENT_ADDNODE, added, 5000));
	EXPECT_EQ(added.addNode().pos, v3s16(x, 11, 0));
}

// Waits until the output after position `from` holds text.
size_t waitForOutputAfter(TestServerProcess &server, size_t from, const std::string &text,
		int timeout_ms)
{
	u32 deadline = getTimeMs() + timeout_ms;
	while (getTimeMs() < deadline) {
		// Each pass searches again from the same position, so text that arrives in pieces is still
		// found. The result counts from the start of the output and can serve as `from` for a
		// later wait.
		size_t found = server.output().find(text, from);
		if (found != std::string::npos)
			return found;
		usleep(50000);
	}
	return std::string::npos;
}

} // namespace

// A real server on PostgreSQL whose database server goes away while a
// player builds: the saves report it, the server goes on, and once the
// database is back the next save stores everything built meanwhile.
TEST(ServerStorage, PostgresqlGoingAwayDuringPlayLosesNothing)
{
	resetMapSettings();
	ScratchDir scratch;
	TestWorld world = makeTestWorld("postgresql", scratch.path() + "/unused");
	// Without a usable PostgreSQL the test is skipped, not failed.
	if (!world.usable)
		GTEST_SKIP() << world.why;
	PgCluster &cluster = testCluster();
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	settings["map_backend"] = "postgresql";
	settings["pgsql_connection"] = world.pgsql_connection;
	// A save every second lets both the failed save and the later good one fall well within the
	// waits below.
	settings["server_map_save_interval"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	TestClient client;
	ASSERT_TRUE(client.connect(server.port()));
	ASSERT_TRUE(client.join("Builder"));
	u32 deadline = getTimeMs() + 30000;
	while (client.blocks.count(v3s16(0, 0, 0)) == 0 && getTimeMs() < deadline)
		client.pump(10);
	ASSERT_EQ(client.blocks.count(v3s16(0, 0, 0)), 1u) << "the ground to build on";
	placeStone(client, 0);

	// Stone 1 is placed once the database is gone, so there is a change that the next save cannot
	// store. Stone 2 follows only after that failure is reported, and the 1.5 s of pumping
	// outlasts a whole save interval with the database still away.
	cluster.stop();
	placeStone(client, 1);
	size_t lost = waitForOutputAfter(server, 0, "Map storage unavailable", 10000);
	ASSERT_NE(lost, std::string::npos) << server.output();
	placeStone(client, 2);
	client.pump(1500);

	ASSERT_TRUE(cluster.start());
	// The search starts at the failure message because saves from before the outage may have
	// printed the same text.
	size_t saved = waitForOutputAfter(server, lost, "ServerMap: Written:", 15000);
	EXPECT_NE(saved, std::string::npos) << "saved again once the database was back";
	EXPECT_EQ(server.output().find(world.pgsql_connection), std::string::npos)
			<< "the connection string is never printed whole";
	client.disconnect();
	ASSERT_TRUE(server.stop());
	EXPECT_EQ(server.process().exitStatus(), 0) << server.output();

	// Points the test's world at the directory this server used, in place of the unused one given
	// above. The server has to be stopped by now, so that its last writes are done.
	world.dir = server.mapDir();
	auto map = world.openMap();
	for (s16 x = 0; x <= 2; x++) {
		SCOPED_TRACE(x);
		map->emergeSector(v2s16(0, 0));
		EXPECT_EQ(map->getNode(v3s16(x, 11, 0)).d, CONTENT_STONE);
	}
}

// Storage the server cannot use ends the start with status 1 and one line
// that says why, before anything is written.
TEST(ServerStorage, UnusableStorageStopsTheStart)
{
	ScratchDir scratch;
	const std::string files_world = scratch.path() + "/files";
	ASSERT_TRUE(fs::CreateDir(files_world));
	// The temporary stream closes at the end of the statement. The content matters only for the
	// comparison after each run.
	std::ofstream(files_world + "/master_heightmap") << "x";

	struct Case {
		const char *name;
		std::string config;
		std::string map_dir;
		const char *message;
	};
	// The database case gives the scratch directory as host, where no PostgreSQL listens, and a
	// password that must not show up in the output.
	const Case cases[] = {
		{"unreachable database",
				"map_backend = postgresql\npgsql_connection = host=" + scratch.path() +
						" dbname=world password=hunter2\n",
				scratch.path() + "/new", "Cannot connect to PostgreSQL (host="},
		{"a files world beside sqlite3", "map_backend = sqlite3\n", files_world,
				"holds its world in files, but map_backend is sqlite3"},
		{"unknown backend", "map_backend = mysql\n", scratch.path() + "/new",
				"Unknown map_backend \"mysql\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string work = scratch.path() + "/run";
		// Each case gets an empty working directory, so nothing a previous run left there can
		// affect it.
		removeTree(work);
		ASSERT_TRUE(fs::CreateDir(work));
		std::ofstream(work + "/test.conf") << c.config;
		ChildProcess child(STONEWICK_SERVER_BINARY,
				{"--config", work + "/test.conf", "--port", std::to_string(findFreeUdpPort()),
						"--map-dir", c.map_dir},
				work);
		ASSERT_TRUE(child.wait(30000));
		EXPECT_EQ(child.exitStatus(), 1);
		std::string err = child.stderrText();
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
		EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
		EXPECT_EQ(err.find("An unhandled exception"), std::string::npos) << err;
		// Checked after every case, though only the sqlite3 one uses this directory: a refused
		// start must neither alter the old world nor create a database beside it.
		EXPECT_EQ(readWholeFile(files_world + "/master_heightmap"), "x");
		EXPECT_FALSE(fs::PathExists(files_world + "/map.sqlite"));
	}
}
