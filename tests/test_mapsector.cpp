#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "exceptions.h"
#include "mapsector.h"

namespace
{

// Turns a throw into a string that EXPECT_EQ can compare. An exception not derived from
// BaseException passes through and fails the test, and the fallback text makes a missing throw
// show up as a mismatch.
std::string exceptionMessage(std::function<void()> f)
{
	try {
		f();
	} catch (BaseException &e) {
		return e.what();
	}
	return "(no exception)";
}

} // namespace

TEST(MapSector, BlockLookupAndTheMissCache)
{
	ServerMapSector sector(nullptr, v2s16(3, -4), 0);
	MapBlock *block = sector.createBlankBlock(-2);
	EXPECT_EQ(block->getPos(), v3s16(3, -2, -4));
	EXPECT_FALSE(block->isDummy());
	EXPECT_EQ(sector.getBlockNoCreate(-2), block);
	EXPECT_THROW(sector.getBlockNoCreate(-1), InvalidPositionException);
	// The remembered miss must not hide a block created afterwards.
	MapBlock *later = sector.createBlankBlock(-1);
	EXPECT_EQ(sector.getBlockNoCreate(-1), later);
	// Going back to the first height checks that the lookup of -1 in between left nothing behind
	// that answers for -2.
	EXPECT_EQ(sector.getBlockNoCreate(-2), block);
}

TEST(MapSector, SecondBlockAtTheSameHeightIsRefused)
{
	ServerMapSector sector(nullptr, v2s16(0, 0), 0);
	sector.createBlankBlock(5);
	EXPECT_EQ(exceptionMessage([&] { sector.createBlankBlock(5); }), "Block already exists");
	// The height is checked even by the call that does not insert, so a caller learns of the clash
	// before it fills the new block.
	EXPECT_EQ(exceptionMessage([&] { sector.createBlankBlockNoInsert(5); }),
			"Block already exists");
	auto other = std::make_unique<MapBlock>(nullptr, v3s16(0, 5, 0));
	EXPECT_EQ(exceptionMessage([&] { sector.insertBlock(std::move(other)); }),
			"Block already exists");
}

TEST(MapSector, NodeAccessStaysInTheColumn)
{
	ServerMapSector sector(nullptr, v2s16(0, 0), 0);
	sector.createBlankBlock(0);
	sector.createBlankBlock(-1);
	// The four positions lie one step past the range 0 to 15 in X or Z. Their Y values fall in a
	// block that exists, so the refusal can come from X or Z alone.
	for (v3s16 outside : {v3s16(16, 0, 0), v3s16(0, 0, -1), v3s16(-1, 3, 0), v3s16(0, 0, 16)}) {
		EXPECT_FALSE(sector.isValidPosition(outside));
		EXPECT_EQ(exceptionMessage([&] { sector.getNode(outside); }), "MapSector only allows Y");
		EXPECT_EQ(exceptionMessage([&] { sector.setNode(outside, MapNode()); }),
				"MapSector only allows Y");
	}
	// Y selects the block, rounding towards minus infinity.
	sector.setNode(v3s16(2, -1, 3), MapNode(CONTENT_STONE));
	// Y -1 belongs to block -1, which covers -16 to -1, and becomes -1 + 16 = 15 inside it.
	// Division that truncates towards zero would pick block 0.
	EXPECT_EQ(sector.getBlockNoCreate(-1)->getNode(v3s16(2, 15, 3)).d, CONTENT_STONE);
	EXPECT_EQ(sector.getNode(v3s16(2, -1, 3)).d, CONTENT_STONE);
	// Blocks -1 and 0 together cover Y -16 to 15, so 16 and -17 are the first heights outside.
	EXPECT_TRUE(sector.isValidPosition(v3s16(15, -16, 15)));
	EXPECT_FALSE(sector.isValidPosition(v3s16(0, 16, 0)));
	EXPECT_THROW(sector.getNode(v3s16(0, -17, 0)), InvalidPositionException);
}

TEST(MapSector, RemovedBlockStaysAliveWithTheCaller)
{
	ServerMapSector sector(nullptr, v2s16(1, 1), 0);
	MapBlock *block = sector.createBlankBlock(7);
	// Removal hands the ownership to the caller, and the raw pointer stays valid as long as
	// `taken` holds the block. Inserting moves the ownership back, with the block at the same
	// address.
	std::unique_ptr<MapBlock> taken = sector.removeBlock(block);
	ASSERT_EQ(taken.get(), block);
	EXPECT_THROW(sector.getBlockNoCreate(7), InvalidPositionException);
	taken->setNode(v3s16(0, 0, 0), MapNode(CONTENT_MUD));
	sector.insertBlock(std::move(taken));
	EXPECT_EQ(sector.getBlockNoCreate(7), block);
	// Block 7 begins at Y 7 * 16 = 112, so this reads the node that was set at height 0 while the
	// block was detached.
	EXPECT_EQ(sector.getNode(v3s16(0, 112, 0)).d, CONTENT_MUD);
}

TEST(MapSector, ListsAndDeletesBlocks)
{
	ServerMapSector sector(nullptr, v2s16(0, 0), 0);
	for (s16 y : {4, -3, 0})
		sector.createBlankBlock(y);
	std::list<MapBlock *> blocks;
	sector.getBlocks(blocks);
	std::vector<s16> ys;
	for (MapBlock *block : blocks)
		ys.push_back(block->getPos().Y);
	// The blocks were created as 4, -3, 0, so the ascending list shows that the order comes from
	// the height and not from creation.
	EXPECT_EQ(ys, (std::vector<s16>{-3, 0, 4}));
	sector.deleteBlocks();
	// The list still holds the pointers of the first call. They must go before the second call, or
	// the check for emptiness would see them.
	blocks.clear();
	sector.getBlocks(blocks);
	EXPECT_TRUE(blocks.empty());
	EXPECT_THROW(sector.getBlockNoCreate(0), InvalidPositionException);
}

TEST(MapSector, AreaChecksNeedEveryBlockPresentAndReal)
{
	// Heights 0 and 2 hold real blocks and height 1 a dummy, which counts as present for one kind
	// of query below and as missing for the other.
	ServerMapSector sector(nullptr, v2s16(0, 0), 0);
	sector.createBlankBlock(0);
	sector.insertBlock(std::make_unique<MapBlock>(nullptr, v3s16(0, 1, 0), true));
	sector.createBlankBlock(2);

	std::map<s16, MapBlock *> found;
	// Y 5 to 40 spans blocks 0 to 2 and fails on the dummy. The output map stays empty although
	// block 0 by itself would pass.
	EXPECT_FALSE(sector.isValidArea(v3s16(0, 5, 0), v3s16(3, 40, 3), &found));
	EXPECT_TRUE(found.empty());
	EXPECT_FALSE(sector.isValidArea(v3s16(0, 0, 0), v3s16(16, 3, 3), &found));
	// Y 40 lies in block 2, but 50 lies in block 3, which does not exist.
	EXPECT_FALSE(sector.isValidArea(v3s16(0, 40, 0), v3s16(3, 50, 3), &found));
	EXPECT_TRUE(found.empty());

	EXPECT_TRUE(sector.isValidArea(v3s16(0, 32, 0), v3s16(15, 47, 15), &found));
	EXPECT_EQ(found.size(), 1u);
	EXPECT_TRUE(sector.isValidArea(v3s16(0, 2, 0), v3s16(3, 9, 3), nullptr));

	std::map<v3s16, MapBlock *> in_area;
	// Y -20 to 40 spans blocks -2 to 2. Unlike the validity check, this query skips the two
	// missing heights and does report the dummy, which leaves three.
	sector.getBlocksInArea(v3s16(0, -20, 0), v3s16(3, 40, 3), in_area);
	EXPECT_EQ(in_area.size(), 3u);
	EXPECT_EQ(in_area.count(v3s16(0, 1, 0)), 1u);
}

TEST(ServerMapSector, HeightsGoThroughTheCoveringHeightmap)
{
	ServerMapSector sector(nullptr, v2s16(0, 0), 2);
	EXPECT_EQ(sector.getGroundHeight(v2s16(9, 3), false), HEIGHT_NOT_FOUND);
	for (s16 hy = 0; hy < 2; hy++)
		for (s16 hx = 0; hx < 2; hx++)
			sector.setHeightmap(v2s16(hx, hy),
					std::make_unique<FixedHeightmap>(nullptr, v2s16(hx, hy), 8));
	// Cleared by hand, so that the later check of the flag proves that setGroundHeight on the
	// sector raised it.
	sector.differs_from_disk = false;
	// With split 2 a heightmap is 8 nodes wide: column (9,3) falls in heightmap (1,0), at its
	// point (9 - 8, 3) = (1,3).
	sector.getHeightmap(v2s16(1, 0))->setGroundHeight(v2s16(1, 3), 42.5f, false);
	EXPECT_EQ(sector.getGroundHeight(v2s16(9, 3), false), 42.5f);

	// The same split when writing: Z 12 gives heightmap row 1 and point 12 - 8 = 4.
	sector.setGroundHeight(v2s16(3, 12), 7.0f, false);
	EXPECT_TRUE(sector.differs_from_disk);
	EXPECT_EQ(sector.getHeightmap(v2s16(0, 1))->getGroundHeight(v2s16(3, 4), false), 7.0f);

	// Columns beyond the sector have no heightmap.
	EXPECT_EQ(sector.getGroundHeight(v2s16(16, 3), false), HEIGHT_NOT_FOUND);
	EXPECT_EQ(sector.getGroundHeight(v2s16(-1, 3), false), HEIGHT_NOT_FOUND);

	ServerMapSector plain(nullptr, v2s16(0, 0), 0);
	EXPECT_EQ(plain.getGroundHeight(v2s16(1, 1), false), HEIGHT_NOT_FOUND);
}

namespace
{

// A sector of split 2 whose heightmaps hold distinct heights, with objects.
std::unique_ptr<ServerMapSector> makeFilledSector(v2s16 pos, u16 split)
{
	auto sector = std::make_unique<ServerMapSector>(nullptr, pos, split);
	// The split must not be 0 here, as it divides. Callers that want a sector without heightmaps
	// build it themselves.
	s16 edge = 16 / split;
	for (s16 hy = 0; hy < split; hy++)
		for (s16 hx = 0; hx < split; hx++) {
			auto hm = std::make_unique<FixedHeightmap>(nullptr, v2s16(hx, hy), edge);
			// A heightmap has one more point than nodes along each side, so edge 8 gives 9 * 9 =
			// 81 points. Point (2,3) of heightmap (1,1) gets 100 + 10 + 2 + 1.5 = 113.5, a value
			// that thousandths hold exactly.
			for (s16 y = 0; y <= edge; y++)
				for (s16 x = 0; x <= edge; x++)
					hm->setGroundHeight(v2s16(x, y), hx * 100 + hy * 10 + x + y * 0.5f,
							false);
			sector->setHeightmap(v2s16(hx, hy), std::move(hm));
		}
	// The entries are added against their sort order, so the layout test can tell that the writer
	// follows the position.
	auto objects = std::make_unique<SectorObjects>();
	(*objects)[v3s16(4, -20, 9)] = 1;
	(*objects)[v3s16(1, 300, 2)] = 3;
	sector->setObjects(std::move(objects));
	return sector;
}

// Compares the 256 columns a caller can ask for, leaving out the extra points on the far edges.
// Two sectors without heightmaps agree too, since both answer HEIGHT_NOT_FOUND.
void expectSameHeights(ServerMapSector &a, ServerMapSector &b)
{
	for (s16 z = 0; z < 16; z++)
		for (s16 x = 0; x < 16; x++)
			EXPECT_NEAR(a.getGroundHeight(v2s16(x, z), false),
					b.getGroundHeight(v2s16(x, z), false), 0.001);
}

} // namespace

TEST(ServerMapSector, MetadataLayoutOfCurrentVersion)
{
	auto sector = makeFilledSector(v2s16(-1, 2), 2);
	std::ostringstream os(std::ios::binary);
	sector->serialize(os, 11);
	std::string data = os.str();
	// Version and split take 2 bytes, each of the 4 heightmaps 81 * 4 = 324, the object count 2,
	// and each object 7: three 16-bit coordinates and one byte. The assertion has to stop the
	// test, because the reads below index into the data.
	ASSERT_EQ(data.size(), 2u + 4 * 324 + 2 + 2 * 7);
	EXPECT_EQ((u8)data[0], 11);
	EXPECT_EQ((u8)data[1], 2);
	const u8 *bytes = (const u8 *)data.data();
	// Heightmap 1 starts with its point (0,0): 100 nodes, stored x 1000.
	EXPECT_EQ(readS32(&bytes[2 + 324]), 100000);
	EXPECT_EQ(readU16(&bytes[2 + 4 * 324]), 2);
	// Records ascend by position: (1,300,2) before (4,-20,9).
	const u8 *record = &bytes[2 + 4 * 324 + 2];
	EXPECT_EQ(readV3S16(record), v3s16(1, 300, 2));
	EXPECT_EQ(record[6], 3);
	EXPECT_EQ(readV3S16(record + 7), v3s16(4, -20, 9));
	EXPECT_EQ(record[13], 1);
}

TEST(ServerMapSector, MetadataRoundTripsInEveryVersion)
{
	struct Case { u8 version; u16 split; size_t length; bool objects; };
	const Case cases[] = {
		{11, 2, 2 + 4 * 324 + 2 + 14, true},
		{8, 1, 2 + 1156 + 2 + 14, true},
		{9, 0, 2 + 2 + 14, true},
		{7, 1, 1 + 1156 + 2 + 14, true},
		{5, 1, 1 + 1156 + 2 + 14, true},
		{4, 1, 1 + 1156, false},
		{2, 1, 1 + 1156, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(int(c.version));
		auto sector = c.split == 0 ? std::make_unique<ServerMapSector>(nullptr, v2s16(5, 6), 0)
		                           : makeFilledSector(v2s16(5, 6), c.split);
		if (c.split == 0)
			sector->setObjects(std::make_unique<SectorObjects>(
					SectorObjects{{v3s16(4, -20, 9), 1}, {v3s16(1, 300, 2), 3}}));
		std::stringstream ss(std::ios::in | std::ios::out | std::ios::binary);
		sector->serialize(ss, c.version);
		EXPECT_EQ(ss.str().size(), c.length);

		MapSectorMap sectors;
		ServerMapSector *read =
				ServerMapSector::deSerialize(ss, nullptr, v2s16(5, 6), nullptr, sectors);
		ASSERT_EQ(sectors.size(), 1u);
		EXPECT_EQ(sectors.get(v2s16(5, 6)), read);
		EXPECT_EQ(read->getPos(), v2s16(5, 6));
		EXPECT_EQ(read->getHeightmapSplit(), c.split);
		expectSameHeights(*sector, *read);
		ASSERT_NE(read->getObjects(), nullptr);
		EXPECT_EQ(*read->getObjects(),
				c.objects ? *sector->getObjects() : SectorObjects());
	}
}

TEST(ServerMapSector, BadMetadataIsRefused)
{
	auto sector = makeFilledSector(v2s16(0, 0), 2);
	std::ostringstream os(std::ios::binary);
	sector->serialize(os, 11);
	std::string good = os.str();

	std::string three_split = good;
	three_split[1] = 3;
	std::string zero_version = good;
	zero_version[0] = 0;

	struct Case { const char *name; std::string data; const char *message; };
	// The cuts end in different fields: 500 falls within the second heightmap (bytes 326 to 649),
	// the next leaves one of the two count bytes, and the last drops the final byte of the second
	// record.
	const Case cases[] = {
		{"empty", "", "ERROR: MapSector format not supported"},
		{"version 0", zero_version, "ERROR: MapSector format not supported"},
		{"split 3", three_split, "Sector has too many heightmaps"},
		{"no split byte", good.substr(0, 1), "MapSector::deSerialize: no enough input data"},
		{"short heightmap", good.substr(0, 500), "MapSector::deSerialize: no enough input data"},
		{"no object count", good.substr(0, 2 + 4 * 324 + 1),
				"MapSector::deSerialize: no enough input data"},
		{"short record", good.substr(0, good.size() - 1),
				"MapSector::deSerialize: no enough input data"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::istringstream is(c.data, std::ios::binary);
		MapSectorMap sectors;
		EXPECT_EQ(exceptionMessage([&] {
			ServerMapSector::deSerialize(is, nullptr, v2s16(0, 0), nullptr, sectors);
		}),
				c.message);
		// A failed read must not leave a half-filled sector registered.
		EXPECT_TRUE(sectors.empty());
	}
}

TEST(ServerMapSector, WritingRefusesWhatTheVersionCannotHold)
{
	auto sector = makeFilledSector(v2s16(0, 0), 2);
	std::ostringstream os(std::ios::binary);
	EXPECT_EQ(exceptionMessage([&] { sector->serialize(os, 1); }),
			"ERROR: MapSector format not supported");
	EXPECT_EQ(exceptionMessage([&] { sector->serialize(os, 12); }),
			"ERROR: MapSector format not supported");
	// Before the split byte there is room for one heightmap of edge 16.
	EXPECT_EQ(exceptionMessage([&] { sector->serialize(os, 7); }),
			"Sector heightmaps cannot be written in this version");
	// The three attempts share one stream, so its being empty shows that a refusal comes before
	// the first byte is written.
	EXPECT_TRUE(os.str().empty());
}
