// The light a loaded world must hold, computed from its nodes alone by a
// plain breadth-first flood fill over a box that holds every loaded block:
// the slow, obviously correct reference the light engine is checked
// against.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "map.h"

class LightOracle
{
public:
	// Floods both banks over every loaded block of map.
	explicit LightOracle(Map &map);
	// The same over blocks, which must be every loaded block of a map
	// (dummies are passed over).
	explicit LightOracle(const std::map<v3s16, MapBlock *> &blocks);

	// The level the rules give the node at p in bank (0 for a node that
	// does not let light through or is not loaded).
	u8 level(LightBank bank, v3s16 p) const;

	// How many nodes that let light through hold a stored level other than
	// the flood fill's, in either bank.
	size_t countDifferences() const;
	// The first few of them as text, then their number; "" when there are
	// none.
	std::string describeDifferences() const;

private:
	std::vector<v3s16> differences() const;
	bool inBox(v3s16 p) const;
	size_t index(v3s16 p) const;
	v3s16 position(size_t i) const;
	void addSunlight();
	void flood(LightBank bank);

	std::map<v3s16, MapBlock *> m_blocks;
	v3s16 m_min, m_extent;
	// Per node of the box: its content, CONTENT_IGNORE where no block is
	// loaded, and its level in each bank.
	std::vector<u8> m_content;
	std::vector<u8> m_level[2];
};
