// Which players a client hears of: the players whose block lies within a
// distance of blocks (on every axis) of the block its own player stands
// in, its own player always among them. Built once per pass from every
// player's place, then asked once per client; a grid of cells a distance
// wide makes each question cost what lies near, not what the world holds.
#pragma once

#include <unordered_map>
#include <vector>

#include "utility.h"

// Where one player stands, in the environment's order of players.
struct PlayerPlace {
	u16 peer_id = 0;
	v3s16 block;
};

class PlayerInterest
{
public:
	// Replaces what was built before. distance below 0 counts as 0.
	void build(const std::vector<PlayerPlace> &players, s16 distance);

	// The indices into players() of the players within the distance of
	// block, in ascending order (the environment's order).
	void near(v3s16 block, std::vector<u32> &indices) const;
	// Of the players near the player of peer_id, as near(); none when that
	// peer has no player.
	void nearPlayerOf(u16 peer_id, std::vector<u32> &indices) const;

	const std::vector<PlayerPlace> &players() const { return m_players; }
	// The index of the player of peer_id, or -1.
	s32 indexOf(u16 peer_id) const;
	s16 distance() const { return m_distance; }

private:
	static u64 cellKey(s32 x, s32 y, s32 z);
	s32 cellOf(s32 block) const;

	std::vector<PlayerPlace> m_players;
	s16 m_distance = 0;
	// Edge of a cell in blocks: the width of a question (twice the
	// distance and one), so that it looks at no more than two cells on
	// each axis.
	s32 m_cell = 1;
	std::unordered_map<u64, std::vector<u32>> m_cells;
	std::unordered_map<u16, u32> m_index_of_peer;
};
