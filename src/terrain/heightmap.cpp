// Fixed heightmaps, the wrapper, slopes, value generators and the console
// colours. The master heightmap is in unlimitedheightmap.cpp.
#include "heightmap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <locale>
#include <sstream>

#include "serialization.h"

/*
	Stored form of heights
*/

s32 heightToStored(f32 height)
{
	if (!isValidHeight(height))
		return INT32_MIN;
	f32 scaled = height * 1000.0f;
	if (scaled >= 2147483648.0f)
		return INT32_MAX;
	if (scaled <= -2147483648.0f)
		return INT32_MIN + 1;
	return (s32)scaled;
}

f32 storedToHeight(s32 stored)
{
	if (stored == INT32_MIN)
		return HEIGHT_NOT_FOUND;
	return (f32)stored * 0.001f;
}

/*
	Heightmappish
*/

v2f Heightmappish::getSlope(v2s16 p)
{
	return slopeOf([this](v2s16 q) { return getGroundHeight(q, false); }, p);
}

bool Heightmappish::trySetGroundHeight(v2s16 p, f32 y)
{
	try {
		setGroundHeight(p, y, false);
	} catch (InvalidPositionException &) {
		return false;
	}
	return true;
}

/*
	WrapperHeightmap
*/

f32 WrapperHeightmap::getGroundHeight(v2s16 p, bool generate)
{
	return m_target->getGroundHeight(p, generate);
}

void WrapperHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	m_target->setGroundHeight(p, y, generate);
}

bool WrapperHeightmap::trySetGroundHeight(v2s16 p, f32 y)
{
	return m_target->trySetGroundHeight(p, y);
}

/*
	FixedHeightmap
*/

namespace
{
bool isPowerOfTwo(s32 n)
{
	return n > 0 && (n & (n - 1)) == 0;
}

// The height of one fill step: the average plus randmax x (r x 2^-30 - 1),
// an offset in [-randmax, randmax) from one draw r of the process-wide
// generator, rounded to f32 once.
f32 displacedHeight(f32 average, f32 randmax)
{
	double r = (double)rand();
	double offset = (double)randmax * (r / 1073741824.0 - 1.0);
	return (f32)((double)average + offset);
}

const v2s16 AXIS_OFFSETS[4] = {v2s16(1, 0), v2s16(0, 1), v2s16(-1, 0), v2s16(0, -1)};
const v2s16 DIAGONAL_OFFSETS[4] = {v2s16(1, 1), v2s16(-1, -1), v2s16(-1, 1), v2s16(1, -1)};
} // namespace

FixedHeightmap::FixedHeightmap(Heightmap *owner, v2s16 origin, s32 blocksize)
	: m_owner(owner), m_origin(origin), m_blocksize((s16)blocksize), m_width(blocksize + 1),
	  m_height(blocksize + 1)
{
	ASSERT(blocksize >= 0 && blocksize <= 32767);
	m_data.assign((size_t)m_width * m_height, HEIGHT_NOT_FOUND);
}

bool FixedHeightmap::isInGrid(v2s16 p) const
{
	return p.X >= 0 && p.X < m_width && p.Y >= 0 && p.Y < m_height;
}

bool FixedHeightmap::isOnBorder(v2s16 p) const
{
	return p.X == 0 || p.X == m_width - 1 || p.Y == 0 || p.Y == m_height - 1;
}

v2s16 FixedHeightmap::toOwner(v2s16 p) const
{
	return v2s16((s16)(p.X + m_origin.X * m_blocksize), (s16)(p.Y + m_origin.Y * m_blocksize));
}

f32 FixedHeightmap::getGroundHeight(v2s16 p, bool)
{
	if (!isInGrid(p))
		return HEIGHT_NOT_FOUND;
	return m_data[p.X + m_width * p.Y];
}

void FixedHeightmap::setGroundHeight(v2s16 p, f32 y, bool)
{
	if (!isInGrid(p))
		throw InvalidPositionException();
	m_data[p.X + m_width * p.Y] = y;
}

f32 FixedHeightmap::readThroughOwner(v2s16 p)
{
	if (isInGrid(p)) {
		f32 local = m_data[p.X + m_width * p.Y];
		if (isValidHeight(local))
			return local;
	}
	return m_owner->getGroundHeight(toOwner(p), false);
}

f32 FixedHeightmap::average(v2s16 p, const v2s16 (&offsets)[4])
{
	f32 sum = 0;
	f32 count = 0;
	for (const v2s16 &offset : offsets) {
		f32 value = readThroughOwner(p + offset);
		if (value < HEIGHT_VALID_MIN)
			continue;
		sum += value;
		count += 1;
	}
	if (count == 0)
		return HEIGHT_NOT_FOUND;
	return sum / count;
}

f32 FixedHeightmap::avgNeighbours(v2s16 p, s16 d)
{
	const v2s16 offsets[4] = {AXIS_OFFSETS[0] * d, AXIS_OFFSETS[1] * d, AXIS_OFFSETS[2] * d,
			AXIS_OFFSETS[3] * d};
	return average(p, offsets);
}

f32 FixedHeightmap::avgDiagNeighbours(v2s16 p, s16 d)
{
	const v2s16 offsets[4] = {DIAGONAL_OFFSETS[0] * d, DIAGONAL_OFFSETS[1] * d,
			DIAGONAL_OFFSETS[2] * d, DIAGONAL_OFFSETS[3] * d};
	return average(p, offsets);
}

// Border points are written through the owner too, so that a neighbour
// sharing the edge takes the same value; points beyond the grid go only
// there, and count as done only when the owner took them.
bool FixedHeightmap::storeComputed(v2s16 p, f32 value)
{
	bool done = false;
	if (!isInGrid(p) || isOnBorder(p))
		done = m_owner->trySetGroundHeight(toOwner(p), value);
	if (isInGrid(p)) {
		setGroundHeight(p, value, false);
		done = true;
	}
	return done;
}

void FixedHeightmap::makeDiamond(v2s16 p, s16 d, f32 randmax, std::vector<v2s16> &next_squares)
{
	s16 h = d / 2;
	f32 average = avgDiagNeighbours(p, h);
	f32 value = displacedHeight(average, randmax);
	// Without a height around it the point gets none; the draw is made all
	// the same.
	bool done = isValidHeight(average) && storeComputed(p, value);
	if (d < 2 || !done)
		return;
	next_squares.push_back(v2s16(p.X - h, p.Y));
	next_squares.push_back(v2s16(p.X + h, p.Y));
	next_squares.push_back(v2s16(p.X, p.Y - h));
	next_squares.push_back(v2s16(p.X, p.Y + h));
}

void FixedHeightmap::makeSquare(v2s16 p, s16 d, f32 randmax, std::vector<v2s16> &next_diamonds)
{
	f32 average = avgNeighbours(p, d / 2);
	f32 value = displacedHeight(average, randmax);
	bool done = isValidHeight(average) && storeComputed(p, value);
	if (d < 4 || !done)
		return;
	s16 q = d / 4;
	next_diamonds.push_back(v2s16(p.X + q, p.Y + q));
	next_diamonds.push_back(v2s16(p.X - q, p.Y + q));
	next_diamonds.push_back(v2s16(p.X - q, p.Y - q));
	next_diamonds.push_back(v2s16(p.X + q, p.Y - q));
}

namespace
{
// A key whose ascending order is that of operator< on the points: X first,
// then Y.
u32 pointKey(v2s16 p)
{
	return ((u32)(u16)(p.X ^ 0x8000) << 16) | (u16)(p.Y ^ 0x8000);
}

v2s16 keyPoint(u32 key)
{
	return v2s16((s16)((key >> 16) ^ 0x8000), (s16)((key & 0xffff) ^ 0x8000));
}

// Ascending order of operator<, each point once.
void sortPoints(std::vector<v2s16> &points, std::vector<u32> &keys)
{
	keys.clear();
	for (v2s16 p : points)
		keys.push_back(pointKey(p));
	std::sort(keys.begin(), keys.end());
	keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
	points.clear();
	for (u32 key : keys)
		points.push_back(keyPoint(key));
}
} // namespace

// The ascending order of both point sets fixes the order of the random
// draws, so the same seed gives the same terrain.
void FixedHeightmap::diamondSquare(f32 randmax, f32 randfactor)
{
	u16 size = (u16)(std::min(m_width, m_height) - 1);
	ASSERT((size & (size - 1)) == 0);
	std::vector<v2s16> diamonds{v2s16(size / 2, size / 2)};
	std::vector<v2s16> squares;
	std::vector<u32> keys;
	while (size > 1) {
		squares.clear();
		for (v2s16 diamond : diamonds)
			makeDiamond(diamond, size, randmax, squares);
		sortPoints(squares, keys);
		diamonds.clear();
		for (v2s16 square : squares)
			makeSquare(square, size, randmax, diamonds);
		sortPoints(diamonds, keys);
		size /= 2;
		randmax *= randfactor;
	}
}

// The low edges are read one step outside this heightmap, the high edges on
// the shared edge itself. Only the corners keep what is copied: the fill
// recomputes the rest, reading the neighbours through the owner.
void FixedHeightmap::copyEdgesFromOwner()
{
	const s16 b = m_blocksize;
	struct Edge {
		v2s16 owner_start;
		v2s16 local_start;
		v2s16 step;
	};
	const Edge edges[4] = {
		{v2s16(0, -1), v2s16(0, 0), v2s16(1, 0)},
		{v2s16(0, b), v2s16(0, b), v2s16(1, 0)},
		{v2s16(-1, 0), v2s16(0, 0), v2s16(0, 1)},
		{v2s16(b, 0), v2s16(b, 0), v2s16(0, 1)},
	};
	for (const Edge &edge : edges) {
		for (s16 i = 0; i <= b; i++) {
			f32 value = m_owner->getGroundHeight(toOwner(edge.owner_start + edge.step * i), false);
			if (isValidHeight(value))
				setGroundHeight(edge.local_start + edge.step * i, value, false);
		}
	}
}

void FixedHeightmap::generateContinued(f32 randmax, f32 randfactor, f32 *corners)
{
	DSTACK(__PRETTY_FUNCTION__);
	ASSERT(isPowerOfTwo(m_blocksize));
	std::fill(m_data.begin(), m_data.end(), HEIGHT_NOT_FOUND);
	copyEdgesFromOwner();
	const s16 b = m_blocksize;
	const v2s16 corner_points[4] = {v2s16(0, 0), v2s16(b, 0), v2s16(b, b), v2s16(0, b)};
	for (int i = 0; i < 4; i++) {
		if (!isValidHeight(getGroundHeight(corner_points[i], false)))
			setGroundHeight(corner_points[i], corners[i], false);
	}
	diamondSquare(randmax, randfactor);
}

u32 FixedHeightmap::serializedLength(u8 version, u16 blocksize)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
	return ((u32)blocksize + 1) * ((u32)blocksize + 1) * 4;
}

u32 FixedHeightmap::serializedLength(u8 version)
{
	return serializedLength(version, (u16)m_blocksize);
}

void FixedHeightmap::serialize(u8 *dest, u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
	for (size_t i = 0; i < m_data.size(); i++)
		writeS32(&dest[i * 4], heightToStored(m_data[i]));
}

void FixedHeightmap::deSerialize(const u8 *source, u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: FixedHeightmap format not supported");
	for (size_t i = 0; i < m_data.size(); i++)
		m_data[i] = storedToHeight(readS32(&source[i * 4]));
}

/*
	Value generators
*/

namespace
{
// The text form: the type word, each number after one blank in the
// default form of the standard streams, a line feed. Built in a stream of
// its own so that the flags of the caller's stream do not change it.
void writeTextForm(std::ostream &os, const char *name, std::initializer_list<f32> numbers)
{
	std::ostringstream text;
	text.imbue(std::locale::classic());
	text << name;
	for (f32 number : numbers)
		text << ' ' << number;
	text << '\n';
	os << text.str();
}

// The next number, or `neutral` once a number is missing or unreadable.
f32 readNumber(std::istream &is, f32 neutral)
{
	f32 value = 0;
	if (is >> value)
		return value;
	return neutral;
}
} // namespace

void ConstantGenerator::serialize(std::ostream &os)
{
	writeTextForm(os, getName(), {m_value});
}

f32 LinearGenerator::getValue(v2s16 p)
{
	return p.X * m_slope.X + p.Y * m_slope.Y + m_base;
}

void LinearGenerator::serialize(std::ostream &os)
{
	writeTextForm(os, getName(), {m_base, m_slope.X, m_slope.Y});
}

f32 PowerGenerator::getValue(v2s16 p)
{
	return (f32)(std::pow((double)p.X, (double)m_power) * m_slope.X +
			std::pow((double)p.Y, (double)m_power) * m_slope.Y + m_base);
}

void PowerGenerator::serialize(std::ostream &os)
{
	writeTextForm(os, getName(), {m_base, m_slope.X, m_slope.Y, m_power});
}

ValueGenerator *ValueGenerator::deSerialize(std::string text)
{
	size_t blank = text.find(' ');
	std::string word = text.substr(0, blank);
	std::istringstream is(blank == std::string::npos ? std::string() : text.substr(blank));
	is.imbue(std::locale::classic());
	if (word == "constant")
		return new ConstantGenerator(readNumber(is, 0));
	if (word == "linear") {
		f32 base = readNumber(is, 0);
		f32 slope_x = readNumber(is, 0);
		f32 slope_y = readNumber(is, 0);
		return new LinearGenerator(base, v2f(slope_x, slope_y));
	}
	if (word == "power") {
		f32 base = readNumber(is, 0);
		f32 slope_x = readNumber(is, 0);
		f32 slope_y = readNumber(is, 0);
		f32 power = readNumber(is, 1);
		return new PowerGenerator(base, v2f(slope_x, slope_y), power);
	}
	throw SerializationError("Invalid heightmap generator (deSerialize)");
}

/*
	Console colours
*/

void setcolor(f32 h, f32 min, f32 max)
{
	f32 scaled = (h - min) / (max - min) * 6;
	// Truncated and taken as a byte: negative indices wrap to high ones.
	// A range of zero width gives no number at all and takes the last colour.
	u8 index = 255;
	if (scaled > -2147483648.0f && scaled < 2147483648.0f)
		index = (u8)(s32)scaled;
	const char *codes[6] = {"[40m", "[44m", "[46m", "[42m", "[43m", "[41m"};
	const char *code = index < 6 ? codes[index] : codes[5];
	std::printf("\033%s", code);
}

void resetcolor()
{
	std::printf("\033[0m");
}
