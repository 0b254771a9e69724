// The colours of the map picture: one fixed colour per node content, chosen
// to be told apart at a glance (grass green, water blue, stone grey, ...),
// the darkening of deep water and the relief shading between neighbouring
// columns.
#pragma once

#include "utility.h"

// One pixel: red, green, blue and opacity (0 transparent, 255 opaque).
struct Rgba {
	u8 r = 0, g = 0, b = 0, a = 0;

	bool operator==(const Rgba &other) const
	{
		return r == other.r && g == other.g && b == other.b && a == other.a;
	}
	bool operator!=(const Rgba &other) const { return !(*this == other); }
};

// What a column shows where nothing is stored.
constexpr Rgba TRANSPARENT_PIXEL{0, 0, 0, 0};

// The opaque colour of a content seen from above. Contents without a
// colour of their own (numbers that name no material) are drawn magenta,
// so that they stand out instead of passing for terrain.
Rgba contentColour(u8 content);

// The colour of water whose column holds `depth` water nodes (1 or more)
// from its surface down to the ground: the deeper, the darker, down to a
// floor reached at WATER_DEPTH_DARKEST.
constexpr u32 WATER_DEPTH_DARKEST = 24;
Rgba waterColour(u8 content, u32 depth);

// Relief shading: a column `rise` nodes higher than its neighbour at X - 1
// (negative: lower) is drawn lighter (darker); 0 leaves the colour as it
// is. The opacity is kept.
Rgba shadeForRise(Rgba colour, s32 rise);
