// Light levels and the two light banks. A node carries one level per bank:
// the day bank holds the light a node has under the sun, the night bank the
// light it has from torches alone; the time of day blends the two.
#pragma once

#include "utility.h"

enum LightBank { LIGHTBANK_DAY = 0, LIGHTBANK_NIGHT = 1 };

// The brightest level a light source or spread light reaches.
constexpr u8 LIGHT_MAX = 14;
// Direct sunlight: a level above LIGHT_MAX that only the day bank holds and
// that does not lose strength going straight down.
constexpr u8 LIGHT_SUN = 15;

// The level one step further away from the source: 0 stays 0, and both 14
// and 15 give 13 (sunlight spreading sideways is ordinary light).
inline u8 diminish_light(u8 light)
{
	if (light == 0)
		return 0;
	if (light >= LIGHT_MAX)
		return LIGHT_MAX - 1;
	return light - 1;
}

// The level one step nearer to the source: 0 and LIGHT_MAX stay as they are;
// LIGHT_SUN gives 16, a level no node holds.
inline u8 undiminish_light(u8 light)
{
	if (light == 0)
		return 0;
	if (light == LIGHT_MAX)
		return light;
	return light + 1;
}

// The brightness (0..255) a client shows for each level 0..LIGHT_MAX.
extern const u8 light_decode_table[LIGHT_MAX + 1];
