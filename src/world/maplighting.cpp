// The map's light operations: relighting whole blocks and the updates when
// a node is placed or removed, each a pass of the light engine per bank.
#include "map.h"

#include "exceptions.h"
#include "lightengine.h"

namespace
{

void updateDayNightDiffs(std::map<v3s16, MapBlock *> &blocks)
{
	for (auto &entry : blocks)
		entry.second->updateDayNightDiff();
}

} // namespace

void Map::updateLighting(LightBank bank, const std::map<v3s16, MapBlock *> &a_blocks,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	LightPass pass(*this, bank);
	pass.replaceBlocks(a_blocks);
	pass.finish(modified_blocks);
}

// Both banks in one pass, which finds every block once.
static void relightBothBanks(Map &map, const std::map<v3s16, MapBlock *> &a_blocks,
		std::map<v3s16, MapBlock *> &relit)
{
	LightPass pass(map);
	pass.replaceBlocks(a_blocks);
	pass.finish(relit);
}

void Map::updateLighting(const std::map<v3s16, MapBlock *> &a_blocks,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	std::map<v3s16, MapBlock *> relit;
	relightBothBanks(*this, a_blocks, relit);
	updateDayNightDiffs(relit);
	for (auto &entry : a_blocks)
		if (relit.count(entry.first) == 0)
			entry.second->updateDayNightDiff();
	modified_blocks.insert(relit.begin(), relit.end());
}

// Stores n at p in place of what is there and brings both banks up to
// date around it.
void Map::replaceNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks)
{
	v3s16 blockpos = getNodeBlockPos(p);
	MapBlock *block = getBlockNoCreate(blockpos);
	v3s16 rel = p - blockpos * MAP_BLOCKSIZE;
	MapNode old = block->getNode(rel);
	// The light bits start from the old ones, so that a node whose light
	// comes out as it was does not count as changed.
	if (light_propagates(n.d))
		n.param = light_propagates(old.d) ? old.param : 0;
	if (n == old)
		return;
	block->setNode(rel, n);
	modified_blocks.emplace(blockpos, block);
	LightPass pass(*this);
	pass.nodeChanged(p, old);
	pass.finish(modified_blocks);
}

void Map::addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks)
{
	// Throws before anything changes when p cannot be read.
	getNode(p);

	// Grass covered by anything but a torch turns into mud.
	v3s16 below_pos = p + v3s16(0, -1, 0);
	MapBlock *below_block = getBlockNoCreateNoEx(getNodeBlockPos(below_pos));
	if (n.d != CONTENT_TORCH && below_block != nullptr && !below_block->isDummy()) {
		v3s16 rel = below_pos - below_block->getPosRelative();
		MapNode below = below_block->getNode(rel);
		if (below.d == CONTENT_GRASS || below.d == CONTENT_GRASS_FOOTSTEPS) {
			below.d = CONTENT_MUD;
			below_block->setNode(rel, below);
			modified_blocks.emplace(below_block->getPos(), below_block);
		}
	}

	replaceNodeAndUpdate(p, n, modified_blocks);
	updateDayNightDiffs(modified_blocks);
}

void Map::removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks)
{
	replaceNodeAndUpdate(p, MapNode(), modified_blocks);
	updateDayNightDiffs(modified_blocks);
}
