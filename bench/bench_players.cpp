// What keeping players by name costs. A map save with 100 players online,
// each of whom moved since the last save, beside the same save without
// players (both with 10 changed blocks), as the server does it: every
// player's record is made and compared with the stored one, and the changed
// ones go into the save's group. And the server's side of a join: a
// returning name (its record read, checked and given to the player) beside
// a new one (one look-up that finds nothing). In files and SQLite.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchdir.h"
#include "defaultsettings.h"
#include "map.h"
#include "mapdatabase.h"
#include "player.h"
#include "playerdata.h"
#include "playerstore.h"
#include "settings.h"

namespace
{

const char *const BACKENDS[] = {"files", "sqlite3"};
constexpr int PLAYERS = 100;
constexpr int CHANGED_BLOCKS = 10;

std::string nameOf(int i)
{
	return "Player" + std::to_string(i);
}

// A player carrying what a player who has played a while carries.
std::unique_ptr<Player> playingPlayer(int i)
{
	auto player = std::make_unique<ServerRemotePlayer>();
	player->updateName(nameOf(i).c_str());
	player->setPosition(v3f(i * 10.0f, 150, -i * 10.0f));
	InventoryList *main = player->inventory.getList("main");
	main->addItem(new ToolItem("STPick", 1200));
	for (u8 content = 0; content < 8; content++)
		main->addItem(new MaterialItem(content, 40 + content));
	player->inventory.getList("craft")->addItem(new CraftItem("Stick", 3));
	return player;
}

// A saved world of 5 x 5 generated blocks in backend, with PLAYERS stored
// players.
class PlayersWorld
{
public:
	explicit PlayersWorld(const char *backend)
	{
		set_default_settings();
		storage.backend = backend;
		std::ostringstream log;
		map = std::make_unique<ServerMap>(dir.mapPath(),
				openMapDatabase(dir.mapPath(), storage, log), hmParamsFromSettings(g_settings),
				mapParamsFromSettings(g_settings));
		BlockMap changed, lighting;
		for (s16 x = -2; x <= 2; x++)
			for (s16 z = -2; z <= 2; z++)
				blocks.push_back(map->emergeBlock(v3s16(x, 0, z), false, changed, lighting));
		for (int i = 0; i < PLAYERS; i++) {
			players.push_back(playingPlayer(i));
			map->database().savePlayer(nameOf(i), encodePlayerData(playerDataOf(*players.back())));
		}
		map->save(false);
	}

	BenchDir dir;
	MapStorageSettings storage;
	std::unique_ptr<ServerMap> map;
	std::vector<MapBlock *> blocks;
	std::vector<std::unique_ptr<Player>> players;
};

// Arguments: the backend, and whether the save stores the players.
void BM_SaveWithPlayersOnline(benchmark::State &state)
{
	PlayersWorld world(BACKENDS[state.range(0)]);
	const bool with_players = state.range(1) != 0;
	PlayerStore store;
	if (with_players) {
		world.map->setSavedWithMap(&store);
		std::string bytes;
		for (int i = 0; i < PLAYERS; i++)
			store.join(world.map->database(), nameOf(i), bytes);
	}
	f32 step = 0;
	for (auto _ : state) {
		step += 1;
		for (int i = 0; i < CHANGED_BLOCKS; i++)
			world.blocks[i]->setChangedFlag();
		if (with_players) {
			for (int i = 0; i < PLAYERS; i++) {
				Player &player = *world.players[i];
				player.setPosition(v3f(i * 10.0f + step, 150, -i * 10.0f));
				store.keep(nameOf(i), encodePlayerData(playerDataOf(player)));
			}
		}
		world.map->save(true);
	}
	state.SetLabel(std::string(BACKENDS[state.range(0)]) +
			(with_players ? ", 100 players stored" : ", no players"));
	world.map->setSavedWithMap(nullptr);
}
BENCHMARK(BM_SaveWithPlayersOnline)
		->ArgsProduct({{0, 1}, {0, 1}})
		->Unit(benchmark::kMillisecond)
		->MinTime(2.0);

// Arguments: the backend, and whether the name returns.
void BM_JoinServerSide(benchmark::State &state)
{
	PlayersWorld world(BACKENDS[state.range(0)]);
	const bool returning = state.range(1) != 0;
	PlayerStore store;
	int i = 0;
	for (auto _ : state) {
		const std::string name = returning ? nameOf(i % PLAYERS) : "Newcomer" + std::to_string(i);
		i++;
		ServerRemotePlayer player;
		std::string bytes;
		PlayerData data;
		if (store.join(world.map->database(), name, bytes)) {
			if (!decodePlayerData(bytes, data) || !applyPlayerData(data, player, true))
				state.SkipWithError("a stored player does not read");
		} else {
			benchmark::DoNotOptimize(playerDataOf(ServerRemotePlayer()).inventory);
		}
		store.leave(name);
		benchmark::DoNotOptimize(player.getPosition());
	}
	state.SetLabel(std::string(BACKENDS[state.range(0)]) +
			(returning ? ", returning name" : ", new name"));
}
BENCHMARK(BM_JoinServerSide)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
