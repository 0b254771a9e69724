#include "mapblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "exceptions.h"
#include "serialization.h"
#include "voxel.h"

namespace
{

constexpr u32 NODE_COUNT = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;

// Flags byte of version 11.
constexpr u8 FLAG_UNDERGROUND = 0x01;
constexpr u8 FLAG_DAY_NIGHT_DIFFERS = 0x02;

bool hasUncompressedLayout(u8 version)
{
	return version == 2 || version == 3 || version == 5 || version == 6;
}

void checkVersion(u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: MapBlock format not supported");
}

// Reads one byte, or 0 when the stream has none; a block format that
// needs more after it then fails on what follows.
u8 readByte(std::istream &is)
{
	char c = 0;
	is.read(&c, 1);
	return (u8)c;
}

/*
	Version 11 keeps the contents, the params and the pressures of all
	nodes as three arrays of NODE_COUNT bytes each, where the block keeps
	three-byte nodes. Converting one byte at a time is bound by the stores,
	which would make the conversion cost about a fifth of inflating; the
	vector path moves 16 nodes at a time.
*/

#ifdef __SSE2__
// Four 32-bit lanes of (content | param << 8 | pressure << 16), squeezed
// into the low 12 bytes of the register.
__m128i packNodeLanes(__m128i lanes)
{
	const __m128i low_lane_of_pair = _mm_set_epi32(0, 0xffffff, 0, 0xffffff);
	__m128i pairs = _mm_or_si128(_mm_and_si128(lanes, low_lane_of_pair),
			_mm_andnot_si128(low_lane_of_pair, _mm_srli_epi64(lanes, 8)));
	const __m128i low_pair = _mm_set_epi32(0, 0, -1, -1);
	return _mm_or_si128(_mm_and_si128(pairs, low_pair),
			_mm_srli_si128(_mm_andnot_si128(low_pair, pairs), 2));
}

// The inverse: four nodes in the low 12 bytes spread into four lanes of
// (content | param << 8 | pressure << 16).
__m128i unpackNodeLanes(__m128i packed)
{
	const __m128i six_bytes = _mm_set_epi32(0, 0, 0xffff, -1);
	__m128i pairs = _mm_or_si128(_mm_and_si128(packed, six_bytes),
			_mm_slli_si128(_mm_and_si128(_mm_srli_si128(packed, 6), six_bytes), 8));
	const __m128i low_lane_of_pair = _mm_set_epi32(0, 0xffffff, 0, 0xffffff);
	const __m128i high_lane_of_pair = _mm_set_epi32(0xffffff, 0, 0xffffff, 0);
	return _mm_or_si128(_mm_and_si128(pairs, low_lane_of_pair),
			_mm_and_si128(_mm_slli_epi64(pairs, 8), high_lane_of_pair));
}

// One byte (at bit `shift`) of each lane of four registers of node lanes,
// as 16 bytes.
__m128i laneBytes(const __m128i lanes[4], int shift)
{
	const __m128i byte_mask = _mm_set1_epi32(0xff);
	__m128i words[4];
	for (int k = 0; k < 4; k++)
		words[k] = _mm_and_si128(_mm_srl_epi32(lanes[k], _mm_cvtsi32_si128(shift)), byte_mask);
	return _mm_packus_epi16(_mm_packs_epi32(words[0], words[1]), _mm_packs_epi32(words[2], words[3]));
}
#endif

// Builds the nodes from the three arrays.
void interleaveNodes(const u8 *arrays, MapNode *nodes)
{
	static_assert(sizeof(MapNode) == 3, "nodes are stored as three bytes");
	const u8 *contents = arrays;
	const u8 *params = arrays + NODE_COUNT;
	const u8 *pressures = arrays + 2 * NODE_COUNT;
	u32 i = 0;
#ifdef __SSE2__
	// Each store of 16 bytes keeps 12; the last round is left to the plain
	// loop so that no store reaches past the nodes.
	u8 *out = (u8 *)nodes;
	const __m128i zero = _mm_setzero_si128();
	for (; i + 16 < NODE_COUNT; i += 16) {
		__m128i c = _mm_loadu_si128((const __m128i *)(contents + i));
		__m128i p = _mm_loadu_si128((const __m128i *)(params + i));
		__m128i q = _mm_loadu_si128((const __m128i *)(pressures + i));
		__m128i cp_low = _mm_unpacklo_epi8(c, p), cp_high = _mm_unpackhi_epi8(c, p);
		__m128i q_low = _mm_unpacklo_epi8(q, zero), q_high = _mm_unpackhi_epi8(q, zero);
		u8 *dest = out + 3 * i;
		_mm_storeu_si128((__m128i *)dest, packNodeLanes(_mm_unpacklo_epi16(cp_low, q_low)));
		_mm_storeu_si128((__m128i *)(dest + 12), packNodeLanes(_mm_unpackhi_epi16(cp_low, q_low)));
		_mm_storeu_si128((__m128i *)(dest + 24), packNodeLanes(_mm_unpacklo_epi16(cp_high, q_high)));
		_mm_storeu_si128((__m128i *)(dest + 36), packNodeLanes(_mm_unpackhi_epi16(cp_high, q_high)));
	}
#endif
	for (; i < NODE_COUNT; i++)
		nodes[i] = MapNode(contents[i], params[i], pressures[i]);
}

// Splits the nodes into the three arrays.
void separateNodes(const MapNode *nodes, u8 *arrays)
{
	u8 *contents = arrays;
	u8 *params = arrays + NODE_COUNT;
	u8 *pressures = arrays + 2 * NODE_COUNT;
	u32 i = 0;
#ifdef __SSE2__
	// Each load of 16 bytes uses 12; the last round is left to the plain
	// loop so that no load reaches past the nodes.
	const u8 *in = (const u8 *)nodes;
	for (; i + 16 < NODE_COUNT; i += 16) {
		const u8 *source = in + 3 * i;
		__m128i lanes[4];
		for (int k = 0; k < 4; k++)
			lanes[k] = unpackNodeLanes(_mm_loadu_si128((const __m128i *)(source + 12 * k)));
		_mm_storeu_si128((__m128i *)(contents + i), laneBytes(lanes, 0));
		_mm_storeu_si128((__m128i *)(params + i), laneBytes(lanes, 8));
		_mm_storeu_si128((__m128i *)(pressures + i), laneBytes(lanes, 16));
	}
#endif
	for (; i < NODE_COUNT; i++) {
		contents[i] = nodes[i].d;
		params[i] = nodes[i].param;
		pressures[i] = nodes[i].pressure;
	}
}

} // namespace

MapBlock::MapBlock(NodeContainer *parent, v3s16 pos, bool dummy)
	: m_parent(parent), m_pos(pos)
{
	if (!dummy)
		m_data.reset(new MapNode[NODE_COUNT]);
}

std::unique_ptr<MapBlock> MapBlock::copyForSerializing() const
{
	ASSERT(!isDummy());
	auto copy = std::make_unique<MapBlock>(nullptr, m_pos);
	std::copy(m_data.get(), m_data.get() + NODE_COUNT, copy->m_data.get());
	copy->m_is_underground = m_is_underground;
	copy->m_day_night_differs = m_day_night_differs;
	copy->m_kept_zlib_bytes = m_kept_zlib_bytes;
	return copy;
}

// The copy's nodes may differ from this block's by now; that costs at most
// one check, since kept bytes are never reused unchecked.
void MapBlock::keepBytesWrittenFor(MapBlock &copy)
{
	if (copy.m_kept_zlib_bytes.empty())
		return;
	m_kept_zlib_bytes = std::move(copy.m_kept_zlib_bytes);
	copy.m_kept_zlib_bytes.clear();
}

core::aabbox3d<s16> MapBlock::getBox() const
{
	v3s16 corner = getPosRelative();
	return core::aabbox3d<s16>(corner, corner + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1));
}

void MapBlock::unDummify()
{
	ASSERT(isDummy());
	m_data.reset(new MapNode[NODE_COUNT]);
	m_changed = true;
}

/*
	Node access
*/

bool MapBlock::isValidPosition(v3s16 p)
{
	return m_data && isInArea(p, MAP_BLOCKSIZE);
}

bool NodeContainer::tryGetNode(v3s16 p, MapNode &n)
{
	try {
		n = getNode(p);
		return true;
	} catch (InvalidPositionException &) {
		return false;
	}
}

MapNode MapBlock::getNode(v3s16 p)
{
	if (!isValidPosition(p))
		throw InvalidPositionException();
	return m_data[nodeIndex(p)];
}

bool MapBlock::tryGetNode(v3s16 p, MapNode &n)
{
	if (!isValidPosition(p))
		return false;
	n = m_data[nodeIndex(p)];
	return true;
}

void MapBlock::setNode(v3s16 p, const MapNode &n)
{
	if (!isValidPosition(p))
		throw InvalidPositionException();
	m_data[nodeIndex(p)] = n;
	m_changed = true;
}

bool MapBlock::isValidPositionParent(v3s16 p)
{
	if (isValidPosition(p))
		return true;
	return m_parent && m_parent->isValidPosition(p + getPosRelative());
}

MapNode MapBlock::getNodeParent(v3s16 p)
{
	if (isValidPosition(p))
		return m_data[nodeIndex(p)];
	if (!m_parent)
		throw InvalidPositionException();
	return m_parent->getNode(p + getPosRelative());
}

void MapBlock::setNodeParent(v3s16 p, const MapNode &n)
{
	if (isValidPosition(p)) {
		m_data[nodeIndex(p)] = n;
		return;
	}
	if (!m_parent)
		throw InvalidPositionException();
	m_parent->setNode(p + getPosRelative(), n);
}

bool MapBlock::tryGetNodeParent(v3s16 p, MapNode &n)
{
	if (tryGetNode(p, n))
		return true;
	return m_parent != nullptr && m_parent->tryGetNode(p + getPosRelative(), n);
}

MapNode MapBlock::getNodeParentNoEx(v3s16 p)
{
	MapNode n(CONTENT_IGNORE);
	tryGetNodeParent(p, n);
	return n;
}

/*
	Light and summaries
*/

void MapBlock::updateDayNightDiff()
{
	m_day_night_differs = false;
	if (isDummy())
		return;
	bool lights_differ = false;
	bool only_air = true;
	for (u32 i = 0; i < NODE_COUNT; i++) {
		const MapNode &n = m_data[i];
		// getLight of both banks, without a call per node: a block of air
		// is read to its end.
		if (light_propagates(n.d)) {
			u8 own = light_source(n.d);
			u8 day = std::max<u8>(n.param & 0x0f, own);
			u8 night = std::max<u8>(n.param >> 4, own);
			if (day != night)
				lights_differ = true;
		}
		if (n.d != CONTENT_AIR)
			only_air = false;
		if (lights_differ && !only_air)
			break;
	}
	m_day_night_differs = lights_differ && !only_air;
}

u8 MapBlock::getFaceLight(u32 daynight_ratio, MapNode a, MapNode b, v3s16 face_dir)
{
	u8 light_a = a.getLightBlend(daynight_ratio);
	u8 light_b = b.getLightBlend(daynight_ratio);
	u8 light = light_a > light_b ? light_a : light_b;
	if (face_dir.X == 1 || face_dir.X == -1 || face_dir.Y == -1)
		light = diminish_light(diminish_light(light));
	else if (face_dir.Z == 1 || face_dir.Z == -1)
		light = diminish_light(light);
	return light;
}

s16 MapBlock::getGroundLevel(v2s16 p2d)
{
	if (isDummy() || !isInArea(p2d, MAP_BLOCKSIZE))
		return -3;
	for (s16 y = MAP_BLOCKSIZE - 1; y >= 0; y--) {
		if (!is_ground_content(m_data[nodeIndex(v3s16(p2d.X, y, p2d.Y))].d))
			continue;
		return y == MAP_BLOCKSIZE - 1 ? -2 : y;
	}
	return -1;
}

/*
	Objects
*/

void MapBlock::addObject(std::unique_ptr<MapBlockObject> object)
{
	m_objects.add(std::move(object));
	setChangedFlag();
}

void MapBlock::stepObjects(f32 dtime, bool server, u32 daynight_ratio)
{
	m_objects.step(dtime, server, daynight_ratio);

	if (m_spawn_timer < -999)
		m_spawn_timer = 60;
	if (m_day_night_differs && m_objects.getCount() == 0) {
		m_spawn_timer -= dtime;
		if (m_spawn_timer <= 0) {
			m_spawn_timer += rand() % 300;
			s16 z = rand() % 15;
			s16 x = rand() % 15;
			spawnRatAbove(v2s16(x, z), daynight_ratio);
		}
	}

	setChangedFlag();
}

// A rat on the ground of column p2d when the air above it is dark enough
// (light 11 or less).
void MapBlock::spawnRatAbove(v2s16 p2d, u32 daynight_ratio)
{
	s16 y = getGroundLevel(p2d);
	if (y < 0)
		return;
	v3s16 p(p2d.X, y + 1, p2d.Y);
	MapNode n = getNode(p);
	if (n.d != CONTENT_AIR || n.getLightBlend(daynight_ratio) > 11)
		return;
	addObject(std::unique_ptr<MapBlockObject>(new RatObject(nullptr, -1, intToFloat(p))));
}

/*
	Byte format
*/

void MapBlock::serialize(std::ostream &os, u8 version)
{
	checkVersion(version);
	if (isDummy())
		throw SerializationError("ERROR: Not writing dummy block.");
	if (hasUncompressedLayout(version))
		serializeUncompressed(os, version);
	else if (version < 11)
		serializeRunLength(os, version);
	else
		serializeZlib(os);
}

void MapBlock::deSerialize(std::istream &is, u8 version)
{
	checkVersion(version);
	ASSERT(!isDummy());
	if (hasUncompressedLayout(version))
		deSerializeUncompressed(is, version);
	else if (version < 11)
		deSerializeRunLength(is, version);
	else
		deSerializeZlib(is);
}

// Versions 2, 3, 5, 6: the underground byte, then every node as it
// serializes itself.
void MapBlock::serializeUncompressed(std::ostream &os, u8 version)
{
	u32 node_length = MapNode::serializedLength(version);
	std::vector<u8> dest(1 + NODE_COUNT * node_length);
	dest[0] = m_is_underground ? 1 : 0;
	for (u32 i = 0; i < NODE_COUNT; i++)
		m_data[i].serialize(&dest[1 + i * node_length], version);
	os.write((const char *)dest.data(), (std::streamsize)dest.size());
}

void MapBlock::deSerializeUncompressed(std::istream &is, u8 version)
{
	u32 node_length = MapNode::serializedLength(version);
	std::vector<u8> source(1 + NODE_COUNT * node_length);
	is.read((char *)source.data(), (std::streamsize)source.size());
	if ((size_t)is.gcount() != source.size())
		throw SerializationError("MapBlock::deSerialize: no enough input data");
	m_is_underground = source[0] != 0;
	for (u32 i = 0; i < NODE_COUNT; i++)
		m_data[i].deSerialize(&source[1 + i * node_length], version);
}

// Versions 4 and 7 to 10: the underground byte, then the contents, the
// params and (version 10) the pressures, each run-length coded on its own.
void MapBlock::serializeRunLength(std::ostream &os, u8 version)
{
	os.put(m_is_underground ? 1 : 0);
	std::vector<u8> contents(NODE_COUNT), params(NODE_COUNT);
	for (u32 i = 0; i < NODE_COUNT; i++) {
		contents[i] = m_data[i].d;
		params[i] = m_data[i].param;
	}
	compress(contents, os, version);
	compress(params, os, version);
	if (version >= 10) {
		std::vector<u8> pressures(NODE_COUNT);
		for (u32 i = 0; i < NODE_COUNT; i++)
			pressures[i] = m_data[i].pressure;
		compress(pressures, os, version);
	}
}

void MapBlock::deSerializeRunLength(std::istream &is, u8 version)
{
	bool underground = readByte(is) != 0;
	u8 arrays[3][NODE_COUNT];
	u32 array_count = version >= 10 ? 3 : 2;
	for (u32 a = 0; a < array_count; a++) {
		if (!decompressExactly(is, arrays[a], NODE_COUNT, version))
			throw SerializationError("MapBlock::deSerialize: invalid format");
	}
	m_is_underground = underground;
	for (u32 i = 0; i < NODE_COUNT; i++) {
		m_data[i].d = arrays[0][i];
		m_data[i].param = arrays[1][i];
		if (array_count == 3)
			m_data[i].pressure = arrays[2][i];
	}
}

// Version 11: the flags byte, then contents, params and pressures as one
// zlib stream.
void MapBlock::serializeZlib(std::ostream &os)
{
	u8 flags = 0;
	if (m_is_underground)
		flags |= FLAG_UNDERGROUND;
	if (m_day_night_differs)
		flags |= FLAG_DAY_NIGHT_DIFFERS;
	// On the stack: an unchanged block, the common case, is only compared.
	u8 arrays[NODE_COUNT * 3];
	separateNodes(m_data.get(), arrays);
	if (!keptZlibBytesMatch(flags, arrays)) {
		std::ostringstream out(std::ios::binary);
		out.put((char)flags);
		compress(std::vector<u8>(arrays, arrays + sizeof(arrays)), out, 11);
		m_kept_zlib_bytes = out.str();
	}
	os.write(m_kept_zlib_bytes.data(), (std::streamsize)m_kept_zlib_bytes.size());
}

// Inflating is about three times as fast as deflating the same arrays, and
// zlib writes the same stream for the same input every time, so kept bytes
// that inflate to exactly the current arrays are what compressing them
// would write. No mark of changed nodes spares the check: many writers
// store nodes unchanged (a pass that writes back all it read), and one
// writer that forgot the mark would send stale bytes.
bool MapBlock::keptZlibBytesMatch(u8 flags, const u8 *arrays)
{
	if (m_kept_zlib_bytes.empty() || (u8)m_kept_zlib_bytes[0] != flags)
		return false;
	std::istringstream is(m_kept_zlib_bytes, std::ios::binary);
	is.ignore(1);
	return inflatesTo(is, arrays, NODE_COUNT * 3);
}

void MapBlock::deSerializeZlib(std::istream &is)
{
	u8 flags = readByte(is);
	u8 arrays[NODE_COUNT * 3];
	if (!decompressExactly(is, arrays, sizeof arrays, 11))
		throw SerializationError("MapBlock::deSerialize: invalid format");
	m_is_underground = (flags & FLAG_UNDERGROUND) != 0;
	m_day_night_differs = (flags & FLAG_DAY_NIGHT_DIFFERS) != 0;
	interleaveNodes(arrays, m_data.get());
}

void MapBlock::copyTo(VoxelManipulator &v)
{
	ASSERT(!isDummy());
	v3s16 last(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1);
	v.copyFrom(m_data.get(), VoxelArea(v3s16(0, 0, 0), last), v3s16(0, 0, 0), getPosRelative(),
			last + v3s16(1, 1, 1));
}
