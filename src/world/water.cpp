// Water on the voxel buffer: pressure (how deep under a free surface each
// water node lies) and flow (water moving into air next to it when the
// pressure allows, the air moving the other way, node by node).
#include "voxel.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "exceptions.h"

namespace
{

// Direction 0 is always up and 5 always down; the sides differ per use.
const v3s16 g_pressure_search_dirs[6] = {
		v3s16(0, 1, 0),
		v3s16(0, 0, 1),
		v3s16(0, 0, -1),
		v3s16(1, 0, 0),
		v3s16(-1, 0, 0),
		v3s16(0, -1, 0),
};
const v3s16 g_pressure_spread_dirs[6] = {
		v3s16(0, 1, 0),
		v3s16(-1, 0, 0),
		v3s16(1, 0, 0),
		v3s16(0, 0, -1),
		v3s16(0, 0, 1),
		v3s16(0, -1, 0),
};
const v3s16 g_flow_dirs[6] = {
		v3s16(0, 1, 0),
		v3s16(0, 0, -1),
		v3s16(0, 0, 1),
		v3s16(-1, 0, 0),
		v3s16(1, 0, 0),
		v3s16(0, -1, 0),
};
const int DIR_UP = 0;
const int DIR_DOWN = 5;

// Deeper pressure searches give up; they are bounded so that a huge water
// body costs a bounded walk.
const s32 PRESSURE_SEARCH_MAX_DEPTH = 10000;
const s32 PRESSURE_SPREAD_MAX_DEPTH = 10;
// Beyond this many nested flow steps the flow stops as if its time were
// up, so that a long chain of holes cannot exhaust the thread's stack.
const s32 FLOW_MAX_RECURSION = 1000;
// A stop time further ahead than this means the millisecond clock wrapped.
const u32 STOPTIME_MAX_AHEAD_MS = 100000;

// Shared by every manipulator: each flow step turns the order in which the
// sides are tried, so that water spreads evenly.
std::atomic<u32> g_flow_order_counter(0);

bool isLiquid(u8 d)
{
	return d == CONTENT_WATER || d == CONTENT_OCEAN;
}

// Contents that flowing water replaces.
bool isWaterReplaceable(u8 d)
{
	return d == CONTENT_AIR || d == CONTENT_TORCH;
}

bool isTimeUp(u32 stoptime)
{
	s32 ahead = (s32)(stoptime - getTimeMs());
	return ahead <= 0 || (u32)ahead > STOPTIME_MAX_AHEAD_MS;
}

} // namespace

/*
	Pressure search. The walk is depth-first and may go thousands of nodes
	deep, so it keeps its own stack instead of the thread's.
*/

s32 VoxelManipulator::getWaterPressure(v3s16 p, s16 &highest_y, s32 recur_count)
{
	return searchWaterPressure(p, highest_y, recur_count, nullptr);
}

s32 VoxelManipulator::searchWaterPressure(v3s16 p, s16 &highest_y, s32 recur_count,
		std::vector<v3s16> *searched)
{
	struct Frame {
		v3s16 p;
		int next_dir;
	};
	std::vector<Frame> stack;

	// Entering a node: true when the walk goes on from it.
	auto enter = [&](v3s16 node) {
		flagsAt(node) |= VOXELFLAG_SEARCHED;
		(searched != nullptr ? *searched : m_pressure_marks).push_back(node);
		if (node.Y > highest_y)
			highest_y = node.Y;
		if (recur_count + (s32)stack.size() > PRESSURE_SEARCH_MAX_DEPTH)
			return false;
		emergeAround(node, EMERGE_PRESSURE_SEARCH);
		stack.push_back(Frame{node, 0});
		return true;
	};
	// What the node returns when its neighbour in direction dir gave pr.
	auto through = [](int dir, s32 pr) {
		if (dir == DIR_UP && pr < 255)
			return pr + 1;
		if (dir == DIR_DOWN && pr > 1)
			return pr - 1;
		return pr;
	};

	if (!enter(p))
		return -1;
	// The result of the frame just left, handed to the frame below it.
	s32 returned = -1;
	bool have_returned = false;
	while (!stack.empty()) {
		Frame &frame = stack.back();
		if (have_returned) {
			have_returned = false;
			if (returned != -1) {
				s32 pr = through(frame.next_dir - 1, returned);
				stack.pop_back();
				returned = pr;
				have_returned = true;
				continue;
			}
		}
		if (frame.next_dir == 6) {
			stack.pop_back();
			returned = -1;
			have_returned = true;
			continue;
		}
		int dir = frame.next_dir++;
		v3s16 p2 = frame.p + g_pressure_search_dirs[dir];
		if (flagsAt(p2) & (VOXELFLAG_INEXISTENT | VOXELFLAG_SEARCHED))
			continue;
		const MapNode &n2 = getNodeRef(p2);
		if (!isLiquid(n2.d))
			continue;
		if (n2.d == CONTENT_OCEAN && n2.pressure == 1) {
			// The ocean surface: a known pressure.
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

void VoxelManipulator::spreadWaterPressure(v3s16 p, s32 pr, const VoxelArea &request_area,
		ActiveNodes &active_nodes, s32 recur_count)
{
	if (recur_count > PRESSURE_SPREAD_MAX_DEPTH)
		return;
	recur_count++;
	flagsAt(p) |= VOXELFLAG_PRESSURE_SET;
	m_pressure_marks.push_back(p);
	getNodeRef(p).pressure = (u8)pr;
	emergeAround(p, EMERGE_PRESSURE_SPREAD);

	for (int dir = 0; dir < 6; dir++) {
		v3s16 p2 = p + g_pressure_spread_dirs[dir];
		if (flagsAt(p2) & (VOXELFLAG_INEXISTENT | VOXELFLAG_PRESSURE_SET))
			continue;
		const MapNode &n2 = getNodeRef(p2);
		if (isWaterReplaceable(n2.d)) {
			// Water may flow there: down always, sideways from pressure 2,
			// up from pressure 3 unless climbing is off.
			bool active = dir == DIR_DOWN ? true
			            : dir == DIR_UP   ? !m_disable_water_climb && pr >= 3
			                              : pr >= 2;
			if (active && active_nodes.emplace(p2, 1).second && m_new_active_nodes)
				m_new_active_nodes->push_back(p2);
			continue;
		}
		if (!isLiquid(n2.d))
			continue;
		s32 pr2 = pr;
		if (dir == DIR_UP && pr > 0)
			pr2--;
		if (dir == DIR_DOWN && pr < 255)
			pr2++;
		if (n2.pressure == pr2 && !request_area.contains(p2))
			continue;
		spreadWaterPressure(p2, pr2, request_area, active_nodes, recur_count);
	}
}

void VoxelManipulator::updateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes,
		bool pressure_set_is_clear)
{
	emerge(a, EMERGE_AREA_UPDATE);
	bool searched_is_clear = false;
	if (!pressure_set_is_clear) {
		clearPressureFlags();
		searched_is_clear = true;
	}
	// Every search starts with no node visited: the nodes a search visits
	// are listed, and cleared before the next search. Until the last list
	// joins the pressure marks, those are incomplete.
	bool marks_were_listed = m_pressure_marks_listed;
	m_pressure_marks_listed = false;
	std::vector<v3s16> searched;
	bool searched_is_listed = false;

	for (s16 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
		for (s16 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++)
			for (s16 x = a.MinEdge.X; x <= a.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				if (flagsAt(p) & (VOXELFLAG_INEXISTENT | VOXELFLAG_PRESSURE_SET))
					continue;
				if (!isLiquid(getNodeRef(p).d))
					continue;
				if (searched_is_listed) {
					for (v3s16 visited : searched)
						flagsAt(visited) &= ~VOXELFLAG_SEARCHED;
				} else if (!searched_is_clear && marks_were_listed) {
					for (v3s16 marked : m_pressure_marks)
						flagsAt(marked) &= ~VOXELFLAG_SEARCHED;
				} else if (!searched_is_clear) {
					clearFlag(VOXELFLAG_SEARCHED);
				}
				searched.clear();
				searched_is_clear = false;
				searched_is_listed = true;

				s16 highest_y = -32768;
				s32 pr = -1;
				try {
					pr = searchWaterPressure(p, highest_y, 0, &searched);
				} catch (ProcessingLimitException &) {
					pr = -1;
				}
				if (pr == -1) {
					// No known surface: the depth below the highest water
					// node reached.
					pr = highest_y - p.Y + 1;
					if (pr > 255)
						pr = 255;
				}
				try {
					spreadWaterPressure(p, pr, a, active_nodes, 0);
				} catch (ProcessingLimitException &) {
				}
			}
	m_pressure_marks.insert(m_pressure_marks.end(), searched.begin(), searched.end());
	m_pressure_marks_listed = marks_were_listed;
}

/*
	Flow
*/

bool VoxelManipulator::flowWater(v3s16 removed_pos, ActiveNodes &active_nodes,
		s32 recursion_depth, bool debugprint, u32 stoptime)
{
	recursion_depth++;
	if (recursion_depth > FLOW_MAX_RECURSION)
		throw ProcessingLimitException("flowWater recursion limit reached");
	u32 order = (g_flow_order_counter.fetch_add(1) + 1) % 4;
	s16 s1 = (order & 1) ? 1 : -1;
	s16 s2 = (order & 2) ? 1 : -1;
	auto flowDir = [&](int i) {
		v3s16 dir = g_flow_dirs[i];
		return v3s16(dir.X * s1, dir.Y, dir.Z * s2);
	};

	emergeAround(removed_pos, EMERGE_FLOW);
	if (flagsAt(removed_pos) & (VOXELFLAG_INEXISTENT | VOXELFLAG_FLOW_DONE))
		return false;
	if (!isWaterReplaceable(getNodeRef(removed_pos).d))
		return false;

	// The source: water above at once, beside from pressure 2, below from
	// pressure 3.
	int source_dir = -1;
	v3s16 p;
	for (int i = 0; i < 6 && source_dir == -1; i++) {
		if (i == DIR_DOWN && m_disable_water_climb)
			break;
		v3s16 p2 = removed_pos + flowDir(i);
		if (flagsAt(p2) & (VOXELFLAG_INEXISTENT | VOXELFLAG_FLOW_DONE))
			continue;
		const MapNode &n2 = getNodeRef(p2);
		if (!isLiquid(n2.d))
			continue;
		if (i == DIR_DOWN && n2.pressure < 3)
			return false;
		if (i == DIR_UP || i == DIR_DOWN || n2.pressure >= 2) {
			source_dir = i;
			p = p2;
		}
	}
	if (source_dir == -1)
		return false;

	// Move the water into removed_pos and, unless it comes from the
	// endless ocean, the air (or torch) into its place.
	u8 water = getNodeRef(p).d;
	u8 water_flags = flagsAt(p);
	bool from_ocean = water == CONTENT_OCEAN;
	MapNode &removed = getNodeRef(removed_pos);
	if (!from_ocean) {
		getNodeRef(p).d = removed.d;
		flagsAt(p) = flagsAt(removed_pos);
	}
	u8 light = removed.getLight(LIGHTBANK_DAY) | (removed.getLight(LIGHTBANK_NIGHT) << 4);
	removed.d = water;
	removed.param = light;
	flagsAt(removed_pos) = water_flags | VOXELFLAG_FLOW_DONE;
	m_flow_marks.push_back(removed_pos);
	// The pressure flags travel with the nodes.
	m_pressure_marks.push_back(removed_pos);
	m_pressure_marks.push_back(p);
	if (source_dir == DIR_UP && removed.pressure == 1)
		removed.pressure = 2;

	VoxelArea around(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1));
	around.addArea(VoxelArea(removed_pos - v3s16(1, 1, 1), removed_pos + v3s16(1, 1, 1)));
	updateAreaWaterPressure(around, active_nodes, false);

	if (debugprint) {
		dstream << "VoxelManipulator::flowWater(): step done:" << std::endl;
		print(dstream);
	}

	if (!from_ocean)
		flowWater(p, active_nodes, recursion_depth, debugprint, stoptime);

	if (stoptime != 0 && isTimeUp(stoptime)) {
		dstream << "flowWater: stoptime reached" << std::endl;
		throw ProcessingLimitException("flowWater stoptime reached");
	}

	// Spread on into the water-fillable neighbours, starting over after
	// every success.
	for (int i = 5; i >= 0; i--) {
		if (i == DIR_UP && m_disable_water_climb)
			continue;
		v3s16 n = removed_pos + flowDir(i);
		if (flagsAt(n) & VOXELFLAG_INEXISTENT)
			continue;
		if (!isWaterReplaceable(getNodeRef(n).d))
			continue;
		if (flowWater(n, active_nodes, recursion_depth, debugprint, stoptime))
			i = 6;
	}
	return true;
}

void VoxelManipulator::flowWater(ActiveNodes &active_nodes, s32 recursion_depth,
		bool debugprint, u32 timelimit)
{
	if (active_nodes.empty()) {
		dstream << "flowWater: no active nodes" << std::endl;
		return;
	}
	u32 stoptime = getTimeMs() + timelimit;
	// The node at index k (in the set's order) flows next; k starts at a
	// random index and steps one back after each node. The walk keeps an
	// iterator at index k instead of counting k nodes from the start: a
	// flow step inserts nodes, and each one inserted before the iterator
	// moves index k one node back.
	size_t k = (size_t)rand() % active_nodes.size();
	auto at_k = std::next(active_nodes.begin(), k);
	std::vector<v3s16> inserted;
	m_new_active_nodes = &inserted;
	try {
		while (!active_nodes.empty()) {
			// Only this loop takes nodes out, one per pass, so k stays in range.
			ASSERT(k < active_nodes.size());
			auto it = at_k;
			if (k > 0) {
				k--;
				at_k = std::prev(it);
			} else {
				at_k = std::next(it);
			}
			v3s16 p = it->first;
			active_nodes.erase(it);
			inserted.clear();
			beforeFlowStep(p);
			clearFlowFlags();
			flowWater(p, active_nodes, recursion_depth, debugprint, stoptime);
			at_k = nodeAtIndexAfterInserts(active_nodes, at_k, inserted);
		}
	} catch (ProcessingLimitException &) {
	}
	m_new_active_nodes = nullptr;
}

ActiveNodes::iterator VoxelManipulator::nodeAtIndexAfterInserts(ActiveNodes &active_nodes,
		ActiveNodes::iterator at_index, const std::vector<v3s16> &inserted)
{
	// The set was empty: index 0 is its first node.
	if (at_index == active_nodes.end())
		return active_nodes.begin();
	const v3s16 key = at_index->first;
	size_t before = 0;
	for (const v3s16 &p : inserted) {
		if (p < key)
			before++;
	}
	return std::prev(at_index, (std::ptrdiff_t)before);
}
