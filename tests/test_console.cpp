// The operator's console: how a line is read, and every command against a
// real server whose standard input is a pipe, with real clients on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "protocol.h"
#include "console.h"
#include "filesys.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

// Fixes how a line is split: outer spaces go, the first word picks the command with case
// mattering, and the rest is the argument with its inner spacing kept. An unknown command reports
// just its first word, and a refused line reports an empty argument.
TEST(ConsoleLine, Parsing)
{
	struct Case {
		std::string line;
		ConsoleCommand::Kind kind;
		std::string argument;
	};
	// The last two rows sit on either side of the length limit. "say " is 4 bytes, so
	// CONSOLE_LINE_MAX - 4 letters make a line of exactly CONSOLE_LINE_MAX bytes, which is
	// accepted, and one letter more is refused. The NUL row passes its length of 7, because a
	// string built from the bare literal would end at "say a". Control bytes and 0x7f are refused,
	// while the UTF-8 bytes of an accented letter pass.
	const Case cases[] = {
		{"", ConsoleCommand::EMPTY, ""},
		{"    ", ConsoleCommand::EMPTY, ""},
		{"help", ConsoleCommand::HELP, ""},
		{"  status  ", ConsoleCommand::STATUS, ""},
		{"players", ConsoleCommand::PLAYERS, ""},
		{"say hello  world ", ConsoleCommand::SAY, "hello  world"},
		{"say", ConsoleCommand::SAY, ""},
		{"save", ConsoleCommand::SAVE, ""},
		{"stop", ConsoleCommand::STOP, ""},
		{"kick   Big Bob", ConsoleCommand::KICK, "Big Bob"},
		{"Status", ConsoleCommand::UNKNOWN, "Status"},
		{"teleport Bob 0 0 0", ConsoleCommand::UNKNOWN, "teleport"},
		{"sayhello", ConsoleCommand::UNKNOWN, "sayhello"},
		{"say caf\xc3\xa9", ConsoleCommand::SAY, "caf\xc3\xa9"},
		{"say a\tb", ConsoleCommand::REFUSED, ""},
		{"say a\rb", ConsoleCommand::REFUSED, ""},
		{std::string("say a\0b", 7), ConsoleCommand::REFUSED, ""},
		{"say \x1b[2J", ConsoleCommand::REFUSED, ""},
		{"say \x7f", ConsoleCommand::REFUSED, ""},
		{"say " + std::string(CONSOLE_LINE_MAX - 4, 'x'), ConsoleCommand::SAY,
				std::string(CONSOLE_LINE_MAX - 4, 'x')},
		{"say " + std::string(CONSOLE_LINE_MAX - 3, 'x'), ConsoleCommand::REFUSED, ""},
	};
	for (const Case &c : cases) {
		// Cut to 40 characters so that the rows built from CONSOLE_LINE_MAX don't flood a failure
		// message.
		SCOPED_TRACE(c.line.substr(0, 40));
		const ConsoleCommand command = parseConsoleLine(c.line);
		EXPECT_EQ(command.kind, c.kind);
		EXPECT_EQ(command.argument, c.argument);
	}
}

namespace
{

class ConsoleTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY,
				flatWorldSettings());
		ASSERT_TRUE(m_server->start(true)) << m_server->output();
	}
	// Sends lines to the console and returns what it wrote on standard
	// output until its reply ended with until (at most 10 s), from the
	// first byte after what it had written before.
	std::string command(const std::string &lines, const std::string &until)
	{
		const size_t before = m_server->process().stdoutText().size();
		EXPECT_TRUE(m_server->process().writeInput(lines));
		for (int waited = 0; waited < 10000; waited += 20) {
			std::string out = m_server->process().stdoutText().substr(before);
			if (out.find(until) != std::string::npos)
				return out;
			usleep(20000);
		}
		ADD_FAILURE() << "no \"" << until << "\" after " << lines;
		return m_server->process().stdoutText().substr(before);
	}

	// Waits (at most 10 s) until the server has written nothing on standard
	// output for 600 ms: two of the main loop's player list checks, which
	// print the list when the players change.
	void waitForQuietOutput()
	{
		size_t size = m_server->process().stdoutText().size();
		int quiet_ms = 0;
		for (int waited = 0; waited < 10000 && quiet_ms < 600; waited += 50) {
			usleep(50000);
			const size_t now = m_server->process().stdoutText().size();
			// Growth of the output restarts the count, so it takes 12 unchanged polls of 50 ms in
			// a row to reach 600. If 10 s pass first, the loop ends without recording a failure.
			quiet_ms = now == size ? quiet_ms + 50 : 0;
			size = now;
		}
	}

	std::string debugFile() const
	{
		// Swaps the last part of the map path: a map in "/t/x/map" gives "/t/x/run/debug.txt".
		const std::string base = m_server->mapDir().substr(0, m_server->mapDir().rfind('/'));
		return readWholeFile(base + "/run/debug.txt");
	}

	std::unique_ptr<TestServerProcess> m_server;
};

} // namespace

TEST_F(ConsoleTest, InformationCommands)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	std::unique_ptr<TestClient> bob = joinedClient(m_server->port(), "Bob");
	waitForQuietOutput();

	const std::string help = "\n" + command("help\n", "kick <name>");
	for (const char *word : {"help", "status", "players", "say <text>", "save", "stop", "kick <name>"})
		EXPECT_NE(help.find(std::string("\n") + word + ":"), std::string::npos) << word;

	const std::string status = command("status\n", "time_of_day=");
	unsigned uptime, players, peers, sectors, blocks, queue, time_of_day;
	ASSERT_EQ(sscanf(status.c_str(),
				  "Status: uptime=%u players=%u peers=%u sectors=%u blocks=%u "
				  "emerge_queue=%u time_of_day=%u",
				  &uptime, &players, &peers, &sectors, &blocks, &queue, &time_of_day),
			7)
			<< status;
	// Read back digit for digit: nothing but these fields and one line end.
	EXPECT_EQ(status, "Status: uptime=" + std::to_string(uptime) + " players=2 peers=2 sectors=" +
				  std::to_string(sectors) + " blocks=" + std::to_string(blocks) +
				  " emerge_queue=" + std::to_string(queue) +
				  " time_of_day=" + std::to_string(time_of_day) + "\n");
	EXPECT_GE(sectors, 1u);
	EXPECT_LT(time_of_day, 24000u);

	// One line per player, as the server's own player list writes them.
	const std::string list = command("players\n", "\"Bob\"");
	std::istringstream lines(list);
	std::string line;
	std::set<std::string> names;
	while (std::getline(lines, line)) {
		unsigned id, a, b, c, d, port;
		char name[20];
		float x, y, z, rtt;
		ASSERT_EQ(sscanf(line.c_str(), "%u: \"%19[^\"]\" (%f,%f,%f) %u.%u.%u.%u:%u avg_rtt=%f", &id,
					  name, &x, &y, &z, &a, &b, &c, &d, &port, &rtt),
				11)
				<< line;
		EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
					  std::to_string(d),
				"127.0.0.1");
		names.insert(name);
	}
	EXPECT_EQ(names, (std::set<std::string>{"Alice", "Bob"})) << list;

	EXPECT_NE(debugFile().find("Status: uptime="), std::string::npos);
}

TEST_F(ConsoleTest, BadLinesAreRefusedAndChangeNothing)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	alice->pump(100);
	alice->clearStored();
	waitForQuietOutput();
	const std::string replies = command("\n   \nteleport Alice 0 0 0\nsay a\tb\nsay " +
			std::string(CONSOLE_LINE_MAX, 'x') + "\nkick Alice\x01\nhelp\n",
			"kick <name>");
	EXPECT_EQ(replies.substr(0, replies.find("help:")),
			"Unknown command: teleport (try help)\n"
			"Refused: bad console line\n"
			"Refused: bad console line\n"
			"Refused: bad console line\n");
	// Neither the refused say nor the refused kick reached the player.
	alice->pump(300);
	EXPECT_TRUE(alice->stored(TOCLIENT_CHAT_MESSAGE).empty());
	EXPECT_FALSE(alice->serverGone());
}

TEST_F(ConsoleTest, SayReachesJoinedPlayers)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	EXPECT_NE(command("say Hello  from the console\n", "Said:")
				  .find("Said: Hello  from the console\n"),
			std::string::npos);
	EXPECT_TRUE(alice->waitForChat(L"# Server: Hello  from the console", 5000));
	EXPECT_NE(debugFile().find("Said: Hello  from the console\n"), std::string::npos);
}

TEST_F(ConsoleTest, KickDropsOnlyThatPlayer)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	std::unique_ptr<TestClient> bob = joinedClient(m_server->port(), "Bob");
	EXPECT_NE(command("kick Carol\n", "Carol").find("No player named Carol.\n"), std::string::npos);
	EXPECT_NE(command("kick Bob\n", "Bob").find("Kicked Bob.\n"), std::string::npos);

	EXPECT_TRUE(alice->waitForChat(L"*** Bob left game", 5000));
	for (int i = 0; i < 100 && !bob->serverGone(); i++)
		bob->pump(50);
	EXPECT_TRUE(bob->serverGone());
	EXPECT_FALSE(alice->serverGone());
	EXPECT_NE(command("status\n", "time_of_day=").find(" players=1 peers=1 "), std::string::npos);
}

TEST_F(ConsoleTest, SaveWritesTheMapAndStopExitsZero)
{
	{
		TestClient client;
		ASSERT_TRUE(client.connect(m_server->port()));
		ASSERT_TRUE(client.join("Saver"));
		auto deadline = getTimeMs() + 20000;
		while (client.blocks.size() < 3 && getTimeMs() < deadline)
			client.pump(50);
		ASSERT_GE(client.blocks.size(), 3u);
	}
	// Block (0,0,0) is generated for the player and is only in memory
	// until a save (the interval is a minute).
	const std::string block_file = m_server->mapDir() + "/sectors/00000000/0000";
	// Without this check, a block already on disk would let the test pass even if the save command
	// wrote nothing.
	ASSERT_FALSE(fs::PathExists(block_file));
	const std::string saved = command("save\n", "Saved.\n");
	EXPECT_EQ(saved.find("Save failed"), std::string::npos);
	EXPECT_TRUE(fs::PathExists(block_file));

	ASSERT_TRUE(m_server->process().writeInput("stop\n"));
	// Must succeed before the exit status is read, since a process that is still running has none.
	ASSERT_TRUE(m_server->process().wait(30000));
	EXPECT_EQ(m_server->process().exitStatus(), 0);
	const std::string output = m_server->output();
	const size_t stopped = output.find("Server threads stopped");
	// The search below starts at this position, so a save reported earlier, such as the one asked
	// for above, can't satisfy it. If the text is missing, stopped is npos and the second search
	// fails too.
	EXPECT_NE(stopped, std::string::npos);
	// The map is saved on the way out, after the threads stopped.
	EXPECT_NE(output.find("Server: saved map to", stopped), std::string::npos);
}

TEST_F(ConsoleTest, EndOfInputLeavesTheServerRunning)
{
	m_server->process().closeInput();
	ASSERT_TRUE(m_server->waitForOutput("Console closed", 10000));
	std::unique_ptr<TestClient> late = joinedClient(m_server->port(), "Late");
	EXPECT_FALSE(m_server->process().wait(0));
	ASSERT_TRUE(m_server->stop());
	EXPECT_EQ(m_server->process().exitStatus(), 0);
}
