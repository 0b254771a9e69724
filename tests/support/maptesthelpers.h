// Helpers for tests of the server map's generation and storage.
#pragma once

#include <functional>
#include <string>

#include "map.h"

// Fills the setting defaults, which the map tests read their heightmap
// parameters from (hmParamsFromSettings). No test writes a setting.
void resetMapSettings();

// The bytes a block file holds after its version byte: the nodes and the
// objects in the current version.
std::string blockBytes(MapBlock *block);

// Gives every node column (x, z) of the sector the surface height(x, z)
// and removes the sector's scattered objects, so that a test decides what
// grows there.
void shapeSector(ServerMapSector *sector, const std::function<f32(s16, s16)> &height);

// shapeSector with the same height everywhere.
void flattenSector(ServerMapSector *sector, f32 height);
