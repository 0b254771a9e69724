#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "exceptions.h"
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
	EXPECT_EQ(a.getExtent(), v3s16(2, 3, 4));
	EXPECT_EQ(a.getVolume(), 24);
	a.addArea(empty);
	EXPECT_EQ(a, VoxelArea(v3s16(0, 0, 0), v3s16(1, 2, 3)));

	VoxelArea point;
	point.addPoint(v3s16(-5, 7, 2));
	EXPECT_EQ(point, VoxelArea(v3s16(-5, 7, 2), v3s16(-5, 7, 2)));
	point.addPoint(v3s16(1, -1, 2));
	EXPECT_EQ(point, VoxelArea(v3s16(-5, -1, 2), v3s16(1, 7, 2)));
	EXPECT_TRUE(point.contains(v3s16(0, 0, 2)));
	EXPECT_FALSE(point.contains(v3s16(0, 0, 3)));
}

TEST(VoxelArea, IndexRunsXFastestThenYThenZ)
{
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
	fillBuffer(v, VoxelArea(v3s16(0, 0, 0), v3s16(2, 2, 2)),
			[](v3s16 p) { return MapNode(CONTENT_STONE, (u8)(p.X + 3 * p.Y + 9 * p.Z)); });
	v.setFlags(v3s16(1, 1, 1), VOXELFLAG_FLOW_DONE);

	v.addArea(VoxelArea(v3s16(-2, 0, 0), v3s16(0, 5, 1)));
	EXPECT_EQ(v.getArea(), VoxelArea(v3s16(-2, 0, 0), v3s16(2, 5, 2)));
	for (s16 z = 0; z <= 2; z++)
		for (s16 y = 0; y <= 2; y++)
			for (s16 x = 0; x <= 2; x++)
				EXPECT_EQ(v.getNodeRef(v3s16(x, y, z)).param, x + 3 * y + 9 * z);
	EXPECT_EQ(v.getFlags(v3s16(1, 1, 1)), VOXELFLAG_FLOW_DONE);
	EXPECT_EQ(v.getFlags(v3s16(0, 0, 0)), 0);
	EXPECT_EQ(v.getNodeRef(v3s16(-2, 4, 2)).d, CONTENT_AIR);
	EXPECT_EQ(v.getFlags(v3s16(-2, 4, 2)), VOXELFLAG_NOT_LOADED);
	EXPECT_EQ(v.getFlags(v3s16(1, 3, 0)), VOXELFLAG_NOT_LOADED);

	// The plain manipulator has nothing to fill new space with.
	v.emerge(VoxelArea(v3s16(2, 3, 0), v3s16(3, 3, 0)), EMERGE_FLOW);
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
	v.copyFrom(src.data(), src_area, v3s16(1, 2, 0), v3s16(11, 10, 10), v3s16(2, 2, 3));
	EXPECT_EQ(v.getNodeRef(v3s16(11, 10, 10)).param, 1 + 4 * 2);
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
	v.updateAreaWaterPressure(VoxelArea(v3s16(2, 1, 2), v3s16(2, 3, 2)), active);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 3, 2)).pressure, 1);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).pressure, 2);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 1, 2)).pressure, 3);
	EXPECT_TRUE(active.empty());
}

TEST(WaterPressure, OceanSurfaceIsAKnownPressure)
{
	VoxelManipulator v;
	stoneBoxWith(v, {{v3s16(2, 3, 2), water(1, CONTENT_OCEAN)},
			{v3s16(2, 2, 2), water(0, CONTENT_OCEAN)}, {v3s16(2, 1, 2), water(0)},
			{v3s16(1, 1, 2), water(0)}});
	ActiveNodes active;
	v.updateAreaWaterPressure(VoxelArea(v3s16(1, 1, 2), v3s16(2, 2, 2)), active);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).pressure, 2);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 1, 2)).pressure, 3);
	EXPECT_EQ(v.getNodeRef(v3s16(1, 1, 2)).pressure, 3);
}

TEST(WaterPressure, WhereWaterMayFlowNext)
{
	// Water at (2,2,2) with air beside it at (3,2,2), above and below.
	struct Case { u8 pressure; bool climb_disabled; bool side; bool above; bool below; };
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
		bool moved = v.flowWater(v3s16(2, 2, 2), active, 0, false, 0);
		EXPECT_EQ(moved, pressure >= 2);
		EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, moved ? CONTENT_WATER : CONTENT_AIR);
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
		EXPECT_NE(left_drained, v.getNodeRef(v3s16(3, 2, 2)).d == CONTENT_AIR);
		x = left_drained ? 1 : 3;
	}
	EXPECT_NE(drained_x[0], drained_x[1]);
	EXPECT_EQ(drained_x[0], drained_x[2]);
}

TEST(WaterFlow, ClimbSwitchKeepsWaterFromRising)
{
	for (bool disabled : {false, true}) {
		SCOPED_TRACE(disabled);
		VoxelManipulator v;
		v.m_disable_water_climb = disabled;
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
	EXPECT_EQ(v.getNodeRef(v3s16(0, 2, 2)).d, CONTENT_AIR);
}

TEST(WaterFlow, NoActiveNodesChangesNothing)
{
	VoxelManipulator v;
	stoneBoxWith(v, {{v3s16(2, 3, 2), water(1)}, {v3s16(2, 2, 2), AIR_NODE}});
	ActiveNodes active;
	testing::internal::CaptureStderr();
	v.flowWater(active, 0, false, 50);
	std::string output = testing::internal::GetCapturedStderr();
	EXPECT_NE(output.find("flowWater: no active nodes"), std::string::npos);
	EXPECT_EQ(v.getNodeRef(v3s16(2, 2, 2)).d, CONTENT_AIR);
}

TEST(WaterFlow, StopTimeKeepsTheWorkDoneAndTheRest)
{
	// A pool over a floor of air cells, each of them an active node.
	VoxelManipulator v;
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
	EXPECT_EQ(v.getNodeRef(v3s16(4, 1, 4)).d, CONTENT_WATER);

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
	v.emerge(VoxelArea(v3s16(14, 3, 3), v3s16(17, 4, 4)), EMERGE_FLOW);
	EXPECT_EQ(v.getArea(), VoxelArea(v3s16(0, 0, 0), v3s16(31, 15, 15)));
	EXPECT_EQ(v.getNodeRef(v3s16(0, 0, 0)).d, CONTENT_STONE);
	EXPECT_EQ(v.getFlags(v3s16(15, 15, 15)), 0);
	EXPECT_EQ(v.getFlags(v3s16(16, 0, 0)), VOXELFLAG_INEXISTENT);

	// The map changes; the buffer keeps its copy.
	map.setNode(v3s16(1, 1, 1), AIR_NODE);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(5, 5, 5)), EMERGE_FLOW);
	EXPECT_EQ(v.getNodeRef(v3s16(1, 1, 1)).d, CONTENT_STONE);

	// Missing blocks are marked too.
	v.emerge(VoxelArea(v3s16(0, -1, 0), v3s16(0, -1, 0)), EMERGE_FLOW);
	EXPECT_EQ(v.getFlags(v3s16(3, -5, 3)), VOXELFLAG_INEXISTENT);
}

TEST(MapVoxelManipulator, BlitBackWritesOnlyWhatChanged)
{
	TestMap map;
	map.addBlock(v3s16(0, 0, 0), STONE_NODE);
	map.addBlock(v3s16(0, 1, 0), AIR_NODE);
	for (auto &entry : map.getLoadedBlocks())
		entry.second->resetChangedFlag();

	MapVoxelManipulator v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(15, 31, 15)), EMERGE_FLOW);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
	EXPECT_FALSE(map.getBlockNoCreate(v3s16(0, 1, 0))->getChangedFlag());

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
	v3s16 dug(7, 8, 4);
	map.setNode(dug, AIR_NODE);

	ActiveNodes active;
	{
		MapVoxelManipulator v(&map);
		v.updateAreaWaterPressure(VoxelArea(dug - v3s16(1, 1, 1), dug + v3s16(1, 1, 1)), active);
		std::map<v3s16, MapBlock *> modified;
		v.blitBack(modified);
	}
	EXPECT_EQ(map.getNode(v3s16(6, 9, 4)).pressure, 1);
	EXPECT_EQ(map.getNode(v3s16(6, 8, 4)).pressure, 2);
	EXPECT_EQ(active.count(dug), 1u);

	MapVoxelManipulator v(&map);
	v.flowWater(active, 0, false, 60000);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_EQ(map.getNode(dug).d, CONTENT_WATER);
	EXPECT_EQ(modified.size(), 1u);
}
