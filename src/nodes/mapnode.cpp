#include "mapnode.h"

#include "exceptions.h"
#include "serialization.h"

const u16 g_content_tiles[MATERIAL_CONTENT_COUNT][6] = {
	{1, 1, 1, 1, 1, 1},       // stone
	{3, 8, 10, 10, 10, 10},   // grass
	{2, 2, 2, 2, 2, 2},       // water
	{0, 0, 0, 0, 0, 0},       // torch
	{9, 9, 4, 4, 4, 4},       // tree
	{5, 5, 5, 5, 5, 5},       // leaves
	{6, 8, 10, 10, 10, 10},   // grass with footsteps
	{7, 7, 7, 7, 7, 7},       // mese
	{8, 8, 8, 8, 8, 8},       // mud
	{2, 2, 2, 2, 2, 2},       // ocean
	{11, 11, 11, 11, 11, 11}, // cloud
	{12, 12, 12, 12, 12, 12}, // coalstone
	{13, 13, 13, 13, 13, 13}, // wood
};

const char *const g_content_inventory_textures[MATERIAL_CONTENT_COUNT] = {
	"../data/stone.png",
	"../data/grass.png",
	"../data/water.png",
	"../data/torch_on_floor.png",
	"../data/tree_top.png",
	"../data/leaves.png",
	"../data/grass_footsteps.png",
	"../data/mese.png",
	"../data/mud.png",
	"../data/water.png",
	"../data/cloud.png",
	"../data/coalstone.png",
	"../data/wood.png",
};

u8 MapNode::getLight(LightBank bank) const
{
	ASSERT(bank == LIGHTBANK_DAY || bank == LIGHTBANK_NIGHT);
	u8 light = 0;
	if (light_propagates(d))
		light = bank == LIGHTBANK_DAY ? param & 0x0f : (param >> 4) & 0x0f;
	u8 own = light_source(d);
	return own > light ? own : light;
}

void MapNode::setLight(LightBank bank, u8 level)
{
	ASSERT(bank == LIGHTBANK_DAY || bank == LIGHTBANK_NIGHT);
	if (!light_propagates(d))
		return;
	if (bank == LIGHTBANK_DAY)
		param = (u8)((param & 0xf0) | (level & 0x0f));
	else
		param = (u8)((param & 0x0f) | ((level & 0x0f) << 4));
}

u8 MapNode::getLightBlend(u32 daylight_factor) const
{
	// A factor past full day would wrap the night share below zero.
	if (daylight_factor > 1000)
		daylight_factor = 1000;
	u32 day = getLight(LIGHTBANK_DAY);
	u32 night = getLight(LIGHTBANK_NIGHT);
	u32 light = (daylight_factor * day + (1000 - daylight_factor) * night) / 1000;
	u32 max = day == LIGHT_SUN ? LIGHT_SUN : LIGHT_MAX;
	return (u8)(light > max ? max : light);
}

u32 MapNode::serializedLength(u8 version)
{
	if (!ser_ver_supported(version))
		throw VersionMismatchException("ERROR: MapNode format not supported");
	return version >= 10 ? 3 : 2;
}

void MapNode::serialize(u8 *dest, u8 version) const
{
	u32 length = serializedLength(version);
	dest[0] = d;
	dest[1] = param;
	if (length == 3)
		dest[2] = pressure;
}

void MapNode::deSerialize(const u8 *source, u8 version)
{
	u32 length = serializedLength(version);
	d = source[0];
	param = source[1];
	if (length == 3)
		pressure = source[2];
}
