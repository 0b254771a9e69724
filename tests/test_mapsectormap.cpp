// The map's sector table against the plain ordered map it indexes, on
// seeded random insertions, replacements and erasures: lookups through the
// index, order and the walk from a position must be the same.
#include "mapsectormap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "mapsector.h"
#include "testmap.h"

namespace
{
using Plain = std::map<v2s16, MapSector *>;

void expectSameTable(MapSectorMap &table, const Plain &plain)
{
	ASSERT_EQ(table.size(), plain.size());
	auto it = table.begin();
	for (const auto &entry : plain) {
		ASSERT_EQ(it->first, entry.first);
		ASSERT_EQ(it->second.get(), entry.second);
		++it;
	}
}
} // namespace

TEST(MapSectorMap, SeededChangesKeepItTheOrderedMapItIndexes)
{
	struct Case {
		const char *name;
		unsigned seed;
		s16 spread; // sector positions from -spread to spread
		s16 x_stride; // X is a multiple of it
	};
	const Case cases[] = {
		{"crowded", 1, 3, 1},
		{"around the origin", 2, 40, 1},
		{"to the ends of the coordinates", 3, 32767, 1},
		{"columns far apart, sharing their first places in the index", 4, 31, 1024},
	};
	TestMap parent;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::mt19937 random(c.seed);
		std::uniform_int_distribution<int> coordinate(-c.spread, c.spread);
		std::uniform_int_distribution<int> action(0, 9);
		auto position = [&]() {
			return v2s16((s16)(coordinate(random) * c.x_stride), coordinate(random));
		};
		MapSectorMap table;
		Plain plain;
		for (int round = 0; round < 20000; round++) {
			const v2s16 p = position();
			const int what = action(random);
			if (what < 4) {
				// In place of any sector there.
				auto sector = std::make_unique<ServerMapSector>(&parent, p, 0);
				plain[p] = sector.get();
				table[p] = std::move(sector);
			} else if (what < 7) {
				auto it = table.find(p);
				ASSERT_EQ(it != table.end(), plain.count(p) != 0);
				if (it != table.end()) {
					table.erase(it);
					plain.erase(p);
				}
			} else {
				auto expected = plain.find(p);
				ASSERT_EQ(table.get(p), expected == plain.end() ? nullptr : expected->second);
				auto after = table.lower_bound(p);
				auto expected_after = plain.lower_bound(p);
				ASSERT_EQ(after == table.end(), expected_after == plain.end());
				if (after != table.end()) {
					ASSERT_EQ(after->first, expected_after->first);
				}
			}
		}
		expectSameTable(table, plain);
		for (const auto &entry : plain) {
			ASSERT_EQ(table.get(entry.first), entry.second);
			ASSERT_EQ(table.find(entry.first)->second.get(), entry.second);
		}
		table.clear();
		EXPECT_TRUE(table.empty());
		for (const auto &entry : plain)
			ASSERT_EQ(table.get(entry.first), nullptr);
	}
}

TEST(MapSectorMap, ErasingTheLastSectorEmptiesTheIndex)
{
	TestMap parent;
	MapSectorMap table;
	table[v2s16(4, -2)] = std::make_unique<ServerMapSector>(&parent, v2s16(4, -2), 0);
	ASSERT_NE(table.get(v2s16(4, -2)), nullptr);
	EXPECT_EQ(table.get(v2s16(-2, 4)), nullptr);
	EXPECT_EQ(table.erase(table.find(v2s16(4, -2))), table.end());
	EXPECT_EQ(table.get(v2s16(4, -2)), nullptr);
	EXPECT_TRUE(table.empty());
}
