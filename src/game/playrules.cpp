#include "playrules.h"

#include <memory>
#include <sstream>

#include "crafting.h"
#include "debug.h"
#include "inventory.h"
#include "map.h"
#include "mapblock.h"
#include "mapblockobject.h"
#include "materials.h"
#include "ratelimitedlog.h"
#include "voxel.h"

PlayRules::PlayRules(Environment &env, ActiveNodes &flow_active_nodes,
		const PlaySettings &settings, PlayGuard *guard)
	: m_env(env), m_flow_active_nodes(flow_active_nodes), m_settings(settings), m_guard(guard)
{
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

/*
	Clicking objects
*/

// The inventory item a picked-up object becomes; null when an item
// object's string cannot be read.
static InventoryItem *pickUpItemOf(MapBlockObject *obj)
{
	// The type id decides the cast, as static_cast itself checks nothing.
	if (obj->getTypeId() == MAPBLOCKOBJECT_TYPE_ITEM)
		return static_cast<ItemObject *>(obj)->createInventoryItem();
	return new MapBlockObjectItem(obj->getInventoryString());
}

PlayOutcome PlayRules::clickObject(Player &player, const toserver::ClickObject &m)
{
	PlayOutcome outcome;
	MapBlock *block = m_env.getMap()->getBlockNoCreateNoEx(m.blockpos);
	if (block == nullptr) {
		derr_server << "CLICK_OBJECT block not found" << std::endl;
		return outcome;
	}
	MapBlockObject *obj = block->m_objects.get(m.object_id);
	if (obj == nullptr) {
		derr_server << "CLICK_OBJECT object not found" << std::endl;
		return outcome;
	}
	// The button is looked at after the lookups, so a right click on a missing object is still
	// reported.
	if (m.button != toserver::OBJECT_BUTTON_LEFT)
		return outcome;

	InventoryList *main = player.inventory.getList("main");
	if (!m_settings.creative_mode && main != nullptr) {
		// Counts occupied slots, so a full list refuses the object even if its item could have
		// joined a stack.
		if (main->getUsedSlots() == main->getSize()) {
			dout_server << "Player inventory has no free space" << std::endl;
			return outcome;
		}
		InventoryItem *item = pickUpItemOf(obj);
		if (item == nullptr) {
			// Nothing could be given for it, so the object stays.
			derr_server << "CLICK_OBJECT object cannot be picked up" << std::endl;
			return outcome;
		}
		// addItem takes over the item and returns what did not fit, which is ours to delete;
		// deleting null does nothing.
		delete main->addItem(item);
		outcome.inventory_changed = true;
	}
	// The object goes last, once the item has been handed over, so the refusals above leave it in
	// the world.
	block->m_objects.remove(m.object_id);
	block->setChangedFlag();
	return outcome;
}

/*
	Digging and placing
*/

PlayOutcome PlayRules::clickGround(Player &player, const toserver::ClickGround &m)
{
	switch (m.action) {
	case toserver::GROUND_START_DIGGING:
	case toserver::GROUND_STOP_DIGGING:
		return PlayOutcome();
	case toserver::GROUND_DIGGING_COMPLETED:
		return finishDigging(player, m.p_under, m.item);
	case toserver::GROUND_PLACE:
		return placeItem(player, m.p_under, m.p_over, m.item);
	default:
		derr_server << "WARNING: Server: Invalid action " << (char)m.action << std::endl;
		return PlayOutcome();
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
	// The comparison keeps the sum below 65535. With 500 wear per dig, a tool at 65000 goes to
	// 65500; on the next dig 65500 is not below 65035, so it breaks.
	if (tool->getWear() < 65535 - prop.wear) {
		tool->setWear(tool->getWear() + prop.wear);
	} else {
		tool->setWear(65535);
		// The tool pointer must not be used after this.
		list->deleteItem(item_i);
	}
}

PlayOutcome PlayRules::finishDigging(Player &player, v3s16 p_under, u16 item_i)
{
	PlayOutcome outcome;
	Map &map = *m_env.getMap();
	MapNode n;
	try {
		n = map.getNode(p_under);
	} catch (InvalidPositionException &) {
		derr_server << "Server: Not finishing digging: Node not found" << std::endl;
		return outcome;
	}
	if (!content_diggable(n.d)) {
		derr_server << "Server: Not finishing digging: Node not diggable" << std::endl;
		return outcome;
	}
	if (m_guard != nullptr && !m_guard->mayDig(player, p_under, n.d)) {
		outcome.restored_for_actor.push_back({p_under, n});
		return outcome;
	}
	outcome.removed_nodes.push_back(p_under);

	if (!m_settings.creative_mode) {
		InventoryList *main = player.inventory.getList("main");
		InventoryItem *item = main ? main->getItem(item_i) : nullptr;
		if (ToolItem *tool = dynamic_cast<ToolItem *>(item))
			wearTool(main, item_i, tool, n.d);
		delete player.inventory.addItem("main", new MaterialItem(n.d, 1));
		outcome.inventory_changed = true;
	}

	map.removeNodeAndUpdate(p_under, outcome.modified_blocks);
	updateWaterPressureAround(p_under, outcome.modified_blocks);
	return outcome;
}

PlayOutcome PlayRules::placeItem(Player &player, v3s16 p_under, v3s16 p_over, u16 item_i)
{
	InventoryList *main = player.inventory.getList("main");
	if (main == nullptr)
		return PlayOutcome();
	InventoryItem *item = main->getItem(item_i);
	if (item == nullptr)
		return PlayOutcome();
	// Material items build nodes; whatever else is held becomes an object.
	if (MaterialItem *material = dynamic_cast<MaterialItem *>(item))
		return placeNode(player, p_under, p_over, item_i, material->getMaterial());
	return placeObject(player, p_over, item_i, item);
}

PlayOutcome PlayRules::placeNode(Player &player, v3s16 p_under, v3s16 p_over, u16 item_i,
		u8 material)
{
	PlayOutcome outcome;
	Map &map = *m_env.getMap();
	try {
		MapNode n2 = map.getNode(p_over);
		if (!content_buildable_to(n2.d))
			return outcome;
	} catch (InvalidPositionException &) {
		derr_server << "Server: Ignoring ADDNODE: Node not found" << std::endl;
		return outcome;
	}
	if (m_guard != nullptr && !m_guard->mayPlace(player, p_over, material)) {
		outcome.removed_for_actor.push_back(p_over);
		return outcome;
	}
	outcome.built = true;

	MapNode n;
	n.d = material;
	if (material == CONTENT_TORCH)
		n.pressure = packDir(p_under - p_over);
	outcome.added_nodes.push_back({p_over, n});

	if (!m_settings.creative_mode) {
		InventoryList *main = player.inventory.getList("main");
		InventoryItem *item = main->getItem(item_i);
		if (item->getCount() == 1)
			main->deleteItem(item_i);
		else
			item->remove(1);
		outcome.inventory_changed = true;
	}

	map.addNodeAndUpdate(p_over, n, outcome.modified_blocks);
	updateWaterPressureAround(p_over, outcome.modified_blocks);
	return outcome;
}

// The object an item becomes when placed at pos (relative to its block),
// owned by the caller; null when the item makes none.
static MapBlockObject *objectOfItem(InventoryItem *item, v3f pos, Player &player)
{
	if (MapBlockObjectItem *object_item = dynamic_cast<MapBlockObjectItem *>(item))
		return createObject(*object_item, pos, player.getYaw(), player.getPitch());
	dout_server << "Placing a miscellaneous item on map" << std::endl;
	std::ostringstream os(std::ios_base::binary);
	item->serialize(os);
	ItemObject *obj = new ItemObject(nullptr, -1, pos);
	obj->setItemString(os.str());
	dout_server << "Item string is \"" << os.str() << "\"" << std::endl;
	return obj;
}

PlayOutcome PlayRules::placeObject(Player &player, v3s16 p_over, u16 item_i, InventoryItem *item)
{
	PlayOutcome outcome;
	const v3s16 blockpos = getNodeBlockPos(p_over);
	MapBlock *block = getRealBlock(*m_env.getMap(), blockpos);
	if (block == nullptr) {
		derr_server << "Error while placing object: block not found" << std::endl;
		return outcome;
	}
	// Object positions count from the corner of their block. With blocks of 16 nodes, x = -3 lies
	// in block -1, whose corner is -16, so the object sits 13 nodes in.
	const v3f pos = intToFloat(p_over) - intToFloat(blockpos * MAP_BLOCKSIZE);
	std::unique_ptr<MapBlockObject> obj(objectOfItem(item, pos, player));
	if (!obj) {
		derr_server << "WARNING: item resulted in NULL object, "
			    << "not placing onto map" << std::endl;
		return outcome;
	}
	try {
		// Ownership passes to the block here. The inventory is touched only after this succeeds,
		// so a full block costs the player nothing.
		block->addObject(std::move(obj));
	} catch (ContainerFullException &) {
		// The block holds all the objects it can: the item stays where it is.
		derr_server << "Error while placing object: block has no room for objects"
			    << std::endl;
		return outcome;
	}
	dout_server << "Placed object" << std::endl;
	if (!m_settings.creative_mode) {
		// The whole slot goes, unlike in placeNode, which takes one from a stack.
		player.inventory.getList("main")->deleteItem(item_i);
		outcome.inventory_changed = true;
	}
	return outcome;
}

bool PlayRules::setNode(v3s16 p, u8 content, PlayOutcome &outcome)
{
	Map &map = *m_env.getMap();
	try {
		map.getNode(p);
	} catch (InvalidPositionException &) {
		return false;
	}
	if (content == CONTENT_AIR) {
		outcome.removed_nodes.push_back(p);
		map.removeNodeAndUpdate(p, outcome.modified_blocks);
	} else {
		MapNode n;
		n.d = content;
		// A torch set from outside rests on the node below it.
		if (content == CONTENT_TORCH)
			n.pressure = packDir(v3s16(0, -1, 0));
		outcome.added_nodes.push_back({p, n});
		map.addNodeAndUpdate(p, n, outcome.modified_blocks);
	}
	updateWaterPressureAround(p, outcome.modified_blocks);
	return true;
}

void PlayRules::updateWaterPressureAround(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks)
{
	MapVoxelManipulator v(m_env.getMap());
	v.m_disable_water_climb = m_settings.disable_water_climb;
	// The node and its direct surroundings, a cube of 3 by 3 by 3 nodes.
	VoxelArea area(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1));
	try {
		// Works on the manipulator's copy, so blitBack must follow to reach the map. It also runs
		// after the limit was hit, which keeps the part already worked out.
		v.updateAreaWaterPressure(area, m_flow_active_nodes);
	} catch (ProcessingLimitException &) {
		dstream << "Processing limit reached (1)" << std::endl;
	}
	v.blitBack(modified_blocks);
}

/*
	Signs and inventory actions
*/

// A sign text names any block it likes, so its refusals are rate-limited;
// the message does not say who sent it, so one limit holds for everyone.
static void refuseSignText(const char *why)
{
	limitedLine("sign text refused", derr_server) << "Error while setting sign text: " << why;
}

PlayOutcome PlayRules::signText(const toserver::SignText &m)
{
	PlayOutcome outcome;
	MapBlock *block = m_env.getMap()->getBlockNoCreateNoEx(m.blockpos);
	if (block == nullptr) {
		refuseSignText("block not found");
		return outcome;
	}
	MapBlockObject *obj = block->m_objects.get(m.object_id);
	if (obj == nullptr) {
		refuseSignText("object not found");
		return outcome;
	}
	// This test is what makes the cast to SignObject below valid.
	if (obj->getTypeId() != MAPBLOCKOBJECT_TYPE_SIGN) {
		refuseSignText("object is not a sign");
		return outcome;
	}
	static_cast<SignObject *>(obj)->setText(m.text);
	// The outcome stays empty: the new text is recorded in the block and no message is asked for.
	block->setChangedFlag();
	return outcome;
}

PlayOutcome PlayRules::inventoryAction(Player &player, const toserver::InventoryAction &m)
{
	PlayOutcome outcome;
	// The result of the action becomes the flag directly, so an action reported as changing
	// nothing causes no inventory message.
	outcome.inventory_changed =
			handleInventoryAction(&player.inventory, m.text, m_settings.creative_mode);
	return outcome;
}
