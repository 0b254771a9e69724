// The water step of the emerge thread done the plain way, the reference the
// fast one is checked against: the block copied into a manipulator, the
// whole pressure update whether the block holds water or not, and every
// loaded node of the buffer compared with the map's and written back one at
// a time through the map's block lookup.
#pragma once

#include <map>

#include "map.h"
#include "voxel.h"

// What blitBack does, node by node.
void plainBlitBack(MapVoxelManipulator &v, Map &map, BlockMap &modified_blocks);

// What updateBlockWaterPressure does, the plain way.
void plainBlockWaterPressure(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks);
