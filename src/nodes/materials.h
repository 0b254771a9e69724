// What digging each content takes: for every content and tool, whether it
// can be dug, how long it takes and how much it wears the tool.
//
// The table is filled once by initializeMaterialProperties() at start-up,
// before the server threads start, and only read afterwards, so it needs no
// lock.
#pragma once

#include <map>
#include <string>

#include "utility.h"

struct DiggingProperties {
	DiggingProperties(bool a_diggable = false, f32 a_time = 0.0f, u16 a_wear = 0)
		: diggable(a_diggable), time(a_time), wear(a_wear)
	{
	}
	bool diggable;
	// How long the dig takes, in seconds; handed out, never waited on.
	f32 time;
	// Wear added to the tool by one dig, out of 65535.
	u16 wear;
};

// The digging properties of one content, by tool name. The empty name is
// digging by hand, and the fall-back for a tool without an entry.
class MaterialProperties
{
public:
	// Inserts or overwrites the entry of the tool.
	void setDiggingProperties(const std::string &tool, const DiggingProperties &properties);

	// The tool's entry, else the hand entry, else not diggable.
	DiggingProperties getDiggingProperties(const std::string &tool) const;

private:
	std::map<std::string, DiggingProperties> m_digging_properties;
};

// Indexed by content number.
extern MaterialProperties g_material_properties[256];
extern bool g_material_properties_initialized;

// Fills the table. Called once at start-up.
void initializeMaterialProperties();

// The properties of a content. Only after initializeMaterialProperties().
MaterialProperties *getMaterialProperties(u8 content);

// What digging a content with the named tool takes.
DiggingProperties getDiggingProperties(u8 content, const std::string &tool);

// Sets the hand, "WPick" and "STPick" entries of a stone-like content of
// the given toughness.
void setStoneLikeDiggingProperties(u8 content, f32 toughness);
