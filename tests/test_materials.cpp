/*
 * Checks the dig times and tool wear that initializeMaterialProperties() puts in the global table,
 * looked up by content and tool name, and the MaterialProperties object that holds one entry per
 * tool. The fixture fills the table once, before its first test. The death test stands outside the
 * fixture because it needs a process where the table was never filled.
 */
#include <gtest/gtest.h>

#include "mapnode.h"
#include "materials.h"

namespace
{

class Materials : public testing::Test
{
protected:
	static void SetUpTestSuite() { initializeMaterialProperties(); }
};

} // namespace

TEST_F(Materials, TableAsDesigned)
{
	struct Case { u8 content; const char *tool; bool diggable; f32 time; u16 wear; };
	// Mese and coalstone rows are the stone rows scaled by 0.5 and 1.5. Wear is cut to an integer
	// only after scaling: 65535 / 20 * 1.5 = 4915.1 gives 4915, while scaling the already cut 3276
	// would give 4914.
	const Case cases[] = {
		{CONTENT_STONE, "", true, 15.0f, 0},
		{CONTENT_STONE, "WPick", true, 2.0f, 3276},
		{CONTENT_STONE, "STPick", true, 1.0f, 1310},
		{CONTENT_STONE, "MesePick", true, 0.0f, 3276},
		{CONTENT_STONE, "NoSuchTool", true, 15.0f, 0},
		{CONTENT_MESE, "", true, 7.5f, 0},
		{CONTENT_MESE, "WPick", true, 1.0f, 1638},
		{CONTENT_MESE, "STPick", true, 0.5f, 655},
		{CONTENT_COALSTONE, "", true, 22.5f, 0},
		{CONTENT_COALSTONE, "WPick", true, 3.0f, 4915},
		{CONTENT_COALSTONE, "STPick", true, 1.5f, 1966},
		{CONTENT_GRASS, "WPick", true, 0.5f, 0},
		{CONTENT_LEAVES, "", true, 0.5f, 0},
		{CONTENT_GRASS_FOOTSTEPS, "STPick", true, 0.5f, 0},
		{CONTENT_MUD, "", true, 0.5f, 0},
		{CONTENT_TORCH, "", true, 0.0f, 0},
		{CONTENT_TREE, "WPick", true, 1.5f, 0},
		{CONTENT_WOOD, "", true, 1.0f, 0},
		{CONTENT_WOOD, "MesePick", true, 0.0f, 3276},
		{CONTENT_WATER, "WPick", false, 0.0f, 0},
		{CONTENT_WATER, "MesePick", true, 0.0f, 3276},
		{CONTENT_OCEAN, "", false, 0.0f, 0},
		{CONTENT_CLOUD, "STPick", false, 0.0f, 0},
		{CONTENT_AIR, "MesePick", true, 0.0f, 3276},
		{200, "MesePick", true, 0.0f, 3276},
		{200, "", false, 0.0f, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.content << " " << c.tool);
		DiggingProperties p = getDiggingProperties(c.content, c.tool);
		EXPECT_EQ(p.diggable, c.diggable);
		EXPECT_FLOAT_EQ(p.time, c.time);
		EXPECT_EQ(p.wear, c.wear);
	}
}

TEST_F(Materials, SetOverwritesAndFallsBackToHand)
{
	MaterialProperties properties;
	// With no entry at all, not even the "" one for the hand, nothing can be dug.
	EXPECT_FALSE(properties.getDiggingProperties("WPick").diggable);
	properties.setDiggingProperties("", DiggingProperties(true, 4.0f, 1));
	EXPECT_FLOAT_EQ(properties.getDiggingProperties("WPick").time, 4.0f);
	properties.setDiggingProperties("WPick", DiggingProperties(true, 2.0f, 5));
	properties.setDiggingProperties("WPick", DiggingProperties(false, 3.0f, 6));
	// The tool's own entry wins even when it says not diggable; the hand entry, diggable in 4.0,
	// must not show through.
	DiggingProperties p = properties.getDiggingProperties("WPick");
	EXPECT_FALSE(p.diggable);
	EXPECT_FLOAT_EQ(p.time, 3.0f);
	EXPECT_EQ(p.wear, 6);
}

TEST(MaterialsDeathTest, LookupBeforeInitialisationIsAProgramError)
{
	// The threadsafe style runs the binary again for this test alone, so a table filled by the
	// Materials fixture in this process cannot keep the lookup from dying.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(getMaterialProperties(CONTENT_STONE), "g_material_properties_initialized");
}
