#include "materials.h"

#include "mapnode.h"

MaterialProperties g_material_properties[256];
bool g_material_properties_initialized = false;

void MaterialProperties::setDiggingProperties(
		const std::string &tool, const DiggingProperties &properties)
{
	m_digging_properties[tool] = properties;
}

DiggingProperties MaterialProperties::getDiggingProperties(const std::string &tool) const
{
	auto found = m_digging_properties.find(tool);
	if (found == m_digging_properties.end())
		found = m_digging_properties.find("");
	if (found == m_digging_properties.end())
		return DiggingProperties();
	return found->second;
}

MaterialProperties *getMaterialProperties(u8 content)
{
	ASSERT(g_material_properties_initialized);
	return &g_material_properties[content];
}

DiggingProperties getDiggingProperties(u8 content, const std::string &tool)
{
	return getMaterialProperties(content)->getDiggingProperties(tool);
}

void setStoneLikeDiggingProperties(u8 content, f32 toughness)
{
	MaterialProperties &properties = g_material_properties[content];
	properties.setDiggingProperties("", DiggingProperties(true, 15.0f * toughness, 0));
	// A wooden pick lasts 20 digs of toughness 1, a stone pick 50.
	properties.setDiggingProperties("WPick",
			DiggingProperties(true, 2.0f * toughness, (u16)(toughness * (65535.0 / 20.0))));
	properties.setDiggingProperties("STPick",
			DiggingProperties(true, toughness, (u16)(toughness * (65535.0 / 50.0))));
}

namespace
{

void setHandDiggingProperties(u8 content, f32 time)
{
	g_material_properties[content].setDiggingProperties("", DiggingProperties(true, time, 0));
}

} // namespace

void initializeMaterialProperties()
{
	setStoneLikeDiggingProperties(CONTENT_STONE, 1.0f);

	setHandDiggingProperties(CONTENT_GRASS, 0.5f);
	setHandDiggingProperties(CONTENT_TORCH, 0.0f);
	setHandDiggingProperties(CONTENT_TREE, 1.5f);
	setHandDiggingProperties(CONTENT_LEAVES, 0.5f);
	setHandDiggingProperties(CONTENT_GRASS_FOOTSTEPS, 0.5f);

	setStoneLikeDiggingProperties(CONTENT_MESE, 0.5f);

	setHandDiggingProperties(CONTENT_MUD, 0.5f);

	setStoneLikeDiggingProperties(CONTENT_COALSTONE, 1.5f);

	setHandDiggingProperties(CONTENT_WOOD, 1.0f);

	// The mese pick digs anything at once, even water and air.
	for (u32 content = 0; content < 256; content++)
		g_material_properties[content].setDiggingProperties(
				"MesePick", DiggingProperties(true, 0.0f, 3276));

	g_material_properties_initialized = true;
}
