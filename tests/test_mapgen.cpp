#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "filesys.h"
#include "map.h"
#include "mapnode.h"
#include "digest.h"
#include "maptesthelpers.h"
#include "plainwater.h"
#include "referencewater.h"
#include "scratchdir.h"
#include "serialization.h"
#include "settings.h"
#include "voxel.h"

namespace
{

class Generation : public ::testing::Test
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		srand(1);
		map.reset(new ServerMap(dir.path() + "/map", hmParamsFromSettings(g_settings), MapParams()));
	}

	ServerMapSector *sector(v2s16 p2d)
	{
		MapSector *s = map->emergeSector(p2d);
		EXPECT_EQ(s->getId(), 0u);
		return static_cast<ServerMapSector *>(s);
	}

	MapBlock *emerge(v3s16 p, bool only_from_disk = false)
	{
		return map->emergeBlock(p, only_from_disk, changed, lighting);
	}

	MapNode node(v3s16 p) { return map->getNode(p); }

	// A new map generated with mp, in a directory of its own.
	void remakeMap(const MapParams &mp)
	{
		changed.clear();
		lighting.clear();
		map.reset();
		map.reset(new ServerMap(dir.path() + "/map" + std::to_string(++remade),
				hmParamsFromSettings(g_settings), mp));
		srand(1);
	}

	int remade = 0;
	ScratchDir dir;
	std::unique_ptr<ServerMap> map;
	BlockMap changed;
	BlockMap lighting;
};

bool isStoneLike(u8 content)
{
	return content == CONTENT_STONE || content == CONTENT_AIR || content == CONTENT_MESE ||
	       content == CONTENT_COALSTONE;
}

} // namespace

TEST_F(Generation, FlatGroundColumns)
{
	flattenSector(sector(v2s16(1, 0)), 20);
	struct Case {
		s16 block_y;
		bool underground;
		bool lighting_invalidated;
		u32 objects;
	};
	const Case cases[] = {
		{0, true, true, 1},   // wholly below the surface: a rat
		{1, false, true, 0},  // holds the surface
		{2, false, true, 0},  // wholly above the highest surface, lit all the same
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.block_y);
		v3s16 p(1, c.block_y, 0);
		MapBlock *block = emerge(p);
		ASSERT_NE(block, nullptr);
		EXPECT_FALSE(block->isDummy());
		EXPECT_TRUE(block->getChangedFlag());
		EXPECT_EQ(block->getIsUnderground(), c.underground);
		EXPECT_EQ(lighting.count(p) == 1, c.lighting_invalidated);
		EXPECT_EQ(block->m_objects.getCount(), c.objects);
	}

	// Soil depth 5 on flat ground puts stone at 15 and below, mud from 16
	// to 19 and grass at 20; above is air in full day light.
	for (s16 y = 0; y < 48; y++) {
		SCOPED_TRACE(y);
		MapNode n = node(v3s16(16 + 7, y, 9));
		if (y <= 15) {
			EXPECT_TRUE(isStoneLike(n.d)) << (int)n.d;
		} else if (y <= 19) {
			EXPECT_EQ(n.d, CONTENT_MUD);
		} else if (y == 20) {
			EXPECT_EQ(n.d, CONTENT_GRASS);
		} else {
			EXPECT_EQ(n.d, CONTENT_AIR);
			EXPECT_EQ(n.getLight(LIGHTBANK_DAY), LIGHT_SUN);
			EXPECT_EQ(n.getLight(LIGHTBANK_NIGHT), 0);
		}
	}
}

TEST_F(Generation, UndergroundBlockMakesPocketsAndMinerals)
{
	flattenSector(sector(v2s16(1, 0)), 200);
	u32 air = 0, mese = 0, coal = 0;
	for (s16 block_y = 0; block_y < 6; block_y++) {
		MapBlock *block = emerge(v3s16(1, block_y, 0));
		for (s16 z = 0; z < 16; z++)
			for (s16 y = 0; y < 16; y++)
				for (s16 x = 0; x < 16; x++) {
					u8 d = block->getNode(v3s16(x, y, z)).d;
					ASSERT_TRUE(isStoneLike(d)) << (int)d;
					air += d == CONTENT_AIR;
					mese += d == CONTENT_MESE;
					coal += d == CONTENT_COALSTONE;
				}
	}
	// One pocket cell of 64 nodes in five, on average.
	EXPECT_GT(air, 6 * 4096 / 5 / 2);
	EXPECT_LT(air, 6 * 4096 / 5 * 2);
	EXPECT_GT(mese + coal, 0u);
}

TEST_F(Generation, BlockWithTheSurfaceOnItsLowestLayerIsLitToo)
{
	// The surface lies on the lowest layer of block 1, above which no
	// minerals grow; the block is relit all the same, which summarises its
	// day-night difference.
	flattenSector(sector(v2s16(1, 0)), 16);
	MapBlock *surface_block = emerge(v3s16(1, 1, 0));
	EXPECT_EQ(lighting.count(v3s16(1, 1, 0)), 1u);
	EXPECT_EQ(surface_block->getNode(v3s16(3, 0, 3)).d, CONTENT_GRASS);
	BlockMap modified;
	map->updateLighting(lighting, modified);
	EXPECT_TRUE(surface_block->getDayNightDiff());

	lighting.clear();
	MapBlock *air_block = emerge(v3s16(1, 2, 0));
	map->updateLighting(lighting, modified);
	EXPECT_FALSE(air_block->getDayNightDiff()) << "all air counts as no difference";
}

TEST_F(Generation, PocketCellsFollowTheFirst64Draws)
{
	flattenSector(sector(v2s16(1, 0)), 200);
	srand(77);
	bool pocket[64];
	for (bool &cell : pocket)
		cell = rand() % 5 == 0;
	srand(77);
	MapBlock *block = emerge(v3s16(1, 2, 0));
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++) {
				bool in_pocket = pocket[x / 4 + 4 * (y / 4) + 16 * (z / 4)];
				u8 d = block->getNode(v3s16(x, y, z)).d;
				ASSERT_EQ(d == CONTENT_AIR, in_pocket) << x << " " << y << " " << z;
			}
}

TEST_F(Generation, DrawsOfBlocksWithoutStone)
{
	flattenSector(sector(v2s16(1, 0)), 20);
	for (unsigned seed = 1; seed <= 8; seed++) {
		SCOPED_TRACE(seed);
		// Above the ground: the pocket draws only.
		srand(seed);
		emerge(v3s16(1, 2 + seed, 0));
		int after_air = rand();
		srand(seed);
		for (int i = 0; i < 64; i++)
			rand();
		EXPECT_EQ(after_air, rand());

		// Holding the surface but no stone: one mese attempt, then coal
		// clusters whose centres are drawn but find no stone.
		srand(seed + 100);
		emerge(v3s16(1, 1, 0));
		int after_surface = rand();
		srand(seed + 100);
		for (int i = 0; i < 64; i++)
			rand();
		if (rand() % 2 == 0)
			for (int i = 0; i < 3; i++)
				rand();
		if (rand() % 2 == 0) {
			int f = rand() % 16;
			for (int i = 0; i < f * f * 30 * f / 1000 * 3; i++)
				rand();
		}
		EXPECT_EQ(after_surface, rand());
		map->deleteUnusedSectors(-1, true);
		flattenSector(sector(v2s16(1, 0)), 20);
	}
}

TEST_F(Generation, WaterColumn)
{
	for (bool endless : {false, true}) {
		SCOPED_TRACE(endless);
		MapParams mp;
		mp.endless_water = endless;
		remakeMap(mp);
		v2s16 p2d(endless ? 3 : 2, 0);
		flattenSector(sector(p2d), -3);
		u8 water = endless ? CONTENT_OCEAN : CONTENT_WATER;
		emerge(v3s16(p2d.X, -1, 0));

		v3s16 column(p2d.X * 16 + 4, 0, 11);
		struct Row {
			s16 y;
			u8 content;
			u8 day_light;
		};
		const Row rows[] = {
			{-1, water, 13},
			{-2, water, 12},
			{-3, CONTENT_MUD, 0}, // the surface below the water line is mud
			{-7, CONTENT_MUD, 0},
		};
		for (const Row &r : rows) {
			SCOPED_TRACE(r.y);
			MapNode n = node(v3s16(column.X, r.y, column.Z));
			EXPECT_EQ(n.d, r.content);
			EXPECT_EQ(n.getLight(LIGHTBANK_DAY), r.day_light);
		}
		for (s16 y = -16; y <= -8; y++)
			EXPECT_TRUE(isStoneLike(node(v3s16(column.X, y, column.Z)).d)) << y;
	}
}

TEST_F(Generation, DeepWaterIsDark)
{
	flattenSector(sector(v2s16(1, 0)), -40);
	emerge(v3s16(1, -1, 0));
	emerge(v3s16(1, -2, 0));
	EXPECT_EQ(node(v3s16(20, -13, 3)).getLight(LIGHTBANK_DAY), 1);
	EXPECT_EQ(node(v3s16(20, -14, 3)).getLight(LIGHTBANK_DAY), 0);
	EXPECT_EQ(node(v3s16(20, -30, 3)).param, 0);
}

TEST_F(Generation, SoilDepthFollowsSlope)
{
	// Column (0, 8) stands at 0 and every other column at `slope`: at the
	// sector's edge the slope is the one-sided difference, exactly `slope`.
	struct Case {
		f32 slope;
		s32 depth;
	};
	const Case cases[] = {
		{0.0f, 5}, {0.5f, 5}, {1.0f, 3}, {1.2f, 2}, {1.25f, 0}, {1.5f, 0},
	};
	s16 sector_x = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.slope);
		v2s16 p2d(sector_x++, 0);
		shapeSector(sector(p2d), [&c](s16 x, s16) { return x == 0 ? 0.0f : c.slope; });
		emerge(v3s16(p2d.X, -1, 0));
		emerge(v3s16(p2d.X, 0, 0));

		v3s16 column(p2d.X * 16, 0, 8);
		for (s16 y = 1 - c.depth; y <= 0; y++) {
			u8 d = node(v3s16(column.X, y, column.Z)).d;
			EXPECT_EQ(d, y == 0 ? CONTENT_GRASS : CONTENT_MUD) << y;
		}
		u8 below = node(v3s16(column.X, -c.depth, column.Z)).d;
		EXPECT_TRUE(isStoneLike(below)) << (int)below;
		EXPECT_EQ(node(v3s16(column.X, 1, column.Z)).d, CONTENT_AIR);
	}
}

TEST_F(Generation, TreeWaitsForTheBlockItsCrownReaches)
{
	ServerMapSector *s = sector(v2s16(1, 0));
	flattenSector(s, 20);
	// Trunk from 14 to 17, crown up to 18: the space spans blocks 0 and 1.
	v3s16 tree(5, 14, 5);
	(*s->getObjects())[tree] = 1;

	emerge(v3s16(1, 0, 0), true);
	emerge(v3s16(1, 1, 0));
	EXPECT_EQ(s->getObjects()->count(tree), 1u) << "a dummy block 0 is not there yet";
	EXPECT_TRUE(changed.empty());

	lighting.clear();
	emerge(v3s16(1, 0, 0));
	EXPECT_EQ(s->getObjects()->count(tree), 0u);
	EXPECT_EQ(changed.count(v3s16(1, 0, 0)), 1u);
	EXPECT_EQ(changed.count(v3s16(1, 1, 0)), 1u);
	EXPECT_EQ(lighting.count(v3s16(1, 1, 0)), 1u);

	v3s16 base(16 + tree.X, tree.Y, tree.Z);
	for (s16 dy = 0; dy < 4; dy++)
		EXPECT_EQ(node(base + v3s16(0, dy, 0)).d, CONTENT_TREE) << dy;
	for (s16 dz = -1; dz <= 1; dz++)
		for (s16 dx = -1; dx <= 1; dx++) {
			EXPECT_EQ(node(base + v3s16(dx, 4, dz)).d, CONTENT_LEAVES);
			if (dx != 0 || dz != 0) {
				EXPECT_EQ(node(base + v3s16(dx, 3, dz)).d, CONTENT_LEAVES);
			}
		}
	EXPECT_EQ(node(base + v3s16(2, 4, 0)).d, CONTENT_MUD) << "nothing beyond the crown";
}

TEST_F(Generation, SectorObjectsOfEveryKind)
{
	ServerMapSector *s = sector(v2s16(1, 0));
	flattenSector(s, 20);
	SectorObjects &objects = *s->getObjects();
	objects[v3s16(2, 21, 2)] = 0;   // torch
	objects[v3s16(12, 21, 12)] = 2; // bush
	objects[v3s16(7, 20, 7)] = 3;   // ravine, from 0 to 26
	objects[v3s16(3, 21, 13)] = 9;  // no such kind
	emerge(v3s16(1, 1, 0));
	emerge(v3s16(1, 0, 0));

	EXPECT_EQ(node(v3s16(16 + 2, 21, 2)).d, CONTENT_TORCH);
	EXPECT_EQ(node(v3s16(16 + 12, 21, 12)).d, CONTENT_LEAVES);
	EXPECT_EQ(objects.size(), 1u);
	EXPECT_EQ(objects.count(v3s16(3, 21, 13)), 1u) << "an unknown kind stays";

	// At the ravine's top every slice is stone, air, air, stone across Z.
	for (s16 u = 1; u <= 13; u++) {
		SCOPED_TRACE(u);
		bool found = false;
		for (s16 z = 0; z + 3 < 16 && !found; z++) {
			auto at = [&](s16 dz) { return node(v3s16(16 + u, 26, z + dz)).d; };
			found = at(0) == CONTENT_STONE && at(1) == CONTENT_AIR && at(2) == CONTENT_AIR &&
				at(3) == CONTENT_STONE;
		}
		EXPECT_TRUE(found);
	}
	EXPECT_EQ(lighting.count(v3s16(1, 0, 0)), 1u);
	EXPECT_EQ(lighting.count(v3s16(1, 1, 0)), 1u);
}

TEST_F(Generation, OnlyFromDiskLeavesADummyThatGenerationFills)
{
	v3s16 p(1, 0, 0);
	MapBlock *dummy = emerge(p, true);
	ASSERT_NE(dummy, nullptr);
	EXPECT_TRUE(dummy->isDummy());
	EXPECT_TRUE(lighting.empty());
	EXPECT_EQ(emerge(p, true), dummy) << "asked again, the same dummy";
	EXPECT_EQ(map->getBlockNoCreate(p), dummy);

	MapBlock *block = emerge(p);
	EXPECT_FALSE(block->isDummy());
	EXPECT_EQ(map->getBlockNoCreate(p), block);
	EXPECT_EQ(emerge(p, true), block);
}

TEST_F(Generation, MapLimit)
{
	struct Case {
		v3s16 p;
		const char *message;
	};
	const Case cases[] = {
		{v3s16(1938, 0, 0), "emergeSector(): pos. over limit"},
		{v3s16(0, 0, -1938), "emergeSector(): pos. over limit"},
		{v3s16(0, 1938, 0), "emergeBlock(): pos. over limit"},
		{v3s16(0, -1938, 0), "emergeBlock(): pos. over limit"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		try {
			emerge(c.p);
			ADD_FAILURE() << "no exception";
		} catch (InvalidPositionException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
	}
	EXPECT_EQ(map->getBlockNoCreateNoEx(v3s16(0, 1938, 0)), nullptr) << "nothing created";
	EXPECT_EQ(map->getSectorNoGenerateNoEx(v2s16(1938, 0)), nullptr);

	MapBlock *edge = emerge(v3s16(1937, 1937, -1937));
	EXPECT_FALSE(edge->isDummy());
	EXPECT_TRUE(emerge(v3s16(0, 1938, 0), true)->isDummy()) << "a dummy needs no generation";
}

TEST_F(Generation, SectorGenerationScattersObjectsOnTheGround)
{
	for (s16 x = 0; x < 6; x++) {
		ServerMapSector *s = sector(v2s16(x, 4));
		EXPECT_TRUE(s->differs_from_disk);
		EXPECT_NE(s->getHeightmap(v2s16(1, 1)), nullptr);
		for (const auto &entry : *s->getObjects()) {
			v3s16 p = entry.first;
			ASSERT_TRUE(entry.second >= 1 && entry.second <= 3) << (int)entry.second;
			EXPECT_TRUE(p.X >= 0 && p.X < 16 && p.Z >= 0 && p.Z < 16);
			if (entry.second != 3) {
				EXPECT_GE(p.Y, 0) << "plants grow above the water line only";
			}
			s16 ground = (s16)(s->getGroundHeight(v2s16(p.X, p.Z), false) + 1);
			EXPECT_EQ(p.Y, ground);
		}
	}
}

TEST_F(Generation, NoPlantsAndNoRavines)
{
	MapParams none;
	none.plants_amount = 0;
	none.ravines_amount = 0;
	ScratchDir other;
	ServerMap bare(other.path() + "/map", hmParamsFromSettings(g_settings), none);
	for (s16 x = -3; x <= 3; x++) {
		MapSector *s = bare.emergeSector(v2s16(x, 1));
		EXPECT_TRUE(static_cast<ServerMapSector *>(s)->getObjects()->empty());
	}
}

TEST(GenerationSeed, SameSeedGivesSameWorld)
{
	resetMapSettings();
	auto build = [](const std::string &path, std::vector<std::string> &blocks) {
		srand(1234);
		ServerMap map(path, hmParamsFromSettings(g_settings), MapParams());
		BlockMap changed, lighting;
		for (s16 x = -1; x <= 1; x++)
			for (s16 y = -2; y <= 1; y++)
				for (s16 z = -1; z <= 1; z++)
					map.emergeBlock(v3s16(x, y, z), false, changed, lighting);
		for (s16 x = -1; x <= 1; x++)
			for (s16 y = -2; y <= 1; y++)
				for (s16 z = -1; z <= 1; z++)
					blocks.push_back(blockBytes(map.getBlockNoCreate(v3s16(x, y, z))));
	};
	ScratchDir first, second;
	std::vector<std::string> a, b;
	build(first.path() + "/map", a);
	build(second.path() + "/map", b);
	ASSERT_EQ(a.size(), 36u);
	EXPECT_TRUE(a == b);
	EXPECT_NE(a[0], a[1]);
}

TEST(GenerationSettings, AmountsWithoutADivisorAreRefused)
{
	resetMapSettings();
	struct Case {
		f32 coal_amount;
		f32 ravines_amount;
		bool accepted;
	};
	const Case cases[] = {
		{1.0f, 1.0f, true},     {0.034f, 0.0f, true},   {0.03f, 1.0f, false},
		{-1.0f, 1.0f, false},   {1.0f, 20.0f, true},    {1.0f, -20.0f, true},
		{1.0f, 20.5f, false},   {1.0f, -21.0f, false},  {1.0f, 1e-12f, false},
		{3000.0f, 1.0f, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.coal_amount) + " " + std::to_string(c.ravines_amount));
		MapParams mp;
		mp.coal_amount = c.coal_amount;
		mp.ravines_amount = c.ravines_amount;
		if (c.accepted)
			EXPECT_NO_THROW(ServerMap::checkGenerationSettings(mp));
		else
			EXPECT_THROW(ServerMap::checkGenerationSettings(mp), BaseException);
	}
	MapParams no_coal;
	no_coal.coal_amount = 0;
	ScratchDir dir;
	EXPECT_THROW(ServerMap(dir.path() + "/map", hmParamsFromSettings(g_settings), no_coal),
			BaseException);
	EXPECT_FALSE(fs::PathExists(dir.path() + "/map")) << "refused before touching the disk";
	resetMapSettings();
}

// On a flat master (no random amplitude) the corners do not vary and the
// slopes are 0, so the draws of sector generation can be replayed from the
// rules: the tree count, x then z of each tree, the bush count, the ravine
// draw and x then z of a ravine, ending exactly where generation stopped
// drawing.
TEST(GenerationSeed, SectorObjectsFollowTheDraws)
{
	resetMapSettings();
	HMParams flat = hmParamsFromSettings(g_settings);
	flat.randmax = "constant 0";
	flat.base = "constant 20";
	ScratchDir dir;
	ServerMap map(dir.path() + "/map", flat, MapParams());

	// The objects the rules make from the draws starting at seq[k]; returns
	// the index after the last draw.
	auto replay = [](const std::vector<int> &seq, size_t k, ServerMapSector *sector,
			      SectorObjects &objects) {
		auto draw = [&]() { return seq.at(k++); };
		auto height = [&](s16 x, s16 z) {
			return (s16)(sector->getGroundHeight(v2s16(x, z), false) + 1);
		};
		u32 trees = (u32)draw() % (16 + 1);
		for (u32 i = 0; i < trees; i++) {
			s16 x = draw() % 14 + 1;
			s16 z = draw() % 14 + 1;
			objects[v3s16(x, height(x, z), z)] = 1;
		}
		draw(); // the bush count, always 0 on flat ground
		if (draw() % 20 == 0) {
			s16 x = draw() % 3 + 6;
			s16 z = draw() % 3 + 6;
			objects[v3s16(x, height(x, z), z)] = 3;
		}
		return k;
	};

	u32 ravines = 0;
	for (s16 i = 1; i <= 40; i++) {
		v2s16 p2d(i % 8 - 4, i / 8 - 2);
		if (map.getSectorNoGenerateNoEx(p2d) != nullptr)
			continue;
		SCOPED_TRACE(i);
		const unsigned seed = 9000 + i;
		std::vector<int> seq;
		srand(seed);
		for (int n = 0; n < 100000; n++)
			seq.push_back(rand());
		srand(seed);
		auto *sector = static_cast<ServerMapSector *>(map.emergeSector(p2d));
		const int next[3] = {rand(), rand(), rand()};
		size_t end = 0;
		while (end + 2 < seq.size() &&
				!(seq[end] == next[0] && seq[end + 1] == next[1] && seq[end + 2] == next[2]))
			end++;
		ASSERT_LT(end + 100, seq.size());
		ASSERT_NEAR(sector->getGroundHeight(v2s16(5, 9), false), 20.0f, 1.0f);

		const SectorObjects &got = *sector->getObjects();
		bool replayed = false;
		for (size_t k = end; k-- > 0 && !replayed;) {
			SectorObjects expected;
			replayed = replay(seq, k, sector, expected) == end && expected == got;
		}
		EXPECT_TRUE(replayed);
		for (const auto &entry : got)
			ravines += entry.second == 3;
	}
	EXPECT_GT(ravines, 0u) << "the seeds were chosen to make a ravine";
}

// A ravine is cut slice by slice from its draws: the top, then for each
// slice the sideways shift and the start height, sparing the contents it
// does not cut through.
TEST_F(Generation, RavineFollowsItsDraws)
{
	ServerMapSector *s = sector(v2s16(2, 0));
	flattenSector(s, 20);
	for (s16 block_y = -1; block_y <= 1; block_y++)
		emerge(v3s16(2, block_y, 0));
	s->setNode(v3s16(3, 14, 7), MapNode(CONTENT_TREE));
	s->setNode(v3s16(4, 10, 8), MapNode(CONTENT_MESE));
	const v3s16 ravine(7, 10, 8);
	(*s->getObjects())[ravine] = 3;

	std::map<v3s16, u8> expected;
	for (s16 x = 0; x < 16; x++)
		for (s16 y = -16; y < 32; y++)
			for (s16 z = 0; z < 16; z++)
				expected[v3s16(x, y, z)] = s->getNode(v3s16(x, y, z)).d;

	// Block 2 lies above the ground: its generation draws the 64 pocket
	// cells and nothing else before the ravine is placed.
	const unsigned seed = 31;
	srand(seed);
	for (int i = 0; i < 64; i++)
		rand();
	s32 top = rand() % 10 - 20;
	s32 shift = 0;
	for (s16 u = ravine.X - 6; u <= ravine.X + 6; u++) {
		shift = std::max(-4, std::min(5, shift + rand() % 3 - 1));
		s32 start = top + rand() % 2;
		const u8 contents[4] = {CONTENT_STONE, CONTENT_AIR, CONTENT_AIR, CONTENT_STONE};
		for (s32 dy = start; dy <= 6; dy++)
			for (s16 i = 0; i < 4; i++) {
				u8 &d = expected[v3s16(u, ravine.Y + dy, ravine.Z - 2 + shift + i)];
				if (d != CONTENT_TREE && d != CONTENT_MESE && d != CONTENT_COALSTONE &&
						d != CONTENT_OCEAN && d != CONTENT_WATER)
					d = contents[i];
			}
	}
	const int next = rand();

	srand(seed);
	emerge(v3s16(2, 2, 0));
	EXPECT_EQ(rand(), next) << "the ravine made exactly its draws";
	EXPECT_TRUE(s->getObjects()->empty());
	EXPECT_EQ(s->getNode(v3s16(3, 14, 7)).d, CONTENT_TREE);
	EXPECT_EQ(s->getNode(v3s16(4, 10, 8)).d, CONTENT_MESE);
	u32 differences = 0;
	for (const auto &entry : expected)
		differences += s->getNode(entry.first).d != entry.second;
	EXPECT_EQ(differences, 0u);
	for (s16 block_y = -1; block_y <= 1; block_y++)
		EXPECT_EQ(lighting.count(v3s16(2, block_y, 0)), 1u) << block_y;
}

/*
	The emerge step: what the emerge thread does with each block it is
	asked for, short of light: generate it, then bring the water pressure
	of the new block and of every block generation changed up to date.
*/

namespace
{

// 64-bit FNV-1a, to fold a whole run into one number.
typedef void WaterStep(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks);

void fastBlockWaterPressure(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks)
{
	updateBlockWaterPressure(&map, blockpos, active_nodes, disable_water_climb, modified_blocks);
}

// What the emerge step gave, block by block, in a neighbourhood of blocks
// generated from a seed in the order a client asks for them.
struct EmergeRun {
	// The positions in each step's block maps.
	std::vector<std::vector<v3s16>> changed, lighting, modified;
	ActiveNodes active_nodes;
	std::vector<std::string> block_bytes;
	std::vector<bool> block_changed_flags;
	// The metadata of each sector: its heightmaps and objects.
	std::vector<std::string> sector_bytes;
	int next_draw = 0;
	size_t liquid_steps = 0;

	u64 digest() const
	{
		Digest d;
		for (size_t i = 0; i < changed.size(); i++) {
			d.add(changed[i]);
			d.add(lighting[i]);
			d.add(modified[i]);
		}
		for (const auto &entry : active_nodes)
			d.add(entry.first);
		for (size_t i = 0; i < block_bytes.size(); i++) {
			d.add(block_bytes[i]);
			u8 flag = block_changed_flags[i];
			d.add(&flag, 1);
		}
		for (const std::string &bytes : sector_bytes)
			d.add(bytes);
		d.add(&next_draw, sizeof(next_draw));
		return d.value;
	}
};

std::vector<v3s16> positionsOf(const BlockMap &blocks)
{
	std::vector<v3s16> positions;
	for (const auto &entry : blocks)
		positions.push_back(entry.first);
	return positions;
}

// Rings of blocks around (0, 0) out to radius, five blocks high.
std::vector<v3s16> neighbourhoodOrder(s16 radius)
{
	std::vector<v3s16> order;
	for (s16 d = 0; d <= radius; d++)
		for (s16 y = -2; y <= 2; y++)
			for (s16 z = -d; z <= d; z++)
				for (s16 x = -d; x <= d; x++)
					if (std::max(std::abs(x), std::abs(z)) == d)
						order.push_back(v3s16(x, y, z));
	return order;
}

struct EmergeCase {
	const char *name;
	bool endless_water;
	bool disable_water_climb;
	unsigned seed;
	s16 radius;
	u64 digest;
};

EmergeRun runEmergeSteps(const std::string &path, const EmergeCase &c, WaterStep *water_step,
		v3s16 centre = v3s16(0, 0, 0))
{
	MapParams params;
	params.endless_water = c.endless_water;
	const bool disable_water_climb = c.disable_water_climb;
	const unsigned seed = c.seed;
	srand(seed);
	ServerMap map(path, hmParamsFromSettings(g_settings), params);
	EmergeRun run;
	std::vector<v3s16> order = neighbourhoodOrder(c.radius);
	for (v3s16 &p : order)
		p += centre;
	for (v3s16 p : order) {
		BlockMap changed, lighting, modified;
		MapBlock *block = map.emergeBlock(p, false, changed, lighting);
		size_t active_before = run.active_nodes.size();
		water_step(map, block->getPos(), run.active_nodes, disable_water_climb, modified);
		for (auto &entry : changed)
			water_step(map, entry.first, run.active_nodes, disable_water_climb, modified);
		if (!modified.empty() || run.active_nodes.size() != active_before)
			run.liquid_steps++;
		run.changed.push_back(positionsOf(changed));
		run.lighting.push_back(positionsOf(lighting));
		run.modified.push_back(positionsOf(modified));
	}
	for (v3s16 p : order) {
		MapBlock *block = map.getBlockNoCreate(p);
		run.block_bytes.push_back(blockBytes(block));
		run.block_changed_flags.push_back(block->getChangedFlag());
		if (p.Y == order.front().Y) {
			std::ostringstream os(std::ios::binary);
			auto *sector = static_cast<ServerMapSector *>(map.getSectorNoGenerate(v2s16(p.X, p.Z)));
			sector->serialize(os, SER_FMT_VER_HIGHEST);
			run.sector_bytes.push_back(os.str());
		}
	}
	run.next_draw = rand();
	return run;
}

// Water that is not ocean is searched to its whole depth from every node,
// which is slow: that case is kept small.
const EmergeCase emerge_cases[] = {
	{"ocean", true, false, 7, 3, 0xa60a87f26f953d9dull},
	{"water without climbing", false, true, 6, 1, 0x21ba1bcc64d612a8ull},
};

} // namespace

// The digests were taken from the emerge step as it was before it was made
// fast (generation through the checked node access, the water step the
// plain way): the same draws, nodes, sector heightmaps and objects, changed
// and modified blocks and active water nodes, to the bit. Beside them, the water step the plain way on the
// same generation, compared step by step to show where a difference starts.
TEST(EmergeStep, SeededNeighbourhoodIsWhatItAlwaysWas)
{
	for (const EmergeCase &c : emerge_cases) {
		SCOPED_TRACE(c.name);
		resetMapSettings();
		ScratchDir dir;
		EmergeRun fast = runEmergeSteps(dir.path() + "/fast", c, fastBlockWaterPressure);
		EmergeRun plain = runEmergeSteps(dir.path() + "/plain", c, plainBlockWaterPressure);
		EXPECT_GT(plain.liquid_steps, 5u) << "the seed was chosen to give water";
		EXPECT_FALSE(plain.active_nodes.empty());

		ASSERT_EQ(fast.modified.size(), plain.modified.size());
		for (size_t i = 0; i < fast.modified.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(fast.changed[i], plain.changed[i]);
			EXPECT_EQ(fast.lighting[i], plain.lighting[i]);
			ASSERT_EQ(fast.modified[i], plain.modified[i]);
		}
		EXPECT_EQ(fast.active_nodes, plain.active_nodes);
		EXPECT_TRUE(fast.block_bytes == plain.block_bytes);
		EXPECT_EQ(fast.block_changed_flags, plain.block_changed_flags);
		EXPECT_TRUE(fast.sector_bytes == plain.sector_bytes);
		EXPECT_EQ(fast.next_draw, plain.next_draw);
		EXPECT_EQ(plain.digest(), c.digest);
		EXPECT_EQ(fast.digest(), c.digest);
	}
}

// The water step against the reference kept beside it (referencewater.h):
// neighbourhoods generated from seeded random seeds around seeded random
// places, near the origin and far from it, in the sky, at the sea and deep
// under the ground, with both kinds of sea water and both climbing rules.
TEST(EmergeStep, WaterStepIsTheReferenceAnywhere)
{
	std::mt19937 random(20270103);
	size_t with_water = 0;
	for (int i = 0; i < 12; i++) {
		const unsigned seed = random();
		// Half the places within a few sectors of the origin, half out to
		// a thousand sectors away; block Y from deep below the sea floor
		// to over the hills.
		const s16 reach = i % 2 == 0 ? 4 : 1000;
		std::uniform_int_distribution<int> horizontal(-reach, reach);
		std::uniform_int_distribution<int> vertical(-6, 4);
		const v3s16 centre(horizontal(random), vertical(random), horizontal(random));
		const EmergeCase c = {"random", i % 3 != 2, i % 4 < 2, seed, 1, 0};
		SCOPED_TRACE(testing::Message() << "seed " << seed << " centre (" << centre.X << ","
						<< centre.Y << "," << centre.Z << ")");
		resetMapSettings();
		ScratchDir dir;
		EmergeRun fast = runEmergeSteps(dir.path() + "/fast", c, fastBlockWaterPressure, centre);
		EmergeRun reference =
				runEmergeSteps(dir.path() + "/reference", c, referenceBlockWaterPressure, centre);
		with_water += !reference.active_nodes.empty() || reference.liquid_steps != 0;
		ASSERT_EQ(fast.modified.size(), reference.modified.size());
		for (size_t j = 0; j < fast.modified.size(); j++) {
			SCOPED_TRACE(j);
			ASSERT_EQ(fast.modified[j], reference.modified[j]);
		}
		EXPECT_EQ(fast.active_nodes, reference.active_nodes);
		EXPECT_TRUE(fast.block_bytes == reference.block_bytes);
		EXPECT_EQ(fast.block_changed_flags, reference.block_changed_flags);
		EXPECT_EQ(fast.digest(), reference.digest());
	}
	EXPECT_GE(with_water, 4u) << "the places were chosen to reach water";
}

// Generation anywhere, to the bit, as it was before sector generation read
// its neighbours' heights through a memo of their sectors: seeded random
// seeds and places, near the origin and far from it, high and low, each a
// neighbourhood of 3 x 3 sectors five blocks high with the water step (the
// digest folds in every block, sector heightmap and object, the blocks each
// step reported and the next random draw).
TEST(EmergeStep, GenerationAnywhereIsWhatItWas)
{
	struct Place {
		unsigned seed;
		v3s16 centre;
		u64 digest;
	};
	const Place places[] = {
		{1, v3s16(0, 0, 0), 0x1aebb686aee62f6aull},
		{2, v3s16(3, -2, -4), 0x2293019d7c2126a0ull},
		{3, v3s16(-40, 1, 17), 0x01f49784e059d32eull},
		{4, v3s16(250, -4, -600), 0x2c69f4e68ab8dcc8ull},
		{5, v3s16(-1200, 2, 1500), 0xcff6b7285fb1c12dull},
		{6, v3s16(1900, -1, -1900), 0x3552bb44ab443886ull},
		{7, v3s16(-700, 4, -333), 0x76a4b3bb21f69dabull},
		{8, v3s16(12, -6, 900), 0xf14a951a7018e715ull},
	};
	for (const Place &place : places) {
		SCOPED_TRACE(testing::Message() << "seed " << place.seed);
		resetMapSettings();
		ScratchDir dir;
		const EmergeCase c = {"place", true, true, place.seed, 1, 0};
		EmergeRun run = runEmergeSteps(dir.path() + "/map", c, fastBlockWaterPressure,
				place.centre);
		EXPECT_EQ(run.digest(), place.digest);
	}
}
