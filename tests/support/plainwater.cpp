/*
 * Runs the water pressure update on one block in a manipulator, then copies the buffer's changed
 * nodes back to the map.
 */
#include "plainwater.h"

#include "exceptions.h"

void plainBlitBack(MapVoxelManipulator &v, Map &map, BlockMap &modified_blocks)
{
	const VoxelArea &buffer = v.getArea();
	if (buffer.isEmpty())
		return;
	for (s16 z = buffer.MinEdge.Z; z <= buffer.MaxEdge.Z; z++)
		for (s16 y = buffer.MinEdge.Y; y <= buffer.MaxEdge.Y; y++)
			for (s16 x = buffer.MinEdge.X; x <= buffer.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				if (v.getFlags(p) & (VOXELFLAG_NOT_LOADED | VOXELFLAG_INEXISTENT))
					continue;
				v3s16 blockpos = getNodeBlockPos(p);
				MapBlock *block = map.getBlockNoCreateNoEx(blockpos);
				if (block == nullptr || block->isDummy())
					continue;
				// With blocks of 16 nodes, x = 35 in block 2 gives 35 - 32 = 3.
				v3s16 rel = p - blockpos * MAP_BLOCKSIZE;
				// Equal nodes are skipped, so modified_blocks gains only blocks whose content
				// changed.
				if (block->getNode(rel) == v.getNodeRef(p))
					continue;
				block->setNode(rel, v.getNodeRef(p));
				modified_blocks[blockpos] = block;
			}
}

void plainBlockWaterPressure(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks)
{
	MapVoxelManipulator v(&map);
	v.m_disable_water_climb = disable_water_climb;
	const v3s16 corner = blockpos * MAP_BLOCKSIZE;
	VoxelArea area(corner, corner + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1));
	// Hitting the processing limit is not an error here: what was computed so far is still written
	// back.
	try {
		v.updateAreaWaterPressure(area, active_nodes, false);
	} catch (ProcessingLimitException &) {
	}
	plainBlitBack(v, map, modified_blocks);
}
