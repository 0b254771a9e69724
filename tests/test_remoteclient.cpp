// A client's block search against a plain reference search: on seeded
// random maps, sent and in-flight sets and centres, it must choose the same
// blocks in the same order and leave the same start for the next search.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "defaultsettings.h"
#include "emerge.h"
#include "environment.h"
#include "mapblock.h"
#include "remoteclient.h"
#include "server.h"
#include "settings.h"
#include "testmap.h"

namespace
{

const u16 PEER = 7;

// What one search does, seen from outside.
struct SearchResult {
	std::vector<std::pair<s16, v3s16>> chosen;
	s16 next_start = 0;
};

// The search as it was first written: every position of every shell from
// the centre out, each asked in full. The client's emerge slot is taken, so
// no block is queued. The client starts at shell 0.
SearchResult referenceSearch(Map &map, const std::set<v3s16> &sent,
		const std::set<v3s16> &sending, v3s16 center, u32 setting_max, u32 max_sends,
		s16 d_max, s16 d_max_gen)
{
	SearchResult result;
	u32 selected = (u32)sending.size();
	s16 new_nearest = -1;
	bool walked_to_the_end = true;
	for (s16 d = 0; d <= d_max && walked_to_the_end; d++) {
		std::list<v3s16> shell;
		getFacePositions(shell, d);
		const u32 limit = d <= 1 ? setting_max : max_sends;
		for (const v3s16 &offset : shell) {
			const v3s16 p = center + offset;
			if (selected >= limit) {
				walked_to_the_end = false;
				break;
			}
			if (sent.count(p) || overGenerationLimit(p) || sending.count(p))
				continue;
			const bool generate = d <= d_max_gen && std::abs(p.Y - center.Y) <= d_max_gen / 2;
			MapBlock *block = map.getBlockNoCreateNoEx(p);
			if (!generate && block != nullptr && block->isDummy())
				continue;
			if (new_nearest == -1 || new_nearest > d)
				new_nearest = d;
			if (block == nullptr || block->isDummy())
				continue;
			result.chosen.push_back({d, p});
			selected++;
		}
	}
	result.next_start = new_nearest;
	if (new_nearest == -1)
		result.next_start = walked_to_the_end ? d_max + 1 : 0;
	return result;
}

v3s16 randomOffset(std::mt19937 &rng, s16 d)
{
	std::uniform_int_distribution<int> coordinate(-d, d);
	return v3s16(coordinate(rng), coordinate(rng), coordinate(rng));
}

TEST(RemoteClientSearch, ChoosesAsThePlainSearchDoes)
{
	set_default_settings();
	const s16 d_max = 5;
	const s16 d_max_gen = 4;
	g_settings.set("max_block_send_distance", std::to_string(d_max));
	g_settings.set("max_block_generate_distance", std::to_string(d_max_gen));
	std::mt19937 rng(18);
	for (int round = 0; round < 60; round++) {
		SCOPED_TRACE(round);
		std::uniform_real_distribution<double> chance(0, 1);
		const double loaded_share = chance(rng);
		const double sent_share = chance(rng);
		const u32 setting_max = 1 + rng() % 6;
		g_settings.set("max_simultaneous_block_sends_per_client", std::to_string(setting_max));

		TestMap *map = new TestMap();
		std::ostringstream dummyout;
		Environment env(map, dummyout);
		// Near the generation limit now and then, so that positions past it
		// come up.
		const v3s16 center = round % 10 == 0
					     ? v3s16(MAP_GENERATION_LIMIT - 2, 0, 0)
					     : randomOffset(rng, 20);
		Player *player = new ServerRemotePlayer();
		player->peer_id = PEER;
		player->setPosition(intToFloat(center * MAP_BLOCKSIZE + v3s16(8, 8, 8)));
		env.addPlayer(player);

		std::set<v3s16> sent, sending;
		RemoteClient client(PEER);
		for (s16 x = -d_max; x <= d_max; x++)
			for (s16 y = -d_max; y <= d_max; y++)
				for (s16 z = -d_max; z <= d_max; z++) {
					const v3s16 p = center + v3s16(x, y, z);
					if (overGenerationLimit(p))
						continue;
					const double roll = chance(rng);
					if (roll < loaded_share * 0.9)
						map->addBlock(p);
					else if (roll < loaded_share)
						map->addDummyBlock(p);
					if (chance(rng) < sent_share) {
						client.SentBlock(p);
						client.GotBlock(p);
						sent.insert(p);
					}
				}
		const u32 in_flight = rng() % setting_max;
		for (int attempt = 0; attempt < 100 && sending.size() < in_flight; attempt++) {
			const v3s16 p = center + randomOffset(rng, d_max);
			if (sent.count(p) || sending.count(p))
				continue;
			client.SentBlock(p);
			sending.insert(p);
		}
		const bool building = round % 4 == 3;
		if (building)
			client.m_time_from_building.set(0);

		// The client's emerge slot is taken by a block far away.
		BlockEmergeQueue queue;
		queue.addBlock(PEER, center + v3s16(100, 0, 0), 0);
		EmergeThread emerge_thread(nullptr);
		std::atomic<u32> block_changes{0};
		ClientWorld world{env, queue, emerge_thread, block_changes};
		std::vector<PrioritySortedBlockTransfer> dest;
		client.GetNextBlocks(world, 0.1f, dest);

		const SearchResult expected = referenceSearch(*map, sent, sending, center,
				setting_max, building ? 0 : setting_max, d_max, d_max_gen);
		ASSERT_EQ(dest.size(), expected.chosen.size());
		for (size_t i = 0; i < dest.size(); i++) {
			EXPECT_EQ(dest[i].pos, expected.chosen[i].second);
			EXPECT_EQ(dest[i].priority, expected.chosen[i].first);
		}
		EXPECT_EQ(client.getSendState().nearest_unsent_d, expected.next_start);
		EXPECT_EQ(queue.size(), 1u);
	}
}

} // namespace
