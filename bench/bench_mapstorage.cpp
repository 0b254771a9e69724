// The world's storage backends side by side: saving and loading 10,000
// generated blocks, and the start of a server map on a world of 100 and of
// 100,000 stored blocks, in files, SQLite and PostgreSQL; what syncing
// costs a files save, each file synced or one sync for the save, and how
// long a save holds on while SQLite is locked; the longest pass of the
// periodic save, whole or in slices, and one slice of new blocks.
//
// The worlds are made below $TMPDIR (else /tmp): for the syncing figures it
// must be a real disk, not a tmpfs, where a sync costs nothing.
//
// The blocks are copies of 125 generated ones (a 5 x 5 x 5 area), laid out
// as 100 blocks (Y 0..99) in each sector. PostgreSQL runs only when the
// environment variable STONEWICK_BENCH_PGSQL holds a connection string; its
// database is emptied (the world's tables dropped) for each world.
#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchdir.h"
#include "defaultsettings.h"
#include "exceptions.h"
#include "filesys.h"
#include "map.h"
#include "mapdatabase.h"
#include "mapdatabase_files.h"
#include "serialization.h"
#include "settings.h"
#include "utility.h"

namespace
{

const char *const BACKENDS[] = {"files", "sqlite3", "postgresql"};
constexpr s16 BLOCKS_PER_SECTOR = 100;

// The ways a files save can sync, by benchmark argument, and their labels.
const MapDatabaseFiles::Sync FILES_SYNC[] = {MapDatabaseFiles::Sync::EACH_FILE,
		MapDatabaseFiles::Sync::GROUP, MapDatabaseFiles::Sync::NONE};
const char *const FILES_SYNC_LABELS[] = {"each file synced", "one sync per save",
		"not synced"};

// The records of a generated area: what the copies are made from.
struct GeneratedRecords {
	std::string master;
	std::string sector_meta;
	std::vector<std::string> blocks;
};

const GeneratedRecords &generatedRecords()
{
	static GeneratedRecords records = [] {
		GeneratedRecords made;
		set_default_settings();
		srand(1);
		BenchDir dir;
		std::ostringstream log;
		auto map = std::make_unique<ServerMap>(dir.mapPath(),
				openMapBackend(dir.mapPath(), MapStorageSettings(), log),
				hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings));
		BlockMap changed, lighting, modified;
		for (s16 x = -2; x <= 2; x++)
			for (s16 z = -2; z <= 2; z++)
				for (s16 y = -2; y <= 2; y++) {
					map->emergeBlock(v3s16(x, y, z), false, changed, lighting);
					map->updateLighting(lighting, modified);
				}
		map->save(false);
		MapDatabase &store = map->database();
		store.loadMasterHeightmap(made.master);
		store.loadSectorMeta(v2s16(0, 0), made.sector_meta);
		for (v2s16 sector : store.listSectors())
			store.loadSectorBlocks(sector, [&](StoredBlock &block) {
				made.blocks.push_back(block.bytes);
			});
		return made;
	}();
	return records;
}

const char *pgsqlConnection()
{
	const char *connection = getenv("STONEWICK_BENCH_PGSQL");
	return connection != nullptr && *connection != '\0' ? connection : nullptr;
}

void dropPgsqlTables(const char *connection)
{
	PGconn *conn = PQconnectdb(connection);
	PQclear(PQexec(conn, "DROP TABLE IF EXISTS master_heightmap, sectors, blocks"));
	PQfinish(conn);
}

// A stored world of `sectors` sectors of BLOCKS_PER_SECTOR blocks each, in
// a row of sectors from (0,0).
class StoredWorld
{
public:
	StoredWorld(const std::string &backend, int sectors)
	{
		storage.backend = backend;
		if (backend == "postgresql") {
			storage.pgsql_connection = pgsqlConnection();
			dropPgsqlTables(storage.pgsql_connection.c_str());
		}
		const GeneratedRecords &records = generatedRecords();
		std::ostringstream log;
		std::unique_ptr<MapDatabase> store = openMapDatabase(dir.mapPath(), storage, log);
		store->beginSave();
		store->saveMasterHeightmap(records.master);
		size_t next = 0;
		for (int i = 0; i < sectors; i++) {
			v2s16 sector(i % 40, i / 40);
			positions.push_back(sector);
			store->saveSectorMeta(sector, records.sector_meta);
			for (s16 y = 0; y < BLOCKS_PER_SECTOR; y++)
				store->saveBlock(v3s16(sector.X, y, sector.Y),
						records.blocks[next++ % records.blocks.size()]);
		}
		store->endSave();
	}

	std::unique_ptr<ServerMap> open()
	{
		std::ostringstream log;
		return std::make_unique<ServerMap>(dir.mapPath(),
				openMapDatabase(dir.mapPath(), storage, log), hmParamsFromSettings(g_settings),
				mapParamsFromSettings(g_settings));
	}

	BenchDir dir;
	MapStorageSettings storage;
	std::vector<v2s16> positions;
};

bool skipUnavailable(benchmark::State &state, const std::string &backend)
{
	if (backend == "postgresql" && pgsqlConnection() == nullptr) {
		state.SkipWithError("STONEWICK_BENCH_PGSQL is not set");
		return true;
	}
	return false;
}

void loadAll(ServerMap &map, const std::vector<v2s16> &sectors)
{
	for (v2s16 sector : sectors)
		map.loadSectorFull(sector);
}

// Saving 10,000 changed blocks (and the 100 sectors' metadata) as one save.
void BM_SaveBlocks(benchmark::State &state)
{
	std::string backend = BACKENDS[state.range(0)];
	if (skipUnavailable(state, backend))
		return;
	StoredWorld world(backend, 100);
	auto map = world.open();
	map->deleteUnusedSectors(-1, false);
	loadAll(*map, world.positions);
	std::vector<MapBlock *> blocks;
	for (v2s16 p : world.positions) {
		std::list<MapBlock *> in_sector;
		map->getSectorNoGenerate(p)->getBlocks(in_sector);
		blocks.insert(blocks.end(), in_sector.begin(), in_sector.end());
	}
	for (auto _ : state) {
		state.PauseTiming();
		for (MapBlock *block : blocks)
			block->setChangedFlag();
		state.ResumeTiming();
		map->save(true);
	}
	state.SetItemsProcessed(state.iterations() * blocks.size());
	state.SetLabel(backend);
}
BENCHMARK(BM_SaveBlocks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

// The blocks of the stored world's sectors, loaded into map.
std::vector<MapBlock *> loadedBlocks(ServerMap &map, const std::vector<v2s16> &sectors)
{
	map.deleteUnusedSectors(-1, false);
	loadAll(map, sectors);
	std::vector<MapBlock *> blocks;
	for (v2s16 p : sectors) {
		std::list<MapBlock *> in_sector;
		map.getSectorNoGenerate(p)->getBlocks(in_sector);
		blocks.insert(blocks.end(), in_sector.begin(), in_sector.end());
	}
	return blocks;
}

// The periodic save of 20,000 changed blocks (200 sectors of 100) as the
// server's pass makes it, under its environment lock: argument 1 = 0 one
// whole save, the pass it runs in stalled for all of it; 1 a round in
// slices of the server's bound, one slice a pass. longest_pass_ms is the
// longest the server thread is held; the time is the whole round's.
// Argument 0 is the backend (files, sqlite3, postgresql).
void BM_PeriodicSave(benchmark::State &state)
{
	std::string backend = BACKENDS[state.range(0)];
	if (skipUnavailable(state, backend))
		return;
	const bool in_slices = state.range(1) != 0;
	StoredWorld world(backend, 200);
	auto map = world.open();
	std::vector<MapBlock *> blocks = loadedBlocks(*map, world.positions);
	u64 longest_ns = 0;
	u64 total_ns = 0;
	int passes = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (MapBlock *block : blocks)
			block->setChangedFlag();
		state.ResumeTiming();
		ServerMap::SaveRound round;
		while (!round.done) {
			const u64 start = monotonicNs();
			if (in_slices) {
				map->saveSlice(round, ServerMap::PERIODIC_SAVE_SLICE);
			} else {
				map->save(true);
				round.done = true;
			}
			const u64 pass_ns = monotonicNs() - start;
			longest_ns = std::max(longest_ns, pass_ns);
			total_ns += pass_ns;
			passes++;
		}
	}
	state.counters["longest_pass_ms"] = longest_ns / 1e6;
	state.counters["passes_per_round"] = (double)passes / state.iterations();
	state.counters["mean_pass_ms"] = total_ns / 1e6 / passes;
	state.SetItemsProcessed(state.iterations() * blocks.size());
	state.SetLabel(backend + (in_slices ? ", in slices" : ", whole"));
}
BENCHMARK(BM_PeriodicSave)
		->ArgsProduct({{0, 1, 2}, {0, 1}})
		->Unit(benchmark::kMillisecond)
		->Iterations(2);

// What durability costs a save of the files backend: the same save with
// every file synced before its rename (argument 0 = 0), with one sync of
// the file system for the save (1), each changed directory synced once
// after in both, and with no syncing at all (2). Argument 1 is the number
// of changed blocks, spread evenly over the world's 100 sectors: 10 is a
// quiet save interval, 1,000 a busy one.
void BM_SaveFilesSyncCost(benchmark::State &state)
{
	const size_t changed = (size_t)state.range(1);
	StoredWorld world("files", 100);
	std::ostringstream log;
	ServerMap map(world.dir.mapPath(),
			std::make_unique<MapDatabaseFiles>(
					world.dir.mapPath(), log, FILES_SYNC[state.range(0)]),
			hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings));
	std::vector<MapBlock *> blocks = loadedBlocks(map, world.positions);
	std::vector<MapBlock *> to_change;
	for (size_t i = 0; i < changed; i++)
		to_change.push_back(blocks[i * blocks.size() / changed]);
	for (auto _ : state) {
		state.PauseTiming();
		for (MapBlock *block : to_change)
			block->setChangedFlag();
		state.ResumeTiming();
		map.save(true);
	}
	state.SetItemsProcessed(state.iterations() * to_change.size());
	state.SetLabel(FILES_SYNC_LABELS[state.range(0)]);
}
BENCHMARK(BM_SaveFilesSyncCost)
		->ArgsProduct({{0, 1, 2}, {10, 1000}})
		->Unit(benchmark::kMillisecond)
		->Iterations(5);

// Saves `count` sectors no earlier call saved, each with its metadata and
// blocks Y 0 to blocks_per_sector - 1, the sectors numbered from `first` in
// rows of 100 from (0, 100); blocks counts the blocks written.
void saveNewSectors(MapDatabase &store, int first, int count, s16 blocks_per_sector,
		size_t &blocks)
{
	const GeneratedRecords &records = generatedRecords();
	for (int n = first; n < first + count; n++) {
		v2s16 sector(n % 100, 100 + n / 100);
		store.saveSectorMeta(sector, records.sector_meta);
		for (s16 y = 0; y < blocks_per_sector; y++)
			store.saveBlock(v3s16(sector.X, y, sector.Y),
					records.blocks[blocks++ % records.blocks.size()]);
	}
}

// One save group of the files backend as a busy server's periodic save
// makes it, straight into the backend: argument 1 = 5,000 new blocks (500
// new sectors of 10 blocks each, with their metadata, so every file and
// most directories are created), or 500 changed blocks of a stored world of
// 10,000 (every 20th rewritten). Argument 0 is how the group syncs, as in
// BM_SaveFilesSyncCost: 0 each file synced before its rename (how every
// save synced before the one sync per save), 1 one sync, 2 none.
void BM_SaveGroupFiles(benchmark::State &state)
{
	constexpr int NEW_SECTORS = 500;
	constexpr s16 NEW_BLOCKS_PER_SECTOR = 10;
	constexpr size_t CHANGED_EVERY = 20;
	const bool new_blocks = state.range(1) == NEW_SECTORS * NEW_BLOCKS_PER_SECTOR;
	StoredWorld world("files", new_blocks ? 0 : 100);
	const GeneratedRecords &records = generatedRecords();
	std::ostringstream log;
	MapDatabaseFiles store(world.dir.mapPath(), log, FILES_SYNC[state.range(0)]);
	size_t blocks = 0;
	int round = 0;
	for (auto _ : state) {
		store.beginSave();
		if (new_blocks) {
			saveNewSectors(store, round * NEW_SECTORS, NEW_SECTORS, NEW_BLOCKS_PER_SECTOR,
					blocks);
		} else {
			for (size_t i = 0; i < world.positions.size() * BLOCKS_PER_SECTOR;
					i += CHANGED_EVERY) {
				v2s16 sector = world.positions[i / BLOCKS_PER_SECTOR];
				store.saveBlock(v3s16(sector.X, (s16)(i % BLOCKS_PER_SECTOR), sector.Y),
						records.blocks[blocks++ % records.blocks.size()]);
			}
		}
		store.endSave();
		round++;
	}
	state.SetItemsProcessed((int64_t)blocks);
	state.SetLabel(std::string(FILES_SYNC_LABELS[state.range(0)]) +
			(new_blocks ? ", new blocks" : ", changed blocks"));
}
BENCHMARK(BM_SaveGroupFiles)
		->ArgsProduct({{0, 1, 2}, {5000, 500}})
		->Unit(benchmark::kMillisecond)
		->Iterations(5);

// One slice of the periodic save as a busy server makes it while players
// spread over the world walk into new ground: 500 new blocks in 50 new
// sectors of 10, with their metadata, one save group, into a world that
// grows by a slice each iteration. The time is what the server thread waits
// for one slice (it holds the environment lock for all of it). Argument 0
// is how the group syncs, as in BM_SaveFilesSyncCost.
void BM_SaveSliceOfNewBlocks(benchmark::State &state)
{
	constexpr int SECTORS_PER_SLICE = 50;
	constexpr s16 BLOCKS_PER_NEW_SECTOR = 10;
	StoredWorld world("files", 0);
	std::ostringstream log;
	MapDatabaseFiles store(world.dir.mapPath(), log, FILES_SYNC[state.range(0)]);
	size_t blocks = 0;
	int slice = 0;
	for (auto _ : state) {
		store.beginSave();
		saveNewSectors(store, slice++ * SECTORS_PER_SLICE, SECTORS_PER_SLICE,
				BLOCKS_PER_NEW_SECTOR, blocks);
		store.endSave();
	}
	state.SetItemsProcessed((int64_t)blocks);
	state.SetLabel(FILES_SYNC_LABELS[state.range(0)]);
}
BENCHMARK(BM_SaveSliceOfNewBlocks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(40);

// The periodic save of new ground as the server's passes make it: each
// iteration players walk into 50 new sectors (10 blocks each, generated
// untimed), then a round stores what changed in slices of the server's
// bound, one a pass, the rest of each pass (40 ms, untimed) given to other
// work, as a busy server's pass is. The time is the server thread's in the
// round's calls; ms_per_500_blocks is that per 500 blocks stored, and
// longest_slice_ms the longest call.
void BM_PeriodicSaveOfNewBlocks(benchmark::State &state)
{
	constexpr int SECTORS_PER_ROUND = 50;
	generatedRecords();
	BenchDir dir;
	std::ostringstream log;
	ServerMap map(dir.mapPath(), openMapBackend(dir.mapPath(), MapStorageSettings(), log),
			hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings));
	int next_sector = 0;
	u64 blocks = 0;
	u64 saving_ns = 0;
	u64 longest_ns = 0;
	int slices = 0;
	for (auto _ : state) {
		state.PauseTiming();
		BlockMap changed, lighting;
		for (int i = 0; i < SECTORS_PER_ROUND; i++, next_sector++)
			for (s16 y = -5; y < 5; y++)
				map.emergeBlock(v3s16(next_sector % 100, y, 10 + next_sector / 100), false,
						changed, lighting);
		state.ResumeTiming();
		ServerMap::SaveRound round;
		while (!round.done) {
			const u64 start = monotonicNs();
			map.saveSlice(round, ServerMap::PERIODIC_SAVE_SLICE);
			const u64 slice_ns = monotonicNs() - start;
			saving_ns += slice_ns;
			longest_ns = std::max(longest_ns, slice_ns);
			slices++;
			state.PauseTiming();
			std::this_thread::sleep_for(std::chrono::milliseconds(40));
			state.ResumeTiming();
		}
		blocks += round.written.blocks;
	}
	state.counters["ms_per_500_blocks"] = saving_ns / 1e6 / blocks * 500;
	state.counters["longest_slice_ms"] = longest_ns / 1e6;
	state.counters["blocks_per_round"] = (double)blocks / state.iterations();
	state.counters["slices_per_round"] = (double)slices / state.iterations();
	state.SetItemsProcessed((int64_t)blocks);
	state.SetLabel("files");
}
BENCHMARK(BM_PeriodicSaveOfNewBlocks)->Unit(benchmark::kMillisecond)->Iterations(10);

// A save of 100 changed blocks into SQLite while another process holds
// the file's write lock (argument 1), beside the same save on a free file
// (0): how long the save holds the game's environment lock, which is what
// a player's action waits for meanwhile. A failed save is retried at the
// next interval.
void BM_SaveWhileSqliteIsLocked(benchmark::State &state)
{
	const bool locked = state.range(0) != 0;
	StoredWorld world("sqlite3", 100);
	auto map = world.open();
	std::vector<MapBlock *> blocks = loadedBlocks(*map, world.positions);
	sqlite3 *other = nullptr;
	sqlite3_open((world.dir.mapPath() + "/map.sqlite").c_str(), &other);
	if (locked)
		sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
	int failures = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (size_t i = 0; i < blocks.size(); i += blocks.size() / 100)
			blocks[i]->setChangedFlag();
		state.ResumeTiming();
		try {
			map->save(true);
		} catch (BaseException &) {
			failures++;
		}
	}
	if (locked)
		sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(other);
	state.counters["failed_saves"] = failures;
	state.SetLabel(locked ? "write lock held elsewhere" : "free");
}
BENCHMARK(BM_SaveWhileSqliteIsLocked)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Loading the same 10,000 blocks sector by sector, as generation asks for
// them.
void BM_LoadBlocks(benchmark::State &state)
{
	std::string backend = BACKENDS[state.range(0)];
	if (skipUnavailable(state, backend))
		return;
	StoredWorld world(backend, 100);
	auto map = world.open();
	for (auto _ : state) {
		state.PauseTiming();
		map->deleteUnusedSectors(-1, false);
		state.ResumeTiming();
		loadAll(*map, world.positions);
	}
	state.SetItemsProcessed(state.iterations() * world.positions.size() * BLOCKS_PER_SECTOR);
	state.SetLabel(backend);
}
BENCHMARK(BM_LoadBlocks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening a stored world as the server starts: the backend, the master
// heightmap and sector (0,0) with its 100 blocks. Argument 2 is the number
// of stored blocks.
void BM_StartOnStoredWorld(benchmark::State &state)
{
	std::string backend = BACKENDS[state.range(0)];
	if (skipUnavailable(state, backend))
		return;
	StoredWorld world(backend, (int)(state.range(1) / BLOCKS_PER_SECTOR));
	for (auto _ : state) {
		auto map = world.open();
		state.PauseTiming();
		if (map->getBlockNoCreateNoEx(v3s16(0, 50, 0)) == nullptr)
			state.SkipWithError("sector (0,0) was not loaded");
		map.reset();
		state.ResumeTiming();
	}
	state.SetLabel(backend + ", " + std::to_string(state.range(1)) + " blocks");
}
BENCHMARK(BM_StartOnStoredWorld)
		->ArgsProduct({{0, 1, 2}, {100, 100000}})
		->Unit(benchmark::kMillisecond)
		->Iterations(20);

} // namespace
