// The world's simulation step held to a seeded recording: a neighbourhood
// generated from a seed, with water that flows, rats that run and players
// that walk on grass, stepped a few hundred times. The digest was taken from
// the step as the server ran it before its parts came together here; any
// change of what the step does, of the order of its random draws or of its
// timing shows as another digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "digest.h"
#include "environment.h"
#include "mapblock.h"
#include "mapblockobject.h"
#include "maptesthelpers.h"
#include "player.h"
#include "scratchdir.h"
#include "settings.h"
#include "worldsimulation.h"

namespace
{
std::ostringstream quiet;

struct SimulationCase {
	const char *name;
	bool endless_water;
	bool disable_water_climb;
	unsigned seed;
	u64 digest;
};

// The blocks the server would call active: around the two players.
std::vector<v3s16> activeBlocks()
{
	std::vector<v3s16> blocks;
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			blocks.push_back(v3s16(x, y, 0));
	return blocks;
}

// Digs the solid node under the first water node (in block and node order)
// that stands on one, and settles the pressure around it as digging does;
// false when there is none.
bool digUnderWater(ServerMap &map, ActiveNodes &active_nodes)
{
	for (auto &entry : map.getLoadedBlocks()) {
		const v3s16 origin = entry.first * MAP_BLOCKSIZE;
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 1; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
					const v3s16 p = origin + v3s16(x, y, z);
					const u8 above = entry.second->getNode(v3s16(x, y, z)).d;
					const u8 below = entry.second->getNode(v3s16(x, y - 1, z)).d;
					if ((above != CONTENT_WATER && above != CONTENT_OCEAN) ||
							!content_diggable(below))
						continue;
					map.setNode(p - v3s16(0, 1, 0), MapNode(CONTENT_AIR));
					MapVoxelManipulator v(&map);
					VoxelArea area(p - v3s16(1, 2, 1), p + v3s16(1, 0, 1));
					v.updateAreaWaterPressure(area, active_nodes);
					std::map<v3s16, MapBlock *> modified;
					v.blitBack(modified);
					return true;
				}
	}
	return false;
}

struct SimulationRun {
	u64 digest = 0;
	size_t water_steps = 0;
	size_t object_steps = 0;
	size_t rats_left = 0;
	size_t digs = 0;
};

SimulationRun runSimulation(const std::string &path, const SimulationCase &c)
{
	resetMapSettings();
	srand(c.seed);
	MapParams params;
	params.endless_water = c.endless_water;
	ServerMap *map = new ServerMap(path, hmParamsFromSettings(g_settings), params);
	Environment env(map, quiet);
	// Time enough for every flow step even on a slow machine: a step cut
	// short would make the recording depend on the machine's speed.
	WorldSimulation simulation(env, SimulationSettings{c.disable_water_climb, 10000, 0.2f});

	// The neighbourhood, with the emerge thread's water step for each block.
	Digest d;
	for (s16 x = -2; x <= 2; x++)
		for (s16 z = -2; z <= 2; z++)
			for (s16 y = -2; y <= 2; y++) {
				std::map<v3s16, MapBlock *> changed, lighting, modified;
				MapBlock *block = map->emergeBlock(v3s16(x, y, z), false, changed, lighting);
				simulation.updateBlockWaterPressure(block, modified);
				for (auto &entry : changed)
					simulation.updateBlockWaterPressure(entry.second, modified);
			}
	for (const auto &entry : simulation.activeWaterNodes())
		d.add(entry.first);

	for (int i = 0; i < 2; i++) {
		Player *player = new ServerRemotePlayer();
		player->peer_id = (u16)(2 + i);
		const f32 ground = map->getGroundHeight(v2s16(3 * i, 0), false);
		player->setPosition(v3f(3 * i * BS, BS * (ground + 1), 0));
		env.addPlayer(player);
	}
	for (const v3s16 &p : activeBlocks()) {
		MapBlock *block = map->getBlockNoCreateNoEx(p);
		for (int i = 0; i < 3; i++)
			block->m_objects.add(std::make_unique<RatObject>(
					nullptr, -1, v3f(BS * (4 + 4 * i), BS * 8, BS * (3 + 3 * i))));
	}

	SimulationRun run;
	for (int i = 0; i < 300; i++) {
		// The pass lengths of a server under load: uneven.
		const float dtime = 0.01f + 0.01f * (i % 7);
		if (i % 25 == 0)
			run.digs += digUnderWater(*map, simulation.activeWaterNodes()) ? 1 : 0;
		SimulationStepResult result = simulation.step(dtime, 1000, activeBlocks);
		std::vector<v3s16> modified;
		for (const auto &entry : result.modified_blocks)
			modified.push_back(entry.first);
		d.add(modified);
		run.water_steps += modified.empty() ? 0 : 1;
		u8 stepped = result.objects_stepped;
		d.add(&stepped, 1);
		d.add(&result.object_dtime, sizeof(result.object_dtime));
		run.object_steps += stepped;
	}
	for (Player *player : env.getPlayers()) {
		const v3f pos = player->getPosition();
		d.add(&pos, sizeof(pos));
	}
	for (auto &entry : map->getLoadedBlocks()) {
		d.add(blockBytes(entry.second));
		run.rats_left += entry.second->m_objects.getCount();
	}
	for (const auto &entry : simulation.activeWaterNodes())
		d.add(entry.first);
	const int next_draw = rand();
	d.add(&next_draw, sizeof(next_draw));
	run.digest = d.value;
	return run;
}

// Water that is not ocean is searched to its whole depth and flows to and
// fro for as long as it may: the ocean alone is recorded.
const SimulationCase simulation_cases[] = {
	{"ocean", true, false, 7, 0x2778eae305680836ull},
};
} // namespace

TEST(WorldSimulation, SeededStepsAreWhatTheyAlwaysWere)
{
	for (const SimulationCase &c : simulation_cases) {
		SCOPED_TRACE(c.name);
		ScratchDir dir;
		const SimulationRun run = runSimulation(dir.path() + "/map", c);
		EXPECT_EQ(run.digs, 12u);
		EXPECT_GT(run.water_steps, 5u) << "the seed was chosen to give flowing water";
		EXPECT_GE(run.object_steps, 20u);
		EXPECT_GT(run.rats_left, 0u);
		EXPECT_EQ(run.digest, c.digest) << std::hex << run.digest;
	}
}
