/*
 * Writes a block to disk under a sector directory named from X and Z and a file named from Y, and
 * fills boxes of nodes.
 */
#include "mapdirfixture.h"

#include <fstream>

#include "filesys.h"
#include "mapdatabase_files.h"

std::string writeBlockFile(const std::string &map_dir, MapBlock &block, u8 version)
{
	v3s16 p = block.getPos();
	std::string sector_dir = map_dir + "/sectors/" + MapDatabaseFiles::getSectorSubDir(v2s16(p.X, p.Z));
	// Parents are made before the directories inside them.
	fs::CreateDir(map_dir);
	fs::CreateDir(map_dir + "/sectors");
	fs::CreateDir(sector_dir);
	std::string path = sector_dir + "/" + MapDatabaseFiles::getBlockFileName(p.Y);
	std::ofstream file(path, std::ios::binary | std::ios::trunc);
	// The version goes in front by hand; nodes and then objects follow it.
	file.put((char)version);
	block.serialize(file, version);
	if (version >= 9)
		block.m_objects.serialize(file, version);
	return path;
}

void fillBlock(MapBlock &block, v3s16 from, v3s16 to, MapNode n)
{
	// A box from (0, 0, 0) to (15, 0, 15) sets 256 nodes; one with from above to on some axis sets
	// none.
	for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
			for (s16 x = from.X; x <= to.X; x++)
				block.setNode(v3s16(x, y, z), n);
}
