#include "crafting.h"

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "debug.h"
#include "mapnode.h"

namespace
{

// The rows and columns spanned by some cells of a 3x3 grid.
struct CellBox {
	s32 min_row = 3, max_row = -1;
	s32 min_col = 3, max_col = -1;

	void include(s32 cell)
	{
		s32 row = cell / 3, col = cell % 3;
		min_row = std::min(min_row, row);
		max_row = std::max(max_row, row);
		min_col = std::min(min_col, col);
		max_col = std::max(max_col, col);
	}
	bool empty() const { return max_row < 0; }
	s32 height() const { return max_row - min_row + 1; }
	s32 width() const { return max_col - min_col + 1; }
	s32 cell(s32 row, s32 col) const { return 3 * (min_row + row) + min_col + col; }
};

bool cellMatches(InventoryItem *item, const ItemSpec &spec)
{
	switch (spec.type) {
	case ITEM_NONE:
		return item == nullptr;
	case ITEM_MATERIAL:
		return item != nullptr && std::string(item->getName()) == "MaterialItem" &&
		       static_cast<MaterialItem *>(item)->getMaterial() == spec.num;
	case ITEM_CRAFT:
		return item != nullptr && std::string(item->getName()) == "CraftItem" &&
		       static_cast<CraftItem *>(item)->getSubName() == spec.name;
	}
	ASSERT(!"ItemSpec of an unknown type");
	return false;
}

typedef std::array<ItemSpec, 9> Pattern;

struct Recipe {
	Pattern pattern;
	// What a match makes: a clone of this.
	std::unique_ptr<InventoryItem> result;
};

// A pattern drawn as three rows of three cells separated by "/": "." is an
// empty cell, "|" a stick, and a letter a material: T tree, W wood,
// C coalstone, S stone, M mese.
Pattern drawnPattern(const char *rows)
{
	Pattern pattern;
	u32 cell = 0;
	for (const char *c = rows; *c != '\0'; c++) {
		switch (*c) {
		case '/':
			continue;
		case '.':
			break;
		case '|':
			pattern[cell] = ItemSpec(ITEM_CRAFT, "Stick");
			break;
		case 'T':
			pattern[cell] = ItemSpec(ITEM_MATERIAL, CONTENT_TREE);
			break;
		case 'W':
			pattern[cell] = ItemSpec(ITEM_MATERIAL, CONTENT_WOOD);
			break;
		case 'C':
			pattern[cell] = ItemSpec(ITEM_MATERIAL, CONTENT_COALSTONE);
			break;
		case 'S':
			pattern[cell] = ItemSpec(ITEM_MATERIAL, CONTENT_STONE);
			break;
		case 'M':
			pattern[cell] = ItemSpec(ITEM_MATERIAL, CONTENT_MESE);
			break;
		default:
			ASSERT(!"unknown cell in a drawn pattern");
		}
		cell++;
	}
	ASSERT(cell == 9);
	return pattern;
}

std::vector<Recipe> makeRecipes()
{
	std::vector<Recipe> table;
	auto add = [&table](const char *rows, InventoryItem *result) {
		table.push_back(Recipe{drawnPattern(rows), std::unique_ptr<InventoryItem>(result)});
	};
	add("T../.../...", new MaterialItem(CONTENT_WOOD, 4));
	add("W../.../...", new CraftItem("Stick", 4));
	add("WWW/WWW/.|.", new MapBlockObjectItem("Sign"));
	add("C../|../...", new MaterialItem(CONTENT_TORCH, 4));
	add("WWW/.|./.|.", new ToolItem("WPick", 0));
	add("SSS/.|./.|.", new ToolItem("STPick", 0));
	add("MMM/.|./.|.", new ToolItem("MesePick", 0));
	return table;
}

// The recipes in the order they are tried; the first match wins.
const std::vector<Recipe> &recipes()
{
	static const std::vector<Recipe> table = makeRecipes();
	return table;
}

// Taking the result consumes the grid first, so a move of the result that is
// then refused still uses up the materials, and the result goes to "main".
// A grid that offers nothing is left alone.
void takeCraftResult(Inventory *inventory, IMoveAction &move)
{
	InventoryList *result = inventory->getList("craftresult");
	InventoryList *grid = inventory->getList("craft");
	bool has_result = result != nullptr && result->getItem(0) != nullptr;
	if (grid != nullptr && has_result)
		grid->decrementMaterials(move.count == 0 ? 1 : move.count);

	move.apply(inventory);

	InventoryList *main_list = inventory->getList("main");
	if (main_list != nullptr && result != nullptr && result->getItem(0) != nullptr)
		delete main_list->addItem(result->changeItem(0, nullptr));
}

} // namespace

bool checkItemCombination(InventoryItem *const *items, const ItemSpec *specs)
{
	CellBox grid_box, pattern_box;
	for (s32 cell = 0; cell < 9; cell++) {
		if (items[cell] != nullptr)
			grid_box.include(cell);
		if (specs[cell].type != ITEM_NONE)
			pattern_box.include(cell);
	}
	if (grid_box.empty() || pattern_box.empty())
		return false;
	if (grid_box.width() != pattern_box.width() || grid_box.height() != pattern_box.height())
		return false;
	for (s32 row = 0; row < grid_box.height(); row++) {
		for (s32 col = 0; col < grid_box.width(); col++) {
			if (!cellMatches(items[grid_box.cell(row, col)], specs[pattern_box.cell(row, col)]))
				return false;
		}
	}
	return true;
}

InventoryItem *getCraftResult(InventoryItem *const *items)
{
	for (const Recipe &recipe : recipes()) {
		if (checkItemCombination(items, recipe.pattern.data()))
			return recipe.result->clone();
	}
	return nullptr;
}

void fillCraftResult(Inventory *inventory)
{
	InventoryList *result = inventory->getList("craftresult");
	if (result == nullptr)
		return;
	result->clearItems();
	InventoryList *grid = inventory->getList("craft");
	if (grid == nullptr)
		return;
	InventoryItem *items[9];
	for (u32 cell = 0; cell < 9; cell++)
		items[cell] = grid->getItem(cell);
	InventoryItem *made = getCraftResult(items);
	if (made != nullptr)
		delete result->addItem(made);
}

bool handleInventoryAction(Inventory *inventory, const std::string &action_text,
		bool creative_mode)
{
	if (creative_mode) {
		dstream << "TOSERVER_INVENTORY_ACTION: ignoring in creative mode" << std::endl;
		return false;
	}
	dstream << "TOSERVER_INVENTORY_ACTION: data=" << action_text << std::endl;
	std::istringstream is(action_text);
	std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
	if (!action) {
		dstream << "TOSERVER_INVENTORY_ACTION: "
			<< "InventoryAction::deSerialize() returned NULL" << std::endl;
		return false;
	}
	if (action->getType() == IACTION_MOVE) {
		IMoveAction &move = static_cast<IMoveAction &>(*action);
		if (move.from_name == "craftresult") {
			takeCraftResult(inventory, move);
			return true;
		}
		if (move.to_name == "craftresult")
			return true;
	}
	action->apply(inventory);
	return true;
}
