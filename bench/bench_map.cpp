// Light engine costs: relighting a column of generated-looking blocks, and
// placing or digging one node in open air and under a roof, in worlds of
// growing size (the local updates must not grow with the world); and a
// node lookup that may miss.
#include <benchmark/benchmark.h>

#include <cmath>

#include "benchmap.h"
#include "exceptions.h"
#include "map.h"

namespace
{

// The surface height of column (x, z): gentle hills around y = 20.
s16 surfaceAt(s16 x, s16 z)
{
	return (s16)(20 + 6 * std::sin(x * 0.21) + 5 * std::cos(z * 0.17));
}

// Fills block like generation does: stone, a few nodes of mud under grass
// at the surface, air above (with day light 15 above the ground, as
// generation leaves it), and a sparse pattern of air pockets in the stone.
void fillGeneratedLooking(MapBlock *block)
{
	v3s16 origin = block->getPosRelative();
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			s16 surface = surfaceAt(origin.X + x, origin.Z + z);
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
				s16 abs_y = origin.Y + y;
				MapNode n(CONTENT_STONE);
				if (abs_y > surface)
					n = MapNode(CONTENT_AIR, LIGHT_SUN);
				else if (abs_y == surface)
					n = MapNode(CONTENT_GRASS);
				else if (abs_y > surface - 4)
					n = MapNode(CONTENT_MUD);
				else if ((x / 4 + y / 4 * 3 + z / 4 * 7) % 5 == 0)
					n = MapNode(CONTENT_AIR);
				block->setNode(v3s16(x, y, z), n);
			}
		}
}

// side x side columns of 8 blocks (block Y -3 .. 4), lit.
void buildWorld(BenchMap &map, int side, std::map<v3s16, MapBlock *> &blocks)
{
	for (s16 bz = 0; bz < side; bz++)
		for (s16 bx = 0; bx < side; bx++)
			for (s16 by = -3; by <= 4; by++) {
				MapBlock *block = map.emergeSector(v2s16(bx, bz))->createBlankBlock(by);
				fillGeneratedLooking(block);
				blocks[block->getPos()] = block;
			}
	std::map<v3s16, MapBlock *> modified;
	map.updateLighting(blocks, modified);
}

void BM_UpdateLightingColumn(benchmark::State &state)
{
	BenchMap map;
	std::map<v3s16, MapBlock *> blocks;
	buildWorld(map, 1, blocks);
	LightBank bank = (LightBank)state.range(0);
	for (auto _ : state) {
		std::map<v3s16, MapBlock *> modified;
		if (state.range(0) == 2)
			map.updateLighting(blocks, modified);
		else
			map.updateLighting(bank, blocks, modified);
		benchmark::DoNotOptimize(modified.size());
	}
	state.SetLabel(state.range(0) == 2 ? "both banks" : bank == LIGHTBANK_DAY ? "day" : "night");
}
BENCHMARK(BM_UpdateLightingColumn)->Arg(LIGHTBANK_DAY)->Arg(LIGHTBANK_NIGHT)->Arg(2)
		->Unit(benchmark::kMillisecond);

// Places stone 10 nodes above the ground of the middle column (timed) and
// digs it out again (not timed), or the other way round, in a world of
// side x side columns; with a roof of stone 5 nodes above it when roofed.
void placeAndDig(benchmark::State &state, bool time_placing)
{
	int side = (int)state.range(0);
	bool roofed = state.range(1) != 0;
	BenchMap map;
	std::map<v3s16, MapBlock *> blocks;
	buildWorld(map, side, blocks);
	s16 middle = (s16)(side / 2 * MAP_BLOCKSIZE + 8);
	v3s16 p(middle, surfaceAt(middle, middle) + 10, middle);
	std::map<v3s16, MapBlock *> modified;
	if (roofed)
		for (s16 z = middle - 6; z <= middle + 6; z++)
			for (s16 x = middle - 6; x <= middle + 6; x++)
				map.addNodeAndUpdate(v3s16(x, p.Y + 5, z), MapNode(CONTENT_STONE), modified);
	size_t touched = 0;
	for (auto _ : state) {
		modified.clear();
		if (time_placing) {
			map.addNodeAndUpdate(p, MapNode(CONTENT_STONE), modified);
			state.PauseTiming();
			touched = modified.size();
			map.removeNodeAndUpdate(p, modified);
			state.ResumeTiming();
		} else {
			state.PauseTiming();
			map.addNodeAndUpdate(p, MapNode(CONTENT_STONE), modified);
			modified.clear();
			state.ResumeTiming();
			map.removeNodeAndUpdate(p, modified);
			touched = modified.size();
		}
	}
	state.counters["blocks_touched"] = (double)touched;
	state.counters["blocks_in_world"] = (double)blocks.size();
	state.SetLabel(roofed ? "under a roof" : "open air");
}

void BM_AddNodeAndUpdate(benchmark::State &state)
{
	placeAndDig(state, true);
}
void BM_RemoveNodeAndUpdate(benchmark::State &state)
{
	placeAndDig(state, false);
}
BENCHMARK(BM_AddNodeAndUpdate)->ArgsProduct({{1, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoveNodeAndUpdate)->ArgsProduct({{1, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);

// What a player's light and footsteps cost at the edge of the loaded world:
// a node lookup that misses (no block there), through getNode and its
// exception (range(0) 0, as the environment looked before) or tryGetNode
// (1), beside one that finds its node (range(1) 1).
void BM_NodeLookup(benchmark::State &state)
{
	const bool without_exception = state.range(0) != 0;
	const bool found = state.range(1) != 0;
	BenchMap map;
	map.emergeSector(v2s16(0, 0))->createBlankBlock(0);
	const v3s16 p = found ? v3s16(5, 5, 5) : v3s16(5, 21, 5);
	u32 hits = 0;
	for (auto _ : state) {
		MapNode n;
		if (without_exception) {
			hits += map.tryGetNode(p, n);
		} else {
			try {
				n = map.getNode(p);
				hits++;
			} catch (InvalidPositionException &) {
			}
		}
		benchmark::DoNotOptimize(n);
	}
	state.counters["found"] = hits > 0;
	state.SetLabel(without_exception ? "tryGetNode" : "getNode and catch");
}
BENCHMARK(BM_NodeLookup)->ArgsProduct({{0, 1}, {0, 1}});

} // namespace
