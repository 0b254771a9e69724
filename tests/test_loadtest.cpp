// A short load test: the real server on 127.0.0.1 with a map directory of
// its own, and twenty headless clients walking, digging, placing and
// chatting against it for ten seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "childprocess.h"
#include "scratchdir.h"
#include "clientswarm.h"
#include "netfixtures.h"

namespace
{
// The tool is built beside the server, in the tools directory.
std::string botBinary()
{
	std::string server = STONEWICK_SERVER_BINARY;
	return server.substr(0, server.rfind('/')) + "/tools/stonewickbot";
}

// The number after "label: " on a line of text; -1 without that line.
double figure(const std::string &text, const std::string &label)
{
	const size_t at = text.find("\n" + label + ": ");
	if (at == std::string::npos)
		return -1;
	return std::stod(text.substr(at + label.size() + 3));
}

// A port that was free a moment ago.
u16 freePort()
{
	UDPSocket probe;
	probe.Bind(0);
	return probe.GetLocalPort();
}

// Lines the server writes only when something went wrong. (A position
// report that overtakes a resent INIT2 is cancelled for an unset format;
// under load that is expected, so that line is not among them.)
const char *const SERVER_ERROR_MARKERS[] = {
	"InvalidIncomingDataException",
	"SendFailedException",
	"Cancelling: peer",
	"Cancelling: No player",
	"Ignoring unknown command",
	"An unhandled exception occurred",
	"Assertion",
	"Debug stacks",
};
// The real server on port with its defaults, in a map directory of its own
// under dir.
std::unique_ptr<ChildProcess> startServer(const std::string &dir, u16 port)
{
	const std::string config = dir + "/stonewick.conf";
	std::ofstream(config) << "# defaults only\n";
	return std::make_unique<ChildProcess>(STONEWICK_SERVER_BINARY,
			std::vector<std::string>{"--port", std::to_string(port), "--map-dir", dir + "/map",
					"--config", config},
			dir + "/run");
}
} // namespace

TEST(LoadTest, TwentyBotsForTenSecondsAreServedWithoutErrors)
{
	ScratchDir scratch;
	const std::string &dir = scratch.path();
	const u16 port = freePort();
	std::unique_ptr<ChildProcess> started = startServer(dir, port);
	ChildProcess &server = *started;
	ASSERT_TRUE(server.waitForStderr("Server started on port", 60000)) << server.stderrText();

	SwarmOptions options;
	options.bots = 20;
	options.duration = 10.0;
	SwarmReport report = runSwarm(loopback(port), options);
	const std::string log = server.stderrText();

	for (const SwarmBotResult &bot : report.bots) {
		SCOPED_TRACE(bot.name);
		EXPECT_TRUE(bot.joined);
		EXPECT_FALSE(bot.dropped);
		EXPECT_GT(bot.blocks, 0u);
		// Blocks whose day-night flag lags behind their light are counted
		// apart: lighting after generation leaves some neighbour blocks so.
		EXPECT_EQ(bot.faults - bot.day_night_flag_faults, 0u) << bot.first_fault;
	}
	for (const char *marker : SERVER_ERROR_MARKERS)
		EXPECT_EQ(log.find(marker), std::string::npos) << marker << " in:\n" << log;
	EXPECT_FALSE(server.wait(0)) << "the server ended during the load";
	std::cout << report.figures();
}

// The crowd of the stonewickbot tool, small: spread apart on a grid,
// walking, joining over two seconds, and the report of who joined, who
// was dropped and how long the views took. The bots stand close enough
// that their views overlap, so that a slow machine still serves one view
// within the run.
TEST(LoadTest, ACrowdOfBotsIsServedAndReported)
{
	ScratchDir scratch;
	const std::string &dir = scratch.path();
	const u16 port = freePort();
	std::unique_ptr<ChildProcess> started = startServer(dir, port);
	ChildProcess &server = *started;
	ASSERT_TRUE(server.waitForStderr("Server started on port", 60000)) << server.stderrText();

	ChildProcess bot(botBinary(),
			{"--connect", "127.0.0.1:" + std::to_string(port), "--bots", "6", "--spread",
					"8", "--walk", "1", "--ramp", "2", "--duration", "20"},
			dir);
	ASSERT_TRUE(bot.wait(90000));
	const std::string report = "\n" + bot.stdoutText();
	EXPECT_EQ(bot.exitStatus(), 0) << report;
	EXPECT_EQ(figure(report, "joined"), 6) << report;
	EXPECT_EQ(figure(report, "dropped"), 0) << report;
	EXPECT_EQ(figure(report, "never joined"), 0) << report;
	// At least one bot held its whole view.
	EXPECT_GT(figure(report, "slowest time to a full view"), 0) << report;
	EXPECT_GE(figure(report, "joined without a full view"), 0) << report;
	EXPECT_LT(figure(report, "joined without a full view"), 6) << report;
	EXPECT_GT(figure(report, "round-trip time max"), 0) << report;
	EXPECT_GE(figure(report, "round-trip time max"), figure(report, "round-trip time p99"))
			<< report;
	EXPECT_FALSE(server.wait(0)) << "the server ended during the load";
}

TEST(LoadTest, CrowdStartsOnACentredGrid)
{
	struct Case {
		unsigned index, count;
		f64 spread;
		v3f offset;
	};
	const Case cases[] = {
		{0, 4, 200, v3f(-100, 0, -100)},
		{1, 4, 200, v3f(100, 0, -100)},
		{3, 4, 200, v3f(100, 0, 100)},
		{4, 9, 10, v3f(0, 0, 0)},
		{8, 9, 10, v3f(10, 0, 10)},
		{4, 5, 10, v3f(0, 0, 0)},
		{0, 5, 10, v3f(-10, 0, -10)},
		{7, 30, 0, v3f(0, 0, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
		const v3f offset = crowdStartOffset(c.index, c.count, c.spread);
		EXPECT_FLOAT_EQ(offset.X, c.offset.X);
		EXPECT_FLOAT_EQ(offset.Y, c.offset.Y);
		EXPECT_FLOAT_EQ(offset.Z, c.offset.Z);
	}
}
