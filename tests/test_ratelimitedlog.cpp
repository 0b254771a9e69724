// The limit on lines outside senders can cause: per sender, per kind, per
// window, and the count of what was held back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ratelimitedlog.h"

TEST(RateLimitedLog, LimitsPerSenderAndPerKindWithinAWindow)
{
	// Two lines per sender and three in all per 10 s window.
	struct Case {
		u64 sender;
		f64 now;
		bool admitted;
		u64 left_out; // reported with an admitted line
	};
	const Case cases[] = {
		{1, 0.0, true, 0},
		{1, 1.0, true, 0},
		{1, 2.0, false, 0},  // third line about sender 1
		{2, 3.0, true, 1},   // reports the one held back
		{3, 4.0, false, 0},  // three in the window already
		{2, 9.9, false, 0},
		{1, 10.0, true, 2},  // a new window; two were held back
		{1, 10.5, true, 0},
		{1, 10.6, false, 0},
		{4, 30.0, true, 1},
	};
	RateLimitedLog log(2, 3, 10.0);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "sender " << c.sender << " at " << c.now);
		u64 left_out = 12345;
		EXPECT_EQ(log.admit(c.sender, c.now, left_out), c.admitted);
		if (c.admitted) {
			EXPECT_EQ(left_out, c.left_out);
		}
	}
}

TEST(RateLimitedLog, AFloodOfSendersLetsThroughOnlyTheKindsLimit)
{
	RateLimitedLog log(3, 10, 10.0);
	u32 admitted = 0;
	u64 reported = 0;
	// 100,000 lines from distinct senders over 100 s: ten windows.
	for (u32 i = 0; i < 100000; i++) {
		u64 left_out = 0;
		if (log.admit(i, i * 0.001, left_out)) {
			admitted++;
			reported += left_out;
		}
	}
	EXPECT_EQ(admitted, 100u);
	// Every line held back is reported by a later one, except those after
	// the last line let through.
	EXPECT_EQ(reported + admitted, 100000u - (10000u - 10u));
}

TEST(RateLimitedLog, LeftOutNote)
{
	EXPECT_EQ(RateLimitedLog::leftOutNote(0), "");
	EXPECT_EQ(RateLimitedLog::leftOutNote(7), " (7 similar lines left out)");
}

TEST(LimitedLine, EachKindHasItsOwnLimitAndAHeldBackLineWritesNothing)
{
	std::ostringstream out;
	for (int i = 0; i < 5; i++)
		limitedLine("test: kind of sender 1", 1, out) << "line " << i << " of sender " << 1;
	// Another kind is not held back by the first one's count.
	limitedLine("test: another kind", 1, out) << "other";
	limitedLine("test: kind of sender 1", 2, out) << "sender " << 2;
	EXPECT_EQ(out.str(), "line 0 of sender 1\n"
			     "line 1 of sender 1\n"
			     "line 2 of sender 1\n"
			     "other\n"
			     "sender 2 (2 similar lines left out)\n");
}

TEST(LimitedLine, ALineThatNamesNoSenderHasOneLimitForEveryone)
{
	std::ostringstream out;
	for (int i = 0; i < 12; i++)
		limitedLine("test: line without a sender", out) << i;
	std::string expected;
	for (int i = 0; i < 10; i++)
		expected += std::to_string(i) + "\n";
	EXPECT_EQ(out.str(), expected);
}
