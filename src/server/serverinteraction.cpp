// The commands with which a joined player changes the world and its
// inventory: clicking objects, digging and placing, sign texts and
// inventory actions, and the inventory message sent back. All run inside
// ProcessData with the environment lock and the connection lock held.
#include <sstream>

#include "protocol.h"
#include "crafting.h"
#include "inventory.h"
#include "mapblockobject.h"
#include "materials.h"
#include "server.h"
#include "settings.h"
#include "voxel.h"

static bool creativeMode()
{
	return g_settings.getBool("creative_mode");
}

// The block at blockpos if the map holds it with nodes; a dummy block
// stands for one that does not exist and cannot hold objects.
static MapBlock *getRealBlock(Map &map, v3s16 blockpos)
{
	MapBlock *block = map.getBlockNoCreateNoEx(blockpos);
	if (block == nullptr || block->isDummy())
		return nullptr;
	return block;
}

void Server::SendInventory(u16 peer_id)
{
	DSTACK(__PRETTY_FUNCTION__);
	Player *player = m_env.getPlayer(peer_id);
	if (player == nullptr)
		return;
	fillCraftResult(&player->inventory);
	std::ostringstream os(std::ios_base::binary);
	player->inventory.serialize(os);
	toclient::Inventory message;
	message.text = os.str();
	sendToPeer(peer_id, 0, encode(message), true);
}

/*
	TOSERVER_CLICK_OBJECT
*/

// The inventory item a picked-up object becomes; null when an item
// object's string cannot be read.
static InventoryItem *pickUpItemOf(MapBlockObject *obj)
{
	if (obj->getTypeId() == MAPBLOCKOBJECT_TYPE_ITEM)
		return static_cast<ItemObject *>(obj)->createInventoryItem();
	return new MapBlockObjectItem(obj->getInventoryString());
}

void Server::handleClickObject(const u8 *data, u32 datasize, Player *player)
{
	toserver::ClickObject click;
	if (!decode(data, datasize, click))
		return;
	const s16 id = click.object_id;

	MapBlock *block = m_env.getMap()->getBlockNoCreateNoEx(click.blockpos);
	if (block == nullptr) {
		derr_server << "CLICK_OBJECT block not found" << std::endl;
		return;
	}
	MapBlockObject *obj = block->m_objects.get(id);
	if (obj == nullptr) {
		derr_server << "CLICK_OBJECT object not found" << std::endl;
		return;
	}
	if (click.button != toserver::OBJECT_BUTTON_LEFT)
		return;

	InventoryList *main = player->inventory.getList("main");
	if (!creativeMode() && main != nullptr) {
		if (main->getUsedSlots() == main->getSize()) {
			dout_server << "Player inventory has no free space" << std::endl;
			return;
		}
		InventoryItem *item = pickUpItemOf(obj);
		if (item == nullptr) {
			// Nothing could be given for it, so the object stays.
			derr_server << "CLICK_OBJECT object cannot be picked up" << std::endl;
			return;
		}
		delete main->addItem(item);
		SendInventory(player->peer_id);
	}
	block->m_objects.remove(id);
	block->setChangedFlag();
}

/*
	TOSERVER_CLICK_GROUND
*/

void Server::handleClickGround(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	toserver::ClickGround click;
	if (!decode(data, datasize, click))
		return;
	switch (click.action) {
	case toserver::GROUND_START_DIGGING:
	case toserver::GROUND_STOP_DIGGING:
		break;
	case toserver::GROUND_DIGGING_COMPLETED:
		finishDigging(click.p_under, click.item, peer_id, player);
		break;
	case toserver::GROUND_PLACE:
		placeItem(click.p_under, click.p_over, click.item, peer_id, player);
		break;
	default:
		derr_server << "WARNING: Server: Invalid action " << (char)click.action << std::endl;
	}
}

// Adds the wear of one dig of content to the tool in slot item_i of list;
// a tool that reaches 65535 breaks and leaves its slot.
static void wearTool(InventoryList *list, u16 item_i, ToolItem *tool, u8 content)
{
	DiggingProperties prop = getDiggingProperties(content, tool->getToolName());
	if (!prop.diggable) {
		derr_server << "Server: WARNING: Player digged"
			    << " with impossible material + tool"
			    << " combination" << std::endl;
	}
	if (tool->getWear() < 65535 - prop.wear) {
		tool->setWear(tool->getWear() + prop.wear);
	} else {
		tool->setWear(65535);
		list->deleteItem(item_i);
	}
}

void Server::finishDigging(v3s16 p_under, u16 item_i, u16 peer_id, Player *player)
{
	Map &map = *m_env.getMap();
	MapNode n;
	try {
		n = map.getNode(p_under);
	} catch (InvalidPositionException &) {
		derr_server << "Server: Not finishing digging: Node not found" << std::endl;
		return;
	}
	if (!content_diggable(n.d)) {
		derr_server << "Server: Not finishing digging: Node not diggable" << std::endl;
		return;
	}

	toclient::RemoveNode removed;
	removed.pos = p_under;
	const std::string reply = encode(removed);
	for (auto &entry : m_clients) {
		if (entry.first == peer_id)
			continue;
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		sendToPeer(entry.first, 0, reply, true);
	}

	if (!creativeMode()) {
		InventoryList *main = player->inventory.getList("main");
		InventoryItem *item = main ? main->getItem(item_i) : nullptr;
		if (item != nullptr && std::string(item->getName()) == "ToolItem")
			wearTool(main, item_i, static_cast<ToolItem *>(item), n.d);
		delete player->inventory.addItem("main", new MaterialItem(n.d, 1));
		SendInventory(peer_id);
	}

	std::map<v3s16, MapBlock *> modified_blocks;
	map.removeNodeAndUpdate(p_under, modified_blocks);
	updateWaterPressureAround(p_under, modified_blocks);
}

void Server::placeItem(v3s16 p_under, v3s16 p_over, u16 item_i, u16 peer_id, Player *player)
{
	InventoryList *main = player->inventory.getList("main");
	if (main == nullptr)
		return;
	InventoryItem *item = main->getItem(item_i);
	if (item == nullptr)
		return;
	if (std::string(item->getName()) == "MaterialItem") {
		u8 material = static_cast<MaterialItem *>(item)->getMaterial();
		placeNode(p_under, p_over, item_i, peer_id, player, material);
	} else {
		placeObject(p_over, item_i, peer_id, player, item);
	}
}

void Server::placeNode(v3s16 p_under, v3s16 p_over, u16 item_i, u16 peer_id, Player *player,
		u8 material)
{
	Map &map = *m_env.getMap();
	try {
		MapNode n2 = map.getNode(p_over);
		if (!content_buildable_to(n2.d))
			return;
	} catch (InvalidPositionException &) {
		derr_server << "Server: Ignoring ADDNODE: Node not found" << std::endl;
		return;
	}
	RemoteClient *client = getClient(peer_id);
	client->m_time_from_building.set(0.0);

	MapNode n;
	n.d = material;
	if (material == CONTENT_TORCH)
		n.pressure = packDir(p_under - p_over);

	toclient::AddNode added;
	added.pos = p_over;
	added.node = n;
	sendToAll(0, encode(added, client->serialization_version));

	if (!creativeMode()) {
		InventoryList *main = player->inventory.getList("main");
		InventoryItem *item = main->getItem(item_i);
		if (item->getCount() == 1)
			main->deleteItem(item_i);
		else
			item->remove(1);
		SendInventory(peer_id);
	}

	std::map<v3s16, MapBlock *> modified_blocks;
	map.addNodeAndUpdate(p_over, n, modified_blocks);
	updateWaterPressureAround(p_over, modified_blocks);
}

// The object an item becomes when placed at pos (relative to its block),
// owned by the caller; null when the item makes none.
static MapBlockObject *objectOfItem(InventoryItem *item, v3f pos, Player *player)
{
	if (std::string(item->getName()) == "MBOItem") {
		return static_cast<MapBlockObjectItem *>(item)->createObject(
				pos, player->getYaw(), player->getPitch());
	}
	dout_server << "Placing a miscellaneous item on map" << std::endl;
	std::ostringstream os(std::ios_base::binary);
	item->serialize(os);
	ItemObject *obj = new ItemObject(nullptr, -1, pos);
	obj->setItemString(os.str());
	dout_server << "Item string is \"" << os.str() << "\"" << std::endl;
	return obj;
}

void Server::placeObject(v3s16 p_over, u16 item_i, u16 peer_id, Player *player,
		InventoryItem *item)
{
	const v3s16 blockpos = getNodeBlockPos(p_over);
	MapBlock *block = getRealBlock(*m_env.getMap(), blockpos);
	if (block == nullptr) {
		derr_server << "Error while placing object: block not found" << std::endl;
		return;
	}
	const v3f pos = intToFloat(p_over) - intToFloat(blockpos * MAP_BLOCKSIZE);
	std::unique_ptr<MapBlockObject> obj(objectOfItem(item, pos, player));
	if (!obj) {
		derr_server << "WARNING: item resulted in NULL object, "
			    << "not placing onto map" << std::endl;
		return;
	}
	try {
		block->addObject(std::move(obj));
	} catch (ContainerFullException &) {
		// The block holds all the objects it can: the item stays where it is.
		derr_server << "Error while placing object: block has no room for objects"
			    << std::endl;
		return;
	}
	dout_server << "Placed object" << std::endl;
	if (!creativeMode()) {
		player->inventory.getList("main")->deleteItem(item_i);
		SendInventory(peer_id);
	}
}

void Server::updateWaterPressureAround(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks)
{
	MapVoxelManipulator v(m_env.getMap());
	v.m_disable_water_climb = g_settings.getBool("disable_water_climb");
	VoxelArea area(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1));
	try {
		v.updateAreaWaterPressure(area, m_flow_active_nodes);
	} catch (ProcessingLimitException &) {
		dstream << "Processing limit reached (1)" << std::endl;
	}
	v.blitBack(modified_blocks);
}

/*
	TOSERVER_SIGNTEXT
*/

void Server::handleSignText(const u8 *data, u32 datasize)
{
	// A length that passes the end of the message reads what is there.
	toserver::SignText sign;
	if (!decode(data, datasize, sign))
		return;
	const s16 id = sign.object_id;

	MapBlock *block = m_env.getMap()->getBlockNoCreateNoEx(sign.blockpos);
	if (block == nullptr) {
		derr_server << "Error while setting sign text: block not found" << std::endl;
		return;
	}
	MapBlockObject *obj = block->m_objects.get(id);
	if (obj == nullptr) {
		derr_server << "Error while setting sign text: object not found" << std::endl;
		return;
	}
	if (obj->getTypeId() != MAPBLOCKOBJECT_TYPE_SIGN) {
		derr_server << "Error while setting sign text: object is not a sign" << std::endl;
		return;
	}
	static_cast<SignObject *>(obj)->setText(sign.text);
	block->setChangedFlag();
}

/*
	TOSERVER_INVENTORY_ACTION
*/

void Server::handleInventoryAction(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	toserver::InventoryAction action;
	if (!decode(data, datasize, action))
		return;
	if (::handleInventoryAction(&player->inventory, action.text, creativeMode()))
		SendInventory(peer_id);
}
