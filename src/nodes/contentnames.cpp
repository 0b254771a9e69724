#include "contentnames.h"

#include <cstring>

#include "mapnode.h"

namespace
{
struct NamedContent {
	u8 content;
	const char *name;
};

const NamedContent NAMED_CONTENTS[] = {
	{CONTENT_STONE, "stone"},
	{CONTENT_GRASS, "grass"},
	{CONTENT_WATER, "water"},
	{CONTENT_TORCH, "torch"},
	{CONTENT_TREE, "tree"},
	{CONTENT_LEAVES, "leaves"},
	{CONTENT_GRASS_FOOTSTEPS, "grass_footsteps"},
	{CONTENT_MESE, "mese"},
	{CONTENT_MUD, "mud"},
	{CONTENT_OCEAN, "ocean"},
	{CONTENT_CLOUD, "cloud"},
	{CONTENT_COALSTONE, "coalstone"},
	{CONTENT_WOOD, "wood"},
	{CONTENT_AIR, "air"},
};
} // namespace

const char *contentName(u8 content)
{
	for (const NamedContent &named : NAMED_CONTENTS) {
		if (named.content == content)
			return named.name;
	}
	return nullptr;
}

bool contentOfName(const char *name, u8 &content)
{
	for (const NamedContent &named : NAMED_CONTENTS) {
		if (std::strcmp(named.name, name) == 0) {
			content = named.content;
			return true;
		}
	}
	return false;
}
