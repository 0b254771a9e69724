#include "voxel.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "map.h"

/*
	VoxelArea
*/

void VoxelArea::addPoint(v3s16 p)
{
	addArea(VoxelArea(p, p));
}

void VoxelArea::addArea(const VoxelArea &a)
{
	// The corners of an empty box are no real positions and must stay out of the min and max
	// below: merging the default box into X 5..9 would give 1..9.
	if (a.isEmpty())
		return;
	if (isEmpty()) {
		*this = a;
		return;
	}
	MinEdge = v3s16(std::min(MinEdge.X, a.MinEdge.X), std::min(MinEdge.Y, a.MinEdge.Y),
			std::min(MinEdge.Z, a.MinEdge.Z));
	MaxEdge = v3s16(std::max(MaxEdge.X, a.MaxEdge.X), std::max(MaxEdge.Y, a.MaxEdge.Y),
			std::max(MaxEdge.Z, a.MaxEdge.Z));
}

/*
	VoxelManipulator
*/

void VoxelManipulator::clear()
{
	// Area, arrays and mark lists go together: a position left in a list would later be looked up
	// in arrays that are gone. With no nodes left, the empty lists are complete again.
	m_area = VoxelArea();
	m_data.reset();
	m_flags.reset();
	m_pressure_marks.clear();
	m_pressure_marks_listed = true;
	m_flow_marks.clear();
	m_flow_marks_listed = true;
}

void VoxelManipulator::addArea(const VoxelArea &a)
{
	if (a.isEmpty() || m_area.contains(a))
		return;
	// The new box spans both areas, so it can also take in nodes that neither held; those stay
	// VOXELFLAG_NOT_LOADED until something fills them.
	VoxelArea new_area = m_area;
	new_area.addArea(a);
	s32 volume = new_area.getVolume();
	std::unique_ptr<MapNode[]> new_data(new MapNode[volume]);
	std::unique_ptr<u8[]> new_flags(new u8[volume]);
	std::fill(new_flags.get(), new_flags.get() + volume, VOXELFLAG_NOT_LOADED);

	if (!m_area.isEmpty()) {
		v3s16 extent = m_area.getExtent();
		// Growing changes the strides, so only a row along X can be copied in one piece. When X
		// grows from 0..15 to 0..31, node (0,1,0) moves from index 16 to 32.
		for (s16 z = m_area.MinEdge.Z; z <= m_area.MaxEdge.Z; z++)
			for (s16 y = m_area.MinEdge.Y; y <= m_area.MaxEdge.Y; y++) {
				v3s16 row_start(m_area.MinEdge.X, y, z);
				s32 old_i = m_area.index(row_start);
				s32 new_i = new_area.index(row_start);
				std::copy(&m_data[old_i], &m_data[old_i] + extent.X, &new_data[new_i]);
				std::copy(&m_flags[old_i], &m_flags[old_i] + extent.X, &new_flags[new_i]);
			}
	}
	// Replaced last, because index() and the copy above need the old layout. References from
	// getNodeRef or flagsAt are dead after this; the mark lists hold positions, not indexes, and
	// stay valid.
	m_area = new_area;
	m_data = std::move(new_data);
	m_flags = std::move(new_flags);
}

void VoxelManipulator::copyFrom(const MapNode *src, const VoxelArea &src_area, v3s16 from_pos,
		v3s16 to_pos, v3s16 size)
{
	v3s16 last = size - v3s16(1, 1, 1);
	ASSERT(src_area.contains(VoxelArea(from_pos, from_pos + last)));
	ASSERT(m_area.contains(VoxelArea(to_pos, to_pos + last)));
	for (s16 z = 0; z < size.Z; z++)
		for (s16 y = 0; y < size.Y; y++) {
			s32 src_i = src_area.index(from_pos + v3s16(0, y, z));
			s32 dst_i = m_area.index(to_pos + v3s16(0, y, z));
			std::copy(src + src_i, src + src_i + size.X, &m_data[dst_i]);
			std::fill(&m_flags[dst_i], &m_flags[dst_i] + size.X, 0);
		}
}

void VoxelManipulator::clearFlag(u8 flags)
{
	s32 volume = m_area.getVolume();
	for (s32 i = 0; i < volume; i++)
		m_flags[i] &= ~flags;
	// The two pressure bits share one list, so it may be emptied only when both are cleared.
	// Clearing VOXELFLAG_SEARCHED alone must keep it, as it still leads to nodes with
	// VOXELFLAG_PRESSURE_SET.
	const u8 pressure_flags = VOXELFLAG_SEARCHED | VOXELFLAG_PRESSURE_SET;
	if ((flags & pressure_flags) == pressure_flags) {
		m_pressure_marks.clear();
		m_pressure_marks_listed = true;
	}
	if (flags & VOXELFLAG_FLOW_DONE) {
		m_flow_marks.clear();
		m_flow_marks_listed = true;
	}
}

void VoxelManipulator::setFlags(v3s16 p, u8 flags)
{
	// Replaces the whole byte. The position joins both lists whatever the bits are, since a
	// surplus entry costs only an idle visit while a missing one would leave a stale mark.
	flagsAt(p) = flags;
	m_pressure_marks.push_back(p);
	m_flow_marks.push_back(p);
}

void VoxelManipulator::clearPressureFlags()
{
	// An incomplete list could miss marked nodes, so the whole buffer is swept instead, which also
	// makes the list complete again.
	if (!m_pressure_marks_listed) {
		clearFlag(VOXELFLAG_SEARCHED | VOXELFLAG_PRESSURE_SET);
		return;
	}
	for (v3s16 p : m_pressure_marks)
		flagsAt(p) &= ~(VOXELFLAG_SEARCHED | VOXELFLAG_PRESSURE_SET);
	m_pressure_marks.clear();
}

void VoxelManipulator::clearFlowFlags()
{
	if (!m_flow_marks_listed) {
		clearFlag(VOXELFLAG_FLOW_DONE);
		return;
	}
	for (v3s16 p : m_flow_marks)
		flagsAt(p) &= ~VOXELFLAG_FLOW_DONE;
	m_flow_marks.clear();
}

void VoxelManipulator::emerge(VoxelArea area, s32)
{
	addArea(area);
	for (s16 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
		for (s16 y = area.MinEdge.Y; y <= area.MaxEdge.Y; y++)
			for (s16 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
				u8 &flags = m_flags[index(v3s16(x, y, z))];
				// Nodes filled earlier keep their flags and contents, so emerging the same area
				// twice is harmless.
				if (flags & VOXELFLAG_NOT_LOADED)
					flags = VOXELFLAG_INEXISTENT;
			}
}

void VoxelManipulator::emergeAround(v3s16 p, s32 caller_id)
{
	emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), caller_id);
}

// One character per node: what it is, or why it is not there.
static char nodeCharacter(const MapNode &n, u8 flags)
{
	// The flags come first because a node with either of these bits holds no contents from the
	// map.
	if (flags & VOXELFLAG_NOT_LOADED)
		return 'N';
	if (flags & VOXELFLAG_INEXISTENT)
		return 'I';
	switch (n.d) {
	case CONTENT_AIR:
		return ' ';
	case CONTENT_WATER:
	case CONTENT_OCEAN:
		// Pressure 7 prints as 7, but 12 prints as w, which keeps every node one column wide.
		return n.pressure < 10 ? (char)('0' + n.pressure) : 'w';
	case CONTENT_TORCH:
		return 't';
	default:
		return '#';
	}
}

void VoxelManipulator::print(std::ostream &o)
{
	if (m_area.isEmpty()) {
		o << "(empty)" << std::endl;
		return;
	}
	for (s16 y = m_area.MaxEdge.Y; y >= m_area.MinEdge.Y; y--) {
		o << "y=" << y << std::endl;
		for (s16 z = m_area.MaxEdge.Z; z >= m_area.MinEdge.Z; z--) {
			for (s16 x = m_area.MinEdge.X; x <= m_area.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				o << nodeCharacter(m_data[index(p)], m_flags[index(p)]);
			}
			o << std::endl;
		}
	}
}

/*
	MapVoxelManipulator
*/

void MapVoxelManipulator::clear()
{
	VoxelManipulator::clear();
	// Blocks still listed here would be skipped by the next emerge, leaving their nodes unfilled
	// in the new buffer.
	m_loaded_blocks.clear();
}

bool MapVoxelManipulator::isLoaded(const VoxelArea &area) const
{
	if (!m_area.contains(area))
		return false;
	// A box no longer than a block on each axis touches exactly the blocks
	// of its corners, and a block that is there has no unfilled node.
	v3s16 extent = area.getExtent();
	if (extent.X > MAP_BLOCKSIZE || extent.Y > MAP_BLOCKSIZE || extent.Z > MAP_BLOCKSIZE)
		return false;
	const v3s16 buffer_extent = m_area.getExtent();
	const s32 first = index(area.MinEdge);
	// Index distance from the first corner to the far one on each axis. A 3x3x3 box in a 32x32x32
	// buffer gives 2, 64 and 2048, so corner 5 (bits 1 and 4) lies at first + 2050.
	const s32 steps[3] = {extent.X - 1, (extent.Y - 1) * buffer_extent.X,
			(extent.Z - 1) * buffer_extent.X * buffer_extent.Y};
	for (int corner = 0; corner < 8; corner++) {
		s32 i = first + ((corner & 1) ? steps[0] : 0) + ((corner & 2) ? steps[1] : 0) +
			((corner & 4) ? steps[2] : 0);
		// VOXELFLAG_INEXISTENT counts as loaded here, so a missing block is not asked for again.
		if (m_flags[i] & VOXELFLAG_NOT_LOADED)
			return false;
	}
	return true;
}

void MapVoxelManipulator::emerge(VoxelArea area, s32)
{
	// Blocks come in whole, so a box without unfilled nodes lies in blocks
	// that are all there already: the common case, asked for every node
	// that the water algorithms visit.
	if (area.isEmpty() || isLoaded(area))
		return;
	v3s16 block_min = getNodeBlockPos(area.MinEdge);
	v3s16 block_max = getNodeBlockPos(area.MaxEdge);
	addArea(VoxelArea(block_min * MAP_BLOCKSIZE,
			block_max * MAP_BLOCKSIZE + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1)));

	for (s16 z = block_min.Z; z <= block_max.Z; z++)
		for (s16 y = block_min.Y; y <= block_max.Y; y++)
			for (s16 x = block_min.X; x <= block_max.X; x++) {
				v3s16 blockpos(x, y, z);
				// The emplace both tests and records the block. Copying it in a second time would
				// overwrite water already moved or pressures already set in the buffer.
				if (!m_loaded_blocks.emplace(blockpos, true).second)
					continue;
				MapBlock *block = m_map->getBlockNoCreateNoEx(blockpos);
				if (block != nullptr && !block->isDummy()) {
					block->copyTo(*this);
					continue;
				}
				v3s16 origin = blockpos * MAP_BLOCKSIZE;
				for (s16 bz = 0; bz < MAP_BLOCKSIZE; bz++)
					for (s16 by = 0; by < MAP_BLOCKSIZE; by++) {
						s32 i = index(origin + v3s16(0, by, bz));
						// Assigning drops VOXELFLAG_NOT_LOADED as well, which lets isLoaded accept
						// these nodes from now on.
						std::fill(&m_flags[i], &m_flags[i] + MAP_BLOCKSIZE,
								VOXELFLAG_INEXISTENT);
					}
			}
}

void MapVoxelManipulator::blitBack(std::map<v3s16, MapBlock *> &modified_blocks)
{
	auto report = [&](v3s16 blockpos, MapBlock *block) {
		block->setChangedFlag();
		modified_blocks[blockpos] = block;
	};
	forEachBlockOfBuffer([&](v3s16 blockpos) {
		MapBlock *block = blitBackBlock(blockpos, false);
		if (block != nullptr && m_written_blocks.count(blockpos) == 0)
			report(blockpos, block);
	});
	// A block written before may have come back to what it was.
	for (auto &entry : m_written_blocks)
		if (differsFromOriginal(entry.second))
			report(entry.first, entry.second.block);
	m_written_blocks.clear();
}

void MapVoxelManipulator::writeBackAndEmpty()
{
	forEachBlockOfBuffer([&](v3s16 blockpos) { blitBackBlock(blockpos, true); });
	clear();
}

MapVoxelManipulator::~MapVoxelManipulator()
{
	for (auto &entry : m_written_blocks)
		if (differsFromOriginal(entry.second))
			entry.second.block->setChangedFlag();
}

bool MapVoxelManipulator::differsFromOriginal(const WrittenBlock &written)
{
	const size_t bytes = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE * sizeof(MapNode);
	return std::memcmp(written.block->getNodeArray(), written.original.get(), bytes) != 0;
}

void MapVoxelManipulator::beforeFlowStep(v3s16 p)
{
	if (m_flow_buffer_side == 0 || m_area.isEmpty())
		return;
	// The step's first emerge takes in the blocks around p.
	const v3s16 low = getNodeBlockPos(p - v3s16(1, 1, 1));
	const v3s16 high = getNodeBlockPos(p + v3s16(1, 1, 1));
	if (m_area.contains(VoxelArea(low * MAP_BLOCKSIZE, high * MAP_BLOCKSIZE)))
		return;
	// Sides in blocks, counted wide enough for any two blocks of the map.
	const v3s16 buffer_low = getNodeBlockPos(m_area.MinEdge);
	const v3s16 buffer_high = getNodeBlockPos(m_area.MaxEdge);
	auto side = [](s16 low_a, s16 high_a, s16 low_b, s16 high_b) {
		return (s32)std::max(high_a, high_b) - std::min(low_a, low_b) + 1;
	};
	if (side(buffer_low.X, buffer_high.X, low.X, high.X) > m_flow_buffer_side ||
			side(buffer_low.Y, buffer_high.Y, low.Y, high.Y) > m_flow_buffer_side ||
			side(buffer_low.Z, buffer_high.Z, low.Z, high.Z) > m_flow_buffer_side)
		writeBackAndEmpty();
}

void MapVoxelManipulator::forEachBlockOfBuffer(const std::function<void(v3s16)> &visit)
{
	if (m_area.isEmpty())
		return;
	v3s16 block_min = getNodeBlockPos(m_area.MinEdge);
	v3s16 block_max = getNodeBlockPos(m_area.MaxEdge);
	for (s16 z = block_min.Z; z <= block_max.Z; z++)
		for (s16 y = block_min.Y; y <= block_max.Y; y++)
			for (s16 x = block_min.X; x <= block_max.X; x++)
				visit(v3s16(x, y, z));
}

MapBlock *MapVoxelManipulator::blitBackBlock(v3s16 blockpos, bool keep_original)
{
	v3s16 origin = blockpos * MAP_BLOCKSIZE;
	v3s16 last = origin + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1);
	VoxelArea box(v3s16(std::max(origin.X, m_area.MinEdge.X), std::max(origin.Y, m_area.MinEdge.Y),
				      std::max(origin.Z, m_area.MinEdge.Z)),
			v3s16(std::min(last.X, m_area.MaxEdge.X), std::min(last.Y, m_area.MaxEdge.Y),
					std::min(last.Z, m_area.MaxEdge.Z)));
	// The block is looked up at its first loaded node, as the map is asked
	// for no block that the buffer holds nothing of.
	MapBlock *block = nullptr;
	MapNode *nodes = nullptr;
	bool changed = false;
	auto beforeChange = [&]() {
		if (changed)
			return;
		changed = true;
		if (keep_original && m_written_blocks.count(blockpos) == 0) {
			const size_t count = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
			std::unique_ptr<MapNode[]> original(new MapNode[count]);
			std::copy(nodes, nodes + count, original.get());
			m_written_blocks.emplace(blockpos, WrittenBlock{block, std::move(original)});
		}
	};
	const s16 row_length = box.MaxEdge.X - box.MinEdge.X + 1;
	const u8 absent = VOXELFLAG_NOT_LOADED | VOXELFLAG_INEXISTENT;
	for (s16 z = box.MinEdge.Z; z <= box.MaxEdge.Z; z++)
		for (s16 y = box.MinEdge.Y; y <= box.MaxEdge.Y; y++) {
			v3s16 row_start(box.MinEdge.X, y, z);
			const s32 row = index(row_start);
			const u32 block_row = MapBlock::nodeIndex(row_start - origin);
			s16 loaded = 0;
			for (s16 k = 0; k < row_length; k++)
				loaded += !(m_flags[row + k] & absent);
			if (loaded == 0)
				continue;
			if (nodes == nullptr) {
				block = m_map->getBlockNoCreateNoEx(blockpos);
				if (block == nullptr || block->isDummy())
					return nullptr;
				nodes = block->getNodeArray();
			}
			if (loaded == row_length) {
				// A row that is all there is compared and copied at once.
				const size_t bytes = row_length * sizeof(MapNode);
				if (std::memcmp(&nodes[block_row], &m_data[row], bytes) != 0) {
					beforeChange();
					std::memcpy(&nodes[block_row], &m_data[row], bytes);
				}
				continue;
			}
			for (s16 k = 0; k < row_length; k++) {
				if ((m_flags[row + k] & absent) || nodes[block_row + k] == m_data[row + k])
					continue;
				beforeChange();
				nodes[block_row + k] = m_data[row + k];
			}
		}
	return changed ? block : nullptr;
}

bool blockHoldsLiquid(const MapBlock &block)
{
	const MapNode *nodes = block.nodes();
	if (nodes == nullptr)
		return false;
	const u32 count = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
	for (u32 i = 0; i < count; i++)
		if (nodes[i].d == CONTENT_WATER || nodes[i].d == CONTENT_OCEAN)
			return true;
	return false;
}

void updateBlockWaterPressure(Map *map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, std::map<v3s16, MapBlock *> &modified_blocks)
{
	// The update starts only from the water of the block: without any it
	// would leave every node and the active nodes as they are, and write
	// back nothing.
	MapBlock *block = map->getBlockNoCreateNoEx(blockpos);
	if (block == nullptr || !blockHoldsLiquid(*block))
		return;
	MapVoxelManipulator v(map);
	v.m_disable_water_climb = disable_water_climb;
	const v3s16 corner = blockpos * MAP_BLOCKSIZE;
	VoxelArea area(corner, corner + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1));
	try {
		v.updateAreaWaterPressure(area, active_nodes, false);
	} catch (ProcessingLimitException &) {
		dstream << "Processing limit reached (1)" << std::endl;
	}
	// Runs after a caught limit too, so the pressures set until then are kept. It covers the whole
	// buffer, because the search and the spreading may have reached into neighbouring blocks.
	v.blitBack(modified_blocks);
}
