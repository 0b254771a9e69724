// The map picture: its size and orientation, the colour of each kind of
// column, transparency, relief shading, water depth, the height range,
// damaged blocks, and a generated world checked column by column against
// the map's own node reads. Every picture is written as a PNG and read
// back with libpng.
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <set>
#include <tuple>

#include "childprocess.h"
#include "defaultsettings.h"
#include "exceptions.h"
#include "map.h"
#include "mapdirectory.h"
#include "mapdirfixture.h"
#include "maprender.h"
#include "maptesthelpers.h"
#include "pngfile.h"
#include "pngpicture.h"
#include "scratchdir.h"
#include "settings.h"

namespace
{

class RecordingObserver : public RenderObserver
{
public:
	void progress(u32 done, u32 total) override
	{
		last_done = done;
		last_total = total;
	}
	void unreadableBlock(v3s16 p, const std::string &) override { unreadable.insert(p); }

	u32 last_done = 0, last_total = 0;
	std::set<v3s16> unreadable;
};

struct Rendered {
	RenderResult result;
	RecordingObserver observer;
	PngPicture picture;
};

NodeArea area(s32 x0, s32 z0, s32 x1, s32 z1)
{
	NodeArea a;
	a.x0 = x0;
	a.z0 = z0;
	a.x1 = x1;
	a.z1 = z1;
	return a;
}

RenderRequest request(NodeArea a, u32 scale = 1, s16 ymin = -32768, s16 ymax = 32767)
{
	RenderRequest r;
	r.area = a;
	r.scale = scale;
	r.ymin = ymin;
	r.ymax = ymax;
	return r;
}

// Renders map_dir into a PNG beside it and reads the PNG back.
Rendered render(const std::string &map_dir, const RenderRequest &r)
{
	Rendered out;
	std::string png_path = map_dir + ".png";
	PngFile png(png_path, (u32)r.pictureWidth(), (u32)r.pictureHeight());
	EXPECT_TRUE(png.good()) << png.error();
	MapDirectory map(map_dir);
	DirectorySource source(map);
	out.result = renderMap(source, r, png, out.observer);
	EXPECT_TRUE(out.result.complete);
	EXPECT_TRUE(png.commit()) << png.error();
	std::string error;
	EXPECT_TRUE(readPng(png_path, out.picture, error)) << error;
	return out;
}

// The pixel of node column (x, z) in a picture of area a at scale 1.
const Rgba &pixelOf(const Rendered &r, const NodeArea &a, s32 x, s32 z)
{
	return r.picture.at((u32)(x - a.x0), (u32)(a.z1 - z));
}

const MapNode STONE(CONTENT_STONE);
const MapNode WATER(CONTENT_WATER);

// A block of stone from y = 0 to top_y in every column.
std::unique_ptr<MapBlock> stoneFloor(v3s16 p, s16 top_y)
{
	auto block = std::make_unique<MapBlock>(nullptr, p);
	fillBlock(*block, v3s16(0, 0, 0), v3s16(15, top_y, 15), STONE);
	return block;
}

// The topmost node of column (x, z) that is not air, through the map's
// own sector and block reads; air when there is none.
u8 topContent(ServerMap &map, s32 x, s32 z)
{
	v2s16 column((s16)x, (s16)z);
	MapSector *sector = map.emergeSector(getNodeSectorPos(column));
	std::list<MapBlock *> blocks;
	sector->getBlocks(blocks);
	v3s16 relative((s16)(x - sector->getPos().X * MAP_BLOCKSIZE), 0,
			(s16)(z - sector->getPos().Y * MAP_BLOCKSIZE));
	for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
		if ((*block)->isDummy())
			continue;
		for (relative.Y = MAP_BLOCKSIZE - 1; relative.Y >= 0; relative.Y--) {
			u8 content = (*block)->getNode(relative).d;
			if (content != CONTENT_AIR)
				return content;
		}
	}
	return CONTENT_AIR;
}

class MapRender : public ::testing::Test
{
protected:
	std::string mapDir() const { return dir.path() + "/map"; }

	ScratchDir dir;
};

} // namespace

// Four bands of columns along X, all with their top at y = 3 so that no
// shading applies: grass, stone, shallow water, leaves.
TEST_F(MapRender, ColumnsShowTheColourOfTheirTopNode)
{
	auto block = stoneFloor(v3s16(0, 0, 0), 2);
	fillBlock(*block, v3s16(0, 3, 0), v3s16(3, 3, 15), MapNode(CONTENT_GRASS));
	fillBlock(*block, v3s16(4, 3, 0), v3s16(7, 3, 15), STONE);
	fillBlock(*block, v3s16(8, 3, 0), v3s16(11, 3, 15), WATER);
	fillBlock(*block, v3s16(12, 3, 0), v3s16(15, 3, 15), MapNode(CONTENT_LEAVES));
	writeBlockFile(mapDir(), *block);

	NodeArea a = area(0, 0, 15, 15);
	Rendered r = render(mapDir(), request(a));
	struct Case {
		s32 x;
		const char *what;
		bool (*check)(const Rgba &);
	};
	const Case cases[] = {
		{1, "grass is green", isGreenDominant},
		{5, "stone is grey", isGrey},
		{9, "water is blue", isBlueDominant},
		{13, "leaves are green", isGreenDominant},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (s32 z = 0; z < 16; z++) {
			const Rgba &pixel = pixelOf(r, a, c.x, z);
			EXPECT_EQ(pixel.a, 255);
			EXPECT_TRUE(c.check(pixel)) << (int)pixel.r << "," << (int)pixel.g << ","
						    << (int)pixel.b;
		}
	}
	EXPECT_LT(brightness(pixelOf(r, a, 13, 0)), brightness(pixelOf(r, a, 1, 0)))
			<< "leaves are darker than grass";
}

TEST(MapRenderPalette, EveryMaterialHasAColourOfItsOwn)
{
	std::set<std::tuple<u8, u8, u8>> seen;
	for (u8 content = 0; content < MATERIAL_CONTENT_COUNT; content++) {
		Rgba c = contentColour(content);
		EXPECT_EQ(c.a, 255);
		seen.insert(std::make_tuple(c.r, c.g, c.b));
	}
	EXPECT_EQ(seen.size(), (size_t)MATERIAL_CONTENT_COUNT);
	EXPECT_TRUE(isGrey(contentColour(CONTENT_COALSTONE)));
	EXPECT_LT(brightness(contentColour(CONTENT_COALSTONE)), brightness(contentColour(CONTENT_STONE)));
	EXPECT_TRUE(isBlueDominant(contentColour(CONTENT_OCEAN)));
	EXPECT_TRUE(isGreenDominant(contentColour(CONTENT_GRASS_FOOTSTEPS)));
	EXPECT_EQ(contentColour(CONTENT_IGNORE), contentColour(77)) << "unknown contents share one colour";
}

// One mese column at (5, 2) on a flat stone sector: where it lands and how
// big the picture is, for areas and scales.
TEST_F(MapRender, SizeAndPlacementFollowAreaAndScale)
{
	auto block = stoneFloor(v3s16(0, 0, 0), 3);
	block->setNode(v3s16(5, 3, 2), MapNode(CONTENT_MESE));
	writeBlockFile(mapDir(), *block);

	struct Case {
		NodeArea area;
		u32 scale;
		u32 width, height;
	};
	const Case cases[] = {
		{area(0, 0, 15, 15), 1, 16, 16},
		{area(4, 1, 9, 3), 3, 18, 9},
		{area(5, 2, 5, 2), 16, 16, 16},
		{area(-20, -3, 40, 7), 2, 122, 22},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.area.x0) + "," + std::to_string(c.area.z0) + "," +
				std::to_string(c.area.x1) + "," + std::to_string(c.area.z1) + " scale " +
				std::to_string(c.scale));
		Rendered r = render(mapDir(), request(c.area, c.scale));
		ASSERT_EQ(r.picture.width, c.width);
		ASSERT_EQ(r.picture.height, c.height);
		// X grows to the right, Z upwards.
		u32 left = (u32)(5 - c.area.x0) * c.scale;
		u32 top = (u32)(c.area.z1 - 2) * c.scale;
		Rgba mese = contentColour(CONTENT_MESE);
		for (u32 y = 0; y < r.picture.height; y++)
			for (u32 x = 0; x < r.picture.width; x++) {
				bool in_square = x >= left && x < left + c.scale && y >= top &&
						 y < top + c.scale;
				const Rgba &pixel = r.picture.at(x, y);
				if (in_square)
					ASSERT_EQ(pixel, mese) << x << "," << y;
				else
					ASSERT_NE(pixel, mese) << x << "," << y;
			}
	}
}

TEST_F(MapRender, ColumnsWithNothingStoredAreTransparent)
{
	writeBlockFile(mapDir(), *stoneFloor(v3s16(0, 0, 0), 0));
	MapBlock air(nullptr, v3s16(1, 0, 1));
	writeBlockFile(mapDir(), air);

	NodeArea a = area(-16, -16, 47, 31);
	Rendered r = render(mapDir(), request(a));
	for (s32 z = a.z0; z <= a.z1; z++)
		for (s32 x = a.x0; x <= a.x1; x++) {
			bool stored_stone = x >= 0 && x < 16 && z >= 0 && z < 16;
			ASSERT_EQ(pixelOf(r, a, x, z).a, stored_stone ? 255 : 0) << x << "," << z;
		}
	EXPECT_EQ(r.observer.last_done, 2u);
	EXPECT_EQ(r.observer.last_total, 2u);

	NodeArea stored;
	MapDirectory stored_map(mapDir());
	DirectorySource stored_source(stored_map);
	ASSERT_TRUE(storedArea(stored_source, stored));
	EXPECT_EQ(stored.x0, 0);
	EXPECT_EQ(stored.z0, 0);
	EXPECT_EQ(stored.x1, 31);
	EXPECT_EQ(stored.z1, 31);
	MapDirectory no_map(dir.path() + "/none");
	DirectorySource no_source(no_map);
	EXPECT_FALSE(storedArea(no_source, stored));
}

// Stone with its top at y = 3, and the column band x = 6 raised to y = 5:
// x = 6 stands higher than its neighbour at X - 1 and is drawn lighter,
// x = 7 lower than its neighbour and darker, everything else as flat.
TEST_F(MapRender, AStepIsLighterUpAndDarkerDown)
{
	auto block = stoneFloor(v3s16(0, 0, 0), 3);
	fillBlock(*block, v3s16(6, 4, 0), v3s16(6, 5, 15), STONE);
	writeBlockFile(mapDir(), *block);

	NodeArea a = area(0, 0, 15, 15);
	Rendered r = render(mapDir(), request(a));
	for (s32 z = 0; z < 16; z++) {
		SCOPED_TRACE(z);
		Rgba flat = pixelOf(r, a, 3, z);
		EXPECT_EQ(flat, contentColour(CONTENT_STONE));
		EXPECT_EQ(pixelOf(r, a, 5, z), flat);
		EXPECT_GT(brightness(pixelOf(r, a, 6, z)), brightness(flat));
		EXPECT_LT(brightness(pixelOf(r, a, 7, z)), brightness(flat));
		EXPECT_EQ(pixelOf(r, a, 8, z), flat);
		EXPECT_TRUE(isGrey(pixelOf(r, a, 6, z)));
		EXPECT_TRUE(isGrey(pixelOf(r, a, 7, z)));
	}
	// The neighbour that shades the first column lies outside the area.
	NodeArea from_seven = area(7, 0, 15, 15);
	Rendered cut = render(mapDir(), request(from_seven));
	EXPECT_EQ(pixelOf(cut, from_seven, 7, 0), pixelOf(r, a, 7, 0));
}

// Water surfaces all at y = 15 over ground at different depths; the last
// band's water goes on into the block below, so its depth is counted
// across the block boundary. In sector (1,0) the water stands over a block
// that is not stored: the depth ends there.
TEST_F(MapRender, DeeperWaterIsDarker)
{
	auto block = std::make_unique<MapBlock>(nullptr, v3s16(0, 0, 0));
	fillBlock(*block, v3s16(0, 0, 0), v3s16(3, 14, 15), STONE);
	fillBlock(*block, v3s16(0, 15, 0), v3s16(3, 15, 15), WATER);
	fillBlock(*block, v3s16(4, 0, 0), v3s16(7, 11, 15), STONE);
	fillBlock(*block, v3s16(4, 12, 0), v3s16(7, 15, 15), WATER);
	fillBlock(*block, v3s16(8, 0, 0), v3s16(11, 1, 15), STONE);
	fillBlock(*block, v3s16(8, 2, 0), v3s16(15, 15, 15), WATER);
	fillBlock(*block, v3s16(12, 0, 0), v3s16(15, 1, 15), WATER);
	auto below = std::make_unique<MapBlock>(nullptr, v3s16(0, -1, 0));
	fillBlock(*below, v3s16(0, 0, 0), v3s16(15, 9, 15), STONE);
	fillBlock(*below, v3s16(12, 10, 0), v3s16(15, 15, 15), WATER);
	writeBlockFile(mapDir(), *block);
	writeBlockFile(mapDir(), *below);
	MapBlock lake(nullptr, v3s16(1, 0, 0)), under_gap(nullptr, v3s16(1, -2, 0));
	fillBlock(lake, v3s16(0, 0, 0), v3s16(15, 15, 15), WATER);
	fillBlock(under_gap, v3s16(0, 0, 0), v3s16(15, 15, 15), WATER);
	writeBlockFile(mapDir(), lake);
	writeBlockFile(mapDir(), under_gap);

	NodeArea a = area(0, 0, 31, 15);
	Rendered r = render(mapDir(), request(a));
	const s32 band_x[] = {1, 5, 9, 13};
	const u32 band_depth[] = {1, 4, 14, 22};
	for (s32 z = 0; z < 16; z++) {
		for (size_t i = 0; i < 4; i++) {
			SCOPED_TRACE(std::to_string(z) + " band " + std::to_string(i));
			Rgba pixel = pixelOf(r, a, band_x[i], z);
			EXPECT_TRUE(isBlueDominant(pixel));
			EXPECT_EQ(pixel, waterColour(CONTENT_WATER, band_depth[i]));
			if (i > 0) {
				EXPECT_LT(brightness(pixel), brightness(pixelOf(r, a, band_x[i - 1], z)));
			}
		}
		EXPECT_EQ(pixelOf(r, a, 20, z), waterColour(CONTENT_WATER, 16));
	}
	EXPECT_EQ(pixelOf(r, a, 1, 0), contentColour(CONTENT_WATER)) << "one node of water";
	EXPECT_LT(brightness(waterColour(CONTENT_OCEAN, 22)), brightness(waterColour(CONTENT_OCEAN, 16)));
	EXPECT_EQ(waterColour(CONTENT_OCEAN, WATER_DEPTH_DARKEST), waterColour(CONTENT_OCEAN, 1000));
}

// Stone up to y = 3 and a cloud at y = 40 over every column.
TEST_F(MapRender, TheHeightRangeLimitsWhatIsSeen)
{
	writeBlockFile(mapDir(), *stoneFloor(v3s16(0, 0, 0), 3));
	MapBlock sky(nullptr, v3s16(0, 2, 0));
	fillBlock(sky, v3s16(0, 8, 0), v3s16(15, 8, 15), MapNode(CONTENT_CLOUD));
	writeBlockFile(mapDir(), sky);

	struct Case {
		s16 ymin, ymax;
		bool opaque;
		u8 content;
	};
	const Case cases[] = {
		{-32768, 32767, true, CONTENT_CLOUD},
		{-32768, 39, true, CONTENT_STONE},
		{2, 2, true, CONTENT_STONE},
		{40, 40, true, CONTENT_CLOUD},
		{4, 39, false, 0},
		{41, 32767, false, 0},
		{-32768, -1, false, 0},
	};
	NodeArea a = area(0, 0, 15, 15);
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.ymin) + ".." + std::to_string(c.ymax));
		Rendered r = render(mapDir(), request(a, 1, c.ymin, c.ymax));
		Rgba pixel = pixelOf(r, a, 7, 7);
		if (c.opaque)
			EXPECT_EQ(pixel, contentColour(c.content));
		else
			EXPECT_EQ(pixel.a, 0);
	}
}

// A sector's blocks are read from the top down only until every column's
// top is known; blocks outside the height range are not read.
TEST_F(MapRender, ReadsOnlyTheBlocksItNeeds)
{
	for (s16 y = -3; y <= 0; y++)
		writeBlockFile(mapDir(), *stoneFloor(v3s16(0, y, 0), 15));
	MapBlock air(nullptr, v3s16(0, 1, 0));
	writeBlockFile(mapDir(), air);
	// One column of the top stone block has an air hole down to the block
	// below.
	auto holed = stoneFloor(v3s16(0, 0, 0), 15);
	fillBlock(*holed, v3s16(2, 0, 2), v3s16(2, 15, 2), MapNode(CONTENT_AIR));
	writeBlockFile(mapDir(), *holed);

	NodeArea a = area(0, 0, 15, 15);
	struct Case {
		s16 ymin, ymax;
		u64 blocks;
	};
	const Case cases[] = {
		{-32768, 32767, 3},  // air, holed stone, the stone under the hole
		{-32768, -1, 1},
		{-40, -33, 1},
		{100, 200, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.ymin) + ".." + std::to_string(c.ymax));
		Rendered r = render(mapDir(), request(a, 1, c.ymin, c.ymax));
		EXPECT_EQ(r.result.blocks_read, c.blocks);
	}
	Rendered all = render(mapDir(), request(a));
	EXPECT_EQ(pixelOf(all, a, 2, 2), shadeForRise(contentColour(CONTENT_STONE), -16));
}

// Each kind of damage in the block of sector (1,0), and in sector (0,1) a
// damaged block over a good one: both are reported, drawn as missing, and
// the rest of the picture is whole.
TEST_F(MapRender, DamagedBlocksAreReportedAndDrawnAsMissing)
{
	MapBlock sample(nullptr, v3s16(1, 0, 0));
	fillBlock(sample, v3s16(0, 0, 0), v3s16(15, 3, 15), STONE);
	struct Case {
		const char *name;
		size_t keep_bytes;
		char version;
	};
	const Case cases[] = {
		{"cut short", 20, 11},
		{"empty", 0, 11},
		{"unknown version", 100000, 12},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ScratchDir world;
		std::string map_dir = world.path() + "/map";
		writeBlockFile(map_dir, *stoneFloor(v3s16(0, 0, 0), 3));
		std::string damaged = writeBlockFile(map_dir, sample);
		std::string bytes = readWholeFile(damaged).substr(0, c.keep_bytes);
		if (!bytes.empty())
			bytes[0] = c.version;
		std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;

		MapBlock grass(nullptr, v3s16(0, 0, 1));
		fillBlock(grass, v3s16(0, 0, 0), v3s16(15, 3, 15), MapNode(CONTENT_GRASS));
		writeBlockFile(map_dir, grass);
		MapBlock top(nullptr, v3s16(0, 1, 1));
		std::string damaged_top = writeBlockFile(map_dir, top);
		std::ofstream(damaged_top, std::ios::binary | std::ios::trunc) << bytes;

		NodeArea a = area(0, 0, 31, 31);
		Rendered r = render(map_dir, request(a));
		EXPECT_EQ(r.observer.unreadable, (std::set<v3s16>{v3s16(1, 0, 0), v3s16(0, 1, 1)}));
		EXPECT_EQ(r.result.blocks_read, 2u);
		EXPECT_EQ(pixelOf(r, a, 5, 5), contentColour(CONTENT_STONE));
		EXPECT_EQ(pixelOf(r, a, 20, 5).a, 0);
		EXPECT_EQ(pixelOf(r, a, 5, 20), contentColour(CONTENT_GRASS));
		EXPECT_EQ(readWholeFile(damaged), bytes);
	}
}

// A generated and saved world, rendered and checked column by column
// against the top node that the map itself reads there.
TEST_F(MapRender, AGeneratedWorldShowsItsTopNodes)
{
	resetMapSettings();
	srand(24);
	{
		ServerMap map(mapDir(), hmParamsFromSettings(g_settings), MapParams());
		for (s16 x = -1; x <= 1; x++)
			for (s16 z = -1; z <= 1; z++)
				for (s16 y = -1; y <= 1; y++) {
					BlockMap changed, lighting, modified;
					map.emergeBlock(v3s16(x, y, z), false, changed, lighting);
				}
		map.save(true);
	}
	ServerMap map(mapDir(), hmParamsFromSettings(g_settings), MapParams());
	NodeArea a;
	MapDirectory stored_map(mapDir());
	DirectorySource stored_source(stored_map);
	ASSERT_TRUE(storedArea(stored_source, a));
	Rendered r = render(mapDir(), request(a));

	u32 water = 0, grass = 0, stone = 0, empty = 0;
	for (s32 z = a.z0; z <= a.z1; z++)
		for (s32 x = a.x0; x <= a.x1; x++) {
			u8 top = topContent(map, x, z);
			const Rgba &pixel = pixelOf(r, a, x, z);
			SCOPED_TRACE(std::to_string(x) + "," + std::to_string(z) + " top " +
					std::to_string(top));
			if (top == CONTENT_AIR) {
				ASSERT_EQ(pixel.a, 0);
				empty++;
				continue;
			}
			ASSERT_EQ(pixel.a, 255);
			if (top == CONTENT_WATER || top == CONTENT_OCEAN) {
				ASSERT_TRUE(isBlueDominant(pixel));
				water++;
			} else if (top == CONTENT_GRASS || top == CONTENT_GRASS_FOOTSTEPS) {
				ASSERT_TRUE(isGreenDominant(pixel));
				grass++;
			} else if (top == CONTENT_STONE) {
				ASSERT_TRUE(isGrey(pixel));
				stone++;
			}
		}
	EXPECT_GT((s64)(water + grass + stone), a.width() * a.depth() / 2) << "water " << water << ", grass "
								 << grass << ", stone " << stone
								 << ", empty " << empty;
}

// With a step a pixel shows the column at its square's corner of smallest
// X and largest Z, shaded against the column of the pixel to its left; the
// columns between are never seen. Block (0,0,0): stone with its top at
// y = 3, mese at (0, 15), a tree at (1, 15), wood at (2, 15), and column
// (4, 13) raised to y = 5. Block (1,0,0): stone up to y = 7.
TEST_F(MapRender, AStepShowsTheCornerColumnOfEachSquare)
{
	auto block = stoneFloor(v3s16(0, 0, 0), 3);
	block->setNode(v3s16(0, 3, 15), MapNode(CONTENT_MESE));
	block->setNode(v3s16(1, 3, 15), MapNode(CONTENT_TREE));
	block->setNode(v3s16(2, 3, 15), MapNode(CONTENT_WOOD));
	fillBlock(*block, v3s16(4, 4, 13), v3s16(4, 5, 13), STONE);
	writeBlockFile(mapDir(), *block);
	writeBlockFile(mapDir(), *stoneFloor(v3s16(1, 0, 0), 7));
	const Rgba stone = contentColour(CONTENT_STONE);

	struct Case {
		u32 step;
		NodeArea area;
		u32 px, py;
		Rgba expected;
	};
	const Case cases[] = {
		{2, area(0, 0, 15, 15), 0, 0, contentColour(CONTENT_MESE)},
		{2, area(0, 0, 15, 15), 1, 0, contentColour(CONTENT_WOOD)},
		{2, area(0, 0, 15, 15), 3, 0, stone},
		{2, area(0, 0, 15, 15), 2, 1, shadeForRise(stone, 2)},
		{2, area(0, 0, 15, 15), 3, 1, shadeForRise(stone, -2)},
		{2, area(0, 0, 15, 15), 7, 7, stone},
		{4, area(0, 0, 15, 15), 0, 0, contentColour(CONTENT_MESE)},
		{4, area(0, 0, 15, 15), 1, 0, stone},
		{16, area(0, 0, 31, 15), 0, 0, contentColour(CONTENT_MESE)},
		{16, area(0, 0, 31, 15), 1, 0, shadeForRise(stone, 4)},
		{32, area(-32, -16, 31, 15), 1, 0, contentColour(CONTENT_MESE)},
		{32, area(-32, -16, 31, 15), 0, 0, TRANSPARENT_PIXEL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("step " + std::to_string(c.step) + " pixel " + std::to_string(c.px) + "," +
			     std::to_string(c.py));
		RenderRequest r = request(c.area);
		r.step = c.step;
		Rendered rendered = render(mapDir(), r);
		ASSERT_EQ(rendered.picture.width, (u32)(c.area.width() / c.step));
		ASSERT_EQ(rendered.picture.height, (u32)(c.area.depth() / c.step));
		EXPECT_EQ(rendered.picture.at(c.px, c.py), c.expected);
		for (const Rgba &pixel : rendered.picture.pixels)
			EXPECT_NE(pixel, contentColour(CONTENT_TREE));
	}
}
