// The text of TOSERVER_INVENTORY_ACTION, played by the rules of play on a
// player whose inventory holds materials, wood, a tree and a tool, in the
// main list, the crafting grid and the crafting result. What it leaves must
// still be an inventory that reads back.
#include <cstdlib>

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

	if (!readsBack(player->inventory))
		std::abort();
	return 0;
}
