// The server built with ThreadSanitizer under a swarm of headless clients:
// its report must stay empty. Built and run only in the ThreadSanitizer
// build (STONEWICK_TSAN, CTest label "tsan"), where the server binary beside
// it carries ThreadSanitizer too. The run outlasts the client report at 30 s of play
// and saves every second, and its nights come every few seconds so that rats
// come out: both locks of a client, and the map's sector locks with the
// object lists' locks, are then taken in every order the server uses.
#include <gtest/gtest.h>

#include "clientswarm.h"
#include "netfixtures.h"
#include "servertestserver.h"

TEST(ThreadSanitizerSwarm, TenBotsForFortyFiveSecondsLeaveNoReport)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, {
			{"server_map_save_interval", "1"},
			{"objectdata_interval", "0.2"},
			{"time_speed", "4000"},
	});
	ASSERT_TRUE(server.start()) << server.output();

	SwarmOptions options;
	options.bots = 10;
	options.duration = 45.0;
	const SwarmReport report = runSwarm(loopback(server.port()), options);
	for (const SwarmBotResult &bot : report.bots) {
		SCOPED_TRACE(bot.name);
		EXPECT_TRUE(bot.joined);
	}
	ASSERT_TRUE(server.stop()) << "the server did not end on SIGTERM";
	const std::string output = server.output();
	EXPECT_EQ(output.find("ThreadSanitizer"), std::string::npos) << output;
	EXPECT_NE(output.find("RemoteClient "), std::string::npos)
			<< "the run ended before the client report:\n" << output;
	EXPECT_EQ(server.process().exitStatus(), 0) << output;
}
