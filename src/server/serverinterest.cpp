// Which players each client hears of: its player list (TOCLIENT_PLAYERINFO),
// sent when the set of players near it changes, and the players' part of
// its object data. Each player's record is encoded at most once per pass,
// however many clients hear of that player.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "protocol.h"
#include "server.h"

namespace
{
// Player record of the object message: each value times 100, truncated.
toclient::ObjectData::Player objectRecordOf(Player *player)
{
	toclient::ObjectData::Player record;
	record.peer_id = player->peer_id;
	v3f pos = player->getPosition() * 100;
	v3f speed = player->m_speed * 100;
	record.position_x100 = v3s32((s32)pos.X, (s32)pos.Y, (s32)pos.Z);
	record.speed_x100 = v3s32((s32)speed.X, (s32)speed.Y, (s32)speed.Z);
	record.pitch_x100 = (s32)(player->m_pitch * 100);
	record.yaw_x100 = (s32)(player->getYaw() * 100);
	return record;
}

toclient::PlayerList::Entry listRecordOf(Player *player)
{
	return toclient::PlayerList::Entry{player->peer_id, player->getName()};
}
} // namespace

// The players of one pass with their records, each encoded when first
// asked for (a record is never empty).
class Server::PlayerRecords
{
public:
	PlayerRecords(std::vector<Player *> players, std::vector<bool> joined)
		: m_players(std::move(players)), m_joined(std::move(joined)),
		  m_list(m_players.size()), m_object(m_players.size())
	{
	}
	const std::vector<Player *> &players() const { return m_players; }
	// Whether the player's client has joined (TOSERVER_INIT2).
	bool joined(u32 i) const { return m_joined[i]; }
	std::vector<const std::string *> listRecords(const std::vector<u32> &indices)
	{
		return of(indices, m_list, listRecordOf);
	}
	std::vector<const std::string *> objectRecords(const std::vector<u32> &indices)
	{
		return of(indices, m_object, objectRecordOf);
	}

private:
	template <typename Record>
	std::vector<const std::string *> of(const std::vector<u32> &indices,
			std::vector<std::string> &cache, Record (*record_of)(Player *))
	{
		std::vector<const std::string *> records;
		records.reserve(indices.size());
		for (u32 i : indices) {
			if (cache[i].empty())
				cache[i] = toclient::encodeRecord(record_of(m_players[i]));
			records.push_back(&cache[i]);
		}
		return records;
	}

	std::vector<Player *> m_players;
	std::vector<bool> m_joined;
	std::vector<std::string> m_list;
	std::vector<std::string> m_object;
};

Server::PlayerRecords Server::buildPlayerInterest()
{
	std::list<Player *> listed = m_env.getPlayers();
	std::vector<PlayerPlace> places;
	places.reserve(listed.size());
	std::vector<bool> joined;
	joined.reserve(listed.size());
	for (Player *player : listed) {
		places.push_back({player->peer_id, getNodeBlockPos(floatToInt(player->getPosition()))});
		auto client = m_clients.find(player->peer_id);
		joined.push_back(client != m_clients.end() &&
				 client->second->serialization_version != SER_FMT_VER_INVALID);
	}
	m_interest.build(places, m_settings.player_transfer_distance);
	return PlayerRecords(std::vector<Player *>(listed.begin(), listed.end()), std::move(joined));
}

// The joined players among ids, in their order.
static std::vector<u16> joinedAmong(const std::vector<u16> &ids, const PlayerInterest &interest,
		const std::function<bool(u32)> &joined)
{
	std::vector<u16> result;
	for (u16 id : ids) {
		const s32 i = interest.indexOf(id);
		if (i >= 0 && joined((u32)i))
			result.push_back(id);
	}
	return result;
}

bool Server::sendPlayerList(u16 peer_id, RemoteClient *client, PlayerRecords &records,
		ListChange change)
{
	std::vector<u32> near;
	m_interest.nearPlayerOf(peer_id, near);
	std::vector<u16> heard;
	bool named = false;
	for (u32 i : near) {
		const u16 id = records.players()[i]->peer_id;
		heard.push_back(id);
		named = named ||
			std::find(m_players_named.begin(), m_players_named.end(), id) != m_players_named.end();
	}
	bool send = change == ListChange::ALWAYS || named || aPlayerLeftNear(peer_id);
	if (change == ListChange::ANY_PLAYER)
		send = send || heard != client->players_heard;
	// The same players heard are the same joined players heard.
	if (change == ListChange::JOINED_PLAYER && !send && heard != client->players_heard) {
		auto joined = [&](u32 i) { return records.joined(i); };
		send = joinedAmong(heard, m_interest, joined) !=
		       joinedAmong(client->players_heard, m_interest, joined);
	}
	if (!send)
		return false;
	client->players_heard = std::move(heard);
	sendToPeer(peer_id, 0, toclient::encodePlayerList(records.listRecords(near)), true);
	return true;
}

bool Server::aPlayerLeftNear(u16 peer_id) const
{
	const s32 own = m_interest.indexOf(peer_id);
	if (own < 0)
		return false;
	const v3s16 block = m_interest.players()[own].block;
	const s16 d = m_interest.distance();
	for (const PlayerPlace &left : m_players_left) {
		const v3s16 offset = left.block - block;
		if (std::abs(offset.X) <= d && std::abs(offset.Y) <= d && std::abs(offset.Z) <= d)
			return true;
	}
	return false;
}

void Server::sendPlayerListTo(u16 peer_id, RemoteClient *client)
{
	PlayerRecords records = buildPlayerInterest();
	sendPlayerList(peer_id, client, records, ListChange::ALWAYS);
}

void Server::sendPlayerLists(PlayerRecords &records, ListChange change)
{
	for (auto &entry : m_clients) {
		if (entry.second->initAnswered())
			sendPlayerList(entry.first, entry.second.get(), records, change);
	}
	m_players_named.clear();
	m_players_left.clear();
	m_player_list_changed = false;
}

void Server::sendPlayerInfos()
{
	DSTACK(__PRETTY_FUNCTION__);
	PlayerRecords records = buildPlayerInterest();
	sendPlayerLists(records, ListChange::ANY_PLAYER);
}

void Server::sendObjectData()
{
	DSTACK(__PRETTY_FUNCTION__);
	// The sets of players near each client as of now, their lists first
	// where players that joined came near or went away. (Peers that have
	// not joined stand where they arrived; their coming changes no list by
	// itself, as a flood of them must cost the clients nothing.)
	PlayerRecords records = buildPlayerInterest();
	sendPlayerLists(records, m_player_list_changed ? ListChange::ANY_PLAYER
						       : ListChange::JOINED_PLAYER);
	std::vector<u32> near;
	for (auto &entry : m_clients) {
		RemoteClient *client = entry.second.get();
		if (client->serialization_version == SER_FMT_VER_INVALID)
			continue;
		m_interest.nearPlayerOf(entry.first, near);
		const std::string message =
				client->objectDataMessage(m_env, records.objectRecords(near));
		if (!message.empty())
			sendToPeer(entry.first, 0, message, false);
	}
}
