/*
 * Checks the inventory from the bottom up: single items, then lists of slots, then named lists in
 * an inventory, with the text form as the common yardstick. Most state is compared as text through
 * the small helpers below, so a failure shows the slot contents. Items handed to addItem or
 * changeItem pass to the list, and what those calls return belongs to the caller, hence the
 * unique_ptr around results. Bad text must end in a SerializationError, while wrong stack
 * arithmetic by the program must trip an assertion.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "inventory.h"
#include "inventorytext.h"

namespace
{

// The text form of slot i, "" when it is empty.
std::string slotText(const InventoryList &list, u32 i)
{
	// An index past the end also gives "", since getItem returns null there too; tests that care
	// about the difference check getSize.
	return textOf(list.getItem(i));
}

// The caller owns the result. Text after the item is left unread and dropped with the stream, and
// a SerializationError passes through to the test.
std::unique_ptr<InventoryItem> readItem(const std::string &text)
{
	std::istringstream is(text);
	return std::unique_ptr<InventoryItem>(InventoryItem::deSerialize(is));
}

std::string serialized(const InventoryList &list)
{
	std::ostringstream os;
	list.serialize(os);
	return os.str();
}

std::string serialized(const Inventory &inventory)
{
	std::ostringstream os;
	inventory.serialize(os);
	return os.str();
}

// What message the reading of text throws, "" when it reads.
template <typename Reader> std::string readError(Reader &reader, const std::string &text)
{
	// The reader is the caller's own object, so after an error the test can still look at what had
	// been read up to that point.
	std::istringstream is(text);
	try {
		reader.deSerialize(is);
	} catch (SerializationError &e) {
		// The message is copied into the returned string before the exception object goes away.
		return e.what();
	}
	return "";
}

} // namespace

/*
	Items
*/

TEST(InventoryItem, TextFormsRoundTrip)
{
	struct Case { InventoryItem *item; const char *text; const char *label; };
	// The table holds bare pointers; each one gets its owner in the loop below, so every row must
	// be visited exactly once.
	const Case cases[] = {
		{new MaterialItem(2, 10), "MaterialItem 2 10", "10"},
		{new MaterialItem(12, 5), "MaterialItem 12 5", "5"},
		{new CraftItem("Stick", 4), "CraftItem Stick 4", "4"},
		{new ToolItem("STPick", 32000), "ToolItem STPick 32000", ""},
		{new MapBlockObjectItem("Sign Hello"), "MBOItem Sign Hello|", ""},
		{new MapBlockObjectItem("Rat"), "MBOItem Rat|", ""},
		{new MapBlockObjectItem("ItemObj MaterialItem 0 1"), "MBOItem ItemObj MaterialItem 0 1|", "obj"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::unique_ptr<InventoryItem> item(c.item);
		EXPECT_EQ(textOf(item.get()), c.text);
		EXPECT_EQ(item->getText(), c.label);
		// Reading and writing are checked against the same literal, so an error made alike in both
		// directions still shows.
		std::unique_ptr<InventoryItem> read = readItem(c.text);
		EXPECT_STREQ(read->getName(), item->getName());
		EXPECT_EQ(read->getCount(), item->getCount());
		EXPECT_EQ(textOf(read.get()), c.text);
		// The clone has its own owner: if it shared the original's memory, both would free it.
		std::unique_ptr<InventoryItem> copy(item->clone());
		EXPECT_EQ(textOf(copy.get()), c.text);
	}
}

TEST(InventoryItem, ReadFieldsOfEachKind)
{
	// The casts in this test are unchecked and rely on the leading word of the text deciding the
	// class. 255 is the largest material number that reads; 256 is refused.
	auto material = readItem("MaterialItem 255 99");
	EXPECT_EQ(static_cast<MaterialItem *>(material.get())->getMaterial(), 255);
	EXPECT_EQ(material->getCount(), 99);

	// Reading stops after the count, so whatever follows on the line does no harm.
	auto craft = readItem("CraftItem Stick 4 and the rest");
	EXPECT_EQ(static_cast<CraftItem *>(craft.get())->getSubName(), "Stick");
	EXPECT_EQ(craft->getCount(), 4);

	// 65535 is the top of an unsigned 16-bit number, so wear must not pass through a signed one. A
	// tool's text has no count, and it counts as 1.
	auto tool = readItem("ToolItem MesePick 65535");
	EXPECT_EQ(static_cast<ToolItem *>(tool.get())->getToolName(), "MesePick");
	EXPECT_EQ(static_cast<ToolItem *>(tool.get())->getWear(), 65535);
	EXPECT_EQ(tool->getCount(), 1);

	// An object's string may contain spaces, so it runs up to the bar rather than to the next
	// blank. The end of the text closes it as well, as the next case shows.
	auto object = readItem("MBOItem Sign Example text|Item CraftItem");
	EXPECT_EQ(static_cast<MapBlockObjectItem *>(object.get())->getInventoryString(),
			"Sign Example text");
	auto unterminated = readItem("MBOItem Rat");
	EXPECT_EQ(static_cast<MapBlockObjectItem *>(unterminated.get())->getInventoryString(), "Rat");
}

TEST(InventoryItem, ObjectItemTextReplacesBars)
{
	// The bar ends the text form, so one left inside would cut "Sign a|b" down to "Sign a" when
	// read back.
	MapBlockObjectItem item("Sign a|b");
	EXPECT_EQ(textOf(&item), "MBOItem Sign a?b|");
	EXPECT_EQ(item.getInventoryString(), "Sign a?b");
}

TEST(InventoryItem, ObjectItemLabels)
{
	struct Case { const char *inventorystring; const char *label; };
	// "Ra" is only the beginning of a known name and must not count as one; the empty string must
	// be handled as well.
	const Case cases[] = {
		{"Rat", ""}, {"Sign", ""}, {"Sign Hello", ""}, {"None", "obj"}, {"", "obj"}, {"Ra", "obj"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.inventorystring);
		EXPECT_EQ(MapBlockObjectItem(c.inventorystring).getText(), c.label);
	}
}

TEST(InventoryItem, UnreadableTextsThrow)
{
	struct Case { const char *text; const char *message; };
	// Numbers out of range must be refused, not wrapped: 300 cut to a byte would pass as material
	// 44. In "MaterialItem x 5" the failed number leaves the stream in error, so the count cannot
	// be read either and the count's message appears.
	const Case cases[] = {
		{"MaterialItem 300 1", "Too large material number"},
		{"MaterialItem -1 1", "Too large material number"},
		{"MaterialItem 99999999 1", "Too large material number"},
		{"Pickaxe 1", "Unknown InventoryItem name"},
		{"", "Unknown InventoryItem name"},
		{"materialitem 1 1", "Unknown InventoryItem name"},
		{"MaterialItem 2 0", "Invalid item count"},
		{"MaterialItem 2", "Invalid item count"},
		{"MaterialItem", "Invalid item count"},
		{"MaterialItem x 5", "Invalid item count"},
		{"CraftItem Stick", "Invalid item count"},
		{"CraftItem Stick zero", "Invalid item count"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::istringstream is(c.text);
		try {
			// If the text reads after all, delete frees the item before the failure is recorded.
			delete InventoryItem::deSerialize(is);
			ADD_FAILURE() << "read without an error";
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
	}
}

TEST(InventoryItem, UnknownNameIsReportedOnTheDebugStream)
{
	// The capture must start before the read and be collected after it. EXPECT_THROW swallows the
	// exception, so the collecting line is reached.
	testing::internal::CaptureStderr();
	EXPECT_THROW(readItem("Pickaxe 1"), SerializationError);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown InventoryItem name=\"Pickaxe\"\n"),
			std::string::npos);
}

TEST(InventoryItem, Stacking)
{
	// The pairs differ in one respect at a time: name, material or class. The tools and the signs
	// are equal twins, which shows that even identical ones do not stack.
	CraftItem sticks4("Stick", 4), sticks95("Stick", 95), poles("Pole", 4);
	MaterialItem wood(12, 4), wood99(12, 99), stone(0, 4);
	ToolItem pick("WPick", 0), same_pick("WPick", 0);
	MapBlockObjectItem sign("Sign"), other_sign("Sign");

	EXPECT_TRUE(sticks4.addableTo(&sticks95));
	EXPECT_FALSE(sticks4.addableTo(&poles));
	EXPECT_FALSE(sticks4.addableTo(&wood));
	// addableTo judges the kind only: wood99 is full and the answer is still true. Callers must
	// ask freeSpace for the room as well.
	EXPECT_TRUE(wood.addableTo(&wood99));
	EXPECT_FALSE(wood.addableTo(&stone));
	EXPECT_FALSE(wood.addableTo(&sticks4));
	EXPECT_FALSE(pick.addableTo(&same_pick));
	EXPECT_FALSE(sign.addableTo(&other_sign));

	// Room is the limit less the count, 99 - 4 = 95. Items that do not stack report 0.
	EXPECT_EQ(sticks4.freeSpace(), 95);
	EXPECT_EQ(wood99.freeSpace(), 0);
	EXPECT_EQ(pick.freeSpace(), 0);
	EXPECT_EQ(sign.freeSpace(), 0);
}

// Going past a stack's limit, or below nothing, is the program's own
// mistake; the report names the broken condition.
TEST(InventoryItemDeathTest, StackArithmeticBeyondItsBoundsAsserts)
{
	// The report is a regular expression, so the plus sign in the condition is escaped. The rows
	// go one step too far: 90 + 10 = 100 and 3 - 4 = -1.
	struct Case { u16 count; bool add; u16 by; const char *report; };
	const Case cases[] = {
		{90, true, 10, "Assertion 'm_count \\+ count <= 99' failed"},
		{3, false, 4, "Assertion 'm_count >= count' failed"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.report);
		MaterialItem item(12, c.count);
		if (c.add)
			EXPECT_DEATH(item.add(c.by), c.report);
		else
			EXPECT_DEATH(item.remove(c.by), c.report);
	}
	// Exactly at the bounds nothing trips: 90 + 9 = 99, then 99 - 99 = 0. An item by itself may
	// reach a count of 0; it is the lists that must not keep one.
	MaterialItem item(12, 90);
	item.add(9);
	item.remove(99);
	EXPECT_EQ(item.getCount(), 0);
}

// Counts are not limited on reading; a stack above the limit then simply
// takes nothing more, instead of tripping the stack assertions.
TEST(InventoryItem, StackAboveLimitFromTextTakesNothing)
{
	InventoryList list("main", 2);
	// release hands the item to the list, which frees it from then on. The slot was empty, so
	// there is no earlier item to take back.
	list.changeItem(0, readItem("MaterialItem 12 150").release());
	// 99 - 150 is below zero, so the room has to be held at 0 or the stack would seem to have
	// space.
	EXPECT_EQ(list.getItem(0)->freeSpace(), 0);

	std::unique_ptr<InventoryItem> back(list.addItem(0, new MaterialItem(12, 5)));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->getCount(), 5);
	EXPECT_EQ(slotText(list, 0), "MaterialItem 12 150");

	// Without a slot number the list looks further: the stack in slot 0 takes nothing, so the wood
	// starts a new one in slot 1.
	EXPECT_EQ(list.addItem(new MaterialItem(12, 5)), nullptr);
	EXPECT_EQ(slotText(list, 1), "MaterialItem 12 5");

	std::unique_ptr<InventoryItem> huge_back(list.addItem(0, readItem("MaterialItem 12 65535").release()));
	EXPECT_EQ(huge_back->getCount(), 65535);
	// In 16 bits 5 + 65535 wraps to 4, so a test on the sum would let it all in. Going by free
	// space moves 99 - 5 = 94 and gives the rest back.
	std::unique_ptr<InventoryItem> rest(list.addItem(1, huge_back.release()));
	EXPECT_EQ(slotText(list, 1), "MaterialItem 12 99");
	EXPECT_EQ(rest->getCount(), 65535 - 94);
}

/*
	Lists
*/

TEST(InventoryList, AddMergesIntoStacksBeforeEmptySlots)
{
	InventoryList list("main", 4);
	// Of the 50 added, slot 2 takes 9 and slot 3 takes 1; the other 40 go to slot 0, the first
	// empty one. Null from addItem means that nothing was left over.
	list.changeItem(2, new MaterialItem(12, 90));
	list.changeItem(3, new MaterialItem(12, 98));
	EXPECT_EQ(list.addItem(new MaterialItem(12, 50)), nullptr);
	EXPECT_EQ(slotText(list, 0), "MaterialItem 12 40");
	EXPECT_EQ(slotText(list, 1), "");
	EXPECT_EQ(slotText(list, 2), "MaterialItem 12 99");
	EXPECT_EQ(slotText(list, 3), "MaterialItem 12 99");
}

TEST(InventoryList, AddToFullListGivesTheItemBack)
{
	InventoryList list("main", 2);
	list.changeItem(0, new MaterialItem(0, 1));
	list.changeItem(1, new CraftItem("Stick", 3));
	// The pointer is kept to show that the very same object comes back untouched. The list has not
	// taken it, so the caller must free it.
	InventoryItem *wood = new MaterialItem(12, 50);
	std::unique_ptr<InventoryItem> back(list.addItem(wood));
	EXPECT_EQ(back.get(), wood);
	EXPECT_EQ(back->getCount(), 50);

	// A list without slots is valid and refuses everything.
	InventoryList none("none", 0);
	std::unique_ptr<InventoryItem> back_from_none(none.addItem(new MaterialItem(12, 1)));
	EXPECT_NE(back_from_none, nullptr);
}

TEST(InventoryList, AddOverflowingStacksKeepsTheRest)
{
	InventoryList list("main", 2);
	list.changeItem(0, new CraftItem("Stick", 95));
	list.changeItem(1, new CraftItem("Stick", 97));
	// Slot 0 takes 4 of the 10 and slot 1 takes 2. With no empty slot for the other 4 they come
	// back, so a partly successful add still returns an item.
	std::unique_ptr<InventoryItem> back(list.addItem(new CraftItem("Stick", 10)));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->getCount(), 4);
	EXPECT_EQ(slotText(list, 0), "CraftItem Stick 99");
	EXPECT_EQ(slotText(list, 1), "CraftItem Stick 99");
}

TEST(InventoryList, ToolsNeverStack)
{
	InventoryList list("main", 3);
	list.changeItem(0, new ToolItem("WPick", 0));
	list.changeItem(2, new MaterialItem(0, 1));
	// The equal tool in slot 0 offers no room, so the new one goes to slot 1, the first empty
	// slot.
	EXPECT_EQ(list.addItem(new ToolItem("WPick", 0)), nullptr);
	EXPECT_EQ(slotText(list, 1), "ToolItem WPick 0");
	EXPECT_EQ(list.getUsedSlots(), 3u);
}

TEST(InventoryList, TakeItem)
{
	struct Case { u32 count; const char *taken; const char *left; };
	// Asking for the whole stack or more hands over what is there and empties the slot, so no
	// stack of 0 stays behind. Asking for 0 gives null rather than an item with no count.
	const Case cases[] = {
		{3, "MaterialItem 4 3", "MaterialItem 4 7"},
		{9, "MaterialItem 4 9", "MaterialItem 4 1"},
		{10, "MaterialItem 4 10", ""},
		{20, "MaterialItem 4 10", ""},
		{0, "", "MaterialItem 4 10"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		InventoryList list("main", 2);
		list.changeItem(0, new MaterialItem(4, 10));
		std::unique_ptr<InventoryItem> taken(list.takeItem(0, c.count));
		EXPECT_EQ(textOf(taken.get()), c.taken);
		EXPECT_EQ(slotText(list, 0), c.left);
	}
	InventoryList list("main", 2);
	// An empty slot and an index outside the list both give null.
	EXPECT_EQ(list.takeItem(1, 5), nullptr);
	EXPECT_EQ(list.takeItem(7, 5), nullptr);
}

TEST(InventoryList, SlotAccess)
{
	InventoryList list("craft", 3);
	EXPECT_EQ(list.getName(), "craft");
	EXPECT_EQ(list.getSize(), 3u);
	EXPECT_EQ(list.getItem(3), nullptr);
	// As a signed 32-bit number this index would be negative and slip past a check of the upper
	// bound alone.
	EXPECT_EQ(list.getItem(4000000000u), nullptr);

	InventoryItem *wood = new MaterialItem(12, 1);
	// changeItem returns what the slot held before, and that item is then the caller's to free.
	// Null means the slot was empty.
	EXPECT_EQ(list.changeItem(1, wood), nullptr);
	std::unique_ptr<InventoryItem> previous(list.changeItem(1, new MaterialItem(0, 2)));
	EXPECT_EQ(previous.get(), wood);
	EXPECT_EQ(list.getUsedSlots(), 1u);
	list.deleteItem(1);
	// Slot 2 is already empty; deleting it must do nothing.
	list.deleteItem(2);
	EXPECT_EQ(list.getUsedSlots(), 0u);
}

TEST(InventoryList, DecrementMaterials)
{
	InventoryList list("craft", 9);
	list.changeItem(0, new MaterialItem(12, 1));
	list.changeItem(4, new MaterialItem(12, 2));
	list.changeItem(8, new ToolItem("WPick", 0));
	list.decrementMaterials(0);
	EXPECT_EQ(list.getUsedSlots(), 3u);
	// Each used slot loses one: the single wood and the tool, which counts as 1, are used up and
	// their slots emptied, while the stack of 2 stays with 1.
	list.decrementMaterials(1);
	EXPECT_EQ(list.getUsedSlots(), 1u);
	EXPECT_EQ(slotText(list, 4), "MaterialItem 12 1");
}

TEST(InventoryList, TextForm)
{
	InventoryList list("main", 3);
	list.changeItem(0, new MaterialItem(12, 5));
	list.changeItem(2, new MapBlockObjectItem("Sign Hi"));
	// Empty slots are written out because a line's position is its slot number. The printed form
	// below gives the numbers instead and can leave them out.
	EXPECT_EQ(serialized(list), "Item MaterialItem 12 5\nEmpty\nItem MBOItem Sign Hi|\nend\n");

	std::ostringstream printed;
	list.print(printed);
	EXPECT_EQ(printed.str(), "InventoryList:\n0: MaterialItem 12 5\n2: MBOItem Sign Hi|\n");
}

TEST(InventoryList, Reading)
{
	struct Case { const char *text; const char *error; const char *slot0; const char *slot1; };
	// The list has two slots, so a third entry is "too many items", whether it is Empty or an
	// Item. Lines must match exactly: "end\r" and a blank line are unknown, though the last
	// newline may be missing. Text that stops before "end" is an error, yet the items already read
	// stay.
	const Case cases[] = {
		{"Item CraftItem Stick 4\nend\n", "", "CraftItem Stick 4", ""},
		{"Empty\nItem ToolItem WPick 7\nend", "", "", "ToolItem WPick 7"},
		{"Item MaterialItem 0 3\nEmpty\nEmpty\nend\n", "too many items", "MaterialItem 0 3", ""},
		{"Item MaterialItem 0 3\nEmpty\nItem MaterialItem 0 3\n", "too many items", "MaterialItem 0 3", ""},
		{"Item MaterialItem 0 3\n", "Unknown inventory identifier", "MaterialItem 0 3", ""},
		{"Item MaterialItem 0 3\n\nend\n", "Unknown inventory identifier", "MaterialItem 0 3", ""},
		{"Stuff\nend\n", "Unknown inventory identifier", "", ""},
		{"", "Unknown inventory identifier", "", ""},
		{"end\r\n", "Unknown inventory identifier", "", ""},
		{"Item Pickaxe 1\nend\n", "Unknown InventoryItem name", "", ""},
		{"Empty\nItem MaterialItem 256 1\nend\n", "Too large material number", "", ""},
		{"Item\nend\n", "Unknown InventoryItem name", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		InventoryList list("main", 2);
		// This old item must be gone in every row, even for the empty text: reading clears the
		// slots before it looks at the first line.
		list.changeItem(1, new MaterialItem(7, 7));
		EXPECT_EQ(readError(list, c.text), c.error);
		EXPECT_EQ(slotText(list, 0), c.slot0);
		EXPECT_EQ(slotText(list, 1), c.slot1);
	}
}

TEST(InventoryList, CopiesAreDeep)
{
	InventoryList list("main", 2);
	list.changeItem(0, new MaterialItem(12, 5));
	InventoryList copy(list);
	// With shared item pointers this would change the original's slot as well.
	copy.getItem(0)->setCount(9);
	EXPECT_EQ(slotText(list, 0), "MaterialItem 12 5");

	InventoryList assigned("other", 5);
	// The target starts larger and with another name, so assignment has to free its own item in
	// slot 4 and take over both size and name.
	assigned.changeItem(4, new ToolItem("WPick", 1));
	assigned = list;
	EXPECT_EQ(assigned.getName(), "main");
	EXPECT_EQ(assigned.getSize(), 2u);
	EXPECT_EQ(serialized(assigned), serialized(list));
	assigned.deleteItem(0);
	EXPECT_EQ(slotText(list, 0), "MaterialItem 12 5");
	// Self-assignment must not free the items before copying from them.
	assigned = assigned;
	EXPECT_EQ(assigned.getSize(), 2u);
}

/*
	Inventories
*/

TEST(Inventory, AddListKeepsReplacesOrAppends)
{
	Inventory inventory;
	InventoryList *main_list = inventory.addList("main", 32);
	main_list->changeItem(0, new MaterialItem(12, 5));
	inventory.addList("craft", 9);
	// Same name and same size returns the existing list with its contents, so a caller may repeat
	// the call without loss.
	EXPECT_EQ(inventory.addList("main", 32), main_list);
	EXPECT_EQ(main_list->getUsedSlots(), 1u);

	// Another size gives an empty list, and the wood is gone. It keeps its place at index 0, so
	// the order in the text form does not change. The test goes on with the returned pointer, not
	// with main_list.
	InventoryList *replaced = inventory.addList("main", 24);
	EXPECT_EQ(replaced->getSize(), 24u);
	EXPECT_EQ(replaced->getUsedSlots(), 0u);
	EXPECT_EQ(inventory.getListIndex("main"), 0);
	EXPECT_EQ(inventory.getListIndex("craft"), 1);
	EXPECT_EQ(inventory.getListIndex("craftresult"), -1);
	EXPECT_EQ(inventory.getList("craftresult"), nullptr);
	EXPECT_EQ(inventory.getList("main"), replaced);
}

TEST(Inventory, AddItemGoesToTheNamedList)
{
	Inventory inventory = playerInventory();
	EXPECT_EQ(inventory.addItem("main", new MaterialItem(0, 1)), nullptr);
	EXPECT_EQ(slotText(*inventory.getList("main"), 0), "MaterialItem 0 1");
	InventoryItem *item = new MaterialItem(0, 1);
	// No list of that name exists, so the item is handed back just as from a full list, and the
	// caller must free it.
	std::unique_ptr<InventoryItem> back(inventory.addItem("nowhere", item));
	EXPECT_EQ(back.get(), item);
}

TEST(Inventory, TextFormOfAPlayer)
{
	Inventory inventory = playerInventory();
	inventory.getList("main")->changeItem(0, new MaterialItem(12, 5));
	std::string expected = "List main 32\nItem MaterialItem 12 5\n";
	// One of the 32 slots is used, which leaves 31 Empty lines.
	for (int i = 0; i < 31; i++)
		expected += "Empty\n";
	expected += "end\nList craft 9\n";
	for (int i = 0; i < 9; i++)
		expected += "Empty\n";
	// The first "end" closes the last list, the second the inventory.
	expected += "end\nList craftresult 1\nEmpty\nend\nend\n";
	EXPECT_EQ(serialized(inventory), expected);
}

TEST(Inventory, RoundTripAndDeepCopy)
{
	Inventory inventory = playerInventory();
	inventory.getList("main")->changeItem(3, new ToolItem("STPick", 32000));
	inventory.getList("main")->changeItem(31, new MapBlockObjectItem("Sign Example text"));
	inventory.getList("craft")->changeItem(4, new CraftItem("Stick", 2));
	// A list of size 0 has no slot lines, only its heading and "end"; it must still survive the
	// round trip, at index 3 after the player's three lists.
	inventory.addList("empty", 0);

	Inventory read;
	// Reading replaces the whole inventory instead of adding to it, so this list must disappear.
	read.addList("stale", 3);
	EXPECT_EQ(readError(read, serialized(inventory)), "");
	EXPECT_EQ(serialized(read), serialized(inventory));
	EXPECT_EQ(read.getListIndex("stale"), -1);
	EXPECT_EQ(read.getListIndex("empty"), 3);

	Inventory copy(inventory);
	copy.getList("craft")->deleteItem(4);
	EXPECT_NE(inventory.getList("craft")->getItem(4), nullptr);
	Inventory assigned;
	assigned = inventory;
	EXPECT_EQ(serialized(assigned), serialized(inventory));
	// Equal text alone could come from shared lists; different addresses show that the assignment
	// made its own.
	EXPECT_NE(assigned.getList("main"), inventory.getList("main"));
}

TEST(Inventory, Reading)
{
	struct Case { const char *text; const char *error; const char *lists; };
	// Lists finished before an error stay, but the one being read when it happens does not. Sizes
	// up to 1024 are accepted; -1 and 4000000000 are refused instead of leading to a huge
	// allocation. A size that is missing or no number reads as 0, and a missing name as "".
	const Case cases[] = {
		{"List a 1\nEmpty\nend\nList b 0\nend\nend\n", "", "a1 b0 "},
		{"List a 1\nEmpty\nend\nGarbage\n", "Unknown inventory identifier", "a1 "},
		{"List a 1\nEmpty\nend\n", "Unknown inventory identifier", "a1 "},
		{"List a 1\nEmpty\nEmpty\nend\nend\n", "too many items", ""},
		{"List a 2\nItem Stone\nend\nend\n", "Unknown InventoryItem name", ""},
		{"List a 4000000000\nend\nend\n", "Too large inventory list", ""},
		{"List a -1\nend\nend\n", "Too large inventory list", ""},
		{"List a 1024\nend\nend\n", "", "a1024 "},
		{"List a 1025\nend\nend\n", "Too large inventory list", ""},
		{"List a x\nend\nend\n", "", "a0 "},
		{"List\nend\nend\n", "", "0 "},
		{"end\n", "", ""},
		{"", "Unknown inventory identifier", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Inventory inventory;
		inventory.addList("old", 1);
		EXPECT_EQ(readError(inventory, c.text), c.error);
		std::string lists;
		// Each list found adds its name and size, so "a1 b0 " means a with one slot and b with
		// none. The nameless list shows as "0 ", and "old" would show if reading had kept it.
		for (const char *name : {"a", "b", "", "old"}) {
			if (InventoryList *list = inventory.getList(name))
				lists += name + std::to_string(list->getSize()) + " ";
		}
		EXPECT_EQ(lists, c.lists);
	}
}

// Texts from outside, cut anywhere or with bytes changed, either read or throw
// SerializationError; they never leave a stack of nothing in a slot, and
// what they leave takes more stacks without tripping an assertion.
TEST(Inventory, HostileTextsNeverLeaveEmptyStacks)
{
	Inventory inventory = playerInventory();
	InventoryList *main_list = inventory.getList("main");
	main_list->changeItem(0, new MaterialItem(12, 5));
	main_list->changeItem(1, new CraftItem("Stick", 40));
	// This stack is above the limit on purpose, so the adding below also meets a slot that has no
	// room left.
	main_list->changeItem(4, new CraftItem("Stick", 150));
	main_list->changeItem(2, new ToolItem("WPick", 300));
	main_list->changeItem(3, new MapBlockObjectItem("Sign Hi"));
	inventory.getList("craft")->changeItem(4, new MaterialItem(4, 1));
	const std::string text = serialized(inventory);

	// An exception is a permitted outcome and is dropped here; the checks then run on whatever the
	// read left behind, including lists that are absent.
	auto check = [](const std::string &hostile) {
		Inventory read;
		std::istringstream is(hostile);
		try {
			read.deSerialize(is);
		} catch (SerializationError &) {
		}
		for (const char *name : {"main", "craft", "craftresult"}) {
			InventoryList *list = read.getList(name);
			for (u32 i = 0; list != nullptr && i < list->getSize(); i++) {
				InventoryItem *item = list->getItem(i);
				if (item != nullptr) {
					// A stack of 0 would take up a slot and give out nothing, so it must be
					// refused while reading and not only when taking items.
					EXPECT_GT(item->getCount(), 0) << name << " " << i << " in:\n" << hostile;
				}
			}
		}
		for (const char *name : {"main", "craft", "craftresult"}) {
			if (InventoryList *list = read.getList(name)) {
				// 98 is chosen to overflow an existing stack: onto 5 wood, 94 fit and 4 must go on
				// to another slot. addItem may return a rest or null, and delete accepts both.
				delete list->addItem(new MaterialItem(12, 98));
				delete list->addItem(new CraftItem("Stick", 98));
			}
		}
		// The text is not compared; writing whatever was read must simply get through.
		serialized(read);
	};

	// Unknown names are reported on the debug stream; keep them off the log.
	testing::internal::CaptureStderr();
	// The bounds take in both the empty text and the whole one.
	for (size_t length = 0; length <= text.size(); length++)
		check(text.substr(0, length));

	// These characters matter to the format: digits and the minus sign alter counts and sizes,
	// blanks and newlines split fields and lines, the bar ends an object's string, and x spoils a
	// number.
	const std::string replacements = "0 \n|-9x";
	// With a fixed seed the same texts come up in each run, so a failure can be repeated.
	std::mt19937 random(7);
	for (int round = 0; round < 2000; round++) {
		// Every round starts from the intact text, so at most three bytes differ and many texts
		// still get deep into the reader.
		std::string hostile = text;
		for (int change = 0; change < 3; change++)
			hostile[random() % hostile.size()] = replacements[random() % replacements.size()];
		check(hostile);
	}
	// Ends the capture and throws the collected reports away; without it standard error would stay
	// redirected for later tests.
	testing::internal::GetCapturedStderr();
}
