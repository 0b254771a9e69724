// The world as the server simulates it: the map and the players, advanced
// in time by step(). The environment has no lock of its own: the server
// holds its environment lock around every call.
#pragma once

#include "counter.h"
#include "utility.h"

#include <list>
#include <vector>
#include <unordered_map>
#include <ostream>

class Map;
class MapBlock;
struct MapNode;
class Player;

class Environment
{
public:
	// Takes ownership of map (let go with its drop()); no players, day-night
	// ratio 0. dout receives the environment's log lines.
	Environment(Map *map, std::ostream &dout);
	// Deletes every player, then drops the map (which saves a server map).
	~Environment();
	Environment(const Environment &) = delete;
	Environment &operator=(const Environment &) = delete;

	// Takes ownership and appends the player. A player with the same peer_id
	// already present is a program error.
	void addPlayer(Player *player);
	// Deletes every player with that peer_id; none is not an error.
	void removePlayer(u16 peer_id);
	// The first player with that peer_id, or null.
	Player *getPlayer(u16 peer_id);
	// The players in order of addition; they stay owned by the environment.
	std::list<Player *> getPlayers();
	// How many players there are; the one call any thread may make without
	// the environment lock.
	u32 playerCount() const { return (u32)m_player_count.get(); }
	Map *getMap() { return m_map; }
	// "Players in environment:", then a line per player with its peer id.
	void printPlayers(std::ostream &os);

	// Daylight in thousandths (0 night, 1000 day) for the players' light.
	void setDayNightRatio(u32 ratio) { m_daynight_ratio = ratio; }
	u32 getDayNightRatio() const { return m_daynight_ratio; }

	// Ages the map's sectors, then moves the players in slices short enough
	// that none covers more than one world unit in a slice (at most 0.01 s,
	// dtime cut to 0.5 s, at least one slice). Per slice and player: the
	// player's light from the node at its head, and grass under its feet
	// turned into grass with footsteps. Nodes not in memory are skipped.
	// A player's move must not add or remove blocks: each player's blocks
	// are looked up once per step and block position (see KnownBlock).
	void step(float dtime);

private:
	// The block at pos as a player's lookup found it earlier in the step.
	// Within a step only the step changes the map, and only nodes in
	// blocks that are there, so a block found (or found missing) stays so,
	// and its sector's usage timer stays reset: the step's clock does not
	// move on. A crowd's slices then cost one lookup per player and block,
	// not one per slice.
	struct KnownBlock {
		bool known = false;
		v3s16 pos;
		MapBlock *block = nullptr;
	};
	struct PlayerBlocks {
		KnownBlock head;
		KnownBlock below;
	};
	// The node at p into n, as Map::tryGetNode, through known.
	bool tryGetNode(v3s16 p, MapNode &n, KnownBlock &known);
	void updatePlayerLight(Player *player, KnownBlock &head);
	void stepOnGrass(Player *player, KnownBlock &below);

	Map *m_map;
	std::list<Player *> m_players;
	// One per player, in their order, for the step under way.
	std::vector<PlayerBlocks> m_step_blocks;
	// The same players by peer id: a message's player is found in one step
	// however many play.
	std::unordered_map<u16, Player *> m_player_of_peer;
	// The size of m_players, kept for readers without the lock.
	Gauge m_player_count;
	[[maybe_unused]] std::ostream &m_dout;
	u32 m_daynight_ratio;
};
