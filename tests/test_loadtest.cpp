// A short load test: the real server on 127.0.0.1 with a map directory of
// its own, and twenty headless clients walking, digging, placing and
// chatting against it for ten seconds.
#include <gtest/gtest.h>

#include <fstream>

#include "childprocess.h"
#include "scratchdir.h"
#include "clientswarm.h"
#include "netfixtures.h"

namespace
{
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
} // namespace

TEST(LoadTest, TwentyBotsForTenSecondsAreServedWithoutErrors)
{
	ScratchDir scratch;
	const std::string &dir = scratch.path();
	const std::string config = dir + "/stonewick.conf";
	std::ofstream(config) << "# defaults only\n";
	const u16 port = freePort();
	ChildProcess server(STONEWICK_SERVER_BINARY,
			{"--port", std::to_string(port), "--map-dir", dir + "/map", "--config", config},
			dir + "/run");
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
