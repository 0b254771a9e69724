#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "exceptions.h"
#include "plainwater.h"
#include "testmap.h"
#include "voxel.h"

namespace
{

const MapNode STONE_NODE(CONTENT_STONE);
const MapNode AIR_NODE(CONTENT_AIR);

MapNode water(u8 pressure, u8 content = CONTENT_WATER)
{
	return MapNode(content, 0, pressure);
}

// A manipulator holding the box a, every node given by at(p) and loaded;
// anything beyond the box does not exist.
void fillBuffer(VoxelManipulator &v, VoxelArea a, std::function<MapNode(v3s16)> at)
{
	// The area has to be added first, since it makes room for the nodes. Its new space is marked
	// as not loaded, and setting the flags to 0 below clears that mark.
	v.addArea(a);
	for (s16 z = a.MinEdge.Z; z <= a.MaxEdge.Z; z++)
		for (s16 y = a.MinEdge.Y; y <= a.MaxEdge.Y; y++)
			for (s16 x = a.MinEdge.X; x <= a.MaxEdge.X; x++) {
				v3s16 p(x, y, z);
				v.getNodeRef(p) = at(p);
				v.setFlags(p, 0);
			}
}

// A stone box 0..4 on each axis holding the given nodes.
void stoneBoxWith(VoxelManipulator &v, std::map<v3s16, MapNode> nodes)
{
	// Cells that are not listed are stone, so water can only be in, or move to, the places a test
	// names.
	fillBuffer(v, VoxelArea(v3s16(0, 0, 0), v3s16(4, 4, 4)), [&](v3s16 p) {
		auto it = nodes.find(p);
		return it == nodes.end() ? STONE_NODE : it->second;
	});
}

} // namespace

TEST(VoxelArea, EmptyAreasAndGrowing)
{
	VoxelArea empty;
	EXPECT_TRUE(empty.isEmpty());
	EXPECT_EQ(empty.getVolume(), 0);

	VoxelArea a(v3s16(0, 0, 0), v3s16(1, 2, 3));
	EXPECT_FALSE(a.isEmpty());
	// Both edges belong to the area: 0 to 1 is two nodes, so the volume is 2 * 3 * 4 = 24.
	EXPECT_EQ(a.getExtent(), v3s16(2, 3, 4));
	EXPECT_EQ(a.getVolume(), 24);
	// An empty area adds nothing; its edges must not pull the box towards them.
	a.addArea(empty);
	EXPECT_EQ(a, VoxelArea(v3s16(0, 0, 0), v3s16(1, 2, 3)));

	VoxelArea point;
	// The first point of an empty area becomes both of its corners.
	point.addPoint(v3s16(-5, 7, 2));
	EXPECT_EQ(point, VoxelArea(v3s16(-5, 7, 2), v3s16(-5, 7, 2)));
	point.addPoint(v3s16(1, -1, 2));
	EXPECT_EQ(point, VoxelArea(v3s16(-5, -1, 2), v3s16(1, 7, 2)));
	EXPECT_TRUE(point.contains(v3s16(0, 0, 2)));
	EXPECT_FALSE(point.contains(v3s16(0, 0, 3)));
}

TEST(VoxelArea, IndexRunsXFastestThenYThenZ)
{
	// The extent is 4 by 3 by 2, so a step in Y moves the index by 4 and a step in Z by 4 * 3 =
	// 12; the last node has index 23.
	VoxelArea a(v3s16(-1, 10, 5), v3s16(2, 12, 6));
	EXPECT_EQ(a.index(v3s16(-1, 10, 5)), 0);
	EXPECT_EQ(a.index(v3s16(0, 10, 5)), 1);
	EXPECT_EQ(a.index(v3s16(-1, 11, 5)), 4);
	EXPECT_EQ(a.index(v3s16(-1, 10, 6)), 12);
	EXPECT_EQ(a.index(v3s16(2, 12, 6)), a.getVolume() - 1);
}

TEST(VoxelManipulator, GrowingKeepsWhatWasThere)
{
	VoxelManipulator v;
	// The params run from 0 to 26 without a repeat, so a node that lands in the wrong place after
	// growing is noticed.
	fillBuffer(v, VoxelArea(v3s16(0, 0, 0), v3s16(2, 2, 2)),
			[](v3s16 p) { return MapNode(CONTENT_STONE, (u8)(p.X + 3 * p.Y + 9 * p.Z)); });
	v.setFlags(v3s16(1, 1, 1), VOXELFLAG_FLOW_DONE);

	v.addArea(VoxelArea(v3s16(-2, 0, 0), v3s16(0, 5, 1)));
	// The area is always one box, so it becomes the smallest that holds both. Index steps change
	// with it, and the old nodes and flags have to move to their new places.
	EXPECT_EQ(v.getArea(), VoxelArea(v3s16(-2, 0, 0), v3s16(2, 5, 2)));
	for (s16 z = 0; z <= 2; z++)
		for (s16 y = 0; y <= 2; y++)
			for (s16 x = 0; x <= 2; x++)
				EXPECT_EQ(v.getNodeRef(v3s16(x, y, z)).param, x + 3 * y + 9 * z);
	EXPECT_EQ(v.getFlags(v3s16(1, 1, 1)), VOXELFLAG_FLOW_DONE);
	EXPECT_EQ(v.getFlags(v3s16(0, 0, 0)), 0);
	// This node is in neither of the two boxes, only in the box around them, and so it is air that
	// was never loaded.
	EXPECT_EQ(v.getNodeRef(v3s16(-2, 4, 2)).d, CONTENT_AIR);
	EXPECT_EQ(v.getFlags(v3s16(-2, 4, 2)), VOXELFLAG_NOT_LOADED);
	EXPECT_EQ(v.getFlags(v3s16(1, 3, 0)), VOXELFLAG_NOT_LOADED);

	// The plain manipulator has nothing to fill new space with.
	v.emerge(VoxelArea(v3s16(2, 3, 0), v3s16(3, 3, 0)), EMERGE_FLOW);
	// Only nodes inside the requested box that were not loaded become inexistent; (1,3,0) lies
	// outside it and keeps its mark.
	EXPECT_EQ(v.getFlags(v3s16(3, 3, 0)), VOXELFLAG_INEXISTENT);
	EXPECT_EQ(v.getFlags(v3s16(1, 3, 0)), VOXELFLAG_NOT_LOADED);
}

TEST(VoxelManipulator, CopyFromPlacesABoxAndClearsItsFlags)
{
	VoxelArea src_area(v3s16(0, 0, 0), v3s16(3, 3, 3));
	std::vector<MapNode> src(src_area.getVolume());
	for (s16 z = 0; z <= 3; z++)
		for (s16 y = 0; y <= 3; y++)
			for (s16 x = 0; x <= 3; x++)
				src[src_area.index(v3s16(x, y, z))] = MapNode(CONTENT_MUD, (u8)(x + 4 * y + 16 * z));
	VoxelManipulator v;
	v.addArea(VoxelArea(v3s16(10, 10, 10), v3s16(12, 12, 12)));
	// Takes 2 by 2 by 3 nodes starting at source (1,2,0) and puts them down from (11,10,10) on.
	v.copyFrom(src.data(), src_area, v3s16(1, 2, 0), v3s16(11, 10, 10), v3s16(2, 2, 3));
	EXPECT_EQ(v.getNodeRef(v3s16(11, 10, 10)).param, 1 + 4 * 2);
	// This is offset (1,1,2), so source node (2,3,2), with param 2 + 12 + 32 = 46.
	EXPECT_EQ(v.getNodeRef(v3s16(12, 11, 12)).param, 2 + 4 * 3 + 16 * 2);
	EXPECT_EQ(v.getFlags(v3s16(12, 11, 12)), 0);
	EXPECT_EQ(v.getFlags(v3s16(10, 10, 10)), VOXELFLAG_NOT_LOADED);
}

/*
	Pressure
*/

TEST(WaterPressure, ColumnWithoutSurfaceCountsDepth)
{
	VoxelManipulator v;
	stoneBoxWith(v, {{v3s16(2, 1, 2), water(0)}, {v3s16(2, 2, 2), water(0)},
			{v3s16(2, 3, 2), water(0)}, {v3s16(2, 4, 2), AIR_NODE}});
	ActiveNodes active;
	// The pressures start at 0 and none is known from outside the area. The node under the air
	// gets 1, and each node further down gets one more.
	v.updateAreaWaterPressure(VoxelArea(v3s16(2, 1, 2), v3s16(2, 3, 2)), active);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 3, 2)).pressure, 1);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).pressure, 2);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 1, 2)).pressure, 3);
	// Stone is on all sides, and pressure 1 at the top is not enough to climb into the air.
	EXPECT_TRUE(active.empty());
}

TEST(WaterPressure, OceanSurfaceIsAKnownPressure)
{
	VoxelManipulator v;
	// The surface node at Y = 3 lies outside the updated area, so its pressure of 1 is taken as
	// given and counted on from: 2 at Y = 2, 3 at Y = 1.
	stoneBoxWith(v, {{v3s16(2, 3, 2), water(1, CONTENT_OCEAN)},
			{v3s16(2, 2, 2), water(0, CONTENT_OCEAN)}, {v3s16(2, 1, 2), water(0)},
			{v3s16(1, 1, 2), water(0)}});
	ActiveNodes active;
	v.updateAreaWaterPressure(VoxelArea(v3s16(1, 1, 2), v3s16(2, 2, 2)), active);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).pressure, 2);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 1, 2)).pressure, 3);
	// Pressure grows with depth only; the node beside it at the same height has the same value.
	EXPECT_EQ(v.getNodeRef(v3s16(1, 1, 2)).pressure, 3);
}

TEST(WaterPressure, WhereWaterMayFlowNext)
{
	// Water at (2,2,2) with air beside it at (3,2,2), above and below.
	struct Case { u8 pressure; bool climb_disabled; bool side; bool above; bool below; };
	// Water may always fall, flows sideways from pressure 2 and climbs from pressure 3, unless
	// climbing is switched off.
	const Case cases[] = {
		{1, false, false, false, true},
		{2, false, true, false, true},
		{3, false, true, true, true},
		{3, true, true, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.pressure) << " " << c.climb_disabled);
		VoxelManipulator v;
		v.m_disable_water_climb = c.climb_disabled;
		stoneBoxWith(v, {{v3s16(2, 2, 2), water(0)}, {v3s16(3, 2, 2), AIR_NODE},
				{v3s16(2, 3, 2), AIR_NODE}, {v3s16(2, 1, 2), AIR_NODE}});
		ActiveNodes active;
		// The area is the water node alone. Its air neighbours still end up in the active list, so
		// places outside the area are found as well.
		v.spreadWaterPressure(v3s16(2, 2, 2), c.pressure,
				VoxelArea(v3s16(2, 2, 2), v3s16(2, 2, 2)), active, 0);
		EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).pressure, c.pressure);
		EXPECT_EQ(active.count(v3s16(3, 2, 2)), c.side ? 1u : 0u);
		EXPECT_EQ(active.count(v3s16(2, 3, 2)), c.above ? 1u : 0u);
		EXPECT_EQ(active.count(v3s16(2, 1, 2)), c.below ? 1u : 0u);
	}
}

/*
	Flow
*/

TEST(WaterFlow, SidewaysOnlyFromPressureTwo)
{
	for (u8 pressure : {1, 2}) {
		SCOPED_TRACE(int(pressure));
		VoxelManipulator v;
		stoneBoxWith(v, {{v3s16(1, 2, 2), water(pressure)}, {v3s16(2, 2, 2), AIR_NODE}});
		ActiveNodes active;
		// The position is the hole to be filled, not the water. The result tells whether water was
		// moved into it from a neighbour.
		bool moved = v.flowWater(v3s16(2, 2, 2), active, 0, false, 0);
		EXPECT_EQ(moved, pressure >= 2);
		EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, moved ? CONTENT_WATER : CONTENT_AIR);
		// Water is moved, not copied: the node it came from turns to air.
		EXPECT_EQ(v.getNodeRef(v3s16(1, 2, 2)).d, moved ? CONTENT_AIR : CONTENT_WATER);
	}
}

TEST(WaterFlow, FallsIntoTheHoleAndCarriesTheLight)
{
	VoxelManipulator v;
	MapNode lit_air(CONTENT_AIR, 0x3b);
	stoneBoxWith(v, {{v3s16(2, 3, 2), water(1)}, {v3s16(2, 2, 2), lit_air}});
	ActiveNodes active;
	EXPECT_TRUE(v.flowWater(v3s16(2, 2, 2), active, 0, false, 0));
	const MapNode &below = v.getNodeRef(v3s16(2, 2, 2));
	EXPECT_EQ(below.d, CONTENT_WATER);
	// The param of the air is kept, since the light belongs to the place and not to the node that
	// moved in.
	EXPECT_EQ(below.param, 0x3b);
	EXPECT_EQ(below.pressure, 1) << "the only water node is at the free surface";
	EXPECT_EQ(v.getNodeRef(v3s16(2, 3, 2)).d, CONTENT_AIR);
	EXPECT_TRUE(v.getFlags(v3s16(2, 2, 2)) & VOXELFLAG_FLOW_DONE);
}

TEST(WaterFlow, SidesAreTriedInTurnAcrossManipulators)
{
	// A hole between two equal sources. Each fill takes three flow steps
	// (the fill, then twice the hole left behind), so the shared order
	// counter turns the side tried first from one fill to the next, even
	// in a new manipulator.
	s16 drained_x[3];
	for (s16 &x : drained_x) {
		VoxelManipulator v;
		stoneBoxWith(v, {{v3s16(1, 2, 2), water(2)}, {v3s16(2, 2, 2), AIR_NODE},
				{v3s16(3, 2, 2), water(2)}});
		ActiveNodes active;
		ASSERT_TRUE(v.flowWater(v3s16(2, 2, 2), active, 0, false, 0));
		bool left_drained = v.getNodeRef(v3s16(1, 2, 2)).d == CONTENT_AIR;
		// Exactly one of the two sources must be drained.
		EXPECT_NE(left_drained, v.getNodeRef(v3s16(3, 2, 2)).d == CONTENT_AIR);
		x = left_drained ? 1 : 3;
	}
	// Three steps per fill is an odd number, so the side changes each time and the third fill is
	// like the first. Which side comes first depends on how many flow steps ran earlier in the
	// process, so it is not checked.
	EXPECT_NE(drained_x[0], drained_x[1]);
	EXPECT_EQ(drained_x[0], drained_x[2]);
}

TEST(WaterFlow, ClimbSwitchKeepsWaterFromRising)
{
	for (bool disabled : {false, true}) {
		SCOPED_TRACE(disabled);
		VoxelManipulator v;
		v.m_disable_water_climb = disabled;
		// Pressure 5 is more than enough to rise, which leaves the switch as the only thing that
		// can stop it.
		stoneBoxWith(v, {{v3s16(2, 1, 2), water(5)}, {v3s16(2, 2, 2), AIR_NODE}});
		ActiveNodes active;
		EXPECT_EQ(v.flowWater(v3s16(2, 2, 2), active, 0, false, 0), !disabled);
		EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, disabled ? CONTENT_AIR : CONTENT_WATER);
	}
}

TEST(WaterFlow, OceanFillsWithoutLeavingAHole)
{
	VoxelManipulator v;
	stoneBoxWith(v, {{v3s16(1, 2, 2), water(2, CONTENT_OCEAN)}, {v3s16(2, 2, 2), AIR_NODE},
			{v3s16(0, 2, 2), AIR_NODE}});
	ActiveNodes active;
	EXPECT_TRUE(v.flowWater(v3s16(2, 2, 2), active, 0, false, 0));
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, CONTENT_OCEAN);
	EXPECT_EQ(v.getNodeRef(v3s16(1, 2, 2)).d, CONTENT_OCEAN);
	// The ocean node stayed in place, so no hole was left behind and the flow had no reason to go
	// on to this air cell.
	EXPECT_EQ(v.getNodeRef(v3s16(0, 2, 2)).d, CONTENT_AIR);
}

TEST(WaterFlow, NoActiveNodesChangesNothing)
{
	VoxelManipulator v;
	stoneBoxWith(v, {{v3s16(2, 3, 2), water(1)}, {v3s16(2, 2, 2), AIR_NODE}});
	ActiveNodes active;
	// The only sign of the empty list is a message on standard error, so that is captured.
	testing::internal::CaptureStderr();
	v.flowWater(active, 0, false, 50);
	std::string output = testing::internal::GetCapturedStderr();
	EXPECT_NE(output.find("flowWater: no active nodes"), std::string::npos);
	// Water stands right above this hole, but holes are filled only when they are in the active
	// list.
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, CONTENT_AIR);
}

TEST(WaterFlow, StopTimeKeepsTheWorkDoneAndTheRest)
{
	// A pool over a floor of air cells, each of them an active node.
	VoxelManipulator v;
	// The inside is 8 by 8 cells: air at Y = 1, two layers of water with pressures 2 and 1 above
	// it, and air on top. The 128 water nodes are more than enough for the 64 floor cells.
	fillBuffer(v, VoxelArea(v3s16(0, 0, 0), v3s16(9, 4, 9)), [](v3s16 p) {
		bool inside = p.X > 0 && p.X < 9 && p.Z > 0 && p.Z < 9;
		if (inside && p.Y == 1)
			return AIR_NODE;
		if (inside && (p.Y == 2 || p.Y == 3))
			return water(p.Y == 3 ? 1 : 2);
		return p.Y == 4 ? AIR_NODE : STONE_NODE;
	});
	ActiveNodes active;
	for (s16 z = 1; z < 9; z++)
		for (s16 x = 1; x < 9; x++)
			active[v3s16(x, 1, z)] = 1;

	// The clock is already at the stop time: one flow step, then the stop.
	EXPECT_THROW(v.flowWater(v3s16(4, 1, 4), active, 0, false, getTimeMs()),
			ProcessingLimitException);
	// The limit is noticed only after a step is done, so the water that moved before the exception
	// stays where it went.
	EXPECT_EQ(v.getNodeRef(v3s16(4, 1, 4)).d, CONTENT_WATER);

	// With no time allowed this form still makes one step, but it returns normally instead of
	// throwing. Together with the step above, two floor cells are filled.
	v.flowWater(active, 0, false, 0);
	int water_on_floor = 0;
	for (s16 z = 1; z < 9; z++)
		for (s16 x = 1; x < 9; x++) {
			v3s16 p(x, 1, z);
			if (v.getNodeRef(p).d == CONTENT_WATER)
				water_on_floor++;
			else
				EXPECT_EQ(active.count(p), 1u) << "still to be filled";
		}
	EXPECT_EQ(water_on_floor, 2);

	// Given time, the rest drains down too.
	v.flowWater(active, 0, false, 60000);
	// A list that has run empty means there is nowhere left for the water to go.
	EXPECT_TRUE(active.empty());
	water_on_floor = 0;
	for (s16 z = 1; z < 9; z++)
		for (s16 x = 1; x < 9; x++)
			water_on_floor += v.getNodeRef(v3s16(x, 1, z)).d == CONTENT_WATER;
	EXPECT_EQ(water_on_floor, 64);
}

/*
	The manipulator on a map
*/

TEST(MapVoxelManipulator, EmergeCopiesWholeBlocksOnce)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addDummyBlock(v3s16(1, 0, 0));
	MapVoxelManipulator v(&map);
	// The box touches nodes 14 to 17, on both sides of the border at 16, so both blocks are taken
	// whole and the area becomes 0 to 31 in X.
	v.emerge(VoxelArea(v3s16(14, 3, 3), v3s16(17, 4, 4)), EMERGE_FLOW);
	EXPECT_EQ(v.getArea(), VoxelArea(v3s16(0, 0, 0), v3s16(31, 15, 15)));
	EXPECT_EQ(v.getNodeRef(v3s16(0, 0, 0)).d, CONTENT_STONE);
	EXPECT_EQ(v.getFlags(v3s16(15, 15, 15)), 0);
	// A dummy block has no nodes to copy, so its part of the buffer is marked instead.
	EXPECT_EQ(v.getFlags(v3s16(16, 0, 0)), VOXELFLAG_INEXISTENT);

	// The map changes; the buffer keeps its copy.
	map.setNode(v3s16(1, 1, 1), AIR_NODE);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(5, 5, 5)), EMERGE_FLOW);
	// Blocks already loaded are not read again. Otherwise a later emerge could overwrite changes
	// made in the buffer.
	EXPECT_EQ(v.getNodeRef(v3s16(1, 1, 1)).d, CONTENT_STONE);

	// Missing blocks are marked too.
	v.emerge(VoxelArea(v3s16(0, -1, 0), v3s16(0, -1, 0)), EMERGE_FLOW);
	// Only (0,-1,0) was asked for, yet the mark covers the rest of that block as well.
	EXPECT_EQ(v.getFlags(v3s16(3, -5, 3)), VOXELFLAG_INEXISTENT);
}

TEST(MapVoxelManipulator, BlitBackWritesOnlyWhatChanged)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addBlock(v3s16(0, 1, 0), AIR_NODE);
	// Adding blocks may set their changed flags; after this reset, a set flag can only come from
	// blitBack.
	for (auto &entry : map.getLoadedBlocks())
		entry.second->resetChangedFlag();

	MapVoxelManipulator v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(15, 31, 15)), EMERGE_FLOW);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
	EXPECT_FALSE(map.getBlockNoCreate(v3s16(0, 1, 0))->getChangedFlag());

	// Y = 20 is in block 1, since 20 / 16 rounds down to 1. A new pressure alone is enough to
	// count as a change.
	v.getNodeRef(v3s16(3, 20, 3)).pressure = 7;
	v.blitBack(modified);
	ASSERT_EQ(modified.size(), 1u);
	EXPECT_EQ(modified.begin()->first, v3s16(0, 1, 0));
	EXPECT_EQ(map.getNode(v3s16(3, 20, 3)).pressure, 7);
	EXPECT_TRUE(map.getBlockNoCreate(v3s16(0, 1, 0))->getChangedFlag());
	EXPECT_FALSE(map.getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());

	v.clear();
	EXPECT_TRUE(v.getArea().isEmpty());
	modified.clear();
	// With an empty buffer blitBack has nothing to write, and it returns without an error.
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
}

TEST(MapVoxelManipulator, DiggingNextToAPoolStartsTheFlow)
{
	// What the server does after a dig: pressure around the hole, then
	// the periodic flow, then back to the map.
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.fill(v3s16(2, 8, 2), v3s16(6, 9, 6), MapNode(CONTENT_WATER));
	map.fill(v3s16(2, 10, 2), v3s16(6, 15, 6), AIR_NODE);
	// This cell takes the place of the stone wall right beside the pool, level with its lower
	// layer.
	v3s16 dug(7, 8, 4);
	map.setNode(dug, AIR_NODE);

	ActiveNodes active;
	{
		// This buffer is dropped after writing back, so the flow below reads the new pressures
		// from the map; only the active list is carried over.
		MapVoxelManipulator v(&map);
		v.updateAreaWaterPressure(VoxelArea(dug - v3s16(1, 1, 1), dug + v3s16(1, 1, 1)), active);
		std::map<v3s16, MapBlock *> modified;
		v.blitBack(modified);
	}
	// Y = 9 is the surface and gets 1, so Y = 8 gets 2, just enough to flow sideways into the
	// hole.
	EXPECT_EQ(map.getNode(v3s16(6, 9, 4)).pressure, 1);
	EXPECT_EQ(map.getNode(v3s16(6, 8, 4)).pressure, 2);
	EXPECT_EQ(active.count(dug), 1u);

	MapVoxelManipulator v(&map);
	v.flowWater(active, 0, false, 60000);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_EQ(map.getNode(dug).d, CONTENT_WATER);
	// The pool, the hole and the air above it are all inside block (0,0,0).
	EXPECT_EQ(modified.size(), 1u);
}

/*
	Against the plain way
*/

namespace
{

// Every node and changed flag of a map's blocks, dummies marked.
std::string mapState(Map &map)
{
	std::string state;
	for (auto &entry : map.getLoadedBlocks()) {
		MapBlock *block = entry.second;
		// One letter for the block's state goes before its nodes. A dummy adds only its letter,
		// because it has no nodes to read.
		state += block->isDummy() ? 'D' : block->getChangedFlag() ? 'C' : '-';
		if (!block->isDummy())
			state.append((const char *)block->nodes(),
					MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE * sizeof(MapNode));
	}
	return state;
}

// Only the positions can be compared between two maps, as each has its own block objects.
std::vector<v3s16> positionsOf(const BlockMap &blocks)
{
	std::vector<v3s16> positions;
	for (const auto &entry : blocks)
		positions.push_back(entry.first);
	return positions;
}

// Blocks (0..2, 0..1, 0) of stone and air, (1, 1, 0) a dummy, (2, 0, 0)
// missing, their changed flags cleared.
void buildBlitMap(TestMap &map)
{
	for (s16 y = 0; y <= 1; y++)
		for (s16 x = 0; x <= 2; x++) {
			v3s16 p(x, y, 0);
			if (p == v3s16(1, 1, 0))
				map.addDummyBlock(p);
			else if (p != v3s16(2, 0, 0))
				map.addBlock(p, y == 0 ? STONE_NODE : AIR_NODE);
		}
	for (auto &entry : map.getLoadedBlocks())
		entry.second->resetChangedFlag();
}

} // namespace

// On seeded random edits of a buffer that holds whole blocks, part of a
// block never filled in, nodes marked missing, a dummy and a missing block,
// blitBack writes and reports exactly what the node-by-node way does.
TEST(MapVoxelManipulator, BlitBackMatchesThePlainWay)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		SCOPED_TRACE(seed);
		// Two equal maps take the result of the same buffer, one through blitBack and one through
		// the plain way.
		TestMap fast_map, plain_map;
		buildBlitMap(fast_map);
		buildBlitMap(plain_map);
		MapVoxelManipulator v(&fast_map);
		// Rounded out to whole blocks, this is 0 to 47 in X, 0 to 31 in Y and 0 to 15 in Z, which
		// takes in the dummy and the missing block.
		v.emerge(VoxelArea(v3s16(3, 3, 3), v3s16(40, 20, 5)), EMERGE_FLOW);
		// Space past the blocks, never filled in.
		v.addArea(VoxelArea(v3s16(-3, 0, 0), v3s16(47, 31, 18)));
		// A fixed seed repeats the same edits on every run, and the trace names the one that
		// failed.
		srand(seed);
		const VoxelArea &area = v.getArea();
		const int edits = 1 + rand() % 300;
		for (int i = 0; i < edits; i++) {
			v3s16 p(area.MinEdge.X + rand() % area.getExtent().X,
					area.MinEdge.Y + rand() % area.getExtent().Y,
					area.MinEdge.Z + rand() % area.getExtent().Z);
			MapNode &n = v.getNodeRef(p);
			switch (rand() % 4) {
			case 0:
				n.pressure = (u8)rand();
				break;
			case 1:
				n.d = CONTENT_WATER;
				break;
			case 2:
				n.param = (u8)rand();
				break;
			default:
				// The mark is added to the flags already there. The mese put under it must not
				// reach the map, so a write that passes over the mark makes the maps differ.
				v.setFlags(p, v.getFlags(p) | VOXELFLAG_INEXISTENT);
				n.d = CONTENT_MESE;
			}
		}
		BlockMap fast_modified, plain_modified;
		v.blitBack(fast_modified);
		plainBlitBack(v, plain_map, plain_modified);
		EXPECT_EQ(positionsOf(fast_modified), positionsOf(plain_modified));
		// Compared inside EXPECT_TRUE because EXPECT_EQ would print the raw bytes of both maps on
		// failure.
		EXPECT_TRUE(mapState(fast_map) == mapState(plain_map));
	}
}

// The water step of a block: the pressure of a pool whose water reaches
// into the next block is fixed in both, while a block without water is
// passed over and changes nothing, as the full update does.
TEST(WaterPressure, BlockStepIsTheFullUpdate)
{
	// Block (0, 0, 0) of stone with a pool at its top and its +X face open
	// into block (1, 0, 0), which holds water with stale pressures; block
	// (0, 1, 0) is air above; block (0, -1, 0) is stone only.
	auto build = [](TestMap &map, bool ocean) {
		map.addBlock(v3s16(0, 0, 0), STONE_NODE);
		map.addBlock(v3s16(1, 0, 0), STONE_NODE);
		map.addBlock(v3s16(0, 1, 0), AIR_NODE);
		map.addBlock(v3s16(0, -1, 0), STONE_NODE);
		map.addDummyBlock(v3s16(0, 0, 1));
		const u8 content = ocean ? CONTENT_OCEAN : CONTENT_WATER;
		// From X = 4 to 20 the water crosses the border at 16 into block (1, 0, 0). Pressure 9 is
		// wrong everywhere, so a node that is not updated stands out.
		map.fill(v3s16(4, 10, 4), v3s16(20, 15, 8), MapNode(content, 0, 9));
		map.fill(v3s16(6, 13, 6), v3s16(6, 15, 6), AIR_NODE);
		// The surface of the ocean gets its known pressure of 1. This fill comes after the hole
		// was made and closes its top cell again, leaving air at Y = 13 and 14.
		if (ocean)
			map.fill(v3s16(4, 15, 4), v3s16(20, 15, 8), MapNode(content, 0, 1));
		for (auto &entry : map.getLoadedBlocks())
			entry.second->resetChangedFlag();
	};
	struct Case {
		const char *name;
		bool ocean;
		bool disable_water_climb;
		v3s16 blockpos;
		bool changes;
		// Finds a place where water may flow: the hole in the pool.
		bool activates;
	};
	// The pool's other block has pressures to correct, but its update reaches no place to flow
	// into, since the hole is at X = 6 in block (0, 0, 0). The last five cases cover blocks where
	// no flow may start, four of them with nothing to change.
	const Case cases[] = {
		{"pool", false, false, v3s16(0, 0, 0), true, true},
		{"pool without climbing", false, true, v3s16(0, 0, 0), true, true},
		{"the pool's other block", false, false, v3s16(1, 0, 0), true, false},
		{"ocean", true, false, v3s16(0, 0, 0), true, true},
		{"air above the pool", false, false, v3s16(0, 1, 0), false, false},
		{"stone below the pool", false, false, v3s16(0, -1, 0), false, false},
		{"dummy beside the pool", false, false, v3s16(0, 0, 1), false, false},
		{"missing block", false, false, v3s16(5, 5, 5), false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap fast_map, plain_map;
		build(fast_map, c.ocean);
		build(plain_map, c.ocean);
		// An active node from before, which the step keeps.
		ActiveNodes fast_active{{v3s16(30, 30, 30), 1}}, plain_active = fast_active;
		BlockMap fast_modified, plain_modified;
		const std::string before = mapState(fast_map);
		updateBlockWaterPressure(&fast_map, c.blockpos, fast_active, c.disable_water_climb,
				fast_modified);
		plainBlockWaterPressure(plain_map, c.blockpos, plain_active, c.disable_water_climb,
				plain_modified);
		EXPECT_EQ(positionsOf(fast_modified), positionsOf(plain_modified));
		EXPECT_EQ(fast_active, plain_active);
		EXPECT_TRUE(mapState(fast_map) == mapState(plain_map));
		// Two ways that both did nothing would agree as well, so each case also says whether the
		// map must change.
		EXPECT_EQ(mapState(fast_map) != before, c.changes);
		// One node was in the list from the start, so more than one means that the step added
		// some.
		EXPECT_EQ(fast_active.size() > 1, c.activates);
	}
}

namespace
{
// The walk over the active nodes the plain way, as it was before it kept
// its place: the node at index k counted from the start of the set for
// every step.
class PlainWalkManipulator : public VoxelManipulator
{
public:
	// Where each flow step looked, in order.
	std::vector<v3s16> flow_steps;
	void emerge(VoxelArea area, s32 caller_id) override
	{
		if (caller_id == EMERGE_FLOW)
			flow_steps.push_back(area.MinEdge);
		VoxelManipulator::emerge(area, caller_id);
	}

	void plainFlowWater(ActiveNodes &active_nodes, u32 timelimit)
	{
		if (active_nodes.empty())
			return;
		u32 stoptime = getTimeMs() + timelimit;
		size_t k = (size_t)rand() % active_nodes.size();
		try {
			while (!active_nodes.empty()) {
				clearFlowFlags();
				auto it = active_nodes.begin();
				std::advance(it, k);
				if (k > 0)
					k--;
				v3s16 p = it->first;
				active_nodes.erase(it);
				flowWater(p, active_nodes, 0, false, stoptime);
			}
		} catch (ProcessingLimitException &) {
		}
	}
};

// A stone box with a layer of ocean over caves of air drawn from seed, its
// pressure settled; active receives where the water may flow. (The ocean
// fills the caves and stays; other water would flow to and fro until the
// time limit.)
void waterOverCaves(VoxelManipulator &v, unsigned seed, ActiveNodes &active)
{
	srand(seed);
	const VoxelArea area(v3s16(0, 0, 0), v3s16(13, 9, 13));
	fillBuffer(v, area, [&](v3s16 p) {
		const bool border = p.X == 0 || p.X == 13 || p.Z == 0 || p.Z == 13 || p.Y == 0;
		if (border)
			return STONE_NODE;
		if (p.Y >= 7)
			return p.Y == 9 ? AIR_NODE : water(1, CONTENT_OCEAN);
		return rand() % 3 == 0 ? STONE_NODE : AIR_NODE;
	});
	v.updateAreaWaterPressure(area, active);
}
} // namespace

// The flow walks the active nodes in the same order as the plain walk,
// however many nodes each step adds before or after its place: the same
// steps, nodes, nodes left active and random draws.
TEST(WaterFlow, WalkOverActiveNodesIsThePlainWalk)
{
	for (unsigned seed = 1; seed <= 12; seed++) {
		SCOPED_TRACE(seed);
		PlainWalkManipulator fast, plain;
		ActiveNodes fast_active, plain_active;
		waterOverCaves(fast, seed, fast_active);
		waterOverCaves(plain, seed, plain_active);
		ASSERT_EQ(fast_active, plain_active);
		ASSERT_GT(fast_active.size(), 3u);

		srand(seed * 7);
		fast.flowWater(fast_active, 0, false, 10000);
		const int fast_next_draw = rand();
		// Every flow step turns the flow's direction order one on, in all
		// manipulators: steps that flow nowhere bring it back to where the
		// fast walk began.
		for (size_t i = fast.flow_steps.size(); i % 4 != 0; i++) {
			VoxelManipulator nowhere;
			ActiveNodes none;
			nowhere.flowWater(v3s16(0, 0, 0), none, 0, false, 0);
		}
		srand(seed * 7);
		plain.plainFlowWater(plain_active, 10000);
		const int plain_next_draw = rand();

		EXPECT_EQ(fast.flow_steps, plain.flow_steps);
		EXPECT_GT(fast.flow_steps.size(), 20u);
		EXPECT_EQ(fast_active, plain_active);
		EXPECT_EQ(fast_next_draw, plain_next_draw);
		const VoxelArea &area = fast.getArea();
		int differing = 0;
		for (s16 z = area.MinEdge.Z; z <= area.MaxEdge.Z; z++)
			for (s16 y = area.MinEdge.Y; y <= area.MaxEdge.Y; y++)
				for (s16 x = area.MinEdge.X; x <= area.MaxEdge.X; x++) {
					const MapNode &a = fast.getNodeRef(v3s16(x, y, z));
					const MapNode &b = plain.getNodeRef(v3s16(x, y, z));
					differing += a.d != b.d || a.pressure != b.pressure;
				}
		EXPECT_EQ(differing, 0);
	}
}

/*
	The walk over the active nodes, its buffer kept near each step
*/

namespace
{
// A map manipulator that lists where each flow step looked, in order, and
// the largest buffer it held.
class WatchedMapManipulator : public MapVoxelManipulator
{
public:
	using MapVoxelManipulator::MapVoxelManipulator;
	std::vector<v3s16> flow_steps;
	s32 largest_buffer = 0;
	void emerge(VoxelArea area, s32 caller_id) override
	{
		if (caller_id == EMERGE_FLOW)
			flow_steps.push_back(area.MinEdge);
		MapVoxelManipulator::emerge(area, caller_id);
		largest_buffer = std::max(largest_buffer, getArea().getVolume());
	}
};

// At each site (a block position) a stone box of 14 x 10 x 14 nodes placed
// at an offset drawn from seed, so that it may reach into the next blocks,
// its pressure settled into active: endless water over caves of air, or
// a pool of water over a floor with holes into a cave that takes it all
// (water that could not all drain would flow to and fro until the time
// limit). The blocks around each box are stone, one of them a dummy; all
// changed flags are cleared at the end.
void waterOverCavesAt(TestMap &map, unsigned seed, const std::vector<v3s16> &sites,
		ActiveNodes &active)
{
	srand(seed);
	std::vector<VoxelArea> boxes;
	for (v3s16 site : sites) {
		v3s16 min = site * MAP_BLOCKSIZE + v3s16(rand() % 10, rand() % 10, rand() % 10);
		boxes.push_back(VoxelArea(min, min + v3s16(13, 9, 13)));
		v3s16 block_min = getNodeBlockPos(min - v3s16(1, 1, 1));
		v3s16 block_max = getNodeBlockPos(min + v3s16(14, 10, 14));
		for (s16 z = block_min.Z; z <= block_max.Z; z++)
			for (s16 y = block_min.Y; y <= block_max.Y; y++)
				for (s16 x = block_min.X; x <= block_max.X; x++)
					if (map.getBlockNoCreateNoEx(v3s16(x, y, z)) == nullptr)
						map.addBlock(v3s16(x, y, z), STONE_NODE);
	}
	map.addDummyBlock(sites.front() + v3s16(0, -3, 0));
	for (const VoxelArea &box : boxes) {
		const bool ocean = rand() % 2 == 0;
		for (s16 z = box.MinEdge.Z; z <= box.MaxEdge.Z; z++)
			for (s16 y = box.MinEdge.Y; y <= box.MaxEdge.Y; y++)
				for (s16 x = box.MinEdge.X; x <= box.MaxEdge.X; x++) {
					v3s16 p(x, y, z);
					v3s16 q = p - box.MinEdge;
					// Caves hold light, which flowing water takes on.
					const MapNode cave(CONTENT_AIR, (u8)(rand() % 16));
					MapNode n = STONE_NODE;
					if (q.X == 0 || q.X == 13 || q.Z == 0 || q.Z == 13 || q.Y == 0)
						n = STONE_NODE;
					else if (q.Y == 9)
						n = AIR_NODE;
					else if (ocean)
						n = q.Y >= 7 ? water(1, CONTENT_OCEAN)
						  : rand() % 3 ? cave : STONE_NODE;
					else if (q.Y >= 7)
						n = q.X < 7 && q.Z < 7 ? water(0) : AIR_NODE;
					else
						n = q.Y < 6 || rand() % 12 == 0 ? cave : STONE_NODE;
					map.setNode(p, n);
				}
		MapVoxelManipulator v(&map);
		v.updateAreaWaterPressure(box, active);
		BlockMap modified;
		v.blitBack(modified);
	}
	for (auto &entry : map.getLoadedBlocks())
		entry.second->resetChangedFlag();
}

struct FlowOutcome {
	std::vector<v3s16> flow_steps;
	s32 largest_buffer = 0;
	ActiveNodes active;
	int next_draw = 0;
	std::vector<v3s16> modified;
	std::string map_state;
};

// The server's water pass over the sites: one manipulator walking every
// active node, its buffer kept within side blocks on a side (0: no bound),
// then its blitBack.
FlowOutcome flowOverSites(unsigned seed, const std::vector<v3s16> &sites, s16 side)
{
	TestMap map;
	FlowOutcome outcome;
	waterOverCavesAt(map, seed, sites, outcome.active);
	WatchedMapManipulator v(&map);
	v.setFlowBufferSide(side);
	srand(seed * 7);
	v.flowWater(outcome.active, 0, false, 60000);
	outcome.next_draw = rand();
	BlockMap modified;
	v.blitBack(modified);
	outcome.flow_steps = v.flow_steps;
	outcome.largest_buffer = v.largest_buffer;
	outcome.modified = positionsOf(modified);
	outcome.map_state = mapState(map);
	return outcome;
}

// Turns the flow's direction order on to a multiple of four steps after
// a walk of steps steps, where the walk began.
void turnFlowOrderBack(size_t steps)
{
	for (size_t i = steps; i % 4 != 0; i++) {
		VoxelManipulator nowhere;
		ActiveNodes none;
		nowhere.flowWater(v3s16(0, 0, 0), none, 0, false, 0);
	}
}
} // namespace

// Writing the buffer back and emptying it between flow steps changes
// nothing but the buffer's size: on seeded random sites, some many blocks
// apart and some in neighbouring blocks, whose nodes the walk visits in
// turn, every bound gives the steps, the nodes and changed flags, the
// blocks reported, the nodes left active and the random draws of the walk
// without one.
TEST(WaterFlow, BoundedBufferIsTheUnboundedWalk)
{
	const std::vector<v3s16> sites = {
			v3s16(0, 0, 0), v3s16(1, 0, 0), v3s16(0, 0, 6), v3s16(0, 2, 12),
			v3s16(7, 0, 0), v3s16(7, -1, 6), v3s16(14, 0, 12), v3s16(-9, 1, 3)};
	const s16 sides[] = {1, 2, MapVoxelManipulator::DEFAULT_FLOW_BUFFER_SIDE};
	for (unsigned seed = 1; seed <= 4; seed++)
		for (s16 side : sides) {
			SCOPED_TRACE(testing::Message() << "seed " << seed << ", side " << side);
			FlowOutcome bounded = flowOverSites(seed, sites, side);
			turnFlowOrderBack(bounded.flow_steps.size());
			FlowOutcome unbounded = flowOverSites(seed, sites, 0);
			turnFlowOrderBack(unbounded.flow_steps.size());

			EXPECT_GT(bounded.flow_steps.size(), 50u);
			EXPECT_EQ(bounded.flow_steps, unbounded.flow_steps);
			EXPECT_EQ(bounded.active, unbounded.active);
			EXPECT_EQ(bounded.next_draw, unbounded.next_draw);
			EXPECT_EQ(bounded.modified, unbounded.modified);
			EXPECT_GT(bounded.modified.size(), sites.size());
			EXPECT_TRUE(bounded.map_state == unbounded.map_state);
			EXPECT_LT(bounded.largest_buffer, unbounded.largest_buffer);
		}
}

// Pools ten blocks apart, each within two blocks on a side: the walk's
// buffer never holds more than the bound's box, where without one it spans
// them all.
TEST(WaterFlow, BufferStaysWithinTheBoundForFarPools)
{
	const std::vector<v3s16> sites = {v3s16(0, 0, 0), v3s16(10, 0, 0), v3s16(0, 0, 10),
			v3s16(10, 1, 10), v3s16(-10, 0, 0)};
	const s16 side = MapVoxelManipulator::DEFAULT_FLOW_BUFFER_SIDE;
	const s32 bound = side * side * side * MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
	FlowOutcome bounded = flowOverSites(3, sites, side);
	turnFlowOrderBack(bounded.flow_steps.size());
	FlowOutcome unbounded = flowOverSites(3, sites, 0);
	EXPECT_GT(bounded.flow_steps.size(), 50u);
	EXPECT_LE(bounded.largest_buffer, bound);
	EXPECT_GT(unbounded.largest_buffer, 10 * bound);
}

// A block that an intermediate write-back changed is reported by the next
// blitBack only if it still differs from what it was then, and flagged
// changed only then, as if the buffer had held it all along; a manipulator
// dropped without a blitBack still flags what it left changed.
TEST(MapVoxelManipulator, WriteBackLeavesTheReportToBlitBack)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addBlock(v3s16(1, 0, 0), STONE_NODE);
	for (auto &entry : map.getLoadedBlocks())
		entry.second->resetChangedFlag();
	const v3s16 put_back(3, 3, 3), kept(20, 3, 3);
	const VoxelArea both(v3s16(0, 0, 0), v3s16(31, 15, 15));
	{
		MapVoxelManipulator v(&map);
		v.emerge(both, EMERGE_FLOW);
		v.getNodeRef(put_back) = AIR_NODE;
		v.getNodeRef(kept) = AIR_NODE;
		v.writeBackAndEmpty();
		EXPECT_TRUE(v.getArea().isEmpty());
		EXPECT_EQ(map.getNode(put_back).d, CONTENT_AIR);
		EXPECT_FALSE(map.getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
		EXPECT_FALSE(map.getBlockNoCreate(v3s16(1, 0, 0))->getChangedFlag());

		v.emerge(both, EMERGE_FLOW);
		EXPECT_EQ(v.getNodeRef(kept).d, CONTENT_AIR);
		v.getNodeRef(put_back) = STONE_NODE;
		BlockMap modified;
		v.blitBack(modified);
		EXPECT_EQ(positionsOf(modified), std::vector<v3s16>{v3s16(1, 0, 0)});
		EXPECT_FALSE(map.getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
		EXPECT_TRUE(map.getBlockNoCreate(v3s16(1, 0, 0))->getChangedFlag());
		EXPECT_EQ(map.getNode(put_back).d, CONTENT_STONE);
	}
	map.getBlockNoCreate(v3s16(1, 0, 0))->resetChangedFlag();
	{
		MapVoxelManipulator v(&map);
		v.emerge(both, EMERGE_FLOW);
		v.getNodeRef(put_back) = AIR_NODE;
		v.writeBackAndEmpty();
	}
	EXPECT_TRUE(map.getBlockNoCreate(v3s16(0, 0, 0))->getChangedFlag());
	EXPECT_FALSE(map.getBlockNoCreate(v3s16(1, 0, 0))->getChangedFlag());
}
