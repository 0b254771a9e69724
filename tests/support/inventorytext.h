// Shared helpers of the inventory and crafting tests.
#pragma once

#include <string>

#include "inventory.h"

// The text form of an item; "" for none.
std::string textOf(InventoryItem *item);

// The lists of a player: "main" 32, "craft" 9, "craftresult" 1.
Inventory playerInventory();
