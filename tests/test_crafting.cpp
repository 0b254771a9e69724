/*
 * Checks which crafting grids give which results, how a move action is read from text and applied
 * to an inventory, and how the server handles an action that arrives from a client. Inventories
 * are compared as text through contents, so one string comparison also catches a change in a slot
 * the test didn't aim at. DrawnGrid turns a drawn pattern into nine items, either for the recipe
 * functions directly or to be handed to an inventory. The ArrivingAction tests run
 * handleInventoryAction and then fillCraftResult, so what they compare includes the result offered
 * after the action.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "crafting.h"
#include "mapnode.h"
#include "inventorytext.h"

namespace
{

// Every occupied slot of the inventory as "list slot=item", joined by "; ".
std::string contents(const Inventory &inventory)
{
	std::string text;
	// The fixed order of the lists makes the text comparable, as in "main 0=CraftItem Stick 4;
	// craft 4=MaterialItem 12 4". A list the inventory lacks is skipped.
	for (const char *name : {"main", "craft", "craftresult"}) {
		InventoryList *list = inventory.getList(name);
		for (u32 i = 0; list != nullptr && i < list->getSize(); i++) {
			if (InventoryItem *item = list->getItem(i))
				text += std::string(text.empty() ? "" : "; ") + name + " " +
					std::to_string(i) + "=" + textOf(item);
		}
	}
	return text;
}

// A grid drawn as "abc/def/ghi": "." empty, "|" a stick, T tree, W wood,
// C coalstone, S stone, M mese, G grass, P a pick; each stack holds count.
struct DrawnGrid {
	// The slashes are just for reading. Every other character fills the next cell, so a cell's
	// index is row * 3 + column: ".../.W./..." puts wood in cell 4.
	explicit DrawnGrid(const char *rows, u16 count = 1)
	{
		u32 cell = 0;
		for (const char *c = rows; *c != '\0'; c++) {
			if (*c == '/')
				continue;
			cells[cell++].reset(itemFor(*c, count));
		}
		// Catches a mistyped drawing, which would otherwise shift items into other cells.
		EXPECT_EQ(cell, 9u) << rows;
		for (u32 i = 0; i < 9; i++)
			items[i] = cells[i].get();
	}

	static InventoryItem *itemFor(char c, u16 count)
	{
		switch (c) {
		case '|': return new CraftItem("Stick", count);
		case 'T': return new MaterialItem(CONTENT_TREE, count);
		case 'W': return new MaterialItem(CONTENT_WOOD, count);
		case 'C': return new MaterialItem(CONTENT_COALSTONE, count);
		case 'S': return new MaterialItem(CONTENT_STONE, count);
		case 'M': return new MaterialItem(CONTENT_MESE, count);
		case 'G': return new MaterialItem(CONTENT_GRASS, count);
		// The pick ignores count, unlike the stacks.
		case 'P': return new ToolItem("WPick", 0);
		// "." ends up here, and so does a letter the switch doesn't know: both leave the cell
		// empty.
		default: return nullptr;
		}
	}

	// Puts the grid into the "craft" list of inventory.
	void fill(Inventory &inventory)
	{
		// Ownership passes to the inventory list, so the grid may be destroyed right after, as the
		// temporary in FillResult is. The cells are null from then on, and a second fill would
		// empty the slots instead.
		for (u32 i = 0; i < 9; i++)
			inventory.getList("craft")->changeItem(i, cells[i].release());
	}

	// Owns the items until fill hands them over; null is an empty cell.
	std::unique_ptr<InventoryItem> cells[9];
	// The same items as plain pointers, in the array form that getCraftResult and
	// checkItemCombination take.
	InventoryItem *items[9];
};

std::string craftResult(const char *rows, u16 count = 1)
{
	DrawnGrid grid(rows, count);
	// The caller owns the result, so it is held here to be freed. A grid that matches no recipe
	// comes out as "", as the table below expects.
	std::unique_ptr<InventoryItem> result(getCraftResult(grid.items));
	return textOf(result.get());
}

} // namespace

/*
	Crafting grids
*/

TEST(Crafting, RecipesMatchWhereverTheySitAndAlone)
{
	struct Case { const char *grid; const char *result; };
	// A result reads as kind, id and count: "MaterialItem 12 4" is four wood, 12 being
	// CONTENT_WOOD. A shape may sit anywhere but must be complete and alone. Coalstone over a
	// stick matches in cells 1 and 4, 5 and 8, or 0 and 3; side by side, upside down, diagonal or
	// with an extra item it gives nothing.
	const Case cases[] = {
		// One tree gives wood, in any slot, but only alone.
		{"T../.../...", "MaterialItem 12 4"},
		{".T./.../...", "MaterialItem 12 4"},
		{"..T/.../...", "MaterialItem 12 4"},
		{".../T../...", "MaterialItem 12 4"},
		{".../.T./...", "MaterialItem 12 4"},
		{".../..T/...", "MaterialItem 12 4"},
		{".../.../T..", "MaterialItem 12 4"},
		{".../.../.T.", "MaterialItem 12 4"},
		{".../.../..T", "MaterialItem 12 4"},
		{"T../.../..G", ""},
		{"T../.T./...", ""},
		{"T|./.../...", ""},
		// One wood gives sticks.
		{"W../.../...", "CraftItem Stick 4"},
		{".../.W./...", "CraftItem Stick 4"},
		{".../.../..W", "CraftItem Stick 4"},
		{"W../.../..P", ""},
		// Coalstone above a stick gives torches.
		{".C./.|./...", "MaterialItem 3 4"},
		{".../..C/..|", "MaterialItem 3 4"},
		{"C../|../...", "MaterialItem 3 4"},
		{"C|./.../...", ""},
		{"|../C../...", ""},
		{"C../|../|..", ""},
		{"C.G/|../...", ""},
		{"C../.|./...", ""},
		// Signs and picks fill the whole grid.
		{"WWW/WWW/.|.", "MBOItem Sign|"},
		{"WWW/WWW/G|.", ""},
		{"WWW/WW./.|.", ""},
		{"WWW/WWW/|..", ""},
		{"WWW/.|./.|.", "ToolItem WPick 0"},
		{"WWW/|../|..", ""},
		{"WWW/.|./.|G", ""},
		{"SSS/.|./.|.", "ToolItem STPick 0"},
		{"SSS/.|./...", ""},
		{"SWS/.|./.|.", ""},
		{"MMM/.|./.|.", "ToolItem MesePick 0"},
		{"MMM/.|./.S.", ""},
		{"MMM/.T./.|.", ""},
		// Nothing, or things no recipe uses.
		{".../.../...", ""},
		{"G../.../...", ""},
		{"|../.../...", ""},
		{"P../.../...", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.grid);
		EXPECT_EQ(craftResult(c.grid), c.result);
	}
}

TEST(Crafting, StacksOfAnySizeMatch)
{
	// Matching goes by the kind of item and not by how many there are: 50 wood still offer the 4
	// sticks of a single craft.
	EXPECT_EQ(craftResult(".../.W./...", 50), "CraftItem Stick 4");
	EXPECT_EQ(craftResult("MMM/.|./.|.", 99), "ToolItem MesePick 0");
}

TEST(Crafting, EmptyGridOrPatternMatchesNothing)
{
	DrawnGrid empty(".../.../...");
	DrawnGrid wood("W../.../...");
	// Default-built specs stand for empty cells, so this pattern asks for nothing.
	ItemSpec nothing[9];
	ItemSpec one_wood[9];
	one_wood[4] = ItemSpec(ITEM_MATERIAL, CONTENT_WOOD);
	EXPECT_FALSE(checkItemCombination(empty.items, one_wood));
	EXPECT_FALSE(checkItemCombination(wood.items, nothing));
	// Two empty sides agree in every cell, yet this has to be false; otherwise a blank pattern
	// would match a blank grid.
	EXPECT_FALSE(checkItemCombination(empty.items, nothing));
	// The wood lies in cell 0 and the pattern has it in cell 4: the position within the grid
	// doesn't count, just the shape.
	EXPECT_TRUE(checkItemCombination(wood.items, one_wood));

	ItemSpec sticks[9];
	sticks[0] = ItemSpec(ITEM_CRAFT, "Stick");
	DrawnGrid stick(".../.../..|");
	EXPECT_TRUE(checkItemCombination(stick.items, sticks));
	EXPECT_FALSE(checkItemCombination(wood.items, sticks));
}

TEST(Crafting, FillResult)
{
	Inventory inventory = playerInventory();
	DrawnGrid("WWW/.|./.|.").fill(inventory);
	fillCraftResult(&inventory);
	EXPECT_EQ(textOf(inventory.getList("craftresult")->getItem(0)), "ToolItem WPick 0");

	// Takes away the lower stick of the pick. The refill must then clear the pick offered before,
	// as it could otherwise still be taken.
	inventory.getList("craft")->deleteItem(7);
	fillCraftResult(&inventory);
	EXPECT_EQ(inventory.getList("craftresult")->getItem(0), nullptr);

	Inventory without_grid;
	// A leftover result with no craft list behind it must be cleared too.
	without_grid.addList("craftresult", 1)->changeItem(0, new CraftItem("Stick", 4));
	fillCraftResult(&without_grid);
	EXPECT_EQ(without_grid.getList("craftresult")->getUsedSlots(), 0u);

	// A short grid reads as empty cells; a result with no room is dropped.
	Inventory small_grid;
	// The one slot holds the tree and the other eight cells count as empty, so this equals the
	// drawing "T../.../...".
	small_grid.addList("craft", 1)->changeItem(0, new MaterialItem(CONTENT_TREE, 1));
	small_grid.addList("craftresult", 1);
	fillCraftResult(&small_grid);
	EXPECT_EQ(textOf(small_grid.getList("craftresult")->getItem(0)), "MaterialItem 12 4");
	small_grid.addList("craftresult", 0);
	// There is no slot to put the result in; the point is that the call returns normally.
	fillCraftResult(&small_grid);
	Inventory without_result;
	without_result.addList("craft", 9);
	fillCraftResult(&without_result);
	EXPECT_EQ(without_result.getList("craft")->getUsedSlots(), 0u);
}

/*
	Move actions
*/

TEST(MoveAction, Reading)
{
	struct Case { const char *text; u16 count; const char *from; s16 from_i; const char *to; s16 to_i; };
	// Fields are split at single spaces. A number is read up to its first non-digit, so "12abc" is
	// 12 and "x" is 0, and is then clamped to its type: 70000 becomes 65535 in count, 40000
	// becomes 32767 in an index, and a count of -1 becomes 0. Missing fields are empty or 0. In
	// the last row the double space makes an empty from_name, so "main" is read as from_i (0), "2"
	// as to_name and the second "main" as to_i (0).
	const Case cases[] = {
		{"Move 3 main 0 main 5", 3, "main", 0, "main", 5},
		{"Move x main 0 main 5", 0, "main", 0, "main", 5},
		{"Move 12abc craft 4x craftresult -2", 12, "craft", 4, "craftresult", -2},
		{"Move 70000 main 40000 main -40000", 65535, "main", 32767, "main", -32768},
		{"Move -1 main 99999999999999999999 main 1", 0, "main", 32767, "main", 1},
		{"Move 3 main", 3, "main", 0, "", 0},
		{"Move ", 0, "", 0, "", 0},
		{"Move", 0, "", 0, "", 0},
		{"Move 1  main 2 main 3", 1, "", 0, "2", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::istringstream is(c.text);
		std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
		ASSERT_NE(action, nullptr);
		// The type has to be certain before the downcast below, and a wrong type ends the test
		// here.
		ASSERT_EQ(action->getType(), IACTION_MOVE);
		const IMoveAction &move = static_cast<IMoveAction &>(*action);
		EXPECT_EQ(move.count, c.count);
		EXPECT_EQ(move.from_name, c.from);
		EXPECT_EQ(move.from_i, c.from_i);
		EXPECT_EQ(move.to_name, c.to);
		EXPECT_EQ(move.to_i, c.to_i);
	}
	// The action word is matched with its case, and an unknown or absent one gives null instead of
	// an action.
	for (const char *text : {"", "move 1 main 0 main 1", "Take 1 main 0 main 1"}) {
		SCOPED_TRACE(text);
		std::istringstream is(text);
		EXPECT_EQ(InventoryAction::deSerialize(is), nullptr);
	}
}

TEST(MoveAction, TextForm)
{
	IMoveAction move;
	move.count = 0;
	move.from_name = "main";
	move.from_i = 3;
	move.to_name = "craft";
	move.to_i = 4;
	std::ostringstream os;
	move.serialize(os);
	// The order of the fields is the one deSerialize reads, with no space or line end after the
	// last. A count of 0 is written as it is, since it stands for the whole stack.
	EXPECT_EQ(os.str(), "Move 0 main 3 craft 4");
}

TEST(MoveAction, Apply)
{
	const char *untouched =
		"main 0=MaterialItem 12 50; main 1=MaterialItem 12 90; main 2=ToolItem WPick 0";
	struct Case { const char *action; const char *after; };
	// A count of 0 moves the whole stack. Equal items merge up to 99: 50 + 90 = 140 gives 99 and
	// 41, and moving just 20 ends the same way because 20 + 90 is over 99 too. An exchange takes
	// whole stacks whatever the count, so "Move 10" onto the pick moves all 50.
	const Case cases[] = {
		{"Move 0 main 0 main 3", "main 1=MaterialItem 12 90; main 2=ToolItem WPick 0; main 3=MaterialItem 12 50"},
		{"Move 20 main 0 main 3", "main 0=MaterialItem 12 30; main 1=MaterialItem 12 90; main 2=ToolItem WPick 0; main 3=MaterialItem 12 20"},
		{"Move 5 main 0 main 1", "main 0=MaterialItem 12 45; main 1=MaterialItem 12 95; main 2=ToolItem WPick 0"},
		{"Move 3 main 1 main 0", "main 0=MaterialItem 12 53; main 1=MaterialItem 12 87; main 2=ToolItem WPick 0"},
		// Overflowing the destination leaves the full stack in the source.
		{"Move 0 main 0 main 1", "main 0=MaterialItem 12 99; main 1=MaterialItem 12 41; main 2=ToolItem WPick 0"},
		{"Move 20 main 0 main 1", "main 0=MaterialItem 12 99; main 1=MaterialItem 12 41; main 2=ToolItem WPick 0"},
		// Onto something else the two slots exchange.
		{"Move 0 main 0 main 2", "main 0=ToolItem WPick 0; main 1=MaterialItem 12 90; main 2=MaterialItem 12 50"},
		{"Move 10 main 0 main 2", "main 0=ToolItem WPick 0; main 1=MaterialItem 12 90; main 2=MaterialItem 12 50"},
		{"Move 0 main 2 craft 8", "main 0=MaterialItem 12 50; main 1=MaterialItem 12 90; craft 8=ToolItem WPick 0"},
		{"Move 0 main 0 craft 0", "main 1=MaterialItem 12 90; main 2=ToolItem WPick 0; craft 0=MaterialItem 12 50"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.action);
		Inventory inventory = playerInventory();
		inventory.getList("main")->changeItem(0, new MaterialItem(12, 50));
		inventory.getList("main")->changeItem(1, new MaterialItem(12, 90));
		inventory.getList("main")->changeItem(2, new ToolItem("WPick", 0));
		// Confirms the starting state, so that a mismatch after the action can be blamed on the
		// action.
		ASSERT_EQ(contents(inventory), untouched);
		std::istringstream is(c.action);
		std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
		action->apply(&inventory);
		EXPECT_EQ(contents(inventory), c.after);
	}
}

TEST(MoveAction, RefusedMovesChangeNothing)
{
	// Covers a slot moved onto itself, an empty source, indexes outside a list (main has slots 0
	// to 31) and lists that don't exist. The index 40000 is clamped to 32767 while being read and
	// is still out of range.
	const char *refused[] = {
		"Move 0 main 0 main 0",
		"Move 5 main 0 main 0",
		"Move 0 main 3 main 0",
		"Move 0 main 32 main 0",
		"Move 0 main -1 main 0",
		"Move 0 main 0 main 32",
		"Move 0 main 0 main -5",
		"Move 0 main 0 craftresult 1",
		"Move 0 nowhere 0 main 3",
		"Move 0 main 0 nowhere 0",
		"Move 0 main 40000 main 0",
	};
	for (const char *text : refused) {
		SCOPED_TRACE(text);
		Inventory inventory = playerInventory();
		inventory.getList("main")->changeItem(0, new MaterialItem(12, 50));
		std::istringstream is(text);
		std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
		testing::internal::CaptureStderr();
		action->apply(&inventory);
		// The whole of stderr is compared, so a refusal must print this one line and nothing else.
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
				"virtual void IMoveAction::apply(Inventory*): Operation not allowed\n");
		EXPECT_EQ(contents(inventory), "main 0=MaterialItem 12 50");
	}
}

// Stacks above the limit can come in from text; moving them loses nothing.
TEST(MoveAction, StacksAboveLimitKeepTheirTotal)
{
	struct Case { const char *action; const char *after; };
	// The total is 150 + 60 = 210, and filling one slot to 99 leaves 111 for the other. In the
	// third row the destination is already over 99, so the stacks change places. A move to an
	// empty slot carries all 150, the limit notwithstanding.
	const Case cases[] = {
		{"Move 100 main 0 main 1", "main 0=CraftItem Stick 99; main 1=CraftItem Stick 111"},
		{"Move 0 main 0 main 1", "main 0=CraftItem Stick 99; main 1=CraftItem Stick 111"},
		{"Move 0 main 1 main 0", "main 0=CraftItem Stick 60; main 1=CraftItem Stick 150"},
		{"Move 0 main 0 main 2", "main 1=CraftItem Stick 60; main 2=CraftItem Stick 150"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.action);
		Inventory inventory = playerInventory();
		inventory.getList("main")->changeItem(0, new CraftItem("Stick", 150));
		inventory.getList("main")->changeItem(1, new CraftItem("Stick", 60));
		std::istringstream is(c.action);
		std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
		action->apply(&inventory);
		EXPECT_EQ(contents(inventory), c.after);
	}
}

/*
	Actions as the server applies them
*/

class ArrivingAction : public testing::Test
{
protected:
	// A grid of wood stacks offering sticks, as the client last saw it.
	void SetUp() override
	{
		inventory = playerInventory();
		inventory.getList("craft")->changeItem(4, new MaterialItem(CONTENT_WOOD, 5));
		// Computes the offer before an action arrives; a take is handled according to what
		// craftresult holds at that moment.
		fillCraftResult(&inventory);
		ASSERT_EQ(contents(inventory), "craft 4=MaterialItem 12 5; craftresult 0=CraftItem Stick 4");
	}

	// Applies text as the server would and recomputes the result, as
	// sending the inventory does.
	bool arrive(const std::string &text, bool creative_mode = false)
	{
		testing::internal::CaptureStderr();
		// True also for moves that were refused or not applied; false in creative mode and for
		// text that can't be read.
		bool send = handleInventoryAction(&inventory, text, creative_mode);
		log = testing::internal::GetCapturedStderr();
		fillCraftResult(&inventory);
		return send;
	}

	Inventory inventory;
	// What the last arrive call wrote to stderr; each call replaces it.
	std::string log;
};

TEST_F(ArrivingAction, TakingTheResultConsumesTheGrid)
{
	EXPECT_TRUE(arrive("Move 0 craftresult 0 main 0"));
	EXPECT_EQ(log, "TOSERVER_INVENTORY_ACTION: data=Move 0 craftresult 0 main 0\n");
	// One wood is used up, 5 to 4, and the four that remain offer the next 4 sticks at once.
	EXPECT_EQ(contents(inventory), "main 0=CraftItem Stick 4; craft 4=MaterialItem 12 4; "
				       "craftresult 0=CraftItem Stick 4");
}

TEST_F(ArrivingAction, TakingPartOfTheResultSendsTheRestToMain)
{
	EXPECT_TRUE(arrive("Move 2 craftresult 0 craft 0"));
	// Two sticks go to craft 0, the other two to main, and the wood drops from 5 to 3. Sticks
	// beside wood match no recipe, so craftresult is empty afterwards.
	EXPECT_EQ(contents(inventory), "main 0=CraftItem Stick 2; craft 0=CraftItem Stick 2; "
				       "craft 4=MaterialItem 12 3");
}

TEST_F(ArrivingAction, RefusedTakeStillConsumesAndFillsMain)
{
	// Slot 99 doesn't exist, so the move itself is refused. The wood is still used and all 4
	// sticks land in main 0.
	EXPECT_TRUE(arrive("Move 0 craftresult 0 main 99"));
	EXPECT_NE(log.find("Operation not allowed"), std::string::npos);
	EXPECT_EQ(contents(inventory), "main 0=CraftItem Stick 4; craft 4=MaterialItem 12 4; "
				       "craftresult 0=CraftItem Stick 4");
}

TEST_F(ArrivingAction, GridThatOffersNothingIsNotConsumed)
{
	inventory.getList("craft")->changeItem(0, new MaterialItem(CONTENT_GRASS, 1));
	// Needed so that craftresult is already empty when the action arrives; grass beside the wood
	// matches no recipe.
	fillCraftResult(&inventory);
	EXPECT_TRUE(arrive("Move 0 craftresult 0 main 0"));
	EXPECT_EQ(contents(inventory), "craft 0=MaterialItem 1 1; craft 4=MaterialItem 12 5");
}

TEST_F(ArrivingAction, ResultThatDoesNotFitInMainIsLost)
{
	InventoryList *main_list = inventory.getList("main");
	// Picks in all 32 slots leave no empty place and no stick stack to merge with. Of the 4 sticks
	// one goes to craft 0 and the other three are gone.
	for (u32 i = 0; i < main_list->getSize(); i++)
		main_list->changeItem(i, new ToolItem("WPick", 0));
	EXPECT_TRUE(arrive("Move 1 craftresult 0 craft 0"));
	EXPECT_EQ(textOf(inventory.getList("craft")->getItem(0)), "CraftItem Stick 1");
	EXPECT_EQ(textOf(inventory.getList("craft")->getItem(4)), "MaterialItem 12 4");
	EXPECT_EQ(inventory.getList("craftresult")->getItem(0), nullptr);
	EXPECT_EQ(main_list->getUsedSlots(), 32u);
}

TEST_F(ArrivingAction, MovesIntoTheResultAreNotApplied)
{
	inventory.getList("main")->changeItem(0, new CraftItem("Stick", 1));
	EXPECT_TRUE(arrive("Move 0 main 0 craftresult 0"));
	// Had the move been applied, the stick would have left main 0. Both slots stay as they were.
	EXPECT_EQ(contents(inventory), "main 0=CraftItem Stick 1; craft 4=MaterialItem 12 5; "
				       "craftresult 0=CraftItem Stick 4");
}

TEST_F(ArrivingAction, OtherMovesAreApplied)
{
	EXPECT_TRUE(arrive("Move 0 craft 4 main 7"));
	// With the wood out of the grid, the recomputed result is empty as well.
	EXPECT_EQ(contents(inventory), "main 7=MaterialItem 12 5");
	// main 0 is empty, so this move is refused, yet the inventory is still to be sent.
	EXPECT_TRUE(arrive("Move 0 main 0 main 1"));
	EXPECT_NE(log.find("Operation not allowed"), std::string::npos);
}

TEST_F(ArrivingAction, CreativeModeIgnoresActions)
{
	EXPECT_FALSE(arrive("Move 0 craftresult 0 main 0", true));
	EXPECT_EQ(log, "TOSERVER_INVENTORY_ACTION: ignoring in creative mode\n");
	// The take has no effect on either side: no wood is used and no sticks are given.
	EXPECT_EQ(contents(inventory), "craft 4=MaterialItem 12 5; craftresult 0=CraftItem Stick 4");
}

TEST_F(ArrivingAction, UnreadableTextIsReported)
{
	EXPECT_FALSE(arrive("Drop 1 main 0"));
	// The text is logged before it is parsed, so an action that can't be read still shows up in
	// the log.
	EXPECT_EQ(log, "TOSERVER_INVENTORY_ACTION: data=Drop 1 main 0\n"
		       "TOSERVER_INVENTORY_ACTION: InventoryAction::deSerialize() returned NULL\n");
	// The length is given because the text begins with a NUL byte and would otherwise be empty.
	EXPECT_FALSE(arrive(std::string("\0\xff", 2)));
	EXPECT_EQ(contents(inventory), "craft 4=MaterialItem 12 5; craftresult 0=CraftItem Stick 4");
}
