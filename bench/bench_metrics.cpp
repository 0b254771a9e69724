// What a metrics scrape costs: counting the loaded sectors and blocks,
// which holds the map's sector mutex for its whole walk, and writing the
// text.
#include <benchmark/benchmark.h>

#include "benchmap.h"
#include "metrics.h"

// A square of sectors, each holding a column of blocks.
static void BM_CountLoaded(benchmark::State &state)
{
	const s16 edge = (s16)state.range(0);
	const s16 column = 16;
	BenchMap map;
	for (s16 x = 0; x < edge; x++)
		for (s16 z = 0; z < edge; z++) {
			MapSector *sector = map.emergeSector(v2s16(x, z));
			for (s16 y = 0; y < column; y++)
				sector->createBlankBlock(y);
		}
	for (auto _ : state)
		benchmark::DoNotOptimize(map.countLoaded());
	state.counters["blocks"] = (double)edge * edge * column;
}
BENCHMARK(BM_CountLoaded)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

static void BM_FormatMetrics(benchmark::State &state)
{
	MetricsSnapshot metrics;
	metrics.status.players = 40;
	metrics.resident_memory_bytes = 1ull << 30;
	DurationHistogram passes;
	for (int i = 0; i < 1000; i++)
		passes.observe(i * 1e-4);
	metrics.pass_seconds = passes.snapshot();
	for (auto _ : state)
		benchmark::DoNotOptimize(formatMetrics(metrics));
}
BENCHMARK(BM_FormatMetrics)->Unit(benchmark::kMicrosecond);
