/*
 * Pins down how a map node packs its data and how light levels are computed, mostly through tables
 * of inputs and expected results. Content sits in d, two four-bit light levels share param, and
 * pressure is a third byte that is serialized from version 10 on. The meaning of param depends on
 * the content, so the light tests choose their material with care. Expected values are largely
 * literals, so a change to the content properties, tiles or byte format has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "exceptions.h"
#include "light.h"
#include "mapnode.h"

TEST(MapNode, DefaultIsDarkAir)
{
	MapNode n;
	EXPECT_EQ(n.d, CONTENT_AIR);
	EXPECT_EQ(n.param, 0);
	EXPECT_EQ(n.pressure, 0);
	EXPECT_EQ(n.getLight(LIGHTBANK_DAY), 0);
	EXPECT_EQ(n.getLight(LIGHTBANK_NIGHT), 0);
	MapNode stone(CONTENT_STONE);
	EXPECT_EQ(stone.param, 0);
	EXPECT_EQ(stone.pressure, 0);
}

TEST(MapNode, ContentPredicates)
{
	// light, sunlight, source, diggable, buildable to, ground
	struct Case { u8 content; bool light; bool sun; u8 source; bool dig; bool build; bool ground; };
	// Some rows are easy to get wrong: air counts as ground while tree does not, and water passes
	// light but not sunlight.
	const Case cases[] = {
		{CONTENT_STONE, false, false, 0, true, false, true},
		{CONTENT_GRASS, false, false, 0, true, false, true},
		{CONTENT_WATER, true, false, 0, false, true, false},
		{CONTENT_TORCH, true, true, 14, true, false, false},
		{CONTENT_TREE, false, false, 0, true, false, false},
		{CONTENT_LEAVES, false, false, 0, true, false, false},
		{CONTENT_GRASS_FOOTSTEPS, false, false, 0, true, false, true},
		{CONTENT_MESE, false, false, 0, true, false, true},
		{CONTENT_MUD, false, false, 0, true, false, true},
		{CONTENT_OCEAN, true, false, 0, false, true, false},
		{CONTENT_CLOUD, false, false, 0, true, false, false},
		{CONTENT_COALSTONE, false, false, 0, true, false, true},
		{CONTENT_WOOD, false, false, 0, true, false, true},
		{CONTENT_AIR, true, true, 0, false, true, true},
		{CONTENT_IGNORE, false, false, 0, true, false, true},
	};
	for (const Case &c : cases) {
		// A u8 would print as a character, so it is cast to show the number.
		SCOPED_TRACE((int)c.content);
		EXPECT_EQ(light_propagates(c.content), c.light);
		EXPECT_EQ(sunlight_propagates(c.content), c.sun);
		EXPECT_EQ(light_source(c.content), c.source);
		EXPECT_EQ(content_diggable(c.content), c.dig);
		EXPECT_EQ(content_buildable_to(c.content), c.build);
		EXPECT_EQ(is_ground_content(c.content), c.ground);
	}
}

TEST(MapNode, LightBanksShareParam)
{
	// Day is the low half and night the high half: setting night to 9 turns 0x05 into 0x95 and
	// leaves day at 5.
	MapNode air(CONTENT_AIR, 0x05);
	air.setLight(LIGHTBANK_NIGHT, 9);
	EXPECT_EQ(air.param, 0x95);
	air.setLight(LIGHTBANK_DAY, LIGHT_SUN);
	EXPECT_EQ(air.param, 0x9f);
	EXPECT_EQ(air.getLight(LIGHTBANK_DAY), 15);
	EXPECT_EQ(air.getLight(LIGHTBANK_NIGHT), 9);
	air.setLight(LIGHTBANK_NIGHT, 0x13); // only the low four bits are kept
	EXPECT_EQ(air.param, 0x3f);

	MapNode water(CONTENT_WATER);
	water.setLight(LIGHTBANK_DAY, 7);
	EXPECT_EQ(water.getLight(LIGHTBANK_DAY), 7);
}

TEST(MapNode, SolidContentKeepsParam)
{
	// Read as light, 0xa7 would be day 7 and night 10; stone passes no light, so writes are
	// ignored and reads give 0.
	MapNode stone(CONTENT_STONE, 0xa7);
	stone.setLight(LIGHTBANK_DAY, 3);
	stone.setLight(LIGHTBANK_NIGHT, 3);
	EXPECT_EQ(stone.param, 0xa7);
	EXPECT_EQ(stone.getLight(LIGHTBANK_DAY), 0);
	EXPECT_EQ(stone.getLight(LIGHTBANK_NIGHT), 0);
}

TEST(MapNode, TorchReadsAtLeastItsOwnLight)
{
	MapNode torch(CONTENT_TORCH);
	EXPECT_EQ(torch.getLight(LIGHTBANK_DAY), 14);
	EXPECT_EQ(torch.getLight(LIGHTBANK_NIGHT), 14);
	// The reading is the larger of stored and own light: a stored 3 still reads 14, while 15 reads
	// 15.
	torch.setLight(LIGHTBANK_DAY, 3);
	EXPECT_EQ(torch.getLight(LIGHTBANK_DAY), 14);
	torch.setLight(LIGHTBANK_DAY, LIGHT_SUN);
	EXPECT_EQ(torch.getLight(LIGHTBANK_DAY), 15);
}

TEST(MapNode, LightBlend)
{
	struct Case { u8 day; u8 night; u32 factor; u8 blend; };
	// The blend is a mean weighted in thousandths: 9 and 14 at 999 give (8991 + 14) / 1000, cut to
	// 9. Uncapped, 14 and 2 at 5000 would come to 62.
	const Case cases[] = {
		{15, 0, 1000, 15},
		{14, 0, 1000, 14},
		{15, 4, 0, 4},
		{10, 4, 0, 4},
		{10, 4, 500, 7},
		{15, 3, 500, 9},
		{9, 14, 999, 9},  // rounds down
		{15, 14, 5000, 15}, // past full day counts as full day
		{14, 2, 5000, 14},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.day << "/" << (int)c.night << " at " << c.factor);
		// The default node is air, which accepts both light levels; on stone they would be
		// dropped.
		MapNode n;
		n.setLight(LIGHTBANK_DAY, c.day);
		n.setLight(LIGHTBANK_NIGHT, c.night);
		EXPECT_EQ(n.getLightBlend(c.factor), c.blend);
	}
}

TEST(MapNode, SerializedBytesByVersion)
{
	struct Case { u8 version; u32 length; };
	// Versions 2 and 11 are the ends of the accepted range, and 9 and 10 lie on either side of the
	// change in length.
	const Case cases[] = {{2, 2}, {9, 2}, {10, 3}, {11, 3}};
	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.version);
		ASSERT_EQ(MapNode::serializedLength(c.version), c.length);
		// The filler reveals writes past the serialized length: byte 2 must survive in the
		// two-byte format, byte 3 in both.
		u8 bytes[4] = {0xee, 0xee, 0xee, 0xee};
		MapNode(CONTENT_WATER, 0x3c, 7).serialize(bytes, c.version);
		EXPECT_EQ(bytes[0], CONTENT_WATER);
		EXPECT_EQ(bytes[1], 0x3c);
		EXPECT_EQ(bytes[2], c.length == 3 ? 7 : 0xee);
		EXPECT_EQ(bytes[3], 0xee);

		// A two-byte record carries no pressure, so the 42 already in the node must remain after
		// reading.
		MapNode read(CONTENT_AIR, 0, 42);
		const u8 source[3] = {CONTENT_MUD, 0x12, 5};
		read.deSerialize(source, c.version);
		EXPECT_EQ(read, MapNode(CONTENT_MUD, 0x12, c.length == 3 ? 5 : 42));
	}
}

TEST(MapNode, UnsupportedVersionsAreRefused)
{
	// 1 and 12 lie just outside the accepted range, 0 and 255 at the limits of u8.
	for (u8 version : {0, 1, 12, 255}) {
		SCOPED_TRACE((int)version);
		u8 bytes[3] = {};
		MapNode n;
		EXPECT_THROW(MapNode::serializedLength(version), VersionMismatchException);
		EXPECT_THROW(n.serialize(bytes, version), VersionMismatchException);
		// EXPECT_THROW checks only the type, so the message is compared by catching the exception
		// by hand.
		try {
			n.deSerialize(bytes, version);
			ADD_FAILURE() << "no exception";
		} catch (VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
		}
	}
}

TEST(MapNode, ContentTables)
{
	EXPECT_STREQ(g_content_inventory_textures[CONTENT_STONE], "../data/stone.png");
	EXPECT_STREQ(g_content_inventory_textures[CONTENT_TORCH], "../data/torch_on_floor.png");
	EXPECT_STREQ(g_content_inventory_textures[CONTENT_OCEAN], "../data/water.png");
	EXPECT_STREQ(g_content_inventory_textures[CONTENT_WOOD], "../data/wood.png");
	// The first two faces have their own entries and the other four share one tile.
	const u16 grass[6] = {3, 8, 10, 10, 10, 10};
	const u16 tree[6] = {9, 9, 4, 4, 4, 4};
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(g_content_tiles[CONTENT_GRASS][i], grass[i]);
		EXPECT_EQ(g_content_tiles[CONTENT_TREE][i], tree[i]);
		EXPECT_EQ(g_content_tiles[CONTENT_TORCH][i], 0);
		EXPECT_EQ(g_content_tiles[CONTENT_WOOD][i], 13);
	}
}

TEST(Light, DiminishAndUndiminish)
{
	struct Case { u8 level; u8 diminished; u8 undiminished; };
	// Undiminish does not always reverse diminish: 15 drops two steps to 13, which goes back up
	// only to 14.
	const Case cases[] = {
		{0, 0, 0}, {1, 0, 2}, {7, 6, 8}, {13, 12, 14}, {14, 13, 14}, {15, 13, 16},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.level);
		EXPECT_EQ(diminish_light(c.level), c.diminished);
		EXPECT_EQ(undiminish_light(c.level), c.undiminished);
	}
}

TEST(Light, DecodeTableFollowsThreeQuarterSteps)
{
	// Zero is checked apart because the formula below would give 5 for it.
	EXPECT_EQ(light_decode_table[0], 0);
	for (int i = 1; i <= LIGHT_MAX; i++) {
		SCOPED_TRACE(i);
		// Entry 14 is 255 and each step down keeps three quarters: 13 gives 191.25, rounded to
		// 191.
		EXPECT_EQ(light_decode_table[i], (u8)std::lround(255 * std::pow(0.75, 14 - i)));
	}
}
