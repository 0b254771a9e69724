// The light engine against the flood fill of the same nodes: random worlds
// built block by block in random orders, then dug, built on and flooded,
// each step checked node for node in both banks, with the blocks each
// step reports as modified checked against the blocks whose bytes changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "exceptions.h"
#include "lightoracle.h"
#include "map.h"
#include "maptesthelpers.h"
#include "scratchdir.h"
#include "settings.h"
#include "testmap.h"
#include "voxel.h"

namespace
{

typedef std::map<v3s16, MapBlock *> Blocks;

// The bytes of every loaded block, to tell which ones an operation changed.
std::map<v3s16, std::vector<u8>> snapshot(Map &map)
{
	std::map<v3s16, std::vector<u8>> bytes;
	for (auto &entry : map.getLoadedBlocks()) {
		if (entry.second->isDummy())
			continue;
		std::vector<u8> &b = bytes[entry.first];
		const MapNode *nodes = entry.second->getNodeArray();
		b.resize(3 * 4096);
		for (int i = 0; i < 4096; i++) {
			b[3 * i] = nodes[i].d;
			b[3 * i + 1] = nodes[i].param;
			b[3 * i + 2] = nodes[i].pressure;
		}
	}
	return bytes;
}

std::vector<v3s16> changedSince(Map &map, const std::map<v3s16, std::vector<u8>> &before)
{
	std::vector<v3s16> changed;
	for (auto &entry : snapshot(map)) {
		auto old = before.find(entry.first);
		if (old == before.end() || old->second != entry.second)
			changed.push_back(entry.first);
	}
	return changed;
}

std::vector<v3s16> keys(const Blocks &blocks)
{
	std::vector<v3s16> positions;
	for (auto &entry : blocks)
		positions.push_back(entry.first);
	return positions;
}

// The shape of one random world: rolling ground with caves under it, a
// lake, roofs of stone over the ground and torches in the air and caves.
struct WorldShape {
	explicit WorldShape(std::mt19937 &rng)
	{
		base = (s16)(rng() % 24 + 4);
		amplitude = (f32)(rng() % 7);
		water_level = (s16)(base + (s16)(rng() % 5) - 2);
		for (int i = 0; i < 6; i++) {
			v3s16 c((s16)(rng() % 32), (s16)(rng() % 32), (s16)(rng() % 32));
			v3s16 r((s16)(rng() % 5 + 1), (s16)(rng() % 3 + 1), (s16)(rng() % 5 + 1));
			caves.push_back({c - r, c + r});
		}
		for (int i = 0; i < 2; i++) {
			v3s16 c((s16)(rng() % 32), (s16)(base + 3 + rng() % 8), (s16)(rng() % 32));
			v3s16 r((s16)(rng() % 6 + 1), 0, (s16)(rng() % 6 + 1));
			roofs.push_back({c - r, c + r});
		}
		torch_chance = rng() % 3 == 0 ? 0 : 1 + rng() % 400;
	}

	static bool inBox(v3s16 p, const std::pair<v3s16, v3s16> &box)
	{
		return p.X >= box.first.X && p.Y >= box.first.Y && p.Z >= box.first.Z &&
		       p.X <= box.second.X && p.Y <= box.second.Y && p.Z <= box.second.Z;
	}

	u8 content(v3s16 p, std::mt19937 &rng) const
	{
		s16 ground = (s16)(base + amplitude * std::sin(p.X * 0.4) * std::cos(p.Z * 0.3));
		for (const auto &roof : roofs)
			if (inBox(p, roof))
				return CONTENT_STONE;
		bool cave = false;
		for (const auto &box : caves)
			cave = cave || inBox(p, box);
		bool air = p.Y > ground || cave;
		if (!air)
			return p.Y == ground ? CONTENT_GRASS : CONTENT_STONE;
		if (!cave && p.Y <= water_level)
			return rng() % 2 ? CONTENT_WATER : CONTENT_OCEAN;
		if (torch_chance != 0 && rng() % torch_chance == 0)
			return CONTENT_TORCH;
		return CONTENT_AIR;
	}

	s16 base;
	f32 amplitude;
	s16 water_level;
	std::vector<std::pair<v3s16, v3s16>> caves, roofs;
	u32 torch_chance;
};

v3s16 randomNode(std::mt19937 &rng, v3s16 world_blocks)
{
	return v3s16((s16)(rng() % (16 * world_blocks.X)), (s16)(rng() % (16 * world_blocks.Y)),
			(s16)(rng() % (16 * world_blocks.Z)));
}

// A random world of world_blocks blocks, generated one block at a time in a
// random order and then changed by random digs, placements and water flows.
class RandomWorld
{
public:
	RandomWorld(u32 seed, v3s16 world_blocks)
		: m_rng(seed), m_shape(m_rng), m_world_blocks(world_blocks)
	{
		srand(seed);
	}

	void generateAll()
	{
		std::vector<v3s16> order;
		for (s16 z = 0; z < m_world_blocks.Z; z++)
			for (s16 y = 0; y < m_world_blocks.Y; y++)
				for (s16 x = 0; x < m_world_blocks.X; x++)
					order.push_back(v3s16(x, y, z));
		std::shuffle(order.begin(), order.end(), m_rng);
		// Some blocks are asked for from disk first and stand as dummies.
		for (v3s16 p : order)
			if (m_rng() % 4 == 0)
				m_map.addDummyBlock(p);
		for (v3s16 p : order) {
			SCOPED_TRACE(testing::Message() << "generating (" << p.X << "," << p.Y << ","
							<< p.Z << ")");
			generate(p);
			if (testing::Test::HasFailure())
				return;
		}
	}

	void changeRandomly(int steps)
	{
		for (int i = 0; i < steps && !testing::Test::HasFailure(); i++) {
			switch (m_rng() % 4) {
			case 0:
				dig();
				break;
			case 1:
			case 2:
				place();
				break;
			default:
				flow();
			}
		}
	}

	// A random block's stored light garbled, then relit one bank at a time:
	// each pass leaves the other bank's bits as they were, and the two
	// together give the flood fill.
	void relightBankByBank()
	{
		v3s16 blockpos((s16)(m_rng() % m_world_blocks.X), (s16)(m_rng() % m_world_blocks.Y),
				(s16)(m_rng() % m_world_blocks.Z));
		SCOPED_TRACE(testing::Message() << "relighting (" << blockpos.X << "," << blockpos.Y
						<< "," << blockpos.Z << ") bank by bank");
		MapBlock *block = m_map.getBlockNoCreateNoEx(blockpos);
		if (block == nullptr || block->isDummy())
			return;
		MapNode *nodes = block->getNodeArray();
		for (int i = 0; i < 4096; i++)
			nodes[i].param = (u8)m_rng();
		Blocks blocks{{blockpos, block}};
		for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
			SCOPED_TRACE(bank == LIGHTBANK_DAY ? "day bank" : "night bank");
			auto before = snapshot(m_map);
			Blocks modified;
			m_map.updateLighting(bank, blocks, modified);
			expectExactlyTheChangedBlocks(before, modified);
			expectOtherBankKept(before, bank);
		}
		expectFloodFill();
	}

private:
	void generate(v3s16 blockpos)
	{
		MapBlock *block = m_map.getBlockNoCreateNoEx(blockpos);
		if (block != nullptr)
			block->unDummify();
		else
			block = m_map.addBlock(blockpos);
		// Whatever light the new nodes bring is not to be trusted.
		v3s16 origin = block->getPosRelative();
		for (s16 z = 0; z < 16; z++)
			for (s16 y = 0; y < 16; y++)
				for (s16 x = 0; x < 16; x++) {
					u8 content = m_shape.content(origin + v3s16(x, y, z), m_rng);
					block->setNode(v3s16(x, y, z), MapNode(content, (u8)m_rng()));
				}
		block->setIsUnderground(m_rng() % 3 == 0);
		Blocks invalidated;
		invalidated[blockpos] = block;
		growIntoANeighbour(blockpos, invalidated);

		auto before = snapshot(m_map);
		Blocks modified;
		m_map.updateLighting(invalidated, modified);
		expectExactlyTheChangedBlocks(before, modified);
		expectFloodFill();
	}

	// Like a tree of a new block reaching into a block that exists: nodes
	// of the neighbour are overwritten with param 0.
	void growIntoANeighbour(v3s16 blockpos, Blocks &invalidated)
	{
		if (m_rng() % 3 != 0)
			return;
		v3s16 next = blockpos + v3s16((s16)(m_rng() % 3) - 1, (s16)(m_rng() % 3) - 1,
						(s16)(m_rng() % 3) - 1);
		MapBlock *block = m_map.getBlockNoCreateNoEx(next);
		if (block == nullptr || block->isDummy())
			return;
		for (int i = 0; i < 6; i++) {
			v3s16 rel((s16)(m_rng() % 16), (s16)(m_rng() % 16), (s16)(m_rng() % 16));
			block->setNode(rel, MapNode(m_rng() % 2 ? CONTENT_LEAVES : CONTENT_TREE));
		}
		invalidated[next] = block;
	}

	void dig()
	{
		v3s16 p = randomNode(m_rng, m_world_blocks);
		SCOPED_TRACE(testing::Message() << "digging (" << p.X << "," << p.Y << "," << p.Z << ")");
		auto before = snapshot(m_map);
		Blocks modified;
		m_map.removeNodeAndUpdate(p, modified);
		expectExactlyTheChangedBlocks(before, modified);
		expectFloodFill();
	}

	void place()
	{
		const u8 placeable[] = {CONTENT_STONE, CONTENT_TORCH, CONTENT_TORCH, CONTENT_WOOD,
				CONTENT_LEAVES, CONTENT_WATER, CONTENT_GRASS};
		v3s16 p = randomNode(m_rng, m_world_blocks);
		u8 content = placeable[m_rng() % sizeof(placeable)];
		SCOPED_TRACE(testing::Message() << "placing " << (int)content << " at (" << p.X << ","
						<< p.Y << "," << p.Z << ")");
		auto before = snapshot(m_map);
		Blocks modified;
		m_map.addNodeAndUpdate(p, MapNode(content), modified);
		expectExactlyTheChangedBlocks(before, modified);
		expectFloodFill();
	}

	// The server's water step: water flows on a working copy, the changed
	// nodes are written back and their blocks relit.
	void flow()
	{
		v3s16 p = randomNode(m_rng, m_world_blocks);
		SCOPED_TRACE(testing::Message() << "water around (" << p.X << "," << p.Y << "," << p.Z
						<< ")");
		MapVoxelManipulator v(&m_map);
		ActiveNodes active_nodes;
		try {
			v.updateAreaWaterPressure(VoxelArea(p - v3s16(6, 6, 6), p + v3s16(6, 6, 6)),
					active_nodes);
			for (int i = 0; i < 20 && !active_nodes.empty(); i++) {
				auto it = active_nodes.begin();
				std::advance(it, m_rng() % active_nodes.size());
				v3s16 hole = it->first;
				active_nodes.erase(it);
				v.clearFlag(VOXELFLAG_FLOW_DONE);
				v.flowWater(hole, active_nodes, 0, false, 0);
			}
		} catch (ProcessingLimitException &) {
		}
		auto before = snapshot(m_map);
		Blocks flowed;
		v.blitBack(flowed);
		auto written = snapshot(m_map);
		Blocks relit;
		m_map.updateLighting(flowed, relit);
		expectExactlyTheChangedBlocks(written, relit);
		Blocks all = flowed;
		all.insert(relit.begin(), relit.end());
		expectExactlyTheChangedBlocks(before, all);
		expectFloodFill();
	}

	void expectExactlyTheChangedBlocks(const std::map<v3s16, std::vector<u8>> &before,
			const Blocks &modified)
	{
		EXPECT_EQ(keys(modified), changedSince(m_map, before));
	}

	void expectOtherBankKept(const std::map<v3s16, std::vector<u8>> &before, LightBank bank)
	{
		const u8 other_bits = bank == LIGHTBANK_DAY ? 0xf0 : 0x0f;
		size_t changed = 0;
		for (auto &entry : snapshot(m_map)) {
			const std::vector<u8> &old = before.at(entry.first);
			for (size_t i = 1; i < old.size(); i += 3)
				changed += (old[i] & other_bits) != (entry.second[i] & other_bits);
		}
		EXPECT_EQ(changed, 0u) << "nodes whose other bank changed";
	}

	void expectFloodFill() { EXPECT_EQ(LightOracle(m_map).describeDifferences(), ""); }

	std::mt19937 m_rng;
	WorldShape m_shape;
	v3s16 m_world_blocks;
	TestMap m_map;
};

} // namespace

// Worlds of one to four blocks, the first seeds of a table of ranges.
static void checkRandomWorlds(u32 first_seed, u32 count)
{
	for (u32 seed = first_seed; seed < first_seed + count; seed++) {
		SCOPED_TRACE(testing::Message() << "world seed " << seed);
		v3s16 size((s16)(seed % 2 + 1), (s16)(seed / 2 % 2 + 1), 1);
		RandomWorld world(seed, size);
		world.generateAll();
		world.changeRandomly(10);
		if (testing::Test::HasFailure())
			return;
	}
}

// Three sets of seeds, so that the test runner can check them side by side.
TEST(LightEngine, RandomWorldsHoldTheFloodFillAfterEveryStep)
{
	checkRandomWorlds(1, 70);
}

TEST(LightEngine, SecondRandomWorldsHoldTheFloodFillAfterEveryStep)
{
	checkRandomWorlds(1001, 70);
}

TEST(LightEngine, ThirdRandomWorldsHoldTheFloodFillAfterEveryStep)
{
	checkRandomWorlds(2001, 70);
}

TEST(LightEngine, OneBankAtATimeLeavesTheOtherAlone)
{
	for (u32 seed = 3001; seed < 3031; seed++) {
		SCOPED_TRACE(testing::Message() << "world seed " << seed);
		RandomWorld world(seed, v3s16((s16)(seed % 2 + 1), 2, 1));
		world.generateAll();
		for (int i = 0; i < 4 && !testing::Test::HasFailure(); i++)
			world.relightBankByBank();
		if (testing::Test::HasFailure())
			return;
	}
}

namespace
{

// A new generated map, driven the way the emerge thread drives it.
class GeneratedMap
{
public:
	GeneratedMap()
	{
		resetMapSettings();
		map.reset(new ServerMap(dir.path() + "/map", hmParamsFromSettings(g_settings),
				mapParamsFromSettings(g_settings)));
	}

	MapBlock *emergeAndLight(v3s16 p, Blocks &modified)
	{
		Blocks changed, lighting;
		MapBlock *block = map->emergeBlock(p, false, changed, lighting);
		map->updateLighting(lighting, modified);
		return block;
	}

	ScratchDir dir;
	std::unique_ptr<ServerMap> map;
};

} // namespace

// A 3 x 3 x 3 neighbourhood generated in the random order of seed.
static void checkGenerationOrder(u32 seed)
{
	srand(seed);
	GeneratedMap generated;
	std::vector<v3s16> order;
	for (s16 z = -1; z <= 1; z++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 x = -1; x <= 1; x++)
				order.push_back(v3s16(x, y, z));
	std::mt19937 rng(seed);
	std::shuffle(order.begin(), order.end(), rng);
	for (v3s16 p : order) {
		SCOPED_TRACE(testing::Message() << "block (" << p.X << "," << p.Y << "," << p.Z << ")");
		Blocks modified;
		generated.emergeAndLight(p, modified);
		ASSERT_EQ(LightOracle(*generated.map).describeDifferences(), "");
	}
}

TEST(LightEngine, GenerationInARandomOrderHoldsTheFloodFillAfterEveryBlock)
{
	checkGenerationOrder(1);
}

TEST(LightEngine, GenerationInAnotherOrderHoldsTheFloodFillAfterEveryBlock)
{
	checkGenerationOrder(2);
}

// A column whose surface truncates to 0 and which is steep enough to have
// no soil holds stone at y = 0, and a pocket there makes it air with no
// light; the block it lies in is wholly above every other surface.
TEST(LightEngine, APocketAtTheSurfaceGetsItsSunlight)
{
	GeneratedMap generated;
	ServerMapSector *sector =
			static_cast<ServerMapSector *>(generated.map->emergeSector(v2s16(1, 0)));
	shapeSector(sector, [](s16 x, s16 z) { return x == 0 && z == 0 ? -0.46f : -3.0f; });
	// The first seed whose first draw makes the pocket cell of the corner.
	u32 seed = 1;
	for (;; seed++) {
		srand(seed);
		if (rand() % 5 == 0)
			break;
	}
	srand(seed);
	Blocks modified;
	MapBlock *block = generated.emergeAndLight(v3s16(1, 0, 0), modified);
	generated.emergeAndLight(v3s16(1, -1, 0), modified);
	MapNode corner = block->getNode(v3s16(0, 0, 0));
	ASSERT_EQ(corner.d, CONTENT_AIR) << "the recipe makes a pocket at the corner";
	EXPECT_EQ(corner.getLight(LIGHTBANK_DAY), LIGHT_SUN);
	EXPECT_EQ(corner.getLight(LIGHTBANK_NIGHT), 0);
	EXPECT_EQ(LightOracle(*generated.map).describeDifferences(), "");
}

// A block read from the map directory is lit for the world it joins, not
// the one it was saved in: here torches of a neighbouring sector that is
// not loaded again no longer light it.
TEST(LightEngine, LoadedBlocksAreLitForTheWorldTheyJoin)
{
	ScratchDir dir;
	resetMapSettings();
	srand(5);
	size_t torches = 0;
	{
		ServerMap map(dir.path() + "/map", hmParamsFromSettings(g_settings),
				mapParamsFromSettings(g_settings));
		for (s16 x = 2; x <= 3; x++)
			for (s16 y = -1; y <= 1; y++) {
				Blocks changed, lighting, modified;
				map.emergeBlock(v3s16(x, y, 0), false, changed, lighting);
				map.updateLighting(lighting, modified);
			}
		for (s16 y = -16; y < 32; y++)
			for (s16 z = 0; z < 16; z++) {
				v3s16 p(48, y, z);
				if (map.getNode(p).d != CONTENT_AIR ||
						map.getNode(p - v3s16(1, 0, 0)).d != CONTENT_AIR)
					continue;
				Blocks modified;
				map.addNodeAndUpdate(p, MapNode(CONTENT_TORCH), modified);
				torches++;
			}
		map.save(false);
	}
	ASSERT_GT(torches, 0u) << "the torches light the sector beside them";

	ServerMap map(dir.path() + "/map", hmParamsFromSettings(g_settings),
			mapParamsFromSettings(g_settings));
	Blocks changed, lighting, modified;
	map.emergeBlock(v3s16(2, 0, 0), true, changed, lighting);
	EXPECT_EQ(lighting.count(v3s16(2, 0, 0)), 1u);
	map.updateLighting(lighting, modified);
	EXPECT_EQ(LightOracle(map).describeDifferences(), "");
	size_t relit_blocks = modified.count(v3s16(2, -1, 0)) + modified.count(v3s16(2, 0, 0)) +
			modified.count(v3s16(2, 1, 0));
	EXPECT_GT(relit_blocks, 0u) << "the torch light from beside is gone";
}

// Blocks relit together whose stored light is stale: a block relit before
// its neighbour must not trust the neighbour's old levels. Sunlit air over
// water, and sunlit air beside a roofed tunnel, the second block of each
// pair holding full light in every node before the pass (a layer of
// air under stone for the tunnel).
TEST(LightEngine, BlocksRelitTogetherDoNotTrustEachOthersOldLight)
{
	const struct {
		const char *what;
		v3s16 second;
	} cases[] = {
			{"water below", v3s16(0, -1, 0)},
			{"a tunnel beside", v3s16(1, 0, 0)},
			{"a tunnel behind", v3s16(0, 0, 1)},
			{"a tunnel on the other side", v3s16(-1, 0, 0)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TestMap map;
		MapBlock *air = map.addBlock(v3s16(0, 0, 0), MapNode(CONTENT_AIR));
		MapBlock *other = map.addBlock(c.second, MapNode(CONTENT_STONE));
		v3s16 origin = other->getPosRelative();
		if (c.second.Y < 0)
			map.fill(origin, origin + v3s16(15, 15, 15), MapNode(CONTENT_WATER, 0xff));
		else
			map.fill(origin + v3s16(0, 4, 0), origin + v3s16(15, 4, 15),
					MapNode(CONTENT_AIR, 0xff));
		Blocks blocks{{air->getPos(), air}, {other->getPos(), other}}, modified;
		map.updateLighting(blocks, modified);
		EXPECT_EQ(LightOracle(map).describeDifferences(), "");
	}
}
