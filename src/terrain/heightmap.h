// Heightmaps: functions from a 2D position to a ground height in nodes.
//
// The terrain is shaped by square FixedHeightmaps filled by a diamond-square
// process that continues the heights around them, and by the
// UnlimitedHeightmap, the master heightmap that is defined everywhere and
// creates its fixed heightmaps on demand. Value generators turn a short
// text ("constant 45", "linear 0 80 0") into a function of position and
// steer how the master generates.
//
// Nothing here takes a lock. A heightmap, its owner and its generators are
// used by one thread at a time; the callers (sector generation, map
// storage) serialise access. Generation draws from the C library's
// process-wide rand(), so the same seed gives the same terrain.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "utility.h"

// The height of a position that has none; also what is stored for it.
constexpr f32 HEIGHT_NOT_FOUND = -10000000.0f;
// A height is valid when it is greater than this.
constexpr f32 HEIGHT_VALID_MIN = -9000000.0f;

inline bool isValidHeight(f32 height)
{
	return height > HEIGHT_VALID_MIN;
}

// The stored form of a height: height x 1000 as an s32, truncated toward
// zero and clamped to the s32 range. A height that is not valid becomes the
// lowest s32, which no valid height takes and which reads back as
// HEIGHT_NOT_FOUND. Heights within 8000 nodes of 0 survive any number of
// round trips unchanged.
s32 heightToStored(f32 height);
f32 storedToHeight(s32 stored);

// The slope at p from the heights around it, height(q) giving the height at
// q: the central difference on an axis whose two neighbours both have a
// height, the one-sided difference when only one does. When either axis has
// no neighbour with a height, the slope is (0, 0).
template <typename HeightAt> v2f slopeOf(HeightAt height, v2s16 p)
{
	const f32 h = height(p);
	// The slope along one axis, dir pointing towards the high neighbour;
	// false when neither neighbour has a height.
	auto axis = [&](v2s16 dir, f32 &slope) {
		f32 low = height(p - dir);
		f32 high = height(p + dir);
		f32 count = 0;
		f32 low_difference = 0;
		f32 high_difference = 0;
		if (isValidHeight(low)) {
			low_difference = low - h;
			count += 1;
		}
		if (isValidHeight(high)) {
			high_difference = high - h;
			count += 1;
		}
		if (count == 0)
			return false;
		slope = (high_difference - low_difference) / count;
		return true;
	};
	v2f slope(0, 0);
	if (!axis(v2s16(1, 0), slope.X))
		return v2f(0, 0);
	if (!axis(v2s16(0, 1), slope.Y))
		return v2f(0, 0);
	return slope;
}

// The height interface shared by every heightmap, the map and its sectors.
// What `generate` means belongs to the implementation: a fixed heightmap
// ignores it, the master heightmap creates missing parts when it is set.
class Heightmappish
{
public:
	virtual f32 getGroundHeight(v2s16 p, bool generate) = 0;
	virtual void setGroundHeight(v2s16 p, f32 y, bool generate) = 0;

	// The ground slope at p by slopeOf, from the heights around it read
	// without generating.
	v2f getSlope(v2s16 p);

	// Stores y at p without generating when there is a place for it;
	// false, with nothing stored, where setGroundHeight would throw
	// InvalidPositionException. Fixed heightmaps call it for every border
	// point of their fill, so an owner that can tell without throwing
	// should override it.
	virtual bool trySetGroundHeight(v2s16 p, f32 y);

protected:
	// Implementations are deleted through their own types.
	~Heightmappish() = default;
};

// The type of an owner of fixed heightmaps.
class Heightmap : public Heightmappish
{
protected:
	~Heightmap() = default;
};

// Lends the height interface of another object, such as the map, so that
// it can own fixed heightmaps. Both calls forward unchanged to the target.
class WrapperHeightmap : public Heightmap
{
public:
	// target is not owned and must outlive the wrapper.
	explicit WrapperHeightmap(Heightmappish *target) : m_target(target) {}
	virtual ~WrapperHeightmap() = default;

	f32 getGroundHeight(v2s16 p, bool generate) override;
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;
	bool trySetGroundHeight(v2s16 p, f32 y) override;

private:
	Heightmappish *m_target;
};

// A square of (blocksize + 1) x (blocksize + 1) heights at one place of its
// owner's grid. Local point (x, y) is owner position
// (x + origin.X * blocksize, y + origin.Y * blocksize); neighbouring
// heightmaps share their edges. Reads and writes beyond this heightmap go to
// the owner, which must outlive it.
class FixedHeightmap final : public Heightmap
{
public:
	// Every point starts as HEIGHT_NOT_FOUND. blocksize is 0 .. 32767.
	FixedHeightmap(Heightmap *owner, v2s16 origin, s32 blocksize);
	virtual ~FixedHeightmap() = default;

	// Reads and writes beyond this heightmap go to owner from now on; it
	// must outlive the heightmap (or the next setOwner).
	void setOwner(Heightmap *owner) { m_owner = owner; }

	// The stored height (possibly HEIGHT_NOT_FOUND) inside the grid,
	// HEIGHT_NOT_FOUND outside it. Never consults the owner.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// Stores y at p. Throws InvalidPositionException outside the grid.
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;

	// Averages of the valid heights at distance d from p, along the axes
	// and along the diagonals; points that are not valid here are read
	// from the owner. HEIGHT_NOT_FOUND when none of them is valid.
	f32 avgNeighbours(v2s16 p, s16 d);
	f32 avgDiagNeighbours(v2s16 p, s16 d);

	// One step each of the fill at point p of a square of edge d: the
	// centre (diamond) and the edge midpoint (square) steps. Each draws one
	// number from rand() and appends the points of the next step (the same
	// point may come from several steps). A point whose neighbours have no
	// height (corners without one, as a stored generator may give) gets none
	// and leads to no further points.
	void makeDiamond(v2s16 p, s16 d, f32 randmax, std::vector<v2s16> &next_squares);
	void makeSquare(v2s16 p, s16 d, f32 randmax, std::vector<v2s16> &next_diamonds);

	// Computes every point but the four corners, level by level, the
	// amplitude shrinking by randfactor at each level. The edge must be a
	// power of two.
	void diamondSquare(f32 randmax, f32 randfactor);

	// Fills this heightmap so that it continues the terrain around it: the
	// corners come from the owner where it has them, else from corners[0..3]
	// (for (0,0), (B,0), (B,B), (0,B)); then the fill. The block size must
	// be a power of two.
	void generateContinued(f32 randmax, f32 randfactor, f32 *corners);

	// Bytes of the stored form: (blocksize + 1)^2 big-endian s32 of the
	// height x 1000, truncated toward zero. A point without a height is
	// stored as the lowest s32 and reads back as HEIGHT_NOT_FOUND.
	// All three throw VersionMismatchException for unsupported versions.
	static u32 serializedLength(u8 version, u16 blocksize);
	u32 serializedLength(u8 version);
	// dest holds serializedLength(version) bytes.
	void serialize(u8 *dest, u8 version);
	// source holds serializedLength(version) bytes.
	void deSerialize(const u8 *source, u8 version);

private:
	bool isInGrid(v2s16 p) const;
	bool isOnBorder(v2s16 p) const;
	// p in the owner's coordinates.
	v2s16 toOwner(v2s16 p) const;
	// The local height if valid, else the owner's (without generating).
	f32 readThroughOwner(v2s16 p);
	f32 average(v2s16 p, const v2s16 (&offsets)[4]);
	// Stores a computed point; returns whether the step counts as done.
	bool storeComputed(v2s16 p, f32 value);
	void copyEdgesFromOwner();

	Heightmap *m_owner;
	v2s16 m_origin;
	s16 m_blocksize;
	s32 m_width;
	s32 m_height;
	std::vector<f32> m_data;
};

// A function from a position to a value, written and read as one line of
// text: the type word and its numbers.
class ValueGenerator
{
public:
	virtual ~ValueGenerator() = default;
	// The type word: "constant", "linear" or "power".
	virtual const char *getName() = 0;
	virtual f32 getValue(v2s16 p) = 0;
	// Writes the text form: the type word, the numbers in field order, each
	// after one blank, in the streams' default number form, and a line feed.
	virtual void serialize(std::ostream &os) = 0;

	// A new generator from its text form, owned by the caller. A number that
	// is missing or unreadable, and every number after it, reads as its
	// neutral value: 0 for a base or a slope, 1 for a power. Throws
	// SerializationError "Invalid heightmap generator (deSerialize)" for any
	// other type word.
	static ValueGenerator *deSerialize(std::string text);
};

class ConstantGenerator : public ValueGenerator
{
public:
	explicit ConstantGenerator(f32 value) : m_value(value) {}
	const char *getName() override { return "constant"; }
	f32 getValue(v2s16) override { return m_value; }
	void serialize(std::ostream &os) override;

private:
	f32 m_value;
};

// base + X * slope.X + Y * slope.Y.
class LinearGenerator : public ValueGenerator
{
public:
	LinearGenerator(f32 base, v2f slope) : m_base(base), m_slope(slope) {}
	const char *getName() override { return "linear"; }
	f32 getValue(v2s16 p) override;
	void serialize(std::ostream &os) override;

private:
	f32 m_base;
	v2f m_slope;
};

// base + X^power * slope.X + Y^power * slope.Y, the powers taken in double
// precision on the integer coordinates.
class PowerGenerator : public ValueGenerator
{
public:
	PowerGenerator(f32 base, v2f slope, f32 power) : m_base(base), m_slope(slope), m_power(power)
	{
	}
	const char *getName() override { return "power"; }
	f32 getValue(v2s16 p) override;
	void serialize(std::ostream &os) override;

private:
	f32 m_base;
	v2f m_slope;
	f32 m_power;
};

// Console background colours for printing heights on standard output:
// black, blue, cyan, green, yellow, red as h rises from min towards max;
// red for anything past that.
void setcolor(f32 h, f32 min, f32 max);
void resetcolor();

// The master heightmap: defined everywhere, a grid of fixed heightmaps of
// one block size B that are created, with their neighbours, the first time
// a height is asked for with generate set. Grid cell (X, Y) covers master
// positions X*B .. X*B + B and Y*B .. Y*B + B; the cell owning a position is
// found by floor division. The three generators give, by grid position, the
// random amplitude, its factor per level and the corner heights.
class UnlimitedHeightmap final : public Heightmap
{
public:
	// Block sizes accepted: powers of two from 1 to this. Larger cells would
	// not fit the 16-bit positions of the grid and nine of them would take
	// gigabytes.
	static constexpr s32 MAX_BLOCKSIZE = 4096;
	static bool isValidBlocksize(s32 blocksize);

	// Takes ownership of the three generators, which must be non-null.
	// Throws BaseException for a block size that isValidBlocksize refuses
	// (the generators are deleted).
	UnlimitedHeightmap(s16 blocksize, ValueGenerator *randmax_generator,
			ValueGenerator *randfactor_generator, ValueGenerator *base_generator);
	virtual ~UnlimitedHeightmap();

	// The cell at grid position p. With generate, first creates every
	// missing cell of the 3 x 3 around p (x outer, y inner, ascending).
	// Throws InvalidPositionException when the cell does not exist.
	FixedHeightmap *getHeightmap(v2s16 p, bool generate);

	// p in master units. A read prefers the owning cell and falls back to
	// the cells on the low side that share the position; HEIGHT_NOT_FOUND
	// when none has it.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// Writes every existing cell that contains p. Throws
	// InvalidPositionException when none took the value.
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;
	bool trySetGroundHeight(v2s16 p, f32 y) override;

	// Version 8 and later store the generators as text lines; 2 to 7 store
	// constant values only, and throw SerializationError (writing nothing)
	// when a generator is not constant. Unsupported versions throw
	// VersionMismatchException. The stream's state is left for the caller
	// to check.
	void serialize(std::ostream &os, u8 version);
	// A new heightmap read from is, owned by the caller. Throws
	// VersionMismatchException for an unsupported version and
	// SerializationError for short or malformed input; nothing half built
	// survives a throw.
	static UnlimitedHeightmap *deSerialize(std::istream &is);

	// A coloured dump of every cell to standard output.
	void print();

private:
	// Creates and generates the cell at p, which must be missing.
	void generateCell(v2s16 p);
	// The cell at grid position `cell` (generating as getHeightmap does),
	// or null when it is missing.
	FixedHeightmap *findHeightmap(v2s16 cell, bool generate);
	v2s16 owningCell(v2s16 p) const;
	// The height at `local` in a cell; HEIGHT_NOT_FOUND when it is missing.
	f32 readCell(v2s16 cell, v2s16 local, bool generate);
	// Stores y at `local` in a cell; false when it is missing.
	bool writeCell(v2s16 cell, v2s16 local, f32 y, bool generate);
	// Stores y in every cell containing p; false when none took it.
	bool writeAllCells(v2s16 p, f32 y, bool generate);
	void appendCells(std::vector<u8> &buffer, u8 version);

	std::map<v2s16, std::unique_ptr<FixedHeightmap>> m_fixed_heightmaps;
	s16 m_blocksize;
	std::unique_ptr<ValueGenerator> m_randmax_generator;
	std::unique_ptr<ValueGenerator> m_randfactor_generator;
	std::unique_ptr<ValueGenerator> m_base_generator;
};
