// Players by name against a real server on 127.0.0.1: what a player earned
// and where it stood come back when it returns, after a restart and after
// a kill; a name plays once at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "filesys.h"
#include "maptesthelpers.h"
#include "protocol.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"
#include "settings.h"
#include "testworld.h"

namespace
{

// What a client is given when it joins.
struct Welcome {
	v3s16 start_node;
	std::string inventory;
};

// Joins name as a new client; the server may still be busy with the
// player's last visit, so a refused join is tried again (at most ten
// times). False when no join was answered.
bool joinAs(TestServerProcess &server, const std::string &name, std::unique_ptr<TestClient> &client,
		Welcome &welcome)
{
	for (int attempt = 0; attempt < 10; attempt++) {
		client = std::make_unique<TestClient>();
		if (!client->connect(server.port()))
			continue;
		client->send(makeInit(11, name));
		ServerMessage init;
		if (!client->waitFor(TOCLIENT_INIT, init, 2000))
			continue;
		welcome.start_node = init.as<toclient::Init>().start_position;
		client->send(makeInit2());
		ServerMessage inventory;
		if (!client->waitFor(TOCLIENT_INVENTORY, inventory, 5000))
			return false;
		welcome.inventory = inventory.inventoryText();
		return true;
	}
	return false;
}

// Digs the node at (0, y, 0) of the flat world (its surface is at 10) once
// the client has its block; the inventory the server sends back.
std::string digGround(TestClient &client, s16 y)
{
	u32 deadline = getTimeMs() + 30000;
	while (client.blocks.count(v3s16(0, 0, 0)) == 0 && getTimeMs() < deadline)
		client.pump(10);
	EXPECT_EQ(client.blocks.count(v3s16(0, 0, 0)), 1u) << "the ground to dig";
	client.clearStored();
	client.send(makeClickGround(toserver::GROUND_DIGGING_COMPLETED, v3s16(0, y, 0),
			v3s16(0, y + 1, 0), 0));
	ServerMessage inventory;
	EXPECT_TRUE(client.waitFor(TOCLIENT_INVENTORY, inventory, 5000));
	return inventory.inventoryText();
}

// Moves the client's player to position (world units) and waits until the
// server has it.
void moveTo(TestClient &client, v3f position)
{
	client.send(makePlayerPos(v3s32((s32)(position.X * 100), (s32)(position.Y * 100),
					  (s32)(position.Z * 100)),
			v3s32(0, 0, 0), 0, 0));
	client.pump(300);
}

v3s16 startNodeOf(v3f position)
{
	return floatToInt(position + v3f(0, BS / 2, 0));
}

// Sends one console line on the server's standard input and waits until
// its standard output shows until.
bool consoleCommand(TestServerProcess &server, const std::string &line, const std::string &until)
{
	const size_t before = server.process().stdoutText().size();
	if (!server.process().writeInput(line + "\n"))
		return false;
	for (int waited = 0; waited < 10000; waited += 20) {
		if (server.process().stdoutText().find(until, before) != std::string::npos)
			return true;
		usleep(20000);
	}
	return false;
}

class StoredPlayers : public ::testing::TestWithParam<const char *>
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		world = makeTestWorld(GetParam(), scratch.path() + "/unused");
		if (!world.usable)
			GTEST_SKIP() << world.why;
		settings = flatWorldSettings();
		settings["map_backend"] = world.backend;
		settings["pgsql_connection"] = world.pgsql_connection;
	}

	ScratchDir scratch;
	TestWorld world;
	std::map<std::string, std::string> settings;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, StoredPlayers, ::testing::ValuesIn(ALL_MAP_BACKENDS),
		[](const ::testing::TestParamInfo<const char *> &info) {
			return std::string(info.param);
		});

TEST_P(StoredPlayers, InventoryAndPositionSurviveLeavingARestartAndAKill)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start(true)) << server.output();
	std::unique_ptr<TestClient> client;
	Welcome fresh, welcome;
	ASSERT_TRUE(joinAs(server, "Digger", client, fresh));
	const std::string earned = digGround(*client, 10);
	ASSERT_NE(earned, fresh.inventory) << "digging gave the player something";
	const v3f spot(123.45f, 150, -67.8f);
	moveTo(*client, spot);
	client->disconnect();

	// Back after leaving: what it earned, where it stood.
	ASSERT_TRUE(joinAs(server, "Digger", client, welcome)) << server.output();
	EXPECT_EQ(welcome.inventory, earned);
	EXPECT_EQ(welcome.start_node, startNodeOf(spot));
	EXPECT_NE(welcome.start_node, fresh.start_node);

	// A new name starts as every new player does.
	std::unique_ptr<TestClient> other;
	Welcome newcomer;
	ASSERT_TRUE(joinAs(server, "Newcomer", other, newcomer));
	EXPECT_EQ(newcomer.inventory, fresh.inventory);
	EXPECT_EQ(newcomer.start_node, fresh.start_node);

	// Back after a restart, the player still playing when it stopped.
	const std::string more = digGround(*client, 9);
	ASSERT_NE(more, earned);
	const v3f second_spot(-5, 120.5f, 3);
	moveTo(*client, second_spot);
	ASSERT_TRUE(server.stop());
	EXPECT_EQ(server.process().exitStatus(), 0) << server.output();
	ASSERT_TRUE(server.start(true)) << server.output();
	ASSERT_TRUE(joinAs(server, "Digger", client, welcome)) << server.output();
	EXPECT_EQ(welcome.inventory, more);
	EXPECT_EQ(welcome.start_node, startNodeOf(second_spot));

	// A kill loses only what changed after the last save.
	const v3f saved_spot(40, 130, 40);
	moveTo(*client, saved_spot);
	ASSERT_TRUE(consoleCommand(server, "save", "Saved.")) << server.output();
	moveTo(*client, v3f(-400, 100, -400));
	server.kill();
	ASSERT_TRUE(server.start(true)) << server.output();
	ASSERT_TRUE(joinAs(server, "Digger", client, welcome)) << server.output();
	EXPECT_EQ(welcome.inventory, more);
	EXPECT_EQ(welcome.start_node, startNodeOf(saved_spot));
}

// A join under a name that is playing is refused without an answer and
// logged once; the player of that name plays on.
TEST(PlayersByName, ASecondJoinUnderAPlayingNameIsRefused)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
	ASSERT_TRUE(server.start()) << server.output();
	TestClient first;
	ASSERT_TRUE(first.connect(server.port()));
	ASSERT_TRUE(first.join("Alice"));
	ASSERT_TRUE(first.waitForChat(L"*** Alice joined game", 5000));

	TestClient second;
	ASSERT_TRUE(second.connect(server.port()));
	second.send(makeInit(11, "Alice"));
	ServerMessage init;
	EXPECT_FALSE(second.waitFor(TOCLIENT_INIT, init, 1500));
	EXPECT_TRUE(server.waitForOutput(
			"Server: Refused the join of \"Alice\" from 127.0.0.1:", 5000));
	EXPECT_NE(server.output().find(": the name is playing already"), std::string::npos)
			<< server.output();
	u32 deadline = getTimeMs() + 5000;
	while (!second.serverGone() && getTimeMs() < deadline)
		second.pump(20);
	EXPECT_TRUE(second.serverGone()) << "the refused peer is removed";

	// The one playing is unaffected: it still hears others join.
	TestClient third;
	ASSERT_TRUE(third.connect(server.port()));
	ASSERT_TRUE(third.join("Bob"));
	EXPECT_TRUE(first.waitForChat(L"*** Bob joined game", 5000));
	EXPECT_FALSE(first.serverGone());
}

// Creative mode gives its fixed items and leaves the stored ones alone;
// the position is kept in both modes.
TEST(PlayersByName, CreativeModeKeepsTheStoredInventoryAside)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
	const std::string config = server.mapDir().substr(0, server.mapDir().rfind('/')) + "/test.conf";
	ASSERT_TRUE(server.start()) << server.output();
	std::unique_ptr<TestClient> client, other;
	Welcome welcome, creative;
	ASSERT_TRUE(joinAs(server, "Maker", client, welcome));
	const std::string earned = digGround(*client, 10);
	ASSERT_NE(earned, welcome.inventory);
	ASSERT_TRUE(server.stop());

	std::ofstream(config, std::ios::app) << "creative_mode = true\n";
	ASSERT_TRUE(server.start()) << server.output();
	ASSERT_TRUE(joinAs(server, "Newcomer", other, creative));
	ASSERT_TRUE(joinAs(server, "Maker", client, welcome));
	EXPECT_EQ(welcome.inventory, creative.inventory);
	const v3f spot(-30, 140, 70);
	moveTo(*client, spot);
	client->disconnect();
	other->disconnect();
	ASSERT_TRUE(server.stop());

	std::ofstream(config, std::ios::app) << "creative_mode = false\n";
	ASSERT_TRUE(server.start()) << server.output();
	ASSERT_TRUE(joinAs(server, "Maker", client, welcome));
	EXPECT_EQ(welcome.inventory, earned);
	EXPECT_EQ(welcome.start_node, startNodeOf(spot));
}

namespace
{

// The output without the player lists the main loop prints when the
// players change ("<time>: Player info:", then lines "<id>: \"<name>\" ...").
std::string withoutPlayerLists(const std::string &output)
{
	std::istringstream lines(output);
	std::string line, kept;
	while (std::getline(lines, line)) {
		const size_t colon = line.find(": ");
		const bool player_line = colon != std::string::npos && colon > 0 &&
					 line.find_first_not_of("0123456789") == colon &&
					 line.compare(colon, 3, ": \"") == 0;
		if (line.find(": Player info:") == std::string::npos && !player_line)
			kept += line + "\n";
	}
	return kept;
}

// Sends one console line on the server's standard input and returns what
// it then wrote on standard output up to the end of the line that holds
// until (waiting at most 10 s), player lists left out.
std::string consoleReply(TestServerProcess &server, const std::string &line,
		const std::string &until)
{
	const size_t before = server.process().stdoutText().size();
	EXPECT_TRUE(server.process().writeInput(line + "\n"));
	for (int waited = 0; waited < 10000; waited += 20) {
		std::string out = withoutPlayerLists(server.process().stdoutText().substr(before));
		const size_t found = out.find(until);
		if (found != std::string::npos && out.find('\n', found) != std::string::npos)
			return out.substr(0, out.find('\n', found) + 1);
		usleep(20000);
	}
	ADD_FAILURE() << "no \"" << until << "\" after " << line;
	return server.process().stdoutText().substr(before);
}

// True when a join under name gets no answer and the server logs its
// refusal with reason.
bool joinIsRefused(TestServerProcess &server, const std::string &name, const std::string &reason)
{
	TestClient client;
	if (!client.connect(server.port()))
		return false;
	client.send(makeInit(11, name));
	ServerMessage init;
	if (client.waitFor(TOCLIENT_INIT, init, 1500))
		return false;
	return server.waitForOutput("Server: Refused the join of \"" + name + "\" from 127.0.0.1:", 5000) &&
	       server.waitForOutput(": " + reason, 5000);
}

bool dropped(TestClient &client)
{
	u32 deadline = getTimeMs() + 5000;
	while (!client.serverGone() && getTimeMs() < deadline)
		client.pump(20);
	return client.serverGone();
}

} // namespace

TEST(PlayersByName, BansByNameAndAddressLastAcrossARestart)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
	ASSERT_TRUE(server.start(true)) << server.output();
	std::unique_ptr<TestClient> alice, bob;
	Welcome welcome;
	ASSERT_TRUE(joinAs(server, "Alice", alice, welcome));
	ASSERT_TRUE(joinAs(server, "Bob", bob, welcome));

	EXPECT_NE(consoleReply(server, "help", "bans:").find("\nban <name or address>:"),
			std::string::npos);
	EXPECT_EQ(consoleReply(server, "ban Alice", "\n"), "Banned Alice.\n");
	EXPECT_TRUE(dropped(*alice)) << "a banned player is dropped";
	EXPECT_TRUE(joinIsRefused(server, "Alice", "the name is banned"));
	EXPECT_FALSE(bob->serverGone());
	EXPECT_EQ(consoleReply(server, "bans", "\n"), "Banned: Alice\n");

	EXPECT_EQ(consoleReply(server, "ban 127.0.0.1", "\n"), "Banned 127.0.0.1.\n");
	EXPECT_TRUE(dropped(*bob)) << "every player of the address is dropped";
	EXPECT_TRUE(joinIsRefused(server, "Carol", "the address is banned"));
	EXPECT_EQ(consoleReply(server, "unban 127.0.0.1", "\n"), "Unbanned 127.0.0.1.\n");
	EXPECT_EQ(consoleReply(server, "unban 127.0.0.1", "\n"), "No ban for 127.0.0.1.\n");
	EXPECT_EQ(consoleReply(server, "ban 2001:DB8::1", "\n"), "Banned 2001:DB8::1.\n");
	ASSERT_TRUE(joinAs(server, "Carol", bob, welcome)) << "the address may join again";

	ASSERT_TRUE(server.stop());
	EXPECT_EQ(readWholeFile(server.mapDir() + "/bans.txt"), "Alice\n2001:db8::1\n");
	ASSERT_TRUE(server.start(true)) << server.output();
	EXPECT_EQ(consoleReply(server, "bans", "2001"), "Banned: Alice\nBanned: 2001:db8::1\n");
	EXPECT_TRUE(joinIsRefused(server, "Alice", "the name is banned"));

	// Edited by hand while the server is stopped.
	ASSERT_TRUE(server.stop());
	std::ofstream(server.mapDir() + "/bans.txt") << "Dave\n";
	ASSERT_TRUE(server.start(true)) << server.output();
	EXPECT_TRUE(joinIsRefused(server, "Dave", "the name is banned"));
	ASSERT_TRUE(joinAs(server, "Alice", alice, welcome));
}

TEST(PlayersByName, MaxPlayersRefusesTheJoinPastIt)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["max_players"] = "2";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	std::unique_ptr<TestClient> first, second, third;
	Welcome welcome;
	ASSERT_TRUE(joinAs(server, "One", first, welcome));
	ASSERT_TRUE(joinAs(server, "Two", second, welcome));
	EXPECT_TRUE(joinIsRefused(server, "Three", "the server is full (max_players 2)"));
	EXPECT_FALSE(first->serverGone());
	EXPECT_FALSE(second->serverGone());
	first->disconnect();
	ASSERT_TRUE(joinAs(server, "Three", third, welcome)) << "room once one has left";
}

// Names that would reach outside the players folder, joined through a real
// server: each is stored as one file right inside it and comes back.
TEST(PlayersByName, NamesFromTheWireStayInsideThePlayersFolder)
{
	std::string control_bytes;
	for (char c = 1; c <= 19; c++)
		control_bytes += c;
	const std::vector<std::string> names = {"../x", "/abs", "..", control_bytes,
			std::string(19 - 12, '\x1f') + "\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
			"\xff", "a/../../b"};
	TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
	ASSERT_TRUE(server.start()) << server.output();
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(i);
		std::unique_ptr<TestClient> client;
		Welcome welcome;
		ASSERT_TRUE(joinAs(server, names[i], client, welcome));
		moveTo(*client, v3f(10.0f * (i + 1), 130, 0));
		client->disconnect();
	}
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(i);
		std::unique_ptr<TestClient> client;
		Welcome welcome;
		ASSERT_TRUE(joinAs(server, names[i], client, welcome));
		EXPECT_EQ(welcome.start_node, startNodeOf(v3f(10.0f * (i + 1), 130, 0)));
		client->disconnect();
	}
	ASSERT_TRUE(server.stop());
	const std::string base = server.mapDir().substr(0, server.mapDir().rfind('/'));
	size_t files = 0;
	for (const fs::DirListNode &entry : fs::GetDirListing(server.mapDir() + "/players")) {
		EXPECT_FALSE(entry.dir) << entry.name;
		files++;
	}
	EXPECT_EQ(files, names.size());
	EXPECT_FALSE(fs::PathExists(server.mapDir() + "/x"));
	EXPECT_FALSE(fs::PathExists(base + "/x"));
	EXPECT_FALSE(fs::PathExists(base + "/b"));
	EXPECT_FALSE(fs::PathExists("/abs"));
}
