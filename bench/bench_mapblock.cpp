// Block serialization against plain zlib on the same 12288 bytes, and the
// run-length format of older clients beside them.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "mapblock.h"

namespace
{

// Stone below, then mud, a grass surface and sunlit air above.
void fillTerrain(MapBlock &block)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		s16 surface = 10 + (x + 2 * z) % 3;
		MapNode n(CONTENT_AIR);
		if (y < surface - 3)
			n = MapNode(CONTENT_STONE);
		else if (y < surface)
			n = MapNode(CONTENT_MUD);
		else if (y == surface)
			n = MapNode(CONTENT_GRASS);
		else
			n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
		block.setNode(v3s16(x, y, z), n);
	}
}

// The three arrays of the block, as version 11 compresses them.
std::vector<u8> terrainArrays(MapBlock &block)
{
	std::vector<u8> arrays(3 * 4096);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		MapNode n = block.getNode(v3s16(x, y, z));
		u32 i = z * 256 + y * 16 + x;
		arrays[i] = n.d;
		arrays[4096 + i] = n.param;
		arrays[8192 + i] = n.pressure;
	}
	return arrays;
}

void BM_PlainZlibCompress(benchmark::State &state)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillTerrain(block);
	std::vector<u8> arrays = terrainArrays(block);
	std::vector<u8> out(compressBound((uLong)arrays.size()));
	for (auto _ : state) {
		uLongf length = (uLongf)out.size();
		compress2(out.data(), &length, arrays.data(), (uLong)arrays.size(), Z_DEFAULT_COMPRESSION);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)arrays.size());
}
BENCHMARK(BM_PlainZlibCompress);

void BM_PlainZlibInflate(benchmark::State &state)
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillTerrain(block);
	std::vector<u8> arrays = terrainArrays(block);
	std::vector<u8> packed(compressBound((uLong)arrays.size()));
	uLongf packed_length = (uLongf)packed.size();
	compress2(packed.data(), &packed_length, arrays.data(), (uLong)arrays.size(), Z_DEFAULT_COMPRESSION);
	std::vector<u8> out(arrays.size());
	for (auto _ : state) {
		uLongf length = (uLongf)out.size();
		uncompress(out.data(), &length, packed.data(), packed_length);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)arrays.size());
}
BENCHMARK(BM_PlainZlibInflate);

// The same unchanged block written again and again, as when it is sent to
// several clients or saved after it was sent.
void BM_BlockSerialize(benchmark::State &state)
{
	u8 version = (u8)state.range(0);
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillTerrain(block);
	for (auto _ : state) {
		std::ostringstream os(std::ios::binary);
		block.serialize(os, version);
		benchmark::DoNotOptimize(os);
	}
	state.SetBytesProcessed(state.iterations() * 3 * 4096);
}
BENCHMARK(BM_BlockSerialize)->Arg(11)->Arg(10);

// The same block written again and again after a change of one node, so
// that no bytes written before can be reused.
void BM_BlockSerializeChanged(benchmark::State &state)
{
	u8 version = (u8)state.range(0);
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillTerrain(block);
	u8 param = 0;
	for (auto _ : state) {
		MapNode n(CONTENT_AIR);
		n.param = param++;
		block.setNode(v3s16(5, 14, 5), n);
		std::ostringstream os(std::ios::binary);
		block.serialize(os, version);
		benchmark::DoNotOptimize(os);
	}
	state.SetBytesProcessed(state.iterations() * 3 * 4096);
}
BENCHMARK(BM_BlockSerializeChanged)->Arg(11)->Arg(10);

void BM_BlockDeSerialize(benchmark::State &state)
{
	u8 version = (u8)state.range(0);
	MapBlock block(nullptr, v3s16(0, 0, 0));
	fillTerrain(block);
	std::ostringstream os(std::ios::binary);
	block.serialize(os, version);
	const std::string data = os.str();
	MapBlock target(nullptr, v3s16(0, 0, 0));
	std::istringstream is(data, std::ios::binary);
	for (auto _ : state) {
		is.clear();
		is.seekg(0);
		target.deSerialize(is, version);
		benchmark::DoNotOptimize(target);
	}
	state.SetBytesProcessed(state.iterations() * 3 * 4096);
}
BENCHMARK(BM_BlockDeSerialize)->Arg(11)->Arg(10);

} // namespace
