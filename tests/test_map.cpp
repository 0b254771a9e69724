#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "map.h"
#include "lightoracle.h"
#include "testmap.h"

namespace
{

// Both banks of every loaded node hold what the flood fill of the nodes
// gives.
void expectLightAsTheRulesGive(TestMap &map)
{
	EXPECT_EQ(LightOracle(map).describeDifferences(), "");
}

// Reads through getNode, so a position without a real block throws instead of giving a level of 0
// that a test could take for darkness.
u8 dayLight(Map &map, v3s16 p)
{
	return map.getNode(p).getLight(LIGHTBANK_DAY);
}
u8 nightLight(Map &map, v3s16 p)
{
	return map.getNode(p).getLight(LIGHTBANK_NIGHT);
}

const MapNode STONE_NODE(CONTENT_STONE);
const MapNode AIR_NODE(CONTENT_AIR);

// One block of stone with a closed 5 x 5 x 5 room of air around (8,8,8).
void buildClosedRoom(TestMap &map)
{
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.fill(v3s16(6, 6, 6), v3s16(10, 10, 10), AIR_NODE);
	// The room has no way to the sky, so this pass leaves it dark in both banks, and any light
	// seen later comes from what a test puts in.
	map.lightEverything();
}

// Two blocks stacked: stone up to y = 4, air above, under open sky.
void buildOpenGround(TestMap &map, MapNode ground_top = STONE_NODE)
{
	// The lower block covers y = -16 to -1 and the upper one y = 0 to 15, so the surface at y = 4
	// lies well inside the upper block. Lighting is left to the caller, which may still want to
	// carve the ground first.
	map.addBlock(v3s16(0, -1, 0), STONE_NODE);
	map.addBlock(v3s16(0, 0, 0), AIR_NODE);
	map.fill(v3s16(0, 0, 0), v3s16(15, 4, 15), STONE_NODE);
	// Replaces just the top layer of the stone laid above, giving the node that something placed
	// at y = 5 will stand on.
	map.fill(v3s16(0, 4, 0), v3s16(15, 4, 15), ground_top);
}

} // namespace

/*
	Sectors, blocks and nodes
*/

TEST(Map, NodeAccessNeedsARealBlock)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	map.addDummyBlock(v3s16(0, 1, 0));

	v3s16 missing(3, -5, 3);
	EXPECT_FALSE(map.isValidPosition(missing));
	EXPECT_THROW(map.getNode(missing), InvalidPositionException);
	EXPECT_THROW(map.setNode(missing, STONE_NODE), InvalidPositionException);
	EXPECT_THROW(map.getNode(v3s16(40, 0, 0)), InvalidPositionException);

	// y = 20 lies in block 1, the dummy. A dummy counts as a valid position but has no nodes to
	// read, so isValidPosition alone does not promise that getNode will succeed.
	v3s16 in_dummy(3, 20, 3);
	EXPECT_TRUE(map.isValidPosition(in_dummy));
	EXPECT_THROW(map.getNode(in_dummy), InvalidPositionException);

	MapBlock *block = map.getBlockNoCreate(v3s16(0, 0, 0));
	// Cleared first, so that the flag seen after setNode can only come from that write.
	block->resetChangedFlag();
	map.setNode(v3s16(1, 2, 3), STONE_NODE);
	EXPECT_TRUE(block->getChangedFlag());
	EXPECT_EQ(block->getNode(v3s16(1, 2, 3)).d, CONTENT_STONE);
	EXPECT_EQ(map.getNode(v3s16(1, 2, 3)).d, CONTENT_STONE);

	EXPECT_EQ(map.getBlockNoCreateNoEx(v3s16(0, 2, 0)), nullptr);
	EXPECT_THROW(map.getBlockNoCreate(v3s16(0, 2, 0)), InvalidPositionException);
}

// tryGetNode answers where getNode does and is false exactly where getNode
// throws, leaving n alone: a missing sector, a missing block, a dummy block;
// from a block, through its parent, likewise.
TEST(Map, TryGetNodeIsGetNodeWithoutTheException)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addDummyBlock(v3s16(0, 1, 0));
	map.addBlock(v3s16(-1, 0, -1));
	map.addBlock(v3s16(1, 0, 0), AIR_NODE);
	map.setNode(v3s16(20, 3, 4), MapNode(CONTENT_WATER, 7, 2));
	const v3s16 places[] = {v3s16(1, 2, 3), v3s16(3, 20, 3), v3s16(3, 40, 3),
			v3s16(40, 0, 0), v3s16(-5, 5, -5), v3s16(-17, 0, 0), v3s16(15, 15, 15),
			v3s16(20, 3, 4)};
	const MapNode untouched(CONTENT_MESE, 1, 1);
	for (const v3s16 &p : places) {
		SCOPED_TRACE(testing::Message() << p.X << "," << p.Y << "," << p.Z);
		bool threw = false;
		MapNode expected = untouched;
		try {
			expected = map.getNode(p);
		} catch (InvalidPositionException &) {
			threw = true;
		}
		MapNode from_map = untouched, from_block = untouched;
		EXPECT_EQ(map.tryGetNode(p, from_map), !threw);
		EXPECT_EQ(block->tryGetNodeParent(p, from_block), !threw);
		EXPECT_EQ(from_map, expected);
		EXPECT_EQ(from_block, expected);
		EXPECT_EQ(block->getNodeParentNoEx(p), threw ? MapNode(CONTENT_IGNORE) : expected);
	}
}

TEST(Map, NegativePositionsFindTheirBlocks)
{
	TestMap map;
	MapBlock *block = map.addBlock(v3s16(-1, -1, -1));
	// Block positions round down, also below zero: -16 is node 0 of block -1, -5 is node 11 and -1
	// is node 15. Division that truncates towards zero would put -5 in block 0.
	map.setNode(v3s16(-1, -16, -5), STONE_NODE);
	EXPECT_EQ(block->getNode(v3s16(15, 0, 11)).d, CONTENT_STONE);
	// One node past the block on either side: x = 0 belongs to block 0 and y = -17 to block -2,
	// and neither is loaded.
	EXPECT_FALSE(map.isValidPosition(v3s16(0, -1, -1)));
	EXPECT_FALSE(map.isValidPosition(v3s16(-1, -17, -1)));
}

TEST(Map, UndergroundFlagOfTheNodesBlock)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0))->setIsUnderground(true);
	EXPECT_TRUE(map.isNodeUnderground(v3s16(5, 5, 5)));
	// y = 20 falls in a block that does not exist, and the answer is a plain false rather than an
	// exception.
	EXPECT_FALSE(map.isNodeUnderground(v3s16(5, 20, 5)));
}

TEST(Map, SectorLookupsResetTheUsageTimer)
{
	TestMap map;
	map.addBlock(v3s16(2, 0, 3));
	MapSector *sector = map.getSectorNoGenerate(v2s16(2, 3));
	EXPECT_EQ(map.getSectorNoGenerate(v2s16(2, 3)), sector);
	EXPECT_EQ(sector->usage_timer, 0.0f);
	map.timerUpdate(2.5f);
	EXPECT_EQ(sector->usage_timer, 2.5f);
	// Node (32,0,48) lies in sector (2,3), so reading a single node is enough to count as use and
	// keep the sector from ageing.
	map.getNode(v3s16(32, 0, 48));
	EXPECT_EQ(sector->usage_timer, 0.0f);
	// The same two numbers swapped, which would find the sector if x and z were mixed up.
	EXPECT_THROW(map.getSectorNoGenerate(v2s16(3, 2)), InvalidPositionException);
	EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(3, 2)), nullptr);
}

TEST(Map, UnusedSectorsAreUnloaded)
{
	for (bool only_blocks : {false, true}) {
		SCOPED_TRACE(only_blocks);
		TestMap map;
		map.addBlock(v3s16(0, 0, 0));
		map.addBlock(v3s16(0, -1, 0));
		map.addBlock(v3s16(1, 0, 0));
		map.addBlock(v3s16(2, 0, 0));
		// The lookup itself sets the timer to 0, so the age has to be assigned on its result. The
		// three ages lie above, exactly at and below the limit of 10.
		map.getSectorNoGenerate(v2s16(0, 0))->usage_timer = 10.5f;
		map.getSectorNoGenerate(v2s16(1, 0))->usage_timer = 10.0f;
		map.getSectorNoGenerate(v2s16(2, 0))->usage_timer = 3.0f;

		std::list<v3s16> deleted;
		// Just the sector at 10.5 goes, since an age equal to the limit is not yet too old. The
		// result counts sectors, so it is 1 although two blocks were deleted.
		EXPECT_EQ(map.deleteUnusedSectors(10, only_blocks, &deleted), 1u);
		EXPECT_EQ(deleted, (std::list<v3s16>{v3s16(0, -1, 0), v3s16(0, 0, 0)}));
		EXPECT_FALSE(map.isValidPosition(v3s16(0, 0, 0)));
		EXPECT_TRUE(map.isValidPosition(v3s16(16, 0, 0)));
		EXPECT_TRUE(map.isValidPosition(v3s16(32, 0, 0)));
		// With only_blocks the emptied sector stays in the map; otherwise it goes together with
		// its blocks.
		EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(0, 0)) != nullptr, only_blocks);
	}
}

// Lookups of many sectors, more than the lookup cache holds and sharing its
// places, find each sector, and none of those unloaded between them.
TEST(Map, SectorLookupsAfterUnloadingFindOnlyWhatIsLoaded)
{
	TestMap map;
	std::map<v2s16, MapSector *> added;
	for (s16 x = -12; x < 12; x++)
		for (s16 z = -12; z < 12; z++) {
			map.addBlock(v3s16(x, 0, z));
			added[v2s16(x, z)] = map.getSectorNoGenerateNoEx(v2s16(x, z));
		}
	for (auto &entry : added)
		ASSERT_EQ(map.getSectorNoGenerateNoEx(entry.first), entry.second);
	// Every other one unloads.
	for (auto &entry : added)
		entry.second->usage_timer = (entry.first.X + entry.first.Y) % 2 == 0 ? 20.0f : 0.0f;
	EXPECT_EQ(map.deleteUnusedSectors(10, false), added.size() / 2);
	for (auto &entry : added) {
		const bool unloaded = (entry.first.X + entry.first.Y) % 2 == 0;
		EXPECT_EQ(map.getSectorNoGenerateNoEx(entry.first), unloaded ? nullptr : entry.second)
				<< entry.first.X << "," << entry.first.Y;
	}
}

// Seeded random loading, lookups and unloading of sectors, many sharing a
// place of the lookup cache, against the plain record of what is loaded:
// every lookup finds exactly the loaded sector, never one unloaded since.
TEST(Map, SeededSectorLookupsFindWhatIsLoaded)
{
	for (unsigned seed : {1u, 2u, 3u}) {
		SCOPED_TRACE(seed);
		std::mt19937 random(seed);
		std::uniform_int_distribution<int> coordinate(-40, 40);
		std::uniform_int_distribution<int> action(0, 99);
		TestMap map;
		std::map<v2s16, MapSector *> loaded;
		for (int round = 0; round < 4000; round++) {
			const v2s16 p(coordinate(random), coordinate(random));
			const int what = action(random);
			if (what < 30) {
				MapSector *sector = map.emergeSector(p);
				const s16 y = (s16)(round % 7);
				if (sector->getBlockNoCreateNoEx(y) == nullptr)
					map.addDummyBlock(v3s16(p.X, y, p.Y));
				loaded[p] = sector;
			} else if (what < 98) {
				auto it = loaded.find(p);
				MapSector *expected = it == loaded.end() ? nullptr : it->second;
				ASSERT_EQ(map.peekSector(p), expected);
				ASSERT_EQ(map.getSectorNoGenerateNoEx(p), expected);
				ASSERT_EQ(map.getBlockNoCreateNoEx(v3s16(p.X, 0, p.Y)) != nullptr,
						expected != nullptr && expected->getBlockNoCreateNoEx(0) != nullptr);
			} else {
				// About half the loaded sectors go, or only their blocks.
				const bool only_blocks = what == 99;
				std::vector<v2s16> going;
				for (auto &entry : loaded) {
					const bool goes = random() % 2 == 0;
					entry.second->usage_timer = goes ? 20.0f : 0.0f;
					if (goes)
						going.push_back(entry.first);
				}
				ASSERT_EQ(map.deleteUnusedSectors(10, only_blocks), going.size());
				if (!only_blocks) {
					for (v2s16 gone : going)
						loaded.erase(gone);
				}
			}
		}
		EXPECT_EQ(map.countLoaded().sectors, loaded.size());
	}
}

TEST(Map, HeightsGoThroughTheSectors)
{
	TestMap map;
	EXPECT_EQ(map.getGroundHeight(v2s16(3, 3), false), HEIGHT_NOT_FOUND);
	EXPECT_THROW(map.setGroundHeight(v2s16(3, 3), 1, false), InvalidPositionException);

	auto sector = std::make_unique<ServerMapSector>(&map, v2s16(-1, 0), 1);
	sector->setHeightmap(v2s16(0, 0), std::make_unique<FixedHeightmap>(nullptr, v2s16(-1, 0), 16));
	// The map takes ownership in insertSector and leaves the unique_ptr empty, so the plain
	// pointer must be taken before the move.
	ServerMapSector *kept = sector.get();
	map.insertSector(std::move(sector));

	// x = -3 is column 13 of sector -1, because -16 + 13 = -3. The height is a binary fraction a
	// float holds exactly, so it can be compared for equality.
	map.setGroundHeight(v2s16(-3, 5), 12.25f, false);
	EXPECT_EQ(kept->getGroundHeight(v2s16(13, 5), false), 12.25f);
	EXPECT_EQ(map.getGroundHeight(v2s16(-3, 5), false), 12.25f);
	// The sector is there but this column was never set, and that reads the same as a missing
	// sector.
	EXPECT_EQ(map.getGroundHeight(v2s16(-4, 5), false), HEIGHT_NOT_FOUND);

	// The quiet form stores exactly where the throwing one would.
	EXPECT_TRUE(map.trySetGroundHeight(v2s16(-4, 5), 7.5f));
	EXPECT_EQ(kept->getGroundHeight(v2s16(12, 5), false), 7.5f);
	EXPECT_FALSE(map.trySetGroundHeight(v2s16(3, 3), 1));
	// The refused store must not have created the sector on the way.
	EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(0, 0)), nullptr);
	EXPECT_EQ(map.getGroundHeight(v2s16(3, 3), false), HEIGHT_NOT_FOUND);
}

/*
	Light
*/

TEST(MapLight, TorchInAClosedRoom)
{
	TestMap map;
	buildClosedRoom(map);
	expectLightAsTheRulesGive(map);

	std::map<v3s16, MapBlock *> modified;
	map.addNodeAndUpdate(v3s16(8, 8, 8), MapNode(CONTENT_TORCH), modified);
	for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
		SCOPED_TRACE(bank);
		// Light drops by one for each step along an axis, so the level is 14 less the sum of the
		// three distances: (7,9,10) is 1 + 1 + 2 = 4 steps away and gets 10, and the corner
		// (6,6,6) is 6 steps away and gets 8.
		EXPECT_EQ(map.getNode(v3s16(8, 8, 8)).getLight(bank), 14);
		EXPECT_EQ(map.getNode(v3s16(8, 8, 9)).getLight(bank), 13);
		EXPECT_EQ(map.getNode(v3s16(8, 8, 10)).getLight(bank), 12);
		EXPECT_EQ(map.getNode(v3s16(7, 9, 10)).getLight(bank), 10);
		EXPECT_EQ(map.getNode(v3s16(6, 6, 6)).getLight(bank), 8);
	}
	EXPECT_EQ(map.getNode(v3s16(5, 8, 8)).param, 0) << "stone keeps its param";
	expectLightAsTheRulesGive(map);
	EXPECT_EQ(modified.size(), 1u);
	// Without sunlight the torch gives both banks the same levels, so day and night do not differ
	// in this block.
	EXPECT_TRUE(map.getBlockNoCreate(v3s16(0, 0, 0))->getDayNightDiff() == false);

	modified.clear();
	map.removeNodeAndUpdate(v3s16(8, 8, 8), modified);
	// Taking the source away must also clear the light it spread, out to the farthest corner, and
	// the neighbours' old levels must not light the room again.
	EXPECT_EQ(dayLight(map, v3s16(8, 8, 8)), 0);
	EXPECT_EQ(nightLight(map, v3s16(6, 6, 6)), 0);
	expectLightAsTheRulesGive(map);
}

TEST(MapLight, TorchLightCrossesIntoTheNextBlock)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addBlock(v3s16(1, 0, 0), STONE_NODE);
	// The tunnel runs from x = 12 to 19 across the block boundary between 15 and 16. The torch
	// stands on the last node of the first block, so its very first step leaves that block.
	map.fill(v3s16(12, 4, 4), v3s16(19, 8, 8), AIR_NODE);
	map.lightEverything();

	std::map<v3s16, MapBlock *> modified;
	map.addNodeAndUpdate(v3s16(15, 6, 6), MapNode(CONTENT_TORCH), modified);
	EXPECT_EQ(nightLight(map, v3s16(16, 6, 6)), 13);
	EXPECT_EQ(nightLight(map, v3s16(19, 6, 6)), 10);
	EXPECT_EQ(modified.size(), 2u);
	expectLightAsTheRulesGive(map);
}

TEST(MapLight, StoneRemovedUnderOpenSky)
{
	TestMap map;
	buildOpenGround(map);
	// A sealed cavity under the surface node (8,4,8), with a side pocket.
	map.fill(v3s16(8, 1, 8), v3s16(8, 3, 8), AIR_NODE);
	// The pocket branches off halfway down the shaft, so that sunlight has to turn sideways to
	// reach it.
	map.fill(v3s16(9, 2, 8), v3s16(10, 2, 8), AIR_NODE);
	map.lightEverything();
	expectLightAsTheRulesGive(map);
	EXPECT_EQ(dayLight(map, v3s16(8, 2, 8)), 0);
	EXPECT_EQ(dayLight(map, v3s16(8, 5, 8)), LIGHT_SUN);

	std::map<v3s16, MapBlock *> modified;
	map.removeNodeAndUpdate(v3s16(8, 4, 8), modified);
	for (s16 y = 1; y <= 4; y++)
		EXPECT_EQ(dayLight(map, v3s16(8, y, 8)), LIGHT_SUN) << y;
	// Sunlight falls straight down without loss, but a node beside it gets 13, the same as a node
	// beside a torch, and the next one 12.
	EXPECT_EQ(dayLight(map, v3s16(9, 2, 8)), 13);
	EXPECT_EQ(dayLight(map, v3s16(10, 2, 8)), 12);
	EXPECT_EQ(nightLight(map, v3s16(8, 2, 8)), 0);
	EXPECT_EQ(map.getNode(v3s16(8, 0, 8)).d, CONTENT_STONE);
	expectLightAsTheRulesGive(map);
	EXPECT_EQ(modified.size(), 1u);
}

TEST(MapLight, PlacingOnGrassTurnsItToMudUnlessATorch)
{
	struct Case { u8 ground; u8 placed; u8 ground_after; };
	const Case cases[] = {
		{CONTENT_GRASS, CONTENT_STONE, CONTENT_MUD},
		{CONTENT_GRASS_FOOTSTEPS, CONTENT_WOOD, CONTENT_MUD},
		{CONTENT_GRASS, CONTENT_TORCH, CONTENT_GRASS},
		{CONTENT_STONE, CONTENT_STONE, CONTENT_STONE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(int(c.placed));
		TestMap map;
		buildOpenGround(map, MapNode(c.ground));
		map.lightEverything();
		std::map<v3s16, MapBlock *> modified;
		// The node goes on top of the surface at y = 4, so the ground that may turn to mud is the
		// node right below it.
		map.addNodeAndUpdate(v3s16(8, 5, 8), MapNode(c.placed), modified);
		EXPECT_EQ(map.getNode(v3s16(8, 5, 8)).d, c.placed);
		EXPECT_EQ(map.getNode(v3s16(8, 4, 8)).d, c.ground_after);
		expectLightAsTheRulesGive(map);
	}
}

TEST(MapLight, ATorchLetsSunlightThrough)
{
	TestMap map;
	buildOpenGround(map);
	map.lightEverything();
	std::map<v3s16, MapBlock *> modified;
	map.addNodeAndUpdate(v3s16(8, 9, 8), MapNode(CONTENT_TORCH), modified);
	for (s16 y = 5; y <= 9; y++)
		EXPECT_EQ(dayLight(map, v3s16(8, y, 8)), LIGHT_SUN) << y;
	EXPECT_EQ(nightLight(map, v3s16(8, 9, 8)), LIGHT_MAX);
	// Four steps below the torch, 14 - 4 = 10. The day bank keeps full sunlight in the same node,
	// so the two banks must be spread separately.
	EXPECT_EQ(nightLight(map, v3s16(8, 5, 8)), 10);
	expectLightAsTheRulesGive(map);

	map.removeNodeAndUpdate(v3s16(8, 9, 8), modified);
	EXPECT_EQ(dayLight(map, v3s16(8, 5, 8)), LIGHT_SUN);
	EXPECT_EQ(nightLight(map, v3s16(8, 5, 8)), 0);
	expectLightAsTheRulesGive(map);
}

TEST(MapLight, MudUnderABlockBoundaryMarksTheBlockBelow)
{
	TestMap map;
	map.addBlock(v3s16(0, -1, 0), STONE_NODE);
	map.addBlock(v3s16(0, 0, 0), AIR_NODE);
	// The grass is the top layer of the lower block, while the stone goes into the bottom layer of
	// the upper one.
	map.fill(v3s16(0, -1, 0), v3s16(15, -1, 15), MapNode(CONTENT_GRASS));
	map.lightEverything();
	std::map<v3s16, MapBlock *> modified;
	map.addNodeAndUpdate(v3s16(8, 0, 8), STONE_NODE, modified);
	EXPECT_EQ(map.getNode(v3s16(8, -1, 8)).d, CONTENT_MUD);
	// The node that turned to mud belongs to the lower block, so that block has to be reported
	// too, or a caller relying on the list would miss the change.
	EXPECT_EQ(modified.count(v3s16(0, -1, 0)), 1u);
}

TEST(MapLight, ColumnUnderANewRoof)
{
	TestMap map;
	buildOpenGround(map);
	map.lightEverything();

	std::map<v3s16, MapBlock *> modified;
	map.addNodeAndUpdate(v3s16(8, 10, 8), STONE_NODE, modified);
	// A single roof node cuts off the sun from above, but the columns on all four sides are still
	// sunlit, so each node below gets 13 at any height.
	for (s16 y = 5; y <= 9; y++)
		EXPECT_EQ(dayLight(map, v3s16(8, y, 8)), 13) << y;
	EXPECT_EQ(dayLight(map, v3s16(8, 11, 8)), LIGHT_SUN);
	expectLightAsTheRulesGive(map);

	for (s16 z = 7; z <= 9; z++)
		for (s16 x = 7; x <= 9; x++)
			if (x != 8 || z != 8)
				map.addNodeAndUpdate(v3s16(x, 10, z), STONE_NODE, modified);
	// Under the full 3 x 3 roof the centre column is two steps from open sky and gets 12, while
	// the corner column (7,9) still touches sunlit columns outside the roof and keeps 13.
	for (s16 y = 5; y <= 9; y++) {
		EXPECT_EQ(dayLight(map, v3s16(8, y, 8)), 12) << y;
		EXPECT_EQ(dayLight(map, v3s16(7, y, 9)), 13) << y;
	}
	expectLightAsTheRulesGive(map);

	map.removeNodeAndUpdate(v3s16(8, 10, 8), modified);
	for (s16 y = 5; y <= 10; y++)
		EXPECT_EQ(dayLight(map, v3s16(8, y, 8)), LIGHT_SUN) << y;
	EXPECT_EQ(dayLight(map, v3s16(7, 9, 8)), 13);
	expectLightAsTheRulesGive(map);
	EXPECT_TRUE(map.getBlockNoCreate(v3s16(0, 0, 0))->getDayNightDiff());
}

TEST(MapLight, RelightingFollowsChangedSunlightDownTheColumn)
{
	TestMap map;
	for (s16 y = 0; y < 3; y++)
		map.addBlock(v3s16(0, y, 0), AIR_NODE);
	map.lightEverything();
	expectLightAsTheRulesGive(map);

	// A plain setNode does not relight, so the sunlight below the stone is now stale all the way
	// down to y = 0.
	map.setNode(v3s16(5, 40, 5), STONE_NODE);
	std::map<v3s16, MapBlock *> relight, modified;
	relight[v3s16(0, 2, 0)] = map.getBlockNoCreate(v3s16(0, 2, 0));
	map.updateLighting(relight, modified);
	// Just the top block was handed in, yet the shadow under y = 40 runs through y = 32 to 39, 16
	// to 31 and 0 to 15, which changes all three blocks.
	EXPECT_EQ(modified.size(), 3u);
	EXPECT_EQ(dayLight(map, v3s16(5, 3, 5)), 13);
	expectLightAsTheRulesGive(map);
}

TEST(MapLight, RelightingKeepsTorchesInsideABlockLit)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.fill(v3s16(6, 6, 6), v3s16(10, 10, 10), AIR_NODE);
	// Set without an update, so the lighting pass has to find the torch among the nodes by itself.
	map.setNode(v3s16(8, 8, 8), MapNode(CONTENT_TORCH));
	map.lightEverything();
	EXPECT_EQ(nightLight(map, v3s16(8, 8, 9)), 13);
	expectLightAsTheRulesGive(map);
}

TEST(MapLight, RelightingSkipsDummyBlocks)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), AIR_NODE);
	map.addDummyBlock(v3s16(0, 1, 0));
	std::map<v3s16, MapBlock *> modified;
	map.updateLighting(map.getLoadedBlocks(), modified);
	EXPECT_EQ(modified.size(), 1u);
	// The dummy above cannot be read: the sky is assumed open.
	EXPECT_EQ(dayLight(map, v3s16(3, 3, 3)), LIGHT_SUN);
}

TEST(MapLight, UpdatesAtMissingNodesChangeNothing)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), MapNode(CONTENT_GRASS));
	map.addDummyBlock(v3s16(0, 1, 0));
	std::map<v3s16, MapBlock *> modified;
	// The first position lies in the dummy, the second in a sector that is not loaded at all.
	EXPECT_THROW(map.addNodeAndUpdate(v3s16(8, 16, 8), STONE_NODE, modified),
			InvalidPositionException);
	EXPECT_THROW(map.addNodeAndUpdate(v3s16(8, 16, 40), STONE_NODE, modified),
			InvalidPositionException);
	EXPECT_THROW(map.removeNodeAndUpdate(v3s16(8, 16, 8), modified), InvalidPositionException);
	// The grass right below the refused node must still be grass: the position has to be checked
	// before the ground is turned to mud.
	EXPECT_EQ(map.getNode(v3s16(8, 15, 8)).d, CONTENT_GRASS);
	EXPECT_TRUE(modified.empty());
}

TEST(MapLight, DiggingTouchesOnlyTheNeighbourhood)
{
	TestMap map;
	for (s16 z = -1; z <= 1; z++)
		for (s16 x = -1; x <= 1; x++) {
			map.addBlock(v3s16(x, -1, z), STONE_NODE);
			map.addBlock(v3s16(x, 0, z), AIR_NODE);
		}
	map.fill(v3s16(-16, 0, -16), v3s16(31, 4, 31), STONE_NODE);
	map.lightEverything();

	std::map<v3s16, MapBlock *> modified;
	map.removeNodeAndUpdate(v3s16(8, 4, 8), modified);
	map.removeNodeAndUpdate(v3s16(8, 3, 8), modified);
	// The shaft is walled by stone and lies 7 nodes or more from the sides of its block, so
	// neither dig has a reason to report any of the neighbours. The map collects the blocks of
	// both digs.
	EXPECT_EQ(modified.size(), 1u);
	EXPECT_EQ(dayLight(map, v3s16(8, 3, 8)), LIGHT_SUN);
	expectLightAsTheRulesGive(map);
}

/*
	Sector deletion waits for block pointer caches
*/

TEST(CacheLock, DeletionWaitsUntilNoCacheLives)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0));
	// Far past the limit of 10, so the cache lock is the one thing that can hold the deletion
	// back.
	map.getSectorNoGenerate(v2s16(0, 0))->usage_timer = 100;
	map.getCacheLock().cacheCreated();
	map.getCacheLock().cacheCreated();

	std::atomic<bool> deleted(false);
	std::thread deleter([&] {
		map.deleteUnusedSectors(10, false, nullptr);
		deleted = true;
	});
	// The sleep gives a deletion that fails to wait the time to show itself. A slow start of the
	// thread cannot fail the test, as the flag is then still false.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(deleted);
	map.getCacheLock().cacheRemoved();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// Two caches were created and one removed, so one still lives and the deleter must go on
	// waiting.
	EXPECT_FALSE(deleted);
	map.getCacheLock().cacheRemoved();
	deleter.join();
	EXPECT_TRUE(deleted);
	EXPECT_EQ(map.getSectorNoGenerateNoEx(v2s16(0, 0)), nullptr);
}

TEST(CacheLock, NoCacheIsCreatedWhileDeletionHolds)
{
	CacheLock lock;
	std::atomic<bool> created(false);
	std::thread creator;
	{
		std::unique_ptr<CacheLock::DeletionHold> hold = lock.waitCaches();
		creator = std::thread([&] {
			lock.cacheCreated();
			created = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(created);
	}
	creator.join();
	EXPECT_TRUE(created);
	lock.cacheRemoved();
}
