#include "mapsector.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <vector>

#include "exceptions.h"
#include "map.h"
#include "serialization.h"

// The clock of passing time of the map that parent is, if it is one.
static const f64 *usageClockOf(NodeContainer *parent)
{
	if (parent == nullptr || parent->nodeContainerId() != NODECONTAINER_ID_MAP)
		return nullptr;
	return static_cast<Map *>(parent)->usageClock();
}

MapSector::MapSector(NodeContainer *parent, v2s16 pos)
	: usage_timer(usageClockOf(parent)), m_parent(parent), m_pos(pos)
{
}

MapSector::~MapSector()
{
	deleteBlocks();
}

// The caller must hold m_mutex. A miss stores nullptr, which never counts as a hit, so a block
// added later at the same Y is found without clearing the cache.
MapBlock *MapSector::getBlockBuffered(s16 y)
{
	if (m_block_cache != nullptr && m_block_cache_y == y)
		return m_block_cache;
	auto it = m_blocks.find(y);
	m_block_cache = it == m_blocks.end() ? nullptr : it->second.get();
	m_block_cache_y = y;
	return m_block_cache;
}

// The lock covers the lookup alone; it does not keep the returned block alive afterwards.
MapBlock *MapSector::getBlockNoCreateNoEx(s16 y)
{
	MutexAutoLock lock(m_mutex);
	return getBlockBuffered(y);
}

MapBlock *MapSector::getBlockNoCreate(s16 y)
{
	MapBlock *block = getBlockNoCreateNoEx(y);
	if (block == nullptr)
		throw InvalidPositionException();
	return block;
}

std::unique_ptr<MapBlock> MapSector::createBlankBlockNoInsert(s16 y)
{
	{
		MutexAutoLock lock(m_mutex);
		if (m_blocks.find(y) != m_blocks.end())
			throw AlreadyExistsException("Block already exists");
	}
	return std::make_unique<MapBlock>(m_parent, v3s16(m_pos.X, y, m_pos.Y));
}

MapBlock *MapSector::createBlankBlock(s16 y)
{
	std::unique_ptr<MapBlock> block = createBlankBlockNoInsert(y);
	MapBlock *result = block.get();
	insertBlock(std::move(block));
	return result;
}

// Takes ownership of a block that must not be null. When its Y is taken, the exception destroys
// the block passed in and the present one stays.
void MapSector::insertBlock(std::unique_ptr<MapBlock> block)
{
	MutexAutoLock lock(m_mutex);
	v3s16 p = block->getPos();
	if (m_blocks.find(p.Y) != m_blocks.end())
		throw AlreadyExistsException("Block already exists");
	v2s16 p2d(p.X, p.Z);
	ASSERT(p2d == m_pos);
	m_blocks[p.Y] = std::move(block);
}

std::unique_ptr<MapBlock> MapSector::removeBlock(MapBlock *block)
{
	MutexAutoLock lock(m_mutex);
	// The cache may point at the block about to leave.
	m_block_cache = nullptr;
	auto it = m_blocks.find(block->getPos().Y);
	// A different block at the same Y is left alone, and the caller gets nullptr.
	if (it == m_blocks.end() || it->second.get() != block)
		return nullptr;
	std::unique_ptr<MapBlock> taken = std::move(it->second);
	m_blocks.erase(it);
	return taken;
}

void MapSector::deleteBlocks()
{
	MutexAutoLock lock(m_mutex);
	m_block_cache = nullptr;
	m_blocks.clear();
}

void MapSector::getBlocks(std::list<MapBlock *> &dest)
{
	MutexAutoLock lock(m_mutex);
	for (auto &entry : m_blocks)
		dest.push_back(entry.second.get());
}

u32 MapSector::loadedBlockCount()
{
	MutexAutoLock lock(m_mutex);
	u32 count = 0;
	for (auto &entry : m_blocks) {
		if (!entry.second->isDummy())
			count++;
	}
	return count;
}

// out must have room for y_max - y_min + 1 pointers. Levels without a block become nullptr, while
// dummy blocks are returned as they are. For the range -2 to 1, the block at -1 lands in out[1].
void MapSector::getBlocksInRange(s32 y_min, s32 y_max, MapBlock **out)
{
	std::fill(out, out + (y_max - y_min + 1), nullptr);
	MutexAutoLock lock(m_mutex);
	// Without the clamp, -32769 would wrap to 32767 in the cast and skip the whole column. The
	// index below still uses the unclamped y_min, so the slots keep their places.
	for (auto it = m_blocks.lower_bound((s16)std::max<s32>(y_min, -32768));
			it != m_blocks.end() && it->first <= y_max; ++it)
		out[it->first - y_min] = it->second.get();
}

// X and Z count from the column's corner, while Y is unrestricted.
static bool isInColumn(v3s16 p)
{
	return p.X >= 0 && p.X < MAP_BLOCKSIZE && p.Z >= 0 && p.Z < MAP_BLOCKSIZE;
}

// One missing or dummy block in the Y range makes the area invalid. Blocks are gathered in a local
// map first, so a false result leaves the caller's map unchanged.
bool MapSector::isValidArea(v3s16 p_min, v3s16 p_max, std::map<s16, MapBlock *> *blocks)
{
	if (!isInColumn(p_min) || !isInColumn(p_max))
		return false;
	std::map<s16, MapBlock *> found;
	{
		MutexAutoLock lock(m_mutex);
		s32 y_max = getContainerPos(p_max.Y, MAP_BLOCKSIZE);
		for (s32 y = getContainerPos(p_min.Y, MAP_BLOCKSIZE); y <= y_max; y++) {
			MapBlock *block = getBlockBuffered((s16)y);
			if (block == nullptr || block->isDummy())
				return false;
			found[(s16)y] = block;
		}
	}
	if (blocks != nullptr)
		blocks->insert(found.begin(), found.end());
	return true;
}

// Unlike isValidArea, this skips missing blocks, includes dummy ones and does not check X and Z.
void MapSector::getBlocksInArea(v3s16 p_min, v3s16 p_max, std::map<v3s16, MapBlock *> &blocks)
{
	MutexAutoLock lock(m_mutex);
	s32 y_max = getContainerPos(p_max.Y, MAP_BLOCKSIZE);
	for (s32 y = getContainerPos(p_min.Y, MAP_BLOCKSIZE); y <= y_max; y++) {
		MapBlock *block = getBlockBuffered((s16)y);
		if (block != nullptr)
			blocks[block->getPos()] = block;
	}
}

// A dummy block is enough here, although isValidArea rejects it.
bool MapSector::isValidPosition(v3s16 p)
{
	if (!isInColumn(p))
		return false;
	MutexAutoLock lock(m_mutex);
	return getBlockBuffered(getContainerPos(p.Y, MAP_BLOCKSIZE)) != nullptr;
}

MapNode MapSector::getNode(v3s16 p)
{
	if (!isInColumn(p))
		throw InvalidPositionException("MapSector only allows Y");
	s16 block_y = getContainerPos(p.Y, MAP_BLOCKSIZE);
	MapBlock *block = getBlockNoCreate(block_y);
	// X and Z are already relative to the block, so only Y is reduced: with blocks of 16 nodes, Y
	// 35 is row 3 of block 2.
	return block->getNode(v3s16(p.X, p.Y - block_y * MAP_BLOCKSIZE, p.Z));
}

void MapSector::setNode(v3s16 p, const MapNode &n)
{
	if (!isInColumn(p))
		throw InvalidPositionException("MapSector only allows Y");
	s16 block_y = getContainerPos(p.Y, MAP_BLOCKSIZE);
	MapBlock *block = getBlockNoCreate(block_y);
	// m_mutex was released when the lookup returned, so it does not guard this write.
	block->setNode(v3s16(p.X, p.Y - block_y * MAP_BLOCKSIZE, p.Z), n);
}

// A plain sector has no heightmap, so it reports no height and setGroundHeight drops what it is
// given. ServerMapSector overrides both.
f32 MapSector::getGroundHeight(v2s16, bool)
{
	return HEIGHT_NOT_FOUND;
}

void MapSector::setGroundHeight(v2s16, f32, bool) {}

/*
	ServerMapSector
*/

ServerMapSector::ServerMapSector(NodeContainer *parent, v2s16 pos, u16 hm_split)
	: MapSector(parent, pos), m_hm_split(hm_split)
{
	// Together the two assertions leave 0, 1 and 2 as splits, which means no heightmap, one, or
	// four.
	ASSERT(hm_split == 0 || hm_split == 1 || (hm_split & (hm_split - 1)) == 0);
	ASSERT(hm_split * hm_split <= 4);
}

ServerMapSector::~ServerMapSector() = default;

void ServerMapSector::setHeightmap(v2s16 hm_p, std::unique_ptr<FixedHeightmap> hm)
{
	ASSERT(isInArea(hm_p, m_hm_split));
	// Heightmaps are stored row by row: with split 2, (1,1) is slot 1 + 2 * 1 = 3. A slot may be
	// filled only once.
	s16 i = hm_p.X + m_hm_split * hm_p.Y;
	ASSERT(m_heightmaps[i] == nullptr);
	m_heightmaps[i] = std::move(hm);
	differs_from_disk = true;
}

FixedHeightmap *ServerMapSector::getHeightmap(v2s16 hm_p)
{
	ASSERT(isInArea(hm_p, m_hm_split));
	return m_heightmaps[hm_p.X + m_hm_split * hm_p.Y].get();
}

// Finds the heightmap covering column position p and sets relative to the position inside it. With
// blocks of 16 and split 2 the edge is 8, so (11,3) gives slot 1 and relative (3,3). Returns
// nullptr outside the sector or for an empty slot.
FixedHeightmap *ServerMapSector::heightmapAt(v2s16 p, v2s16 &relative)
{
	// Must come before the division by the split.
	if (m_hm_split == 0)
		return nullptr;
	s16 edge = MAP_BLOCKSIZE / m_hm_split;
	v2s16 hm_p(getContainerPos(p.X, edge), getContainerPos(p.Y, edge));
	if (!isInArea(hm_p, m_hm_split))
		return nullptr;
	relative = p - hm_p * edge;
	return m_heightmaps[hm_p.X + m_hm_split * hm_p.Y].get();
}

f32 ServerMapSector::getGroundHeight(v2s16 p, bool)
{
	v2s16 relative;
	FixedHeightmap *heightmap = heightmapAt(p, relative);
	if (heightmap == nullptr)
		return HEIGHT_NOT_FOUND;
	return heightmap->getGroundHeight(relative, false);
}

void ServerMapSector::setGroundHeight(v2s16 p, f32 y, bool)
{
	v2s16 relative;
	FixedHeightmap *heightmap = heightmapAt(p, relative);
	// Without a heightmap the height is dropped and the sector is not marked as changed.
	if (heightmap == nullptr)
		return;
	heightmap->setGroundHeight(relative, y, false);
	differs_from_disk = true;
}

/*
	Sector metadata
*/

// The first version with a heightmap split byte, and the first with sector
// objects.
static const u8 SECTOR_VERSION_SPLIT = 8;
static const u8 SECTOR_VERSION_OBJECTS = 5;
// Six bytes of position and one byte of value.
static const u32 OBJECT_RECORD_LENGTH = 7;

static void writeHeightmap(std::ostream &os, FixedHeightmap *heightmap, u8 version, u16 edge)
{
	std::vector<u8> buffer(FixedHeightmap::serializedLength(version, edge), 0);
	// A heightmap of another edge would write past the buffer.
	ASSERT(heightmap->serializedLength(version) == buffer.size());
	heightmap->serialize(buffer.data(), version);
	os.write((const char *)buffer.data(), buffer.size());
}

// The count has two bytes, so at most 65535 objects are written. It must equal the number of
// records that follow, because readObjects relies on it.
static void writeObjects(std::ostream &os, const SectorObjects &objects)
{
	u16 count = objects.size() > 65535 ? 65535 : (u16)objects.size();
	u8 count_bytes[2];
	writeU16(count_bytes, count);
	os.write((const char *)count_bytes, 2);
	u16 written = 0;
	for (const auto &object : objects) {
		if (written == count)
			break;
		u8 record[OBJECT_RECORD_LENGTH];
		writeV3S16(record, object.first);
		writeU8(&record[6], object.second);
		os.write((const char *)record, OBJECT_RECORD_LENGTH);
		written++;
	}
}

void ServerMapSector::serialize(std::ostream &os, u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: MapSector format not supported");
	ASSERT(m_objects != nullptr);

	if (version >= SECTOR_VERSION_SPLIT) {
		u8 header[2] = {version, (u8)m_hm_split};
		os.write((const char *)header, 2);
		// Split 0 writes no heightmap, and the division in the loop is then never reached. The
		// slot order is the one deSerialize reads back.
		for (s32 i = 0; i < m_hm_split * m_hm_split; i++) {
			ASSERT(m_heightmaps[i] != nullptr);
			writeHeightmap(os, m_heightmaps[i].get(), version, MAP_BLOCKSIZE / m_hm_split);
		}
		writeObjects(os, *m_objects);
		return;
	}

	// Older versions hold exactly one heightmap over the whole column.
	if (m_hm_split != 1 || m_heightmaps[0] == nullptr)
		throw SerializationError("Sector heightmaps cannot be written in this version");
	os.write((const char *)&version, 1);
	writeHeightmap(os, m_heightmaps[0].get(), version, MAP_BLOCKSIZE);
	if (version >= SECTOR_VERSION_OBJECTS)
		writeObjects(os, *m_objects);
}

static void readExactly(std::istream &is, u8 *dest, u32 length)
{
	is.read((char *)dest, length);
	// A short read throws, so callers never use a partly filled buffer.
	if ((u32)is.gcount() != length)
		throw SerializationError("MapSector::deSerialize: no enough input data");
}

static std::unique_ptr<FixedHeightmap> readHeightmap(std::istream &is, u8 version,
		Heightmap *owner, v2s16 origin, u16 edge)
{
	std::vector<u8> buffer(FixedHeightmap::serializedLength(version, edge));
	readExactly(is, buffer.data(), buffer.size());
	auto heightmap = std::make_unique<FixedHeightmap>(owner, origin, edge);
	heightmap->deSerialize(buffer.data(), version);
	return heightmap;
}

// If a position occurs twice, the later record wins.
static std::unique_ptr<SectorObjects> readObjects(std::istream &is)
{
	u8 count_bytes[2];
	readExactly(is, count_bytes, 2);
	u16 count = readU16(count_bytes);
	auto objects = std::make_unique<SectorObjects>();
	for (u16 i = 0; i < count; i++) {
		u8 record[OBJECT_RECORD_LENGTH];
		readExactly(is, record, OBJECT_RECORD_LENGTH);
		(*objects)[readV3S16(record)] = readU8(&record[6]);
	}
	return objects;
}

ServerMapSector *ServerMapSector::deSerialize(std::istream &is, NodeContainer *parent, v2s16 p2d,
		Heightmap *owner, MapSectorMap &sectors)
{
	// An empty stream keeps 255, which is no supported version, and so ends in the same exception
	// as an unknown format.
	u8 version = 255;
	is.read((char *)&version, 1);
	if (is.gcount() != 1)
		version = 255;
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: MapSector format not supported");

	u16 hm_split = 1;
	std::vector<std::unique_ptr<FixedHeightmap>> heightmaps;
	if (version >= SECTOR_VERSION_SPLIT) {
		u8 split_byte;
		readExactly(is, &split_byte, 1);
		hm_split = split_byte;
		// Checked before any heightmap is read: a split byte of 3 means 9 heightmaps and is
		// refused, while 0 passes and reads none.
		if (hm_split * hm_split > 4)
			throw SerializationError("Sector has too many heightmaps");
		for (u16 hy = 0; hy < hm_split; hy++) {
			for (u16 hx = 0; hx < hm_split; hx++) {
				// The origin counts in heightmaps, not nodes. Sector (2,-1) with split 2, hx 1 and
				// hy 0 gives (5,-2).
				v2s16 origin(p2d.X * hm_split + hx, p2d.Y * hm_split + hy);
				heightmaps.push_back(readHeightmap(
						is, version, owner, origin, MAP_BLOCKSIZE / hm_split));
			}
		}
	} else {
		heightmaps.push_back(readHeightmap(is, version, owner, p2d, MAP_BLOCKSIZE));
	}

	std::unique_ptr<SectorObjects> objects = version >= SECTOR_VERSION_OBJECTS
			? readObjects(is)
			: std::make_unique<SectorObjects>();

	if (sectors.find(p2d) != sectors.end()) {
		dstream << "deSerializing existent sectors not supported at the moment, because "
			   "code hasn't been tested."
			<< std::endl;
		ASSERT(sectors.find(p2d) == sectors.end());
	}

	auto sector = std::make_unique<ServerMapSector>(parent, p2d, hm_split);
	// Fills the slots directly, since setHeightmap would mark a freshly loaded sector as differing
	// from disk.
	for (size_t i = 0; i < heightmaps.size(); i++)
		sector->m_heightmaps[i] = std::move(heightmaps[i]);
	sector->m_objects = std::move(objects);
	// Taken before the move, which leaves sector empty; from then on the map owns the object.
	ServerMapSector *result = sector.get();
	sectors[p2d] = std::move(sector);
	return result;
}
