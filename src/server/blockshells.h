// The shells of block positions around a centre, in the order the block
// search walks them: shell d holds the positions whose largest coordinate
// offset is d, in getFacePositions' order; the walk goes shell by shell
// from the centre out.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "utility.h"

// The offsets of shell d, built once per thread and shell: every search
// walks the same shells pass after pass.
const std::vector<v3s16> &shellOffsets(s16 d);

// The shell an offset lies in.
inline s16 shellOf(v3s16 offset)
{
	return (s16)std::max({std::abs((int)offset.X), std::abs((int)offset.Y),
			std::abs((int)offset.Z)});
}

// How many positions the walk visits before the first of shell d.
inline s64 walkStartOfShell(s16 d)
{
	const s64 side = 2 * (s64)d - 1;
	return d == 0 ? 0 : side * side * side;
}

// Where in the walk the offset comes, counting from 0 at the centre; the
// offset lies in a shell of at most radius.
s64 walkIndex(v3s16 offset, s16 radius);
