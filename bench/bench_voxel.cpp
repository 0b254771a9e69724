// Water costs: the pressure update the server runs for a new block, and the
// periodic flow draining a pool through a hole, step by step as the server
// runs it (a fresh manipulator, the flow under its time limit, the write
// back).
#include <benchmark/benchmark.h>

#include <string>

#include "benchmap.h"
#include "voxel.h"

namespace
{

void fillNodes(Map &map, v3s16 from, v3s16 to, MapNode n)
{
	for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
			for (s16 x = from.X; x <= to.X; x++)
				map.setNode(v3s16(x, y, z), n);
}

VoxelArea blockArea(v3s16 blockpos)
{
	v3s16 origin = blockpos * MAP_BLOCKSIZE;
	return VoxelArea(origin, origin + v3s16(15, 15, 15));
}

// A block whose lower half is water (ordinary or endless, as generation
// leaves it: pressure 0), under air, with or without stone blocks around.
void BM_UpdateAreaWaterPressureHalfWaterBlock(benchmark::State &state)
{
	bool surrounded = state.range(0) != 0;
	u8 water = (u8)state.range(1);
	BenchMap map;
	for (s16 z = -1; z <= 1; z++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 x = -1; x <= 1; x++) {
				bool centre = x == 0 && y == 0 && z == 0;
				if (!centre && !surrounded)
					continue;
				MapBlock *block = map.emergeSector(v2s16(x, z))->createBlankBlock(y);
				bool stone = !centre && y <= 0;
				fillNodes(map, block->getPosRelative(), block->getPosRelative() + v3s16(15, 15, 15),
						MapNode(stone ? CONTENT_STONE : CONTENT_AIR));
			}
	fillNodes(map, v3s16(0, 0, 0), v3s16(15, 7, 15), MapNode(water));

	size_t active_count = 0;
	for (auto _ : state) {
		MapVoxelManipulator v(&map);
		ActiveNodes active;
		// Not written back: every pass sees the block as generation left it.
		v.updateAreaWaterPressure(blockArea(v3s16(0, 0, 0)), active);
		active_count = active.size();
	}
	state.counters["active_nodes"] = (double)active_count;
	state.SetLabel(std::string(water == CONTENT_OCEAN ? "endless water, " : "water, ") +
			(surrounded ? "stone blocks around" : "alone"));
}
BENCHMARK(BM_UpdateAreaWaterPressureHalfWaterBlock)
		->ArgsProduct({{0, 1}, {CONTENT_WATER, CONTENT_OCEAN}})
		->Unit(benchmark::kMillisecond);

// A 16 x 16 pool two nodes deep on a stone floor, over a cave of air one
// block big, and a hole dug in the middle of the floor.
void buildDrainingPool(BenchMap &map, ActiveNodes &active)
{
	map.emergeSector(v2s16(0, 0))->createBlankBlock(0);
	map.emergeSector(v2s16(0, 0))->createBlankBlock(1);
	fillNodes(map, v3s16(0, 16, 0), v3s16(15, 16, 15), MapNode(CONTENT_STONE));
	fillNodes(map, v3s16(0, 17, 0), v3s16(15, 18, 15), MapNode(CONTENT_WATER));
	v3s16 hole(8, 16, 8);
	map.setNode(hole, MapNode(CONTENT_AIR));

	// What the server does after the dig.
	MapVoxelManipulator v(&map);
	v.updateAreaWaterPressure(VoxelArea(hole - v3s16(1, 1, 1), hole + v3s16(1, 1, 1)), active);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
}

void BM_FlowWaterDrainPool(benchmark::State &state)
{
	u32 timelimit_ms = (u32)state.range(0);
	u32 calls = 0;
	u32 water_moved_down = 0;
	double ms_per_call = 0;
	for (auto _ : state) {
		state.PauseTiming();
		BenchMap map;
		ActiveNodes active;
		buildDrainingPool(map, active);
		state.ResumeTiming();

		calls = 0;
		u32 started = getTimeMs();
		while (!active.empty()) {
			MapVoxelManipulator v(&map);
			v.flowWater(active, 0, false, timelimit_ms);
			std::map<v3s16, MapBlock *> modified;
			v.blitBack(modified);
			calls++;
		}
		ms_per_call = (double)(getTimeMs() - started) / calls;

		state.PauseTiming();
		water_moved_down = 0;
		for (s16 z = 0; z < 16; z++)
			for (s16 y = 0; y < 16; y++)
				for (s16 x = 0; x < 16; x++)
					water_moved_down += map.getNode(v3s16(x, y, z)).d == CONTENT_WATER;
		state.ResumeTiming();
	}
	state.counters["calls_to_drain"] = calls;
	state.counters["ms_per_call"] = ms_per_call;
	state.counters["water_in_cave"] = water_moved_down;
}
BENCHMARK(BM_FlowWaterDrainPool)->Arg(50)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
