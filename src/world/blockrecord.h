// A block as storage keeps it: one version byte, the block as
// MapBlock::serialize writes it in that version and, from version 9 on, its
// object list. Every backend stores these bytes as they are.
#pragma once

#include <string>

#include "mapblock.h"

// From this version on a block record carries the block's objects.
constexpr u8 FIRST_BLOCK_VERSION_WITH_OBJECTS = 9;

// The record of block in the newest version. Throws SerializationError for
// a dummy block.
std::string encodeBlockRecord(MapBlock &block);

// Reads record into block (a blank block at the record's position) and
// gives its version. False, with why set to a line for the operator, when
// the record cannot be read: empty, of a version this server does not
// read, or damaged; block is then left half read and must be dropped.
bool decodeBlockRecord(const std::string &record, MapBlock &block, u8 &version,
		std::string &why);
