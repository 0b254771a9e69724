// Water costs: the pressure update the server runs for a new block, and the
// periodic flow draining a pool through a hole, step by step as the server
// runs it (a fresh manipulator, the flow under its time limit, the write
// back), for one pool and for pools spread over the map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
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

// Water from water_min to water_max on a stone floor at the top of the
// empty block blockpos, over which the block above is air, and a hole dug
// in the middle of the floor; the pressure settled as the server does after
// the dig.
void buildPoolOverCave(BenchMap &map, v3s16 blockpos, v3s16 water_min, v3s16 water_max,
		ActiveNodes &active)
{
	MapSector *sector = map.emergeSector(v2s16(blockpos.X, blockpos.Z));
	sector->createBlankBlock(blockpos.Y);
	sector->createBlankBlock(blockpos.Y + 1);
	const v3s16 corner = blockpos * MAP_BLOCKSIZE;
	fillNodes(map, corner + v3s16(0, 16, 0), corner + v3s16(15, 16, 15), MapNode(CONTENT_STONE));
	fillNodes(map, corner + water_min, corner + water_max, MapNode(CONTENT_WATER));
	const v3s16 hole = corner + v3s16(8, 16, 8);
	map.setNode(hole, MapNode(CONTENT_AIR));

	MapVoxelManipulator v(&map);
	v.updateAreaWaterPressure(VoxelArea(hole - v3s16(1, 1, 1), hole + v3s16(1, 1, 1)), active);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
}

// A 16 x 16 pool two nodes deep on a stone floor, over a cave of air one
// block big, and a hole dug in the middle of the floor.
void buildDrainingPool(BenchMap &map, ActiveNodes &active)
{
	buildPoolOverCave(map, v3s16(0, 0, 0), v3s16(0, 17, 0), v3s16(15, 18, 15), active);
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

// 64 small pools on a grid spacing nodes apart (200: as players spread
// over the map meet water): in each a 4 x 4 puddle two nodes deep on a
// stone floor with a hole into a cave of air a block big, its pressure
// settled after the dig. Together they are what a water pass of the server
// walks.
void buildSpreadPools(BenchMap &map, s16 spacing, ActiveNodes &active)
{
	for (s16 i = 0; i < 8; i++)
		for (s16 j = 0; j < 8; j++)
			buildPoolOverCave(map, getNodeBlockPos(v3s16(i * spacing, 0, j * spacing)),
					v3s16(6, 17, 6), v3s16(9, 18, 9), active);
}

// A map manipulator that counts its flow steps and keeps the largest
// buffer it held.
class MeasuredMapManipulator : public MapVoxelManipulator
{
public:
	using MapVoxelManipulator::MapVoxelManipulator;
	u32 flow_steps = 0;
	s64 largest_buffer = 0;
	void emerge(VoxelArea area, s32 caller_id) override
	{
		flow_steps += caller_id == EMERGE_FLOW;
		MapVoxelManipulator::emerge(area, caller_id);
		largest_buffer = std::max<s64>(largest_buffer, getArea().getVolume());
	}
};

// One water pass of the server over the spread pools, as the world
// simulation runs it (a fresh manipulator, the walk, the write back, the
// light), with time enough to drain them all so that every variant does
// the same steps; the buffer's side bounded to range(0) blocks, 0 for
// none (the walk as it ran before it was bounded), the pools range(1)
// nodes apart.
void BM_FlowWaterSpreadPools(benchmark::State &state)
{
	const s16 side = (s16)state.range(0);
	const s16 spacing = (s16)state.range(1);
	u32 flow_steps = 0;
	s64 largest_buffer = 0;
	for (auto _ : state) {
		state.PauseTiming();
		BenchMap map;
		ActiveNodes active;
		buildSpreadPools(map, spacing, active);
		state.ResumeTiming();

		MeasuredMapManipulator v(&map);
		v.setFlowBufferSide(side);
		srand(1);
		v.flowWater(active, 0, false, 60000);
		std::map<v3s16, MapBlock *> modified, lighting_modified;
		v.blitBack(modified);
		map.updateLighting(modified, lighting_modified);

		state.PauseTiming();
		flow_steps = v.flow_steps;
		largest_buffer = v.largest_buffer;
		// Every flow step turns the order in which water tries the sides:
		// steps that flow nowhere bring it back to where this pass began,
		// so that every pass does the same steps.
		for (u32 i = flow_steps; i % 4 != 0; i++) {
			VoxelManipulator nowhere;
			ActiveNodes none;
			nowhere.flowWater(v3s16(0, 0, 0), none, 0, false, 0);
		}
		state.ResumeTiming();
	}
	state.counters["flow_steps"] = flow_steps;
	// A node and its flags.
	state.counters["largest_buffer_MB"] =
			(double)largest_buffer * (sizeof(MapNode) + 1) / (1024 * 1024);
	state.SetLabel(side == 0 ? "unbounded" : "bounded");
}
BENCHMARK(BM_FlowWaterSpreadPools)
		->ArgsProduct({{0, 1, 2, 4, 8}, {200, 32}})
		->Unit(benchmark::kMillisecond);

} // namespace
