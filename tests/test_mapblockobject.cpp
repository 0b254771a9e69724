#include "mapblockobject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bytestring.h"
#include "exceptions.h"
#include "inventory.h"
#include "map.h"
#include "mapblock.h"
#include "objecttestmap.h"

namespace
{

std::string serialized(MapBlockObject &object)
{
	std::ostringstream os(std::ios_base::binary);
	object.serialize(os, 11);
	return os.str();
}

std::string serialized(MapBlockObjectList &list)
{
	std::ostringstream os(std::ios_base::binary);
	list.serialize(os, 11);
	return os.str();
}

void readInto(MapBlockObjectList &list, const std::string &record)
{
	std::istringstream is(record, std::ios_base::binary);
	list.update(is, 11);
}

// The common header of a record: id, position x 100, type id.
std::string header(s16 id, s16 x, s16 y, s16 z, u16 type)
{
	return bytes({(u8)(id >> 8), (u8)id, (u8)(x >> 8), (u8)x, (u8)(y >> 8), (u8)y,
			(u8)(z >> 8), (u8)z, (u8)(type >> 8), (u8)type});
}

std::unique_ptr<MapBlockObject> sign(s16 id, v3f pos = v3f(0, 0, 0))
{
	return std::unique_ptr<MapBlockObject>(new SignObject(nullptr, id, pos));
}

std::unique_ptr<MapBlockObject> rat(s16 id, v3f pos)
{
	return std::unique_ptr<MapBlockObject>(new RatObject(nullptr, id, pos));
}

std::vector<s16> ids(MapBlockObjectList &list)
{
	std::vector<s16> result;
	for (s16 id = -2; id < 40; id++)
		if (list.get(id) != nullptr)
			result.push_back(id);
	return result;
}

// The first seed with which a rat's first step does not turn it: its second
// draw gives a turn of exactly 0 degrees.
unsigned int seedWithoutTurn()
{
	for (unsigned int seed = 1;; seed++) {
		srand(seed);
		rand();
		if (rand() % 200 == 100)
			return seed;
	}
}

} // namespace

/*
	Byte format
*/

TEST(MapBlockObjectFormat, SignRecordIsByteExact)
{
	SignObject sign(nullptr, 5, v3f(12.345f, 0, -7.5f));
	sign.setYaw(90);
	sign.setText("Hi");
	EXPECT_EQ(serialized(sign), bytes({0x00, 0x05, 0x04, 0xD2, 0x00, 0x00, 0xFD, 0x12, 0x00,
					    0x02, 0x03, 0x84, 0x00, 0x02, 'H', 'i'}));
}

TEST(MapBlockObjectFormat, RatAndItemRecordsAreByteExact)
{
	RatObject rat(nullptr, 1, v3f(-0.019f, 150, 3));
	rat.setSpeed(v3f(20, -4.99f, 0.05f));
	rat.setYaw(-179.99f);
	EXPECT_EQ(serialized(rat), header(1, -1, 15000, 300, 3) +
					   bytes({0x00, 0xC8, 0xFF, 0xCF, 0x00, 0x00, 0xF8, 0xF9}));

	ItemObject item(nullptr, 300, v3f(0, 0, 0));
	item.setItemString("CraftItem Stick 4");
	EXPECT_EQ(serialized(item), header(300, 0, 0, 0, 4) + bytes({0x00, 17}) +
					    "CraftItem Stick 4");
}

TEST(MapBlockObjectFormat, PositionsAndSpeedsOutOfRangeAreHeldToS16)
{
	RatObject rat(nullptr, 0, v3f(400, -1000, 0));
	rat.setSpeed(v3f(5000, -5000, 0));
	std::string record = serialized(rat);
	EXPECT_EQ(record.substr(2, 4), bytes({0x7F, 0xFF, 0x80, 0x00}));
	EXPECT_EQ(record.substr(10, 4), bytes({0x7F, 0xFF, 0x80, 0x00}));
}

TEST(MapBlockObjectFormat, ListRecordRoundTrips)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	MapBlockObjectList &list = block.m_objects;
	list.add(rat(4, v3f(12.34f, 56.78f, -90.12f)));
	static_cast<RatObject *>(list.get(4))->setSpeed(v3f(1.5f, -2.5f, 3.5f));
	static_cast<RatObject *>(list.get(4))->setYaw(45.5f);
	list.add(sign(2));
	static_cast<SignObject *>(list.get(2))->setText("Welcome home");
	std::unique_ptr<ItemObject> item(new ItemObject(nullptr, 9, v3f(1, 2, 3)));
	item->setItemString("MaterialItem 0 5");
	list.add(std::move(item));

	std::string record = serialized(list);
	EXPECT_EQ(record.substr(0, 2), bytes({0x00, 0x03}));
	EXPECT_EQ(record.substr(2, 2), bytes({0x00, 0x02})) << "objects follow in id order";

	MapBlock other(nullptr, v3s16(0, 0, 0));
	readInto(other.m_objects, record);
	EXPECT_EQ(serialized(other.m_objects), record);
	EXPECT_EQ(ids(other.m_objects), (std::vector<s16>{2, 4, 9}));
	auto *copy = static_cast<RatObject *>(other.m_objects.get(4));
	EXPECT_EQ(copy->getBlock(), &other);
	EXPECT_NEAR(copy->getYaw(), 45.5f, 0.001f);
	EXPECT_NEAR(copy->getSpeed().Y, -2.5f, 0.001f);
	EXPECT_NEAR(copy->getPos().Z, -90.12f, 0.001f);
	EXPECT_EQ(static_cast<SignObject *>(other.m_objects.get(2))->getText(), "Welcome home");
}

TEST(MapBlockObjectFormat, BadRecordsThrowAndReadNothingBeyondTheInput)
{
	const std::string sign_start = header(1, 0, 0, 0, 2) + bytes({0x00, 0x00});
	struct Case {
		const char *name;
		std::string record;
	};
	const Case cases[] = {
		{"unknown type", bytes({0x00, 0x01}) + header(0, 0, 0, 0, 7)},
		{"type 0", bytes({0x00, 0x01}) + header(0, 0, 0, 0, 0)},
		{"text past the end", bytes({0x00, 0x01}) + sign_start + bytes({0x00, 0x09}) + "abc"},
		{"count past the records", bytes({0x00, 0x03}) + sign_start + bytes({0x00, 0x00})},
		{"header cut short", bytes({0x00, 0x01, 0x00, 0x01, 0x00})},
		{"no count", bytes({0x00})},
		{"rat without yaw", bytes({0x00, 0x01}) + header(0, 0, 0, 0, 3) + bytes({0, 0, 0, 0, 0, 0})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(nullptr, v3s16(0, 0, 0));
		EXPECT_THROW(readInto(block.m_objects, c.record), SerializationError);
	}
}

TEST(MapBlockObjectFormat, UnknownTypeKeepsWhatWasReadAndDeletesNothing)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(7));
	std::string record = bytes({0x00, 0x02}) + header(1, 0, 0, 0, 2) + bytes({0, 0, 0, 0}) +
			     header(2, 0, 0, 0, 7);
	try {
		readInto(block.m_objects, record);
		FAIL() << "no exception";
	} catch (SerializationError &e) {
		EXPECT_STREQ(e.what(), "MapBlockObjectList::update(): Unknown MapBlockObject type");
	}
	EXPECT_EQ(ids(block.m_objects), (std::vector<s16>{1, 7}));
}

/*
	The list
*/

TEST(MapBlockObjectList, EmptyRecordEmptiesTheList)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	EXPECT_EQ(serialized(block.m_objects), bytes({0x00, 0x00}));
	block.m_objects.add(sign(-1));
	block.m_objects.add(sign(-1));
	readInto(block.m_objects, bytes({0x00, 0x00}));
	EXPECT_EQ(block.m_objects.getCount(), 0u);
}

TEST(MapBlockObjectList, HandsOutTheSmallestFreeIds)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	MapBlockObjectList &list = block.m_objects;
	for (int i = 0; i < 3; i++)
		list.add(sign(-1));
	EXPECT_EQ(ids(list), (std::vector<s16>{0, 1, 2}));
	list.remove(1);
	list.remove(25);
	list.add(sign(-1));
	EXPECT_EQ(ids(list), (std::vector<s16>{0, 1, 2}));
	EXPECT_EQ(list.get(1)->getId(), 1);
	EXPECT_EQ(list.get(1)->getBlock(), &block);
	list.add(sign(-2));
	EXPECT_EQ(list.getFreeId(), 3) << "a negative stored id does not take a free one";
}

TEST(MapBlockObjectList, DuplicateIdThrowsAndLeavesTheListAlone)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(3));
	SignObject *first = static_cast<SignObject *>(block.m_objects.get(3));
	try {
		block.m_objects.add(rat(3, v3f(0, 0, 0)));
		FAIL() << "no exception";
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "MapBlockObjectList already has given id");
	}
	EXPECT_EQ(block.m_objects.getCount(), 1u);
	EXPECT_EQ(block.m_objects.get(3), first);
}

TEST(MapBlockObjectList, FullListThrows)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	for (s32 id = 0; id <= 32767; id++)
		block.m_objects.add(sign((s16)id));
	EXPECT_THROW(block.m_objects.getFreeId(), ContainerFullException);
	EXPECT_THROW(block.m_objects.add(sign(-1)), ContainerFullException);
	EXPECT_EQ(block.m_objects.getCount(), 32768u);
}

TEST(MapBlockObjectList, RecordReplacesAnObjectOfAnotherType)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(3));
	block.m_objects.add(sign(8));
	std::string record = bytes({0x00, 0x01}) + header(3, 1000, 2000, -3000, 3) +
			     bytes({0x00, 0x64, 0x00, 0x00, 0xFF, 0x9C, 0x03, 0x84});
	readInto(block.m_objects, record);

	EXPECT_EQ(ids(block.m_objects), (std::vector<s16>{3}));
	MapBlockObject *object = block.m_objects.get(3);
	ASSERT_EQ(object->getTypeId(), MAPBLOCKOBJECT_TYPE_RAT);
	auto *rat = static_cast<RatObject *>(object);
	EXPECT_EQ(rat->getPos(), v3f(10, 20, -30));
	EXPECT_EQ(rat->getSpeed(), v3f(10, 0, -10));
	EXPECT_FLOAT_EQ(rat->getYaw(), 90);
	EXPECT_EQ(rat->getBlock(), &block);
}

TEST(MapBlockObjectList, RecordMovesAnObjectOfTheSameType)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(rat(0, v3f(5, 5, 5)));
	MapBlockObject *before = block.m_objects.get(0);
	readInto(block.m_objects, bytes({0x00, 0x01}) + header(0, 700, 500, 500, 3) +
					  bytes({0, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(block.m_objects.get(0), before) << "updated in place, not replaced";
	EXPECT_EQ(before->getPos(), v3f(7, 5, 5));
}

TEST(MapBlockObjectList, GetObjectsFindsThoseInRange)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(0, v3f(0, 0, 0)));
	block.m_objects.add(sign(1, v3f(30, 0, 40)));
	block.m_objects.add(rat(2, v3f(0, 10, 0)));
	std::vector<DistanceSortedObject> found;
	block.m_objects.getObjects(v3f(0, 0, 0), 50, found);
	ASSERT_EQ(found.size(), 3u);
	EXPECT_FLOAT_EQ(found[1].d, 50);
	found.clear();
	block.m_objects.getObjects(v3f(0, 0, 0), 49.9f, found);
	EXPECT_EQ(found.size(), 2u);
}

/*
	Objects
*/

TEST(SignObject, TextIsCutToFiftyAndMarksTheBlock)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(0));
	auto *sign = static_cast<SignObject *>(block.m_objects.get(0));
	block.resetChangedFlag();
	sign->setText(std::string(50, 'a') + "0123456789");
	EXPECT_EQ(sign->getText(), std::string(50, 'a'));
	EXPECT_TRUE(block.getChangedFlag());
	EXPECT_EQ(sign->getInventoryString(), "Sign " + std::string(50, 'a'));
	EXPECT_EQ(sign->infoText(), "\"" + std::string(50, 'a') + "\"");
}

TEST(MapBlockObject, AbsolutePositionAddsTheBlockOrigin)
{
	MapBlock block(nullptr, v3s16(1, -1, 2));
	block.m_objects.add(sign(0, v3f(1, 2, 3)));
	EXPECT_EQ(block.m_objects.get(0)->getAbsolutePos(), v3f(161, -158, 323));
	SignObject loose(nullptr, -1, v3f(1, 2, 3));
	EXPECT_EQ(loose.getAbsolutePos(), v3f(1, 2, 3));
}

TEST(ItemObject, CreatesItsInventoryItem)
{
	ItemObject object(nullptr, 0, v3f(0, 0, 0));
	object.setItemString("CraftItem Stick 4");
	std::unique_ptr<InventoryItem> item(object.createInventoryItem());
	ASSERT_NE(item, nullptr);
	EXPECT_STREQ(item->getName(), "CraftItem");
	EXPECT_EQ(item->getCount(), 4);
	EXPECT_EQ(object.getInventoryString(), "ItemObj CraftItem Stick 4");

	object.setItemString("Pickaxe 3");
	EXPECT_EQ(object.createInventoryItem(), nullptr);
}

TEST(MapBlockObjectItem, CreatesTheObjectItNames)
{
	std::unique_ptr<MapBlockObject> sign(
			createObject(MapBlockObjectItem("Sign Example text"), v3f(1, 2, 3), 30, 0));
	ASSERT_NE(sign, nullptr);
	ASSERT_EQ(sign->getTypeId(), MAPBLOCKOBJECT_TYPE_SIGN);
	EXPECT_EQ(static_cast<SignObject *>(sign.get())->getText(), "Example text");
	EXPECT_FLOAT_EQ(static_cast<SignObject *>(sign.get())->getYaw(), -30);
	EXPECT_EQ(sign->getId(), -1);
	EXPECT_EQ(sign->getBlock(), nullptr);
	EXPECT_EQ(sign->getPos(), v3f(1, 2, 3));

	struct Case {
		std::string inventorystring;
		int type_id; // 0: no object
		std::string text;
	};
	const Case cases[] = {
		{"Sign", MAPBLOCKOBJECT_TYPE_SIGN, ""},
		{"Sign a|b", MAPBLOCKOBJECT_TYPE_SIGN, "a"},
		{"Sign " + std::string(60, 'x'), MAPBLOCKOBJECT_TYPE_SIGN, std::string(50, 'x')},
		{"Rat", MAPBLOCKOBJECT_TYPE_RAT, ""},
		{"Rat ", MAPBLOCKOBJECT_TYPE_RAT, ""},
		{"None", 0, ""},
		{"ItemObj MaterialItem 0 1", 0, ""},
		{"Signpost", 0, ""},
		{"", 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.inventorystring);
		std::unique_ptr<MapBlockObject> object(
				createObject(MapBlockObjectItem(c.inventorystring), v3f(0, 0, 0), 0, 0));
		if (c.type_id == 0) {
			EXPECT_EQ(object, nullptr);
			continue;
		}
		ASSERT_NE(object, nullptr);
		EXPECT_EQ(object->getTypeId(), c.type_id);
		if (c.type_id == MAPBLOCKOBJECT_TYPE_SIGN) {
			EXPECT_EQ(static_cast<SignObject *>(object.get())->getText(), c.text);
		}
	}
}

TEST(MovingObject, ShownPositionFollowsUpdates)
{
	RatObject rat(nullptr, 0, v3f(0, 0, 0));
	EXPECT_EQ(rat.getRelativeShowPos(), v3f(0, 0, 0));
	rat.updatePos(v3f(10, 0, 0));
	rat.simpleMove(0.1f);
	EXPECT_EQ(rat.getRelativeShowPos(), v3f(10, 0, 0)) << "no interval yet: jump to it";

	// The first update after 0.2 s sets the interval to 0.2 s; the shown
	// position then moves over that time and overshoots to at most 1.5x.
	rat.simpleMove(0.1f);
	rat.updatePos(v3f(20, 0, 0));
	rat.simpleMove(0.1f);
	EXPECT_NEAR(rat.getRelativeShowPos().X, 15, 0.001f);
	rat.simpleMove(1.0f);
	EXPECT_NEAR(rat.getRelativeShowPos().X, 25, 0.001f);
}

/*
	Rats
*/

TEST(RatObject, DiesOfAgeAndRunsAlongItsYaw)
{
	RatObject rat(nullptr, -1, v3f(0, 0, 0));
	EXPECT_FALSE(rat.serverStep(59.99f, 1000));
	EXPECT_TRUE(rat.serverStep(0.02f, 1000));

	RatObject runner(nullptr, -1, v3f(0, 0, 0));
	srand(seedWithoutTurn());
	EXPECT_FALSE(runner.serverStep(0.1f, 1000));
	EXPECT_FLOAT_EQ(runner.getYaw(), 0);
	EXPECT_FLOAT_EQ(runner.getSpeed().X, 20);
	EXPECT_NEAR(runner.getSpeed().Z, 0, 0.0001f);
}

TEST(RatObject, DrawsTwoNumbersOnlyWhenItTurns)
{
	srand(1);
	std::vector<int> draws;
	for (int i = 0; i < 3; i++)
		draws.push_back(rand());
	ASSERT_GT(draws[0] % 100, 10) << "the first turn interval is long enough";

	RatObject rat(nullptr, -1, v3f(0, 0, 0));
	srand(1);
	rat.serverStep(0.01f, 1000);
	EXPECT_NEAR(rat.getYaw(), wrapDegrees(((draws[1] % 200) - 100) * 1.8f), 0.001f);
	rat.serverStep(0.01f, 1000);
	EXPECT_EQ(rand(), draws[2]);
}

class ObjectsOnStone : public ::testing::Test
{
protected:
	// Blocks (0,0,0) and, when asked for, (1,0,0), with a stone floor at
	// node y 0.
	void makeBlocks(bool with_neighbour)
	{
		block = map->addBlock(v3s16(0, 0, 0));
		if (with_neighbour)
			neighbour = map->addBlock(v3s16(1, 0, 0));
		MapNode stone(CONTENT_STONE);
		for (MapBlock *b : {block, neighbour}) {
			if (b == nullptr)
				continue;
			for (s16 x = 0; x < 16; x++)
				for (s16 z = 0; z < 16; z++)
					b->setNode(v3s16(x, 0, z), stone);
		}
	}

	RatObject *addRat(MapBlock *to, v3f pos)
	{
		RatObject *added = new RatObject(nullptr, -1, pos);
		to->m_objects.add(std::unique_ptr<MapBlockObject>(added));
		return added;
	}

	std::unique_ptr<ObjectTestMap> map{new ObjectTestMap()};
	MapBlock *block = nullptr;
	MapBlock *neighbour = nullptr;
};

TEST_F(ObjectsOnStone, RatLandsOnStone)
{
	makeBlocks(false);
	RatObject *rat = addRat(block, v3f(80, 7.6f, 80));
	rat->move(0.1f, v3f(0, -98.1f, 0));
	EXPECT_FLOAT_EQ(rat->getPos().Y, 7.6f) << "back to where the step began";
	EXPECT_FLOAT_EQ(rat->getSpeed().Y, 0);
	EXPECT_TRUE(rat->isTouchingGround());

	RatObject *faller = addRat(block, v3f(40, 35, 40));
	for (int i = 0; i < 30; i++)
		faller->move(0.1f, v3f(0, -98.1f, 0));
	EXPECT_GT(faller->getPos().Y, 7.5f) << "box bottom stays on the node top";
	EXPECT_LT(faller->getPos().Y, 9.0f);
	EXPECT_TRUE(faller->isTouchingGround());

	RatObject *high = addRat(block, v3f(120, 60, 120));
	high->move(0.1f, v3f(0, -98.1f, 0));
	EXPECT_FALSE(high->isTouchingGround());
	EXPECT_LT(high->getPos().Y, 60);
}

TEST_F(ObjectsOnStone, RatSlidesAlongAWall)
{
	makeBlocks(false);
	MapNode stone(CONTENT_STONE);
	for (s16 z = 0; z < 16; z++)
		block->setNode(v3s16(9, 1, z), stone);
	RatObject *rat = addRat(block, v3f(81, 7.6f, 80));
	rat->setSpeed(v3f(20, 0, 10));
	rat->move(0.1f, v3f(0, 0, 0));
	EXPECT_FLOAT_EQ(rat->getSpeed().X, 0) << "the speed into the wall is lost";
	EXPECT_FLOAT_EQ(rat->getPos().X, 81);
	EXPECT_FLOAT_EQ(rat->getSpeed().Z, 10) << "the speed along it is kept";
	EXPECT_NEAR(rat->getPos().Z, 81, 0.001f);
}

TEST_F(ObjectsOnStone, ExcessiveSpeedsAreTamed)
{
	makeBlocks(false);
	RatObject *wild = addRat(block, v3f(80, 80, 80));
	wild->setSpeed(v3f(15000, 0, 0));
	wild->move(0.1f, v3f(0, 0, 0));
	EXPECT_EQ(wild->getSpeed(), v3f(0, 0, 0));
	EXPECT_EQ(wild->getPos(), v3f(80, 80, 80));

	RatObject *fast = addRat(block, v3f(60, 80, 80));
	fast->setSpeed(v3f(0, 0, 400));
	fast->move(0.05f, v3f(0, 0, 0));
	EXPECT_NEAR(fast->getSpeed().Z, 200, 0.01f);
	EXPECT_NEAR(fast->getPos().Z, 90, 0.01f);
}

TEST_F(ObjectsOnStone, ObjectOutsideItsBlockDoesNotMove)
{
	makeBlocks(false);
	RatObject *rat = addRat(block, v3f(162, 80, 80));
	rat->setSpeed(v3f(10, 10, 10));
	rat->move(0.1f, v3f(0, -98.1f, 0));
	EXPECT_EQ(rat->getPos(), v3f(162, 80, 80));
	EXPECT_EQ(rat->getSpeed(), v3f(10, 10, 10));
}

// An object without a collision box, which just integrates.
class Drifter : public MovingObject
{
public:
	Drifter() : MovingObject(nullptr, -1, v3f(80, 80, 80)) {}
	u16 getTypeId() const override { return 99; }
};

TEST_F(ObjectsOnStone, WithoutCollisionBoxMoveIntegrates)
{
	makeBlocks(false);
	block->m_objects.add(std::unique_ptr<MapBlockObject>(new Drifter()));
	auto *drifter = static_cast<Drifter *>(block->m_objects.get(0));
	drifter->setSpeed(v3f(0, 0, 100));
	drifter->move(0.5f, v3f(0, -10, 0));
	EXPECT_EQ(drifter->getSpeed(), v3f(0, -5, 100));
	EXPECT_EQ(drifter->getPos(), v3f(80, 77.5f, 130));
}

TEST_F(ObjectsOnStone, RatWalksIntoTheNeighbouringBlock)
{
	makeBlocks(true);
	neighbour->m_objects.add(sign(-1));
	addRat(block, v3f(152, 7.6f, 80));
	neighbour->resetChangedFlag();
	srand(seedWithoutTurn());
	block->m_objects.step(0.5f, true, 1000);

	EXPECT_EQ(block->m_objects.getCount(), 0u);
	ASSERT_EQ(neighbour->m_objects.getCount(), 2u);
	MapBlockObject *moved = neighbour->m_objects.get(1);
	ASSERT_NE(moved, nullptr);
	ASSERT_EQ(moved->getTypeId(), MAPBLOCKOBJECT_TYPE_RAT);
	auto *rat = static_cast<RatObject *>(moved);
	EXPECT_EQ(rat->getBlock(), neighbour);
	EXPECT_NEAR(rat->getPos().X, 2, 0.01f);
	EXPECT_NEAR(rat->getPos().Z, 80, 0.01f);
	EXPECT_FLOAT_EQ(rat->getSpeed().X, 20);
	EXPECT_FLOAT_EQ(rat->getYaw(), 0);
	EXPECT_TRUE(neighbour->getChangedFlag());
}

TEST_F(ObjectsOnStone, ObjectOutsideStaysUntilItsBlockIsThere)
{
	makeBlocks(false);
	block->m_objects.add(sign(0, v3f(162, 10, 80)));
	block->m_objects.step(0.1f, true, 1000);
	ASSERT_NE(block->m_objects.get(0), nullptr);
	EXPECT_EQ(block->m_objects.get(0)->getPos(), v3f(162, 10, 80));

	block->m_objects.step(0.1f, false, 1000);
	EXPECT_NE(block->m_objects.get(0), nullptr) << "only the server wraps";

	neighbour = map->addBlock(v3s16(1, 0, 0));
	block->m_objects.step(0.1f, true, 1000);
	EXPECT_EQ(block->m_objects.getCount(), 0u);
	ASSERT_NE(neighbour->m_objects.get(0), nullptr);
	EXPECT_EQ(neighbour->m_objects.get(0)->getPos(), v3f(2, 10, 80));
}

TEST_F(ObjectsOnStone, WrapGoesThroughTheWorldPosition)
{
	// Far from the origin the world position keeps fewer decimals, and the
	// record shows what was lost.
	struct Case {
		s16 block_x;
		s16 record_x;
	};
	const Case cases[] = {
		{0, 230},
		{1000, 229},
		{-1500, 229},
		{1936, 231},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.block_x);
		MapBlock *from = map->addBlock(v3s16(c.block_x, 0, 0));
		MapBlock *to = map->addBlock(v3s16(c.block_x + 1, 0, 0));
		from->m_objects.add(sign(0, v3f(162.3f, 10, 80)));
		from->m_objects.step(0.1f, true, 1000);
		ASSERT_EQ(to->m_objects.getCount(), 1u);
		EXPECT_EQ(serialized(to->m_objects).substr(4, 2),
				bytes({(u8)(c.record_x >> 8), (u8)c.record_x}));
	}
}

TEST_F(ObjectsOnStone, WrapFollowsNegativeDirectionsToo)
{
	makeBlocks(false);
	block->m_objects.add(sign(0, v3f(-4, -6, 3)));
	block->m_objects.step(0.1f, true, 1000);
	EXPECT_EQ(block->m_objects.getCount(), 1u);

	MapBlock *below = map->addBlock(v3s16(0, -1, 0));
	block->m_objects.step(0.1f, true, 1000);
	EXPECT_EQ(block->m_objects.getCount(), 0u);
	ASSERT_NE(below->m_objects.get(0), nullptr);
	EXPECT_EQ(below->m_objects.get(0)->getPos(), v3f(-4, 154, 3));
}

TEST_F(ObjectsOnStone, AgeDeletionComesBeforeTheWrap)
{
	makeBlocks(true);
	std::unique_ptr<RatObject> old_rat(new RatObject(nullptr, -1, v3f(162, 7.6f, 80)));
	old_rat->serverStep(59.99f, 1000);
	block->m_objects.add(std::move(old_rat));
	block->m_objects.step(0.02f, true, 1000);
	EXPECT_EQ(block->m_objects.getCount(), 0u);
	EXPECT_EQ(neighbour->m_objects.getCount(), 0u);
}

TEST_F(ObjectsOnStone, WrapIntoAFullBlockKeepsTheObject)
{
	makeBlocks(true);
	for (s32 id = 0; id <= 32767; id++)
		neighbour->m_objects.add(sign((s16)id));
	block->m_objects.add(sign(0, v3f(162, 10, 80)));
	block->m_objects.step(0.1f, true, 1000);
	ASSERT_NE(block->m_objects.get(0), nullptr);
	EXPECT_EQ(block->m_objects.get(0)->getPos(), v3f(162, 10, 80));
}

TEST(MapBlockObjectList, WrapWithoutAMapParentKeepsTheObject)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.m_objects.add(sign(0, v3f(-20, 0, 0)));
	block.m_objects.step(0.1f, true, 1000);
	EXPECT_NE(block.m_objects.get(0), nullptr);
}

/*
	The block's own stepping
*/

class BlockStepping : public ::testing::Test
{
protected:
	// A block with stone at the bottom and a patch of air lit only by day.
	void SetUp() override
	{
		MapNode stone(CONTENT_STONE);
		block.setNode(v3s16(0, 0, 0), stone);
		MapNode lit(CONTENT_AIR);
		lit.setLight(LIGHTBANK_DAY, 5);
		block.setNode(v3s16(3, 3, 3), lit);
		block.updateDayNightDiff();
		ASSERT_TRUE(block.getDayNightDiff());
	}

	// How many numbers stepObjects drew from rand().
	int drawsOfStep(f32 dtime)
	{
		srand(11);
		std::vector<int> sequence;
		for (int i = 0; i < 4; i++)
			sequence.push_back(rand());
		srand(11);
		block.stepObjects(dtime, true, 1000);
		int next = rand();
		for (int i = 0; i < 4; i++)
			if (sequence[i] == next)
				return i;
		return -1;
	}

	MapBlock block{nullptr, v3s16(0, 0, 0)};
};

TEST_F(BlockStepping, SpawnTimerStartsAtSixtySeconds)
{
	EXPECT_EQ(drawsOfStep(59), 0);
	EXPECT_EQ(drawsOfStep(2), 3) << "the timer ran out: a new interval and a column";
	block.resetChangedFlag();
	drawsOfStep(0);
	EXPECT_TRUE(block.getChangedFlag());
}

TEST_F(BlockStepping, NoSpawningWithObjectsOrWithoutDayNightDifference)
{
	block.addObject(sign(-1));
	EXPECT_EQ(drawsOfStep(100), 0);

	MapBlock plain(nullptr, v3s16(0, 0, 0));
	srand(11);
	int first = rand();
	srand(11);
	plain.stepObjects(100, true, 1000);
	EXPECT_EQ(rand(), first);
}

TEST_F(BlockStepping, StepsItsObjects)
{
	std::unique_ptr<RatObject> old_rat(new RatObject(nullptr, -1, v3f(80, 80, 80)));
	old_rat->serverStep(59.99f, 1000);
	block.addObject(std::move(old_rat));
	block.stepObjects(0.02f, true, 1000);
	EXPECT_EQ(block.m_objects.getCount(), 0u);
}

TEST_F(ObjectsOnStone, StuckRatJumpsAboutOncePerSecond)
{
	// A pit one node wide and two deep: whichever way the rat turns, it is
	// stopped within a step or two.
	makeBlocks(false);
	MapNode stone(CONTENT_STONE);
	for (s16 y = 1; y <= 2; y++)
		for (v3s16 wall : {v3s16(7, y, 8), v3s16(9, y, 8), v3s16(8, y, 7), v3s16(8, y, 9)})
			block->setNode(wall, stone);
	RatObject *rat = addRat(block, v3f(80, 7.6f, 80));

	srand(3);
	std::vector<int> jumps;
	for (int i = 0; i < 50; i++) {
		f32 speed_before = rat->getSpeed().Y;
		rat->serverStep(0.1f, 1000);
		if (rat->getSpeed().Y > 35 && speed_before < 35)
			jumps.push_back(i);
	}
	// Each jump takes about a second in the air and a second stuck on the
	// ground before the next.
	ASSERT_GE(jumps.size(), 2u);
	EXPECT_LE(jumps[0], 5) << "the jump counter starts at 0";
	for (size_t i = 1; i < jumps.size(); i++) {
		EXPECT_GE(jumps[i] - jumps[i - 1], 15);
		EXPECT_LE(jumps[i] - jumps[i - 1], 30);
	}
	v3s16 node = floatToInt(rat->getPos());
	EXPECT_EQ(v2s16(node.X, node.Z), v2s16(8, 8)) << "still in the pit";
}
