// A map without generation or storage, for tests that need blocks with a
// real map as their parent: blocks are made empty (all air) on request.
#pragma once

#include "map.h"

class ObjectTestMap : public Map
{
public:
	ObjectTestMap();

	// The sector at p2d, made empty when it is not there yet.
	MapSector *emergeSector(v2s16 p2d) override;
	// A new empty block at blockpos.
	MapBlock *addBlock(v3s16 blockpos);
};
