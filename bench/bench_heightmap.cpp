// Terrain generation costs: the master heightmap's first nine cells and one
// sector's four surface heightmaps, beside the bare rand() draws the same
// fills make.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "exceptions.h"
#include "heightmap.h"

namespace
{

// An owner with nothing around: like a map without neighbouring sectors,
// it has no heights and refuses writes by throwing.
class EmptyOwner : public Heightmap
{
public:
	f32 getGroundHeight(v2s16, bool) override { return HEIGHT_NOT_FOUND; }
	void setGroundHeight(v2s16, f32, bool) override { throw InvalidPositionException(); }
};

// The same owner refusing border writes without an exception.
class QuietEmptyOwner : public EmptyOwner
{
public:
	bool trySetGroundHeight(v2s16, f32) override { return false; }
};

// The master heightmap of a new map with the default settings.
std::unique_ptr<UnlimitedHeightmap> defaultMaster()
{
	return std::make_unique<UnlimitedHeightmap>(32, ValueGenerator::deSerialize("constant 45.0"),
			ValueGenerator::deSerialize("constant 0.6"),
			ValueGenerator::deSerialize("linear 0 0 0"));
}

void BM_MasterNineCellsAroundOrigin(benchmark::State &state)
{
	srand(1);
	for (auto _ : state) {
		state.PauseTiming();
		auto master = defaultMaster();
		state.ResumeTiming();
		benchmark::DoNotOptimize(master->getGroundHeight(v2s16(0, 0), true));
		state.PauseTiming();
		master.reset();
		state.ResumeTiming();
	}
	state.counters["points"] = benchmark::Counter(
			9.0 * 33 * 33 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MasterNineCellsAroundOrigin)->Unit(benchmark::kMicrosecond);

// What a new sector does with its four heightmaps: corners from the master,
// then the fill at amplitude 0.5 and factor 0.2.
template <typename Owner> void BM_SectorFourHeightmaps(benchmark::State &state)
{
	srand(1);
	auto master = defaultMaster();
	master->getGroundHeight(v2s16(0, 0), true);
	Owner owner;
	const v2s16 sector(3, 5);
	for (auto _ : state) {
		for (s16 hy = 0; hy < 2; hy++) {
			for (s16 hx = 0; hx < 2; hx++) {
				v2s16 m(2 * sector.X + hx, 2 * sector.Y + hy);
				f32 corners[4] = {
					master->getGroundHeight(m, true),
					master->getGroundHeight(m + v2s16(1, 0), true),
					master->getGroundHeight(m + v2s16(1, 1), true),
					master->getGroundHeight(m + v2s16(0, 1), true),
				};
				FixedHeightmap heightmap(&owner, m, 8);
				heightmap.generateContinued(0.5f, 0.2f, corners);
				benchmark::DoNotOptimize(heightmap.getGroundHeight(v2s16(4, 4), false));
			}
		}
	}
}
BENCHMARK_TEMPLATE(BM_SectorFourHeightmaps, EmptyOwner)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SectorFourHeightmaps, QuietEmptyOwner)->Unit(benchmark::kMicrosecond);

// The floor under both: one rand() draw per point of the nine master cells.
void BM_BaselineDrawsForNineCells(benchmark::State &state)
{
	srand(1);
	for (auto _ : state) {
		unsigned sum = 0;
		for (int i = 0; i < 9 * 33 * 33; i++)
			sum += (unsigned)rand();
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_BaselineDrawsForNineCells)->Unit(benchmark::kMicrosecond);

} // namespace
