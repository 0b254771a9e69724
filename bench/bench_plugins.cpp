// What plugins cost a dig: a dig and the placement that puts the node back,
// played by the rules of play with no plugin host, with a plugin whose
// on_dig and on_place hooks return nothing, and with the shipped protect
// plugin (the player listed, so allowed; and not listed, so refused). And
// one hook call alone, beside the same call with no hook registered.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "benchmap.h"
#include "environment.h"
#include "inventory.h"
#include "playrules.h"
#include "pluginhost.h"

namespace
{

// A world that only answers what the protect plugin asks.
class QuietWorld : public PluginWorld
{
public:
	bool getNode(v3s16, u8 &) override { return false; }
	bool setNode(v3s16, u8) override { return false; }
	bool chatSend(const std::string &, const std::string &) override { return true; }
	void chatSendAll(const std::string &) override {}
	std::vector<PluginPlayer> players() override { return {}; }
	std::map<std::string, std::string> *storageOf(const std::string &plugin,
			std::string &) override
	{
		return &storage[plugin];
	}
	void storageChanged(const std::string &) override {}

	std::map<std::string, std::map<std::string, std::string>> storage;
};

// A folder of its own with one plugin whose hooks return nothing; removed
// when it goes.
class EmptyHookPlugins
{
public:
	EmptyHookPlugins()
	{
		m_dir = std::filesystem::temp_directory_path() /
			("stonewick-bench-" + std::to_string(getpid()));
		std::filesystem::create_directories(m_dir / "hooks");
		std::ofstream(m_dir / "hooks" / "init.lua")
				<< "stonewick.on_dig(function() end)\nstonewick.on_place(function() end)\n";
	}
	~EmptyHookPlugins() { std::filesystem::remove_all(m_dir); }
	std::string path() const { return m_dir.string(); }

private:
	std::filesystem::path m_dir;
};

enum Plugins { NO_HOST, EMPTY_HOOKS, PROTECT_ALLOWED, PROTECT_REFUSED };

const char *labelOf(Plugins plugins)
{
	switch (plugins) {
	case NO_HOST:
		return "no plugin";
	case EMPTY_HOOKS:
		return "hooks that return nothing";
	case PROTECT_ALLOWED:
		return "protect, player listed";
	case PROTECT_REFUSED:
		return "protect, player refused";
	}
	return "";
}

// A 3 x 3-block floor of stone under air, lit.
Map *buildFloor()
{
	BenchMap *map = new BenchMap();
	std::map<v3s16, MapBlock *> blocks;
	for (s16 bz = -1; bz <= 1; bz++)
		for (s16 bx = -1; bx <= 1; bx++)
			for (s16 by = -1; by <= 1; by++) {
				MapBlock *block = map->emergeSector(v2s16(bx, bz))->createBlankBlock(by);
				for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
					for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
						for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
							block->setNode(v3s16(x, y, z),
									MapNode(by < 0 ? CONTENT_STONE
										       : CONTENT_AIR));
				blocks[block->getPos()] = block;
			}
	std::map<v3s16, MapBlock *> modified;
	map->updateLighting(blocks, modified);
	return map;
}

void BM_DigAndPlaceBack(benchmark::State &state)
{
	const Plugins plugins = (Plugins)state.range(0);
	Environment env(buildFloor(), dummyout);
	std::map<v3s16, u8> flow_active_nodes;
	QuietWorld world;
	PluginHost host(world, dummyout, dummyout);
	EmptyHookPlugins empty_hooks;
	if (plugins == EMPTY_HOOKS)
		host.load(empty_hooks.path());
	if (plugins == PROTECT_ALLOWED || plugins == PROTECT_REFUSED) {
		if (plugins == PROTECT_ALLOWED)
			world.storage["protect"]["name:Alice"] = "yes";
		host.load(STONEWICK_SOURCE_DIR "/plugins");
	}
	PlayRules rules(env, flow_active_nodes, PlaySettings(),
			plugins == NO_HOST ? nullptr : &host);
	ServerRemotePlayer player;
	player.updateName("Alice");
	// The top stone node, near the spawn.
	const v3s16 stone(3, -1, 3), above(3, 0, 3);
	u64 refused = 0;
	for (auto _ : state) {
		PlayOutcome dug = rules.clickGround(
				player, {toserver::GROUND_DIGGING_COMPLETED, stone, above, 0});
		PlayOutcome placed =
				rules.clickGround(player, {toserver::GROUND_PLACE, stone - v3s16(0, 1, 0), stone, 0});
		refused += dug.restored_for_actor.size();
		benchmark::DoNotOptimize(placed.added_nodes.size());
	}
	state.counters["refused_digs"] = (double)refused / state.iterations();
	state.SetLabel(labelOf(plugins));
}
BENCHMARK(BM_DigAndPlaceBack)
		->Arg(NO_HOST)->Arg(EMPTY_HOOKS)->Arg(PROTECT_ALLOWED)->Arg(PROTECT_REFUSED)
		->Unit(benchmark::kMicrosecond);

// One mayDig: with a host that has no plugin, and with one empty hook.
void BM_DigHookCall(benchmark::State &state)
{
	QuietWorld world;
	PluginHost host(world, dummyout, dummyout);
	EmptyHookPlugins empty_hooks;
	if (state.range(0) != 0)
		host.load(empty_hooks.path());
	ServerRemotePlayer player;
	player.updateName("Alice");
	for (auto _ : state)
		benchmark::DoNotOptimize(host.mayDig(player, v3s16(1, 2, 3), CONTENT_STONE));
	state.SetLabel(state.range(0) != 0 ? "one hook that returns nothing" : "no plugin");
}
BENCHMARK(BM_DigHookCall)->Arg(0)->Arg(1);

} // namespace
