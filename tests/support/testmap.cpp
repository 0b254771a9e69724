#include "testmap.h"

#include <list>

TestMap::TestMap() : Map(dummyout) {}

MapSector *TestMap::emergeSector(v2s16 p2d)
{
	MapSector *sector = getSectorNoGenerateNoEx(p2d);
	if (sector != nullptr)
		return sector;
	auto created = std::make_unique<ServerMapSector>(this, p2d, 0);
	sector = created.get();
	insertSector(std::move(created));
	return sector;
}

void TestMap::insertSector(std::unique_ptr<MapSector> sector)
{
	MutexAutoLock lock(m_sector_mutex);
	forgetCachedSector(sector->getPos());
	m_sectors[sector->getPos()] = std::move(sector);
}

MapBlock *TestMap::addBlock(v3s16 blockpos, MapNode n)
{
	MapBlock *block =
			emergeSector(v2s16(blockpos.X, blockpos.Z))->createBlankBlock(blockpos.Y);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(v3s16(x, y, z), n);
	return block;
}

void TestMap::addDummyBlock(v3s16 blockpos)
{
	emergeSector(v2s16(blockpos.X, blockpos.Z))
			->insertBlock(std::make_unique<MapBlock>(this, blockpos, true));
}

void TestMap::fill(v3s16 from, v3s16 to, MapNode n)
{
	for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
			for (s16 x = from.X; x <= to.X; x++)
				setNode(v3s16(x, y, z), n);
}

void TestMap::lightEverything()
{
	std::map<v3s16, MapBlock *> modified;
	updateLighting(getLoadedBlocks(), modified);
}
