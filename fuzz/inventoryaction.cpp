// The text of TOSERVER_INVENTORY_ACTION, played by the rules of play on a
// player whose inventory holds materials, wood, a tree and a tool, in the
// main list, the crafting grid and the crafting result. What it leaves must
// still be an inventory that reads back.
#include <cstdlib>
#include <sstream>

#include "fuzzsupport.h"
#include "playrules.h"
#include "testmap.h"

namespace
{

void fill(Player &player)
{
	InventoryList *main = player.inventory.getList("main");
	main->addItem(new MaterialItem(CONTENT_STONE, 10));
	main->addItem(new MaterialItem(CONTENT_WOOD, 99));
	main->addItem(new MaterialItem(CONTENT_TREE, 3));
	main->addItem(new ToolItem("WPick", 100));
	main->addItem(new CraftItem("lump_of_coal", 5));
	player.inventory.getList("craft")->addItem(new MaterialItem(CONTENT_TREE, 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	Environment env(new TestMap(), dummyout);
	Player *player = new ServerRemotePlayer();
	player->peer_id = 2;
	env.addPlayer(player);
	fill(*player);
	std::map<v3s16, u8> flow_active_nodes;
	PlayRules rules(env, flow_active_nodes, PlaySettings());
	toserver::InventoryAction m;
	m.text = inputBytes(data, size);
	rules.inventoryAction(*player, m);

	std::ostringstream written(std::ios::binary);
	player->inventory.serialize(written);
	Inventory again;
	std::istringstream is(written.str(), std::ios::binary);
	again.deSerialize(is);
	std::ostringstream rewritten(std::ios::binary);
	again.serialize(rewritten);
	if (rewritten.str() != written.str())
		std::abort();
	return 0;
}
