// Block and object transfer, seen from real clients over UDP on 127.0.0.1:
// what arrives, in which order and version, and what acknowledgements and
// deletions change.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "lossyrelay.h"
#include "mapblock.h"
#include "protocol.h"
#include "remoteclient.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

s16 shellDistance(v3s16 p)
{
	return std::max({std::abs(p.X), std::abs(p.Y), std::abs(p.Z)});
}

// Pumps until the client holds at least count blocks, at most timeout_ms.
bool waitForBlocks(TestClient &client, size_t count, int timeout_ms)
{
	u32 deadline = getTimeMs() + timeout_ms;
	while (client.blocks.size() < count && getTimeMs() < deadline)
		client.pump(20);
	return client.blocks.size() >= count;
}


class ServerBlocksTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY,
				flatWorldSettings());
		ASSERT_TRUE(m_server->start()) << m_server->output();
	}

	std::unique_ptr<TestClient> joined(const std::string &name, u8 version, bool ack)
	{
		auto client = std::make_unique<TestClient>();
		client->auto_ack_blocks = ack;
		EXPECT_TRUE(client->connect(m_server->port()));
		EXPECT_TRUE(client->join(name, version));
		return client;
	}

	std::unique_ptr<TestServerProcess> m_server;
};

} // namespace

TEST_F(ServerBlocksTest, NearestFirstInEachClientsVersion)
{
	std::unique_ptr<TestClient> modern = joined("Modern", 11, true);
	std::unique_ptr<TestClient> old = joined("Old", 9, true);
	const size_t wanted = 40;
	u32 deadline = getTimeMs() + 60000;
	while ((modern->blocks.size() < wanted || old->blocks.size() < wanted) &&
			getTimeMs() < deadline) {
		modern->pump(10);
		old->pump(10);
	}
	ASSERT_GE(modern->blocks.size(), wanted);
	ASSERT_GE(old->blocks.size(), wanted);

	for (TestClient *client : {modern.get(), old.get()}) {
		// Nearest first: the centre comes first, and most of its 26
		// neighbours come among the first 40 new blocks. (While the emerge
		// thread works on one block, the search may already queue a farther
		// one, so single blocks can overtake.)
		EXPECT_EQ(client->block_order.front(), v3s16(0, 0, 0));
		std::set<v3s16, std::less<v3s16>> seen;
		std::vector<s16> distances;
		for (v3s16 p : client->block_order) {
			if (seen.insert(p).second)
				distances.push_back(shellDistance(p));
		}
		ASSERT_GE(distances.size(), 40u);
		int neighbours = 0;
		for (int i = 0; i < 40; i++)
			neighbours += distances[i] == 1;
		EXPECT_GE(neighbours, 20) << "first arrivals at distances "
					  << ::testing::PrintToString(distances);
	}

	// Let both settle (no block for 1.5 s), then the same blocks read the
	// same in both versions.
	size_t count = 0;
	u32 quiet_since = getTimeMs();
	deadline = getTimeMs() + 60000;
	while (getTimeMs() < deadline && getTimeMs() - quiet_since < 1500) {
		modern->pump(10);
		old->pump(10);
		size_t now = modern->block_order.size() + old->block_order.size();
		if (now != count) {
			count = now;
			quiet_since = getTimeMs();
		}
	}
	int compared = 0;
	for (const auto &entry : modern->blocks) {
		auto other = old->blocks.find(entry.first);
		if (other == old->blocks.end())
			continue;
		std::unique_ptr<MapBlock> a = decodeReceivedBlock(entry.first, entry.second, 11);
		std::unique_ptr<MapBlock> b = decodeReceivedBlock(entry.first, other->second, 9);
		for (s16 z = 0; z < 16; z++)
			for (s16 y = 0; y < 16; y++)
				for (s16 x = 0; x < 16; x++) {
					MapNode na = a->getNode(v3s16(x, y, z));
					MapNode nb = b->getNode(v3s16(x, y, z));
					ASSERT_EQ(na.d, nb.d) << entry.first.X << "," << entry.first.Y << "," << entry.first.Z;
					ASSERT_EQ(na.param, nb.param) << entry.first.X << "," << entry.first.Y << "," << entry.first.Z;
				}
		compared++;
	}
	EXPECT_GE(compared, 20);

	// The ground at the origin column lies at node Y 10.
	std::unique_ptr<MapBlock> centre = decodeReceivedBlock(v3s16(0, 0, 0), modern->blocks[v3s16(0, 0, 0)], 11);
	EXPECT_EQ(centre->getNode(v3s16(0, 10, 0)).d, CONTENT_GRASS);
	EXPECT_EQ(centre->getNode(v3s16(0, 11, 0)).d, CONTENT_AIR);
}

TEST_F(ServerBlocksTest, AcknowledgementsAndDeletionsDriveSending)
{
	std::unique_ptr<TestClient> client = joined("Acker", 11, false);
	// Without an acknowledgement no other block follows the one in flight.
	// (The same block may come twice: the emerge thread marks a block it
	// has just lit unsent again, and it is the nearest.)
	ASSERT_TRUE(waitForBlocks(*client, 1, 20000));
	client->pump(2000);
	const v3s16 first = client->block_order[0];
	for (const v3s16 &p : client->block_order)
		ASSERT_EQ(p, first);

	client->send(makeBlockList(TOSERVER_GOTBLOCKS, {first}), 1);
	ASSERT_TRUE(waitForBlocks(*client, 2, 20000));
	v3s16 second = first;
	for (const v3s16 &p : client->block_order)
		if (p != first)
			second = p;
	ASSERT_NE(second, first);

	// Dropping the acknowledged block makes it come again once the block
	// in flight is acknowledged.
	const size_t mark = client->block_order.size();
	client->send(makeBlockList(TOSERVER_DELETEDBLOCKS, {first}), 1);
	client->send(makeBlockList(TOSERVER_GOTBLOCKS, {second}), 1);
	bool first_again = false;
	u32 deadline = getTimeMs() + 20000;
	while (!first_again && getTimeMs() < deadline) {
		client->pump(20);
		for (size_t i = mark; i < client->block_order.size(); i++)
			first_again = first_again || client->block_order[i] == first;
	}
	EXPECT_TRUE(first_again);
}

TEST(ServerBlockLimits, ClientsThatNeverAcknowledgeHoldOneBlockEachAndNoServerSlot)
{
	// A small world, generated and sent to a first client before the
	// others come, so that no new block marks the centre unsent again.
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["max_block_send_distance"] = "1";
	settings["max_block_generate_distance"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	{
		TestClient first;
		ASSERT_TRUE(first.connect(server.port()));
		ASSERT_TRUE(first.join("First"));
		ASSERT_TRUE(waitForBlocks(first, 9, 20000));
		first.pump(1000);
		first.disconnect();
	}

	std::vector<std::unique_ptr<TestClient>> clients;
	for (int i = 0; i < 6; i++) {
		clients.push_back(std::make_unique<TestClient>());
		clients.back()->auto_ack_blocks = false;
		ASSERT_TRUE(clients.back()->connect(server.port()));
		ASSERT_TRUE(clients.back()->join("Silent" + std::to_string(i)));
	}
	// Their blocks are delivered (the connection has them acknowledged),
	// so they hold none of the server's four slots, though the clients
	// never acknowledge them: within a second every silent client has its
	// one block, and none gets a second.
	u32 deadline = getTimeMs() + 1000;
	while (getTimeMs() < deadline) {
		for (auto &client : clients)
			client->pump(5);
	}
	for (auto &client : clients)
		EXPECT_EQ(client->block_order.size(), 1u);

	// A client that acknowledges gets its whole view beside them, while no
	// silent client ever gets a second block.
	TestClient listener;
	ASSERT_TRUE(listener.connect(server.port()));
	ASSERT_TRUE(listener.join("Listener"));
	deadline = getTimeMs() + 30000;
	while (listener.blocks.size() < 9 && getTimeMs() < deadline) {
		listener.pump(5);
		for (auto &client : clients)
			client->pump(5);
	}
	EXPECT_EQ(listener.blocks.size(), 9u);
	for (int i = 0; i < 50; i++) {
		for (auto &client : clients)
			client->pump(5);
	}
	for (auto &client : clients)
		EXPECT_EQ(client->block_order.size(), 1u);
}

// A block still being delivered holds its server-wide slot between the
// server thread's passes as well as in them: the blocks held back for
// others wait until it is delivered, or for at most 5 s.
TEST(ServerBlockLimits, ABlockBeingDeliveredHoldsItsServerSlotBetweenPasses)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["max_block_send_distance"] = "1";
	settings["max_block_generate_distance"] = "1";
	settings["max_simultaneous_block_sends_server_total"] = "1";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	// A client that acknowledges its first block and stops reading: its
	// next one goes out and is never acknowledged.
	TestClient stalled;
	stalled.auto_ack_blocks = false;
	ASSERT_TRUE(stalled.connect(server.port()));
	ASSERT_TRUE(stalled.join("Stalled"));
	ASSERT_TRUE(waitForBlocks(stalled, 1, 20000));
	stalled.send(makeBlockList(TOSERVER_GOTBLOCKS, {stalled.block_order[0]}), 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));

	TestClient waiting;
	ASSERT_TRUE(waiting.connect(server.port()));
	ASSERT_TRUE(waiting.join("Waiting"));
	const u32 deadline = getTimeMs() + 1500;
	while (getTimeMs() < deadline)
		waiting.pump(5);
	EXPECT_EQ(waiting.block_order.size(), 0u);
	// Once the slot is given up, the other client's blocks come.
	EXPECT_TRUE(waitForBlocks(waiting, 9, 30000));
}

TEST(ServerBlockBuilding, PlacingHoldsBackAllButTheTwoInnermostShells)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	TestClient client;
	ASSERT_TRUE(client.connect(server.port()));
	ASSERT_TRUE(client.join("Builder"));
	auto farBlocksSince = [&client](size_t mark) {
		size_t count = 0;
		for (size_t i = mark; i < client.block_order.size(); i++)
			count += shellDistance(client.block_order[i]) >= 2 ? 1 : 0;
		return count;
	};
	u32 deadline = getTimeMs() + 30000;
	while (farBlocksSince(0) == 0 && getTimeMs() < deadline)
		client.pump(10);
	ASSERT_GT(farBlocksSince(0), 0u);

	// A stone (slot 1 of the creative list) onto the ground of the origin.
	client.send(makeClickGround(toserver::GROUND_PLACE, v3s16(0, 10, 0), v3s16(0, 11, 0), 1));
	ServerMessage added;
	ASSERT_TRUE(client.waitFor(TOCLIENT_ADDNODE, added, 5000));
	// Server time runs no faster than real time, so for 1.5 s only the
	// one block that may have been on its way already comes from farther
	// out.
	size_t mark = client.block_order.size();
	u32 window_end = getTimeMs() + 1500;
	while (getTimeMs() < window_end)
		client.pump(10);
	EXPECT_LE(farBlocksSince(mark), 1u);

	// After the pause the farther shells come again.
	mark = client.block_order.size();
	deadline = getTimeMs() + 20000;
	while (farBlocksSince(mark) < 2 && getTimeMs() < deadline)
		client.pump(10);
	EXPECT_GE(farBlocksSince(mark), 2u);
}

TEST_F(ServerBlocksTest, ObjectsOnlyForAcknowledgedBlocks)
{
	std::unique_ptr<TestClient> acker = joined("Acker", 11, true);
	std::unique_ptr<TestClient> silent = joined("Silent", 11, false);
	// Every generated underground block gets a rat: the blocks below the
	// flat ground are underground.
	bool acker_saw_objects = false;
	u32 deadline = getTimeMs() + 60000;
	while (!acker_saw_objects && getTimeMs() < deadline) {
		acker->pump(20);
		silent->pump(20);
		ServerMessage message;
		while (acker->waitFor(TOCLIENT_OBJECTDATA, message, 0)) {
			ReceivedObjectData data;
			ASSERT_TRUE(parseObjectData(message, data));
			EXPECT_EQ(data.players.size(), 2u);
			for (const auto &block : data.blocks) {
				EXPECT_TRUE(acker->blocks.count(block.first));
				if (!block.second.empty())
					acker_saw_objects = true;
			}
		}
	}
	EXPECT_TRUE(acker_saw_objects);
	int silent_messages = 0;
	ServerMessage message;
	while (silent->waitFor(TOCLIENT_OBJECTDATA, message, 0)) {
		ReceivedObjectData data;
		ASSERT_TRUE(parseObjectData(message, data));
		EXPECT_TRUE(data.blocks.empty());
		silent_messages++;
	}
	EXPECT_GT(silent_messages, 0);
}

/*
	The server thread's road for blocks, in-process, so that its counters
	and the clients' search state can be read.
*/

namespace
{

// A flat world whose whole view, out to max_block_send_distance, is
// generated; the server gets no time, so only messages and wake-ups make it
// work.
class InProcessBlocksTest : public testing::Test
{
protected:
	void startServer(s16 send_distance)
	{
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["max_block_send_distance"] = std::to_string(send_distance);
		settings["max_block_generate_distance"] = std::to_string(2 * send_distance);
		m_in_process = std::make_unique<InProcessServer>(settings);
		m_port = m_in_process->startServingWithoutClock();
	}
	void TearDown() override
	{
		m_in_process.reset();
	}

	Server &server() { return m_in_process->server(); }
	BlockSendState onlyClientState()
	{
		std::vector<BlockSendState> states = server().getBlockSendStates();
		EXPECT_EQ(states.size(), 1u);
		return states.empty() ? BlockSendState() : states[0];
	}

	std::unique_ptr<InProcessServer> m_in_process;
	unsigned short m_port = 0;
};

size_t cubeOf(s16 distance)
{
	return (size_t)(2 * distance + 1) * (2 * distance + 1) * (2 * distance + 1);
}

} // namespace

TEST_F(InProcessBlocksTest, EmergedBlocksAreSentOnTheWakeupNotAfterTheIdleWait)
{
	startServer(1);
	// No wait ends by its time-out within the test: a block the emerge
	// thread finishes can reach the client only through the wake-up (or a
	// datagram that happens to come).
	server().setIdleWaitMs(600000);
	TestClient client;
	ASSERT_TRUE(client.connect(m_port));
	ASSERT_TRUE(client.join("Waker"));
	ASSERT_TRUE(waitForBlocks(client, cubeOf(1), 60000));

	// The server thread counts a block once its send has returned, which
	// may be just after the client has it.
	const ServerPassStats &stats = server().passStats();
	for (int i = 0; i < 250 && stats.blocks_sent < cubeOf(1); i++)
		client.pump(20);
	EXPECT_EQ(stats.waits_timed_out, 0u);
	EXPECT_GT(stats.waits_ended_by_wakeup, 0u);
	EXPECT_GT(stats.blocks_sent_after_wakeup, 0u);
	EXPECT_GE(stats.blocks_sent, cubeOf(1));
	EXPECT_GE(stats.messages_handled, 2u);
}

TEST_F(InProcessBlocksTest, BlockMarkedUnsentIsSentAgainAndTheSearchResumesAtItsShell)
{
	const s16 k = 2;
	startServer(k);
	TestClient client;
	ASSERT_TRUE(client.connect(m_port));
	ASSERT_TRUE(client.join("Searcher"));
	// The whole view held: the search marks the client complete, one shell
	// beyond the send distance, and looks at nothing more.
	u32 deadline = getTimeMs() + 120000;
	while (onlyClientState().nearest_unsent_d != k + 1 && getTimeMs() < deadline)
		client.pump(20);
	ASSERT_EQ(onlyClientState().nearest_unsent_d, k + 1);
	EXPECT_EQ(client.blocks.size(), cubeOf(k));
	const u64 positions_when_complete = onlyClientState().search_positions;
	client.pump(200);
	EXPECT_EQ(onlyClientState().search_positions, positions_when_complete);

	// The client drops the block the search reaches last in shell k. It
	// keeps the block's new copy unacknowledged, so that no later search
	// runs after the one that sends it.
	std::list<v3s16> shell;
	getFacePositions(shell, k);
	const v3s16 p = shell.back();
	client.auto_ack_blocks = false;
	const size_t mark = client.block_order.size();
	client.send(makeBlockList(TOSERVER_DELETEDBLOCKS, {p}), 1);
	deadline = getTimeMs() + 20000;
	while (client.block_order.size() == mark && getTimeMs() < deadline)
		client.pump(20);
	client.pump(200);
	ASSERT_EQ(client.block_order.size(), mark + 1);
	EXPECT_EQ(client.block_order.back(), p);

	// That search began at shell k and walked it to p: from the centre it
	// would have looked at the cubeOf(k - 1) positions inside first.
	BlockSendState state = onlyClientState();
	EXPECT_EQ(state.search_positions - positions_when_complete, shell.size());
	EXPECT_EQ(state.nearest_unsent_d, k);
	EXPECT_EQ(state.blocks_sending, 1u);

	// Acknowledged, the block completes the view again.
	client.send(makeBlockList(TOSERVER_GOTBLOCKS, {p}), 1);
	deadline = getTimeMs() + 20000;
	while (onlyClientState().nearest_unsent_d != k + 1 && getTimeMs() < deadline)
		client.pump(20);
	EXPECT_EQ(onlyClientState().nearest_unsent_d, k + 1);
	EXPECT_EQ(client.block_order.size(), mark + 1);
}

// Through a relay that loses 30 % each way, duplicates 5 % and delays 40 %
// by up to 80 ms, a client still gets its whole view.
TEST(ServerBlockLimits, WholeViewArrivesThroughALossyLink)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["max_block_send_distance"] = "1";
	settings["max_block_generate_distance"] = "2";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	const LinkPlan plan = LinkPlan::badLink(0.3, 5);
	sockets_init();
	LossyRelay relay(Address(127, 0, 0, 1, server.port()), plan);

	TestClient client;
	ASSERT_TRUE(client.connect(relay.port(), 20000));
	ASSERT_TRUE(client.join("Faraway", 11, 20000));
	EXPECT_TRUE(waitForBlocks(client, cubeOf(1), 120000));
	client.pump(500);
	EXPECT_EQ(client.blocks.size(), cubeOf(1));
	EXPECT_FALSE(client.serverGone());
	EXPECT_GT(relay.dropped(), 0u);
}

// A client whose link loses gets a few blocks in flight at once (which is
// what brings its whole view through loss in time), and no more than a few
// while it acknowledges none of them.
TEST(ServerBlockLimits, ALossyLinkGetsAFewBlocksInFlight)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, flatWorldSettings());
	ASSERT_TRUE(server.start()) << server.output();
	const LinkPlan plan = LinkPlan::badLink(0.3, 11);
	sockets_init();
	LossyRelay relay(Address(127, 0, 0, 1, server.port()), plan);

	TestClient client;
	client.auto_ack_blocks = false;
	ASSERT_TRUE(client.connect(relay.port(), 20000));
	ASSERT_TRUE(client.join("Faraway", 11, 20000));
	EXPECT_TRUE(waitForBlocks(client, 2, 30000));
	client.pump(3000);
	EXPECT_LE(client.blocks.size(), (size_t)LOSSY_LINK_BLOCKS_IN_FLIGHT);
}

