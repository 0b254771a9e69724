// Digging, placing, objects, signs and crafting, played by real clients
// over UDP on 127.0.0.1 on a flat world: every change must reach the other
// client and survive a stop and a restart of the server.
#include <gtest/gtest.h>

#include <sstream>

#include "protocol.h"
#include "mapblock.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

const u8 DIG_DONE = toserver::GROUND_DIGGING_COMPLETED;
const u8 PLACE = toserver::GROUND_PLACE;

// The line of slot i of the named list in an inventory text: "Empty" or
// "Item ..." ; "" when there is no such slot.
std::string slotLine(const std::string &inventory, const std::string &list, u32 i)
{
	std::istringstream is(inventory);
	std::string line;
	bool in_list = false;
	u32 slot = 0;
	while (std::getline(is, line)) {
		if (line.rfind("List ", 0) == 0) {
			in_list = line.rfind("List " + list + " ", 0) == 0;
			slot = 0;
			continue;
		}
		if (!in_list)
			continue;
		if (line == "end")
			return "";
		if (slot++ == i)
			return line;
	}
	return "";
}


class InteractionTest : public testing::Test
{
protected:
	void startServer(std::map<std::string, std::string> settings)
	{
		// A small neighbourhood, so that it is soon all generated and sent.
		settings["max_block_send_distance"] = "2";
		settings["max_block_generate_distance"] = "2";
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(m_server->start());
		m_actor = joinedClient(m_server->port(), "Actor");
		m_watcher = joinedClient(m_server->port(), "Watcher");
		// The centre block, as both clients have it.
		ASSERT_TRUE(waitForBlock(*m_actor, v3s16(0, 0, 0)));
		ASSERT_TRUE(waitForBlock(*m_watcher, v3s16(0, 0, 0)));
		settle({m_actor.get(), m_watcher.get()});
		m_actor->clearStored();
		m_watcher->clearStored();
	}

	// Sends an action of the actor and returns the inventory it got back.
	std::string act(const std::vector<u8> &message)
	{
		m_actor->send(message);
		ServerMessage inventory;
		EXPECT_TRUE(m_actor->waitFor(TOCLIENT_INVENTORY, inventory, 5000));
		return inventory.inventoryText();
	}

	std::string dig(v3s16 p, u16 item)
	{
		return act(makeClickGround(DIG_DONE, p, p + v3s16(0, 1, 0), item));
	}

	std::string move(const std::string &action)
	{
		return act(makeInventoryAction(action));
	}

	// The signs of block (0,0,0) in the next object message for client
	// (rats come and go on their own).
	std::vector<ReceivedObject> signsOfCentre(TestClient &client)
	{
		u32 deadline = getTimeMs() + 5000;
		while (getTimeMs() < deadline) {
			ServerMessage message;
			if (!client.waitFor(TOCLIENT_OBJECTDATA, message, 500))
				continue;
			ReceivedObjectData data;
			EXPECT_TRUE(parseObjectData(message, data));
			std::vector<ReceivedObject> signs;
			for (const ReceivedObject &object : data.blocks[v3s16(0, 0, 0)]) {
				if (object.type == 2)
					signs.push_back(object);
			}
			return signs;
		}
		ADD_FAILURE() << "no object data";
		return {};
	}

	// Restarts the server on its map and joins a fresh client.
	std::unique_ptr<TestClient> restart()
	{
		m_actor.reset();
		m_watcher.reset();
		EXPECT_TRUE(m_server->stop());
		EXPECT_EQ(m_server->process().exitStatus(), 0);
		EXPECT_TRUE(m_server->start());
		std::unique_ptr<TestClient> client = joinedClient(m_server->port(), "Returner");
		EXPECT_TRUE(waitForBlock(*client, v3s16(0, 0, 0)));
		return client;
	}

	std::unique_ptr<TestServerProcess> m_server;
	std::unique_ptr<TestClient> m_actor;
	std::unique_ptr<TestClient> m_watcher;
};

} // namespace

TEST_F(InteractionTest, CreativeBuilding)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	startServer(settings);
	// Creative "main": the pick, the materials 0 to 8 and 10 to 12, a sign.
	const u16 STONE = 1, WATER = 3, TORCH = 4, SIGN = 13;
	// The ground is flat to within a node: find it.
	std::unique_ptr<MapBlock> start = decodeReceivedBlock(v3s16(0, 0, 0), m_actor->blocks[v3s16(0, 0, 0)]);
	const v3s16 up(0, 1, 0);

	// A torch on the floor points down: packDir(0,-1,0) is 8.
	const v3s16 torch = groundAt(*start, 2, 2) + up;
	m_actor->send(makeClickGround(PLACE, torch - up, torch, TORCH));
	for (TestClient *client : {m_actor.get(), m_watcher.get()}) {
		ServerMessage added;
		ASSERT_TRUE(client->waitFor(TOCLIENT_ADDNODE, added, 5000));
		toclient::AddNode torch_added;
		torch_added.pos = torch;
		torch_added.node.d = CONTENT_TORCH;
		torch_added.node.pressure = 8;
		EXPECT_EQ(added.data, messageBytes(encode(torch_added, 11)));
	}

	// A dig reaches the others as a removal, not as the block again.
	const v3s16 hole = groundAt(*start, 9, 9);
	m_watcher->pump(500);
	size_t blocks_before = m_watcher->block_order.size();
	m_actor->send(makeClickGround(DIG_DONE, hole, hole + v3s16(0, 1, 0), 0));
	ServerMessage removed;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_REMOVENODE, removed, 5000));
	EXPECT_EQ(removed.as<toclient::RemoveNode>().pos, hole);
	m_actor->pump(500);
	EXPECT_TRUE(m_actor->stored(TOCLIENT_REMOVENODE).empty());
	for (size_t i = blocks_before; i < m_watcher->block_order.size(); i++)
		EXPECT_NE(m_watcher->block_order[i], v3s16(0, 0, 0));

	// Water poured over the hole flows down into it on a water step, and
	// the block it changed is sent again.
	blocks_before = m_watcher->block_order.size();
	m_actor->send(makeClickGround(PLACE, hole, hole + up, WATER));
	ServerMessage poured;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_ADDNODE, poured, 5000));
	EXPECT_EQ(poured.addNode().pos, hole + up);
	bool resent_with_water = false;
	u32 water_deadline = getTimeMs() + 10000;
	while (!resent_with_water && getTimeMs() < water_deadline) {
		m_watcher->pump(50);
		for (size_t i = blocks_before; i < m_watcher->block_order.size(); i++) {
			if (m_watcher->block_order[i] != v3s16(0, 0, 0))
				continue;
			std::unique_ptr<MapBlock> now = decodeReceivedBlock(v3s16(0, 0, 0), m_watcher->blocks[v3s16(0, 0, 0)]);
			resent_with_water = now->getNode(hole).d == CONTENT_WATER;
		}
	}
	EXPECT_TRUE(resent_with_water);

	// Nothing is built into the ground; water takes a node and cannot be dug.
	const v3s16 ground = groundAt(*start, 3, 3);
	m_actor->send(makeClickGround(PLACE, ground - up, ground, STONE));
	const v3s16 pool = groundAt(*start, 5, 5) + up;
	m_actor->send(makeClickGround(PLACE, pool - up, pool, WATER));
	ServerMessage added;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_ADDNODE, added, 5000));
	EXPECT_EQ(added.addNode().pos, pool);
	EXPECT_EQ(added.addNode().node.d, CONTENT_WATER);
	m_actor->send(makeClickGround(DIG_DONE, pool, pool + v3s16(0, 1, 0), 0));
	EXPECT_TRUE(m_server->waitForOutput("Server: Not finishing digging: Node not diggable", 5000));
	m_actor->send(makeClickGround(PLACE, pool - up, pool, STONE));
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_ADDNODE, added, 5000));
	EXPECT_EQ(added.addNode().pos, pool);
	EXPECT_EQ(added.addNode().node.d, CONTENT_STONE);

	// The sign item places a sign; its text is cut to 50 characters.
	const v3s16 sign = groundAt(*start, 7, 7) + up;
	m_actor->send(makeClickGround(PLACE, sign - up, sign, SIGN));
	std::vector<ReceivedObject> objects;
	u32 deadline = getTimeMs() + 5000;
	while (objects.empty() && getTimeMs() < deadline)
		objects = signsOfCentre(*m_watcher);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects[0].type, 2);
	EXPECT_EQ(objects[0].text, "Example text");
	EXPECT_EQ(objects[0].position_x100, sign * 1000);
	const std::string long_text(60, 'x');
	m_actor->send(makeSignText(v3s16(0, 0, 0), objects[0].id, long_text));
	deadline = getTimeMs() + 5000;
	while (getTimeMs() < deadline && (objects.empty() || objects[0].text == "Example text"))
		objects = signsOfCentre(*m_watcher);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects[0].text, std::string(50, 'x'));

	// Creative mode keeps every stack and sends no inventory for building.
	EXPECT_TRUE(m_actor->stored(TOCLIENT_INVENTORY).empty());

	std::unique_ptr<TestClient> returner = restart();
	std::unique_ptr<MapBlock> centre = decodeReceivedBlock(v3s16(0, 0, 0), returner->blocks[v3s16(0, 0, 0)]);
	MapNode saved_torch = centre->getNode(torch);
	EXPECT_EQ(saved_torch.d, CONTENT_TORCH);
	EXPECT_EQ(saved_torch.pressure, 8);
	EXPECT_EQ(centre->getNode(pool).d, CONTENT_STONE);
	EXPECT_EQ(centre->getNode(hole).d, CONTENT_WATER);
	EXPECT_EQ(centre->getNode(ground).d, start->getNode(ground).d);
	objects.clear();
	deadline = getTimeMs() + 10000;
	while (objects.empty() && getTimeMs() < deadline)
		objects = signsOfCentre(*returner);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects[0].text, std::string(50, 'x'));
}

TEST_F(InteractionTest, SurvivalDiggingCraftingAndSigns)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["plants_amount"] = "100";
	startServer(settings);

	// Trees stand on the ground at node Y 11; stone lies at Y 5 and below.
	std::unique_ptr<MapBlock> centre = decodeReceivedBlock(v3s16(0, 0, 0), m_actor->blocks[v3s16(0, 0, 0)]);
	std::vector<v3s16> trees, stones;
	for (s16 z = 0; z < 16; z++)
		for (s16 x = 0; x < 16; x++) {
			if (centre->getNode(v3s16(x, 11, z)).d == CONTENT_TREE)
				trees.push_back(v3s16(x, 11, z));
			for (s16 y = 0; y <= 5; y++)
				if (centre->getNode(v3s16(x, y, z)).d == CONTENT_STONE)
					stones.push_back(v3s16(x, y, z));
		}
	ASSERT_GE(trees.size(), 3u);
	ASSERT_GE(stones.size(), 40u);

	// Three trees by hand; the watcher sees each go.
	std::string inventory;
	for (int i = 0; i < 3; i++) {
		inventory = dig(trees[i], 0);
		ServerMessage removed;
		ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_REMOVENODE, removed, 5000));
		EXPECT_EQ(removed.as<toclient::RemoveNode>().pos, trees[i]);
	}
	EXPECT_EQ(slotLine(inventory, "main", 0), "Item MaterialItem 4 3");

	// Each tree makes four wood.
	for (int i = 0; i < 3; i++) {
		inventory = move("Move 1 main 0 craft 4");
		EXPECT_EQ(slotLine(inventory, "craftresult", 0), "Item MaterialItem 12 4");
		inventory = move("Move 0 craftresult 0 main 1");
	}
	EXPECT_EQ(slotLine(inventory, "main", 0), "Empty");
	EXPECT_EQ(slotLine(inventory, "main", 1), "Item MaterialItem 12 12");
	EXPECT_EQ(slotLine(inventory, "craft", 4), "Empty");

	// One wood makes four sticks; three wood over two sticks a pick.
	move("Move 1 main 1 craft 0");
	inventory = move("Move 0 craftresult 0 main 2");
	EXPECT_EQ(slotLine(inventory, "main", 2), "Item CraftItem Stick 4");
	for (const char *to : {"craft 0", "craft 1", "craft 2"})
		move(std::string("Move 1 main 1 ") + to);
	move("Move 1 main 2 craft 4");
	inventory = move("Move 1 main 2 craft 7");
	EXPECT_EQ(slotLine(inventory, "craftresult", 0), "Item ToolItem WPick 0");
	inventory = move("Move 0 craftresult 0 main 3");
	EXPECT_EQ(slotLine(inventory, "main", 3), "Item ToolItem WPick 0");
	// And six wood over a stick a sign.
	for (int i = 0; i < 6; i++)
		move("Move 1 main 1 craft " + std::to_string(i));
	inventory = move("Move 1 main 2 craft 7");
	EXPECT_EQ(slotLine(inventory, "craftresult", 0), "Item MBOItem Sign|");
	inventory = move("Move 0 craftresult 0 main 4");
	EXPECT_EQ(slotLine(inventory, "main", 4), "Item MBOItem Sign|");

	// The wooden pick wears 3276 per stone: 20 digs, and the 21st breaks it.
	size_t next_stone = 0;
	for (int i = 1; i <= 20; i++) {
		inventory = dig(stones[next_stone++], 3);
		EXPECT_EQ(slotLine(inventory, "main", 3), "Item ToolItem WPick " + std::to_string(3276 * i));
	}
	inventory = dig(stones[next_stone++], 3);
	EXPECT_EQ(slotLine(inventory, "main", 3), "Empty");
	EXPECT_EQ(slotLine(inventory, "main", 0), "Item MaterialItem 0 21");

	// The sign goes onto the map, gets a text, comes back with it, and goes
	// back onto the map.
	act(makeClickGround(PLACE, v3s16(8, 11, 8), v3s16(8, 12, 8), 4));
	std::vector<ReceivedObject> objects;
	u32 deadline = getTimeMs() + 5000;
	while (getTimeMs() < deadline && objects.size() != 1)
		objects = signsOfCentre(*m_watcher);
	ASSERT_EQ(objects.size(), 1u);
	m_actor->send(makeSignText(v3s16(0, 0, 0), objects[0].id, "Welcome"));
	deadline = getTimeMs() + 5000;
	while (getTimeMs() < deadline && objects[0].text != "Welcome")
		objects = signsOfCentre(*m_watcher);
	EXPECT_EQ(objects[0].text, "Welcome");
	inventory = act(makeClickObject(0, v3s16(0, 0, 0), objects[0].id));
	EXPECT_EQ(slotLine(inventory, "main", 3), "Item MBOItem Sign Welcome|");
	inventory = act(makeClickGround(PLACE, v3s16(8, 11, 8), v3s16(8, 12, 8), 3));
	EXPECT_EQ(slotLine(inventory, "main", 3), "Empty");

	// A full "main" refuses to pick the sign up.
	for (int i = 0; i < 10; i++)
		dig(stones[next_stone++], 5);
	for (u32 slot = 3; slot < 32; slot++)
		inventory = move("Move 1 main 0 main " + std::to_string(slot));
	ASSERT_EQ(slotLine(inventory, "main", 31), "Item MaterialItem 0 1");
	objects.clear();
	deadline = getTimeMs() + 5000;
	while (getTimeMs() < deadline && objects.size() != 1)
		objects = signsOfCentre(*m_watcher);
	ASSERT_EQ(objects.size(), 1u);
	m_actor->send(makeClickObject(0, v3s16(0, 0, 0), objects[0].id));
	EXPECT_TRUE(m_server->waitForOutput("Player inventory has no free space", 5000));

	std::unique_ptr<TestClient> returner = restart();
	std::unique_ptr<MapBlock> saved = decodeReceivedBlock(v3s16(0, 0, 0), returner->blocks[v3s16(0, 0, 0)]);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(saved->getNode(trees[i]).d, CONTENT_AIR);
	for (size_t i = 0; i < next_stone; i++)
		EXPECT_EQ(saved->getNode(stones[i]).d, CONTENT_AIR);
	objects.clear();
	deadline = getTimeMs() + 10000;
	while (getTimeMs() < deadline && objects.size() != 1)
		objects = signsOfCentre(*returner);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects[0].text, "Welcome");
}

// A node change reaches the clients that may hold its block: those within
// the send distance and the margin in which their sent blocks are
// remembered (2 + 2 blocks here). A client farther off is sent the block
// as it is once it comes near, and hears of no change meanwhile.
TEST_F(InteractionTest, NodeChangesReachOnlyTheClientsThatMayHoldTheBlock)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "true";
	startServer(settings);
	const u16 STONE = 1;
	std::unique_ptr<MapBlock> start = decodeReceivedBlock(v3s16(0, 0, 0), m_actor->blocks[v3s16(0, 0, 0)]);
	const v3s16 up(0, 1, 0);
	struct Case {
		// The watcher's block on the X axis.
		s16 away_blocks;
		bool heard;
	};
	const Case cases[] = {{20, false}, {4, true}, {5, false}, {0, true}};
	s16 column = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE("watcher " + std::to_string(c.away_blocks) + " blocks away");
		const s32 x100 = (c.away_blocks * MAP_BLOCKSIZE + 8) * (s32)BS * 100;
		m_watcher->send(makePlayerPos(v3s32(x100, 11 * (s32)BS * 100, 0), v3s32(0, 0, 0), 0, 0));
		// A block only a search from the new place sends: that search has
		// forgotten the blocks too far from it.
		ASSERT_TRUE(waitForBlock(*m_watcher, v3s16(c.away_blocks + 2, 0, 0)));
		m_watcher->clearStored();
		m_actor->clearStored();

		// A placement, a dig of it and a second placement; the actor hears
		// of both placements itself, the second one after the dig.
		const v3s16 built = groundAt(*start, column, column) + up;
		column += 2;
		m_actor->send(makeClickGround(PLACE, built - up, built, STONE));
		m_actor->send(makeClickGround(DIG_DONE, built, built + up, 0));
		m_actor->send(makeClickGround(PLACE, built - up, built, STONE));
		for (int i = 0; i < 2; i++) {
			ServerMessage added;
			ASSERT_TRUE(m_actor->waitFor(TOCLIENT_ADDNODE, added, 5000));
			EXPECT_EQ(added.addNode().pos, built);
		}
		m_watcher->pump(1000);
		EXPECT_EQ(m_watcher->stored(TOCLIENT_ADDNODE).size(), c.heard ? 2u : 0u);
		EXPECT_EQ(m_watcher->stored(TOCLIENT_REMOVENODE).size(), c.heard ? 1u : 0u);
	}
}
