#include "inventory.h"

#include <climits>
#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

#include "debug.h"

/*
	Items
*/

// The limit is spelled out so that the assertion report names it.
void InventoryItem::add(u16 count)
{
	ASSERT(m_count + count <= 99);
	m_count += count;
}

void InventoryItem::remove(u16 count)
{
	ASSERT(m_count >= count);
	m_count -= count;
}

// A stack count in decimal. A stack of nothing cannot be held by a slot, so
// a count of 0, which is also what a missing or malformed number reads as,
// is refused.
static u16 readStackCount(std::istream &is)
{
	u16 count = 0;
	is >> count;
	if (count == 0)
		throw SerializationError("Invalid item count");
	return count;
}

static std::string readWord(std::istream &is)
{
	std::string word;
	std::getline(is, word, ' ');
	return word;
}

InventoryItem *InventoryItem::deSerialize(std::istream &is)
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string name = readWord(is);
	if (name == "MaterialItem") {
		// Read wider than the field, so that 256 and up can be told apart.
		u16 content = 0;
		is >> content;
		if (content > 255)
			throw SerializationError("Too large material number");
		u16 count = readStackCount(is);
		return new MaterialItem((u8)content, count);
	}
	if (name == "MBOItem") {
		std::string inventorystring;
		std::getline(is, inventorystring, '|');
		return new MapBlockObjectItem(inventorystring);
	}
	if (name == "CraftItem") {
		std::string subname = readWord(is);
		u16 count = readStackCount(is);
		return new CraftItem(subname, count);
	}
	if (name == "ToolItem") {
		std::string toolname = readWord(is);
		u16 wear = 0;
		is >> wear;
		return new ToolItem(toolname, wear);
	}
	dstream << "Unknown InventoryItem name=\"" << name << "\"" << std::endl;
	throw SerializationError("Unknown InventoryItem name");
}

// Space left on a stack; a stack that came in above the limit takes nothing.
static u16 stackFreeSpace(u16 count)
{
	return count > ITEM_STACK_MAX ? 0 : ITEM_STACK_MAX - count;
}

void MaterialItem::serialize(std::ostream &os)
{
	os << getName() << " " << (unsigned)m_content << " " << m_count;
}

std::string MaterialItem::getText()
{
	return std::to_string(m_count);
}

bool MaterialItem::addableTo(InventoryItem *other)
{
	if (std::string(other->getName()) != "MaterialItem")
		return false;
	return static_cast<MaterialItem *>(other)->getMaterial() == m_content;
}

u16 MaterialItem::freeSpace()
{
	return stackFreeSpace(m_count);
}

void CraftItem::serialize(std::ostream &os)
{
	os << getName() << " " << m_subname << " " << m_count;
}

std::string CraftItem::getText()
{
	return std::to_string(m_count);
}

bool CraftItem::addableTo(InventoryItem *other)
{
	if (std::string(other->getName()) != "CraftItem")
		return false;
	return static_cast<CraftItem *>(other)->getSubName() == m_subname;
}

u16 CraftItem::freeSpace()
{
	return stackFreeSpace(m_count);
}

void ToolItem::serialize(std::ostream &os)
{
	os << getName() << " " << m_toolname << " " << m_wear;
}

void MapBlockObjectItem::serialize(std::ostream &os)
{
	for (char &c : m_inventorystring) {
		if (c == '|')
			c = '?';
	}
	os << getName() << " " << m_inventorystring << "|";
}

std::string MapBlockObjectItem::getText()
{
	if (m_inventorystring.compare(0, 3, "Rat") == 0 ||
			m_inventorystring.compare(0, 4, "Sign") == 0)
		return "";
	return "obj";
}

/*
	InventoryList
*/

InventoryList::InventoryList(std::string name, u32 size)
	: m_items(size), m_size(size), m_name(std::move(name))
{
}

InventoryList::InventoryList(const InventoryList &other)
	: m_items(other.m_size), m_size(other.m_size), m_name(other.m_name)
{
	for (u32 i = 0; i < m_size; i++) {
		if (other.m_items[i])
			m_items[i].reset(other.m_items[i]->clone());
	}
}

InventoryList &InventoryList::operator=(const InventoryList &other)
{
	if (this == &other)
		return *this;
	InventoryList copy(other);
	m_items = std::move(copy.m_items);
	m_size = copy.m_size;
	m_name = std::move(copy.m_name);
	return *this;
}

void InventoryList::clearItems()
{
	for (std::unique_ptr<InventoryItem> &item : m_items)
		item.reset();
}

u32 InventoryList::getUsedSlots() const
{
	u32 used = 0;
	for (const std::unique_ptr<InventoryItem> &item : m_items) {
		if (item)
			used++;
	}
	return used;
}

InventoryItem *InventoryList::getItem(u32 i) const
{
	if (i >= m_items.size())
		return nullptr;
	return m_items[i].get();
}

InventoryItem *InventoryList::changeItem(u32 i, InventoryItem *newitem)
{
	ASSERT(i < m_items.size());
	InventoryItem *olditem = m_items[i].release();
	m_items[i].reset(newitem);
	return olditem;
}

void InventoryList::deleteItem(u32 i)
{
	ASSERT(i < m_items.size());
	m_items[i].reset();
}

InventoryItem *InventoryList::addItem(InventoryItem *newitem)
{
	for (u32 i = 0; i < m_size && newitem != nullptr; i++) {
		if (m_items[i])
			newitem = addItem(i, newitem);
	}
	for (u32 i = 0; i < m_size && newitem != nullptr; i++) {
		if (!m_items[i])
			newitem = addItem(i, newitem);
	}
	return newitem;
}

InventoryItem *InventoryList::addItem(u32 i, InventoryItem *newitem)
{
	ASSERT(i < m_items.size());
	InventoryItem *olditem = m_items[i].get();
	if (olditem == nullptr) {
		m_items[i].reset(newitem);
		return nullptr;
	}
	if (newitem == nullptr || !newitem->addableTo(olditem))
		return newitem;
	u16 space = olditem->freeSpace();
	if (space == 0)
		return newitem;
	if (newitem->getCount() > space) {
		olditem->add(space);
		newitem->remove(space);
		return newitem;
	}
	olditem->add(newitem->getCount());
	delete newitem;
	return nullptr;
}

InventoryItem *InventoryList::takeItem(u32 i, u32 count)
{
	InventoryItem *item = getItem(i);
	if (count == 0 || item == nullptr)
		return nullptr;
	if (count < item->getCount()) {
		InventoryItem *taken = item->clone();
		taken->setCount((u16)count);
		item->remove((u16)count);
		return taken;
	}
	return m_items[i].release();
}

void InventoryList::decrementMaterials(u16 count)
{
	if (count == 0)
		return;
	for (std::unique_ptr<InventoryItem> &item : m_items) {
		if (!item)
			continue;
		if (item->getCount() > count)
			item->remove(count);
		else
			item.reset();
	}
}

void InventoryList::serialize(std::ostream &os) const
{
	for (const std::unique_ptr<InventoryItem> &item : m_items) {
		if (item) {
			os << "Item ";
			item->serialize(os);
			os << "\n";
		} else {
			os << "Empty\n";
		}
	}
	os << "end\n";
}

// Reads the next line of is into line and returns its first word; line is
// left just after that word and its space. The end of the input reads as an
// empty line.
static std::string readLineHead(std::istream &is, std::istringstream &line)
{
	std::string text;
	std::getline(is, text);
	line.str(text);
	line.clear();
	return readWord(line);
}

void InventoryList::deSerialize(std::istream &is)
{
	clearItems();
	u32 k = 0;
	for (;;) {
		std::istringstream line;
		std::string word = readLineHead(is, line);
		if (word == "end")
			return;
		if (word != "Item" && word != "Empty")
			throw SerializationError("Unknown inventory identifier");
		if (k >= m_size)
			throw SerializationError("too many items");
		if (word == "Item")
			m_items[k].reset(InventoryItem::deSerialize(line));
		k++;
	}
}

void InventoryList::print(std::ostream &os) const
{
	os << "InventoryList:" << std::endl;
	for (u32 i = 0; i < m_size; i++) {
		if (!m_items[i])
			continue;
		os << i << ": ";
		m_items[i]->serialize(os);
		os << std::endl;
	}
}

/*
	Inventory
*/

Inventory::Inventory(const Inventory &other)
{
	for (const std::unique_ptr<InventoryList> &list : other.m_lists)
		m_lists.push_back(std::make_unique<InventoryList>(*list));
}

Inventory &Inventory::operator=(const Inventory &other)
{
	if (this == &other)
		return *this;
	Inventory copy(other);
	m_lists = std::move(copy.m_lists);
	return *this;
}

void Inventory::clear()
{
	m_lists.clear();
}

InventoryList *Inventory::addList(const std::string &name, u32 size)
{
	s32 i = getListIndex(name);
	if (i == -1) {
		m_lists.push_back(std::make_unique<InventoryList>(name, size));
		return m_lists.back().get();
	}
	if (m_lists[i]->getSize() != size)
		m_lists[i] = std::make_unique<InventoryList>(name, size);
	return m_lists[i].get();
}

InventoryList *Inventory::getList(const std::string &name) const
{
	s32 i = getListIndex(name);
	return i == -1 ? nullptr : m_lists[i].get();
}

s32 Inventory::getListIndex(const std::string &name) const
{
	for (u32 i = 0; i < m_lists.size(); i++) {
		if (m_lists[i]->getName() == name)
			return (s32)i;
	}
	return -1;
}

InventoryItem *Inventory::addItem(const std::string &listname, InventoryItem *newitem)
{
	InventoryList *list = getList(listname);
	if (list == nullptr)
		return newitem;
	return list->addItem(newitem);
}

void Inventory::serialize(std::ostream &os) const
{
	for (const std::unique_ptr<InventoryList> &list : m_lists) {
		os << "List " << list->getName() << " " << list->getSize() << "\n";
		list->serialize(os);
	}
	os << "end\n";
}

void Inventory::deSerialize(std::istream &is)
{
	clear();
	for (;;) {
		std::istringstream line;
		std::string word = readLineHead(is, line);
		if (word == "end")
			return;
		if (word != "List")
			throw SerializationError("Unknown inventory identifier");
		std::string name = readWord(line);
		u32 size = 0;
		line >> size;
		if (size > INVENTORY_LIST_SIZE_MAX)
			throw SerializationError("Too large inventory list");
		auto list = std::make_unique<InventoryList>(name, size);
		list->deSerialize(is);
		m_lists.push_back(std::move(list));
	}
}

/*
	Actions
*/

InventoryAction *InventoryAction::deSerialize(std::istream &is)
{
	if (readWord(is) == "Move")
		return new IMoveAction(is);
	return nullptr;
}

// The next word as strtol reads it in base 10 (0 when it does not begin
// with a number), clamped to the range of T.
template <typename T> static T readNumberWord(std::istream &is)
{
	long value = std::strtol(readWord(is).c_str(), nullptr, 10);
	if (value < (long)std::numeric_limits<T>::min())
		return std::numeric_limits<T>::min();
	if (value > (long)std::numeric_limits<T>::max())
		return std::numeric_limits<T>::max();
	return (T)value;
}

IMoveAction::IMoveAction(std::istream &is)
{
	count = readNumberWord<u16>(is);
	from_name = readWord(is);
	from_i = readNumberWord<s16>(is);
	to_name = readWord(is);
	to_i = readNumberWord<s16>(is);
}

void IMoveAction::serialize(std::ostream &os)
{
	os << "Move " << count << " " << from_name << " " << from_i << " " << to_name << " "
	   << to_i;
}

static bool isSlotOf(const InventoryList *list, s16 i)
{
	return list != nullptr && i >= 0 && (u32)i < list->getSize();
}

void IMoveAction::apply(Inventory *inventory)
{
	InventoryList *list_from = inventory->getList(from_name);
	InventoryList *list_to = inventory->getList(to_name);
	if (!isSlotOf(list_from, from_i) || list_from->getItem(from_i) == nullptr ||
			!isSlotOf(list_to, to_i) || (list_from == list_to && from_i == to_i)) {
		dstream << __PRETTY_FUNCTION__ << ": Operation not allowed" << std::endl;
		return;
	}

	u32 take_count = count == 0 ? list_from->getItem(from_i)->getCount() : count;
	InventoryItem *item = list_from->takeItem(from_i, take_count);
	InventoryItem *leftover = list_to->addItem(to_i, item);
	if (leftover == nullptr)
		return;

	leftover = list_from->addItem(from_i, leftover);
	if (leftover != nullptr) {
		// Only a stack that came in above the limit gets here: what is put
		// back is never more than the slot held before, so it is merged
		// past the limit instead of being lost.
		InventoryItem *kept = list_from->getItem(from_i);
		ASSERT(kept != nullptr && leftover->addableTo(kept));
		kept->setCount(kept->getCount() + leftover->getCount());
		delete leftover;
	}

	InventoryItem *from_item = list_from->changeItem(from_i, nullptr);
	InventoryItem *to_item = list_to->changeItem(to_i, from_item);
	list_from->changeItem(from_i, to_item);
}
