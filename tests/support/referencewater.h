// The water pressure update as it was first written, kept beside the fast
// one as the reference it is checked against: every node visited asks the
// map-backed buffer to grow around it, every search starts from a buffer
// whose search marks are all cleared, and every new active node is inserted
// the plain way.
#pragma once

#include "map.h"
#include "voxel.h"

class ReferenceWaterManipulator : public MapVoxelManipulator
{
public:
	explicit ReferenceWaterManipulator(Map *map) : MapVoxelManipulator(map) {}

	// What updateAreaWaterPressure does on a new manipulator.
	void referenceAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes);

private:
	s32 referenceSearch(v3s16 p, s16 &highest_y);
	void referenceSpread(v3s16 p, s32 pr, const VoxelArea &request_area,
			ActiveNodes &active_nodes, s32 recur_count);
	void referenceEmergeAround(v3s16 p);
};

// What updateBlockWaterPressure does, through the reference update and the
// plain write-back (plainwater.h), whether the block holds water or not.
void referenceBlockWaterPressure(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks);
