/*
 * Numbers the offsets of a cube shell by shell from the centre outwards. walkIndex adds an
 * offset's place within its shell to the start of that shell, using tables cached per thread, so
 * no locking is needed.
 */
#include "blockshells.h"

#include <list>

const std::vector<v3s16> &shellOffsets(s16 d)
{
	thread_local std::vector<std::vector<v3s16>> shells;
	// Growing may move the inner vectors, so a returned reference holds only until a call with a
	// larger d.
	if ((size_t)d >= shells.size())
		shells.resize(d + 1);
	std::vector<v3s16> &offsets = shells[d];
	if (offsets.empty()) {
		std::list<v3s16> list;
		getFacePositions(list, d);
		offsets.assign(list.begin(), list.end());
	}
	return offsets;
}

// Each offset's place within its shell, for the cube of one radius, built
// once per thread and radius.
static const std::vector<u32> &placesInShells(s16 radius)
{
	thread_local s16 built_radius = -1;
	thread_local std::vector<u32> places;
	if (built_radius != radius) {
		const s32 side = 2 * (s32)radius + 1;
		places.assign((size_t)side * side * side, 0);
		for (s16 d = 0; d <= radius; d++) {
			const std::vector<v3s16> &offsets = shellOffsets(d);
			for (size_t i = 0; i < offsets.size(); i++) {
				const v3s16 o = offsets[i];
				// X runs fastest, then Y, then Z: for radius 1 the centre lands at 1 + 3 * (1 + 3
				// * 1) = 13 of 27.
				places[(o.X + radius) + side * ((o.Y + radius) + side * (o.Z + radius))] =
						(u32)i;
			}
		}
		built_radius = radius;
	}
	return places;
}

s64 walkIndex(v3s16 offset, s16 radius)
{
	const s32 side = 2 * (s32)radius + 1;
	const std::vector<u32> &places = placesInShells(radius);
	// Each coordinate must lie within -radius to radius, or the lookup leaves the table.
	return walkStartOfShell(shellOf(offset)) +
	       places[(offset.X + radius) + side * ((offset.Y + radius) + side * (offset.Z + radius))];
}
