// The web map's tiles of a generated world of 9 x 9 sectors (405 blocks),
// drawn and encoded as PNG as the web map serves them, at zoom 0 (a pixel
// per column: the quarter of the world in tile 0/0/0) and zoom -4 (a pixel
// per sector: the same quarter in tile -4/0/0), from each place the blocks
// can come from: the loaded map (each block copied out under a lock, as
// the web map copies it under the environment lock), files, SQLite and
// PostgreSQL (skipped when no cluster can be started here); and the PNG
// encoding alone, the web map's quick one beside the default.
#include <benchmark/benchmark.h>

#include <memory>
#include <algorithm>
#include <mutex>
#include <sstream>

#include "benchdir.h"
#include "blocksource.h"
#include "defaultsettings.h"
#include "map.h"
#include "mapdatabase.h"
#include "mapdirectory.h"
#include "maptile.h"
#include "pgcluster.h"
#include "pngfile.h"
#include "settings.h"

namespace
{

constexpr s16 WORLD_RADIUS = 4;

class QuietObserver : public RenderObserver
{
public:
	void progress(u32, u32) override {}
	void unreadableBlock(v3s16, const std::string &) override { failed = true; }
	bool failed = false;
};

// The loaded world: a ServerMap that generated it and keeps it in memory.
struct LoadedWorld {
	BenchDir dir;
	std::unique_ptr<ServerMap> map;
	std::mutex lock;
};

LoadedWorld &world()
{
	static LoadedWorld loaded;
	if (!loaded.map) {
		set_default_settings();
		srand(1);
		loaded.map = std::make_unique<ServerMap>(loaded.dir.mapPath(),
				hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings));
		for (s16 x = -WORLD_RADIUS; x <= WORLD_RADIUS; x++)
			for (s16 z = -WORLD_RADIUS; z <= WORLD_RADIUS; z++)
				for (s16 y = -2; y <= 2; y++) {
					BlockMap changed, lighting;
					loaded.map->emergeBlock(v3s16(x, y, z), false, changed, lighting);
				}
		loaded.map->save(false);
	}
	return loaded;
}

// The loaded blocks, listed and copied one at a time under the lock.
class LoadedSource : public BlockSource
{
public:
	explicit LoadedSource(LoadedWorld &world) : m_world(world) {}

	std::vector<v2s16> listSectors() override
	{
		std::vector<v2s16> sectors;
		for (s16 x = -WORLD_RADIUS; x <= WORLD_RADIUS; x++)
			for (s16 z = -WORLD_RADIUS; z <= WORLD_RADIUS; z++)
				sectors.emplace_back(x, z);
		return sectors;
	}
	std::vector<s16> listBlocks(v2s16 p) override
	{
		std::lock_guard<std::mutex> lock(m_world.lock);
		std::list<MapBlock *> blocks;
		m_world.map->peekSector(p)->getBlocks(blocks);
		std::vector<s16> ys;
		for (MapBlock *block : blocks)
			if (!block->isDummy())
				ys.push_back(block->getPos().Y);
		return ys;
	}
	std::unique_ptr<MapBlock> readBlock(v3s16 p) override
	{
		std::lock_guard<std::mutex> lock(m_world.lock);
		return m_world.map->peekSector(v2s16(p.X, p.Z))->getBlockNoCreateNoEx(p.Y)->copyForSerializing();
	}

private:
	LoadedWorld &m_world;
};

void drawTiles(benchmark::State &state, BlockSource &source)
{
	const TileKey key{(s32)state.range(0), 0, 0};
	size_t bytes = 0;
	for (auto _ : state) {
		QuietObserver observer;
		std::string png = encodePng(TILE_PIXELS, TILE_PIXELS, renderTile(source, key, observer));
		bytes = png.size();
		if (observer.failed)
			state.SkipWithError("a block could not be read");
	}
	state.counters["png_bytes"] = (double)bytes;
}

void BM_TileFromLoadedBlocks(benchmark::State &state)
{
	LoadedSource source(world());
	drawTiles(state, source);
}
BENCHMARK(BM_TileFromLoadedBlocks)->Arg(0)->Arg(-4)->Unit(benchmark::kMillisecond);

void BM_TileFromFiles(benchmark::State &state)
{
	MapDirectory map(world().dir.mapPath());
	DirectorySource source(map);
	drawTiles(state, source);
}
BENCHMARK(BM_TileFromFiles)->Arg(0)->Arg(-4)->Unit(benchmark::kMillisecond);

// The world copied into a database backend once.
void drawFromDatabase(benchmark::State &state, const MapStorageSettings &storage,
		const std::string &dir)
{
	static std::map<std::string, bool> copied;
	if (!copied[storage.backend]) {
		MapStorageSettings files;
		std::unique_ptr<MapDatabase> from = openMapBackend(world().dir.mapPath(), files, dummyout);
		std::unique_ptr<MapDatabase> to = openMapBackend(dir, storage, dummyout);
		to->beginSave();
		std::string bytes;
		if (from->loadMasterHeightmap(bytes))
			to->saveMasterHeightmap(bytes);
		for (const v2s16 &sector : from->listSectors()) {
			if (from->loadSectorMeta(sector, bytes))
				to->saveSectorMeta(sector, bytes);
			from->loadSectorBlocks(sector, [&](StoredBlock &block) {
				to->saveBlock(v3s16(sector.X, block.y, sector.Y), block.bytes);
			});
		}
		to->endSave();
		copied[storage.backend] = true;
	}
	std::unique_ptr<MapDatabase> database = openMapReader(dir, storage, dummyout);
	DatabaseSource source(*database);
	drawTiles(state, source);
}

void BM_TileFromSqlite(benchmark::State &state)
{
	static BenchDir dir;
	MapStorageSettings storage;
	storage.backend = "sqlite3";
	drawFromDatabase(state, storage, dir.mapPath());
}
BENCHMARK(BM_TileFromSqlite)->Arg(0)->Arg(-4)->Unit(benchmark::kMillisecond);

void BM_TileFromPostgresql(benchmark::State &state)
{
	static PgCluster cluster;
	static std::string connection;
	if (!cluster.available()) {
		state.SkipWithError(("no PostgreSQL: " + cluster.whyUnavailable()).c_str());
		return;
	}
	if (connection.empty())
		connection = cluster.newDatabase();
	static BenchDir dir;
	MapStorageSettings storage;
	storage.backend = "postgresql";
	storage.pgsql_connection = connection;
	drawFromDatabase(state, storage, dir.mapPath());
}
BENCHMARK(BM_TileFromPostgresql)->Arg(0)->Arg(-4)->Unit(benchmark::kMillisecond);

// The PNG encoding of the zoom-0 tile alone, as stonewickmap writes its
// pictures (libpng's default filters and compression, Arg 0) beside the
// quick encoding the web map uses (no filters, least compression, Arg 1).
void BM_EncodeTilePng(benchmark::State &state)
{
	LoadedSource source(world());
	QuietObserver observer;
	const std::vector<Rgba> pixels = renderTile(source, {0, 0, 0}, observer);
	size_t bytes = 0;
	for (auto _ : state) {
		std::ostringstream os(std::ios::binary);
		PngStream png(os, TILE_PIXELS, TILE_PIXELS, state.range(0) == 1);
		std::vector<Rgba> row(TILE_PIXELS);
		for (u32 y = 0; y < TILE_PIXELS; y++) {
			std::copy_n(pixels.begin() + (size_t)y * TILE_PIXELS, TILE_PIXELS, row.begin());
			png.writeRow(row);
		}
		if (!png.finish())
			state.SkipWithError("the picture was not written");
		bytes = os.str().size();
	}
	state.counters["png_bytes"] = (double)bytes;
}
BENCHMARK(BM_EncodeTilePng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
