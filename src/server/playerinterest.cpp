#include "playerinterest.h"

#include <algorithm>
#include <cstdlib>

u64 PlayerInterest::cellKey(s32 x, s32 y, s32 z)
{
	const u64 mask = (1u << 21) - 1;
	return ((u64)x & mask) | ((u64)y & mask) << 21 | ((u64)z & mask) << 42;
}

s32 PlayerInterest::cellOf(s32 block) const
{
	return block >= 0 ? block / m_cell : -((-block + m_cell - 1) / m_cell);
}

void PlayerInterest::build(const std::vector<PlayerPlace> &players, s16 distance)
{
	m_players = players;
	m_distance = std::max<s16>(distance, 0);
	m_cell = 2 * (s32)m_distance + 1;
	m_cells.clear();
	m_index_of_peer.clear();
	for (u32 i = 0; i < m_players.size(); i++) {
		const v3s16 b = m_players[i].block;
		m_cells[cellKey(cellOf(b.X), cellOf(b.Y), cellOf(b.Z))].push_back(i);
		m_index_of_peer.emplace(m_players[i].peer_id, i);
	}
}

void PlayerInterest::near(v3s16 block, std::vector<u32> &indices) const
{
	indices.clear();
	const s32 d = m_distance;
	for (s32 z = cellOf(block.Z - d); z <= cellOf(block.Z + d); z++)
		for (s32 y = cellOf(block.Y - d); y <= cellOf(block.Y + d); y++)
			for (s32 x = cellOf(block.X - d); x <= cellOf(block.X + d); x++) {
				auto it = m_cells.find(cellKey(x, y, z));
				if (it == m_cells.end())
					continue;
				for (u32 i : it->second) {
					const v3s16 b = m_players[i].block;
					if (std::abs(b.X - block.X) <= d && std::abs(b.Y - block.Y) <= d &&
							std::abs(b.Z - block.Z) <= d)
						indices.push_back(i);
				}
			}
	// Each cell's players are in ascending order: a crowd in one cell is
	// already sorted.
	if (!std::is_sorted(indices.begin(), indices.end()))
		std::sort(indices.begin(), indices.end());
}

s32 PlayerInterest::indexOf(u16 peer_id) const
{
	auto it = m_index_of_peer.find(peer_id);
	return it == m_index_of_peer.end() ? -1 : (s32)it->second;
}

void PlayerInterest::nearPlayerOf(u16 peer_id, std::vector<u32> &indices) const
{
	const s32 i = indexOf(peer_id);
	if (i < 0) {
		indices.clear();
		return;
	}
	near(m_players[i].block, indices);
}
