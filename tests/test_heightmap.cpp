/*
 * Pins down terrain heights from single values to whole stored masters: grids of one cell, slopes,
 * the generators that feed them, console colours and the large map made of cells. A table-backed
 * owner stands in for the map around a grid, so tests see which reads and writes leave the grid,
 * and recording generators show the order of requests. Terrain depends on the C library's rand(),
 * a state shared by the whole process, so tests that check draws seed it right before a fill and
 * compare the next draw afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exceptions.h"
#include "heightmap.h"

namespace
{

// An owner backed by a table of heights: positions it lacks read as
// HEIGHT_NOT_FOUND. Writes are refused (as by a map without the sector)
// unless accept_writes is set; accepted writes are kept and recorded.
class TableHeightmap : public Heightmap
{
public:
	// The generate flag is ignored: the table makes no heights of its own, so a miss stays a miss.
	f32 getGroundHeight(v2s16 p, bool) override
	{
		auto it = heights.find(p);
		return it == heights.end() ? HEIGHT_NOT_FOUND : it->second;
	}
	void setGroundHeight(v2s16 p, f32 y, bool) override
	{
		// The refusal is an exception of the same type that a grid throws for a position outside
		// it, so a fill has to get past it by itself.
		if (!accept_writes)
			throw InvalidPositionException();
		heights[p] = y;
		writes.push_back(p);
	}

	std::map<v2s16, f32> heights;
	bool accept_writes = false;
	// Kept in order and with repeats, so its size counts writes, where heights would merge two
	// writes to one position.
	std::vector<v2s16> writes;
};

// A generator of a fixed function that records every position asked for.
class RecordingGenerator : public ValueGenerator
{
public:
	// The caller keeps the vector and must let it outlive the generator, which stores only the
	// pointer.
	RecordingGenerator(std::vector<v2s16> *calls, f32 (*function)(v2s16))
		: m_calls(calls), m_function(function)
	{
	}
	// Says constant whatever function is wrapped, and the text form below fits a function that
	// returns zero, so a master built on this does not survive a round trip through its stored
	// form.
	const char *getName() override { return "constant"; }
	f32 getValue(v2s16 p) override
	{
		m_calls->push_back(p);
		return m_function(p);
	}
	void serialize(std::ostream &os) override { os << "constant 0\n"; }

private:
	std::vector<v2s16> *m_calls;
	f32 (*m_function)(v2s16);
};

// The height a fill step makes of its average and one draw r: the offset
// randmax x (r x 2^-30 - 1) is added to the average before the sum is
// rounded to f32.
f32 stepHeight(f32 average, int r, f32 randmax)
{
	// 1073741824 is 2^30: a draw of 0 gives -randmax, 2^30 gives no offset, and 2^31 - 1 gives
	// just under +randmax. For average 10 and randmax 4, a draw of 1.5 x 2^30 gives 10 + 4 x 0.5 =
	// 12. The work is done in double and rounded once, since callers compare with exact equality.
	return (f32)((double)average + (double)randmax * ((double)r / 1073741824.0 - 1.0));
}

// Returns the first count values rand() gives after the seed. This uses the values up, so a caller
// seeds again before the code under test. If that code then makes n draws, the next rand() equals
// element n, which is why callers ask for one value more than they expect to be used.
std::vector<int> drawsAfterSeed(unsigned seed, int count)
{
	srand(seed);
	std::vector<int> draws;
	for (int i = 0; i < count; i++)
		draws.push_back(rand());
	return draws;
}

// The texts are, in order, the generators of the random range, of its factor per level and of the
// corner heights.
std::unique_ptr<UnlimitedHeightmap> newMaster(s16 blocksize, const char *randmax,
		const char *randfactor, const char *base)
{
	return std::make_unique<UnlimitedHeightmap>(blocksize, ValueGenerator::deSerialize(randmax),
			ValueGenerator::deSerialize(randfactor), ValueGenerator::deSerialize(base));
}

std::string serialized(UnlimitedHeightmap &master, u8 version)
{
	std::ostringstream os(std::ios::binary);
	master.serialize(os, version);
	return os.str();
}

std::unique_ptr<UnlimitedHeightmap> deserialized(const std::string &bytes)
{
	std::istringstream is(bytes, std::ios::binary);
	return std::unique_ptr<UnlimitedHeightmap>(UnlimitedHeightmap::deSerialize(is));
}

// Returns the text of a thrown BaseException. When nothing is thrown the result is a phrase no
// test expects, so the comparison with the expected message fails and shows why. Other exception
// types pass through to the test framework.
std::string messageOf(const std::function<void()> &action)
{
	try {
		action();
	} catch (BaseException &e) {
		return e.what();
	}
	return "(nothing thrown)";
}

std::string capturedStdout(const std::function<void()> &action)
{
	testing::internal::CaptureStdout();
	action();
	// Text still in the stdio buffer would miss the capture, so it is flushed before the capture
	// ends.
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

} // namespace

/*
	Fixed heightmaps
*/

TEST(FixedHeightmap, NewGridIsEmptyAndBounded)
{
	TableHeightmap owner;
	owner.heights[v2s16(9, 0)] = 5;
	// Block size 8 means 9 x 9 points, 0 to 8 on each axis, because both borders belong to the
	// grid. The owner's height at (9, 0) lies one step past it.
	FixedHeightmap hm(&owner, v2s16(0, 0), 8);
	for (s16 y = 0; y < 9; y++)
		for (s16 x = 0; x < 9; x++)
			EXPECT_EQ(hm.getGroundHeight(v2s16(x, y), false), HEIGHT_NOT_FOUND);
	// Outside the grid nothing is read, not even from the owner.
	EXPECT_EQ(hm.getGroundHeight(v2s16(9, 0), false), HEIGHT_NOT_FOUND);
	EXPECT_EQ(hm.getGroundHeight(v2s16(-1, 0), false), HEIGHT_NOT_FOUND);
	EXPECT_EQ(messageOf([&] { hm.setGroundHeight(v2s16(9, 0), 1, false); }),
			"Somebody tried to get/set something in a nonexistent position.");
	EXPECT_THROW(hm.setGroundHeight(v2s16(-1, 0), 1, false), InvalidPositionException);
	EXPECT_THROW(hm.setGroundHeight(v2s16(0, 9), 1, false), InvalidPositionException);
	hm.setGroundHeight(v2s16(8, 8), 3.5f, false);
	EXPECT_EQ(hm.getGroundHeight(v2s16(8, 8), false), 3.5f);
	EXPECT_TRUE(owner.writes.empty());
}

TEST(FixedHeightmap, SerializedLengthByVersion)
{
	for (u8 version = 2; version <= 11; version++) {
		SCOPED_TRACE((int)version);
		// Four bytes per point: 9 x 9 x 4 = 324, and 33 x 33 x 4 = 4356 for block size 32.
		EXPECT_EQ(FixedHeightmap::serializedLength(version, 8), 324u);
		EXPECT_EQ(FixedHeightmap::serializedLength(version, 32), 33u * 33u * 4u);
	}
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(0, 0), 8);
	u8 buffer[324] = {};
	// 1 and 12 lie right outside the supported range of 2 to 11; 0 and 255 are the ends of u8.
	for (u8 version : {0, 1, 12, 255}) {
		SCOPED_TRACE((int)version);
		EXPECT_EQ(messageOf([&] { FixedHeightmap::serializedLength(version, 8); }),
				"ERROR: FixedHeightmap format not supported");
		EXPECT_THROW(hm.serializedLength(version), VersionMismatchException);
		EXPECT_THROW(hm.serialize(buffer, version), VersionMismatchException);
		EXPECT_THROW(hm.deSerialize(buffer, version), VersionMismatchException);
	}
}

TEST(FixedHeightmap, StoredFormOfHeights)
{
	struct Case { f32 height; s32 stored; f32 read_back; };
	// Heights are stored as thousandths cut toward zero: 0.5678 becomes 567 and -0.0009 becomes 0.
	// Heights out of range are clamped, 5e9 to INT32_MAX and -5e6 to INT32_MIN + 1, because
	// INT32_MIN itself stands for no height.
	const Case cases[] = {
		{0.5678f, 567, 0.567f},
		{-0.0009f, 0, 0.0f},
		{-1.5f, -1500, -1.5f},
		{45.0f, 45000, 45.0f},
		{5e9f, INT32_MAX, INT32_MAX * 0.001f},
		{-5e6f, INT32_MIN + 1, (INT32_MIN + 1) * 0.001f},
		{HEIGHT_NOT_FOUND, INT32_MIN, HEIGHT_NOT_FOUND},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.height);
		EXPECT_EQ(heightToStored(c.height), c.stored);
		EXPECT_FLOAT_EQ(storedToHeight(c.stored), c.read_back);
	}
	// NaN compares false with every number, so a range check alone could let it through to the
	// integer conversion; it has to count as no height.
	EXPECT_EQ(heightToStored(std::nanf("")), INT32_MIN);
}

TEST(FixedHeightmap, RereadHeightsAreWrittenBackUnchanged)
{
	// The master heightmap is rewritten on every save: a height read back
	// from disk must store as the same number again, or terrain would sink
	// by 0.001 per save.
	for (s32 stored = -8000000; stored <= 8000000; stored += 7) {
		// The loop covers heights from -8000 to 8000. Below 8192 neighbouring f32 values are at
		// most 1/2048, about 0.0005, apart, so each thousandth still has a value of its own. The
		// stride of 7 shares no factor with 10, so every final digit turns up.
		s32 again = heightToStored(storedToHeight(stored));
		if (again != stored) {
			ADD_FAILURE() << stored << " became " << again;
			// One report is enough; a systematic error would otherwise print up to two million
			// lines.
			return;
		}
	}
}

TEST(FixedHeightmap, SerializeWritesBigEndianRowMajor)
{
	TableHeightmap owner;
	// Block size 1 gives 2 x 2 points. (1, 1) stays unset, so the last four bytes show the mark
	// for no height.
	FixedHeightmap hm(&owner, v2s16(0, 0), 1);
	hm.setGroundHeight(v2s16(0, 0), 1.0f, false);
	hm.setGroundHeight(v2s16(1, 0), -0.002f, false);
	hm.setGroundHeight(v2s16(0, 1), 7000.5f, false);
	u8 bytes[16];
	hm.serialize(bytes, 11);
	const u8 expected[16] = {
		0x00, 0x00, 0x03, 0xe8, // 1000
		0xff, 0xff, 0xff, 0xfe, // -2
		0x00, 0x6a, 0xd1, 0xb4, // 7000500
		0x80, 0x00, 0x00, 0x00, // no height
	};
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;

	FixedHeightmap copy(&owner, v2s16(0, 0), 1);
	// Written as version 11 and read as version 2: the layout of the heights is the same in both,
	// so the values must survive.
	copy.deSerialize(bytes, 2);
	EXPECT_FLOAT_EQ(copy.getGroundHeight(v2s16(0, 0), false), 1.0f);
	EXPECT_FLOAT_EQ(copy.getGroundHeight(v2s16(1, 0), false), -0.002f);
	EXPECT_FLOAT_EQ(copy.getGroundHeight(v2s16(0, 1), false), 7000.5f);
	EXPECT_EQ(copy.getGroundHeight(v2s16(1, 1), false), HEIGHT_NOT_FOUND);
}

TEST(FixedHeightmap, AveragesReadMissingPointsThroughTheOwner)
{
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(1, 2), 4); // local (x, y) = owner (x + 4, y + 8)
	hm.setGroundHeight(v2s16(2, 2), 1, false);
	hm.setGroundHeight(v2s16(0, 2), 3, false);
	owner.heights[v2s16(6, 12)] = 8;  // local (2, 4), missing here
	owner.heights[v2s16(7, 10)] = 11; // local (3, 2), which has a height here
	// The grid's own 5 at (3, 2) hides the owner's 11 there; were the owner asked first, the
	// average at distance 1 would be 11. At distance 2, (4, 2) and (2, 0) have no height anywhere
	// and do not count, so the sum is divided by 2.
	hm.setGroundHeight(v2s16(3, 2), 5, false);
	// Axis neighbours of (2, 2) at distance 1 and 2.
	EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(2, 2), 1), 5.0f);        // only (3, 2)
	EXPECT_FLOAT_EQ(hm.avgNeighbours(v2s16(2, 2), 2), (3 + 8) / 2.0f); // (0, 2) and owner's (2, 4)
	// Diagonals of (1, 3) at distance 1: (2, 4) from the owner, (0, 2) and
	// (2, 2) local, (0, 4) nowhere.
	EXPECT_FLOAT_EQ(hm.avgDiagNeighbours(v2s16(1, 3), 1), (8 + 3 + 1) / 3.0f);
}

TEST(FixedHeightmap, BlockSizeOneSetsCornersAndDrawsNothing)
{
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(0, 0), 1);
	// Corners go round the square, (0, 0), (size, 0), (size, size), (0, size), not row by row, so
	// 3 belongs to (1, 1) and 4 to (0, 1).
	f32 corners[4] = {1, 2, 3, 4};
	const int first_draw = drawsAfterSeed(77, 1)[0];
	srand(77);
	hm.generateContinued(10, 0.5f, corners);
	EXPECT_EQ(rand(), first_draw) << "no draws";
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0), false), 1);
	EXPECT_EQ(hm.getGroundHeight(v2s16(1, 0), false), 2);
	EXPECT_EQ(hm.getGroundHeight(v2s16(1, 1), false), 3);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 1), false), 4);
}

// Corners whose sums do not come out even, so that every rounding shows.
TEST(FixedHeightmap, BlockSizeTwoDrawsCentreThenEdgeMidpointsInOrder)
{
	const f32 a = 10.3f, b = 20.7f, c = 30.1f, d = 40.9f; // (0,0), (2,0), (2,2), (0,2)
	const f32 randmax = 4.7f;
	for (unsigned seed = 1; seed <= 40; seed++) {
		SCOPED_TRACE(seed);
		TableHeightmap owner; // no neighbours: every outside read and write misses
		FixedHeightmap hm(&owner, v2s16(0, 0), 2);
		f32 corners[4] = {a, b, c, d};
		std::vector<int> r = drawsAfterSeed(seed, 6);
		srand(seed);
		hm.generateContinued(randmax, 0.5f, corners);
		// r[0] goes to the centre and r[1] to r[4] to the edge midpoints, so r[5] is the first one
		// unused.
		EXPECT_EQ(rand(), r[5]) << "exactly five draws";

		// Diagonals in the order (+,+), (-,-), (-,+), (+,-); axis neighbours
		// in the order +X, +Y, -X, -Y, the missing ones left out.
		f32 centre = stepHeight((c + a + d + b) / 4, r[0], randmax);
		EXPECT_EQ(hm.getGroundHeight(v2s16(1, 1), false), centre);
		struct Case { v2s16 p; f32 average; int draw; };
		// Each midpoint averages three heights, since the one beyond the grid is missing. For (0,
		// 1), +X is the centre, +Y is d, -X is missing and -Y is a. The sums are written in that
		// order because f32 addition rounds at each step, and another order could change the last
		// bit, which EXPECT_EQ would notice.
		const Case cases[] = {
			{v2s16(0, 1), (centre + d + a) / 3, 1},
			{v2s16(1, 0), (b + centre + a) / 3, 2},
			{v2s16(1, 2), (c + d + centre) / 3, 3},
			{v2s16(2, 1), (c + centre + b) / 3, 4},
		};
		for (const Case &step : cases) {
			SCOPED_TRACE(step.draw);
			// Midpoints use the same randmax as the centre: the factor of 0.5 would take effect at
			// the next smaller level, which block size 2 does not have.
			EXPECT_EQ(hm.getGroundHeight(step.p, false), stepHeight(step.average, r[step.draw], randmax));
		}
		EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0), false), a);
		EXPECT_EQ(hm.getGroundHeight(v2s16(2, 2), false), c);
	}
}

// Corners without a height, as a stored base generator may give, leave the
// fill without a height to start from: it draws for the centre and stops.
TEST(FixedHeightmap, CornersWithoutHeightGiveNoHeights)
{
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(0, 0), 4);
	// Both kinds of missing height are used: the marker itself, and numbers below the valid range
	// such as -9000001.
	f32 corners[4] = {HEIGHT_NOT_FOUND, -2e7f, HEIGHT_NOT_FOUND, -9000001};
	std::vector<int> r = drawsAfterSeed(31, 2);
	srand(31);
	hm.generateContinued(10, 0.5f, corners);
	EXPECT_EQ(rand(), r[1]) << "one draw";
	for (s16 y = 0; y <= 4; y++)
		for (s16 x = 0; x <= 4; x++)
			EXPECT_FALSE(isValidHeight(hm.getGroundHeight(v2s16(x, y), false))) << x << "," << y;
}

TEST(FixedHeightmap, BorderPointsAreWrittenThroughTheOwner)
{
	TableHeightmap owner;
	owner.accept_writes = true;
	FixedHeightmap hm(&owner, v2s16(3, -2), 2); // local (x, y) = owner (x + 6, y - 4)
	f32 corners[4] = {1, 1, 1, 1};
	srand(5);
	hm.generateContinued(1, 1, corners);
	const v2s16 border[4] = {v2s16(0, 1), v2s16(1, 0), v2s16(1, 2), v2s16(2, 1)};
	for (const v2s16 &p : border) {
		// Cell (3, -2) of size 2 starts at (6, -4) in the owner, so border point (0, 1) lands on
		// (6, -3).
		v2s16 in_owner(p.X + 6, p.Y - 4);
		ASSERT_EQ(owner.heights.count(in_owner), 1u) << p.X << "," << p.Y;
		EXPECT_EQ(owner.heights[in_owner], hm.getGroundHeight(p, false));
	}
	EXPECT_EQ(owner.heights.count(v2s16(7, -3)), 0u) << "the centre stays inside";
	// The four midpoints and nothing else: neither the corners nor the centre are passed on.
	EXPECT_EQ(owner.writes.size(), 4u);
}

TEST(FixedHeightmap, FillReachesBeyondTheGridOnlyWhereTheOwnerTakesIt)
{
	// Block size 4: 21 points inside, and 8 centres of the second level
	// lie one step outside. Each draws; only when the owner takes such a
	// centre do its outer edge midpoints (20 more) follow.
	struct Case { bool owner_takes_writes; int draws; };
	for (const Case &c : {Case{false, 29}, Case{true, 49}}) {
		SCOPED_TRACE(c.owner_takes_writes);
		TableHeightmap owner;
		owner.accept_writes = c.owner_takes_writes;
		FixedHeightmap hm(&owner, v2s16(0, 0), 4);
		f32 corners[4] = {0, 0, 0, 0};
		// 25 points less 4 corners give 21 draws, and the 8 centres outside make 29 even when
		// refused; once accepted, their 20 midpoints bring it to 49.
		const std::vector<int> draws = drawsAfterSeed(21, c.draws + 1);
		srand(21);
		hm.generateContinued(1, 0.5f, corners);
		EXPECT_EQ(rand(), draws[c.draws]);
		// Each side has two outside centres, here (-1, 1) and (-1, 3). Where they are taken they
		// add (-1, 0), (-1, 2), (-1, 4), (-2, 1) and (-2, 3), and five on each of four sides make
		// the 20. (-3, 1) is past the reach of the fill.
		EXPECT_EQ(owner.heights.count(v2s16(-1, 1)), c.owner_takes_writes ? 1u : 0u);
		EXPECT_EQ(owner.heights.count(v2s16(-2, 1)), c.owner_takes_writes ? 1u : 0u);
		EXPECT_EQ(owner.heights.count(v2s16(-3, 1)), 0u);
	}
}

TEST(FixedHeightmap, CornersPreferTheOwnersHeights)
{
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(3, -2), 2); // local (x, y) = owner (x + 6, y - 4)
	owner.heights[v2s16(6, -5)] = 66; // (0, -1): low-Y copy into (0, 0)
	owner.heights[v2s16(5, -4)] = 77; // (-1, 0): low-X copy into (0, 0), later
	owner.heights[v2s16(8, -5)] = 44; // (2, -1): low-Y copy into (2, 0)
	owner.heights[v2s16(8, -4)] = 55; // (2, 0): high-X copy into (2, 0), later
	f32 corners[4] = {1, 2, 3, 4};
	srand(9);
	// Later copies overwrite earlier ones: (0, 0) goes from 1 to 66 to 77, and (2, 0) from 2 to 44
	// to 55. The other two corners have no height in the owner and keep 3 and 4.
	hm.generateContinued(0, 1, corners);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 0), false), 77);
	EXPECT_EQ(hm.getGroundHeight(v2s16(2, 0), false), 55);
	EXPECT_EQ(hm.getGroundHeight(v2s16(2, 2), false), 3);
	EXPECT_EQ(hm.getGroundHeight(v2s16(0, 2), false), 4);
}

TEST(FixedHeightmap, FillComputesEveryPointButTheCorners)
{
	TableHeightmap owner;
	FixedHeightmap hm(&owner, v2s16(0, 0), 16);
	f32 corners[4] = {5, 5, 5, 5};
	srand(3);
	// Block size 16 is filled in four levels with half steps 8, 4, 2 and 1, the range halving each
	// time. An average cannot leave the span of the heights it is made from, so no point drifts
	// further than 2 + 1 + 0.5 + 0.25 = 3.75 from 5.
	hm.generateContinued(2, 0.5f, corners);
	for (s16 y = 0; y <= 16; y++) {
		for (s16 x = 0; x <= 16; x++) {
			f32 h = hm.getGroundHeight(v2s16(x, y), false);
			ASSERT_TRUE(isValidHeight(h)) << x << "," << y;
			// Amplitudes 2, 1, 0.5, 0.25 add up to less than 4.
			EXPECT_NEAR(h, 5, 4) << x << "," << y;
		}
	}
}

/*
	Slopes and the wrapper
*/

TEST(Heightmappish, SlopeFromNeighbours)
{
	struct Case {
		const char *name;
		f32 left, right, down, up; // HEIGHT_NOT_FOUND for a missing one
		v2f slope;
	};
	const f32 none = HEIGHT_NOT_FOUND;
	// With 10 in the middle, two neighbours give half their difference: (15 - 7) / 2 = 4. A single
	// neighbour gives the one-sided step: 10 - 7 = 3. An axis with neither makes the whole slope
	// zero, even where the other axis would give 2.
	const Case cases[] = {
		{"plane rising 2 per step in X", 8, 12, 10, 10, v2f(2, 0)},
		{"central difference", 7, 15, 9, 13, v2f(4, 2)},
		{"right missing: h - left", 7, none, 10, 10, v2f(3, 0)},
		{"left missing: right - h", none, 13, 10, 10, v2f(3, 0)},
		{"both X missing", none, none, 9, 13, v2f(0, 0)},
		{"both Y missing", 7, 15, none, none, v2f(0, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TableHeightmap hm;
		const v2s16 p(5, 5);
		hm.heights[p] = 10;
		const std::pair<v2s16, f32> around[4] = {{v2s16(4, 5), c.left}, {v2s16(6, 5), c.right},
				{v2s16(5, 4), c.down}, {v2s16(5, 6), c.up}};
		for (const auto &point : around)
			if (isValidHeight(point.second))
				hm.heights[point.first] = point.second;
		v2f slope = hm.getSlope(p);
		EXPECT_FLOAT_EQ(slope.X, c.slope.X);
		EXPECT_FLOAT_EQ(slope.Y, c.slope.Y);
	}
}

TEST(WrapperHeightmap, ForwardsBothCallsWithTheGenerateFlag)
{
	struct Target : Heightmappish {
		f32 getGroundHeight(v2s16 p, bool generate) override
		{
			last = p;
			last_generate = generate;
			return 42;
		}
		void setGroundHeight(v2s16 p, f32 y, bool generate) override
		{
			last = p;
			last_y = y;
			last_generate = generate;
		}
		v2s16 last;
		f32 last_y = 0;
		bool last_generate = false;
	} target;
	WrapperHeightmap wrapper(&target);
	EXPECT_EQ(wrapper.getGroundHeight(v2s16(3, -4), true), 42);
	EXPECT_EQ(target.last, v2s16(3, -4));
	EXPECT_TRUE(target.last_generate);
	wrapper.setGroundHeight(v2s16(-7, 8), 2.5f, false);
	EXPECT_EQ(target.last, v2s16(-7, 8));
	EXPECT_EQ(target.last_y, 2.5f);
	EXPECT_FALSE(target.last_generate);
	// Set to true first, so that the false seen below must come from trySetGroundHeight and is not
	// left over from the call before.
	target.last_generate = true;
	EXPECT_TRUE(wrapper.trySetGroundHeight(v2s16(1, 2), 4.5f));
	EXPECT_EQ(target.last, v2s16(1, 2));
	EXPECT_EQ(target.last_y, 4.5f);
	EXPECT_FALSE(target.last_generate);
}

TEST(Heightmappish, TrySetTurnsARefusedWriteIntoFalse)
{
	TableHeightmap refusing;
	EXPECT_FALSE(refusing.trySetGroundHeight(v2s16(1, 1), 3));
	WrapperHeightmap wrapper(&refusing);
	EXPECT_FALSE(wrapper.trySetGroundHeight(v2s16(1, 1), 3));
	TableHeightmap accepting;
	accepting.accept_writes = true;
	EXPECT_TRUE(accepting.trySetGroundHeight(v2s16(1, 1), 3));
	EXPECT_EQ(accepting.heights[v2s16(1, 1)], 3);
	// The grid takes its own corner (2, 2) although its owner refuses writes; (3, 2) lies outside
	// the grid and fails.
	FixedHeightmap hm(&refusing, v2s16(0, 0), 2);
	EXPECT_TRUE(hm.trySetGroundHeight(v2s16(2, 2), 1));
	EXPECT_FALSE(hm.trySetGroundHeight(v2s16(3, 2), 1));
}

/*
	Value generators
*/

TEST(ValueGenerator, ValuesOfEachKind)
{
	struct Case { const char *text; v2s16 p; f32 value; };
	// Linear adds a multiple of each coordinate to the first number: 10 + 2 x 4 + 3 x -5 = 3.
	// Power raises the coordinates first: 10 + 3^2 + 4^2 = 35.
	const Case cases[] = {
		{"constant 45.0", v2s16(-300, 7), 45},
		{"constant 0.6", v2s16(0, 0), 0.6f},
		{"linear 0 0 0", v2s16(100, -100), 0},
		{"linear 10 2 3", v2s16(4, -5), 10 + 8 - 15},
		{"linear 0 80 0", v2s16(-2, 9), -160},
		{"power 0 1 0 2", v2s16(-7, 3), 49},
		{"power 10 1 1 2", v2s16(3, 4), 10 + 9 + 16},
		{"power 0 1 0 0.5", v2s16(16, 0), 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::unique_ptr<ValueGenerator> g(ValueGenerator::deSerialize(c.text));
		EXPECT_FLOAT_EQ(g->getValue(c.p), c.value);
	}
}

TEST(ValueGenerator, TextFormAndRoundTrip)
{
	struct Case { const char *text; const char *name; const char *written; };
	const Case cases[] = {
		{"constant 45.0", "constant", "constant 45\n"},
		{"constant 0.6", "constant", "constant 0.6\n"},
		{"linear 0 80 0", "linear", "linear 0 80 0\n"},
		{"linear -1.25 0.001 123456", "linear", "linear -1.25 0.001 123456\n"},
		{"power 10 1 1 2", "power", "power 10 1 1 2\n"},
		{"constant 7\n", "constant", "constant 7\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::unique_ptr<ValueGenerator> g(ValueGenerator::deSerialize(c.text));
		EXPECT_STREQ(g->getName(), c.name);
		// The caller's stream flags do not change the text form.
		std::ostringstream os;
		// If these flags leaked into the output, 45 would be written as 45.00 and 0.001 as 0.00,
		// and the second would lose its value on reading.
		os << std::fixed << std::setprecision(2);
		g->serialize(os);
		EXPECT_EQ(os.str(), c.written);
		std::unique_ptr<ValueGenerator> again(ValueGenerator::deSerialize(os.str()));
		for (v2s16 p : {v2s16(0, 0), v2s16(3, -2), v2s16(-9, 11)})
			EXPECT_FLOAT_EQ(again->getValue(p), g->getValue(p));
	}
}

TEST(ValueGenerator, MissingNumbersReadAsNeutral)
{
	struct Case { const char *text; v2s16 p; f32 value; };
	// A missing term reads 0 and a missing power 1: "linear 5 2" at (3, 4) is 5 + 2 x 3 = 11, and
	// "power 10 1 1" is 10 + 3 + 4 = 17.
	const Case cases[] = {
		{"constant", v2s16(1, 1), 0},
		{"constant x", v2s16(1, 1), 0},
		{"linear 5", v2s16(3, 4), 5},
		{"linear 5 2", v2s16(3, 4), 11},
		{"linear 5 oops 3", v2s16(3, 4), 5}, // everything after a bad number reads neutral
		{"power 10 1 1", v2s16(3, 4), 17},   // the power reads 1
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::unique_ptr<ValueGenerator> g(ValueGenerator::deSerialize(c.text));
		EXPECT_FLOAT_EQ(g->getValue(c.p), c.value);
	}
}

TEST(ValueGenerator, UnknownTypeWordThrows)
{
	// The kind is matched exactly: case counts, a leading space spoils the word, and a tab does
	// not end it as a space does.
	for (const char *text : {"", "cubic 1 2 3", " constant 45", "constant\t45", "Constant 45",
			     "constant45"}) {
		SCOPED_TRACE(text);
		// The delete frees the generator in case the text is accepted after all.
		EXPECT_EQ(messageOf([&] { delete ValueGenerator::deSerialize(text); }),
				"Invalid heightmap generator (deSerialize)");
	}
}

/*
	Console colours
*/

TEST(ConsoleColours, IndexPicksTheBackground)
{
	struct Case { f32 h; const char *code; };
	// The index is 6 x (h - low) / (high - low), cut toward zero: 4 gives 2.4, so 2, and 7 gives
	// 4.2, so 4. Indexes 5 and 6 are both red. -2 gives -1.2, cut to -1, which as an unsigned byte
	// is 255 and red as well.
	const Case cases[] = {
		{0, "\033[40m"},   // black
		{2, "\033[44m"},   // blue: index 1
		{4, "\033[46m"},   // cyan: index 2
		{5, "\033[42m"},   // green: index 3
		{7, "\033[43m"},   // yellow: index 4
		{9, "\033[41m"},   // red: index 5
		{10, "\033[41m"},  // index 6
		{-1, "\033[40m"},  // -0.6 truncates to 0
		{-2, "\033[41m"},  // -1 taken as 255
		{1e30f, "\033[41m"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.h);
		EXPECT_EQ(capturedStdout([&] { setcolor(c.h, 0, 10); }), c.code);
	}
	// With low equal to high there is no range to divide by, and the colour must still be a
	// defined one.
	EXPECT_EQ(capturedStdout([] { setcolor(3, 3, 3); }), "\033[41m") << "empty range";
	EXPECT_EQ(capturedStdout([] { resetcolor(); }), "\033[0m");
}

/*
	The master heightmap
*/

TEST(UnlimitedHeightmap, GeneratesTheNineCellsAroundInOrder)
{
	// Both vectors are declared before master so that they outlive the generators that write to
	// them.
	std::vector<v2s16> randmax_calls;
	std::vector<v2s16> base_calls;
	UnlimitedHeightmap master(32,
			new RecordingGenerator(&randmax_calls, [](v2s16) -> f32 { return 20; }),
			ValueGenerator::deSerialize("constant 0.6"),
			new RecordingGenerator(&base_calls, [](v2s16 p) -> f32 { return p.X * 100.0f + p.Y; }));

	EXPECT_EQ(master.getGroundHeight(v2s16(0, 0), false), HEIGHT_NOT_FOUND);
	EXPECT_THROW(master.getHeightmap(v2s16(0, 0), false), InvalidPositionException);
	EXPECT_TRUE(randmax_calls.empty()) << "reading without generate creates nothing";

	srand(42);
	EXPECT_TRUE(isValidHeight(master.getGroundHeight(v2s16(0, 0), true)));
	// X is the outer loop and Y the inner. The range generator is asked once per cell, the base
	// generator for four corners per cell, 9 x 4 = 36.
	const std::vector<v2s16> order = {v2s16(-1, -1), v2s16(-1, 0), v2s16(-1, 1), v2s16(0, -1),
			v2s16(0, 0), v2s16(0, 1), v2s16(1, -1), v2s16(1, 0), v2s16(1, 1)};
	EXPECT_EQ(randmax_calls, order);
	ASSERT_EQ(base_calls.size(), 36u);
	const std::vector<v2s16> first_corners(base_calls.begin(), base_calls.begin() + 4);
	EXPECT_EQ(first_corners,
			(std::vector<v2s16>{v2s16(-1, -1), v2s16(0, -1), v2s16(0, 0), v2s16(-1, 0)}));

	// The first cell has no neighbours to continue: its corners are the base.
	FixedHeightmap *first = master.getHeightmap(v2s16(-1, -1), false);
	// Base positions count cells, not points, and 100 x X + Y makes a swapped axis visible:
	// position (-1, -1) gives -101, (0, -1) gives -1 and (-1, 0) gives -100.
	EXPECT_EQ(first->getGroundHeight(v2s16(0, 0), false), -101);
	EXPECT_EQ(first->getGroundHeight(v2s16(32, 0), false), -1);
	EXPECT_EQ(first->getGroundHeight(v2s16(32, 32), false), 0);
	EXPECT_EQ(first->getGroundHeight(v2s16(0, 32), false), -100);
	for (const v2s16 &cell : order)
		EXPECT_NO_THROW(master.getHeightmap(cell, false));
	EXPECT_THROW(master.getHeightmap(v2s16(2, 0), false), InvalidPositionException);
}

TEST(UnlimitedHeightmap, NeighbouringCellsAgreeOnSharedEdges)
{
	auto master = newMaster(8, "constant 20", "constant 0.6", "linear 0 30 -10");
	srand(7);
	master->getHeightmap(v2s16(0, 0), true);
	FixedHeightmap *middle = master->getHeightmap(v2s16(0, 0), false);
	FixedHeightmap *right = master->getHeightmap(v2s16(1, 0), false);
	FixedHeightmap *above = master->getHeightmap(v2s16(0, 1), false);
	// Point 8 of one cell and point 0 of the next are the same position, stored twice. The loop
	// covers 1 to 7, leaving out the corners.
	for (s16 i = 1; i < 8; i++) {
		EXPECT_EQ(middle->getGroundHeight(v2s16(8, i), false),
				right->getGroundHeight(v2s16(0, i), false)) << i;
		EXPECT_EQ(middle->getGroundHeight(v2s16(i, 8), false),
				above->getGroundHeight(v2s16(i, 0), false)) << i;
	}
}

TEST(UnlimitedHeightmap, ReadPrefersTheOwningCellThenTheLowSide)
{
	auto master = newMaster(32, "constant 20", "constant 0.6", "linear 0 0 0");
	srand(11);
	master->getHeightmap(v2s16(0, 0), true);
	FixedHeightmap *owning = master->getHeightmap(v2s16(1, 0), false);
	FixedHeightmap *low_x = master->getHeightmap(v2s16(0, 0), false);
	// Writing to a grid directly changes one copy of a shared point; the master's own setter would
	// change them all and hide which copy is read. (32, 5) is point (0, 5) of cell (1, 0) and
	// point (32, 5) of cell (0, 0).
	owning->setGroundHeight(v2s16(0, 5), 111, false);
	low_x->setGroundHeight(v2s16(32, 5), 222, false);
	EXPECT_EQ(master->getGroundHeight(v2s16(32, 5), false), 111);
	owning->setGroundHeight(v2s16(0, 5), HEIGHT_NOT_FOUND, false);
	EXPECT_EQ(master->getGroundHeight(v2s16(32, 5), false), 222);

	// A corner falls back to low X, then low Y, then the diagonal cell.
	master->getHeightmap(v2s16(1, 1), true);
	// The copies of (32, 32) are emptied in the order they are tried, so each read can come only
	// from the next one: cell (1, 0) gives 333, then cell (0, 0) gives 444.
	master->getHeightmap(v2s16(1, 1), false)->setGroundHeight(v2s16(0, 0), HEIGHT_NOT_FOUND, false);
	master->getHeightmap(v2s16(0, 1), false)->setGroundHeight(v2s16(32, 0), HEIGHT_NOT_FOUND, false);
	master->getHeightmap(v2s16(1, 0), false)->setGroundHeight(v2s16(0, 32), 333, false);
	EXPECT_EQ(master->getGroundHeight(v2s16(32, 32), false), 333);
	master->getHeightmap(v2s16(1, 0), false)->setGroundHeight(v2s16(0, 32), HEIGHT_NOT_FOUND, false);
	master->getHeightmap(v2s16(0, 0), false)->setGroundHeight(v2s16(32, 32), 444, false);
	EXPECT_EQ(master->getGroundHeight(v2s16(32, 32), false), 444);
}

TEST(UnlimitedHeightmap, WriteReachesEveryCellSharingThePosition)
{
	auto master = newMaster(32, "constant 20", "constant 0.6", "linear 0 0 0");
	srand(13);
	master->getHeightmap(v2s16(1, 1), true);
	master->getHeightmap(v2s16(2, 2), true);
	// 64 / 32 = 2, so the position is a corner shared by cells (2, 2), (1, 2), (2, 1) and (1, 1).
	master->setGroundHeight(v2s16(64, 64), 7.5f, false);
	EXPECT_EQ(master->getHeightmap(v2s16(2, 2), false)->getGroundHeight(v2s16(0, 0), false), 7.5f);
	EXPECT_EQ(master->getHeightmap(v2s16(1, 2), false)->getGroundHeight(v2s16(32, 0), false), 7.5f);
	EXPECT_EQ(master->getHeightmap(v2s16(2, 1), false)->getGroundHeight(v2s16(0, 32), false), 7.5f);
	EXPECT_EQ(master->getHeightmap(v2s16(1, 1), false)->getGroundHeight(v2s16(32, 32), false), 7.5f);

	EXPECT_TRUE(master->trySetGroundHeight(v2s16(64, 64), 8.5f));
	EXPECT_EQ(master->getHeightmap(v2s16(1, 1), false)->getGroundHeight(v2s16(32, 32), false), 8.5f);

	EXPECT_EQ(messageOf([&] { master->setGroundHeight(v2s16(1000, -1000), 1, false); }),
			"UnlimitedHeightmap failed to set height");
	EXPECT_FALSE(master->trySetGroundHeight(v2s16(1000, -1000), 1));
	// The position falls in cell (31, -32), as -1000 / 32 = -31.25 rounds down; the refused writes
	// must not have made that cell.
	EXPECT_THROW(master->getHeightmap(v2s16(31, -32), false), InvalidPositionException);
	// With generate, the missing cells are made first.
	master->setGroundHeight(v2s16(1000, -1000), 1, true);
	EXPECT_EQ(master->getGroundHeight(v2s16(1000, -1000), false), 1);
}

TEST(UnlimitedHeightmap, SameSeedGivesTheSameTerrain)
{
	// Cells draw from rand() as they are made, so runs must ask for the same positions in the same
	// order for their bytes to match.
	auto generate = [](unsigned seed) {
		auto master = newMaster(32, "constant 70.0", "constant 0.6", "linear 0 80 0");
		srand(seed);
		master->getGroundHeight(v2s16(0, 0), true);
		master->getGroundHeight(v2s16(100, -40), true);
		return serialized(*master, 11);
	};
	std::string first = generate(2024);
	EXPECT_EQ(generate(2024), first);
	EXPECT_NE(generate(2025), first);
}

// A base below every valid height (as a master heightmap file may carry)
// makes cells without heights, one draw each, and no failure.
TEST(UnlimitedHeightmap, BaseWithoutHeightsMakesEmptyCells)
{
	auto master = newMaster(4, "constant 20", "constant 0.6", "constant -20000000");
	std::vector<int> r = drawsAfterSeed(8, 10);
	srand(8);
	EXPECT_EQ(master->getGroundHeight(v2s16(1, 1), true), HEIGHT_NOT_FOUND);
	EXPECT_EQ(rand(), r[9]) << "one draw for each of the nine cells";
	auto copy = deserialized(serialized(*master, 11));
	EXPECT_EQ(copy->getGroundHeight(v2s16(1, 1), false), HEIGHT_NOT_FOUND);
}

TEST(UnlimitedHeightmap, BlockSizeMustBeAPowerOfTwo)
{
	for (s16 blocksize : {1, 2, 32, 4096})
		EXPECT_NO_THROW(newMaster(blocksize, "constant 1", "constant 1", "constant 1")) << blocksize;
	// 8192 is a power of two as well, but lies above the largest size taken, 4096.
	for (s16 blocksize : {0, 3, 48, 8192, -32})
		EXPECT_THROW(newMaster(blocksize, "constant 1", "constant 1", "constant 1"), BaseException)
				<< blocksize;
}

/*
	Stored form of the master heightmap
*/

namespace
{
// A small master with known heights: block size 1, cells (0, 0) and (-1, 2).
std::unique_ptr<UnlimitedHeightmap> smallMaster(const char *base)
{
	auto master = newMaster(1, "constant 2.5", "constant 0.6", base);
	srand(1);
	// Each request makes the 3 x 3 cells around it. The two squares share (-1, 1) and (0, 1), so 9
	// + 9 - 2 = 16 cells exist.
	master->getHeightmap(v2s16(0, 0), true);
	master->getHeightmap(v2s16(-1, 2), true);
	return master;
}
} // namespace

TEST(UnlimitedHeightmapStorage, NewFormatLayout)
{
	auto master = newMaster(1, "constant 2.5", "constant 0.6", "linear 0 80 0");
	srand(1);
	master->getHeightmap(v2s16(5, -3), true); // makes 9 cells
	std::string bytes = serialized(*master, 11);
	// One byte of version, two of block size, the generator lines, then four bytes of cell count.
	// The lengths are passed along because the strings contain zero bytes, at which a plain
	// literal would be cut.
	const std::string head = std::string("\x0b\x00\x01", 3) +
			"constant 2.5\nconstant 0.6\nlinear 0 80 0\n" + std::string("\x00\x00\x00\x09", 4);
	ASSERT_GE(bytes.size(), head.size());
	EXPECT_EQ(bytes.substr(0, head.size()), head);
	// A record is a 4-byte key and, at block size 1, four heights of 4 bytes, 20 bytes together.
	// The first height, 80 x 4 = 320, is stored as 320000, which is 0x0004e200.
	ASSERT_EQ(bytes.size(), head.size() + 9 * (4 + 16));
	// Records in ascending key order: X, then Y; the first is (4, -4).
	const std::string first_key = bytes.substr(head.size(), 4);
	EXPECT_EQ(first_key, std::string("\x00\x04\xff\xfc", 4));
	// Y moves on first: 0xfffd is -3, following 0xfffc for -4, while X stays at 4.
	const std::string second_key = bytes.substr(head.size() + 20, 4);
	EXPECT_EQ(second_key, std::string("\x00\x04\xff\xfd", 4));
	// Corner (0, 0) of cell (4, -4) is the base at (4, -4): 80 x 4.
	EXPECT_EQ(bytes.substr(head.size() + 4, 4), std::string("\x00\x04\xe2\x00", 4));
}

TEST(UnlimitedHeightmapStorage, OldFormatLayoutAndRoundTrip)
{
	auto master = smallMaster("constant -3.25");
	std::string bytes = serialized(*master, 7);
	// The old form has no generator text: each constant is a number in thousandths, in the order
	// range, factor, base.
	const std::string head = std::string("\x07", 1) + std::string("\x00\x01", 2) +
			std::string("\x00\x00\x09\xc4", 4) +  // 2500
			std::string("\x00\x00\x02\x58", 4) +  // 600
			std::string("\xff\xff\xf3\x4e", 4) +  // -3250
			std::string("\x00\x00\x00\x10", 4);   // 16 cells
	EXPECT_EQ(bytes.substr(0, head.size()), head);
	EXPECT_EQ(bytes.size(), head.size() + 16 * 20);

	auto copy = deserialized(bytes);
	EXPECT_EQ(serialized(*copy, 7), bytes);
	EXPECT_EQ(serialized(*copy, 11), serialized(*master, 11));
	// The loop goes one point past the low edges, to x -3 and y -2, so that points without a
	// height are compared too.
	for (s16 y = -2; y <= 4; y++) {
		for (s16 x = -3; x <= 2; x++) {
			f32 original = master->getGroundHeight(v2s16(x, y), false);
			f32 read = copy->getGroundHeight(v2s16(x, y), false);
			ASSERT_EQ(isValidHeight(original), isValidHeight(read)) << x << "," << y;
			if (isValidHeight(original)) {
				EXPECT_NEAR(read, original, 0.001) << x << "," << y;
			}
		}
	}
}

TEST(UnlimitedHeightmapStorage, NewFormatRoundTripIsStable)
{
	auto master = newMaster(32, "constant 70.0", "constant 0.6", "linear 0 80 0");
	srand(99);
	master->getGroundHeight(v2s16(0, 0), true);
	std::string bytes = serialized(*master, 11);
	auto copy = deserialized(bytes);
	// Heights lose digits on the first save; from then on, writing what was read must give the
	// same bytes.
	EXPECT_EQ(serialized(*copy, 11), bytes);
	// The generators came along: a cell far from the others takes its
	// outer corner from the base generator, 80 per grid step in X.
	copy->getHeightmap(v2s16(10, 10), true);
	// The far corner of cell (11, 11) is base position (12, 12), so its height is 80 x 12 = 960.
	EXPECT_EQ(copy->getHeightmap(v2s16(11, 11), false)->getGroundHeight(v2s16(32, 32), false), 960);
}

TEST(UnlimitedHeightmapStorage, OldFormatNeedsConstantGenerators)
{
	auto master = smallMaster("linear 0 0 0");
	std::ostringstream os;
	// The generators have to be checked before the first byte goes out, or the stream would be
	// left with a partial header.
	EXPECT_EQ(messageOf([&] { master->serialize(os, 7); }),
			"Cannot write UnlimitedHeightmap in old version: Generators are not "
			"ConstantGenerators.");
	EXPECT_TRUE(os.str().empty()) << "nothing is written";
}

TEST(UnlimitedHeightmapStorage, UnsupportedVersionsAreRefusedBothWays)
{
	auto master = smallMaster("constant 1");
	for (u8 version : {0, 1, 12, 255}) {
		SCOPED_TRACE((int)version);
		std::ostringstream os;
		EXPECT_EQ(messageOf([&] { master->serialize(os, version); }),
				"ERROR: UnlimitedHeightmap format not supported");
		std::string bytes = serialized(*master, 11);
		// The first byte is the version, so this makes otherwise valid data claim a version that
		// is refused.
		bytes[0] = (char)version;
		EXPECT_EQ(messageOf([&] { deserialized(bytes); }),
				"ERROR: UnlimitedHeightmap format not supported");
	}
}

TEST(UnlimitedHeightmapStorage, EveryTruncationIsRefused)
{
	for (const char *base : {"constant 1", "linear 0 80 0"}) {
		auto master = smallMaster(base);
		for (u8 version : {7, 11}) {
			// Linear generators cannot be written in version 7, so that pairing has no bytes to
			// cut.
			if (version == 7 && std::string(base) != "constant 1")
				continue;
			SCOPED_TRACE((int)version);
			std::string bytes = serialized(*master, version);
			// Cuts at every length, including inside a number and just before the newline of a
			// generator line; a line that lacks its newline is refused as well.
			for (size_t length = 0; length < bytes.size(); length++) {
				std::string message = messageOf([&] { deserialized(bytes.substr(0, length)); });
				EXPECT_EQ(message, "UnlimitedHeightmap::deSerialize: no enough input data")
						<< "cut at " << length;
			}
			// The whole text must load, or the refusals above would prove nothing.
			EXPECT_NO_THROW(deserialized(bytes));
		}
	}
}

TEST(UnlimitedHeightmapStorage, MalformedHeadersAreRefused)
{
	struct Case { const char *name; std::string bytes; const char *message; };
	const std::string count_zero("\x00\x00\x00\x00", 4);
	const std::string generators = "constant 1\nconstant 1\nconstant 1\n";
	// Sizes are big-endian: 0x2000 is 8192, 0x0030 is 48 and 0x0020 is 32. In the old form twelve
	// zero bytes fill the places of the three constants. The last case claims 4294967295 records
	// and has to end with the ordinary error for missing data.
	const Case cases[] = {
		{"block size 3", std::string("\x0b\x00\x03", 3) + generators + count_zero,
				"UnlimitedHeightmap::deSerialize: invalid block size"},
		{"block size 0", std::string("\x0b\x00\x00", 3) + generators + count_zero,
				"UnlimitedHeightmap::deSerialize: invalid block size"},
		{"block size 8192", std::string("\x0b\x20\x00", 3) + generators + count_zero,
				"UnlimitedHeightmap::deSerialize: invalid block size"},
		{"old block size 48",
				std::string("\x05\x00\x30", 3) + std::string(12, '\0') + count_zero,
				"UnlimitedHeightmap::deSerialize: invalid block size"},
		{"unknown generator",
				std::string("\x0b\x00\x20", 3) + "constant 1\ncubic 2\nconstant 1\n" + count_zero,
				"Invalid heightmap generator (deSerialize)"},
		{"huge count, no records",
				std::string("\x0b\x00\x20", 3) + generators + std::string("\xff\xff\xff\xff", 4),
				"UnlimitedHeightmap::deSerialize: no enough input data"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(messageOf([&] { deserialized(c.bytes); }), c.message);
	}
}

TEST(UnlimitedHeightmapStorage, FirstOfTwoRecordsWithOnePositionIsKept)
{
	const std::string head = std::string("\x0b\x00\x01", 3) +
			"constant 1\nconstant 1\nconstant 1\n" + std::string("\x00\x00\x00\x02", 4);
	// Builds a record for cell (1, 2): the key, a first height whose lowest byte is given, and
	// three zero heights. record(5) stores 5 thousandths, which reads as 0.005.
	auto record = [](char height) {
		return std::string("\x00\x01\x00\x02", 4) + std::string("\x00\x00\x00", 3) +
				std::string(1, height) + std::string(12, '\0');
	};
	auto master = deserialized(head + record(5) + record(9));
	EXPECT_FLOAT_EQ(master->getGroundHeight(v2s16(1, 2), false), 0.005f);
	// A single record of 20 bytes remains, so the second was dropped rather than kept beside the
	// first.
	EXPECT_EQ(serialized(*master, 11).size(), head.size() + 20);
}

TEST(UnlimitedHeightmap, PrintShowsTheRangeAndEveryHeight)
{
	auto empty = newMaster(1, "constant 1", "constant 1", "constant 1");
	EXPECT_EQ(capturedStdout([&] { empty->print(); }), "UnlimitedHeightmap::print(): empty.\n");

	const std::string one_cell = std::string("\x0b\x00\x01", 3) +
			"constant 1\nconstant 1\nconstant 1\n" + std::string("\x00\x00\x00\x01", 4) +
			std::string("\x00\x00\x00\x00", 4) + std::string("\x00\x00\x00\x00", 4) + // 0
			std::string("\x00\x00\x13\x88", 4) +                                       // 5
			std::string("\x80\x00\x00\x00", 4) +                                       // none
			std::string("\x00\x00\x27\x10", 4);                                        // 10
	auto master = deserialized(one_cell);
	std::string printed = capturedStdout([&] { master->print(); });
	// The range comes from the heights present, 0 to 10, so 5 gets index 3, green, and 10 gets
	// red. The point without a height prints a dash with no colour. X runs across and Y down.
	const std::string expected = "UnlimitedHeightmap::print(): from (0,0) to (1,1)\n"
				     "      000  001 \n"
				     " 000 \033[40m 0.0 \033[0m\033[42m 5.0 \033[0m\n"
				     " 001   -   \033[41m 10.0\033[0m\n";
	EXPECT_EQ(printed, expected);
}
