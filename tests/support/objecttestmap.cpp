#include "objecttestmap.h"

namespace
{

class PlainSector : public MapSector
{
public:
	PlainSector(NodeContainer *parent, v2s16 pos) : MapSector(parent, pos) {}
	u32 getId() const override { return 1; }
};

} // namespace

ObjectTestMap::ObjectTestMap() : Map(dummyout)
{
}

MapSector *ObjectTestMap::emergeSector(v2s16 p2d)
{
	MapSector *sector = getSectorNoGenerateNoEx(p2d);
	if (sector != nullptr)
		return sector;
	std::unique_ptr<MapSector> made(new PlainSector(this, p2d));
	sector = made.get();
	MutexAutoLock lock(m_sector_mutex);
	m_sectors[p2d] = std::move(made);
	return sector;
}

MapBlock *ObjectTestMap::addBlock(v3s16 blockpos)
{
	return emergeSector(v2s16(blockpos.X, blockpos.Z))->createBlankBlock(blockpos.Y);
}
