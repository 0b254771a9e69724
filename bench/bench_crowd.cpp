// What a crowd of a thousand players costs the server thread on each pass,
// with the players 200 nodes apart (as in the thousand-bot load run) beside
// the same crowd at one place, on the same loaded map of about 49,000
// sectors (the 7 x 7 columns around each place of the spread crowd):
// - the environment's step: each player's light and footsteps, two node
//   lookups per player and slice;
// - each client's object data: the blocks it was sent around its player
//   and the objects in them (a sign in its own block), and the same sent
//   blocks as the object step asks for them (each client has searched for
//   blocks once, as on the server);
// - which players each client hears of (PlayerInterest).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "benchmap.h"
#include "emerge.h"
#include "environment.h"
#include "mapblockobject.h"
#include "player.h"
#include "playerinterest.h"
#include "protocol.h"
#include "remoteclient.h"

namespace
{

constexpr int CROWD = 1000;
constexpr int GRID = 32;
constexpr s16 SPREAD_NODES = 200;
// Columns loaded on each side of a place of the spread crowd.
constexpr s16 LOADED_AROUND = 3;
// The node Y a player stands at; grass lies under its feet.
constexpr s16 FEET_Y = 8;
// Walking at 4 nodes a second, as the load run's bots do.
constexpr f32 WALK_SPEED = 4 * BS;

v3s16 placeOf(int i, bool spread)
{
	if (!spread)
		return v3s16(0, FEET_Y, 0);
	const s16 half = GRID / 2;
	return v3s16((s16)((i % GRID - half) * SPREAD_NODES), FEET_Y,
			(s16)((i / GRID - half) * SPREAD_NODES));
}

// The map, an environment of CROWD players at their places and their
// clients, each joined and holding the blocks within its object range.
class Crowd
{
public:
	explicit Crowd(bool spread)
	{
		map = new BenchMap();
		env = std::make_unique<Environment>(map, dummyout);
		for (int i = 0; i < CROWD; i++)
			loadAround(placeOf(i, true));
		for (int i = 0; i < CROWD; i++) {
			const u16 peer_id = (u16)(i + 2);
			const v3s16 feet = placeOf(i, spread);
			auto player = std::make_unique<ServerRemotePlayer>();
			player->peer_id = peer_id;
			player->setPosition(intToFloat(feet));
			player->m_speed = v3f(WALK_SPEED, 0, 0);
			env->addPlayer(player.release());
			auto client = std::make_unique<RemoteClient>(peer_id);
			client->serialization_version = SER_FMT_VER_HIGHEST;
			const v3s16 center = getNodeBlockPos(feet);
			const s16 range = RemoteClientSettings().active_object_range;
			for (s16 z = -range; z <= range; z++)
				for (s16 y = -range; y <= range; y++)
					for (s16 x = -range; x <= range; x++) {
						client->sentBlock(center + v3s16(x, y, z));
						client->gotBlock(center + v3s16(x, y, z));
					}
			clients.push_back(std::move(client));
			places.push_back({peer_id, center});
		}
		// One block search each, as the server's passes make them.
		for (auto &client : clients) {
			std::vector<PrioritySortedBlockTransfer> chosen;
			ClientWorld world{*env, emerge_queue, trigger, block_changes};
			client->getNextBlocks(world, 0.1f, chosen);
		}
	}

	// The 7 x 7 columns around the block of feet: that block real (grass
	// under the feet, a sign), the rest of the object range dummies.
	void loadAround(v3s16 feet)
	{
		const v3s16 center = getNodeBlockPos(feet);
		const s16 range = RemoteClientSettings().active_object_range;
		for (s16 z = -LOADED_AROUND; z <= LOADED_AROUND; z++)
			for (s16 x = -LOADED_AROUND; x <= LOADED_AROUND; x++) {
				MapSector *sector = map->emergeSector(v2s16(center.X + x, center.Z + z));
				if (std::abs(x) > range || std::abs(z) > range)
					continue;
				for (s16 y = center.Y - range; y <= center.Y + range; y++) {
					const v3s16 p(center.X + x, y, center.Z + z);
					if (p != center) {
						sector->insertBlock(std::make_unique<MapBlock>(map, p, true));
						continue;
					}
					MapBlock *block = sector->createBlankBlock(y);
					block->setNode(feet - v3s16(0, 1, 0) - block->getPosRelative(),
							MapNode(CONTENT_GRASS));
					block->m_objects.add(std::make_unique<SignObject>(
							block, -1, v3f(5, FEET_Y * BS, 5)));
				}
			}
	}

	struct NoTrigger : EmergeTrigger {
		void trigger() override {}
	};

	BenchMap *map;
	std::unique_ptr<Environment> env;
	BlockEmergeQueue emerge_queue;
	NoTrigger trigger;
	std::atomic<u32> block_changes{0};
	std::vector<std::unique_ptr<RemoteClient>> clients;
	std::vector<PlayerPlace> places;
};

const char *labelOf(bool spread)
{
	return spread ? "1000 players 200 nodes apart" : "1000 players at one place";
}

// One pass's step of 0.05 s: five slices of 0.01 s.
void BM_EnvironmentStepCrowd(benchmark::State &state)
{
	const bool spread = state.range(0) != 0;
	Crowd crowd(spread);
	for (auto _ : state)
		crowd.env->step(0.05f);
	state.SetLabel(labelOf(spread));
}
BENCHMARK(BM_EnvironmentStepCrowd)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Every client's TOCLIENT_OBJECTDATA, its own player's record in it.
void BM_ObjectDataCrowd(benchmark::State &state)
{
	const bool spread = state.range(0) != 0;
	Crowd crowd(spread);
	std::vector<std::string> records;
	for (Player *player : crowd.env->getPlayers()) {
		toclient::ObjectData::Player record;
		record.peer_id = player->peer_id;
		records.push_back(toclient::encodeRecord(record));
	}
	size_t bytes = 0;
	for (auto _ : state) {
		for (size_t i = 0; i < crowd.clients.size(); i++)
			bytes += crowd.clients[i]->objectDataMessage(*crowd.env, {&records[i]}).size();
	}
	state.counters["bytes_per_client"] =
			(double)bytes / (double)state.iterations() / (double)crowd.clients.size();
	state.SetLabel(labelOf(spread));
}
BENCHMARK(BM_ObjectDataCrowd)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The sent blocks around every client's player, as the object step asks
// for them.
void BM_SentBlocksAroundCrowd(benchmark::State &state)
{
	const bool spread = state.range(0) != 0;
	Crowd crowd(spread);
	size_t blocks = 0;
	for (auto _ : state) {
		for (auto &client : crowd.clients)
			blocks += client->sentBlocksAround(*crowd.env).size();
	}
	state.counters["blocks_per_client"] =
			(double)blocks / (double)state.iterations() / (double)crowd.clients.size();
	state.SetLabel(labelOf(spread));
}
BENCHMARK(BM_SentBlocksAroundCrowd)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Building the players' interest and asking it once per client, at the
// default transfer distance.
void BM_PlayerInterestCrowd(benchmark::State &state)
{
	const bool spread = state.range(0) != 0;
	Crowd crowd(spread);
	PlayerInterest interest;
	std::vector<u32> near;
	size_t heard = 0;
	for (auto _ : state) {
		interest.build(crowd.places, 5);
		for (const PlayerPlace &place : crowd.places) {
			interest.nearPlayerOf(place.peer_id, near);
			heard += near.size();
		}
	}
	state.counters["heard_per_client"] =
			(double)heard / (double)state.iterations() / (double)crowd.places.size();
	state.SetLabel(labelOf(spread));
}
BENCHMARK(BM_PlayerInterestCrowd)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
