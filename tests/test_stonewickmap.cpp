// The stonewickmap tool as a process: its command line and exit statuses,
// the size limit, the summary line, a damaged block reported on one line,
// the picture put in place whole, the map directory left untouched, and
// pictures of the map of a real server while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "childprocess.h"
#include "mapdirfixture.h"
#include "pngpicture.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"
#include "testworld.h"

namespace
{

// The tool is built beside the server, in the tools directory.
std::string mapBinary()
{
	std::string server = STONEWICK_SERVER_BINARY;
	return server.substr(0, server.rfind('/')) + "/tools/stonewickmap";
}

// What one run of the tool left behind, collected after waiting for the process.
struct ToolRun {
	int status = -1;
	std::string out, err;
};

// Runs the tool to its end, for at most a minute. The wait is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value; after a timeout the test is marked failed,
// but the caller still gets a ToolRun.
ToolRun runMap(const std::vector<std::string> &args, const std::string &work_dir)
{
	ChildProcess tool(mapBinary(), args, work_dir);
	ToolRun run;
	EXPECT_TRUE(tool.wait(60000));
	run.status = tool.exitStatus();
	run.out = tool.stdoutText();
	run.err = tool.stderrText();
	return run;
}

// Every file below dir (hidden ones too) with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
	// Directories are entered as "(dir)", so a comparison of two snapshots also shows an empty
	// directory that was added or removed.
	std::map<std::string, std::string> files;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
		files[entry.path().string()] =
				entry.is_regular_file() ? readWholeFile(entry.path().string()) : "(dir)";
	return files;
}

// Counts newline characters, so a last line without one is not counted.
size_t countLines(const std::string &text)
{
	return (size_t)std::count(text.begin(), text.end(), '\n');
}

// Sector (0,0) of stone; sector (1,0) with a block file cut short.
void writeDamagedWorld(const std::string &map_dir)
{
	MapBlock stone(nullptr, v3s16(0, 0, 0));
	fillBlock(stone, v3s16(0, 0, 0), v3s16(15, 3, 15), MapNode(CONTENT_STONE));
	writeBlockFile(map_dir, stone);
	MapBlock other(nullptr, v3s16(1, 0, 0));
	// The block is written whole first, then the file is replaced by its first nine bytes, which
	// makes it unreadable but leaves it where the tool looks for it.
	std::string damaged = writeBlockFile(map_dir, other);
	std::string bytes = readWholeFile(damaged);
	std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes.substr(0, 9);
}

// Gives each test its own scratch directory with a path for the map and one for the picture.
// Neither exists at first: a test that needs a map writes it, and a picture at output can only
// come from the tool.
class StonewickMap : public ::testing::Test
{
protected:
	void SetUp() override
	{
		map_dir = work.path() + "/map";
		output = work.path() + "/out.png";
	}

	ScratchDir work;
	std::string map_dir, output;
};

} // namespace

TEST_F(StonewickMap, RefusesBadCommandLines)
{
	// The map itself can be drawn, so a refusal below comes from the command line alone.
	writeDamagedWorld(map_dir);
	struct Case {
		std::vector<std::string> args;
		const char *message;
	};
	// The scale values 0 and 17 lie just outside the accepted range. An area needs exactly four
	// whole numbers, without a trailing comma and with each minimum no greater than its maximum;
	// 40000 does not fit a signed 16-bit coordinate, which ends at 32767.
	const std::vector<Case> cases{
		{{}, "required"},
		{{"--map-dir", map_dir}, "required"},
		{{"--output", output}, "required"},
		{{"--map-dir", map_dir, "--output"}, "missing value after --output"},
		{{"--map-dir", map_dir, "--output", output, "--scale", "0"}, "--scale"},
		{{"--map-dir", map_dir, "--output", output, "--scale", "17"}, "--scale"},
		{{"--map-dir", map_dir, "--output", output, "--scale", "2x"}, "--scale"},
		{{"--map-dir", map_dir, "--output", output, "--area", "0,0,15"}, "--area"},
		{{"--map-dir", map_dir, "--output", output, "--area", "0,0,15,15,"}, "--area"},
		{{"--map-dir", map_dir, "--output", output, "--area", "15,0,0,15"}, "--area"},
		{{"--map-dir", map_dir, "--output", output, "--area", "0,0,40000,15"}, "--area"},
		{{"--map-dir", map_dir, "--output", output, "--area", "a,0,1,1"}, "--area"},
		{{"--map-dir", map_dir, "--output", output, "--ymin", "5", "--ymax", "4"}, "--ymin"},
		{{"--map-dir", map_dir, "--output", output, "--ymax", "99999"}, "--ymax"},
		{{"--map-dir", map_dir, "--output", output, "--colour", "red"}, "bad option"},
	};
	for (const Case &c : cases) {
		std::string shown;
		for (const std::string &arg : c.args)
			shown += arg + " ";
		SCOPED_TRACE(shown);
		ToolRun run = runMap(c.args, work.path());
		EXPECT_EQ(run.status, 1);
		EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
		EXPECT_NE(run.err.find("Usage:"), std::string::npos);
		EXPECT_FALSE(std::filesystem::exists(output));
	}
	// Help that was asked for is no error: status 0, and the text goes to standard output instead
	// of standard error.
	ToolRun help = runMap({"--help"}, work.path());
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("--ymax"), std::string::npos);
}

TEST_F(StonewickMap, RefusesWhatItCannotDraw)
{
	ASSERT_TRUE(std::filesystem::create_directory(work.path() + "/empty"));
	ASSERT_TRUE(std::filesystem::create_directory(work.path() + "/in_sqlite"));
	std::ofstream(work.path() + "/in_sqlite/world_backend") << "sqlite3\n";
	ASSERT_TRUE(std::filesystem::create_directory(work.path() + "/in_postgresql"));
	std::ofstream(work.path() + "/in_postgresql/world_backend") << "postgresql\n";
	writeDamagedWorld(map_dir);
	struct Case {
		std::vector<std::string> args;
		std::string message;
	};
	const std::vector<Case> cases{
		{{"--map-dir", work.path() + "/none", "--output", output}, "no map directory at "},
		{{"--map-dir", output, "--output", output}, "no map directory at "},
		{{"--map-dir", work.path() + "/empty", "--output", output}, "holds no sectors"},
		{{"--map-dir", work.path() + "/in_sqlite", "--output", output},
				"Cannot open \"" + work.path() + "/in_sqlite/map.sqlite\" for reading"},
		{{"--map-dir", work.path() + "/in_postgresql", "--output", output},
				"keeps its world in postgresql: give its connection with --pgsql-connection"},
		{{"--map-dir", map_dir, "--output", output, "--area", "0,0,16384,0"},
				"the picture would be 16385x1 pixels, more than 16384x16384"},
		{{"--map-dir", map_dir, "--output", output, "--area", "0,0,0,1024", "--scale", "16"},
				"the picture would be 16x16400 pixels"},
		{{"--map-dir", map_dir, "--output", work.path() + "/no/such/dir/out.png"},
				"cannot write " + work.path() + "/no/such/dir/out.png"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		ToolRun run = runMap(c.args, work.path());
		EXPECT_EQ(run.status, 1);
		EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
		EXPECT_EQ(countLines(run.err), 1u) << run.err;
		EXPECT_TRUE(run.out.empty());
		EXPECT_FALSE(std::filesystem::exists(output));
	}
}

TEST_F(StonewickMap, RefusesAWorldBackendFileNamingNoBackend)
{
	const std::string dir = work.path() + "/odd";
	ASSERT_TRUE(std::filesystem::create_directory(dir));
	std::ofstream(dir + "/world_backend") << "banana\n";
	ToolRun run = runMap({"--map-dir", dir, "--output", output}, work.path());
	EXPECT_EQ(run.status, 1);
	EXPECT_NE(run.err.find("names \"banana\" in its world_backend file, which is no backend: "
			       "it must be files, sqlite3 or postgresql"),
			std::string::npos)
			<< run.err;
	EXPECT_EQ(countLines(run.err), 1u) << run.err;
	EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(StonewickMap, TheLargestPictureIsAccepted)
{
	writeDamagedWorld(map_dir);
	// Nodes 0 to 1023 at scale 16 make 16384 pixels, exactly the limit; the single row of nodes
	// becomes 16 pixels high.
	ToolRun run = runMap({"--map-dir", map_dir, "--output", output, "--area", "0,0,1023,0",
				 "--scale", "16"},
			work.path());
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "Rendered 16384x16 pixels from 1 blocks to " + output + "\n");
}

TEST_F(StonewickMap, DrawsPastADamagedBlockAndLeavesTheMapAlone)
{
	writeDamagedWorld(map_dir);
	std::map<std::string, std::string> before = snapshot(map_dir);

	// Without an area the picture covers both sectors: 32 by 16 nodes, doubled to 64 by 32 pixels.
	// The damaged block does not count as drawn and does not change the exit status.
	ToolRun run = runMap({"--map-dir", map_dir, "--output", output, "--scale", "2"}, work.path());
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "Rendered 64x32 pixels from 1 blocks to " + output + "\n");
	EXPECT_EQ(countLines(run.err), 1u) << run.err;
	EXPECT_NE(run.err.find("unreadable block (1,0,0)"), std::string::npos) << run.err;
	EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar off a terminal";

	PngPicture picture;
	std::string error;
	ASSERT_TRUE(readPng(output, picture, error)) << error;
	ASSERT_EQ(picture.width, 64u);
	ASSERT_EQ(picture.height, 32u);
	// At scale 2, pixel 10 is node 5, in the stone sector. Pixel 40 is node 20, in the sector
	// whose only block is unreadable, so it stays fully transparent.
	EXPECT_TRUE(isGrey(picture.at(10, 10)));
	EXPECT_EQ(picture.at(10, 10).a, 255);
	EXPECT_EQ(picture.at(40, 10).a, 0);

	EXPECT_EQ(snapshot(map_dir), before);
	// No temporary file may remain beside the finished picture.
	std::map<std::string, std::string> left = snapshot(work.path());
	for (const auto &entry : left)
		EXPECT_EQ(entry.first.find(".tmp"), std::string::npos) << entry.first;
}

// A picture that cannot be put in place leaves the old file as it was.
TEST_F(StonewickMap, AFailedWriteKeepsWhatWasThere)
{
	writeDamagedWorld(map_dir);
	std::string taken = work.path() + "/taken.png";
	// A directory with something in it cannot be replaced by a file, so putting the picture in
	// place has to fail.
	ASSERT_TRUE(std::filesystem::create_directory(taken));
	std::ofstream(taken + "/inside") << "kept";

	ToolRun run = runMap({"--map-dir", map_dir, "--output", taken}, work.path());
	EXPECT_EQ(run.status, 1);
	EXPECT_NE(run.err.find("cannot write " + taken), std::string::npos) << run.err;
	EXPECT_TRUE(run.out.empty());
	EXPECT_EQ(readWholeFile(taken + "/inside"), "kept");
	// The temporary file is named after the target, in the same directory, and must be gone after
	// a failure too.
	EXPECT_FALSE(std::filesystem::exists(work.path() + "/.taken.png.tmp"));
}

// A real server on 127.0.0.1 saving every second while a client loads its
// view: the pictures made meanwhile never meet half a file, and the one
// made after the server stopped shows the grass of its flat world at the
// origin.
TEST_F(StonewickMap, DrawsTheMapOfARunningServer)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	// Frequent saves make it likely that a picture is drawn while block files are being written.
	settings["server_map_save_interval"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	TestClient client;
	ASSERT_TRUE(client.connect(server.port()));
	ASSERT_TRUE(client.join("Viewer"));

	// From -8 to 8 is 17 nodes on each axis, so node (0,0) is at pixel (8,8), the middle of the
	// picture whichever way its axes run.
	const std::vector<std::string> args{"--map-dir", server.mapDir(), "--output", output,
			"--area", "-8,-8,8,8"};
	u32 deadline = getTimeMs() + 20000;
	for (int renders = 0; renders < 8 && getTimeMs() < deadline; renders++) {
		// Keeps the client's connection served between pictures. Eight rounds of 300 ms span more
		// than two save intervals.
		client.pump(300);
		ToolRun run = runMap(args, work.path());
		EXPECT_EQ(run.status, 0) << run.err;
		// A half-written block file would show up here as an "unreadable block" line.
		EXPECT_EQ(run.err, "");
	}
	client.disconnect();
	// Stopped before the last picture, so that one is drawn from files that no longer change.
	ASSERT_TRUE(server.stop()) << server.output();

	ToolRun last = runMap(args, work.path());
	EXPECT_EQ(last.status, 0) << last.err;
	EXPECT_EQ(last.out.find("Rendered 17x17 pixels from "), 0u) << last.out;
	// A picture without blocks would also have the right size, so the count must not be zero.
	EXPECT_EQ(last.out.find(" from 0 blocks"), std::string::npos) << last.out;
	PngPicture picture;
	std::string error;
	ASSERT_TRUE(readPng(output, picture, error)) << error;
	EXPECT_TRUE(isGreenDominant(picture.at(8, 8)));
}

// A world in each backend, drawn while its server runs and after it has
// stopped; the stopped world's files are left byte for byte as they were
// (a SQLite world gains no log beside it).
TEST_F(StonewickMap, DrawsTheWorldOfEveryBackend)
{
	for (const char *backend : ALL_MAP_BACKENDS) {
		SCOPED_TRACE(backend);
		TestWorld world = makeTestWorld(backend, work.path() + "/" + backend);
		if (!world.usable) {
			std::cout << "[  SKIPPED ] " << backend << ": " << world.why << std::endl;
			continue;
		}
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["server_map_save_interval"] = "1";
		settings["map_backend"] = backend;
		settings["pgsql_connection"] = world.pgsql_connection;
		TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(server.start()) << server.output();
		TestClient client;
		ASSERT_TRUE(client.connect(server.port()));
		ASSERT_TRUE(client.join("Viewer"));
		u32 deadline = getTimeMs() + 30000;
		while (client.blocks.count(v3s16(0, 0, 0)) == 0 && getTimeMs() < deadline)
			client.pump(20);
		client.pump(2500);

		std::vector<std::string> args{"--map-dir", server.mapDir(), "--output", output, "--area",
				"-8,-8,8,8"};
		if (std::string(backend) == "postgresql") {
			args.push_back("--pgsql-connection");
			args.push_back(world.pgsql_connection);
		}
		ToolRun running = runMap(args, work.path());
		EXPECT_EQ(running.status, 0) << running.err;
		client.disconnect();
		ASSERT_TRUE(server.stop()) << server.output();

		const std::map<std::string, std::string> before = snapshot(server.mapDir());
		ToolRun stopped = runMap(args, work.path());
		EXPECT_EQ(stopped.status, 0) << stopped.err;
		EXPECT_EQ(stopped.out.find("Rendered 17x17 pixels from "), 0u) << stopped.out;
		EXPECT_EQ(snapshot(server.mapDir()), before);
		PngPicture picture;
		std::string error;
		ASSERT_TRUE(readPng(output, picture, error)) << error;
		EXPECT_TRUE(isGreenDominant(picture.at(8, 8)));
		std::filesystem::remove(output);
	}
}
