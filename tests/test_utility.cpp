#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "utility.h"

TEST(ByteHelpers, ReadKnownBytes)
{
	const u8 u16_bytes[] = {0x12, 0x34};
	const u8 s16_bytes[] = {0xff, 0xfe};
	const u8 v3_bytes[] = {0x00, 0x01, 0xff, 0xff, 0x80, 0x00};
	EXPECT_EQ(readU16(u16_bytes), 0x1234);
	EXPECT_EQ(readS16(s16_bytes), -2);
	// The last pair, 0x80 0x00, is the lowest 16-bit value, -32768.
	EXPECT_EQ(readV3S16(v3_bytes), v3s16(1, -1, -32768));
}

TEST(ByteHelpers, WritesAreBigEndianAndRoundTrip)
{
	// Twelve bytes hold the largest value written here, three 32-bit coordinates.
	u8 bytes[12];
	writeU32(bytes, 0x01020304);
	EXPECT_EQ(bytes[0], 1);
	EXPECT_EQ(bytes[3], 4);
	writeS32(bytes, -2);
	EXPECT_EQ(readS32(bytes), -2);
	// In 32 bits -2 is 0xfffffffe, and its highest byte comes first.
	EXPECT_EQ(bytes[0], 0xff);
	writeV3S32(bytes, v3s32(-100, 2000000, 7));
	EXPECT_EQ(readV3S32(bytes), v3s32(-100, 2000000, 7));
	writeS16(bytes, -32768);
	EXPECT_EQ(bytes[0], 0x80);
	EXPECT_EQ(bytes[1], 0x00);
}

struct CountedElement {
	static int destroyed;
	~CountedElement() { destroyed++; }
};
int CountedElement::destroyed = 0;

TEST(SharedBuffer, FreesOnceAtLastShare)
{
	CountedElement::destroyed = 0;
	{
		SharedBuffer<CountedElement> first(3);
		{
			SharedBuffer<CountedElement> second(first);
			SharedBuffer<CountedElement> third(4);
			// Gives up the only share of third's own array, so its four elements are destroyed at
			// once.
			third = second;
			EXPECT_EQ(CountedElement::destroyed, 4); // third's own array
			SharedBuffer<CountedElement> &alias = third;
			// Assigning a buffer to itself must not free the array it still shares; the count
			// stays at 4.
			third = alias;
		}
		EXPECT_EQ(CountedElement::destroyed, 4);
	}
	// The three shared elements are added once, although three buffers held them: 4 + 3 = 7.
	EXPECT_EQ(CountedElement::destroyed, 7);
}

TEST(SharedBuffer, CopiesForeignStorage)
{
	u8 source[3] = {1, 2, 3};
	SharedBuffer<u8> buffer(source, 3);
	source[0] = 9;
	EXPECT_EQ(buffer[0], 1);
	EXPECT_EQ(buffer.getSize(), 3u);
	EXPECT_NE(*buffer, source);
}

TEST(MutexedVariable, UpdateChangesInPlaceAndReturnsWhatTheChangeReturns)
{
	MutexedVariable<u32> value(5);
	EXPECT_EQ(value.update([](u32 &v) { return v += 2; }), 7u);
	EXPECT_EQ(value.get(), 7u);
	value.set(1);
	EXPECT_EQ(value.get(), 1u);
}

TEST(TimeTaker, AccumulatorTakesTheTimeAndSecondStopIsZero)
{
	// Starts at 1000 to show that time is added to the total, not written over it. The elapsed
	// time may be 0 ms, hence "at least" below.
	u32 total = 1000;
	testing::internal::CaptureStdout();
	{
		TimeTaker timer("quiet", &total);
		timer.stop();
		EXPECT_EQ(timer.stop(), 0u);
	}
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_GE(total, 1000u);
}

TEST(TimeTaker, ReportsWithoutAccumulatorAtScopeEnd)
{
	testing::internal::CaptureStdout();
	{
		TimeTaker timer("loud");
	}
	std::string out = testing::internal::GetCapturedStdout();
	// The measured number varies, so only the start and the end of the line are checked.
	EXPECT_EQ(out.rfind("loud took ", 0), 0u) << out;
	EXPECT_EQ(out.substr(out.size() - 3), "ms\n");
}

TEST(Strings, TrimLowercaseIsYes)
{
	EXPECT_EQ(trim(""), "");
	EXPECT_EQ(trim("   "), "");
	EXPECT_EQ(trim("\t a b \r\n"), "a b");
	EXPECT_EQ(lowercase("Foo bAR"), "foo bar");
	// Bytes outside ASCII pass through unchanged; only the Z is lowered.
	EXPECT_EQ(lowercase("\xc3\x84Z"), "\xc3\x84z");

	struct Case { const char *text; bool yes; };
	const Case cases[] = {
		{"YeS", true}, {" yes ", true}, {"y", true}, {"TRUE", true},
		{"", false}, {"FAlse", false}, {"yess", false}, {"1", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(is_yes(c.text), c.yes);
	}
}

TEST(Strings, WideConversionsRoundTripAscii)
{
	EXPECT_EQ(narrow_to_wide("hello"), L"hello");
	EXPECT_EQ(wide_to_narrow(L"hello"), "hello");
	EXPECT_EQ(narrow_to_wide(""), L"");
}

TEST(Geometry, NodeBlockPosRoundsDown)
{
	struct Case { v3s16 node; v3s16 block; };
	// Blocks are 16 nodes wide and division rounds down, not towards zero: -1 is in block -1 and
	// -17 in block -2.
	const Case cases[] = {
		{v3s16(-1, 0, 16), v3s16(-1, 0, 1)},
		{v3s16(-32768, 32767, 0), v3s16(-2048, 2047, 0)},
		{v3s16(-16, -17, 15), v3s16(-1, -2, 0)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(getNodeBlockPos(c.node), c.block);
}

TEST(Geometry, PackDirAndWrapDegrees)
{
	EXPECT_EQ(packDir(v3s16(0, 0, 0)), 0);
	// Each axis has two bits, one for a positive and one for a negative value: 1 and 2 for X, 4
	// and 8 for Y, 16 and 32 for Z. Here 2 + 4 + 16 = 22; only the sign counts, not the size.
	EXPECT_EQ(packDir(v3s16(-1, 1, 1)), 22);
	EXPECT_EQ(packDir(v3s16(5, -3, -9)), 1 + 8 + 32);
	struct Case { f32 in; f32 out; };
	// The result keeps the sign of the input: -365.5 becomes -5.5, not 354.5.
	const Case cases[] = {{100.0f, 100.0f}, {720.5f, 0.5f}, {-365.5f, -5.5f}, {-0.5f, -0.5f}};
	for (const Case &c : cases)
		EXPECT_NEAR(wrapDegrees(c.in), c.out, 0.001f) << c.in;
}

TEST(Geometry, FloatToIntAndBack)
{
	// A node is 10 units wide with its centre on a multiple of 10, so the change from node 0 to 1
	// lies at 5.
	EXPECT_EQ(floatToInt(v3f(4.9f, 5.1f, -4.9f)), v3s16(0, 1, 0));
	EXPECT_EQ(floatToInt(v3f(-5.1f, -15.1f, 0)), v3s16(-1, -2, 0));
	// Values out of range stop at the 16-bit limits, and NaN gives the lowest one.
	EXPECT_EQ(floatToInt(v3f(1e9f, -1e9f, NAN)), v3s16(32767, -32768, -32768));
	EXPECT_EQ(intToFloat(v3s16(1, -2, 3)), v3f(10, -20, 30));
}

TEST(Geometry, FacePositionsCoverTheShellOnce)
{
	for (u16 d = 0; d <= 4; d++) {
		SCOPED_TRACE(d);
		std::list<v3s16> list;
		getFacePositions(list, d);
		// A shell is a cube minus the next smaller one: 27 - 1 = 26 for d = 1, 125 - 27 = 98 for d
		// = 2. For d = 0 the formula would give 2, so that case is set by hand.
		size_t expected = d == 0 ? 1 : (size_t)(pow(2 * d + 1, 3) - pow(2 * d - 1, 3));
		EXPECT_EQ(list.size(), expected);
		std::set<v3s16> unique(list.begin(), list.end());
		EXPECT_EQ(unique.size(), list.size());
		for (v3s16 p : list) {
			int largest = std::max({abs(p.X), abs(p.Y), abs(p.Z)});
			EXPECT_EQ(largest, d);
		}
	}
}

TEST(Geometry, FacePositionsOrder)
{
	std::list<v3s16> one;
	getFacePositions(one, 1);
	// The order is part of the contract: at distance 1 it begins straight up, has straight down in
	// sixth place and ends with a corner.
	EXPECT_EQ(one.front(), v3s16(0, 1, 0));
	EXPECT_EQ(*std::next(one.begin(), 5), v3s16(0, -1, 0));
	EXPECT_EQ(one.back(), v3s16(1, -1, -1));

	std::list<v3s16> two;
	getFacePositions(two, 2);
	std::vector<v3s16> order(two.begin(), two.end());
	EXPECT_EQ(order[0], v3s16(2, 0, -2));
	EXPECT_EQ(order[1], v3s16(-2, 0, -2));
	EXPECT_EQ(order[10], v3s16(-1, 0, 2));
	// y = 1 starts after the middle layer's 10 + 6 positions.
	EXPECT_EQ(order[16], v3s16(2, 1, -2));
	EXPECT_EQ(order[17], v3s16(-2, 1, -2));
	EXPECT_EQ(order[18], v3s16(2, -1, -2));
	EXPECT_EQ(order[order.size() - 2], v3s16(2, -2, 2));
	EXPECT_EQ(order.back(), v3s16(2, 2, 2));
}

TEST(Geometry, TwentySixDirsFacesEdgesCorners)
{
	for (int i = 0; i < 26; i++) {
		v3s16 d = g_26dirs[i];
		int nonzero = (d.X != 0) + (d.Y != 0) + (d.Z != 0);
		// Six faces, then twelve edges, then eight corners.
		int expected = i < 6 ? 1 : i < 18 ? 2 : 3;
		EXPECT_EQ(nonzero, expected) << i;
	}
	EXPECT_EQ(g_26dirs[0], v3s16(0, 0, 1));
	EXPECT_EQ(g_26dirs[13], v3s16(1, 0, -1));
	EXPECT_EQ(g_26dirs[25], v3s16(1, -1, -1));
}

TEST(Ordering, PositionsSortXThenYThenZ)
{
	std::set<v3s16> set = {v3s16(0, 0, 1), v3s16(-1, 5, 5), v3s16(0, -1, 9), v3s16(0, 0, -3)};
	std::vector<v3s16> order(set.begin(), set.end());
	EXPECT_EQ(order[0], v3s16(-1, 5, 5));
	EXPECT_EQ(order[1], v3s16(0, -1, 9));
	EXPECT_EQ(order[2], v3s16(0, 0, -3));
	EXPECT_EQ(order[3], v3s16(0, 0, 1));
}

TEST(Time, TimestampFormat)
{
	std::string stamp = getTimestamp();
	ASSERT_EQ(stamp.size(), 8u);
	EXPECT_EQ(stamp[2], ':');
	EXPECT_EQ(stamp[5], ':');
}
