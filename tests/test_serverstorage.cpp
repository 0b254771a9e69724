#include <gtest/gtest.h>

#include <fstream>

#include "childprocess.h"
#include "filesys.h"
#include "httpfetch.h"
#include "map.h"
#include "maptesthelpers.h"
#include "pgcluster.h"
#include "protocol.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"
#include "settings.h"
#include "smalltmpfs.h"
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

// The metric stonewick_save_failures_total of the server whose metrics are
// served on port; -1 when it cannot be read.
double saveFailuresCounted(unsigned short port)
{
	HttpReply reply = httpGet(port, "/metrics");
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
	std::string error;
	if (reply.status != 200 || !parseExposition(reply.body, samples, types, error) ||
			samples.count("stonewick_save_failures_total") == 0)
		return -1;
	return samples["stonewick_save_failures_total"];
}

// Connects client to the server on port as name and waits until it has
// block (0,0,0), the ground to build on.
::testing::AssertionResult joinOnTheGround(TestClient &client, unsigned short port,
		const std::string &name)
{
	if (!client.connect(port) || !client.join(name))
		return ::testing::AssertionFailure() << name << " cannot join";
	u32 deadline = getTimeMs() + 30000;
	while (client.blocks.count(v3s16(0, 0, 0)) == 0 && getTimeMs() < deadline)
		client.pump(10);
	if (client.blocks.count(v3s16(0, 0, 0)) == 0)
		return ::testing::AssertionFailure() << "no ground to build on";
	return ::testing::AssertionSuccess();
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

// Gives the console the save command and waits (at most 10 s) for answer
// on standard output.
bool saveCommandAnswers(TestServerProcess &server, const std::string &answer)
{
	const size_t before = server.process().stdoutText().size();
	if (!server.process().writeInput("save\n"))
		return false;
	for (int waited = 0; waited < 10000; waited += 50) {
		if (server.process().stdoutText().find(answer, before) != std::string::npos)
			return true;
		usleep(50000);
	}
	return false;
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
	if (!world.usable)
		GTEST_SKIP() << world.why;
	PgCluster &cluster = testCluster();
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	settings["map_backend"] = "postgresql";
	settings["pgsql_connection"] = world.pgsql_connection;
	settings["server_map_save_interval"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	TestClient client;
	ASSERT_TRUE(joinOnTheGround(client, server.port(), "Builder"));
	placeStone(client, 0);

	cluster.stop();
	placeStone(client, 1);
	size_t lost = waitForOutputAfter(server, 0, "Map storage unavailable", 10000);
	ASSERT_NE(lost, std::string::npos) << server.output();
	placeStone(client, 2);
	client.pump(1500);

	ASSERT_TRUE(cluster.start());
	size_t saved = waitForOutputAfter(server, lost, "ServerMap: Written:", 15000);
	EXPECT_NE(saved, std::string::npos) << "saved again once the database was back";
	EXPECT_EQ(server.output().find(world.pgsql_connection), std::string::npos)
			<< "the connection string is never printed whole";
	client.disconnect();
	ASSERT_TRUE(server.stop());
	EXPECT_EQ(server.process().exitStatus(), 0) << server.output();

	world.dir = server.mapDir();
	auto map = world.openMap();
	for (s16 x = 0; x <= 2; x++) {
		SCOPED_TRACE(x);
		map->emergeSector(v2s16(0, 0));
		EXPECT_EQ(map->getNode(v3s16(x, 11, 0)).d, CONTENT_STONE);
	}
}

// The map directory of a running files server fills up, or turns
// read-only, while a player builds: every save fails and says so (the save
// command too), the server stays up and answers, and once there is room
// again (during play, or during the last save's retries at the stop) the
// server saves everything built meanwhile.
TEST(ServerStorage, FullOrReadOnlyDiskDuringPlayLosesNothing)
{
	enum class Trouble { FULL, READ_ONLY };
	struct Case {
		const char *name;
		Trouble trouble;
		// The room comes back only after the stop is asked for.
		bool mended_at_the_stop;
	};
	const Case cases[] = {
		{"full disk", Trouble::FULL, false},
		{"read-only map directory", Trouble::READ_ONLY, false},
		{"full disk at the stop", Trouble::FULL, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		resetMapSettings();
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["creative_mode"] = "true";
		settings["server_map_save_interval"] = "1";
		const unsigned short metrics_port = findFreeTcpPort();
		ASSERT_NE(metrics_port, 0);
		settings["metrics_address"] = std::to_string(metrics_port);
		TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
		SmallTmpfs disk(server.mapDir(), 16 << 20);
		if (!disk.usable())
			GTEST_SKIP() << disk.why();
		ASSERT_TRUE(server.start(true)) << server.output();
		TestClient client;
		ASSERT_TRUE(joinOnTheGround(client, server.port(), "Builder"));
		placeStone(client, 0);
		ASSERT_NE(waitForOutputAfter(server, 0, "ServerMap: Written:", 10000), std::string::npos);

		if (c.trouble == Trouble::FULL)
			ASSERT_TRUE(disk.fill());
		else
			ASSERT_TRUE(disk.setReadOnly(true));
		const size_t troubled = server.output().size();
		placeStone(client, 1);
		size_t failed = waitForOutputAfter(server, troubled, "Saving the map failed", 10000);
		ASSERT_NE(failed, std::string::npos) << server.output();
		EXPECT_TRUE(saveCommandAnswers(server, "Save failed: "));
		EXPECT_GE(saveFailuresCounted(metrics_port), 2) << "the interval's and the command's";
		placeStone(client, 2);
		client.pump(1500);
		EXPECT_FALSE(server.process().wait(0)) << "the server stays up";
		placeStone(client, 3);

		const size_t mended = server.output().size();
		if (c.mended_at_the_stop) {
			client.disconnect();
			server.process().signal(SIGTERM);
			EXPECT_NE(waitForOutputAfter(server, mended, "trying again in a second", 10000),
					std::string::npos);
		}
		if (c.trouble == Trouble::FULL)
			disk.makeRoom();
		else
			ASSERT_TRUE(disk.setReadOnly(false));
		if (!c.mended_at_the_stop) {
			EXPECT_NE(waitForOutputAfter(server, mended, "ServerMap: Written:", 15000),
					std::string::npos) << "saved again once there was room";
			client.disconnect();
			server.process().signal(SIGTERM);
		}
		ASSERT_TRUE(server.process().wait(40000));
		EXPECT_EQ(server.process().exitStatus(), 0) << server.output();
		EXPECT_NE(server.output().find("Server: saved map to"), std::string::npos);

		TestWorld world = makeTestWorld("files", server.mapDir());
		auto map = world.openMap();
		map->emergeSector(v2s16(0, 0));
		for (s16 x = 0; x <= 3; x++) {
			SCOPED_TRACE(x);
			EXPECT_EQ(map->getNode(v3s16(x, 11, 0)).d, CONTENT_STONE);
		}
	}
}

// A player builds beside a stored block that cannot be read (cut short on
// disk, under the ground they stand on): the block is reported once, never
// sent or generated anew, its bytes stay as they were through the saves,
// and what the player built beside it is saved.
TEST(ServerStorage, DamagedBlockUnderABuilderIsNeverWrittenOver)
{
	resetMapSettings();
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	settings["server_map_save_interval"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	const v3s16 under(0, -1, 0);
	const std::string under_file = server.mapDir() + "/sectors/00000000/ffff";
	{
		ASSERT_TRUE(server.start()) << server.output();
		TestClient client;
		ASSERT_TRUE(client.connect(server.port()));
		ASSERT_TRUE(client.join("Digger"));
		u32 deadline = getTimeMs() + 30000;
		while (client.blocks.count(under) == 0 && getTimeMs() < deadline)
			client.pump(10);
		ASSERT_EQ(client.blocks.count(under), 1u) << "the block under the ground";
		client.disconnect();
		ASSERT_TRUE(server.stop());
	}
	const std::string stored = readWholeFile(under_file);
	ASSERT_GT(stored.size(), 40u);
	const std::string damaged = stored.substr(0, stored.size() / 2);
	std::ofstream(under_file, std::ios::binary | std::ios::trunc) << damaged;

	ASSERT_TRUE(server.start()) << server.output();
	TestClient client;
	ASSERT_TRUE(joinOnTheGround(client, server.port(), "Builder"));
	for (s16 x = 0; x <= 2; x++)
		placeStone(client, x);
	const size_t before = server.output().size();
	ASSERT_NE(waitForOutputAfter(server, before, "ServerMap: Written:", 10000), std::string::npos);
	client.pump(2500);
	EXPECT_EQ(client.blocks.count(under), 0u) << "not available, so never sent";
	client.disconnect();
	ASSERT_TRUE(server.stop());
	EXPECT_EQ(server.process().exitStatus(), 0) << server.output();

	EXPECT_TRUE(readWholeFile(under_file) == damaged) << "the original bytes are kept";
	const std::string output = server.output();
	const std::string report = "The stored block (0,-1,0) cannot be read";
	const size_t reported = output.find(report);
	EXPECT_NE(reported, std::string::npos) << output;
	EXPECT_EQ(output.find(report, reported + 1), std::string::npos) << "reported once";

	TestWorld world = makeTestWorld("files", server.mapDir());
	auto map = world.openMap();
	for (s16 x = 0; x <= 2; x++) {
		SCOPED_TRACE(x);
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
	std::ofstream(files_world + "/master_heightmap") << "x";

	struct Case {
		const char *name;
		std::string config;
		std::string map_dir;
		const char *message;
	};
	const Case cases[] = {
		{"unreachable database",
				"map_backend = postgresql\npgsql_connection = host=" + scratch.path() +
						" dbname=world password=hunter2\n",
				scratch.path() + "/new", "Cannot connect to PostgreSQL (host="},
		{"a files world beside sqlite3", "map_backend = sqlite3\n", files_world,
				"holds its world in files, but map_backend is sqlite3"},
		{"unknown backend", "map_backend = mysql\n", scratch.path() + "/new",
				"Unknown map_backend \"mysql\""},
		{"a files world whose master heightmap cannot be read", "", files_world,
				"its master heightmap cannot be read"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string work = scratch.path() + "/run";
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
		EXPECT_EQ(readWholeFile(files_world + "/master_heightmap"), "x");
		EXPECT_FALSE(fs::PathExists(files_world + "/map.sqlite"));
	}
}
