// The map's sectors by sector position, owned by it: a table ordered by
// position (saves walk the sectors in that order and go on from a
// position) with a hash index beside it, so that finding a sector costs
// the same however many are loaded. The index holds exactly the table's
// positions, as every insertion and erasure goes through this class.
//
// Threads: none of its own; the map's sector mutex guards it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <unordered_map>

#include "utility.h"

class MapSector;

class MapSectorMap
{
public:
	using Table = std::map<v2s16, std::unique_ptr<MapSector>>;
	using iterator = Table::iterator;
	using const_iterator = Table::const_iterator;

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

	// The sector at p, or end(); through the index.
	iterator find(v2s16 p);
	// The first sector at or after p in the table's order.
	iterator lower_bound(v2s16 p) { return m_table.lower_bound(p); }
	// The place of the sector at p, made empty (null) when there is none.
	std::unique_ptr<MapSector> &operator[](v2s16 p);
	// Deletes the sector at it; returns the one after it.
	iterator erase(iterator it);
	// Deletes every sector.
	void clear();

private:
	struct PositionHash {
		size_t operator()(v2s16 p) const { return (size_t)(u16)p.X << 16 | (u16)p.Y; }
	};

	Table m_table;
	std::unordered_map<v2s16, iterator, PositionHash> m_index;
};
