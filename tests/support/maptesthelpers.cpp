#include "maptesthelpers.h"

#include <sstream>

#include "defaultsettings.h"
#include "serialization.h"

void resetMapSettings()
{
	set_default_settings();
}

std::string blockBytes(MapBlock *block)
{
	std::ostringstream os(std::ios::binary);
	// Nodes come before objects, the order writeBlockFile uses too.
	block->serialize(os, SER_FMT_VER_HIGHEST);
	block->m_objects.serialize(os, SER_FMT_VER_HIGHEST);
	return os.str();
}

void shapeSector(ServerMapSector *sector, const std::function<f32(s16, s16)> &height)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			sector->setGroundHeight(v2s16(x, z), height(x, z), false);
	sector->getObjects()->clear();
}

void flattenSector(ServerMapSector *sector, f32 height)
{
	shapeSector(sector, [height](s16, s16) { return height; });
}
