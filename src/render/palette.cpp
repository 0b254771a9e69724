/*
 * Computes pixel colours with integer arithmetic. contentColour gives the base colour, and
 * waterColour and shadeForRise multiply it by a brightness factor out of 256 through scale, which
 * leaves opacity alone.
 */
#include "palette.h"

#include <algorithm>

#include "mapnode.h"

namespace
{

constexpr Rgba opaque(u8 r, u8 g, u8 b)
{
	return Rgba{r, g, b, 255};
}

constexpr Rgba UNKNOWN_CONTENT = opaque(255, 0, 255);

// Brightness of the deepest water, out of 256.
constexpr u32 DEEPEST_WATER_BRIGHTNESS = 96;

// How much a step up lightens and a step down darkens, out of 256.
constexpr u32 LIGHTER = 300;
constexpr u32 DARKER = 205;

u8 scaleChannel(u8 value, u32 factor)
{
	// Capped before narrowing: 245 * 300 / 256 is 287, which would wrap to 31 in a u8 and turn a
	// bright pixel dark.
	return (u8)std::min<u32>(255, value * factor / 256);
}

Rgba scale(Rgba colour, u32 factor)
{
	return Rgba{scaleChannel(colour.r, factor), scaleChannel(colour.g, factor),
			scaleChannel(colour.b, factor), colour.a};
}

} // namespace

Rgba contentColour(u8 content)
{
	switch (content) {
	case CONTENT_STONE:
		return opaque(128, 128, 128);
	case CONTENT_GRASS:
		return opaque(86, 158, 52);
	case CONTENT_GRASS_FOOTSTEPS:
		return opaque(96, 150, 58);
	case CONTENT_WATER:
		return opaque(48, 96, 210);
	case CONTENT_OCEAN:
		return opaque(38, 82, 200);
	case CONTENT_TORCH:
		return opaque(255, 150, 30);
	case CONTENT_TREE:
		return opaque(104, 70, 38);
	case CONTENT_LEAVES:
		return opaque(32, 96, 34);
	case CONTENT_MESE:
		return opaque(232, 212, 40);
	case CONTENT_MUD:
		return opaque(134, 96, 62);
	case CONTENT_CLOUD:
		return opaque(245, 245, 245);
	case CONTENT_COALSTONE:
		return opaque(68, 68, 68);
	case CONTENT_WOOD:
		return opaque(168, 126, 72);
	default:
		return UNKNOWN_CONTENT;
	}
}

Rgba waterColour(u8 content, u32 depth)
{
	u32 steps = std::min(std::max<u32>(depth, 1), WATER_DEPTH_DARKEST) - 1;
	// Depth 1 gives 0 steps and factor 256, the plain colour. Depth 12 gives 256 - 160 * 11 / 23 =
	// 180, and depth 24 or more gives 96. A depth of 0 counts as 1, which keeps the subtraction
	// above from wrapping.
	u32 factor = 256 - (256 - DEEPEST_WATER_BRIGHTNESS) * steps / (WATER_DEPTH_DARKEST - 1);
	return scale(contentColour(content), factor);
}

Rgba shadeForRise(Rgba colour, s32 rise)
{
	// Only the sign counts: a rise of 1 and a rise of 50 are lightened alike.
	if (rise > 0)
		return scale(colour, LIGHTER);
	if (rise < 0)
		return scale(colour, DARKER);
	return colour;
}
