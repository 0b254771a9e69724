#include "environment.h"

#include "map.h"
#include "mapnode.h"
#include "player.h"

Environment::Environment(Map *map, std::ostream &dout)
	: m_map(map), m_dout(dout), m_daynight_ratio(0)
{
}

Environment::~Environment()
{
	for (Player *player : m_players)
		delete player;
	m_players.clear();
	m_map->drop();
}

void Environment::addPlayer(Player *player)
{
	DSTACK(__PRETTY_FUNCTION__);
	ASSERT(getPlayer(player->peer_id) == __null);
	m_players.push_back(player);
	m_player_of_peer[player->peer_id] = player;
	m_player_count.set((int64_t)m_players.size());
}

void Environment::removePlayer(u16 peer_id)
{
	DSTACK(__PRETTY_FUNCTION__);
	m_player_of_peer.erase(peer_id);
	for (auto it = m_players.begin(); it != m_players.end();) {
		if ((*it)->peer_id == peer_id) {
			delete *it;
			it = m_players.erase(it);
		} else {
			++it;
		}
	}
	m_player_count.set((int64_t)m_players.size());
}

Player *Environment::getPlayer(u16 peer_id)
{
	auto it = m_player_of_peer.find(peer_id);
	return it == m_player_of_peer.end() ? nullptr : it->second;
}

std::list<Player *> Environment::getPlayers()
{
	return m_players;
}

void Environment::printPlayers(std::ostream &os)
{
	os << "Players in environment:" << std::endl;
	for (Player *player : m_players)
		os << "Player peer_id=" << player->peer_id << std::endl;
}

void Environment::step(float dtime)
{
	DSTACK(__PRETTY_FUNCTION__);

	m_map->timerUpdate(dtime);

	f32 maximum_speed = 0.001f;
	for (Player *player : m_players) {
		f32 speed = player->m_speed.getLength();
		if (speed > maximum_speed)
			maximum_speed = speed;
	}
	f32 slice = 1.0f / maximum_speed;
	if (slice > 0.01f)
		slice = 0.01f;

	f32 remaining = dtime < 0.5f ? dtime : 0.5f;
	m_step_blocks.assign(m_players.size(), PlayerBlocks());
	do {
		f32 dt = remaining < slice ? remaining : slice;
		size_t i = 0;
		for (Player *player : m_players) {
			PlayerBlocks &blocks = m_step_blocks[i++];
			player->move(dt, *m_map);
			updatePlayerLight(player, blocks.head);
			stepOnGrass(player, blocks.below);
		}
		remaining -= dt;
	} while (remaining > 0.001f);
}

bool Environment::tryGetNode(v3s16 p, MapNode &n, KnownBlock &known)
{
	const v3s16 blockpos = getNodeBlockPos(p);
	if (!known.known || known.pos != blockpos) {
		known.known = true;
		known.pos = blockpos;
		known.block = m_map->getBlockNoCreateNoEx(blockpos);
	}
	return known.block != nullptr && known.block->tryGetNode(p - blockpos * MAP_BLOCKSIZE, n);
}

void Environment::updatePlayerLight(Player *player, KnownBlock &head)
{
	v3s16 p = floatToInt(player->getPosition() + v3f(0, 2, 0));
	MapNode n;
	const u8 light = tryGetNode(p, n, head) ? n.getLightBlend(m_daynight_ratio) : LIGHT_MAX;
	player->updateLight(light);
}

void Environment::stepOnGrass(Player *player, KnownBlock &below)
{
	v3s16 p = floatToInt(player->getPosition() + v3f(0, -2, 0));
	MapNode n;
	if (tryGetNode(p, n, below) && n.d == CONTENT_GRASS) {
		n.d = CONTENT_GRASS_FOOTSTEPS;
		below.block->setNode(p - below.pos * MAP_BLOCKSIZE, n);
	}
}
