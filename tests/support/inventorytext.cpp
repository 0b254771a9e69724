/*
 * Turns an item into its serialized text and builds an inventory with the list names and sizes
 * tests expect.
 */
#include "inventorytext.h"

#include <sstream>

std::string textOf(InventoryItem *item)
{
	if (item == nullptr)
		return "";
	std::ostringstream os;
	item->serialize(os);
	return os.str();
}

Inventory playerInventory()
{
	Inventory inventory;
	inventory.addList("main", 32);
	inventory.addList("craft", 9);
	inventory.addList("craftresult", 1);
	return inventory;
}
