// The light engine of the map: spreading and clearing light set by set,
// sunlight in columns, relighting whole blocks and the local updates when a
// node is placed or removed.
#include "map.h"

#include <algorithm>
#include <vector>

#include "exceptions.h"

namespace
{

// The six neighbour directions in the order every light pass visits them.
const v3s16 g_light_dirs[6] = {
		v3s16(0, 0, 1),
		v3s16(0, 1, 0),
		v3s16(1, 0, 0),
		v3s16(0, 0, -1),
		v3s16(0, -1, 0),
		v3s16(-1, 0, 0),
};

// Block lookups of one light pass, through one remembered block. A block
// whose nodes the pass changes is registered in the modified blocks once
// while it is remembered.
class BlockCursor
{
public:
	BlockCursor(Map &map, std::map<v3s16, MapBlock *> &modified_blocks)
		: m_map(map), m_modified_blocks(modified_blocks)
	{
	}

	// The block holding node p with its array, and p relative to it; null
	// when the block is missing or a dummy.
	MapBlock *reach(v3s16 p, v3s16 &relpos)
	{
		v3s16 blockpos = getNodeBlockPos(p);
		if (m_block == nullptr || blockpos != m_blockpos) {
			MapBlock *block = m_map.getBlockNoCreateNoEx(blockpos);
			if (block == nullptr)
				return nullptr;
			m_block = block;
			m_blockpos = blockpos;
			m_registered = false;
		}
		if (m_block->isDummy())
			return nullptr;
		relpos = p - blockpos * MAP_BLOCKSIZE;
		return m_block;
	}

	// The remembered block changed (or must be sent again).
	void markChanged()
	{
		if (m_registered)
			return;
		m_modified_blocks.emplace(m_blockpos, m_block);
		m_registered = true;
	}

private:
	Map &m_map;
	std::map<v3s16, MapBlock *> &m_modified_blocks;
	MapBlock *m_block = nullptr;
	v3s16 m_blockpos;
	bool m_registered = false;
};

// Reads node p of the map without throwing; false when it cannot be read.
bool readNode(Map &map, v3s16 p, MapNode &n)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = map.getBlockNoCreateNoEx(blockpos);
	if (block == nullptr || block->isDummy())
		return false;
	n = block->getNode(p - blockpos * MAP_BLOCKSIZE);
	return true;
}

// Stores n at p of the map and registers its block as modified.
void storeNode(Map &map, v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = map.getBlockNoCreate(blockpos);
	block->setNode(p - blockpos * MAP_BLOCKSIZE, n);
	modified_blocks.emplace(blockpos, block);
}

// A node placed or removed at p is under sunlight unless the node above
// can be read and is not in direct sunlight.
bool isUnderSunlight(Map &map, v3s16 p)
{
	MapNode above;
	if (!readNode(map, p + v3s16(0, 1, 0), above))
		return true;
	return above.getLight(LIGHTBANK_DAY) == LIGHT_SUN;
}

void updateDayNightDiffs(std::map<v3s16, MapBlock *> &modified_blocks)
{
	for (auto &entry : modified_blocks)
		entry.second->updateDayNightDiff();
}

bool isOnBlockSurface(v3s16 relpos)
{
	const s16 last = MAP_BLOCKSIZE - 1;
	return relpos.X == 0 || relpos.X == last || relpos.Y == 0 || relpos.Y == last ||
	       relpos.Z == 0 || relpos.Z == last;
}

// The nodes one round hands to the next, as vectors settled into ascending
// order without repeats: the order of an ordered map, built far cheaper.
typedef std::vector<v3s16> NodeRound;
// With the light each node had; the first light noted for a node counts.
typedef std::vector<std::pair<v3s16, u8>> LitNodeRound;

void settleRound(NodeRound &round)
{
	std::sort(round.begin(), round.end(), std::less<v3s16>());
	round.erase(std::unique(round.begin(), round.end()), round.end());
}

void settleRound(LitNodeRound &round)
{
	auto by_position = [](const std::pair<v3s16, u8> &a, const std::pair<v3s16, u8> &b) {
		return std::less<v3s16>()(a.first, b.first);
	};
	std::stable_sort(round.begin(), round.end(), by_position);
	auto same_position = [](const std::pair<v3s16, u8> &a, const std::pair<v3s16, u8> &b) {
		return a.first == b.first;
	};
	round.erase(std::unique(round.begin(), round.end(), same_position), round.end());
}

v3s16 positionOf(const std::pair<const v3s16, bool> &entry)
{
	return entry.first;
}
v3s16 positionOf(v3s16 p)
{
	return p;
}

// One round of spreading: lights the neighbours of from_nodes and collects
// in lighted_nodes the nodes that must spread in the next round.
template <typename Nodes>
void spreadLightRound(BlockCursor &cursor, LightBank bank, const Nodes &from_nodes,
		NodeRound &lighted_nodes)
{
	for (const auto &entry : from_nodes) {
		v3s16 pos = positionOf(entry);
		v3s16 relpos;
		MapBlock *block = cursor.reach(pos, relpos);
		if (block == nullptr)
			continue;
		u8 oldlight = block->getNode(relpos).getLight(bank);
		u8 newlight = diminish_light(oldlight);
		for (v3s16 dir : g_light_dirs) {
			v3s16 n2pos = pos + dir;
			block = cursor.reach(n2pos, relpos);
			if (block == nullptr)
				continue;
			MapNode n2 = block->getNode(relpos);
			u8 l2 = n2.getLight(bank);
			bool changed = false;
			if (l2 > undiminish_light(oldlight)) {
				// Brighter: it lights this node in turn.
				lighted_nodes.push_back(n2pos);
				changed = true;
			}
			if (l2 < newlight && light_propagates(n2.d)) {
				n2.setLight(bank, newlight);
				block->setNode(relpos, n2);
				lighted_nodes.push_back(n2pos);
				changed = true;
			}
			if (changed)
				cursor.markChanged();
		}
	}
	settleRound(lighted_nodes);
}

// One round of clearing: darkens the neighbours that got their light from
// from_nodes, collecting them in unlighted_nodes with the light they had,
// and the neighbours that keep light of their own in light_sources.
template <typename LitNodes>
void unspreadLightRound(BlockCursor &cursor, LightBank bank, const LitNodes &from_nodes,
		NodeRound &light_sources, LitNodeRound &unlighted_nodes)
{
	for (const auto &entry : from_nodes) {
		v3s16 pos = entry.first;
		u8 oldlight = entry.second;
		v3s16 relpos;
		if (cursor.reach(pos, relpos) == nullptr)
			continue;
		for (v3s16 dir : g_light_dirs) {
			v3s16 n2pos = pos + dir;
			MapBlock *block = cursor.reach(n2pos, relpos);
			if (block == nullptr)
				continue;
			MapNode n2 = block->getNode(relpos);
			u8 l2 = n2.getLight(bank);
			if (l2 >= oldlight) {
				light_sources.push_back(n2pos);
				continue;
			}
			if (!light_propagates(n2.d) || l2 == 0)
				continue;
			n2.setLight(bank, 0);
			block->setNode(relpos, n2);
			unlighted_nodes.emplace_back(n2pos, l2);
			cursor.markChanged();
		}
	}
	settleRound(unlighted_nodes);
}

} // namespace

void Map::spreadLight(LightBank bank, const std::map<v3s16, bool> &from_nodes,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	BlockCursor cursor(*this, modified_blocks);
	NodeRound rounds[2];
	spreadLightRound(cursor, bank, from_nodes, rounds[0]);
	for (int i = 0; !rounds[i].empty(); i = 1 - i) {
		rounds[1 - i].clear();
		spreadLightRound(cursor, bank, rounds[i], rounds[1 - i]);
	}
}

void Map::unspreadLight(LightBank bank, const std::map<v3s16, u8> &from_nodes,
		std::map<v3s16, bool> &light_sources, std::map<v3s16, MapBlock *> &modified_blocks)
{
	BlockCursor cursor(*this, modified_blocks);
	// Nothing here reads light_sources, so they are handed over at the end.
	NodeRound sources;
	LitNodeRound rounds[2];
	unspreadLightRound(cursor, bank, from_nodes, sources, rounds[0]);
	for (int i = 0; !rounds[i].empty(); i = 1 - i) {
		rounds[1 - i].clear();
		unspreadLightRound(cursor, bank, rounds[i], sources, rounds[1 - i]);
	}
	settleRound(sources);
	for (v3s16 p : sources)
		light_sources.emplace_hint(light_sources.end(), p, true);
}

void Map::lightNeighbors(LightBank bank, v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks)
{
	std::map<v3s16, bool> from_nodes;
	from_nodes[p] = true;
	spreadLight(bank, from_nodes, modified_blocks);
}

void Map::unLightNeighbors(LightBank bank, v3s16 p, u8 lightwas,
		std::map<v3s16, bool> &light_sources, std::map<v3s16, MapBlock *> &modified_blocks)
{
	std::map<v3s16, u8> from_nodes;
	from_nodes[p] = lightwas;
	unspreadLight(bank, from_nodes, light_sources, modified_blocks);
}

v3s16 Map::getBrightestNeighbour(LightBank bank, v3s16 p)
{
	bool found = false;
	v3s16 brightest_pos;
	u8 brightest_light = 0;
	for (v3s16 dir : g_light_dirs) {
		MapNode n;
		if (!readNode(*this, p + dir, n))
			continue;
		u8 light = n.getLight(bank);
		if (!found || light > brightest_light) {
			found = true;
			brightest_pos = p + dir;
			brightest_light = light;
		}
	}
	if (!found)
		throw InvalidPositionException();
	return brightest_pos;
}

s16 Map::propagateSunlight(v3s16 start, std::map<v3s16, MapBlock *> &modified_blocks)
{
	s32 y = start.Y;
	for (; y >= -32768; y--) {
		v3s16 p(start.X, (s16)y, start.Z);
		MapNode n;
		if (!readNode(*this, p, n) || !sunlight_propagates(n.d))
			break;
		n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
		storeNode(*this, p, n, modified_blocks);
	}
	return (s16)(y + 1);
}

// Clears the light of bank in every node of block, noting the old light of
// the nodes on the block's surface in unlight_from and the light sources
// inside it in light_sources (they would stay dark where no light from
// outside passes them).
static void clearBlockLight(MapBlock *block, LightBank bank, std::map<v3s16, u8> &unlight_from,
		std::map<v3s16, bool> &light_sources)
{
	v3s16 origin = block->getPosRelative();
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		v3s16 relpos(x, y, z);
		MapNode n = block->getNode(relpos);
		u8 oldlight = n.getLight(bank);
		n.setLight(bank, 0);
		block->setNode(relpos, n);
		if (isOnBlockSurface(relpos))
			unlight_from.emplace(origin + relpos, oldlight);
		if (light_source(n.d) != 0)
			light_sources[origin + relpos] = true;
	}
}

void Map::updateLighting(LightBank bank, const std::map<v3s16, MapBlock *> &a_blocks,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	std::map<v3s16, bool> light_sources;
	std::map<v3s16, u8> unlight_from;
	for (const auto &entry : a_blocks) {
		MapBlock *block = entry.second;
		// Down the column for as long as the sunlight leaving the bottom
		// disagrees with the block below.
		while (block != nullptr && !block->isDummy()) {
			modified_blocks.emplace(block->getPos(), block);
			clearBlockLight(block, bank, unlight_from, light_sources);
			if (bank == LIGHTBANK_NIGHT)
				break;
			if (block->propagateSunlight(light_sources))
				break;
			block = getBlockNoCreateNoEx(block->getPos() - v3s16(0, 1, 0));
		}
	}
	unspreadLight(bank, unlight_from, light_sources, modified_blocks);
	spreadLight(bank, light_sources, modified_blocks);
}

void Map::updateLighting(const std::map<v3s16, MapBlock *> &a_blocks,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	updateLighting(LIGHTBANK_DAY, a_blocks, modified_blocks);
	updateLighting(LIGHTBANK_NIGHT, a_blocks, modified_blocks);
	updateDayNightDiffs(modified_blocks);
}

void Map::addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreate(blockpos);
	MapNode current = block->getNode(p - blockpos * MAP_BLOCKSIZE);

	bool node_under_sunlight = isUnderSunlight(*this, p);

	// Grass covered by anything but a torch turns into mud.
	v3s16 below_pos = p + v3s16(0, -1, 0);
	MapNode below;
	if (n.d != CONTENT_TORCH && readNode(*this, below_pos, below) &&
			(below.d == CONTENT_GRASS || below.d == CONTENT_GRASS_FOOTSTEPS)) {
		below.d = CONTENT_MUD;
		storeNode(*this, below_pos, below, modified_blocks);
	}

	std::map<v3s16, bool> light_sources;
	for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
		u8 lightwas = current.getLight(bank);
		modified_blocks.emplace(blockpos, block);
		unLightNeighbors(bank, p, lightwas, light_sources, modified_blocks);
		n.setLight(bank, 0);
	}
	setNode(p, n);

	// The column below loses its sunlight: clear it, and what it lit.
	if (node_under_sunlight) {
		for (s32 y = p.Y - 1; y >= -32768; y--) {
			v3s16 column_pos(p.X, (s16)y, p.Z);
			MapNode column_node;
			if (!readNode(*this, column_pos, column_node) ||
					column_node.getLight(LIGHTBANK_DAY) != LIGHT_SUN)
				break;
			unLightNeighbors(LIGHTBANK_DAY, column_pos, LIGHT_SUN, light_sources,
					modified_blocks);
			column_node.setLight(LIGHTBANK_DAY, 0);
			storeNode(*this, column_pos, column_node, modified_blocks);
		}
	}

	spreadLight(LIGHTBANK_DAY, light_sources, modified_blocks);
	spreadLight(LIGHTBANK_NIGHT, light_sources, modified_blocks);
	updateDayNightDiffs(modified_blocks);
}

void Map::removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreate(blockpos);
	MapNode current = block->getNode(p - blockpos * MAP_BLOCKSIZE);

	bool node_under_sunlight = isUnderSunlight(*this, p);

	std::map<v3s16, bool> light_sources;
	for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT})
		unLightNeighbors(bank, p, current.getLight(bank), light_sources, modified_blocks);

	MapNode air;
	setNode(p, air);

	spreadLight(LIGHTBANK_DAY, light_sources, modified_blocks);
	spreadLight(LIGHTBANK_NIGHT, light_sources, modified_blocks);

	modified_blocks.emplace(blockpos, block);

	if (node_under_sunlight) {
		s16 ybottom = propagateSunlight(p, modified_blocks);
		for (s32 y = p.Y; y >= ybottom; y--)
			lightNeighbors(LIGHTBANK_DAY, v3s16(p.X, (s16)y, p.Z), modified_blocks);
	} else {
		MapNode n = getNode(p);
		n.setLight(LIGHTBANK_DAY, 0);
		setNode(p, n);
	}

	// The hole takes light from its brightest neighbour.
	for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT})
		lightNeighbors(bank, getBrightestNeighbour(bank, p), modified_blocks);

	updateDayNightDiffs(modified_blocks);
}
