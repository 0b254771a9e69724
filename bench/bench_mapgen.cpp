// Terrain generation and map directory storage over a 5 x 5 sector area,
// block Y from -2 to 2 (125 blocks), on a new map. Each figure is per
// block (items_per_second). Beside saving and loading, the same blocks are
// written to and read from memory, to show what the files cost; beside
// generation with light, generation alone and the light alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchdir.h"
#include "defaultsettings.h"
#include "filesys.h"
#include "lightoracle.h"
#include "map.h"
#include "serialization.h"
#include "settings.h"
#include "voxel.h"

namespace
{

std::unique_ptr<ServerMap> newMap(const std::string &path)
{
	set_default_settings();
	return std::unique_ptr<ServerMap>(new ServerMap(
			path, hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings)));
}

std::vector<v3s16> areaPositions()
{
	std::vector<v3s16> positions;
	for (s16 x = -2; x <= 2; x++)
		for (s16 z = -2; z <= 2; z++)
			for (s16 y = -2; y <= 2; y++)
				positions.push_back(v3s16(x, y, z));
	return positions;
}

// What the emerge thread does for each block: generate, then relight what
// generation invalidated.
void generateArea(ServerMap &map)
{
	for (const v3s16 &p : areaPositions()) {
		BlockMap changed, lighting, modified;
		map.emergeBlock(p, false, changed, lighting);
		map.updateLighting(lighting, modified);
	}
}

// Times work on a new, empty map each iteration; making and removing the
// map directory is not timed.
template <typename Work> void timeOnNewMap(benchmark::State &state, Work work)
{
	srand(1);
	for (auto _ : state) {
		state.PauseTiming();
		auto dir = std::make_unique<BenchDir>();
		auto map = newMap(dir->mapPath());
		state.ResumeTiming();
		work(*map);
		state.PauseTiming();
		map.reset();
		dir.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * areaPositions().size());
}

void BM_GenerateBlocks(benchmark::State &state)
{
	timeOnNewMap(state, generateArea);
}
BENCHMARK(BM_GenerateBlocks)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_GenerateBlocksWithoutLight(benchmark::State &state)
{
	timeOnNewMap(state, [](ServerMap &map) {
		for (const v3s16 &p : areaPositions()) {
			BlockMap changed, lighting;
			map.emergeBlock(p, false, changed, lighting);
		}
	});
}
BENCHMARK(BM_GenerateBlocksWithoutLight)->Unit(benchmark::kMillisecond);

// The light of the same generation alone: each block is generated untimed,
// then what it invalidated is relit, timed.
void BM_LightGeneratedBlocks(benchmark::State &state)
{
	timeOnNewMap(state, [&state](ServerMap &map) {
		for (const v3s16 &p : areaPositions()) {
			state.PauseTiming();
			BlockMap changed, lighting, modified;
			map.emergeBlock(p, false, changed, lighting);
			state.ResumeTiming();
			map.updateLighting(lighting, modified);
		}
	});
}
BENCHMARK(BM_LightGeneratedBlocks)->Unit(benchmark::kMillisecond);

// What the emerge thread does for each block short of light: generate, then
// the water step for the new block and for every block generation changed.
void BM_GenerateBlocksWithWaterStep(benchmark::State &state)
{
	timeOnNewMap(state, [](ServerMap &map) {
		ActiveNodes active_nodes;
		const bool disable_water_climb = g_settings.getBool("disable_water_climb");
		for (const v3s16 &p : areaPositions()) {
			BlockMap changed, lighting, modified;
			map.emergeBlock(p, false, changed, lighting);
			updateBlockWaterPressure(&map, p, active_nodes, disable_water_climb, modified);
			for (auto &entry : changed)
				updateBlockWaterPressure(&map, entry.first, active_nodes,
						disable_water_climb, modified);
		}
	});
}
BENCHMARK(BM_GenerateBlocksWithWaterStep)->Unit(benchmark::kMillisecond);

// What the emerge thread does for each block it is asked for: generate,
// the water step for the new block and every block generation changed,
// then light for what generation invalidated.
void emergeAsTheServerDoes(ServerMap &map, v3s16 p, ActiveNodes &active_nodes,
		bool disable_water_climb)
{
	BlockMap changed, lighting, modified;
	map.emergeBlock(p, false, changed, lighting);
	updateBlockWaterPressure(&map, p, active_nodes, disable_water_climb, modified);
	for (auto &entry : changed)
		updateBlockWaterPressure(&map, entry.first, active_nodes, disable_water_climb,
				modified);
	map.updateLighting(lighting, modified);
}

// The 125 blocks within 2 of a player's block on every axis, nearest first,
// as a joining player's view asks for them.
std::vector<v3s16> viewOf(v3s16 centre)
{
	std::vector<v3s16> view;
	for (s16 x = -2; x <= 2; x++)
		for (s16 z = -2; z <= 2; z++)
			for (s16 y = -2; y <= 2; y++)
				view.push_back(centre + v3s16(x, y, z));
	std::stable_sort(view.begin(), view.end(), [&](v3s16 a, v3s16 b) {
		return (a - centre).getLengthSQ() < (b - centre).getLengthSQ();
	});
	return view;
}

// The views of 16 players 200 nodes apart at the height of the start
// position (the load runs' crowd), one after the other on a new map, each
// block emerged as the emerge thread does: the figure of generation that a
// spread crowd asks for. Each figure is per block.
void BM_EmergeSpreadViews(benchmark::State &state)
{
	const s16 spread_blocks = 200 / MAP_BLOCKSIZE;
	u32 blocks = 0;
	for (auto _ : state) {
		state.PauseTiming();
		srand(1);
		auto dir = std::make_unique<BenchDir>();
		auto map = newMap(dir->mapPath());
		const bool disable_water_climb = g_settings.getBool("disable_water_climb");
		ActiveNodes active_nodes;
		state.ResumeTiming();
		// Every player starts at the height where the server places them,
		// over the ground at the origin.
		const f32 ground = std::max(0.0f, map->getGroundHeight(v2s16(0, 0), false));
		const s16 view_y = getNodeBlockPos(v3s16(0, (s16)(ground + 1), 0)).Y;
		for (s16 i = 0; i < 16; i++) {
			v3s16 centre((i % 4 - 2) * spread_blocks, view_y, (i / 4 - 2) * spread_blocks);
			for (v3s16 p : viewOf(centre)) {
				emergeAsTheServerDoes(*map, p, active_nodes, disable_water_climb);
				blocks++;
			}
		}
		state.PauseTiming();
		map.reset();
		dir.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(blocks);
}
BENCHMARK(BM_EmergeSpreadViews)->Unit(benchmark::kMillisecond);

// New sectors (their heightmaps and sector objects) on a map whose master
// heightmap is already there, as a running server makes most of them: 77
// sectors around four made first. Each figure is per sector.
void BM_GenerateSectors(benchmark::State &state)
{
	srand(1);
	const s16 r = 4;
	const v2s16 first[4] = {v2s16(-r, -r), v2s16(r, -r), v2s16(-r, r), v2s16(r, r)};
	u32 sectors = 0;
	for (auto _ : state) {
		state.PauseTiming();
		auto dir = std::make_unique<BenchDir>();
		auto map = newMap(dir->mapPath());
		for (v2s16 p : first)
			map->emergeSector(p);
		state.ResumeTiming();
		for (s16 x = -r; x <= r; x++)
			for (s16 z = -r; z <= r; z++)
				if (map->getSectorNoGenerateNoEx(v2s16(x, z)) == nullptr) {
					map->emergeSector(v2s16(x, z));
					sectors++;
				}
		state.PauseTiming();
		map.reset();
		dir.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(sectors);
}
BENCHMARK(BM_GenerateSectors)->Unit(benchmark::kMillisecond);

// Not a time: how many nodes of a generated map of 9 x 9 x 5 blocks hold
// light other than the flood fill of its nodes gives, after generating it
// block by block as the emerge thread does.
void BM_LightDifferencesInAGeneratedMap(benchmark::State &state)
{
	srand(1);
	size_t differing = 0;
	for (auto _ : state) {
		BenchDir dir;
		auto map = newMap(dir.mapPath());
		for (s16 x = -4; x <= 4; x++)
			for (s16 z = -4; z <= 4; z++)
				for (s16 y = -2; y <= 2; y++) {
					BlockMap changed, lighting, modified;
					map->emergeBlock(v3s16(x, y, z), false, changed, lighting);
					map->updateLighting(lighting, modified);
				}
		differing = LightOracle(*map).countDifferences();
	}
	state.counters["nodes_differing"] = (double)differing;
}
BENCHMARK(BM_LightDifferencesInAGeneratedMap)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SaveArea(benchmark::State &state)
{
	srand(1);
	BenchDir dir;
	auto map = newMap(dir.mapPath());
	generateArea(*map);
	for (auto _ : state)
		map->save(false);
	state.SetItemsProcessed(state.iterations() * areaPositions().size());
}
BENCHMARK(BM_SaveArea)->Unit(benchmark::kMillisecond);

void BM_LoadArea(benchmark::State &state)
{
	srand(1);
	BenchDir dir;
	{
		auto map = newMap(dir.mapPath());
		generateArea(*map);
		map->save(false);
	}
	for (auto _ : state) {
		auto map = newMap(dir.mapPath());
		for (s16 x = -2; x <= 2; x++)
			for (s16 z = -2; z <= 2; z++)
				map->emergeSector(v2s16(x, z));
		state.PauseTiming();
		for (const v3s16 &p : areaPositions())
			if (map->getBlockNoCreateNoEx(p) == nullptr)
				state.SkipWithError("a block was not loaded");
		map.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * areaPositions().size());
}
BENCHMARK(BM_LoadArea)->Unit(benchmark::kMillisecond);

std::vector<MapBlock *> areaBlocks(ServerMap &map)
{
	std::vector<MapBlock *> blocks;
	for (const v3s16 &p : areaPositions())
		blocks.push_back(map.getBlockNoCreate(p));
	return blocks;
}

// The comparisons: the same blocks written in the block file format to
// memory, and read back from memory into blank blocks, without files.
void BM_AreaToMemory(benchmark::State &state)
{
	srand(1);
	BenchDir dir;
	auto map = newMap(dir.mapPath());
	generateArea(*map);
	std::vector<MapBlock *> blocks = areaBlocks(*map);
	for (auto _ : state) {
		for (MapBlock *block : blocks) {
			std::ostringstream os(std::ios::binary);
			os.put((char)SER_FMT_VER_HIGHEST);
			block->serialize(os, SER_FMT_VER_HIGHEST);
			block->m_objects.serialize(os, SER_FMT_VER_HIGHEST);
			benchmark::DoNotOptimize(os.tellp());
		}
	}
	state.SetItemsProcessed(state.iterations() * blocks.size());
}
BENCHMARK(BM_AreaToMemory)->Unit(benchmark::kMillisecond);

void BM_AreaFromMemory(benchmark::State &state)
{
	srand(1);
	BenchDir dir;
	auto map = newMap(dir.mapPath());
	generateArea(*map);
	std::vector<std::string> files;
	for (MapBlock *block : areaBlocks(*map)) {
		std::ostringstream os(std::ios::binary);
		block->serialize(os, SER_FMT_VER_HIGHEST);
		block->m_objects.serialize(os, SER_FMT_VER_HIGHEST);
		files.push_back(os.str());
	}
	for (auto _ : state) {
		for (const std::string &file : files) {
			std::istringstream is(file, std::ios::binary);
			MapBlock block(map.get(), v3s16(0, 0, 0));
			block.deSerialize(is, SER_FMT_VER_HIGHEST);
			block.m_objects.update(is, SER_FMT_VER_HIGHEST);
			benchmark::DoNotOptimize(block.getChangedFlag());
		}
	}
	state.SetItemsProcessed(state.iterations() * files.size());
}
BENCHMARK(BM_AreaFromMemory)->Unit(benchmark::kMillisecond);

// What replacing whole files costs: the block files of the area written
// through a temporary file and a rename, beside the same bytes written in
// place.
std::vector<std::string> areaFiles()
{
	srand(1);
	BenchDir dir;
	auto map = newMap(dir.mapPath());
	generateArea(*map);
	std::vector<std::string> files;
	for (MapBlock *block : areaBlocks(*map)) {
		std::ostringstream os(std::ios::binary);
		os.put((char)SER_FMT_VER_HIGHEST);
		block->serialize(os, SER_FMT_VER_HIGHEST);
		block->m_objects.serialize(os, SER_FMT_VER_HIGHEST);
		files.push_back(os.str());
	}
	return files;
}

void BM_WriteBlockFilesWhole(benchmark::State &state)
{
	std::vector<std::string> files = areaFiles();
	BenchDir dir;
	fs::CreateDir(dir.mapPath());
	for (auto _ : state)
		for (size_t i = 0; i < files.size(); i++) {
			fs::AtomicFile file(dir.mapPath() + "/" + std::to_string(i));
			file.stream() << files[i];
			benchmark::DoNotOptimize(file.commit());
		}
	state.SetItemsProcessed(state.iterations() * files.size());
}
BENCHMARK(BM_WriteBlockFilesWhole)->Unit(benchmark::kMillisecond);

void BM_WriteBlockFilesInPlace(benchmark::State &state)
{
	std::vector<std::string> files = areaFiles();
	BenchDir dir;
	fs::CreateDir(dir.mapPath());
	for (auto _ : state)
		for (size_t i = 0; i < files.size(); i++) {
			std::ofstream file(dir.mapPath() + "/" + std::to_string(i), std::ios::binary);
			file << files[i];
			file.close();
			benchmark::DoNotOptimize(file.good());
		}
	state.SetItemsProcessed(state.iterations() * files.size());
}
BENCHMARK(BM_WriteBlockFilesInPlace)->Unit(benchmark::kMillisecond);

} // namespace
