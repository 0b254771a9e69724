// The master heightmap: on-demand generation of its grid, reads and writes
// across shared cell edges, its two stored forms and the console dump.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

#include "heightmap.h"
#include "serialization.h"

namespace
{
// The first version whose stored form keeps the generators as text.
constexpr u8 FIRST_TEXT_GENERATOR_VERSION = 8;
// Block size, three stored constants and the cell count.
constexpr u32 OLD_HEADER_LENGTH = 18;
// Grid X and Y in front of each cell's heights.
constexpr u32 CELL_POSITION_LENGTH = 4;

const char *const NO_ENOUGH_INPUT = "UnlimitedHeightmap::deSerialize: no enough input data";

void throwIfUnsupported(u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: UnlimitedHeightmap format not supported");
}

// Reads exactly `length` bytes or throws the short-input error.
void readExactly(std::istream &is, u8 *dest, u32 length)
{
	is.read(reinterpret_cast<char *>(dest), length);
	if ((u32)is.gcount() != length)
		throw SerializationError(NO_ENOUGH_INPUT);
}

std::unique_ptr<ValueGenerator> readGeneratorLine(std::istream &is)
{
	// A line must end with its line feed: one cut short is short input.
	std::string line;
	if (!std::getline(is, line) || is.eof())
		throw SerializationError(NO_ENOUGH_INPUT);
	return std::unique_ptr<ValueGenerator>(ValueGenerator::deSerialize(line));
}

std::unique_ptr<ValueGenerator> storedConstant(const u8 *data)
{
	return std::make_unique<ConstantGenerator>(storedToHeight(readS32(data)));
}

bool isConstant(ValueGenerator &generator)
{
	return std::strcmp(generator.getName(), "constant") == 0;
}
} // namespace

bool UnlimitedHeightmap::isValidBlocksize(s32 blocksize)
{
	return blocksize >= 1 && blocksize <= MAX_BLOCKSIZE && (blocksize & (blocksize - 1)) == 0;
}

UnlimitedHeightmap::UnlimitedHeightmap(s16 blocksize, ValueGenerator *randmax_generator,
		ValueGenerator *randfactor_generator, ValueGenerator *base_generator)
	: m_blocksize(blocksize), m_randmax_generator(randmax_generator),
	  m_randfactor_generator(randfactor_generator), m_base_generator(base_generator)
{
	ASSERT(m_randmax_generator != __null);
	ASSERT(m_randfactor_generator != __null);
	ASSERT(m_base_generator != __null);
	if (!isValidBlocksize(blocksize))
		throw BaseException("Heightmap block size must be a power of two from 1 to 4096");
}

UnlimitedHeightmap::~UnlimitedHeightmap() = default;

/*
	The grid
*/

// Walking the whole 3 x 3 in a fixed order means every cell but the very
// first continues terrain that already exists.
FixedHeightmap *UnlimitedHeightmap::getHeightmap(v2s16 p, bool generate)
{
	DSTACK("UnlimitedHeightmap::getHeightmap()");
	if (generate) {
		for (s32 x = p.X - 1; x <= p.X + 1; x++) {
			for (s32 y = p.Y - 1; y <= p.Y + 1; y++) {
				v2s16 cell((s16)x, (s16)y);
				if (m_fixed_heightmaps.find(cell) == m_fixed_heightmaps.end())
					generateCell(cell);
			}
		}
	}
	FixedHeightmap *heightmap = findHeightmap(p, false);
	if (heightmap == nullptr)
		throw InvalidPositionException(
				"Something went really wrong in UnlimitedHeightmap::getHeightmap");
	return heightmap;
}

// The new cell is in the grid before it is generated, so that its edge copy
// and its border writes reach the cells made before it.
void UnlimitedHeightmap::generateCell(v2s16 p)
{
	FixedHeightmap *heightmap = new FixedHeightmap(this, p, m_blocksize);
	m_fixed_heightmaps[p].reset(heightmap);
	f32 corners[4] = {
		m_base_generator->getValue(p),
		m_base_generator->getValue(p + v2s16(1, 0)),
		m_base_generator->getValue(p + v2s16(1, 1)),
		m_base_generator->getValue(p + v2s16(0, 1)),
	};
	f32 randmax = m_randmax_generator->getValue(p);
	f32 randfactor = m_randfactor_generator->getValue(p);
	heightmap->generateContinued(randmax, randfactor, corners);
}

FixedHeightmap *UnlimitedHeightmap::findHeightmap(v2s16 cell, bool generate)
{
	if (generate)
		return getHeightmap(cell, true);
	auto it = m_fixed_heightmaps.find(cell);
	return it == m_fixed_heightmaps.end() ? nullptr : it->second.get();
}

f32 UnlimitedHeightmap::readCell(v2s16 cell, v2s16 local, bool generate)
{
	FixedHeightmap *heightmap = findHeightmap(cell, generate);
	if (heightmap == nullptr)
		return HEIGHT_NOT_FOUND;
	return heightmap->getGroundHeight(local, false);
}

bool UnlimitedHeightmap::writeCell(v2s16 cell, v2s16 local, f32 y, bool generate)
{
	FixedHeightmap *heightmap = findHeightmap(cell, generate);
	if (heightmap == nullptr)
		return false;
	heightmap->setGroundHeight(local, y, false);
	return true;
}

v2s16 UnlimitedHeightmap::owningCell(v2s16 p) const
{
	return v2s16(getContainerPos(p.X, m_blocksize), getContainerPos(p.Y, m_blocksize));
}

f32 UnlimitedHeightmap::getGroundHeight(v2s16 p, bool generate)
{
	const s16 b = m_blocksize;
	v2s16 cell = owningCell(p);
	v2s16 local = p - cell * b;
	f32 height = readCell(cell, local, generate);
	if (isValidHeight(height))
		return height;
	if (local.X == 0) {
		height = readCell(cell - v2s16(1, 0), v2s16(b, local.Y), false);
		if (isValidHeight(height))
			return height;
	}
	if (local.Y == 0) {
		height = readCell(cell - v2s16(0, 1), v2s16(local.X, b), false);
		if (isValidHeight(height))
			return height;
	}
	if (local.X == 0 && local.Y == 0) {
		height = readCell(cell - v2s16(1, 1), v2s16(b, b), false);
		if (isValidHeight(height))
			return height;
	}
	return HEIGHT_NOT_FOUND;
}

void UnlimitedHeightmap::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	if (!writeAllCells(p, y, generate))
		throw InvalidPositionException("UnlimitedHeightmap failed to set height");
}

bool UnlimitedHeightmap::trySetGroundHeight(v2s16 p, f32 y)
{
	return writeAllCells(p, y, false);
}

bool UnlimitedHeightmap::writeAllCells(v2s16 p, f32 y, bool generate)
{
	const s16 b = m_blocksize;
	v2s16 cell = owningCell(p);
	v2s16 local = p - cell * b;
	bool stored = writeCell(cell, local, y, generate);
	if (local.X == 0)
		stored |= writeCell(cell - v2s16(1, 0), v2s16(b, local.Y), y, generate);
	if (local.Y == 0)
		stored |= writeCell(cell - v2s16(0, 1), v2s16(local.X, b), y, generate);
	if (local.X == 0 && local.Y == 0)
		stored |= writeCell(cell - v2s16(1, 1), v2s16(b, b), y, generate);
	return stored;
}

/*
	Stored form
*/

void UnlimitedHeightmap::appendCells(std::vector<u8> &buffer, u8 version)
{
	const u32 heights_length = FixedHeightmap::serializedLength(version, (u16)m_blocksize);
	for (const auto &entry : m_fixed_heightmaps) {
		size_t at = buffer.size();
		buffer.resize(at + CELL_POSITION_LENGTH + heights_length);
		writeS16(&buffer[at], entry.first.X);
		writeS16(&buffer[at + 2], entry.first.Y);
		entry.second->serialize(&buffer[at + CELL_POSITION_LENGTH], version);
	}
}

void UnlimitedHeightmap::serialize(std::ostream &os, u8 version)
{
	throwIfUnsupported(version);
	std::vector<u8> buffer;
	if (version >= FIRST_TEXT_GENERATOR_VERSION) {
		u8 head[3];
		writeU8(&head[0], version);
		writeU16(&head[1], (u16)m_blocksize);
		os.write(reinterpret_cast<const char *>(head), sizeof(head));
		m_randmax_generator->serialize(os);
		m_randfactor_generator->serialize(os);
		m_base_generator->serialize(os);
		buffer.resize(4);
		writeU32(&buffer[0], (u32)m_fixed_heightmaps.size());
	} else {
		if (!isConstant(*m_base_generator) || !isConstant(*m_randmax_generator) ||
				!isConstant(*m_randfactor_generator))
			throw SerializationError("Cannot write UnlimitedHeightmap in old version: "
						 "Generators are not ConstantGenerators.");
		u8 version_byte = version;
		os.write(reinterpret_cast<const char *>(&version_byte), 1);
		buffer.resize(OLD_HEADER_LENGTH);
		writeU16(&buffer[0], (u16)m_blocksize);
		writeS32(&buffer[2], heightToStored(m_randmax_generator->getValue(v2s16(0, 0))));
		writeS32(&buffer[6], heightToStored(m_randfactor_generator->getValue(v2s16(0, 0))));
		writeS32(&buffer[10], heightToStored(m_base_generator->getValue(v2s16(0, 0))));
		writeU32(&buffer[14], (u32)m_fixed_heightmaps.size());
	}
	appendCells(buffer, version);
	os.write(reinterpret_cast<const char *>(buffer.data()), (std::streamsize)buffer.size());
}

UnlimitedHeightmap *UnlimitedHeightmap::deSerialize(std::istream &is)
{
	u8 version = 0;
	readExactly(is, &version, 1);
	throwIfUnsupported(version);

	u16 blocksize = 0;
	u32 count = 0;
	std::unique_ptr<ValueGenerator> randmax, randfactor, base;
	if (version >= FIRST_TEXT_GENERATOR_VERSION) {
		u8 blocksize_bytes[2];
		readExactly(is, blocksize_bytes, 2);
		blocksize = readU16(blocksize_bytes);
		randmax = readGeneratorLine(is);
		randfactor = readGeneratorLine(is);
		base = readGeneratorLine(is);
		u8 count_bytes[4];
		readExactly(is, count_bytes, 4);
		count = readU32(count_bytes);
	} else {
		u8 header[OLD_HEADER_LENGTH];
		readExactly(is, header, OLD_HEADER_LENGTH);
		blocksize = readU16(&header[0]);
		randmax = storedConstant(&header[2]);
		randfactor = storedConstant(&header[6]);
		base = storedConstant(&header[10]);
		count = readU32(&header[14]);
	}
	if (!isValidBlocksize(blocksize))
		throw SerializationError("UnlimitedHeightmap::deSerialize: invalid block size");

	std::unique_ptr<UnlimitedHeightmap> master(new UnlimitedHeightmap((s16)blocksize,
			randmax.release(), randfactor.release(), base.release()));
	std::vector<u8> heights(FixedHeightmap::serializedLength(version, blocksize));
	for (u32 i = 0; i < count; i++) {
		u8 position[CELL_POSITION_LENGTH];
		readExactly(is, position, CELL_POSITION_LENGTH);
		readExactly(is, heights.data(), (u32)heights.size());
		v2s16 p(readS16(&position[0]), readS16(&position[2]));
		auto cell = std::make_unique<FixedHeightmap>(master.get(), p, blocksize);
		cell->deSerialize(heights.data(), version);
		// Of two records with one position, the first is kept.
		master->m_fixed_heightmaps.try_emplace(p, std::move(cell));
	}
	return master.release();
}

/*
	Console dump
*/

void UnlimitedHeightmap::print()
{
	if (m_fixed_heightmaps.empty()) {
		std::printf("UnlimitedHeightmap::print(): empty.\n");
		return;
	}
	const s32 b = m_blocksize;
	s32 min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
	for (const auto &entry : m_fixed_heightmaps) {
		min_x = std::min<s32>(min_x, entry.first.X);
		min_y = std::min<s32>(min_y, entry.first.Y);
		max_x = std::max<s32>(max_x, entry.first.X);
		max_y = std::max<s32>(max_y, entry.first.Y);
	}
	const s32 x0 = min_x * b, y0 = min_y * b, x1 = (max_x + 1) * b, y1 = (max_y + 1) * b;
	std::printf("UnlimitedHeightmap::print(): from (%i,%i) to (%i,%i)\n", x0, y0, x1, y1);

	auto height_at = [this](s32 x, s32 y) { return getGroundHeight(v2s16((s16)x, (s16)y), false); };
	f32 lowest = 0, highest = 0;
	bool any = false;
	for (s32 y = y0; y <= y1; y++) {
		for (s32 x = x0; x <= x1; x++) {
			f32 h = height_at(x, y);
			if (!isValidHeight(h))
				continue;
			lowest = any ? std::min(lowest, h) : h;
			highest = any ? std::max(highest, h) : h;
			any = true;
		}
	}

	std::printf("     ");
	for (s32 x = x0; x <= x1; x++)
		std::printf("% .3d ", x);
	std::printf("\n");
	for (s32 y = y0; y <= y1; y++) {
		std::printf("% .3d ", y);
		for (s32 x = x0; x <= x1; x++) {
			f32 h = height_at(x, y);
			if (!isValidHeight(h)) {
				std::printf("  -   ");
				continue;
			}
			setcolor(h, lowest, highest);
			std::printf("% -5.1f", h);
			resetcolor();
		}
		std::printf("\n");
	}
}
