#include "mapsectormap.h"

#include "mapsector.h"

namespace
{
constexpr size_t INDEX_FIRST_CAPACITY = 64;
} // namespace

MapSectorMap::Slot &MapSectorMap::Slot::operator=(std::unique_ptr<MapSector> &&sector)
{
	m_map.indexInsert(m_p, sector.get());
	m_map.m_table[m_p] = std::move(sector);
	return *this;
}

MapSectorMap::MapSectorMap() : m_index(INDEX_FIRST_CAPACITY) {}

MapSectorMap::~MapSectorMap() = default;

size_t MapSectorMap::placeOf(v2s16 p) const
{
	const size_t mask = m_index.size() - 1;
	size_t i = homeOf(p);
	while (m_index[i].sector != nullptr && m_index[i].p != p)
		i = (i + 1) & mask;
	return i;
}

MapSector *MapSectorMap::get(v2s16 p) const
{
	return m_index[placeOf(p)].sector;
}

void MapSectorMap::indexInsert(v2s16 p, MapSector *sector)
{
	if (sector == nullptr) {
		indexErase(p);
		return;
	}
	if (2 * (m_indexed + 1) > m_index.size())
		growIndex();
	IndexEntry &entry = m_index[placeOf(p)];
	if (entry.sector == nullptr)
		m_indexed++;
	entry.p = p;
	entry.sector = sector;
}

// Takes p out and moves each entry after it back to the first free place
// its probe would reach, so that no probe ends early at the hole.
void MapSectorMap::indexErase(v2s16 p)
{
	const size_t mask = m_index.size() - 1;
	size_t hole = placeOf(p);
	if (m_index[hole].sector == nullptr)
		return;
	m_indexed--;
	m_index[hole].sector = nullptr;
	for (size_t i = (hole + 1) & mask; m_index[i].sector != nullptr; i = (i + 1) & mask) {
		const size_t home = homeOf(m_index[i].p);
		// Whether home lies cyclically in (hole, i]: then the entry stays.
		const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
		if (stays)
			continue;
		m_index[hole] = m_index[i];
		m_index[i].sector = nullptr;
		hole = i;
	}
}

void MapSectorMap::growIndex()
{
	std::vector<IndexEntry> old(m_index.size() * 2);
	old.swap(m_index);
	for (const IndexEntry &entry : old) {
		if (entry.sector != nullptr)
			m_index[placeOf(entry.p)] = entry;
	}
}

MapSectorMap::iterator MapSectorMap::erase(iterator it)
{
	indexErase(it->first);
	return m_table.erase(it);
}

void MapSectorMap::clear()
{
	m_index.assign(INDEX_FIRST_CAPACITY, IndexEntry());
	m_indexed = 0;
	m_table.clear();
}
