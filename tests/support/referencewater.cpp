#include "referencewater.h"

#include <vector>

#include "plainwater.h"

namespace
{

// The directions of the search and of the spread, in their orders; 0 is up
// and 5 is down in both.
const v3s16 search_dirs[6] = {v3s16(0, 1, 0), v3s16(0, 0, 1), v3s16(0, 0, -1),
		v3s16(1, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0)};
const v3s16 spread_dirs[6] = {v3s16(0, 1, 0), v3s16(-1, 0, 0), v3s16(1, 0, 0),
		v3s16(0, 0, -1), v3s16(0, 0, 1), v3s16(0, -1, 0)};
const int UP = 0;
const int DOWN = 5;
const s32 SEARCH_MAX_DEPTH = 10000;
const s32 SPREAD_MAX_DEPTH = 10;

bool isLiquid(u8 d)
{
	return d == CONTENT_WATER || d == CONTENT_OCEAN;
}

} // namespace

void ReferenceWaterManipulator::referenceEmergeAround(v3s16 p)
{
	emerge(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)), EMERGE_PRESSURE_SEARCH);
}

// Depth first, up first: the pressure of the first ocean surface node found
// (1), plus one for each step down to it and minus one for each step up,
// never below 1 nor above 255; -1 when the walk finds none within its depth.
s32 ReferenceWaterManipulator::referenceSearch(v3s16 p, s16 &highest_y)
{
	struct Frame {
		v3s16 p;
		int next_dir;
	};
	std::vector<Frame> stack;
	auto enter = [&](v3s16 node) {
		flagsAt(node) |= VOXELFLAG_SEARCHED;
		if (node.Y > highest_y)
			highest_y = node.Y;
		if ((s32)stack.size() > SEARCH_MAX_DEPTH)
			return false;
		referenceEmergeAround(node);
		stack.push_back(Frame{node, 0});
		return true;
	};
	if (!enter(p))
		return -1;
	s32 returned = -1;
	bool have_returned = false;
	while (!stack.empty()) {
		Frame &frame = stack.back();
		if (have_returned && returned != -1) {
			const int dir = frame.next_dir - 1;
			if (dir == UP && returned < 255)
				returned++;
			else if (dir == DOWN && returned > 1)
				returned--;
			stack.pop_back();
			continue;
		}
		have_returned = false;
		if (frame.next_dir == 6) {
			stack.pop_back();
			returned = -1;
			have_returned = true;
			continue;
		}
		v3s16 p2 = frame.p + search_dirs[frame.next_dir++];
		if (getFlags(p2) & (VOXELFLAG_INEXISTENT | VOXELFLAG_SEARCHED))
			continue;
		const MapNode n2 = getNodeRef(p2);
		if (!isLiquid(n2.d))
			continue;
		if (n2.d == CONTENT_OCEAN && n2.pressure == 1) {
			returned = 1;
			have_returned = true;
			continue;
		}
		if (!enter(p2)) {
			returned = -1;
			have_returned = true;
		}
	}
	return have_returned ? returned : -1;
}

void ReferenceWaterManipulator::referenceSpread(v3s16 p, s32 pr, const VoxelArea &request_area,
		ActiveNodes &active_nodes, s32 recur_count)
{
	if (recur_count > SPREAD_MAX_DEPTH)
		return;
	recur_count++;
	flagsAt(p) |= VOXELFLAG_PRESSURE_SET;
	getNodeRef(p).pressure = (u8)pr;
	referenceEmergeAround(p);
	for (int dir = 0; dir < 6; dir++) {
		v3s16 p2 = p + spread_dirs[dir];
		if (getFlags(p2) & (VOXELFLAG_INEXISTENT | VOXELFLAG_PRESSURE_SET))
			continue;
		const MapNode n2 = getNodeRef(p2);
		if (n2.d == CONTENT_AIR || n2.d == CONTENT_TORCH) {
			bool active = dir == DOWN ? true
			            : dir == UP   ? !m_disable_water_climb && pr >= 3
			                          : pr >= 2;
			if (active)
				active_nodes.insert(std::make_pair(p2, (u8)1));
			continue;
		}
		if (!isLiquid(n2.d))
			continue;
		s32 pr2 = pr;
		if (dir == UP && pr > 0)
			pr2--;
		if (dir == DOWN && pr < 255)
			pr2++;
		if (n2.pressure == pr2 && !request_area.contains(p2))
			continue;
		referenceSpread(p2, pr2, request_area, active_nodes, recur_count);
	}
}

void ReferenceWaterManipulator::referenceAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes)
{
	emerge(a, EMERGE_AREA_UPDATE);
	clearFlag(VOXELFLAG_SEARCHED | VOXELFLAG_PRESSURE_SET);
	for (s16 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
		for (s16 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++)
			for (s16 x = a.MinEdge.X; x <= a.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				if (getFlags(p) & (VOXELFLAG_INEXISTENT | VOXELFLAG_PRESSURE_SET))
					continue;
				if (!isLiquid(getNodeRef(p).d))
					continue;
				clearFlag(VOXELFLAG_SEARCHED);
				s16 highest_y = -32768;
				s32 pr = referenceSearch(p, highest_y);
				if (pr == -1)
					pr = std::min(255, highest_y - p.Y + 1);
				referenceSpread(p, pr, a, active_nodes, 0);
			}
}

void referenceBlockWaterPressure(Map &map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, BlockMap &modified_blocks)
{
	ReferenceWaterManipulator v(&map);
	v.m_disable_water_climb = disable_water_climb;
	const v3s16 corner = blockpos * MAP_BLOCKSIZE;
	v.referenceAreaWaterPressure(
			VoxelArea(corner, corner + v3s16(1, 1, 1) * (MAP_BLOCKSIZE - 1)), active_nodes);
	plainBlitBack(v, map, modified_blocks);
}
