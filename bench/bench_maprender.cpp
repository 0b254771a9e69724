// The map picture of a generated world of 9 x 9 sectors (block Y from -2 to
// 2, 405 blocks), in node columns per second (items_per_second): rendering
// alone (rows dropped), rendering into a PNG file, and beside them reading
// every block file of the same world, which is what rendering cannot do
// without.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchdir.h"
#include "defaultsettings.h"
#include "map.h"
#include "mapdirectory.h"
#include "maprender.h"
#include "pngfile.h"
#include "settings.h"

namespace
{

constexpr s16 WORLD_RADIUS = 4;

// The world, generated and saved once for all the benchmarks here.
const BenchDir &world()
{
	static BenchDir dir;
	static bool generated = false;
	if (!generated) {
		set_default_settings();
		srand(1);
		ServerMap map(dir.mapPath(), hmParamsFromSettings(g_settings),
				mapParamsFromSettings(g_settings));
		for (s16 x = -WORLD_RADIUS; x <= WORLD_RADIUS; x++)
			for (s16 z = -WORLD_RADIUS; z <= WORLD_RADIUS; z++)
				for (s16 y = -2; y <= 2; y++) {
					BlockMap changed, lighting;
					map.emergeBlock(v3s16(x, y, z), false, changed, lighting);
				}
		map.save(false);
		generated = true;
	}
	return dir;
}

RenderRequest wholeWorld()
{
	RenderRequest request;
	request.area.x0 = request.area.z0 = -WORLD_RADIUS * MAP_BLOCKSIZE;
	request.area.x1 = request.area.z1 = (WORLD_RADIUS + 1) * MAP_BLOCKSIZE - 1;
	return request;
}

class DroppedRows : public PictureRows
{
public:
	bool writeRow(const std::vector<Rgba> &row) override
	{
		benchmark::DoNotOptimize(row.data());
		return true;
	}
};

class QuietObserver : public RenderObserver
{
public:
	void progress(u32, u32) override {}
	void unreadableBlock(v3s16, const std::string &) override { failed = true; }
	bool failed = false;
};

void countColumns(benchmark::State &state, const RenderRequest &request, u64 blocks)
{
	state.SetItemsProcessed(state.iterations() * request.area.width() * request.area.depth());
	state.counters["blocks"] = (double)blocks;
}

void BM_RenderWorld(benchmark::State &state)
{
	MapDirectory map(world().mapPath());
	DirectorySource source(map);
	RenderRequest request = wholeWorld();
	RenderResult result;
	for (auto _ : state) {
		DroppedRows rows;
		QuietObserver observer;
		result = renderMap(source, request, rows, observer);
		if (!result.complete || observer.failed)
			state.SkipWithError("the world did not render whole");
	}
	countColumns(state, request, result.blocks_read);
}
BENCHMARK(BM_RenderWorld)->Unit(benchmark::kMillisecond);

void BM_RenderWorldToPng(benchmark::State &state)
{
	MapDirectory map(world().mapPath());
	DirectorySource source(map);
	RenderRequest request = wholeWorld();
	RenderResult result;
	std::string path = world().mapPath() + ".png";
	for (auto _ : state) {
		PngFile png(path, (u32)request.pictureWidth(), (u32)request.pictureHeight());
		QuietObserver observer;
		result = renderMap(source, request, png, observer);
		if (!result.complete || !png.commit())
			state.SkipWithError("the picture was not written");
	}
	countColumns(state, request, result.blocks_read);
}
BENCHMARK(BM_RenderWorldToPng)->Unit(benchmark::kMillisecond);

// The comparison: every block file of the world read and decoded.
void BM_ReadWorldBlocks(benchmark::State &state)
{
	MapDirectory map(world().mapPath());
	u64 blocks = 0;
	for (auto _ : state) {
		blocks = 0;
		for (const v2s16 &sector : map.listSectors())
			for (s16 y : map.listBlocks(sector)) {
				std::unique_ptr<MapBlock> block = map.readBlock(v3s16(sector.X, y, sector.Y));
				benchmark::DoNotOptimize(block.get());
				blocks++;
			}
	}
	countColumns(state, wholeWorld(), blocks);
}
BENCHMARK(BM_ReadWorldBlocks)->Unit(benchmark::kMillisecond);

} // namespace
