// Which players a client hears of, against the plain reading: every player
// whose block lies within the distance on every axis, in their order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "playerinterest.h"

namespace
{
std::vector<u32> plainNear(const std::vector<PlayerPlace> &players, v3s16 block, s16 distance)
{
	std::vector<u32> near;
	for (u32 i = 0; i < players.size(); i++) {
		const v3s16 b = players[i].block;
		if (std::abs(b.X - block.X) <= distance && std::abs(b.Y - block.Y) <= distance &&
				std::abs(b.Z - block.Z) <= distance)
			near.push_back(i);
	}
	return near;
}
} // namespace

TEST(PlayerInterest, SeededCrowdsAreHeardAsThePlainReadingHearsThem)
{
	struct Case {
		const char *name;
		unsigned seed;
		u32 players;
		s16 spread; // blocks on every side of the origin
		s16 distance;
	};
	const Case cases[] = {
		{"one place", 1, 300, 0, 5},
		{"a crowd spread wide", 2, 1000, 200, 5},
		{"distance zero", 3, 400, 6, 0},
		{"distance one, across the origin", 4, 400, 3, 1},
		{"a wide distance", 5, 500, 40, 17},
		{"at the edges of the map", 6, 200, 2047, 5},
		{"a negative distance counts as zero", 7, 100, 2, -3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::mt19937 random(c.seed);
		std::uniform_int_distribution<int> coordinate(-c.spread, c.spread);
		std::vector<PlayerPlace> players;
		for (u32 i = 0; i < c.players; i++)
			players.push_back({(u16)(i + 2), v3s16(coordinate(random), coordinate(random) / 8,
								 coordinate(random))});
		PlayerInterest interest;
		interest.build(players, c.distance);
		const s16 distance = c.distance < 0 ? 0 : c.distance;
		std::vector<u32> near;
		for (u32 i = 0; i < c.players; i++) {
			interest.nearPlayerOf(players[i].peer_id, near);
			ASSERT_EQ(near, plainNear(players, players[i].block, distance)) << "player " << i;
			EXPECT_TRUE(std::binary_search(near.begin(), near.end(), i));
		}
		for (int probe = 0; probe < 50; probe++) {
			const v3s16 block(coordinate(random), coordinate(random), coordinate(random));
			interest.near(block, near);
			ASSERT_EQ(near, plainNear(players, block, distance));
		}
	}
}

TEST(PlayerInterest, APeerWithoutAPlayerHearsOfNobody)
{
	PlayerInterest interest;
	interest.build({{2, v3s16(0, 0, 0)}, {3, v3s16(1, 0, 0)}}, 5);
	std::vector<u32> near{7};
	interest.nearPlayerOf(9, near);
	EXPECT_TRUE(near.empty());
	interest.nearPlayerOf(3, near);
	EXPECT_EQ(near, (std::vector<u32>{0, 1}));
}
