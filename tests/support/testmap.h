// A map for tests of everything that works on a Map: sectors are made
// empty on demand, blocks are added by hand, nothing is generated or
// stored.
#pragma once

#include <map>
#include <memory>

#include "map.h"

class TestMap : public Map
{
public:
	TestMap();

	// The sector at p2d, made empty (no heightmaps) if it is missing.
	MapSector *emergeSector(v2s16 p2d) override;

	// Puts sector in the map in place of any sector at its position.
	void insertSector(std::unique_ptr<MapSector> sector);

	// A new block at blockpos with every node n (its changed flag set).
	MapBlock *addBlock(v3s16 blockpos, MapNode n = MapNode());
	// A new dummy block at blockpos.
	void addDummyBlock(v3s16 blockpos);

	// Sets every node of the box, both corners included, without lighting.
	void fill(v3s16 from, v3s16 to, MapNode n);

	// Both light banks recomputed over every block.
	void lightEverything();
};
