#include "map.h"

#include "exceptions.h"

/*
	CacheLock
*/

CacheLock::DeletionHold::~DeletionHold()
{
	MutexAutoLock lock(m_lock.m_mutex);
	m_lock.m_held = false;
	m_lock.m_changed.notify_all();
}

void CacheLock::cacheCreated()
{
	MutexAutoLock lock(m_mutex);
	while (m_waiting != 0 || m_held)
		lock.wait(m_changed);
	m_count++;
}

void CacheLock::cacheRemoved()
{
	MutexAutoLock lock(m_mutex);
	ASSERT(m_count > 0);
	m_count--;
	if (m_count == 0)
		m_changed.notify_all();
}

std::unique_ptr<CacheLock::DeletionHold> CacheLock::waitCaches()
{
	MutexAutoLock lock(m_mutex);
	m_waiting++;
	while (m_count != 0 || m_held)
		lock.wait(m_changed);
	m_waiting--;
	m_held = true;
	return std::make_unique<DeletionHold>(*this);
}

/*
	Map
*/

Map::Map(std::ostream &dout) : m_dout(dout), m_hwrapper(this) {}

Map::~Map()
{
	m_sector_cache.fill(CachedSector());
	m_sectors.clear();
}

void Map::printInfo(std::ostream &out)
{
	out << "Map: ";
}

MapSector *Map::peekSector(v2s16 p2d)
{
	MutexAutoLock lock(m_sector_mutex);
	return m_sectors.get(p2d);
}

MapSector *Map::getSectorNoGenerateNoEx(v2s16 p2d)
{
	MutexAutoLock lock(m_sector_mutex);
	CachedSector &cached = m_sector_cache[sectorCacheIndex(p2d)];
	if (cached.sector == nullptr || cached.p != p2d) {
		MapSector *sector = m_sectors.get(p2d);
		if (sector == nullptr)
			return nullptr;
		cached.p = p2d;
		cached.sector = sector;
	}
	cached.sector->usage_timer = 0;
	return cached.sector;
}

void Map::forgetCachedSector(v2s16 p)
{
	CachedSector &cached = m_sector_cache[sectorCacheIndex(p)];
	if (cached.p == p)
		cached.sector = nullptr;
}

MapSector *Map::getSectorNoGenerate(v2s16 p2d)
{
	MapSector *sector = getSectorNoGenerateNoEx(p2d);
	if (sector == nullptr)
		throw InvalidPositionException();
	return sector;
}

MapBlock *Map::getBlockNoCreate(v3s16 blockpos)
{
	MapSector *sector = getSectorNoGenerate(v2s16(blockpos.X, blockpos.Z));
	return sector->getBlockNoCreate(blockpos.Y);
}

MapBlock *Map::getBlockNoCreateNoEx(v3s16 blockpos)
{
	MapSector *sector = getSectorNoGenerateNoEx(v2s16(blockpos.X, blockpos.Z));
	if (sector == nullptr)
		return nullptr;
	return sector->getBlockNoCreateNoEx(blockpos.Y);
}

bool Map::isNodeUnderground(v3s16 p)
{
	MapBlock *block = getBlockNoCreateNoEx(getNodeBlockPos(p));
	return block != nullptr && block->getIsUnderground();
}

std::map<v3s16, MapBlock *> Map::getLoadedBlocks()
{
	MutexAutoLock lock(m_sector_mutex);
	std::map<v3s16, MapBlock *> blocks;
	for (auto &entry : m_sectors) {
		std::list<MapBlock *> list;
		entry.second->getBlocks(list);
		for (MapBlock *block : list)
			blocks[block->getPos()] = block;
	}
	return blocks;
}

bool Map::isValidPosition(v3s16 p)
{
	return getBlockNoCreateNoEx(getNodeBlockPos(p)) != nullptr;
}

MapNode Map::getNode(v3s16 p)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreate(blockpos);
	// The sector's block wants a position relative to its own corner: x = 35 lies in block 2 and
	// becomes 35 - 2 * 16 = 3.
	return block->getNode(p - blockpos * MAP_BLOCKSIZE);
}

bool Map::tryGetNode(v3s16 p, MapNode &n)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreateNoEx(blockpos);
	return block != nullptr && block->tryGetNode(p - blockpos * MAP_BLOCKSIZE, n);
}

void Map::setNode(v3s16 p, const MapNode &n)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreate(blockpos);
	block->setNode(p - blockpos * MAP_BLOCKSIZE, n);
}

f32 Map::getGroundHeight(v2s16 p, bool)
{
	v2s16 sectorpos = getNodeSectorPos(p);
	MapSector *sector = getSectorNoGenerateNoEx(sectorpos);
	if (sector == nullptr)
		return HEIGHT_NOT_FOUND;
	return sector->getGroundHeight(p - sectorpos * MAP_BLOCKSIZE, false);
}

void Map::setGroundHeight(v2s16 p, f32 y, bool generate)
{
	v2s16 sectorpos = getNodeSectorPos(p);
	MapSector *sector = getSectorNoGenerate(sectorpos);
	sector->setGroundHeight(p - sectorpos * MAP_BLOCKSIZE, y, generate);
}

bool Map::trySetGroundHeight(v2s16 p, f32 y)
{
	v2s16 sectorpos = getNodeSectorPos(p);
	MapSector *sector = getSectorNoGenerateNoEx(sectorpos);
	if (sector == nullptr)
		return false;
	sector->setGroundHeight(p - sectorpos * MAP_BLOCKSIZE, y, false);
	return true;
}

/*
	Housekeeping
*/

void Map::timerUpdate(f32 dtime)
{
	m_usage_clock += dtime;
}

void Map::deleteSectors(const std::list<v2s16> &list, bool only_blocks)
{
	std::unique_ptr<CacheLock::DeletionHold> hold = m_blockcachelock.waitCaches();
	for (v2s16 p2d : list) {
		auto it = m_sectors.find(p2d);
		ASSERT(it != m_sectors.end());
		if (only_blocks) {
			it->second->deleteBlocks();
			continue;
		}
		forgetCachedSector(p2d);
		m_sectors.erase(it);
	}
}

u32 Map::deleteUnusedSectors(f32 timeout, bool only_blocks, std::list<v3s16> *deleted_blocks,
		Unsaved unsaved)
{
	MutexAutoLock lock(m_sector_mutex);
	std::list<v2s16> unused;
	for (auto &entry : m_sectors) {
		MapSector *sector = entry.second.get();
		if (sector->usage_timer <= timeout ||
				(unsaved == Unsaved::KEPT && holdsUnsaved(sector)))
			continue;
		unused.push_back(entry.first);
		if (deleted_blocks == nullptr)
			continue;
		std::list<MapBlock *> blocks;
		sector->getBlocks(blocks);
		for (MapBlock *block : blocks)
			deleted_blocks->push_back(block->getPos());
	}
	deleteSectors(unused, only_blocks);
	return unused.size();
}

Map::LoadedCounts Map::countLoaded()
{
	MutexAutoLock lock(m_sector_mutex);
	LoadedCounts counts;
	counts.sectors = (u32)m_sectors.size();
	for (auto &entry : m_sectors)
		counts.blocks += entry.second->loadedBlockCount();
	return counts;
}
