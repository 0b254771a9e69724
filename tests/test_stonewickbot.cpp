// The stonewickbot tool as a process: its command line, and a check run
// against a stand-in server on 127.0.0.1 that sends a few blocks.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "childprocess.h"
#include "scratchdir.h"
#include "servertestserver.h"
#include "protocol.h"
#include "light.h"
#include "mapblock.h"
#include "netfixtures.h"

namespace
{
// The tool is built beside the server, in the tools directory.
std::string botBinary()
{
	// Replaces the last part of the server's path: "/b/server" gives "/b/tools/stonewickbot".
	std::string server = STONEWICK_SERVER_BINARY;
	return server.substr(0, server.rfind('/')) + "/tools/stonewickbot";
}

// An all-air block in sunlight, as TOCLIENT_BLOCKDATA in version 11;
// with poison, one node holds an unknown content.
std::vector<u8> airBlockMessage(v3s16 pos, bool poison)
{
	MapBlock block(nullptr, pos);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		MapNode n(CONTENT_AIR);
		n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
		block.setNode(v3s16(x, y, z), n);
	}
	// Content 77 at (1,1,1) is what the FAULT line in the check test has to name.
	if (poison)
		block.setNode(v3s16(1, 1, 1), MapNode(77));
	// Worked out after the last node is set and before the block is written out.
	block.updateDayNightDiff();
	std::ostringstream os(std::ios_base::binary);
	block.serialize(os, 11);
	toclient::BlockData m;
	m.pos = pos;
	m.block = os.str();
	std::string message = encode(m);
	return std::vector<u8>(message.begin(), message.end());
}

// Answers the join and sends a block after every acknowledgement, until
// the child ends (at most 20 seconds).
void serveUntilEnd(con::Connection &server, ChildProcess &child, bool poison)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	s16 next_block = 0;
	// wait(0) only polls, so the loop goes on serving while the bot runs and ends soon after it
	// exits.
	while (std::chrono::steady_clock::now() < deadline && !child.wait(0)) {
		std::vector<u8> message;
		u16 peer_id;
		u16 command;
		// Nothing within 10 ms, or a message without a readable command, leads back to the loop's
		// test of child and deadline.
		if (!receiveWithin(server, message, peer_id, 10) ||
				!decodeCommand(message.data(), (u32)message.size(), command))
			continue;
		if (command == TOSERVER_INIT) {
			toclient::Init init;
			init.version = 11;
			const std::string reply = encode(init);
			server.Send(peer_id, 0, toBuffer(std::vector<u8>(reply.begin(), reply.end())), true);
		}
		// One block goes out for each of these messages, so the bot gets a further block only
		// after acknowledging one.
		if (command == TOSERVER_INIT2 || command == TOSERVER_GOTBLOCKS) {
			server.Send(peer_id, 1, toBuffer(airBlockMessage(v3s16(next_block, 0, 0), poison)),
					true);
			// Blocks run along X from (0,0,0), so with poison the first fault is in block (0,0,0).
			next_block++;
		}
	}
}
} // namespace

TEST(StonewickBot, RefusesBadCommandLines)
{
	const std::vector<std::vector<std::string>> cases{
		{},
		{"--check"},
		{"--connect", "127.0.0.1", "--check"},
		{"--connect", "127.0.0.1:0", "--check"},
		{"--connect", "127.0.0.1:30000"},
		{"--connect", "127.0.0.1:30000", "--check", "--bots", "2"},
		{"--connect", "127.0.0.1:30000", "--bots", "zero"},
		{"--connect", "127.0.0.1:30000", "--check", "--name", "a-name-of-twenty-chars"},
		{"--connect", "127.0.0.1:30000", "--check", "--spread", "200"},
		{"--connect", "127.0.0.1:30000", "--check", "--walk", "4"},
		{"--connect", "127.0.0.1:30000", "--check", "--ramp", "5"},
		{"--connect", "127.0.0.1:30000", "--bots", "2", "--spread", "-1"},
		{"--connect", "127.0.0.1:30000", "--bots", "2", "--walk", "fast"},
		{"--connect", "127.0.0.1:30000", "--bots", "2", "--ramp"},
		{"--connect", "127.0.0.1:30000", "--check", "--command", "/where"},
		{"--connect", "127.0.0.1:30000", "--command", "/where", "--count", "0"},
	};
	ScratchDir work;
	for (const std::vector<std::string> &args : cases) {
		ChildProcess bot(botBinary(), args, work.path());
		ASSERT_TRUE(bot.wait(10000));
		EXPECT_EQ(bot.exitStatus(), 2);
		EXPECT_NE(bot.stderrText().find("Usage:"), std::string::npos);
	}
}

TEST(StonewickBot, HelpPrintsTheUsageAndExitsZero)
{
	const std::vector<std::vector<std::string>> cases{
		{"--help"},
		{"--check", "--help"},
		{"--connect", "127.0.0.1:30000", "--help", "--bots", "zero"},
	};
	ScratchDir work;
	for (const std::vector<std::string> &args : cases) {
		ChildProcess bot(botBinary(), args, work.path());
		ASSERT_TRUE(bot.wait(10000));
		EXPECT_EQ(bot.exitStatus(), 0);
		EXPECT_EQ(bot.stdoutText().rfind("Usage: stonewickbot --connect HOST:PORT", 0), 0u)
				<< bot.stdoutText();
		EXPECT_EQ(bot.stderrText(), "");
	}
}

TEST(StonewickBot, CheckPassesSoundBlocksAndNamesTheFirstFault)
{
	for (bool poison : {false, true}) {
		SCOPED_TRACE(poison);
		RecordingPeerHandler handler;
		con::Connection server(con::PROTOCOL_ID, 512, 30.0f, &handler);
		// Port 0 lets the system choose, so parallel runs do not collide; the real port is read
		// from the socket below.
		server.Serve(0);
		server.socket.setTimeoutMs(5);
		const std::string port = std::to_string(server.socket.GetLocalPort());
		ScratchDir work;
		ChildProcess bot(botBinary(),
				{"--connect", "127.0.0.1:" + port, "--check", "--blocks", "3", "--name", "checker",
						"--timeout", "15"},
				work.path());
		serveUntilEnd(server, bot, poison);
		// The bot's own 15 second timeout is shorter than the 20 seconds of serving, so it should
		// have ended by itself by now.
		ASSERT_TRUE(bot.wait(5000));
		if (!poison) {
			EXPECT_EQ(bot.exitStatus(), 0);
			// Position 0 means the output starts with this text; what follows it is left open.
			EXPECT_EQ(bot.stdoutText().find("OK: joined as checker in version 11, "), 0u)
					<< bot.stdoutText();
		} else {
			EXPECT_EQ(bot.exitStatus(), 1);
			EXPECT_EQ(bot.stdoutText().find("FAULT: block (0,0,0): node (1,1,1) has unknown "
							"content 77"),
					0u)
					<< bot.stdoutText();
		}
	}
}

TEST(StonewickBot, CheckFailsWhenNobodyAnswers)
{
	// Holds a real port, but nothing in this test reads from it or answers.
	RawEndpoint silent;
	ScratchDir work;
	ChildProcess bot(botBinary(),
			{"--connect", "127.0.0.1:" + std::to_string(silent.port()), "--check", "--timeout",
					"1"},
			work.path());
	ASSERT_TRUE(bot.wait(10000));
	EXPECT_EQ(bot.exitStatus(), 1);
	EXPECT_NE(bot.stdoutText().find("FAULT: no answer to the join request"), std::string::npos);
}

// A chat command's round trips, against a server whose plugin host answers
// /help; a server without plugins leaves the line to chat, and nothing
// answers.
TEST(StonewickBot, CommandModeTimesTheAnswers)
{
	struct Case {
		bool plugins;
		int status;
		const char *output;
	};
	const Case cases[] = {
		{true, 0, "OK: /help answered 5 times: round trip median "},
		{false, 1, "FAULT: 0 of 5 answers to /help arrived within the time-out"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.plugins);
		ScratchDir plugins;
		std::map<std::string, std::string> settings;
		if (c.plugins)
			settings["plugin_dir"] = plugins.path();
		TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(server.start());
		ScratchDir work;
		ChildProcess bot(botBinary(),
				{"--connect", "127.0.0.1:" + std::to_string(server.port()), "--command",
						"/help", "--count", "5", "--timeout", "5"},
				work.path());
		ASSERT_TRUE(bot.wait(20000));
		EXPECT_EQ(bot.exitStatus(), c.status);
		EXPECT_EQ(bot.stdoutText().rfind(c.output, 0), 0u) << bot.stdoutText();
	}
}
