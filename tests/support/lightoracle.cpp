/*
 * Works out light from node contents alone and compares it with the levels stored in the nodes.
 * The constructor does all the computing: it copies the contents into one flat array, sets the
 * levels of light sources, adds sunlight to the day bank and then floods both banks, which must
 * come last because it spreads what the earlier steps set. The expected levels are a snapshot,
 * while the stored ones are read through the block pointers at each comparison, so the blocks must
 * outlive the oracle.
 */
#include "lightoracle.h"

#include <algorithm>
#include <sstream>

namespace
{

const v3s16 g_dirs[6] = {v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, 1, 0), v3s16(0, -1, 0),
		v3s16(0, 0, 1), v3s16(0, 0, -1)};

// Undoes x + 16 * y + 256 * z: node 291 is at (3, 2, 1).
v3s16 nodePosition(int i)
{
	return v3s16((s16)(i % 16), (s16)(i / 16 % 16), (s16)(i / 256));
}

// The two banks share a byte: param 0x3f holds day level 15 and night level 3.
u8 storedLevel(MapNode n, LightBank bank)
{
	return bank == LIGHTBANK_DAY ? (n.param & 0x0f) : (n.param >> 4);
}

} // namespace

LightOracle::LightOracle(Map &map) : LightOracle(map.getLoadedBlocks()) {}

LightOracle::LightOracle(const std::map<v3s16, MapBlock *> &blocks)
{
	for (auto &entry : blocks)
		if (!entry.second->isDummy())
			m_blocks[entry.first] = entry.second;
	if (m_blocks.empty())
		return;
	v3s16 lo = m_blocks.begin()->first, hi = lo;
	for (auto &entry : m_blocks) {
		v3s16 p = entry.first;
		lo = v3s16(std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z));
		hi = v3s16(std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z));
	}
	m_min = lo * MAP_BLOCKSIZE;
	// hi is itself a loaded block, hence the added one: blocks -1 to 1 along an axis start at node
	// -16 and span 48 nodes.
	m_extent = (hi - lo + v3s16(1, 1, 1)) * MAP_BLOCKSIZE;
	size_t volume = (size_t)m_extent.X * m_extent.Y * m_extent.Z;
	m_content.assign(volume, CONTENT_IGNORE);
	for (auto &entry : m_blocks) {
		const MapNode *nodes = entry.second->getNodeArray();
		for (int i = 0; i < 4096; i++)
			m_content[index(entry.second->getPosRelative() + nodePosition(i))] = nodes[i].d;
	}
	for (int bank = 0; bank < 2; bank++) {
		m_level[bank].assign(volume, 0);
		// A light source counts in both banks; places without a loaded node stay at 0.
		for (size_t i = 0; i < volume; i++)
			if (m_content[i] != CONTENT_IGNORE)
				m_level[bank][i] = light_source(m_content[i]);
	}
	addSunlight();
	flood(LIGHTBANK_DAY);
	flood(LIGHTBANK_NIGHT);
}

bool LightOracle::inBox(v3s16 p) const
{
	v3s16 d = p - m_min;
	return d.X >= 0 && d.Y >= 0 && d.Z >= 0 && d.X < m_extent.X && d.Y < m_extent.Y &&
	       d.Z < m_extent.Z;
}

size_t LightOracle::index(v3s16 p) const
{
	v3s16 d = p - m_min;
	// X runs fastest, then Y, then Z, and position() undoes it. In a box of 48 x 16 x 16, offset
	// (5, 2, 1) gives (1 * 16 + 2) * 48 + 5 = 869. The cast comes first so that the product is
	// computed in size_t.
	return ((size_t)d.Z * m_extent.Y + d.Y) * m_extent.X + d.X;
}

v3s16 LightOracle::position(size_t i) const
{
	s16 x = (s16)(i % m_extent.X);
	s16 y = (s16)(i / m_extent.X % m_extent.Y);
	s16 z = (s16)(i / m_extent.X / m_extent.Y);
	return m_min + v3s16(x, y, z);
}

// A node is in sunlight when it lets sunlight through and the node above
// is in sunlight, or cannot be read and the node's own block is not
// underground.
void LightOracle::addSunlight()
{
	// Y runs downwards so that the node above already has its final sunlight when it is read.
	for (s16 z = 0; z < m_extent.Z; z++)
		for (s16 x = 0; x < m_extent.X; x++)
			for (s16 y = m_extent.Y - 1; y >= 0; y--) {
				v3s16 p = m_min + v3s16(x, y, z);
				size_t i = index(p);
				if (m_content[i] == CONTENT_IGNORE ||
						!sunlight_propagates(m_content[i]))
					continue;
				v3s16 above = p + v3s16(0, 1, 0);
				// p holds content, so its block is in m_blocks and at() finds it.
				bool sun;
				if (inBox(above) && m_content[index(above)] != CONTENT_IGNORE)
					sun = m_level[LIGHTBANK_DAY][index(above)] == LIGHT_SUN;
				else
					sun = !m_blocks.at(getNodeBlockPos(p))->getIsUnderground();
				if (sun)
					m_level[LIGHTBANK_DAY][i] = LIGHT_SUN;
			}
}

// Breadth-first from every lit node: a node that lets light through takes
// the diminished light of a neighbour when that is more than it has.
void LightOracle::flood(LightBank bank)
{
	std::vector<u8> &level = m_level[bank];
	std::vector<v3s16> queue;
	for (size_t i = 0; i < level.size(); i++)
		if (level[i] > 0)
			queue.push_back(position(i));
	for (size_t head = 0; head < queue.size(); head++) {
		v3s16 p = queue[head];
		// The level is read when the node leaves the queue, so a node raised while waiting passes
		// on its newer, higher level.
		u8 lit = diminish_light(level[index(p)]);
		if (lit == 0)
			continue;
		for (v3s16 dir : g_dirs) {
			v3s16 n = p + dir;
			if (!inBox(n))
				continue;
			size_t i = index(n);
			// Such a node is never raised, but a light source among them was queued at the start
			// and still lights its neighbours.
			if (m_content[i] == CONTENT_IGNORE || !light_propagates(m_content[i]))
				continue;
			// Only a real gain queues a node again. Levels therefore just rise, and the loop ends
			// although a node may be queued more than once.
			if (level[i] < lit) {
				level[i] = lit;
				queue.push_back(n);
			}
		}
	}
}

u8 LightOracle::level(LightBank bank, v3s16 p) const
{
	// The box is tested first because index() means nothing outside it. A source that blocks light
	// reports 0 here although m_level holds its own level.
	if (!inBox(p) || m_content[index(p)] == CONTENT_IGNORE ||
			!light_propagates(m_content[index(p)]))
		return 0;
	return m_level[bank][index(p)];
}

std::vector<v3s16> LightOracle::differences() const
{
	std::vector<v3s16> found;
	for (auto &entry : m_blocks) {
		const MapNode *nodes = entry.second->getNodeArray();
		for (int i = 0; i < 4096; i++) {
			// What is stored in a node that blocks light is not compared.
			if (!light_propagates(nodes[i].d))
				continue;
			v3s16 p = entry.second->getPosRelative() + nodePosition(i);
			size_t at = index(p);
			if (storedLevel(nodes[i], LIGHTBANK_DAY) != m_level[LIGHTBANK_DAY][at] ||
					storedLevel(nodes[i], LIGHTBANK_NIGHT) != m_level[LIGHTBANK_NIGHT][at])
				found.push_back(p);
		}
	}
	return found;
}

size_t LightOracle::countDifferences() const
{
	return differences().size();
}

std::string LightOracle::describeDifferences() const
{
	std::vector<v3s16> found = differences();
	std::ostringstream os;
	// Eight nodes at most are written out, but the last line counts them all: 20 differences give
	// eight lines and "20 nodes differ".
	for (size_t i = 0; i < found.size() && i < 8; i++) {
		v3s16 p = found[i];
		MapBlock *block = m_blocks.at(getNodeBlockPos(p));
		MapNode n = block->getNode(p - block->getPosRelative());
		os << "(" << p.X << "," << p.Y << "," << p.Z << ") content " << (int)n.d << ": day "
		   << (int)storedLevel(n, LIGHTBANK_DAY) << " night "
		   << (int)storedLevel(n, LIGHTBANK_NIGHT) << " instead of "
		   << (int)m_level[LIGHTBANK_DAY][index(p)] << " "
		   << (int)m_level[LIGHTBANK_NIGHT][index(p)] << "\n";
	}
	if (!found.empty())
		os << found.size() << " nodes differ\n";
	return os.str();
}
