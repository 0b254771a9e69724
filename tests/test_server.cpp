// The server core and the join, movement and chat protocol, seen from real
// clients over UDP on 127.0.0.1, plus the pieces of the core that are
// plain arithmetic.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "protocol.h"
#include "filesys.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

class ServerProtocolTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY,
				flatWorldSettings());
		ASSERT_TRUE(m_server->start()) << m_server->output();
	}
	std::unique_ptr<TestServerProcess> m_server;
};

// The commands of log from the first `first` on, without block and object
// data (other channels, or unreliable).
std::vector<u16> channelZeroReliables(const std::vector<u16> &log, u16 first)
{
	std::vector<u16> result;
	auto start = std::find(log.begin(), log.end(), first);
	for (auto it = start; it != log.end(); ++it) {
		if (*it != TOCLIENT_BLOCKDATA && *it != TOCLIENT_OBJECTDATA)
			result.push_back(*it);
	}
	return result;
}

// Sends a connection request to 127.0.0.1:port from source port 0, an
// address the socket refuses to send to. Needs a raw socket: false when
// this process may not open one.
bool sendConnectFromPortZero(unsigned short port)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	if (fd < 0)
		return false;
	u8 datagram[8 + 11] = {};
	writeU16(&datagram[2], port);
	writeU16(&datagram[4], sizeof(datagram));
	u8 *packet = &datagram[8];
	writeU32(&packet[0], con::PROTOCOL_ID);
	writeU16(&packet[4], con::PEER_ID_NEW);
	packet[6] = 0;
	packet[7] = con::TYPE_RELIABLE;
	writeU16(&packet[8], con::SEQNUM_INITIAL);
	packet[10] = con::TYPE_ORIGINAL;
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ssize_t sent = sendto(fd, datagram, sizeof(datagram), 0, (const sockaddr *)&to, sizeof(to));
	close(fd);
	return sent == (ssize_t)sizeof(datagram);
}

} // namespace

TEST_F(ServerProtocolTest, VersionNegotiation)
{
	struct Case {
		u8 offered;
		bool answered;
		u8 deployed;
	};
	const Case cases[] = {{20, true, 11}, {11, true, 11}, {2, true, 2}, {1, false, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.offered);
		TestClient client;
		ASSERT_TRUE(client.connect(m_server->port()));
		client.send(makeInit(c.offered, "Versioned"));
		ServerMessage reply;
		bool answered = client.waitFor(TOCLIENT_INIT, reply, c.answered ? 5000 : 1000);
		ASSERT_EQ(answered, c.answered);
		if (answered) {
			ASSERT_EQ(reply.data.size(), 9u);
			toclient::Init init = reply.as<toclient::Init>();
			EXPECT_EQ(init.version, c.deployed);
			// The player stands at Y 110 (one node above the ground at
			// node 10); half a node up from there rounds into node 12.
			EXPECT_EQ(init.start_position, v3s16(0, 12, 0));
		}
		client.disconnect();
	}
	EXPECT_TRUE(m_server->waitForOutput(
			"Server: Cannot negotiate serialization version with peer ", 2000));
}

TEST_F(ServerProtocolTest, JoinNames)
{
	struct Case {
		std::vector<u8> init;
		std::string name;
	};
	std::vector<u8> short_init = makeInit(11, "Ignored");
	short_init.resize(10);
	const Case cases[] = {
		{short_init, "<not set>"},
		{makeInit(11, std::string(20, 'n')), std::string(19, 'n')},
		{makeInit(11, "Dana"), "Dana"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestClient client;
		ASSERT_TRUE(client.connect(m_server->port()));
		client.send(c.init);
		ServerMessage reply;
		ASSERT_TRUE(client.waitFor(TOCLIENT_INIT, reply, 5000));
		// Player lists from before the reply may predate the name.
		client.clearStored();
		client.send(makeInit2());
		ServerMessage info;
		ASSERT_TRUE(client.waitFor(TOCLIENT_PLAYERINFO, info, 5000));
		// The newest player is the last record.
		toclient::PlayerList list = info.as<toclient::PlayerList>();
		ASSERT_FALSE(list.players.empty());
		EXPECT_EQ(list.players.back().name, c.name);
		client.disconnect();
	}
}

TEST_F(ServerProtocolTest, PositionsComeBackInTheObjectData)
{
	struct Case {
		v3s32 position, speed;
		s32 pitch, yaw;
		v3s32 position_back;
		s32 pitch_back, yaw_back;
	};
	const s32 huge = 2000000000;
	const Case cases[] = {
		// Angles are wrapped into -360 .. 360.
		{{1000, 11000, -2550}, {0, 0, 0}, -36550, 72050, {1000, 11000, -2550}, -550, 50},
		// Beyond the node range a position is cut to its edge.
		{{huge, -huge, 5}, {0, 0, 0}, 0, 0, {32767000, -32767000, 5}, 0, 0},
	};
	std::unique_ptr<TestClient> client = joinedClient(m_server->port(), "Walker");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.position_back.X);
		client->send(makePlayerPos(c.position, c.speed, c.pitch, c.yaw));
		bool seen = false;
		u32 deadline = getTimeMs() + 5000;
		while (!seen && getTimeMs() < deadline) {
			ServerMessage message;
			if (!client->waitFor(TOCLIENT_OBJECTDATA, message, 500))
				continue;
			ReceivedObjectData data;
			ASSERT_TRUE(parseObjectData(message, data));
			ASSERT_EQ(data.players.size(), 1u);
			if (data.players[0].position_x100 != c.position_back)
				continue;
			seen = true;
			EXPECT_EQ(data.players[0].pitch_x100, c.pitch_back);
			EXPECT_EQ(data.players[0].yaw_x100, c.yaw_back);
		}
		EXPECT_TRUE(seen);
	}
}

TEST_F(ServerProtocolTest, UnjoinedClientIsRefusedCommands)
{
	TestClient client;
	ASSERT_TRUE(client.connect(m_server->port()));
	client.send(makeChat(L"too early"));
	EXPECT_TRUE(m_server->waitForOutput("Server::ProcessData(): Cancelling: Peer serialization "
					    "format invalid or not initialized. Skipping incoming "
					    "command=50",
			5000));
}

TEST_F(ServerProtocolTest, FirstPeerIsTwoAndInit2SendsInOrder)
{
	TestClient client;
	ASSERT_TRUE(client.connect(m_server->port()));
	ASSERT_TRUE(client.join("Alice"));
	ASSERT_TRUE(client.waitForChat(L"*** Alice joined game", 5000));
	// (The periodic time of day may come before, while the client joins.)
	const std::vector<u16> expected = {TOCLIENT_PLAYERINFO, TOCLIENT_INVENTORY,
		TOCLIENT_TIME_OF_DAY, TOCLIENT_CHAT_MESSAGE, TOCLIENT_CHAT_MESSAGE};
	std::vector<u16> got = channelZeroReliables(client.command_log, TOCLIENT_PLAYERINFO);
	got.resize(std::min(got.size(), expected.size()));
	EXPECT_EQ(got, expected);

	// The name zero-padded in its field, exactly as the protocol lays it out.
	ServerMessage info;
	ASSERT_TRUE(client.waitFor(TOCLIENT_PLAYERINFO, info, 0));
	toclient::PlayerList alice_alone;
	alice_alone.players.push_back({2, "Alice"});
	EXPECT_EQ(info.data, messageBytes(encode(alice_alone)));

	ServerMessage inventory;
	ASSERT_TRUE(client.waitFor(TOCLIENT_INVENTORY, inventory, 0));
	EXPECT_EQ(inventory.inventoryText().substr(0, 14), "List main 32\nE");

	ServerMessage time;
	while (client.stored(TOCLIENT_TIME_OF_DAY).size() > 1)
		client.waitFor(TOCLIENT_TIME_OF_DAY, time, 0);
	ASSERT_TRUE(client.waitFor(TOCLIENT_TIME_OF_DAY, time, 0));
	ASSERT_EQ(time.data.size(), 4u);
	EXPECT_GE(time.as<toclient::TimeOfDay>().time, 8000);
	EXPECT_LT(time.as<toclient::TimeOfDay>().time, 8100);

	ServerMessage status;
	ASSERT_TRUE(client.waitFor(TOCLIENT_CHAT_MESSAGE, status, 0));
	std::wstring text = status.chatText();
	EXPECT_EQ(text.substr(0, 17), L"# Server: uptime=");
	const std::wstring tail = L", clients={Alice,}";
	ASSERT_GT(text.size(), tail.size());
	EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
	EXPECT_TRUE(m_server->waitForOutput("Server::peerAdded(): peer->id=2", 1000));
}

TEST_F(ServerProtocolTest, ChatReachesOthersButNotTheSender)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	std::unique_ptr<TestClient> bob = joinedClient(m_server->port(), "Bob");
	ASSERT_TRUE(alice->waitForChat(L"*** Bob joined game", 5000));

	alice->send(makeChat(L"hello there"));
	EXPECT_TRUE(bob->waitForChat(L"<Alice> hello there", 5000));
	EXPECT_TRUE(m_server->waitForOutput("CHAT: hello there", 2000));
	alice->pump(300);
	for (const ServerMessage &m : alice->stored(TOCLIENT_CHAT_MESSAGE))
		EXPECT_NE(m.chatText(), L"<Alice> hello there");

	// A length that announces more characters than are there reads those
	// that are.
	std::vector<u8> cut = makeChat(L"abc" + std::wstring(497, L'x'));
	cut.resize(4 + 2 * 3);
	bob->send(cut);
	EXPECT_TRUE(alice->waitForChat(L"<Bob> abc", 5000));

	bob->disconnect();
	EXPECT_TRUE(alice->waitForChat(L"*** Bob left game", 5000));
	ServerMessage info;
	bool only_alice = false;
	while (!only_alice && alice->waitFor(TOCLIENT_PLAYERINFO, info, 2000))
		only_alice = info.as<toclient::PlayerList>().players.size() == 1;
	EXPECT_TRUE(only_alice);
}

TEST_F(ServerProtocolTest, BadBlockListsAreReportedAndTheServerGoesOn)
{
	std::unique_ptr<TestClient> client = joinedClient(m_server->port(), "Carol");
	std::vector<u8> short_list =
			makeBlockList(TOSERVER_GOTBLOCKS, {v3s16(0, 0, 0), v3s16(0, 1, 0)});
	short_list.resize(3 + 6);
	client->send(short_list);
	EXPECT_TRUE(m_server->waitForOutput(
			"Server::Receive(): InvalidIncomingDataException: what()="
			"GOTBLOCKS length is too short",
			5000));
	client->send(makeInit(11, "Carol2"));
	ServerMessage reply;
	EXPECT_TRUE(client->waitFor(TOCLIENT_INIT, reply, 5000));
}

TEST_F(ServerProtocolTest, RefusedCommandsAreReported)
{
	std::unique_ptr<TestClient> client = joinedClient(m_server->port(), "Refused");
	// Block (0,0,0) is in memory once it has been sent; the far block is not.
	u32 deadline = getTimeMs() + 20000;
	while (client->blocks.count(v3s16(0, 0, 0)) == 0 && getTimeMs() < deadline)
		client->pump(20);
	ASSERT_EQ(client->blocks.count(v3s16(0, 0, 0)), 1u);
	const v3s16 loaded(0, 0, 0), far(100, 100, 100);
	const s16 no_object = 32000;

	struct Case {
		std::vector<u8> message;
		std::string line;
	};
	const Case cases[] = {
		{{0x00, 0x26}, "WARNING: Server::ProcessData(): Ignoring unknown command 38"},
		{makeClickGround(5, loaded, loaded, 0), "WARNING: Server: Invalid action \x05"},
		{makeClickGround(toserver::GROUND_DIGGING_COMPLETED, far * MAP_BLOCKSIZE,
				 far * MAP_BLOCKSIZE, 0),
			"Server: Not finishing digging: Node not found"},
		{makeClickObject(0, far, 1), "CLICK_OBJECT block not found"},
		{makeClickObject(0, loaded, no_object), "CLICK_OBJECT object not found"},
		{makeSignText(far, 1, "text"), "Error while setting sign text: block not found"},
		{makeSignText(loaded, no_object, "text"),
			"Error while setting sign text: object not found"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		client->send(c.message);
		EXPECT_TRUE(m_server->waitForOutput(c.line, 5000));
	}
}

TEST_F(ServerProtocolTest, SenderAtPortZeroGetsNoPeer)
{
	if (!sendConnectFromPortZero(m_server->port()))
		GTEST_SKIP() << "no raw socket for a forged source port";
	// A real client is still answered, and as the first peer: the forged
	// sender, which nothing could be sent to, was given none.
	TestClient client;
	ASSERT_TRUE(client.connect(m_server->port()));
	ASSERT_TRUE(client.join("After"));
	ServerMessage info;
	ASSERT_TRUE(client.waitFor(TOCLIENT_PLAYERINFO, info, 5000));
	toclient::PlayerList list = info.as<toclient::PlayerList>();
	ASSERT_EQ(list.players.size(), 1u);
	EXPECT_EQ(list.players[0].peer_id, 2);
	const std::string output = m_server->output();
	EXPECT_EQ(output.find("SendFailedException"), std::string::npos);
	EXPECT_EQ(output.find("An unhandled exception occurred"), std::string::npos);
}

TEST_F(ServerProtocolTest, SilentPeerTimesOut)
{
	std::unique_ptr<TestClient> alice = joinedClient(m_server->port(), "Alice");
	{
		std::unique_ptr<TestClient> bob = joinedClient(m_server->port(), "Bob");
		ASSERT_TRUE(alice->waitForChat(L"*** Bob joined game", 5000));
	}
	// Bob's connection is gone without a word; the server notices after its
	// 30 s peer time-out.
	EXPECT_TRUE(alice->waitForChat(L"*** Bob left game", 45000));
	EXPECT_TRUE(m_server->waitForOutput("Server::deletingPeer(): peer->id=3, timeout=1", 1000));
	EXPECT_TRUE(m_server->waitForOutput("Server: Handling peer change: id=3, timeout=1", 1000));
}

TEST(ServerStop, SignalsStopInOrderAndSaveTheMap)
{
	for (int signal_number : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(signal_number);
		TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
		ASSERT_TRUE(server.start());
		{
			TestClient client;
			ASSERT_TRUE(client.connect(server.port()));
			ASSERT_TRUE(client.join("Saver"));
			// Wait for a few generated blocks: they exist only in memory
			// until the map is saved.
			auto deadline = getTimeMs() + 20000;
			while (client.blocks.size() < 3 && getTimeMs() < deadline)
				client.pump(50);
			ASSERT_GE(client.blocks.size(), 3u);
		}
		ASSERT_TRUE(server.stop(signal_number));
		EXPECT_EQ(server.process().exitStatus(), 0);
		EXPECT_EQ(server.process().termSignal(), 0);
		EXPECT_NE(server.output().find("Server threads stopped"), std::string::npos);
		// Block (0,0,0) lies in sector 00000000 and is saved as file 0000.
		EXPECT_TRUE(fs::PathExists(server.mapDir() + "/sectors/00000000/0000"));
	}
}

/*
	Arithmetic of the core, in-process
*/

TEST(ServerCore, TimeOfDayAdvancesWithServerTime)
{
	InProcessServer in_process(flatWorldSettings());
	Server &server = in_process.server();
	EXPECT_EQ(server.getTimeOfDay(), 8000u);
	// 9.375 s at 96 times real speed: 250 units. Each step is capped at 2 s.
	for (int i = 0; i < 5; i++) {
		server.step(1.875);
		server.runPeriodicWork();
	}
	EXPECT_EQ(server.getTimeOfDay(), 8250u);
}

TEST(ServerCore, DayNightRatioFollowsTheTimeOfDay)
{
	// 8000 is day; each 1.875 s step advances 50 units.
	InProcessServer in_process(flatWorldSettings());
	Server &server = in_process.server();
	EXPECT_EQ(server.getDayNightRatio(), 1000u);
	// From 8000 to 10500: t = (10500 + 1500) / 3000 = 4, still day.
	for (int i = 0; i < 50; i++) {
		server.step(1.875);
		server.runPeriodicWork();
	}
	EXPECT_EQ(server.getTimeOfDay(), 10500u);
	EXPECT_EQ(server.getDayNightRatio(), 1000u);
	// To 16500: t = 6, dusk.
	for (int i = 0; i < 120; i++) {
		server.step(1.875);
		server.runPeriodicWork();
	}
	EXPECT_EQ(server.getTimeOfDay(), 16500u);
	EXPECT_EQ(server.getDayNightRatio(), 600u);
	// To 19500: t = 7, night.
	for (int i = 0; i < 60; i++) {
		server.step(1.875);
		server.runPeriodicWork();
	}
	EXPECT_EQ(server.getDayNightRatio(), 300u);
}

TEST(ServerCore, PlayerListChecksumCountsIdsOnly)
{
	EXPECT_EQ(PIChecksum({}), 1u);
	PlayerInfo a, b;
	a.id = 2;
	b.id = 3;
	u32 one = (1 + 10 * 3) ^ 0x435aafcd;
	EXPECT_EQ(PIChecksum({a}), one);
	EXPECT_EQ(PIChecksum({a, b}), (one + 100 * 4) ^ 0x435aafcd);
	b.position = v3f(100, 5, 7);
	a.position = v3f(-3, 0, 0);
	EXPECT_EQ(PIChecksum({a, b}), (one + 100 * 4) ^ 0x435aafcd);
}

TEST(ServerCore, PlayerInfoLine)
{
	PlayerInfo info;
	info.id = 2;
	std::strcpy(info.name, "Alice");
	info.position = v3f(0, 110, -2.5);
	info.address = Address(127, 0, 0, 1, 40001);
	info.avg_rtt = 0.0125;
	std::ostringstream os;
	info.printLine(&os);
	EXPECT_EQ(os.str(), "2: \"Alice\" (0,110,-2.5) 127.0.0.1:40001 avg_rtt=0.0125\n");
}

namespace
{
// The newest TOCLIENT_OBJECTDATA that arrives within timeout_ms and
// satisfies accept; false when none did.
bool waitForObjectData(TestClient &client, const std::function<bool(const ReceivedObjectData &)> &accept,
		int timeout_ms)
{
	const u32 deadline = getTimeMs() + timeout_ms;
	while (getTimeMs() < deadline) {
		ServerMessage message;
		if (!client.waitFor(TOCLIENT_OBJECTDATA, message, 100))
			continue;
		ReceivedObjectData data;
		if (parseObjectData(message, data) && accept(data))
			return true;
	}
	return false;
}

// A TOCLIENT_PLAYERINFO within timeout_ms that names exactly names.
bool waitForPlayerList(TestClient &client, const std::vector<std::string> &names, int timeout_ms)
{
	const u32 deadline = getTimeMs() + timeout_ms;
	while (getTimeMs() < deadline) {
		ServerMessage message;
		if (!client.waitFor(TOCLIENT_PLAYERINFO, message, 100))
			continue;
		std::vector<std::string> got;
		for (const auto &entry : message.as<toclient::PlayerList>().players)
			got.push_back(entry.name);
		if (got == names)
			return true;
	}
	return false;
}

std::vector<u16> peersOf(const ReceivedObjectData &data)
{
	std::vector<u16> peers;
	for (const auto &player : data.players)
		peers.push_back(player.peer_id);
	return peers;
}
} // namespace

// A client hears of the players within player_transfer_distance blocks of
// its own, always of itself, and of a far player again once it is near.
TEST(PlayerInterest, FarPlayersAreLeftOutOfObjectDataAndPlayerLists)
{
	struct Case {
		const char *distance;
		// Bob's block, on the X axis, while he is away.
		s32 away_blocks;
		bool heard_while_away;
	};
	const Case cases[] = {
		{"5", 20, false},
		{"5", 5, true},
		{"5", 6, false},
		{"30", 20, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.distance) + " blocks, Bob " + std::to_string(c.away_blocks) +
			     " away");
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["player_transfer_distance"] = c.distance;
		TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(server.start()) << server.output();
		TestClient alice, bob;
		ASSERT_TRUE(alice.connect(server.port()));
		ASSERT_TRUE(alice.join("Alice"));
		ASSERT_TRUE(bob.connect(server.port()));
		ASSERT_TRUE(bob.join("Bob"));
		ASSERT_TRUE(waitForPlayerList(alice, {"Alice", "Bob"}, 5000));
		const u16 alice_id = 2, bob_id = 3;
		auto both = [&](const ReceivedObjectData &d) {
			return peersOf(d) == std::vector<u16>{alice_id, bob_id};
		};
		ASSERT_TRUE(waitForObjectData(alice, both, 5000));

		// In the middle of block away_blocks, at the height of the ground.
		const s32 away_x100 = (c.away_blocks * MAP_BLOCKSIZE + 8) * (s32)BS * 100;
		bob.send(makePlayerPos(v3s32(away_x100, 11 * (s32)BS * 100, 0), v3s32(0, 0, 0), 0, 0));
		auto bob_alone = [&](const ReceivedObjectData &d) {
			return peersOf(d) == std::vector<u16>{bob_id};
		};
		if (c.heard_while_away) {
			auto bob_there = [&](const ReceivedObjectData &d) {
				return both(d) && d.players[1].position_x100.X == away_x100;
			};
			EXPECT_TRUE(waitForObjectData(alice, bob_there, 5000));
			alice.pump(500);
			for (const ServerMessage &m : alice.stored(TOCLIENT_PLAYERINFO))
				EXPECT_EQ(m.as<toclient::PlayerList>().players.size(), 2u);
			continue;
		}
		auto alice_alone = [&](const ReceivedObjectData &d) {
			return peersOf(d) == std::vector<u16>{alice_id};
		};
		EXPECT_TRUE(waitForObjectData(alice, alice_alone, 5000));
		EXPECT_TRUE(waitForPlayerList(alice, {"Alice"}, 5000));
		EXPECT_TRUE(waitForObjectData(bob, bob_alone, 5000));
		EXPECT_TRUE(waitForPlayerList(bob, {"Bob"}, 5000));

		// Back where Alice is.
		bob.send(makePlayerPos(v3s32(0, 11 * (s32)BS * 100, 0), v3s32(0, 0, 0), 0, 0));
		EXPECT_TRUE(waitForObjectData(alice, both, 5000));
		EXPECT_TRUE(waitForPlayerList(alice, {"Alice", "Bob"}, 5000));
		EXPECT_TRUE(waitForPlayerList(bob, {"Alice", "Bob"}, 5000));
	}
}
