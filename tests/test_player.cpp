/*
 * Checks the starting state of a ServerRemotePlayer, the length limit on its name, and how
 * accelerate() moves the X and Z speed towards a target by a bounded step. Every test, and every
 * accelerate case, makes a new player, so nothing carries over.
 */
#include "player.h"

#include <gtest/gtest.h>

#include <string>

TEST(Player, StartsWithDefaultsAndThreeLists)
{
	ServerRemotePlayer player;
	EXPECT_STREQ(player.getName(), "<not set>");
	EXPECT_EQ(player.peer_id, 0);
	EXPECT_EQ(player.getPosition(), v3f(0, 0, 0));
	EXPECT_EQ(player.m_speed, v3f(0, 0, 0));
	EXPECT_FALSE(player.isLocal());

	std::ostringstream os;
	player.inventory.serialize(os);
	std::string text = os.str();
	size_t main = text.find("List main 32\n");
	size_t craft = text.find("List craft 9\n");
	size_t result = text.find("List craftresult 1\n");
	ASSERT_NE(main, std::string::npos);
	ASSERT_NE(craft, std::string::npos);
	ASSERT_NE(result, std::string::npos);
	EXPECT_LT(main, craft);
	EXPECT_LT(craft, result);
}

TEST(Player, NameIsCutToNineteenCharacters)
{
	ServerRemotePlayer player;
	player.updateName("abcdefghijklmnopqrstuvwxy");
	// Of the 25 letters a to y, the first 19 stay, a to s.
	EXPECT_STREQ(player.getName(), "abcdefghijklmnopqrs");
	player.updateName("Ann");
	EXPECT_STREQ(player.getName(), "Ann");
	player.updateName("");
	EXPECT_STREQ(player.getName(), "");
}

TEST(Player, AccelerateStepsTowardsTheTarget)
{
	struct Case {
		f32 speed, target, max_increase, expected;
	};
	// A step never passes the target: 9 towards 10 by at most 3 ends at 10, not 12.
	const Case cases[] = {
		{0, 10, 3, 3},
		{9, 10, 3, 10},
		{10, 0, 3, 7},
		{-1, 0, 3, 0},
		{5, 5, 0, 5},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.speed << " -> " << c.target);
		ServerRemotePlayer player;
		// Y starts away from its target of 0, so a step wrongly applied to it would show, for
		// example as 39.
		player.m_speed = v3f(c.speed, 42, c.speed);
		player.accelerate(v3f(c.target, 0, c.target), c.max_increase);
		EXPECT_FLOAT_EQ(player.m_speed.X, c.expected);
		EXPECT_FLOAT_EQ(player.m_speed.Z, c.expected);
		EXPECT_FLOAT_EQ(player.m_speed.Y, 42) << "Y is left alone";
	}
}
