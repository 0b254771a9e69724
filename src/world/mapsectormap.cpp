#include "mapsectormap.h"

#include "mapsector.h"

MapSectorMap::MapSectorMap() = default;

MapSectorMap::~MapSectorMap() = default;

MapSectorMap::iterator MapSectorMap::find(v2s16 p)
{
	auto found = m_index.find(p);
	return found == m_index.end() ? m_table.end() : found->second;
}

std::unique_ptr<MapSector> &MapSectorMap::operator[](v2s16 p)
{
	auto placed = m_table.try_emplace(p);
	if (placed.second)
		m_index.emplace(p, placed.first);
	return placed.first->second;
}

MapSectorMap::iterator MapSectorMap::erase(iterator it)
{
	m_index.erase(it->first);
	return m_table.erase(it);
}

void MapSectorMap::clear()
{
	m_index.clear();
	m_table.clear();
}
