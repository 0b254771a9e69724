// What the server shows of its loaded map to readers on other threads (the
// web map): which blocks changed, which are loaded, and copies of them.
#include <list>

#include "server.h"

void Server::setMapChangeListener(MapChangeListener *listener)
{
	MutexAutoLock lock(m_map_listener_mutex);
	m_map_listener = listener;
}

void Server::noteMapChanges(const std::map<v3s16, MapBlock *> &blocks)
{
	if (blocks.empty())
		return;
	MutexAutoLock lock(m_map_listener_mutex);
	if (m_map_listener == nullptr)
		return;
	std::vector<v3s16> positions;
	positions.reserve(blocks.size());
	for (const auto &entry : blocks)
		positions.push_back(entry.first);
	m_map_listener->blocksChanged(positions);
}

std::vector<s16> Server::loadedBlockYs(v2s16 sector_pos)
{
	MutexAutoLock lock(m_env_mutex);
	std::vector<s16> ys;
	MapSector *sector = m_env.getMap()->peekSector(sector_pos);
	if (sector == nullptr)
		return ys;
	std::list<MapBlock *> blocks;
	sector->getBlocks(blocks);
	for (MapBlock *block : blocks)
		if (!block->isDummy())
			ys.push_back(block->getPos().Y);
	return ys;
}

std::unique_ptr<MapBlock> Server::copyLoadedBlock(v3s16 p)
{
	MutexAutoLock lock(m_env_mutex);
	// Peeking leaves the sector's usage timer alone: being drawn does not
	// keep a sector loaded.
	MapSector *sector = m_env.getMap()->peekSector(v2s16(p.X, p.Z));
	MapBlock *block = sector ? sector->getBlockNoCreateNoEx(p.Y) : nullptr;
	if (block == nullptr || block->isDummy())
		return nullptr;
	return block->copyForSerializing();
}
