// The rules of play in process, on a one-block world: digging and tool
// wear, placing (into air and water, never into the ground), picking up,
// placing objects, signs and crafting through the inventory action.
#include <gtest/gtest.h>

#include "crafting.h"
#include "inventorytext.h"
#include "mapblock.h"
#include "mapblockobject.h"
#include "materials.h"
#include "playrules.h"
#include "testmap.h"

namespace
{

const v3s16 up(0, 1, 0);
// Block (0,0,0): stone up to node Y 3, a pool of water at (8,4,8), air
// above.
const v3s16 floor_node(4, 3, 4);
const v3s16 pool(8, 4, 8);

class PlayRulesTest : public testing::Test
{
protected:
	static void SetUpTestSuite() { initializeMaterialProperties(); }

	PlayRulesTest() : map(new TestMap()), env(map, dummyout)
	{
		block = map->addBlock(v3s16(0, 0, 0), MapNode(CONTENT_AIR));
		map->fill(v3s16(0, 0, 0), v3s16(15, 3, 15), MapNode(CONTENT_STONE));
		map->setNode(pool, MapNode(CONTENT_WATER));
		map->lightEverything();
		player = new ServerRemotePlayer();
		player->peer_id = 2;
		env.addPlayer(player);
		main = player->inventory.getList("main");
	}

	PlayRules rules(bool creative = false)
	{
		PlaySettings settings;
		settings.creative_mode = creative;
		return PlayRules(env, flow_active_nodes, settings);
	}

	PlayOutcome dig(v3s16 p, u16 item, bool creative = false)
	{
		toserver::ClickGround m;
		m.action = toserver::GROUND_DIGGING_COMPLETED;
		m.p_under = p;
		m.p_over = p + up;
		m.item = item;
		return rules(creative).clickGround(*player, m);
	}

	PlayOutcome place(v3s16 under, v3s16 over, u16 item, bool creative = false)
	{
		toserver::ClickGround m;
		m.action = toserver::GROUND_PLACE;
		m.p_under = under;
		m.p_over = over;
		m.item = item;
		return rules(creative).clickGround(*player, m);
	}

	// The number of things of content in "main", over all its slots.
	u32 materialCount(u8 content)
	{
		u32 count = 0;
		for (u32 i = 0; i < main->getSize(); i++) {
			MaterialItem *item = dynamic_cast<MaterialItem *>(main->getItem(i));
			if (item != nullptr && item->getMaterial() == content)
				count += item->getCount();
		}
		return count;
	}

	// The node at p; a node of content 255 where the map holds none.
	MapNode nodeAt(v3s16 p)
	{
		try {
			return map->getNode(p);
		} catch (InvalidPositionException &) {
			return MapNode(255);
		}
	}

	// Adds a sign to block (0,0,0) and returns its id.
	s16 addSign(const std::string &text)
	{
		auto sign = std::make_unique<SignObject>(nullptr, -1, v3f(15, 45, 15));
		sign->setText(text);
		block->addObject(std::move(sign));
		std::vector<DistanceSortedObject> objects;
		block->m_objects.getObjects(v3f(0, 0, 0), 1000, objects);
		return objects.back().obj->getId();
	}

	TestMap *map;
	Environment env;
	MapBlock *block;
	Player *player;
	InventoryList *main;
	std::map<v3s16, u8> flow_active_nodes;
};

// The server sends nothing for a command that did nothing.
void expectNothingToSend(const PlayOutcome &outcome)
{
	EXPECT_TRUE(outcome.removed_nodes.empty());
	EXPECT_TRUE(outcome.added_nodes.empty());
	EXPECT_FALSE(outcome.inventory_changed);
	EXPECT_FALSE(outcome.built);
}

} // namespace

// One dig adds the content's wear for the tool; a tool whose wear would
// reach 65535 breaks and leaves its slot. The dig counts either way.
TEST_F(PlayRulesTest, ToolWear)
{
	getMaterialProperties(CONTENT_STONE)
			->setDiggingProperties("TestPick", DiggingProperties(true, 1.0f, 1000));
	getMaterialProperties(CONTENT_STONE)
			->setDiggingProperties("BluntPick", DiggingProperties(false, 0.0f, 0));
	struct Case {
		const char *tool;
		u16 wear;
		bool breaks;
		u16 wear_after;
	};
	const Case cases[] = {
		{"TestPick", 0, false, 1000},
		{"TestPick", 64000, false, 65000},
		{"TestPick", 64534, false, 65534},
		{"TestPick", 64535, true, 0},
		{"TestPick", 65000, true, 0},
		// Not a tool for stone: it is dug anyway, with the tool's own wear.
		{"BluntPick", 500, false, 500},
	};
	s16 x = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.wear));
		main->clearItems();
		main->changeItem(5, new ToolItem(c.tool, c.wear));
		const v3s16 p(x++, 3, 0);
		PlayOutcome outcome = dig(p, 5);
		ToolItem *tool = dynamic_cast<ToolItem *>(main->getItem(5));
		if (c.breaks) {
			EXPECT_EQ(tool, nullptr);
		} else {
			ASSERT_NE(tool, nullptr);
			EXPECT_EQ(tool->getWear(), c.wear_after);
		}
		EXPECT_EQ(materialCount(CONTENT_STONE), 1u);
		EXPECT_EQ(map->getNode(p).d, CONTENT_AIR);
		EXPECT_EQ(outcome.removed_nodes, std::vector<v3s16>{p});
		EXPECT_TRUE(outcome.inventory_changed);
		EXPECT_FALSE(outcome.modified_blocks.empty());
	}
}

TEST_F(PlayRulesTest, DiggingByHandAndInCreativeMode)
{
	// An empty slot digs by hand; the pieces stack.
	dig(floor_node, 0);
	PlayOutcome outcome = dig(floor_node - up, 0);
	EXPECT_EQ(materialCount(CONTENT_STONE), 2u);
	EXPECT_TRUE(outcome.inventory_changed);

	// Creative mode takes the node and gives nothing, tools do not wear.
	main->changeItem(5, new ToolItem("STPick", 100));
	outcome = dig(floor_node - up - up, 5, true);
	EXPECT_EQ(map->getNode(floor_node - up - up).d, CONTENT_AIR);
	EXPECT_EQ(outcome.removed_nodes.size(), 1u);
	EXPECT_FALSE(outcome.inventory_changed);
	EXPECT_EQ(materialCount(CONTENT_STONE), 2u);
	EXPECT_EQ(static_cast<ToolItem *>(main->getItem(5))->getWear(), 100);
}

TEST_F(PlayRulesTest, WhatCannotBeDugStays)
{
	struct Case {
		const char *what;
		v3s16 p;
	};
	const Case cases[] = {
		{"water", pool},
		{"air", floor_node + up},
		{"outside every block", v3s16(0, 100, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MapNode before = nodeAt(c.p);
		expectNothingToSend(dig(c.p, 0));
		EXPECT_EQ(nodeAt(c.p), before);
		EXPECT_EQ(main->getUsedSlots(), 0u);
	}
}

// A material goes into air and water, never into the ground; one of the
// stack is used up.
TEST_F(PlayRulesTest, PlacingANode)
{
	struct Case {
		const char *what;
		v3s16 under, over;
		bool placed;
	};
	const Case cases[] = {
		{"into air", floor_node, floor_node + up, true},
		{"into water", pool - up, pool, true},
		{"into stone", floor_node - up, floor_node, false},
		{"outside every block", v3s16(0, 99, 0), v3s16(0, 100, 0), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		main->clearItems();
		main->changeItem(3, new MaterialItem(CONTENT_TREE, 5));
		const MapNode before = nodeAt(c.over);
		PlayOutcome outcome = place(c.under, c.over, 3);
		if (!c.placed) {
			expectNothingToSend(outcome);
			EXPECT_EQ(nodeAt(c.over), before);
			EXPECT_EQ(main->getItem(3)->getCount(), 5u);
			continue;
		}
		EXPECT_EQ(map->getNode(c.over).d, CONTENT_TREE);
		ASSERT_EQ(outcome.added_nodes.size(), 1u);
		EXPECT_EQ(outcome.added_nodes[0].pos, c.over);
		EXPECT_EQ(outcome.added_nodes[0].node.d, CONTENT_TREE);
		EXPECT_TRUE(outcome.built);
		EXPECT_TRUE(outcome.inventory_changed);
		EXPECT_TRUE(outcome.removed_nodes.empty());
		EXPECT_EQ(main->getItem(3)->getCount(), 4u);
	}
}

TEST_F(PlayRulesTest, PlacingUsesUpTheStackUnlessCreative)
{
	// A torch rests on the node it was placed against: on a floor, down.
	main->changeItem(0, new MaterialItem(CONTENT_TORCH, 1));
	PlayOutcome outcome = place(floor_node, floor_node + up, 0);
	ASSERT_EQ(outcome.added_nodes.size(), 1u);
	EXPECT_EQ(outcome.added_nodes[0].node.pressure, 8);
	EXPECT_EQ(map->getNode(floor_node + up).pressure, 8);
	// The last of a stack leaves the slot.
	EXPECT_EQ(main->getItem(0), nullptr);

	main->changeItem(0, new MaterialItem(CONTENT_STONE, 1));
	outcome = place(floor_node + up, floor_node + up + up, 0, true);
	EXPECT_EQ(map->getNode(floor_node + up + up).d, CONTENT_STONE);
	EXPECT_FALSE(outcome.inventory_changed);
	ASSERT_NE(main->getItem(0), nullptr);
	EXPECT_EQ(main->getItem(0)->getCount(), 1u);

	// An empty slot places nothing.
	expectNothingToSend(place(floor_node, floor_node + up, 7));
}

// Ground dug away under water wakes the water for the server's water step;
// far from water nothing is woken.
TEST_F(PlayRulesTest, DiggingUnderWaterWakesIt)
{
	dig(floor_node, 0);
	EXPECT_TRUE(flow_active_nodes.empty());
	dig(pool - up, 0);
	EXPECT_FALSE(flow_active_nodes.empty());
}

TEST_F(PlayRulesTest, PickingUpAnObject)
{
	const s16 id = addSign("Hello");
	toserver::ClickObject click;
	click.blockpos = v3s16(0, 0, 0);
	click.object_id = id;

	// A right click changes nothing.
	click.button = toserver::OBJECT_BUTTON_RIGHT;
	expectNothingToSend(rules().clickObject(*player, click));
	EXPECT_NE(block->m_objects.get(id), nullptr);

	// A full "main" refuses the object, which stays.
	click.button = toserver::OBJECT_BUTTON_LEFT;
	for (u32 i = 0; i < main->getSize(); i++)
		main->changeItem(i, new MaterialItem(CONTENT_STONE, 1));
	expectNothingToSend(rules().clickObject(*player, click));
	EXPECT_NE(block->m_objects.get(id), nullptr);

	// With room it enters "main" as an object item and leaves the block.
	main->deleteItem(17);
	PlayOutcome outcome = rules().clickObject(*player, click);
	EXPECT_TRUE(outcome.inventory_changed);
	EXPECT_EQ(block->m_objects.get(id), nullptr);
	EXPECT_EQ(textOf(main->getItem(17)), "MBOItem Sign Hello|");

	// In creative mode the object goes and nothing comes.
	const s16 other = addSign("Gone");
	click.object_id = other;
	main->deleteItem(17);
	outcome = rules(true).clickObject(*player, click);
	EXPECT_FALSE(outcome.inventory_changed);
	EXPECT_EQ(block->m_objects.get(other), nullptr);
	EXPECT_EQ(main->getItem(17), nullptr);
}

TEST_F(PlayRulesTest, PlacingAnObject)
{
	main->changeItem(2, new MapBlockObjectItem("Sign Welcome"));
	const v3s16 at = floor_node + up;
	PlayOutcome outcome = place(floor_node, at, 2);
	EXPECT_TRUE(outcome.inventory_changed);
	EXPECT_TRUE(outcome.added_nodes.empty());
	EXPECT_FALSE(outcome.built);
	EXPECT_EQ(main->getItem(2), nullptr);
	ASSERT_EQ(block->m_objects.getCount(), 1u);
	std::vector<DistanceSortedObject> objects;
	block->m_objects.getObjects(v3f(0, 0, 0), 1000, objects);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects[0].obj->getTypeId(), MAPBLOCKOBJECT_TYPE_SIGN);
	EXPECT_EQ(objects[0].obj->getInventoryString(), "Sign Welcome");
	EXPECT_EQ(objects[0].obj->getRelativeShowPos(), intToFloat(at));

	// Into a block the map does not hold, the item stays.
	main->changeItem(2, new MapBlockObjectItem("Sign Lost"));
	expectNothingToSend(place(v3s16(0, 40, 0), v3s16(0, 41, 0), 2));
	EXPECT_NE(main->getItem(2), nullptr);
}

TEST_F(PlayRulesTest, SignTexts)
{
	const s16 sign = addSign("Old");
	toserver::SignText m;
	m.blockpos = v3s16(0, 0, 0);
	m.object_id = sign;
	m.text = std::string(60, 'x');
	expectNothingToSend(rules().signText(m));
	EXPECT_EQ(block->m_objects.get(sign)->getInventoryString(), "Sign " + std::string(50, 'x'));

	// Texts for what is not there change nothing.
	m.object_id = sign + 1;
	m.text = "lost";
	rules().signText(m);
	m.blockpos = v3s16(0, 5, 0);
	m.object_id = sign;
	rules().signText(m);
	EXPECT_EQ(block->m_objects.get(sign)->getInventoryString(), "Sign " + std::string(50, 'x'));
}

// The inventory action goes through the crafting rule: a tree in the grid
// offers four wood, and taking them consumes the tree.
TEST_F(PlayRulesTest, CraftingThroughTheInventoryAction)
{
	main->changeItem(0, new MaterialItem(CONTENT_TREE, 1));
	struct Step {
		const char *action;
		bool creative;
		bool sent;
	};
	const Step steps[] = {
		{"Move 1 main 0 craft 4", false, true},
		{"Move 0 craftresult 0 main 1", false, true},
		{"not an action", false, false},
		{"Move 4 main 1 craft 0", true, false},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.action);
		toserver::InventoryAction action;
		action.text = s.action;
		// The server fills the result before every inventory it sends.
		fillCraftResult(&player->inventory);
		PlayOutcome outcome = rules(s.creative).inventoryAction(*player, action);
		EXPECT_EQ(outcome.inventory_changed, s.sent);
		EXPECT_TRUE(outcome.added_nodes.empty());
	}
	EXPECT_EQ(textOf(main->getItem(1)), "MaterialItem 12 4");
	EXPECT_EQ(player->inventory.getList("craft")->getUsedSlots(), 0u);
	EXPECT_EQ(main->getItem(0), nullptr);
}

TEST_F(PlayRulesTest, StartingAndStoppingToDigChangeNothing)
{
	for (u8 action : {(u8)toserver::GROUND_START_DIGGING, (u8)toserver::GROUND_STOP_DIGGING, (u8)5}) {
		SCOPED_TRACE((int)action);
		toserver::ClickGround m;
		m.action = action;
		m.p_under = floor_node;
		m.p_over = floor_node + up;
		expectNothingToSend(rules().clickGround(*player, m));
		EXPECT_EQ(map->getNode(floor_node).d, CONTENT_STONE);
	}
}
