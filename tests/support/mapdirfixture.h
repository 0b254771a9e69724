// Map directories written by hand for tests of the tools that read them:
// block files in any version, at the names the server gives them.
#pragma once

#include <string>

#include "mapblock.h"

// Writes block as the file of its position under the map directory
// map_dir, in serialization version `version` (with its objects from
// version 9 on, as the server does), creating the directories. Returns the
// file's path.
std::string writeBlockFile(const std::string &map_dir, MapBlock &block, u8 version = 11);

// Fills the node box from..to (block-relative, corners included) with n.
void fillBlock(MapBlock &block, v3s16 from, v3s16 to, MapNode n);
