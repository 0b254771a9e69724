// The node: the content of one cubic cell of the world, its light and its
// water pressure, with the content numbers and the questions the rest of the
// server asks of a content.
#pragma once

#include "light.h"
#include "utility.h"

/*
	Content numbers. 0 .. MATERIAL_CONTENT_COUNT-1 are materials; air and
	ignore are special.
*/
constexpr u8 CONTENT_STONE = 0;
constexpr u8 CONTENT_GRASS = 1;
constexpr u8 CONTENT_WATER = 2;
constexpr u8 CONTENT_TORCH = 3;
constexpr u8 CONTENT_TREE = 4;
constexpr u8 CONTENT_LEAVES = 5;
constexpr u8 CONTENT_GRASS_FOOTSTEPS = 6;
constexpr u8 CONTENT_MESE = 7;
constexpr u8 CONTENT_MUD = 8;
// Endless water: water for light and placing, but never drained by flow.
constexpr u8 CONTENT_OCEAN = 9;
constexpr u8 CONTENT_CLOUD = 10;
constexpr u8 CONTENT_COALSTONE = 11;
constexpr u8 CONTENT_WOOD = 12;
// Number of material contents: the rows of the tile and image tables.
constexpr u8 MATERIAL_CONTENT_COUNT = 13;
// Empty space.
constexpr u8 CONTENT_AIR = 254;
// Never stored in a world: what a node read that must not fail returns for
// a node that is not available.
constexpr u8 CONTENT_IGNORE = 255;

// Face tiles of each material, faces in the order top, bottom, then the
// four sides. Tile 0 means no cube face (the torch is not drawn as a cube).
extern const u16 g_content_tiles[MATERIAL_CONTENT_COUNT][6];
// The inventory image of each material.
extern const char *const g_content_inventory_textures[MATERIAL_CONTENT_COUNT];

/*
	Content properties
*/

// Light may be stored in and spread through nodes of this content.
inline bool light_propagates(u8 m)
{
	return m == CONTENT_AIR || m == CONTENT_TORCH || m == CONTENT_WATER ||
	       m == CONTENT_OCEAN;
}

// Sunlight falls straight down through nodes of this content.
inline bool sunlight_propagates(u8 m)
{
	return m == CONTENT_AIR || m == CONTENT_TORCH;
}

// The light a node of this content gives off itself.
inline u8 light_source(u8 m)
{
	return m == CONTENT_TORCH ? LIGHT_MAX : 0;
}

// A player may dig a node of this content.
inline bool content_diggable(u8 m)
{
	return m != CONTENT_WATER && m != CONTENT_OCEAN && m != CONTENT_AIR;
}

// A player may place a node into a cell of this content.
inline bool content_buildable_to(u8 m)
{
	return m == CONTENT_WATER || m == CONTENT_OCEAN || m == CONTENT_AIR;
}

// Counts as ground when looking for the surface of a column (air does).
inline bool is_ground_content(u8 m)
{
	return m != CONTENT_WATER && m != CONTENT_TORCH && m != CONTENT_TREE &&
	       m != CONTENT_LEAVES && m != CONTENT_OCEAN && m != CONTENT_CLOUD;
}

/*
	A plain value of three bytes, copied freely.
*/
struct MapNode {
	// The content number.
	u8 d;
	// For contents that let light through: the day light in the low four
	// bits and the night light in the high four bits. Other contents keep
	// whatever it holds untouched.
	u8 param;
	// Water: the water pressure. Torch: the packed direction to the node it
	// rests on. 0 otherwise.
	u8 pressure;

	MapNode(u8 content = CONTENT_AIR, u8 a_param = 0, u8 a_pressure = 0)
		: d(content), param(a_param), pressure(a_pressure)
	{
	}

	bool operator==(const MapNode &other) const
	{
		return d == other.d && param == other.param && pressure == other.pressure;
	}
	bool operator!=(const MapNode &other) const { return !(*this == other); }

	// The stored level of the bank (0 for contents without light), raised
	// to the content's own light_source. Other bank values are a program
	// error.
	u8 getLight(LightBank bank) const;

	// Stores the low four bits of level in the bank; does nothing for
	// contents without light. Other bank values are a program error.
	void setLight(LightBank bank, u8 level);

	// The light seen at a daylight factor from 0 (night) to 1000 (day):
	// the two banks mixed in that proportion, capped at LIGHT_SUN when the
	// day light is sunlight and at LIGHT_MAX otherwise. Factors above 1000
	// count as 1000.
	u8 getLightBlend(u32 daylight_factor) const;

	// Bytes of one node in a format version: 2 for versions 2 to 9, 3 for
	// 10 and 11. Throws VersionMismatchException for other versions.
	static u32 serializedLength(u8 version);

	// Writes d, param and (from version 10) pressure at dest, which holds
	// serializedLength(version) bytes. Throws VersionMismatchException.
	void serialize(u8 *dest, u8 version) const;

	// Reads what serialize writes from source, which holds
	// serializedLength(version) bytes; before version 10 pressure keeps its
	// value. Throws VersionMismatchException.
	void deSerialize(const u8 *source, u8 version);
};
