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
		}
	}
	bool propagates[256];
	bool sun_through[256];
	u8 own[256];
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
		m_slots.emplace_back();
		Slot &s = m_slots.back();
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
	s32 &next = m_slots[slot].next[dir];
	if (next == SLOT_UNKNOWN) {
		s32 found = slotAt(m_slots[slot].pos + g_dir_vectors[dir]);
		m_slots[slot].next[dir] = found;
		return found;
	}
	return next;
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
		return !m_slots[slot].block->getIsUnderground();
	const MapNode &n = m_slots[above_slot].nodes[above];
	return sunThrough(n.d) && lightOf(n) == LIGHT_SUN;
}

void LightPass::replaceBlocks(const std::map<v3s16, MapBlock *> &blocks)
{
	for (auto &entry : blocks) {
		s32 slot = slotAt(entry.first);
		if (slot < 0 || m_slots[slot].replaced)
			continue;
		m_slots[slot].replaced = true;
		m_replaced.push_back(slot);
	}
	// Highest first: a column's sunlight is known above before it is
	// passed down.
	std::stable_sort(m_replaced.begin(), m_replaced.end(),
			[this](s32 a, s32 b) { return m_slots[a].pos.Y > m_slots[b].pos.Y; });
}

// Gives every node of the block its own level (sunlight, a torch's light or
// nothing) and queues the nodes that may light others.
void LightPass::relightReplacedBlock(s32 slot)
{
	Slot &s = m_slots[slot];
	// Every node is written here: the whole block is kept at once.
	if (!s.written) {
		s.params_before.reset(new u8[4096]);
		s.written.reset(new u64[64]);
		for (int i = 0; i < 4096; i++)
			s.params_before[i] = s.nodes[i].param;
		std::fill(s.written.get(), s.written.get() + 64, ~(u64)0);
	}
	const u8 keep_mask = (u8)~(0x0f << m_shift);
	// The lowest sunlit y of each column, 16 for none.
	u8 sun_bottom[16][16];
	for (u16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (u16 x = 0; x < MAP_BLOCKSIZE; x++) {
			bool sun = m_bank == LIGHTBANK_DAY && sunFromAbove(slot, nodeIndex(x, 15, z));
			sun_bottom[z][x] = 16;
			for (int y = 15; y >= 0; y--) {
				u16 index = nodeIndex(x, (u16)y, z);
				MapNode &n = s.nodes[index];
				if (!propagates(n.d)) {
					sun = false;
					continue;
				}
				sun = sun && sunThrough(n.d);
				u8 level = sun ? LIGHT_SUN : ownLight(n.d);
				u8 updated = (u8)((n.param & keep_mask) | (level << m_shift));
				const u8 before = s.params_before[index];
				s.differing += (updated != before) - (n.param != before);
				n.param = updated;
				if (sun)
					sun_bottom[z][x] = (u8)y;
				else if (level > 0)
					queueSpread(slot, index, level);
			}
			if (m_bank != LIGHTBANK_DAY)
				continue;
			s32 below_slot = slot;
			u16 below = nodeIndex(x, 0, z);
			if (step(below_slot, below, DIR_DOWN) && !m_slots[below_slot].replaced)
				followSunlightDown(below_slot, below, sun);
		}
	if (m_bank == LIGHTBANK_DAY)
		queueSunlitEdges(slot, sun_bottom);
}

// Most sunlit nodes lie among sunlit nodes or opaque ones and have no one to
// light. A column's sunlight runs from its top down to sun_bottom; a sunlit
// node is queued only when a neighbour beside or below it lets light
// through without being sunlit.
void LightPass::queueSunlitEdges(s32 slot, const u8 (&sun_bottom)[16][16])
{
	// The directions to look: +X, -X, +Z, -Z and down.
	const int dirs[5] = {0, 1, 4, 5, DIR_DOWN};
	const int dx[5] = {1, -1, 0, 0, 0}, dz[5] = {0, 0, 1, -1, 0};
	const MapNode *nodes = m_slots[slot].nodes;
	for (int z = 0; z < MAP_BLOCKSIZE; z++)
		for (int x = 0; x < MAP_BLOCKSIZE; x++) {
			const int bottom = sun_bottom[z][x];
			for (int y = bottom; y <= 15; y++) {
				const u16 index = nodeIndex((u16)x, (u16)y, (u16)z);
				bool lights = false;
				for (int i = 0; i < 5 && !lights; i++) {
					const int nx = x + dx[i], nz = z + dz[i];
					const bool down = dirs[i] == DIR_DOWN;
					if (down && y > bottom)
						break;
					const bool inside = nx >= 0 && nx <= 15 && nz >= 0 && nz <= 15 &&
							    (!down || y > 0);
					if (inside) {
						// Sunlit beside exactly when its own run reaches y.
						if (!down && y >= sun_bottom[nz][nx])
							continue;
						const u16 next = down ? (u16)(index - 16)
								      : nodeIndex((u16)nx, (u16)y, (u16)nz);
						lights = propagates(nodes[next].d);
						continue;
					}
					s32 next_slot = slot;
					u16 next = index;
					if (!step(next_slot, next, dirs[i]))
						continue;
					const MapNode &n = m_slots[next_slot].nodes[next];
					lights = propagates(n.d) && lightOf(n) != LIGHT_SUN;
				}
				if (lights)
					queueSpread(slot, index, LIGHT_SUN);
			}
		}
}

// What the block held before may have lit its neighbours: every neighbour
// below full sunlight is cleared as if the block had been all sunlight.
void LightPass::clearAroundReplacedBlock(s32 slot)
{
	for (int dir = 0; dir < 6; dir++) {
		s32 next = neighbourSlot(slot, dir);
		if (next < 0 || m_slots[next].replaced)
			continue;
		const u16 shift = g_dir_shift[dir];
		const u16 face = (dir & 1) ? 15 : 0;
		const u16 other1 = shift == 0 ? 4 : 0;
		const u16 other2 = shift == 8 ? 4 : 8;
		for (u16 a = 0; a < MAP_BLOCKSIZE; a++)
			for (u16 b = 0; b < MAP_BLOCKSIZE; b++)
				clearNeighbour(next, (u16)(a << other1 | b << other2 | face << shift),
						LIGHT_SUN);
	}
}

void LightPass::followSunlightDown(s32 slot, u16 index, bool sun_from_above)
{
	for (;;) {
		Slot &s = m_slots[slot];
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
		if (!step(slot, index, DIR_DOWN) || m_slots[slot].replaced)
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
	Slot &s = m_slots[slot];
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
		u8 level = lightOf(m_slots[next].nodes[next_index]);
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

void LightPass::clearNeighbour(s32 slot, u16 index, u8 from)
{
	Slot &s = m_slots[slot];
	const MapNode &n = s.nodes[index];
	u8 level = lightOf(n);
	if (level == 0)
		return;
	// As bright as the cleared node: its light comes from elsewhere.
	if (level >= from) {
		queueSpread(slot, index, level);
		return;
	}
	u8 own = ownLight(n.d);
	if (own >= level) {
		queueSpread(slot, index, level);
		return;
	}
	store(s, index, own);
	m_cleared.push_back(QueuedNode{slot, index, level});
	if (own > 0)
		queueSpread(slot, index, own);
}

void LightPass::clearAll()
{
	while (!m_cleared.empty()) {
		QueuedNode cleared = m_cleared.back();
		m_cleared.pop_back();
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
			if (lightOf(m_slots[q.slot].nodes[q.index]) != q.level || lit == 0)
				continue;
			for (int dir = 0; dir < 6; dir++) {
				s32 slot = q.slot;
				u16 index = q.index;
				if (!step(slot, index, dir))
					continue;
				Slot &s = m_slots[slot];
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
	for (LightBank bank : m_banks) {
		startBank(bank);
		for (s32 slot : m_replaced)
			relightReplacedBlock(slot);
		for (s32 slot : m_replaced)
			clearAroundReplacedBlock(slot);
		for (const ChangedNode &changed : m_changed_nodes)
			seedChangedNode(changed);
		clearAll();
		spreadAll();
	}
	for (Slot &s : m_slots) {
		if (s.differing == 0)
			continue;
		s.block->setChangedFlag();
		modified_blocks.emplace(s.pos, s.block);
	}
}
