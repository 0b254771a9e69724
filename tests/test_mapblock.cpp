#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exceptions.h"
#include "mapblock.h"
#include "serialization.h"
#include "voxel.h"

namespace
{

// A neighbourhood of a few nodes at absolute positions, standing in for the
// map around a block.
class NodeMap : public NodeContainer
{
public:
	bool isValidPosition(v3s16 p) override { return m_nodes.count(p) != 0; }
	MapNode getNode(v3s16 p) override
	{
		auto found = m_nodes.find(p);
		if (found == m_nodes.end())
			throw InvalidPositionException();
		return found->second;
	}
	void setNode(v3s16 p, const MapNode &n) override
	{
		// Overwrites only positions that are already there, so a test must seed them with put()
		// first. Creating them here would hide a block that writes to the wrong absolute position.
		if (!isValidPosition(p))
			throw InvalidPositionException();
		m_nodes[p] = n;
	}
	u16 nodeContainerId() const override { return NODECONTAINER_ID_MAP; }

	// Bypasses the validity check of setNode(), which makes it the one way to add a position to
	// the map.
	void put(v3s16 p, MapNode n) { m_nodes[p] = n; }

private:
	std::map<v3s16, MapNode> m_nodes;
};

MapNode sunlitAir()
{
	MapNode n;
	n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
	return n;
}

// Fills a block with something of every kind: contents, both lights,
// pressures, varied enough that a field read from the wrong place shows.
void fillVaried(MapBlock &block)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		// The bottom five layers are stone, two of mud follow, and above them water replaces air
		// where x + z divides by 7, so the content depends on all three axes.
		u8 content = CONTENT_AIR;
		if (y < 5)
			content = CONTENT_STONE;
		else if (y < 7)
			content = CONTENT_MUD;
		else if ((x + z) % 7 == 0)
			content = CONTENT_WATER;
		// The arguments are content, param and pressure. The param x * 16 + z differs for each of
		// the 256 columns (x=3, z=9 gives 57), and the pressure runs from 0 to 30, so swapped axes
		// or fields give a mismatch.
		block.setNode(v3s16(x, y, z), MapNode(content, (u8)(x * 16 + z), (u8)(y + x)));
	}
}

std::string serialized(MapBlock &block, u8 version)
{
	std::ostringstream os(std::ios::binary);
	block.serialize(os, version);
	return os.str();
}

// Returns void because the ASSERT macros leave the function with a plain return. They stop only
// this comparison at the first difference, and the calling test carries on. Pass false for
// with_pressure when the format carries no pressures.
void expectSameNodes(MapBlock &a, MapBlock &b, bool with_pressure)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		v3s16 p(x, y, z);
		MapNode na = a.getNode(p), nb = b.getNode(p);
		ASSERT_EQ(na.d, nb.d) << x << "," << y << "," << z;
		ASSERT_EQ(na.param, nb.param) << x << "," << y << "," << z;
		if (with_pressure) {
			ASSERT_EQ(na.pressure, nb.pressure) << x << "," << y << "," << z;
		}
	}
}

// Catches E and types derived from it. An exception of another type passes through, and GoogleTest
// reports it as a failure of the test. The message has to match in full, not just in part.
template <typename E> void expectThrowWith(const std::function<void()> &f, const char *message)
{
	try {
		f();
		ADD_FAILURE() << "no exception, expected " << message;
	} catch (E &e) {
		EXPECT_STREQ(e.what(), message);
	}
}

} // namespace

TEST(MapBlock, NewBlock)
{
	MapBlock block(nullptr, v3s16(1, 1, 1));
	EXPECT_FALSE(block.isDummy());
	EXPECT_TRUE(block.getChangedFlag());
	EXPECT_FALSE(block.getIsUnderground());
	EXPECT_FALSE(block.getDayNightDiff());
	EXPECT_EQ(block.nodeContainerId(), 0);
	// The constructor takes a position counted in blocks, while this one is in nodes: 1 * 16 = 16.
	// The box below includes its upper edge, hence 16 + 15 = 31.
	EXPECT_EQ(block.getPosRelative(), v3s16(16, 16, 16));
	EXPECT_EQ(block.getBox().MinEdge, v3s16(16, 16, 16));
	EXPECT_EQ(block.getBox().MaxEdge, v3s16(31, 31, 31));
	for (v3s16 p : {v3s16(0, 0, 0), v3s16(15, 15, 15), v3s16(3, 9, 12)}) {
		MapNode n = block.getNode(p);
		EXPECT_EQ(n.d, CONTENT_AIR);
		EXPECT_EQ(n.getLight(LIGHTBANK_DAY), 0);
		EXPECT_EQ(n.getLight(LIGHTBANK_NIGHT), 0);
		EXPECT_EQ(n.pressure, 0);
	}
}

TEST(MapBlock, PositionsInsideTheBlock)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	struct Case { v3s16 p; bool valid; };
	// Both extreme corners are inside. The refused positions lie one step outside on various
	// sides, and -32768 is the lowest value an s16 can hold.
	const Case cases[] = {
		{v3s16(0, 0, 0), true}, {v3s16(15, 15, 15), true}, {v3s16(-1, 0, 0), false},
		{v3s16(0, -1, 0), false}, {v3s16(0, 0, 16), false}, {v3s16(16, 0, 0), false},
		{v3s16(0, 16, 0), false}, {v3s16(0, 0, -32768), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.p.X << "," << c.p.Y << "," << c.p.Z);
		EXPECT_EQ(block.isValidPosition(c.p), c.valid);
		// Lookup and storing must agree with isValidPosition(): where it says false, both throw
		// instead of touching a neighbouring node in the array.
		if (!c.valid) {
			EXPECT_THROW(block.getNode(c.p), InvalidPositionException);
			EXPECT_THROW(block.setNode(c.p, MapNode()), InvalidPositionException);
		}
	}
}

TEST(MapBlock, SetNodeMarksChanged)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	// A new block starts out as changed, so without this reset the check after setNode() would
	// pass even if setNode() left the flag alone.
	block.resetChangedFlag();
	block.setNode(v3s16(4, 5, 6), MapNode(CONTENT_MESE, 0, 3));
	EXPECT_TRUE(block.getChangedFlag());
	EXPECT_EQ(block.getNode(v3s16(4, 5, 6)), MapNode(CONTENT_MESE, 0, 3));
	EXPECT_EQ(block.getNode(v3s16(5, 5, 6)).d, CONTENT_AIR);
}

TEST(MapBlock, DummyHasNoNodesUntilUndummified)
{
	// The third argument makes the block a dummy, which has no nodes of its own. Even position (0,
	// 0, 0) is then invalid.
	MapBlock block(nullptr, v3s16(0, 0, 0), true);
	EXPECT_TRUE(block.isDummy());
	EXPECT_FALSE(block.isValidPosition(v3s16(0, 0, 0)));
	EXPECT_THROW(block.getNode(v3s16(0, 0, 0)), InvalidPositionException);
	EXPECT_THROW(block.setNode(v3s16(0, 0, 0), MapNode()), InvalidPositionException);
	// The same -3 that a real block gives for a column outside its bounds.
	EXPECT_EQ(block.getGroundLevel(v2s16(0, 0)), -3);
	expectThrowWith<SerializationError>(
			[&] { serialized(block, 11); }, "ERROR: Not writing dummy block.");

	// Cleared first so that the flag seen after unDummify() can only come from that call.
	block.resetChangedFlag();
	block.unDummify();
	EXPECT_FALSE(block.isDummy());
	EXPECT_TRUE(block.getChangedFlag());
	EXPECT_EQ(block.getNode(v3s16(7, 7, 7)), MapNode());
}

TEST(MapBlockDeathTest, UndummifyingARealBlockIsAProgramError)
{
	// In this style the child process runs the test binary afresh instead of carrying on from a
	// bare fork, which matters if other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	MapBlock block(nullptr, v3s16(0, 0, 0));
	// The pattern is a regular expression matched against the child's error output, so the
	// brackets are escaped to stand for themselves.
	EXPECT_DEATH(block.unDummify(), "isDummy\\(\\)");
}

TEST(MapBlock, ParentAnswersOutsideTheBlock)
{
	NodeMap map;
	// The map works in absolute positions. The block's origin is (16, 16, 16), so the relative
	// position (-1, 0, 0) is (15, 16, 16) here and (0, 16, 0) is (16, 32, 16).
	map.put(v3s16(15, 16, 16), MapNode(CONTENT_TREE));
	map.put(v3s16(16, 32, 16), MapNode(CONTENT_LEAVES));
	MapBlock block(&map, v3s16(1, 1, 1));
	EXPECT_EQ(block.getParent(), &map);

	EXPECT_TRUE(block.isValidPositionParent(v3s16(-1, 0, 0)));
	// The map has no node at (19, 19, 19), so this answer can only come from the block itself.
	// Positions inside a real block are not passed on to the parent.
	EXPECT_TRUE(block.isValidPositionParent(v3s16(3, 3, 3)));
	EXPECT_FALSE(block.isValidPositionParent(v3s16(-2, 0, 0)));
	EXPECT_EQ(block.getNodeParent(v3s16(-1, 0, 0)).d, CONTENT_TREE);
	EXPECT_EQ(block.getNodeParent(v3s16(0, 16, 0)).d, CONTENT_LEAVES);
	EXPECT_THROW(block.getNodeParent(v3s16(-2, 0, 0)), InvalidPositionException);
	// The NoEx variant reports a missing position as a CONTENT_IGNORE node where getNodeParent()
	// throws.
	EXPECT_EQ(block.getNodeParentNoEx(v3s16(-2, 0, 0)), MapNode(CONTENT_IGNORE, 0, 0));
	EXPECT_EQ(block.getNodeParentNoEx(v3s16(-1, 0, 0)).d, CONTENT_TREE);

	block.setNodeParent(v3s16(-1, 0, 0), MapNode(CONTENT_WOOD));
	EXPECT_EQ(map.getNode(v3s16(15, 16, 16)).d, CONTENT_WOOD);
	EXPECT_THROW(block.setNodeParent(v3s16(-2, 0, 0), MapNode()), InvalidPositionException);

	// Inside the block setNodeParent() stores the node but, unlike setNode(), leaves the changed
	// flag down. Code that watches the flag will not notice such a write.
	block.resetChangedFlag();
	block.setNodeParent(v3s16(2, 2, 2), MapNode(CONTENT_MUD));
	EXPECT_EQ(block.getNode(v3s16(2, 2, 2)).d, CONTENT_MUD);
	EXPECT_FALSE(block.getChangedFlag());
}

TEST(MapBlock, DummyForwardsEverythingToParent)
{
	NodeMap map;
	map.put(v3s16(3, 3, 3), MapNode(CONTENT_STONE));
	// At block position (0, 0, 0) relative and absolute positions coincide. Position (3, 3, 3)
	// lies within the block's bounds, yet a dummy has to ask the parent for it.
	MapBlock dummy(&map, v3s16(0, 0, 0), true);
	EXPECT_TRUE(dummy.isValidPositionParent(v3s16(3, 3, 3)));
	EXPECT_EQ(dummy.getNodeParent(v3s16(3, 3, 3)).d, CONTENT_STONE);
	EXPECT_EQ(dummy.getNodeParentNoEx(v3s16(4, 3, 3)).d, CONTENT_IGNORE);
}

TEST(MapBlock, WithoutParentOutsideIsMissing)
{
	// With a null parent, outside positions count as missing: the throwing calls raise
	// InvalidPositionException and the NoEx call gives CONTENT_IGNORE.
	MapBlock block(nullptr, v3s16(0, 0, 0));
	EXPECT_FALSE(block.isValidPositionParent(v3s16(16, 0, 0)));
	EXPECT_THROW(block.getNodeParent(v3s16(16, 0, 0)), InvalidPositionException);
	EXPECT_THROW(block.setNodeParent(v3s16(16, 0, 0), MapNode()), InvalidPositionException);
	EXPECT_EQ(block.getNodeParentNoEx(v3s16(16, 0, 0)).d, CONTENT_IGNORE);
}

TEST(MapBlock, DayNightDiff)
{
	MapNode day_lit;
	day_lit.setLight(LIGHTBANK_DAY, 8);
	MapNode even_lit;
	even_lit.setLight(LIGHTBANK_DAY, 8);
	even_lit.setLight(LIGHTBANK_NIGHT, 8);
	struct Case { const char *name; MapNode lit; bool with_stone; bool differs; };
	// Differing light in air alone does not count; some other content must be present. A torch's
	// own light gives 14 by day and night, so its param makes a difference only where it goes
	// above that, as with 0x0f.
	const Case cases[] = {
		{"all air, lights differ", day_lit, false, false},
		{"stone, lights differ", day_lit, true, true},
		{"stone, lights equal", even_lit, true, false},
		{"torch reads 14 in both banks", MapNode(CONTENT_TORCH), true, false},
		{"sunlit torch", MapNode(CONTENT_TORCH, 0x0f), true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(nullptr, v3s16(0, 0, 0));
		// The lit node and the stone sit in opposite corners, the last and the first node of the
		// array, so an update that stops short at either end gets a case wrong.
		block.setNode(v3s16(15, 15, 15), c.lit);
		if (c.with_stone)
			block.setNode(v3s16(0, 0, 0), MapNode(CONTENT_STONE));
		block.updateDayNightDiff();
		EXPECT_EQ(block.getDayNightDiff(), c.differs);
	}
	// A dummy has no nodes to scan, so the update must cope with that and leave the flag false.
	MapBlock dummy(nullptr, v3s16(0, 0, 0), true);
	dummy.updateDayNightDiff();
	EXPECT_FALSE(dummy.getDayNightDiff());
}

TEST(MapBlock, FaceLight)
{
	MapNode sun = sunlitAir();
	MapNode dark;
	MapNode night_lit;
	night_lit.setLight(LIGHTBANK_NIGHT, 10);
	struct Case { v3s16 dir; MapNode a; MapNode b; u32 ratio; u8 light; };
	// The brighter of the two nodes counts, whichever side it is on. Direction then dims the face:
	// light 15 stays 15 upwards, becomes 13 along z, and 12 along x or downwards. The ratio weighs
	// day against night from 0 to 1000, so at 0 only the night light of 10 is left.
	const Case cases[] = {
		{v3s16(0, 1, 0), sun, dark, 1000, 15},
		{v3s16(0, 0, 1), sun, dark, 1000, 13},
		{v3s16(0, 0, -1), dark, sun, 1000, 13},
		{v3s16(1, 0, 0), sun, dark, 1000, 12},
		{v3s16(-1, 0, 0), sun, dark, 1000, 12},
		{v3s16(0, -1, 0), sun, dark, 1000, 12},
		{v3s16(0, 1, 0), sun, night_lit, 0, 10},
		{v3s16(0, 0, 1), dark, dark, 500, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.dir.X << "," << c.dir.Y << "," << c.dir.Z);
		EXPECT_EQ(MapBlock::getFaceLight(c.ratio, c.a, c.b, c.dir), c.light);
	}
}

TEST(MapBlock, GroundLevel)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	// (1,1): water above stone at 3; (2,2): all tree; (3,3): mud on top of
	// leaves; (4,4): all air; (5,5): cloud above coalstone at 0.
	for (s16 y = 0; y < 16; y++) {
		block.setNode(v3s16(1, y, 1), MapNode(y <= 3 ? CONTENT_STONE : CONTENT_WATER));
		block.setNode(v3s16(2, y, 2), MapNode(CONTENT_TREE));
		block.setNode(v3s16(3, y, 3), MapNode(y < 15 ? CONTENT_LEAVES : CONTENT_MUD));
		block.setNode(v3s16(5, y, 5), MapNode(y == 0 ? CONTENT_COALSTONE : CONTENT_CLOUD));
	}
	struct Case { v2s16 column; s16 level; };
	// Results of 0 and up are heights, found below water or cloud. Negative results are codes: -1
	// for a column of tree throughout, -2 when the top node at 15 is mud and also for a column of
	// air, and -3 for a column outside the block.
	const Case cases[] = {
		{v2s16(1, 1), 3}, {v2s16(2, 2), -1}, {v2s16(3, 3), -2}, {v2s16(4, 4), -2},
		{v2s16(5, 5), 0}, {v2s16(16, 0), -3}, {v2s16(0, -1), -3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.column.X << "," << c.column.Y);
		EXPECT_EQ(block.getGroundLevel(c.column), c.level);
	}
}

TEST(MapBlock, CopiesItselfIntoAVoxelBuffer)
{
	// Block (1, 0, -1) spans the nodes from (16, 0, -16) to (31, 15, -1). A negative coordinate is
	// included because rounding and index mistakes tend to show there.
	MapBlock block(nullptr, v3s16(1, 0, -1));
	fillVaried(block);
	VoxelManipulator v;
	// One node of margin on every side shows a copy that lands off by one.
	v.addArea(VoxelArea(v3s16(15, -1, -17), v3s16(32, 16, 0)));
	block.copyTo(v);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		v3s16 p = v3s16(x, y, z) + block.getPosRelative();
		ASSERT_EQ(v.getNodeRef(p), block.getNode(v3s16(x, y, z))) << x << "," << y << "," << z;
		// Copying must also clear the not-loaded flag of the nodes it fills, while the margin
		// checked below keeps it.
		ASSERT_EQ(v.getFlags(p), 0) << x << "," << y << "," << z;
	}
	EXPECT_EQ(v.getFlags(v3s16(15, 0, -16)), VOXELFLAG_NOT_LOADED);
	EXPECT_EQ(v.getFlags(v3s16(32, 15, -1)), VOXELFLAG_NOT_LOADED);
	EXPECT_EQ(v.getFlags(v3s16(16, 16, -16)), VOXELFLAG_NOT_LOADED);
}

TEST(MapBlockFormat, RoundTripThroughEveryVersion)
{
	for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
		SCOPED_TRACE((int)version);
		MapBlock original(nullptr, v3s16(3, -2, 7));
		fillVaried(original);
		original.setIsUnderground(true);

		// The extra text stands for whatever follows a block in a stream. Reading has to stop
		// exactly at the block's end, even in version 11, where a decompressor may have taken in
		// more input than it needed.
		std::string data = serialized(original, version) + "rest";
		MapBlock copy(nullptr, v3s16(3, -2, 7));
		// Pressures that older versions do not carry must stay as they were.
		for (s16 i = 0; i < 16; i++)
			copy.setNode(v3s16(i, i, i), MapNode(CONTENT_AIR, 0, 77));
		std::istringstream is(data, std::ios::binary);
		copy.deSerialize(is, version);

		EXPECT_TRUE(copy.getIsUnderground());
		// Pressures are part of the format from version 10 on; contents and params are in all the
		// versions tried.
		expectSameNodes(original, copy, version >= 10);
		if (version < 10) {
			// Position (9, 9, 9) is on the diagonal set to 77 and keeps it. Position (9, 8, 9) is
			// off it and keeps the 0 of a new block, though the original holds 8 + 9 = 17 there.
			EXPECT_EQ(copy.getNode(v3s16(9, 9, 9)).pressure, 77);
			EXPECT_EQ(copy.getNode(v3s16(9, 8, 9)).pressure, 0);
		}
		std::string rest;
		is >> rest;
		EXPECT_EQ(rest, "rest");
	}
}

TEST(MapBlockFormat, ACopyForSerializingWritesTheSameBytes)
{
	// The original needs a parent that is not null; otherwise the check that the copy has none
	// would prove nothing.
	MapBlock parent_block(nullptr, v3s16(0, 0, 0));
	for (bool underground : {false, true})
		for (bool differs : {false, true}) {
			// Varied nodes differ by day and night; dark stone and air do not.
			MapBlock original(&parent_block, v3s16(3, -2, 7));
			if (differs)
				fillVaried(original);
			else
				for (s16 i = 0; i < MAP_BLOCKSIZE; i++)
					original.setNode(v3s16(i, 0, 15 - i), MapNode(CONTENT_STONE));
			original.updateDayNightDiff();
			// Confirms that the setup produced the flag this round is about, since the flag is
			// part of the version 11 bytes compared below.
			ASSERT_EQ(original.getDayNightDiff(), differs);
			original.setIsUnderground(underground);
			std::unique_ptr<MapBlock> copy = original.copyForSerializing();
			EXPECT_EQ(copy->getParent(), nullptr);
			EXPECT_EQ(copy->getPos(), original.getPos());
			for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
				SCOPED_TRACE(testing::Message() << "underground " << underground << ", differs "
								<< differs << ", version " << (int)version);
				EXPECT_EQ(serialized(*copy, version), serialized(original, version));
			}
		}
}

TEST(MapBlockFormat, DayNightFlagTravelsFromVersion11)
{
	// A block of stone under day-lit air differs by day and night.
	auto make = [](bool differs) {
		std::unique_ptr<MapBlock> block(new MapBlock(nullptr, v3s16(0, 0, 0)));
		if (differs) {
			MapNode lit;
			lit.setLight(LIGHTBANK_DAY, 5);
			block->setNode(v3s16(0, 1, 0), lit);
			block->setNode(v3s16(0, 0, 0), MapNode(CONTENT_STONE));
		}
		block->updateDayNightDiff();
		EXPECT_EQ(block->getDayNightDiff(), differs);
		return block;
	};
	for (bool written : {false, true}) {
		for (u8 version : {2, 9, 10, 11}) {
			SCOPED_TRACE(testing::Message() << "written " << written << ", version " << (int)version);
			std::unique_ptr<MapBlock> original = make(written);
			// The reading block starts with the opposite flag, so a flag that was read and a flag
			// left alone give different results. With written true, version 10 leaves false and
			// version 11 sets true.
			std::unique_ptr<MapBlock> copy = make(!written);
			std::istringstream is(serialized(*original, version), std::ios::binary);
			copy->deSerialize(is, version);
			// Older versions leave the reading block's flag as it was.
			EXPECT_EQ(copy->getDayNightDiff(), version == 11 ? written : !written);
		}
	}
}

TEST(MapBlockFormat, FirstByteFlags)
{
	// Before version 11 any byte but 0 means underground; from 11 only bits
	// 0 (underground) and 1 (day-night difference) count.
	struct Case { u8 version; u8 first; bool underground; bool differs; };
	const Case cases[] = {
		{2, 0x00, false, false}, {2, 0x02, true, false}, {6, 0x80, true, false},
		{4, 0xff, true, false}, {9, 0x10, true, false}, {10, 0x00, false, false},
		{11, 0x01, true, false}, {11, 0x02, false, true}, {11, 0xfc, false, false},
		{11, 0xff, true, true},
	};
	MapBlock source(nullptr, v3s16(0, 0, 0));
	fillVaried(source);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.version << ": " << (int)c.first);
		std::string data = serialized(source, c.version);
		// Only the flags byte is replaced; the node data after it stays valid, so reading succeeds
		// and the flags are the one thing that varies.
		data[0] = (char)c.first;
		MapBlock block(nullptr, v3s16(0, 0, 0));
		std::istringstream is(data, std::ios::binary);
		block.deSerialize(is, c.version);
		EXPECT_EQ(block.getIsUnderground(), c.underground);
		// Before version 11 this is simply the false that a new block starts with, since the byte
		// says nothing about day and night there.
		EXPECT_EQ(block.getDayNightDiff(), c.differs);
	}
}

TEST(MapBlockFormat, ExactBytes)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	block.setIsUnderground(true);
	block.setNode(v3s16(1, 0, 0), MapNode(CONTENT_STONE, 0x21, 9));

	// Uncompressed: every node as content and param.
	std::string nodes;
	// The lengths are given explicitly because the literals contain zero bytes, which would
	// otherwise end the string early. Stone is content 0 and air is 0xfe.
	for (int i = 0; i < 4096; i++)
		nodes += i == 1 ? std::string("\x00\x21", 2) : std::string("\xfe\x00", 2);
	const std::string uncompressed = "\x01" + nodes;

	// Run-length: 254, 0, then 4094 x 254 in pairs of at most 256.
	std::string contents("\x00\x00\x10\x00" "\x00\xfe" "\x00\x00", 8);
	for (int i = 0; i < 15; i++)
		contents += std::string("\xff\xfe", 2);
	// The byte fd stands for a run of 254. Together that makes 1 + 1 + 15 * 256 + 254 = 4096
	// nodes.
	contents += std::string("\xfd\xfe", 2);
	std::string params("\x00\x00\x10\x00" "\x00\x00" "\x00\x21", 8);
	for (int i = 0; i < 15; i++)
		params += std::string("\xff\x00", 2);
	params += std::string("\xfd\x00", 2);
	std::string pressures("\x00\x00\x10\x00" "\x00\x00" "\x00\x09", 8);
	for (int i = 0; i < 15; i++)
		pressures += std::string("\xff\x00", 2);
	pressures += std::string("\xfd\x00", 2);
	const std::string two_arrays = "\x01" + contents + params;
	const std::string three_arrays = two_arrays + pressures;

	// Holds a reference, so the large strings are not copied; they are locals of this test and
	// outlive the table.
	struct Case { u8 version; const std::string &bytes; };
	const Case cases[] = {
		{2, uncompressed}, {3, uncompressed}, {4, two_arrays}, {5, uncompressed},
		{6, uncompressed}, {7, two_arrays}, {8, two_arrays}, {9, two_arrays},
		{10, three_arrays},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.version);
		EXPECT_EQ(serialized(block, c.version), c.bytes);
	}

	block.updateDayNightDiff();
	std::string v11 = serialized(block, 11);
	EXPECT_EQ((u8)v11[0], 0x01);
	// Version 11 packs three arrays of 4096 bytes into one zlib stream: contents, params, then
	// pressures. They are checked after unpacking because different zlib builds may compress the
	// same data to different bytes.
	std::vector<u8> arrays(12288);
	// For uncompress() the length is the room in the buffer on entry and the number of bytes
	// unpacked on return.
	uLongf length = (uLongf)arrays.size();
	ASSERT_EQ(uncompress(arrays.data(), &length, (const Bytef *)v11.data() + 1, (uLong)v11.size() - 1),
			Z_OK);
	EXPECT_EQ(length, 12288u);
	EXPECT_EQ(arrays[0], CONTENT_AIR);
	EXPECT_EQ(arrays[1], CONTENT_STONE);
	EXPECT_EQ(arrays[4096 + 1], 0x21);
	EXPECT_EQ(arrays[8192 + 1], 9);
	EXPECT_EQ(arrays[8192 + 2], 0);
}

TEST(MapBlockFormat, Version11ArraysFollowNodeOrder)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillVaried(block);
	// Gives the very last node values of its own, so that an array ending one entry early or
	// shifted by one shows up at index 4095.
	block.setNode(v3s16(15, 15, 15), MapNode(CONTENT_TORCH, 0xee, 0x21));
	std::string data = serialized(block, 11);
	std::vector<u8> arrays(12288);
	uLongf length = (uLongf)arrays.size();
	ASSERT_EQ(uncompress(arrays.data(), &length, (const Bytef *)data.data() + 1, (uLong)data.size() - 1),
			Z_OK);
	ASSERT_EQ(length, 12288u);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		MapNode n = block.getNode(v3s16(x, y, z));
		// Here x runs fastest and z slowest: the node at (2, 3, 1) has index 256 + 48 + 2 = 306 in
		// each of the three arrays.
		u32 i = z * 256 + y * 16 + x;
		ASSERT_EQ(arrays[i], n.d) << i;
		ASSERT_EQ(arrays[4096 + i], n.param) << i;
		ASSERT_EQ(arrays[8192 + i], n.pressure) << i;
	}
}

TEST(MapBlockFormat, UnsupportedVersionsAreRefused)
{
	// These are the neighbours just outside the supported range of 2 to 11, and the two ends of a
	// u8.
	for (u8 version : {0, 1, 12, 255}) {
		SCOPED_TRACE((int)version);
		MapBlock block(nullptr, v3s16(0, 0, 0));
		expectThrowWith<VersionMismatchException>(
				[&] { serialized(block, version); }, "ERROR: MapBlock format not supported");
		// More bytes than even the uncompressed format needs (1 + 4096 * 2 = 8193), so a refusal
		// cannot be put down to short input.
		std::istringstream is(std::string(20000, '\0'), std::ios::binary);
		expectThrowWith<VersionMismatchException>(
				[&] { block.deSerialize(is, version); }, "ERROR: MapBlock format not supported");
	}
}

namespace
{

// Reads data into a block filled with a known pattern and expects the
// failure to name `message` and to leave the block's nodes and flags alone.
void expectRefusedUntouched(const std::string &data, u8 version, const char *message)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillVaried(block);
	// Filled the same way but never read into, so a node that a failed read overwrote differs from
	// it.
	MapBlock reference(nullptr, v3s16(0, 0, 0));
	fillVaried(reference);
	std::istringstream is(data, std::ios::binary);
	expectThrowWith<SerializationError>([&] { block.deSerialize(is, version); }, message);
	// The block's flags start out false, so input whose first byte sets them also shows whether
	// the flags were stored before the rest had been accepted.
	EXPECT_FALSE(block.getIsUnderground());
	EXPECT_FALSE(block.getDayNightDiff());
	expectSameNodes(block, reference, true);
}

std::string zlibOf(const std::string &bytes)
{
	std::ostringstream os(std::ios::binary);
	compressZlib(std::vector<u8>(bytes.begin(), bytes.end()), os);
	return os.str();
}

} // namespace

TEST(MapBlockFormat, TruncatedDataIsRefused)
{
	MapBlock source(nullptr, v3s16(0, 0, 0));
	fillVaried(source);
	// Puts a 1 in the flags byte. Every cut that keeps at least one byte then tempts the reader to
	// set the flag before the failure is known.
	source.setIsUnderground(true);
	struct Case { u8 version; const char *message; };
	// The error depends on how the version stores its nodes: plain pairs (2, 6), run-length arrays
	// (4, 10) or one zlib stream (11).
	const Case cases[] = {
		{2, "MapBlock::deSerialize: no enough input data"},
		{6, "MapBlock::deSerialize: no enough input data"},
		{4, "decompress: stream ended halfway"},
		{10, "decompress: stream ended halfway"},
		{11, "MapBlock::deSerialize: invalid format"},
	};
	for (const Case &c : cases) {
		std::string data = serialized(source, c.version);
		// A zlib stream missing only its checksum still gives every byte,
		// so the zlib cuts stop well before the end.
		size_t last = c.version == 11 ? data.size() * 9 / 10 : data.size() - 1;
		for (size_t length : {(size_t)0, (size_t)1, (size_t)2, data.size() / 2, last}) {
			SCOPED_TRACE(testing::Message() << (int)c.version << " cut to " << length);
			expectRefusedUntouched(data.substr(0, length), c.version, c.message);
		}
	}
}

TEST(MapBlockFormat, WrongArraySizesAreRefused)
{
	struct Case { const char *name; std::string data; u8 version; };
	auto runLength = [](u32 size) {
		std::ostringstream os(std::ios::binary);
		compress(std::vector<u8>(size, 1), os, 10);
		return os.str();
	};
	const Case cases[] = {
		{"zlib one byte short", "\x01" + zlibOf(std::string(12287, '\x01')), 11},
		{"zlib one byte long", "\x01" + zlibOf(std::string(12289, '\x01')), 11},
		{"zlib far too long", "\x01" + zlibOf(std::string(1 << 20, '\x01')), 11},
		{"contents short", "\x01" + runLength(4095) + runLength(4096), 9},
		{"params long", "\x01" + runLength(4096) + runLength(4097), 9},
		{"pressures long", "\x01" + runLength(4096) + runLength(4096) + runLength(70000), 10},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectRefusedUntouched(c.data, c.version, "MapBlock::deSerialize: invalid format");
	}
}

TEST(MapBlockFormat, CorruptZlibIsRefused)
{
	MapBlock source(nullptr, v3s16(0, 0, 0));
	fillVaried(source);
	std::string data = serialized(source, 11);
	// Byte 0 holds the flags and bytes 1 and 2 the zlib header, so this hits the start of the
	// compressed data itself. XOR with a value other than zero is sure to change the byte.
	data[3] = (char)(data[3] ^ 0x5a);
	data[4] = (char)(data[4] ^ 0xa5);
	expectRefusedUntouched(data, 11, "compressZlib: inflate failed");
}

TEST(MapBlockFormat, DamagedDataIsRefusedOrReadWithinBounds)
{
	// Valid blocks with bytes overwritten at random: each read either
	// succeeds or raises SerializationError and keeps the block as it was.
	std::mt19937 random(20261220);
	MapBlock source(nullptr, v3s16(0, 0, 0));
	fillVaried(source);
	for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
		std::string valid = serialized(source, version);
		for (int round = 0; round < 40; round++) {
			SCOPED_TRACE(testing::Message() << (int)version << " round " << round);
			// The added 1 lets the length reach the full size, so some rounds may damage the data
			// without cutting it. Length 0 is possible too, and the loop below skips it to avoid a
			// modulo by zero.
			std::string data = valid.substr(0, random() % (valid.size() + 1));
			for (int k = 0; k < 3 && !data.empty(); k++)
				data[random() % data.size()] = (char)random();
			MapBlock block(nullptr, v3s16(0, 0, 0));
			MapBlock reference(nullptr, v3s16(0, 0, 0));
			std::istringstream is(data, std::ios::binary);
			try {
				block.deSerialize(is, version);
			} catch (SerializationError &) {
				// Only a refused read must leave the block as new. After a successful one the
				// nodes may hold whatever the damaged bytes said.
				expectSameNodes(block, reference, true);
			}
		}
	}
}

namespace
{

// Version 11 built by hand from the block's flags and nodes: the flags
// byte, then zlib's own stream of the three arrays at the default level.
std::string expectedVersion11(const MapBlock &block)
{
	// Bit 0 is the underground flag and bit 1 the day-night difference, so a block with both
	// begins with byte 3.
	std::string out(1, (char)((block.getIsUnderground() ? 1 : 0) | (block.getDayNightDiff() ? 2 : 0)));
	std::vector<u8> arrays(12288);
	for (u32 i = 0; i < 4096; i++) {
		arrays[i] = block.nodes()[i].d;
		arrays[4096 + i] = block.nodes()[i].param;
		arrays[8192 + i] = block.nodes()[i].pressure;
	}
	// The largest size zlib may need for this input. The call below replaces length with the size
	// really used, and only that many bytes are appended.
	std::vector<u8> packed(compressBound((uLong)arrays.size()));
	uLongf length = (uLongf)packed.size();
	EXPECT_EQ(compress2(packed.data(), &length, arrays.data(), (uLong)arrays.size(),
			Z_DEFAULT_COMPRESSION), Z_OK);
	return out + std::string(packed.begin(), packed.begin() + length);
}

} // namespace

TEST(MapBlockFormat, WritingAgainFollowsEveryChange)
{
	// Each change comes after the block was written once, so that the bytes
	// it kept from then are on hand; the second write must show the change.
	MapNode *pointer_from_before = nullptr;
	struct Case { const char *name; std::function<void(MapBlock &)> change; };
	// The ways a block's bytes can change, each of which must make bytes kept from an earlier
	// write stale. The changed flag alone cannot tell, since setNodeParent() and writes through
	// the node array do not raise it.
	const Case cases[] = {
		{"nothing", [](MapBlock &) {}},
		{"setNode", [](MapBlock &b) { b.setNode(v3s16(3, 9, 4), MapNode(CONTENT_STONE)); }},
		{"setNodeParent inside",
				[](MapBlock &b) { b.setNodeParent(v3s16(0, 15, 2), MapNode(CONTENT_MUD, 7)); }},
		{"node array", [](MapBlock &b) { b.getNodeArray()[4095].pressure = 99; }},
		// A pointer taken before the write, as a long pass might keep one.
		{"node array taken earlier", [&](MapBlock &) { pointer_from_before[17].param = 0x5a; }},
		{"underground flag", [](MapBlock &b) { b.setIsUnderground(true); }},
		{"day-night flag",
				[](MapBlock &b) {
					MapNode lit(CONTENT_AIR);
					lit.setLight(LIGHTBANK_DAY, LIGHT_SUN);
					b.setNode(v3s16(1, 12, 1), lit);
					b.updateDayNightDiff();
				}},
		{"deSerialize",
				[](MapBlock &b) {
					MapBlock other(nullptr, v3s16(0, 0, 0));
					other.setNode(v3s16(2, 2, 2), MapNode(CONTENT_TORCH));
					std::istringstream is(serialized(other, 11), std::ios::binary);
					b.deSerialize(is, 11);
				}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(nullptr, v3s16(0, 0, 0));
		fillVaried(block);
		// Fetched before the first write, so the change made through it later happens without
		// another call to the block. The lambda captures the variable by reference and therefore
		// sees the current round's pointer.
		pointer_from_before = block.getNodeArray();
		// This first write gives the block bytes to keep; without it the second write would have
		// nothing outdated to fall for.
		ASSERT_EQ(serialized(block, 11), expectedVersion11(block));
		c.change(block);
		EXPECT_EQ(serialized(block, 11), expectedVersion11(block));
		// Writes in other versions in between change nothing of it.
		serialized(block, 10);
		EXPECT_EQ(serialized(block, 11), expectedVersion11(block));
	}
}

TEST(MapBlockFormat, WritingAgainMatchesAFreshWriteOnSeededChanges)
{
	// Random series of writes, some through the array behind the block's
	// back, each followed by a write of the block compared with one built
	// by hand.
	std::mt19937 random(2024);
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillVaried(block);
	// Fetched once and used in all 200 rounds, so later writes through it reach the nodes without
	// the block being told.
	MapNode *array = block.getNodeArray();
	for (int round = 0; round < 200; round++) {
		SCOPED_TRACE(round);
		// Zero changes is among the outcomes, which also covers a plain second write of an
		// unchanged block.
		const u32 changes = random() % 4;
		for (u32 i = 0; i < changes; i++) {
			const u32 index = random() % 4096;
			const MapNode n((u8)(random() % 20), (u8)random(), (u8)random());
			switch (random() % 4) {
			// Turns an array index back into a position: 306 gives x = 306 % 16 = 2, y = 19 % 16 =
			// 3 and z = 306 / 256 = 1.
			case 0: block.setNode(v3s16(index % 16, index / 16 % 16, index / 256), n); break;
			case 1: array[index] = n; break;
			case 2: block.setIsUnderground(random() % 2 == 0); break;
			default: block.updateDayNightDiff(); break;
			}
		}
		ASSERT_EQ(serialized(block, 11), expectedVersion11(block));
	}
}

TEST(MapBlockFormat, CopiesCarryWrittenBytesBothWays)
{
	// Bytes go from a written block to its copy, and from the written copy
	// back to the block; a change on either side in between must still
	// show in the next write.
	struct Case { const char *name; bool write_block_first; bool change_block; bool change_copy; };
	const Case cases[] = {
		{"unchanged", true, false, false},
		{"block never written", false, false, false},
		{"block changed after the copy", true, true, false},
		{"copy changed before its write", true, false, true},
		{"both changed", false, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(nullptr, v3s16(2, -1, 3));
		fillVaried(block);
		if (c.write_block_first) {
			ASSERT_EQ(serialized(block, 11), expectedVersion11(block));
		}
		std::unique_ptr<MapBlock> copy = block.copyForSerializing();
		// Changes the copy through its array, with no setter involved. Bytes it took over from the
		// block must not be used for this write.
		if (c.change_copy)
			copy->getNodeArray()[100].d = CONTENT_TORCH;
		EXPECT_EQ(serialized(*copy, 11), expectedVersion11(*copy));
		if (c.change_block)
			block.setNode(v3s16(4, 4, 4), MapNode(CONTENT_WATER));
		// Hands the bytes the copy wrote back to the block. They fit only while both hold the same
		// nodes and flags; if either changed since the copy was made, the next write of the block
		// must still show the block's own state.
		block.keepBytesWrittenFor(*copy);
		EXPECT_EQ(serialized(block, 11), expectedVersion11(block));
		// The copy is written once more to show that handing its bytes over left its own output
		// correct.
		EXPECT_EQ(serialized(*copy, 11), expectedVersion11(*copy));
	}
}
