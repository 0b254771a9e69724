// The world's simulation in one place. Each step moves the players (the
// environment's step: sector ages, player movement, light at their heads,
// footsteps in the grass), lets the active water flow and settle its
// pressure, and steps the objects (rats) of the blocks the caller says are
// active. Water pressure after a block was loaded, generated or dug runs
// here too, through updateBlockWaterPressure and activeWaterNodes. The
// caller (the server) decides which blocks are active and sends what came
// of a step; nothing else moves the world on.
//
// No lock of its own: the caller holds the server's environment lock
// around every call.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "utility.h"
#include "voxel.h"

class Environment;
class MapBlock;

struct SimulationSettings {
	// Water cannot climb up from below.
	bool disable_water_climb = true;
	// Milliseconds one water flow step may take; what is left flows at the
	// next.
	u32 water_flow_time_limit_ms = 50;
	// Seconds between object steps.
	f32 object_interval = 0.2f;
};

// What one step did, for the caller to send.
struct SimulationStepResult {
	// Blocks whose nodes water flow changed, and those whose light it
	// changed.
	std::map<v3s16, MapBlock *> modified_blocks;
	// The objects were stepped, by object_dtime seconds: their blocks'
	// objects are as new as they get until the next object step.
	bool objects_stepped = false;
	f32 object_dtime = 0;
};

class WorldSimulation
{
public:
	// env (and its map) must outlive the simulation.
	WorldSimulation(Environment &env, const SimulationSettings &settings);

	// The water nodes that may flow next: pressure updates add to them,
	// each flow step takes from them.
	ActiveNodes &activeWaterNodes() { return m_active_water_nodes; }

	// Water pressure over the nodes of block and the water bodies it
	// touches, as after the block was loaded or generated; the blocks it
	// changes are added to modified_blocks.
	void updateBlockWaterPressure(MapBlock *block, std::map<v3s16, MapBlock *> &modified_blocks);

	// One step of dtime seconds, in this order:
	// 1. the environment's step;
	// 2. water flow, once a quarter second has gathered since the last
	//    flow and some water is active (the time gathers on while none is,
	//    so that new water flows at the next step);
	// 3. the objects of the blocks active_blocks() names (each once, in its
	//    order; blocks not in memory are passed over), once object_interval
	//    seconds have gathered, by the seconds gathered, at daynight_ratio.
	//    active_blocks is called only then.
	SimulationStepResult step(float dtime, u32 daynight_ratio,
			const std::function<std::vector<v3s16>()> &active_blocks);

private:
	void flowWater(std::map<v3s16, MapBlock *> &modified_blocks);
	void stepObjects(const std::vector<v3s16> &blocks, f32 dtime, u32 daynight_ratio);

	Environment &m_env;
	const SimulationSettings m_settings;
	ActiveNodes m_active_water_nodes;
	float m_water_timer = 0;
	float m_object_timer = 0;
};
