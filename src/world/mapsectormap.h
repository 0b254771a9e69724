// The map's sectors by sector position, owned by it: a table ordered by
// position (saves walk the sectors in that order and go on from a
// position) with a hash index of the sectors themselves beside it, so that
// finding a sector costs the same however many are loaded, and touches
// little memory. The index holds exactly the table's sectors, as every
// insertion and erasure goes through this class.
//
// Threads: none of its own; the map's sector mutex guards it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "utility.h"

class MapSector;

class MapSectorMap
{
public:
	using Table = std::map<v2s16, std::unique_ptr<MapSector>>;
	using iterator = Table::iterator;
	using const_iterator = Table::const_iterator;

	// The place of the sector at p: what is assigned to it is stored
	// there, in place of any sector that was. Taken by reference, so that
	// `sectors[sector->getPos()] = std::move(sector)` reads the position
	// before the sector moves.
	class Slot
	{
	public:
		Slot &operator=(std::unique_ptr<MapSector> &&sector);

	private:
		friend class MapSectorMap;
		Slot(MapSectorMap &map, v2s16 p) : m_map(map), m_p(p) {}
		MapSectorMap &m_map;
		const v2s16 m_p;
	};

	MapSectorMap();
	~MapSectorMap();
	MapSectorMap(const MapSectorMap &) = delete;
	MapSectorMap &operator=(const MapSectorMap &) = delete;

	// In ascending position (std::less<v2s16>).
	iterator begin() { return m_table.begin(); }
	iterator end() { return m_table.end(); }
	const_iterator begin() const { return m_table.begin(); }
	const_iterator end() const { return m_table.end(); }
	size_t size() const { return m_table.size(); }
	bool empty() const { return m_table.empty(); }

	// The sector at p, or null; through the index.
	MapSector *get(v2s16 p) const;
	// The sector at p, or end().
	iterator find(v2s16 p) { return m_table.find(p); }
	// The first sector at or after p in the table's order.
	iterator lower_bound(v2s16 p) { return m_table.lower_bound(p); }
	Slot operator[](v2s16 p) { return Slot(*this, p); }
	// Deletes the sector at it; returns the one after it.
	iterator erase(iterator it);
	// Deletes every sector.
	void clear();

private:
	// The index: open addressing with linear probing, at most half full,
	// its capacity a power of two. The sectors of one X in a run of Y take
	// neighbouring places, so the sectors around a player are found in a
	// few cache lines.
	struct IndexEntry {
		v2s16 p;
		MapSector *sector = nullptr; // null: a free place
	};
	size_t homeOf(v2s16 p) const
	{
		return ((size_t)(u16)p.X * 0x9E3779B1u + (u16)p.Y) & (m_index.size() - 1);
	}
	// The place of p in the index, or the free place where it would go.
	size_t placeOf(v2s16 p) const;
	void indexInsert(v2s16 p, MapSector *sector);
	void indexErase(v2s16 p);
	void growIndex();

	Table m_table;
	std::vector<IndexEntry> m_index;
	size_t m_indexed = 0;
};
