#include "worldsimulation.h"

#include <unordered_set>

#include "environment.h"
#include "map.h"
#include "mapblock.h"

// Seconds between water flow steps.
static const float WATER_FLOW_INTERVAL = 0.25f;

WorldSimulation::WorldSimulation(Environment &env, const SimulationSettings &settings)
	: m_env(env), m_settings(settings)
{
}

void WorldSimulation::updateBlockWaterPressure(MapBlock *block,
		std::map<v3s16, MapBlock *> &modified_blocks)
{
	::updateBlockWaterPressure(m_env.getMap(), block->getPos(), m_active_water_nodes,
			m_settings.disable_water_climb, modified_blocks);
}

SimulationStepResult WorldSimulation::step(float dtime, u32 daynight_ratio,
		const std::function<std::vector<v3s16>()> &active_blocks)
{
	SimulationStepResult result;
	m_env.step(dtime);

	m_water_timer += dtime;
	if (m_water_timer >= WATER_FLOW_INTERVAL && !m_active_water_nodes.empty()) {
		m_water_timer = 0;
		flowWater(result.modified_blocks);
	}

	m_object_timer += dtime;
	if (m_object_timer >= m_settings.object_interval) {
		stepObjects(active_blocks(), m_object_timer, daynight_ratio);
		result.objects_stepped = true;
		result.object_dtime = m_object_timer;
		m_object_timer = 0;
	}
	return result;
}

void WorldSimulation::flowWater(std::map<v3s16, MapBlock *> &modified_blocks)
{
	Map &map = *m_env.getMap();
	MapVoxelManipulator v(&map);
	v.m_disable_water_climb = m_settings.disable_water_climb;
	v.flowWater(m_active_water_nodes, 0, false, m_settings.water_flow_time_limit_ms);
	v.blitBack(modified_blocks);
	std::map<v3s16, MapBlock *> lighting_modified_blocks;
	map.updateLighting(modified_blocks, lighting_modified_blocks);
	for (auto &entry : lighting_modified_blocks)
		modified_blocks[entry.first] = entry.second;
}

void WorldSimulation::stepObjects(const std::vector<v3s16> &blocks, f32 dtime,
		u32 daynight_ratio)
{
	Map &map = *m_env.getMap();
	std::unordered_set<u64> stepped;
	for (const v3s16 &p : blocks) {
		const u64 key = (u64)(u16)p.X | (u64)(u16)p.Y << 16 | (u64)(u16)p.Z << 32;
		if (!stepped.insert(key).second)
			continue;
		MapBlock *block = map.getBlockNoCreateNoEx(p);
		if (block == nullptr)
			continue;
		block->stepObjects(dtime, true, daynight_ratio);
		block->setChangedFlag();
	}
}
