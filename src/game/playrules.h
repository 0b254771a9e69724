// The rules of play: what a joined player's interaction commands do to the
// world and to the player's inventory. Clicking an object picks it up,
// digging removes a node and wears the tool, placing builds a node (also
// into water) or an object, a sign takes a new text and inventory actions
// move things and craft.
//
// A rule takes a decoded message, the player and the environment, changes
// them and returns what the server must send because of it; it sends
// nothing itself and takes no lock. The server calls in with its
// environment lock held. Refused commands are reported with a line on the
// server's output streams, as they always were, and change nothing. A
// guard (playguard.h), when given, may refuse a dig or a node placement
// before it changes anything; the outcome then puts the actor's view right.
#pragma once

#include <map>
#include <vector>

#include "environment.h"
#include "mapnode.h"
#include "playguard.h"
#include "player.h"
#include "protocol.h"
#include "voxel.h"

class MapBlock;

// The settings the rules obey.
struct PlaySettings {
	// Nothing is taken from or given to inventories; objects clicked are
	// removed without entering one.
	bool creative_mode = false;
	// Passed on to the water pressure update around a changed node.
	bool disable_water_climb = false;
};

// What a rule asks the server to send, and to whom.
struct PlayOutcome {
	struct AddedNode {
		v3s16 pos;
		MapNode node;
	};
	// TOCLIENT_REMOVENODE to every joined client but the actor, who has
	// removed the node already.
	std::vector<v3s16> removed_nodes;
	// TOCLIENT_ADDNODE to every peer, the actor included, in the actor's
	// serialization version.
	std::vector<AddedNode> added_nodes;
	// A refused dig: TOCLIENT_ADDNODE to the actor alone, in its version,
	// with the node its view has removed already.
	std::vector<AddedNode> restored_for_actor;
	// A refused placement: TOCLIENT_REMOVENODE to the actor alone, whose
	// view has built the node already.
	std::vector<v3s16> removed_for_actor;
	// The actor's inventory changed: TOCLIENT_INVENTORY to the actor, after
	// the node messages.
	bool inventory_changed = false;
	// The actor placed a node: its block sending holds back for a while.
	bool built = false;
	// The blocks whose nodes changed. They are left for the block sending
	// as they are: the clients learn of the change through the node
	// messages.
	std::map<v3s16, MapBlock *> modified_blocks;
};

class PlayRules
{
public:
	// Changes to water wake its nodes into flow_active_nodes, which the
	// server's water step consumes. guard may be null: nothing is refused.
	PlayRules(Environment &env, ActiveNodes &flow_active_nodes,
			const PlaySettings &settings, PlayGuard *guard = nullptr);

	// TOSERVER_CLICK_OBJECT: a left click picks the object up into "main"
	// (refused while "main" is full); a right click does nothing.
	PlayOutcome clickObject(Player &player, const toserver::ClickObject &m);
	// TOSERVER_CLICK_GROUND: finished digging and placing; starting and
	// stopping to dig do nothing on the server.
	PlayOutcome clickGround(Player &player, const toserver::ClickGround &m);
	// TOSERVER_SIGNTEXT: the sign keeps the first 50 characters.
	PlayOutcome signText(const toserver::SignText &m);
	// TOSERVER_INVENTORY_ACTION: the move and crafting rule of crafting.h.
	PlayOutcome inventoryAction(Player &player, const toserver::InventoryAction &m);
	// A node set by the server itself (a plugin's set_node): built as a
	// placement builds it, air removed as a dig removes it, with light and
	// water updated. With no actor, removed_nodes go to every joined
	// client and added_nodes in each client's own version. False where the
	// block is not loaded; nothing is changed then.
	bool setNode(v3s16 p, u8 content, PlayOutcome &outcome);

private:
	PlayOutcome finishDigging(Player &player, v3s16 p_under, u16 item_i);
	PlayOutcome placeItem(Player &player, v3s16 p_under, v3s16 p_over, u16 item_i);
	PlayOutcome placeNode(Player &player, v3s16 p_under, v3s16 p_over, u16 item_i, u8 material);
	PlayOutcome placeObject(Player &player, v3s16 p_over, u16 item_i, InventoryItem *item);
	void updateWaterPressureAround(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks);

	Environment &m_env;
	ActiveNodes &m_flow_active_nodes;
	PlaySettings m_settings;
	PlayGuard *m_guard;
};
