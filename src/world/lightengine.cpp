#include "lightengine.h"

#include <algorithm>

#include "debug.h"
#include "map.h"

namespace
{

// Directions: +X, -X, +Y, -Y, +Z, -Z; the opposite of d is d ^ 1.
constexpr int DIR_UP = 2;
constexpr int DIR_DOWN = 3;
const v3s16 g_dir_vectors[6] = {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0),
		v3s16(0, -1, 0), v3s16(0, 0, 1), v3s16(0, 0, -1)};
// Where each axis sits in a node index z * 256 + y * 16 + x.
const u16 g_dir_shift[6] = {0, 0, 4, 4, 8, 8};

constexpr s32 SLOT_UNKNOWN = -2;
constexpr s32 SLOT_NONE = -1;

// What the passes ask of a content, one table lookup instead of a chain of
// comparisons per node.
struct ContentLight {
	ContentLight()
	{
		for (int c = 0; c < 256; c++) {
			propagates[c] = light_propagates((u8)c);
			sun_through[c] = sunlight_propagates((u8)c);
			own[c] = light_source((u8)c);
			column_bits[c] = (u8)(propagates[c] | (propagates[c] && sun_through[c]) << 1 |
					      (propagates[c] && own[c] > 0) << 2);
		}
	}
	bool propagates[256];
	bool sun_through[256];
	u8 own[256];
	// What a node adds to the masks of its column: 1 lets light through,
	// 2 lets light and sunlight through, 4 lets light through and gives
	// light.
	u8 column_bits[256];
};
const ContentLight g_content;

bool propagates(u8 content)
{
	return g_content.propagates[content];
}
bool sunThrough(u8 content)
{
	return g_content.sun_through[content];
}
u8 ownLight(u8 content)
{
	return g_content.own[content];
}

u16 nodeIndex(u16 x, u16 y, u16 z)
{
	return (u16)(z << 8 | y << 4 | x);
}

// The top run of set bits of a column's 16: the nodes that sunlight coming
// onto the top of the column reaches.
u32 topRun(u32 lets_sun)
{
	const u32 stops = ~lets_sun & 0xffff;
	if (stops == 0)
		return 0xffff;
	return (0xffffu << (32 - __builtin_clz(stops))) & 0xffff;
}

int lowestBit(u32 bits)
{
	return __builtin_ctz(bits);
}

} // namespace

LightPass::LightPass(Map &map) : m_map(map), m_banks{LIGHTBANK_DAY, LIGHTBANK_NIGHT} {}

LightPass::LightPass(Map &map, LightBank only) : m_map(map), m_banks{only} {}

void LightPass::startBank(LightBank bank)
{
	m_bank = bank;
	m_shift = bank == LIGHTBANK_DAY ? 0 : 4;
}

s32 LightPass::slotAt(v3s16 blockpos)
{
	auto found = m_slot_of.find(blockpos);
	if (found != m_slot_of.end())
		return found->second;
	MapBlock *block = m_map.getBlockNoCreateNoEx(blockpos);
	s32 slot = SLOT_NONE;
	if (block != nullptr && !block->isDummy()) {
		slot = (s32)m_slots.size();
		m_slots.push_back(std::make_unique<Slot>());
		Slot &s = *m_slots.back();
		s.block = block;
		s.nodes = block->getNodeArray();
		s.pos = blockpos;
		std::fill(std::begin(s.next), std::end(s.next), SLOT_UNKNOWN);
	}
	m_slot_of.emplace(blockpos, slot);
	return slot;
}

s32 LightPass::neighbourSlot(s32 slot, int dir)
{
	const s32 next = at(slot).next[dir];
	return next != SLOT_UNKNOWN ? next : lookUpNeighbour(slot, dir);
}

s32 LightPass::lookUpNeighbour(s32 slot, int dir)
{
	const s32 found = slotAt(at(slot).pos + g_dir_vectors[dir]);
	at(slot).next[dir] = found;
	return found;
}

bool LightPass::step(s32 &slot, u16 &index, int dir)
{
	const u16 shift = g_dir_shift[dir];
	const u16 coordinate = (index >> shift) & 15;
	if (dir & 1) {
		if (coordinate > 0) {
			index -= 1 << shift;
			return true;
		}
		index += 15 << shift;
	} else {
		if (coordinate < 15) {
			index += 1 << shift;
			return true;
		}
		index -= 15 << shift;
	}
	slot = neighbourSlot(slot, dir);
	return slot >= 0;
}

u8 LightPass::lightOf(const MapNode &n) const
{
	if (!propagates(n.d))
		return 0;
	return std::max<u8>((n.param >> m_shift) & 0x0f, ownLight(n.d));
}

void LightPass::store(Slot &slot, u16 index, u8 level)
{
	if (!slot.written) {
		slot.params_before.reset(new u8[4096]);
		slot.written.reset(new u64[64]());
	}
	u8 &param = slot.nodes[index].param;
	u64 &word = slot.written[index >> 6];
	const u64 bit = (u64)1 << (index & 63);
	if ((word & bit) == 0) {
		word |= bit;
		slot.params_before[index] = param;
	}
	const u8 before = slot.params_before[index];
	const u8 updated = (u8)((param & ~(0x0f << m_shift)) | (level << m_shift));
	slot.differing += (updated != before) - (param != before);
	param = updated;
}

void LightPass::queueSpread(s32 slot, u16 index, u8 level)
{
	m_spread[level].push_back(QueuedNode{slot, index, level});
}

bool LightPass::sunFromAbove(s32 slot, u16 index)
{
	s32 above_slot = slot;
	u16 above = index;
	if (!step(above_slot, above, DIR_UP))
		return !at(slot).block->getIsUnderground();
	const MapNode &n = at(above_slot).nodes[above];
	return sunThrough(n.d) && lightOf(n) == LIGHT_SUN;
}

void LightPass::replaceBlocks(const std::map<v3s16, MapBlock *> &blocks)
{
	for (auto &entry : blocks) {
		s32 slot = slotAt(entry.first);
		if (slot < 0 || at(slot).replaced)
			continue;
		at(slot).replaced = true;
		m_replaced.push_back(slot);
	}
	// Highest first: a column's sunlight is known above before it is
	// passed down.
	std::stable_sort(m_replaced.begin(), m_replaced.end(),
			[this](s32 a, s32 b) { return at(a).pos.Y > at(b).pos.Y; });
}

// Gives every node of the block its own level (sunlight, a torch's light or
// nothing) and queues the torches; the sunlit nodes that may light others
// are queued once every replaced block is relit (queueSunlitEdges).
void LightPass::relightReplacedBlock(s32 slot)
{
	Slot &s = at(slot);
	if (!s.columns)
		sweepReplacedBlock(slot);
	const Columns &c = *s.columns;
	const bool day = m_bank == LIGHTBANK_DAY;
	for (u16 column = 0; column < 256; column++) {
		u32 bits = c.glowing[column] & ~(day ? c.sunlit[column] : 0);
		for (; bits != 0; bits &= bits - 1) {
			const u16 index = nodeIndex(column & 15, (u16)lowestBit(bits), column >> 4);
			queueSpread(slot, index, ownLight(s.nodes[index].d));
		}
	}
	if (day)
		followSunlightBelow(slot);
}

// The first bank's relight of a replaced block, column by column: keeps
// the params of the nodes that let light through (no other node is ever
// written), measures the column, follows the sunlight down it and writes
// the own levels of every bank the pass updates, the night bank's being
// the nodes' own light. Nothing has written to the block before in this
// pass, and no bank reads another's bits.
void LightPass::sweepReplacedBlock(s32 slot)
{
	Slot &s = at(slot);
	ASSERT(!s.written);
	s.params_before.reset(new u8[4096]());
	s.written.reset(new u64[64]);
	std::fill(s.written.get(), s.written.get() + 64, ~(u64)0);
	s.columns.reset(new Columns);
	Columns &c = *s.columns;
	u8 *before = s.params_before.get();
	MapNode *nodes = s.nodes;
	const u8 bank_bits = m_bank_bits;
	const bool day = m_bank == LIGHTBANK_DAY;
	const s32 above = day ? neighbourSlot(slot, DIR_UP) : SLOT_NONE;
	const bool open_sky = day && !s.block->getIsUnderground();
	s32 differing = 0;
	for (u16 column = 0; column < 256; column++) {
		const u16 x = column & 15, z = column >> 4;
		MapNode *bottom = &nodes[nodeIndex(x, 0, z)];
		u32 lets_light = 0, lets_sun = 0, gives_light = 0;
		for (int y = 0; y < MAP_BLOCKSIZE; y++) {
			const u32 bits = g_content.column_bits[bottom[y * 16].d];
			lets_light |= (bits & 1) << y;
			lets_sun |= (bits >> 1 & 1) << y;
			gives_light |= (bits >> 2) << y;
		}
		// Sunlight comes onto the top of the column and falls to the
		// first node that stops it.
		bool sun = open_sky;
		if (above >= 0) {
			const MapNode &n = at(above).nodes[nodeIndex(x, 0, z)];
			sun = sunThrough(n.d) && lightOf(n) == LIGHT_SUN;
		}
		const u32 sunlit = sun ? topRun(lets_sun) : 0;
		for (u32 bits = lets_light; bits != 0; bits &= bits - 1) {
			const int y = lowestBit(bits);
			MapNode &n = bottom[y * 16];
			const u8 param = n.param;
			before[nodeIndex(x, (u16)y, z)] = param;
			const u8 own = ownLight(n.d);
			const u8 sun_level = (sunlit >> y & 1) ? LIGHT_SUN : own;
			const u8 levels = (u8)(own << 4 | sun_level);
			const u8 updated = (u8)((param & ~bank_bits) | (levels & bank_bits));
			differing += updated != param;
			n.param = updated;
		}
		c.propagates[column] = (u16)lets_light;
		c.sunlit[column] = (u16)sunlit;
		c.glowing[column] = (u16)gives_light;
	}
	s.differing += differing;
}

// The sunlight leaving the bottom of each column goes on into the block
// below unless that block is relit as well.
void LightPass::followSunlightBelow(s32 slot)
{
	const s32 below = neighbourSlot(slot, DIR_DOWN);
	if (below < 0 || at(below).replaced)
		return;
	const Columns &c = *at(slot).columns;
	for (u16 column = 0; column < 256; column++)
		followSunlightDown(below, nodeIndex(column & 15, 15, column >> 4),
				c.sunlit[column] & 1);
}

// Most sunlit nodes lie among sunlit nodes or opaque ones and have no one to
// light. A sunlit node is queued only when a neighbour beside or below it
// lets light through without being sunlit.
void LightPass::queueSunlitEdges(s32 slot)
{
	// The horizontal directions +X, -X, +Z, -Z.
	const int dirs[4] = {0, 1, 4, 5};
	const int dx[4] = {1, -1, 0, 0}, dz[4] = {0, 0, 1, -1};
	const Columns &c = *at(slot).columns;
	for (u16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (u16 x = 0; x < MAP_BLOCKSIZE; x++) {
			const u16 column = (u16)(z << 4 | x);
			const u16 sunlit = c.sunlit[column];
			if (sunlit == 0)
				continue;
			u32 lights = 0;
			for (int i = 0; i < 4; i++) {
				const int nx = x + dx[i], nz = z + dz[i];
				if (nx < 0 || nx > 15 || nz < 0 || nz > 15) {
					lights |= sunlitBesideDark(slot, dirs[i], x, z, sunlit);
					continue;
				}
				const u16 next = (u16)(nz << 4 | nx);
				lights |= sunlit & c.propagates[next] & ~c.sunlit[next];
			}
			// Below the run, the node that stopped the sunlight.
			const int bottom = lowestBit(sunlit);
			if (bottom > 0)
				lights |= (u32)(c.propagates[column] >> (bottom - 1) & 1) << bottom;
			else
				lights |= sunlitBesideDark(slot, DIR_DOWN, x, z, 1);
			for (; lights != 0; lights &= lights - 1)
				queueSpread(slot, nodeIndex(x, (u16)lowestBit(lights), z), LIGHT_SUN);
		}
}

u16 LightPass::sunlitBesideDark(s32 slot, int dir, u16 x, u16 z, u16 sunlit)
{
	const s32 next = neighbourSlot(slot, dir);
	if (next < 0)
		return 0;
	const Slot &n = at(next);
	const u16 shift = g_dir_shift[dir];
	// The node across the face: the coordinate of dir wraps round.
	const u16 across_mask = (u16)~(15 << shift);
	const u16 wrap = (dir & 1) ? (u16)(15 << shift) : 0;
	u16 result = 0;
	for (u32 bits = sunlit; bits != 0; bits &= bits - 1) {
		const int y = lowestBit(bits);
		const u16 index = nodeIndex(x, (u16)y, z);
		const MapNode &node = n.nodes[(index & across_mask) | wrap];
		if (propagates(node.d) && lightOf(node) != LIGHT_SUN)
			result |= (u16)(1 << y);
	}
	return result;
}

// What the block held before may have lit its neighbours: every neighbour
// below full sunlight is cleared as if the block had been all sunlight. A
// neighbour that keeps its light spreads it into the block again, unless
// the node across already holds as much as it would bring.
void LightPass::clearAroundReplacedBlock(s32 slot)
{
	const MapNode *nodes = at(slot).nodes;
	for (int dir = 0; dir < 6; dir++) {
		s32 next = neighbourSlot(slot, dir);
		if (next < 0 || at(next).replaced)
			continue;
		const MapNode *next_nodes = at(next).nodes;
		const u16 shift = g_dir_shift[dir];
		const u16 face = (dir & 1) ? 15 : 0;
		const u16 own_face = 15 - face;
		const u16 other1 = shift == 0 ? 4 : 0;
		const u16 other2 = shift == 8 ? 4 : 8;
		for (u16 a = 0; a < MAP_BLOCKSIZE; a++)
			for (u16 b = 0; b < MAP_BLOCKSIZE; b++) {
				const u16 along = (u16)(a << other1 | b << other2);
				const u16 index = (u16)(along | face << shift);
				if (!propagates(next_nodes[index].d))
					continue;
				const u8 kept = clearUnlessLitElsewhere(next, index, LIGHT_SUN);
				if (kept == 0)
					continue;
				const MapNode &across = nodes[along | own_face << shift];
				if (propagates(across.d) && lightOf(across) < diminish_light(kept))
					queueSpread(next, index, kept);
			}
	}
}

void LightPass::followSunlightDown(s32 slot, u16 index, bool sun_from_above)
{
	for (;;) {
		Slot &s = at(slot);
		const MapNode &n = s.nodes[index];
		bool sun = sun_from_above && sunThrough(n.d);
		bool had_sun = sunThrough(n.d) && lightOf(n) == LIGHT_SUN;
		if (sun == had_sun)
			return;
		if (sun) {
			store(s, index, LIGHT_SUN);
			queueSpread(slot, index, LIGHT_SUN);
		} else {
			u8 own = ownLight(n.d);
			store(s, index, own);
			m_cleared.push_back(QueuedNode{slot, index, LIGHT_SUN});
			if (own > 0)
				queueSpread(slot, index, own);
		}
		sun_from_above = sun;
		if (!step(slot, index, DIR_DOWN) || at(slot).replaced)
			return;
	}
}

void LightPass::nodeChanged(v3s16 p, MapNode old)
{
	v3s16 blockpos = getNodeBlockPos(p);
	v3s16 rel = p - blockpos * MAP_BLOCKSIZE;
	s32 slot = slotAt(blockpos);
	ASSERT(slot >= 0);
	m_changed_nodes.push_back(ChangedNode{slot, nodeIndex(rel.X, rel.Y, rel.Z), old});
}

void LightPass::seedChangedNode(const ChangedNode &changed)
{
	const s32 slot = changed.slot;
	const u16 index = changed.index;
	const MapNode &old = changed.old;
	Slot &s = at(slot);
	const MapNode &n = s.nodes[index];

	bool sun = m_bank == LIGHTBANK_DAY && sunThrough(n.d) && sunFromAbove(slot, index);
	if (propagates(n.d)) {
		u8 own = sun ? LIGHT_SUN : ownLight(n.d);
		store(s, index, own);
		if (own > 0)
			queueSpread(slot, index, own);
	}
	u8 oldlight = lightOf(old);
	if (oldlight > 0)
		m_cleared.push_back(QueuedNode{slot, index, oldlight});
	// The neighbours' light flows in again.
	for (int dir = 0; dir < 6; dir++) {
		s32 next = slot;
		u16 next_index = index;
		if (!step(next, next_index, dir))
			continue;
		u8 level = lightOf(at(next).nodes[next_index]);
		if (level > 0)
			queueSpread(next, next_index, level);
	}
	if (m_bank != LIGHTBANK_DAY)
		return;
	bool had_sun = sunThrough(old.d) && lightOf(old) == LIGHT_SUN;
	s32 below_slot = slot;
	u16 below = index;
	if (sun != had_sun && step(below_slot, below, DIR_DOWN))
		followSunlightDown(below_slot, below, sun);
}

u8 LightPass::clearUnlessLitElsewhere(s32 slot, u16 index, u8 from)
{
	Slot &s = at(slot);
	const MapNode &n = s.nodes[index];
	u8 level = lightOf(n);
	if (level == 0)
		return 0;
	// As bright as the cleared node, or its own light: it comes from
	// elsewhere.
	u8 own = ownLight(n.d);
	if (level >= from || own >= level)
		return level;
	store(s, index, own);
	m_cleared.push_back(QueuedNode{slot, index, level});
	if (own > 0)
		queueSpread(slot, index, own);
	return 0;
}

void LightPass::clearNeighbour(s32 slot, u16 index, u8 from)
{
	const u8 kept = clearUnlessLitElsewhere(slot, index, from);
	if (kept > 0)
		queueSpread(slot, index, kept);
}

void LightPass::clearAll()
{
	while (!m_cleared.empty()) {
		QueuedNode cleared = m_cleared.back();
		m_cleared.pop_back();
#pragma GCC unroll 6
		for (int dir = 0; dir < 6; dir++) {
			s32 slot = cleared.slot;
			u16 index = cleared.index;
			if (step(slot, index, dir))
				clearNeighbour(slot, index, cleared.level);
		}
	}
}

// Brightest level first: a node reached at some level is never reached
// brighter later, so each is written once.
void LightPass::spreadAll()
{
	for (int level = LIGHT_SUN; level > 0; level--) {
		std::vector<QueuedNode> &queue = m_spread[level];
		const u8 lit = diminish_light((u8)level);
		for (size_t i = 0; i < queue.size(); i++) {
			QueuedNode q = queue[i];
			if (lit == 0 || lightOf(at(q.slot).nodes[q.index]) != q.level)
				continue;
			// Unrolled, each step is made for its own direction.
#pragma GCC unroll 6
			for (int dir = 0; dir < 6; dir++) {
				s32 slot = q.slot;
				u16 index = q.index;
				if (!step(slot, index, dir))
					continue;
				Slot &s = at(slot);
				const MapNode &n = s.nodes[index];
				if (!propagates(n.d) || lightOf(n) >= lit)
					continue;
				store(s, index, lit);
				queueSpread(slot, index, lit);
			}
		}
		queue.clear();
	}
}

void LightPass::finish(std::map<v3s16, MapBlock *> &modified_blocks)
{
	m_bank_bits = 0;
	for (LightBank bank : m_banks)
		m_bank_bits |= bank == LIGHTBANK_DAY ? 0x0f : 0xf0;
	for (LightBank bank : m_banks) {
		startBank(bank);
		for (s32 slot : m_replaced)
			relightReplacedBlock(slot);
		// Each reads its neighbours' sunlight, which must be known first.
		if (m_bank == LIGHTBANK_DAY)
			for (s32 slot : m_replaced)
				queueSunlitEdges(slot);
		for (s32 slot : m_replaced)
			clearAroundReplacedBlock(slot);
		for (const ChangedNode &changed : m_changed_nodes)
			seedChangedNode(changed);
		clearAll();
		spreadAll();
	}
	for (auto &slot : m_slots) {
		if (slot->differing == 0)
			continue;
		slot->block->setChangedFlag();
		modified_blocks.emplace(slot->pos, slot->block);
	}
}
