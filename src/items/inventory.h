// Items, inventory lists and inventories, and the move action with which a
// client rearranges its own inventory.
//
// An item is one slot's worth of things: a stack of a material or of a
// crafted thing (up to 99), a tool that wears out, or an object item that
// becomes a map block object when placed. A list is a named, fixed-size row
// of slots; an inventory an ordered set of lists with unique names.
//
// Items move between slots by raw pointer with explicit hand-over: every
// call below says who owns what it takes and what it returns. Everything
// here has a one-line (item) or line-oriented (list, inventory) text form
// that is sent to clients; the readers of those forms take text from
// outside and throw SerializationError for what they cannot accept, never
// leaving a slot with a count of 0.
//
// Nothing here locks: the server touches a player's inventory only under
// its environment lock.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "utility.h"

// The largest stack of a stackable kind that the program builds.
constexpr u16 ITEM_STACK_MAX = 99;

/*
	Items
*/

class InventoryItem
{
public:
	explicit InventoryItem(u16 count) : m_count(count) {}
	virtual ~InventoryItem() = default;

	// The kind name, which also starts the text form: "MaterialItem",
	// "CraftItem", "ToolItem" or "MBOItem".
	virtual const char *getName() const = 0;
	// Writes the one-line text form (no line end).
	virtual void serialize(std::ostream &os) = 0;
	// A new item of the same kind and fields, owned by the caller.
	virtual InventoryItem *clone() = 0;
	// A short label for display.
	virtual std::string getText() { return ""; }
	// Whether this item may be stacked onto other.
	virtual bool addableTo(InventoryItem *other)
	{
		(void)other;
		return false;
	}
	// How many more things fit onto this stack.
	virtual u16 freeSpace() { return 0; }

	u16 getCount() const { return m_count; }
	void setCount(u16 count) { m_count = count; }
	// Requires the sum to stay within ITEM_STACK_MAX (asserted).
	void add(u16 count);
	// Requires count <= getCount() (asserted).
	void remove(u16 count);

	// Reads one item in its text form and returns it, owned by the caller.
	// Throws SerializationError: "Unknown InventoryItem name" (after a
	// warning line on dstream), "Too large material number" for a content
	// of 256 or more, "Invalid item count" for a stack of 0 things (also
	// what a missing or malformed count reads as). Counts above 99 are
	// accepted as they stand; no operation here trips on them.
	static InventoryItem *deSerialize(std::istream &is);

protected:
	u16 m_count;
};

// A stack of one node content, which can be placed back into the world.
class MaterialItem : public InventoryItem
{
public:
	MaterialItem(u8 content, u16 count) : InventoryItem(count), m_content(content) {}

	const char *getName() const override { return "MaterialItem"; }
	void serialize(std::ostream &os) override;
	InventoryItem *clone() override { return new MaterialItem(m_content, m_count); }
	std::string getText() override;
	bool addableTo(InventoryItem *other) override;
	u16 freeSpace() override;

	u8 getMaterial() const { return m_content; }

private:
	u8 m_content;
};

// A stack of a crafted thing such as "Stick"; the subname has no spaces.
class CraftItem : public InventoryItem
{
public:
	CraftItem(std::string subname, u16 count)
		: InventoryItem(count), m_subname(std::move(subname))
	{
	}

	const char *getName() const override { return "CraftItem"; }
	void serialize(std::ostream &os) override;
	InventoryItem *clone() override { return new CraftItem(m_subname, m_count); }
	std::string getText() override;
	bool addableTo(InventoryItem *other) override;
	u16 freeSpace() override;

	std::string getSubName() const { return m_subname; }

private:
	std::string m_subname;
};

// A tool ("WPick", "STPick", "MesePick") whose wear grows with digging;
// 65535 means worn out. Tools never stack.
class ToolItem : public InventoryItem
{
public:
	ToolItem(std::string toolname, u16 wear)
		: InventoryItem(1), m_toolname(std::move(toolname)), m_wear(wear)
	{
	}

	const char *getName() const override { return "ToolItem"; }
	void serialize(std::ostream &os) override;
	InventoryItem *clone() override { return new ToolItem(m_toolname, m_wear); }

	std::string getToolName() const { return m_toolname; }
	u16 getWear() const { return m_wear; }
	void setWear(u16 wear) { m_wear = wear; }

private:
	std::string m_toolname;
	u16 m_wear;
};

// An item that becomes a map block object when the player places it; the
// inventory string describes the object ("Sign <text>", "Rat").
class MapBlockObjectItem : public InventoryItem
{
public:
	explicit MapBlockObjectItem(std::string inventorystring)
		: InventoryItem(1), m_inventorystring(std::move(inventorystring))
	{
	}

	const char *getName() const override { return "MBOItem"; }
	// Replaces every "|" of the inventory string by "?" in the item itself
	// first, so that the terminating "|" of the text form is unambiguous.
	void serialize(std::ostream &os) override;
	InventoryItem *clone() override { return new MapBlockObjectItem(m_inventorystring); }
	// "" for rats and signs, "obj" for anything else.
	std::string getText() override;

	// What the object is; createObject (mapblockobject.h, with the objects
	// themselves) makes it.
	std::string getInventoryString() const { return m_inventorystring; }

private:
	std::string m_inventorystring;
};

/*
	Lists and inventories
*/

// The most slots a list read from text may have. Real lists have 32 at
// most; the cap keeps a hostile text from asking for unbounded memory.
constexpr u32 INVENTORY_LIST_SIZE_MAX = 1024;

// A named row of slots, each empty (null) or holding one owned item. No slot
// ever holds an item with a count of 0. Copying copies every item.
class InventoryList
{
public:
	InventoryList(std::string name, u32 size);
	InventoryList(const InventoryList &other);
	InventoryList &operator=(const InventoryList &other);

	// Deletes every item; all slots become empty.
	void clearItems();

	std::string getName() const { return m_name; }
	u32 getSize() const { return m_size; }
	u32 getUsedSlots() const;

	// The item in slot i, still owned by the list; null for an empty slot
	// or an index not below the size.
	InventoryItem *getItem(u32 i) const;
	// Puts newitem (may be null) into slot i and hands the previous item to
	// the caller. i must be below the size (asserted).
	InventoryItem *changeItem(u32 i, InventoryItem *newitem);
	// Deletes the item in slot i, if any. i must be below the size (asserted).
	void deleteItem(u32 i);

	// Takes ownership of newitem and merges it into stacks of the same thing,
	// lowest slot first, then puts the rest into the lowest empty slot. Gives
	// back what did not fit (owned by the caller again), or null.
	InventoryItem *addItem(InventoryItem *newitem);
	// The same for slot i alone (asserted below the size): an empty slot takes
	// all; a stack of the same thing takes what fits; anything else takes
	// nothing and newitem comes back unchanged.
	InventoryItem *addItem(u32 i, InventoryItem *newitem);
	// Takes up to count things out of slot i and hands them to the caller:
	// null for a count of 0, an empty slot or an index not below the size.
	InventoryItem *takeItem(u32 i, u32 count);
	// Removes count things from every occupied slot, deleting any item that
	// has no more than count (so every tool and object item goes).
	void decrementMaterials(u16 count);

	// One line per slot ("Item <item>" or "Empty"), then "end".
	void serialize(std::ostream &os) const;
	// Reads that form into this list after clearing it. Throws
	// SerializationError "too many items" for more slot lines than slots and
	// "Unknown inventory identifier" for any other line (the end of the input
	// too); what was read before the error stays.
	void deSerialize(std::istream &is);
	// A readable dump of the occupied slots.
	void print(std::ostream &os) const;

private:
	std::vector<std::unique_ptr<InventoryItem>> m_items;
	u32 m_size;
	std::string m_name;
};

// The ordered lists of one owner; names are unique. Copying is deep.
class Inventory
{
public:
	Inventory() = default;
	Inventory(const Inventory &other);
	Inventory &operator=(const Inventory &other);

	// Deletes all lists.
	void clear();

	// The list with that name and size: an existing one of that size comes
	// back unchanged; one of another size is replaced, at its position, by an
	// empty list of the new size; otherwise a new empty list is appended.
	InventoryList *addList(const std::string &name, u32 size);
	// Null, or -1, when there is no list of that name.
	InventoryList *getList(const std::string &name) const;
	s32 getListIndex(const std::string &name) const;

	// addItem(newitem) on the named list; without such a list newitem comes
	// back unchanged.
	InventoryItem *addItem(const std::string &listname, InventoryItem *newitem);

	// "List <name> <size>" and the list's lines for every list, then "end".
	void serialize(std::ostream &os) const;
	// Reads that form after clearing. Throws SerializationError "Unknown
	// inventory identifier", "Too large inventory list" for a size above
	// INVENTORY_LIST_SIZE_MAX, and what reading a list throws; the lists
	// read completely before the error stay.
	void deSerialize(std::istream &is);

private:
	std::vector<std::unique_ptr<InventoryList>> m_lists;
};

/*
	Actions
*/

enum InventoryActionType : u16 { IACTION_MOVE = 0 };

// A change that a client asks for in its own inventory, read from its text.
class InventoryAction
{
public:
	virtual ~InventoryAction() = default;
	virtual u16 getType() const = 0;
	virtual void serialize(std::ostream &os) = 0;
	virtual void apply(Inventory *inventory) = 0;

	// Reads the first word: "Move" gives an IMoveAction read from the rest,
	// owned by the caller; any other word gives null.
	static InventoryAction *deSerialize(std::istream &is);
};

// Moves count things (0: the whole stack) from one slot to another.
struct IMoveAction : public InventoryAction {
	IMoveAction() = default;
	// Reads "<count> <from_name> <from_i> <to_name> <to_i>". A number that
	// does not read reads as 0; one outside its field's range is clamped to it.
	explicit IMoveAction(std::istream &is);

	u16 getType() const override { return IACTION_MOVE; }
	// "Move <count> <from_name> <from_i> <to_name> <to_i>".
	void serialize(std::ostream &os) override;
	// Moves onto the destination slot what fits there; when anything is left
	// over, the two slots exchange their contents. A move from a missing
	// list or slot, from an empty slot, to a missing list or slot, or onto
	// its own slot is refused with a line on dstream and changes nothing.
	void apply(Inventory *inventory) override;

	u16 count = 0;
	std::string from_name;
	s16 from_i = -1;
	std::string to_name;
	s16 to_i = -1;
};
