// Crafting: the 3x3 grid "craft" of a player's inventory offers, in its
// one-slot list "craftresult", what a fixed table of recipes makes of it;
// taking the result out consumes the grid. Also the rule by which the server
// applies the inventory actions that clients send.
//
// Grids and patterns are 9 cells, row by row: cell = 3 * row + column.
// Nothing here locks: the server calls in with its environment lock held.
#pragma once

#include <string>

#include "inventory.h"

enum ItemSpecType { ITEM_NONE = 0, ITEM_MATERIAL = 1, ITEM_CRAFT = 2 };

// One cell of a recipe pattern: must be empty, or hold a material of content
// num, or a crafted thing of subname name. Counts never matter.
struct ItemSpec {
	ItemSpec() = default;
	ItemSpec(ItemSpecType a_type, u16 a_num) : type(a_type), num(a_num) {}
	ItemSpec(ItemSpecType a_type, std::string a_name) : type(a_type), name(std::move(a_name)) {}

	ItemSpecType type = ITEM_NONE;
	std::string name;
	u16 num = 0;
};

// Whether the grid (9 items, null for empty) matches the pattern (9 specs)
// anywhere: the box around the grid's occupied cells must equal the box
// around the pattern's non-empty cells, cell by cell. An empty grid or an
// empty pattern matches nothing.
bool checkItemCombination(InventoryItem *const *items, const ItemSpec *specs);

// What the first matching recipe makes of the grid (9 items), owned by the
// caller; null when no recipe matches.
InventoryItem *getCraftResult(InventoryItem *const *items);

// Empties "craftresult" and puts into it what the "craft" grid offers. Does
// nothing without a "craftresult" list; leaves it empty without "craft".
// Called before every send of a player's inventory.
void fillCraftResult(Inventory *inventory);

// Applies an inventory action that a client sent as text to its player's
// inventory, writing the server's log lines to dstream. Moves out of
// "craftresult" consume the grid and send what is left of the result into
// "main"; moves into "craftresult" are not applied. Returns whether the
// inventory must be sent back: false in creative mode, where actions are
// ignored, and for a text that does not read as an action.
bool handleInventoryAction(Inventory *inventory, const std::string &action_text,
		bool creative_mode);
