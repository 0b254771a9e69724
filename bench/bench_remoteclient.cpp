// What the emerge thread's announcement of one turn costs in a crowd: the
// blocks the turn made are marked unsent for every client (as
// setBlocksNotSentForAll does), each client holding the 125 blocks of its
// view, the clients 200 nodes apart on a grid. Each figure is per client
// and block marked.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "remoteclient.h"

namespace
{

void BM_MarkTurnUnsentForACrowd(benchmark::State &state)
{
	const int clients = (int)state.range(0);
	const s16 spread_blocks = 200 / MAP_BLOCKSIZE;
	int side = 1;
	while (side * side < clients)
		side++;
	std::vector<std::unique_ptr<RemoteClient>> crowd;
	for (int i = 0; i < clients; i++) {
		crowd.push_back(std::make_unique<RemoteClient>((u16)(i + 1)));
		const v3s16 centre((s16)((i % side - side / 2) * spread_blocks), 1,
				(s16)((i / side - side / 2) * spread_blocks));
		for (s16 x = -2; x <= 2; x++)
			for (s16 y = -2; y <= 2; y++)
				for (s16 z = -2; z <= 2; z++) {
					crowd.back()->sentBlock(centre + v3s16(x, y, z));
					crowd.back()->gotBlock(centre + v3s16(x, y, z));
				}
	}
	// A turn's blocks: a new column of blocks just past one client's view.
	std::map<v3s16, MapBlock *> turn;
	for (s16 y = -2; y <= 2; y++)
		for (s16 z = -2; z <= 2; z++)
			turn[v3s16(3, y, z)] = nullptr;
	for (auto _ : state)
		for (auto &client : crowd)
			client->setBlocksNotSent(turn);
	state.SetItemsProcessed(state.iterations() * clients * (s64)turn.size());
}
BENCHMARK(BM_MarkTurnUnsentForACrowd)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
