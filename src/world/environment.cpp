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
	do {
		f32 dt = remaining < slice ? remaining : slice;
		for (Player *player : m_players) {
			player->move(dt, *m_map);
			updatePlayerLight(player);
			stepOnGrass(player);
		}
		remaining -= dt;
	} while (remaining > 0.001f);
}

void Environment::updatePlayerLight(Player *player)
{
	v3s16 head = floatToInt(player->getPosition() + v3f(0, 2, 0));
	MapNode n;
	const u8 light = m_map->tryGetNode(head, n) ? n.getLightBlend(m_daynight_ratio) : LIGHT_MAX;
	player->updateLight(light);
}

void Environment::stepOnGrass(Player *player)
{
	v3s16 below = floatToInt(player->getPosition() + v3f(0, -2, 0));
	MapNode n;
	if (m_map->tryGetNode(below, n) && n.d == CONTENT_GRASS) {
		n.d = CONTENT_GRASS_FOOTSTEPS;
		m_map->setNode(below, n);
	}
}
