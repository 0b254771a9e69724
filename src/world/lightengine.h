// The light engine: one pass that brings the light banks of the loaded map
// to the light its nodes define, after whole blocks were replaced or
// single nodes changed. Map's light operations (map.h) are built on it.
//
// The light of the world is a function of its nodes alone. In the day
// bank, a node is in sunlight (LIGHT_SUN) when it lets sunlight through
// (sunlight_propagates) and the node above it is in sunlight, or the node
// above cannot be read (its block is missing or a dummy) and the node's own
// block is not underground. Every other node that lets light through
// (light_propagates) has the greater of its own light_source (LIGHT_MAX
// for a torch) and the largest diminish_light of its six neighbours'
// light; a node that does not let light through has none, and its param is
// left alone. The night bank is the same without sunlight. This is the
// least fixpoint of those rules, the light a breadth-first flood fill from
// every sunlit node and torch reaches whatever its order. Every level is
// stored in the node's own bank nibble, a torch's included.
//
// A pass clears the light that may have come through what changed (down
// every falling slope of light from there), keeps as sources the nodes
// that hold their light from elsewhere, and spreads again from them and
// from the new sources, brightest level first, so that every node is set
// once to its final level. The result does not depend on any order.
//
// Threads: whoever runs a pass holds the server's environment lock, like
// every other change of nodes.
#pragma once

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "light.h"
#include "mapnode.h"
#include "utility.h"

class Map;
class MapBlock;

class LightPass
{
public:
	// Updates both banks, or only the one given; reads the map's blocks as
	// it goes, each looked up once for all banks.
	explicit LightPass(Map &map);
	LightPass(Map &map, LightBank only);
	LightPass(const LightPass &) = delete;
	LightPass &operator=(const LightPass &) = delete;

	// The blocks were replaced or changed as a whole (generated, loaded,
	// rewritten by water): their stored light is not trusted, and the light
	// around them may have come through what they held before. Dummy blocks
	// are passed over.
	void replaceBlocks(const std::map<v3s16, MapBlock *> &blocks);

	// The node at p, whose block must exist and not be a dummy, was old and
	// now holds what the map has there.
	void nodeChanged(v3s16 p, MapNode old);

	// Clears and spreads, bank by bank, until each holds the light the nodes
	// define, then adds to modified_blocks every block whose light changed,
	// setting its changed flag. Call once, after the changes above.
	void finish(std::map<v3s16, MapBlock *> &modified_blocks);

private:
	// The columns z * 16 + x of a replaced block, bit y of a column
	// standing for its node at y: the nodes that let light through, those
	// that give light, and those in sunlight. Its nodes' contents do not
	// change during a pass.
	struct Columns {
		u16 propagates[256];
		u16 glowing[256];
		u16 sunlit[256];
	};
	struct Slot {
		MapBlock *block;
		MapNode *nodes;
		v3s16 pos;
		// Slot numbers of the six neighbour blocks, once looked up.
		s32 next[6];
		// One of the blocks replaceBlocks recomputes from nothing.
		bool replaced = false;
		std::unique_ptr<Columns> columns;
		// The param each written node had before the pass first wrote it
		// (where its bit in `written` is set), and how many nodes differ
		// from that now: the block changed when any does.
		std::unique_ptr<u8[]> params_before;
		std::unique_ptr<u64[]> written;
		s32 differing = 0;
	};
	struct QueuedNode {
		s32 slot;
		u16 index;
		// The level the node holds (spreading) or held (clearing).
		u8 level;
	};
	struct ChangedNode {
		s32 slot;
		u16 index;
		MapNode old;
	};
	struct PosHash {
		size_t operator()(v3s16 p) const
		{
			return ((size_t)(u16)p.X * 73856093u) ^ ((size_t)(u16)p.Y * 19349663u) ^
			       ((size_t)(u16)p.Z * 83492791u);
		}
	};

	Slot &at(s32 slot) { return *m_slots[slot]; }
	// The slot of the block at blockpos, -1 when it is missing or a dummy.
	s32 slotAt(v3s16 blockpos);
	s32 neighbourSlot(s32 slot, int dir);
	s32 lookUpNeighbour(s32 slot, int dir);
	// Moves (slot, index) one node in direction dir; false when that node
	// cannot be read.
	bool step(s32 &slot, u16 &index, int dir);

	u8 lightOf(const MapNode &n) const;
	void store(Slot &slot, u16 index, u8 level);
	void queueSpread(s32 slot, u16 index, u8 level);

	// Sunlight comes down onto the node at (slot, index) from above.
	bool sunFromAbove(s32 slot, u16 index);
	void startBank(LightBank bank);
	void seedChangedNode(const ChangedNode &changed);
	void relightReplacedBlock(s32 slot);
	void sweepReplacedBlock(s32 slot);
	void followSunlightBelow(s32 slot);
	void queueSunlitEdges(s32 slot);
	// Which of the sunlit nodes `sunlit` of column (x, z) have a neighbour
	// in direction dir, in the next block, that lets light through without
	// being sunlit.
	u16 sunlitBesideDark(s32 slot, int dir, u16 x, u16 z, u16 sunlit);
	void clearAroundReplacedBlock(s32 slot);
	// Follows a change of sunlight down the column from (slot, index) until
	// the old sunlight agrees with the new.
	void followSunlightDown(s32 slot, u16 index, bool sun_from_above);
	// A neighbour of a node that lost the light `from`: cleared unless its
	// light comes from elsewhere. Returns the level it keeps, 0 when it was
	// cleared or is dark.
	u8 clearUnlessLitElsewhere(s32 slot, u16 index, u8 from);
	// The same, and a node that keeps its light spreads it again.
	void clearNeighbour(s32 slot, u16 index, u8 from);
	void clearAll();
	void spreadAll();

	Map &m_map;
	std::vector<LightBank> m_banks;
	// The bank being updated, and where its bits sit in a param.
	LightBank m_bank = LIGHTBANK_DAY;
	u8 m_shift = 0;
	// The bits of every bank the pass updates.
	u8 m_bank_bits = 0;
	std::vector<std::unique_ptr<Slot>> m_slots;
	// The changes, highest replaced blocks first.
	std::vector<s32> m_replaced;
	std::vector<ChangedNode> m_changed_nodes;
	std::unordered_map<v3s16, s32, PosHash> m_slot_of;
	std::vector<QueuedNode> m_cleared;
	std::vector<QueuedNode> m_spread[LIGHT_SUN + 1];
};
