// A map for benchmarks: sectors are made empty on demand, blocks are added
// by hand, nothing is generated or stored.
#pragma once

#include <memory>

#include "map.h"

class BenchMap : public Map
{
public:
	BenchMap() : Map(dummyout) {}

	MapSector *emergeSector(v2s16 p2d) override
	{
		MapSector *sector = getSectorNoGenerateNoEx(p2d);
		if (sector != nullptr)
			return sector;
		auto created = std::make_unique<ServerMapSector>(this, p2d, 0);
		sector = created.get();
		MutexAutoLock lock(m_sector_mutex);
		m_sectors[p2d] = std::move(created);
		return sector;
	}
};
