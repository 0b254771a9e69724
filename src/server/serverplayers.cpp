// Players by name: admitting or refusing a join, giving a returning player
// what its name has stored, and storing it again as it plays and leaves.
#include <sstream>

#include "playerdata.h"
#include "ratelimitedlog.h"
#include "server.h"
#include "settings.h"

// A name as a log line may show it: bytes outside printable ASCII, and
// the backslash and quote that would make it ambiguous, as \xNN.
static std::string printableName(const std::string &name)
{
	std::string text;
	for (unsigned char c : name) {
		if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
			text += (char)c;
			continue;
		}
		char escaped[5];
		snprintf(escaped, sizeof(escaped), "\\x%.2x", (unsigned int)c);
		text += escaped;
	}
	return text;
}

bool Server::admitJoin(u16 peer_id, const std::string &name, Player *player)
{
	auto session = m_sessions.find(peer_id);
	if (session != m_sessions.end()) {
		if (session->second.name == name)
			return true;
		// A new name is a new player: the old one keeps what it has.
		endSession(peer_id);
		player->inventory.getList("main")->clearItems();
		player->inventory.getList("craft")->clearItems();
		player->inventory.getList("craftresult")->clearItems();
		player->setPosition(startPosition());
		if (m_settings.play.creative_mode)
			fillCreativeInventory(player);
	}
	PlayerSession admitted;
	admitted.name = name;
	std::string reason = joinRefusal(peer_id, name);
	if (reason.empty())
		reason = startStoredPlayer(name, player, admitted.stored_inventory);
	if (!reason.empty()) {
		refuseJoin(peer_id, name, reason);
		return false;
	}
	m_sessions[peer_id] = admitted;
	return true;
}

std::string Server::joinRefusal(u16 peer_id, const std::string &name)
{
	std::optional<con::PeerStatus> peer = m_con.peerStatus(peer_id);
	if (peer && m_bans.isAddressBanned(peer->address.getAddress()))
		return "the address is banned";
	if (m_bans.isNameBanned(name))
		return "the name is banned";
	const u16 max_players = m_settings.max_players;
	if (max_players != 0 && m_sessions.size() >= max_players)
		return "the server is full (max_players " + std::to_string(max_players) + ")";
	if (name.empty())
		return "";
	for (const auto &session : m_sessions) {
		if (session.first != peer_id && session.second.name == name)
			return "the name is playing already";
	}
	return "";
}

std::string Server::startStoredPlayer(const std::string &name, Player *player,
		std::string &stored_inventory)
{
	if (name.empty())
		return "";
	std::string bytes;
	bool found;
	try {
		found = m_player_store.join(getServerMap().database(), name, bytes);
	} catch (std::exception &e) {
		return std::string("its stored data cannot be read now: ") + e.what();
	}
	PlayerData data;
	if (!found) {
		stored_inventory = playerDataOf(ServerRemotePlayer()).inventory;
		return "";
	}
	const bool creative = m_settings.play.creative_mode;
	if (!decodePlayerData(bytes, data) || !applyPlayerData(data, *player, !creative)) {
		m_player_store.leave(name);
		return "its stored data does not read";
	}
	stored_inventory = data.inventory;
	return "";
}

void Server::refuseJoin(u16 peer_id, const std::string &name, const std::string &reason)
{
	// Anyone can ask to join, so refusals are rate-limited lines.
	std::optional<con::PeerStatus> peer = m_con.peerStatus(peer_id);
	const std::string address = peer ? peer->address.text() : "";
	limitedLine("refused join", peer_id, dout_server)
			<< getTimestamp() << ": Server: Refused the join of \"" << printableName(name)
			<< "\" from " << address << ": " << reason;
	m_con.disconnectPeer(peer_id);
}

std::string Server::playerRecordOf(u16 peer_id, Player *player)
{
	PlayerData data = playerDataOf(*player);
	if (m_settings.play.creative_mode)
		data.inventory = m_sessions.at(peer_id).stored_inventory;
	return encodePlayerData(data);
}

void Server::endSession(u16 peer_id)
{
	auto session = m_sessions.find(peer_id);
	if (session == m_sessions.end())
		return;
	const std::string name = session->second.name;
	Player *player = m_env.getPlayer(peer_id);
	if (!name.empty() && player != nullptr) {
		m_player_store.keep(name, playerRecordOf(peer_id, player));
		m_player_store.leave(name);
		try {
			m_player_store.writeNow(getServerMap().database(), name);
		} catch (std::exception &e) {
			limitedLine("player stored later", 0, dout_server)
					<< getTimestamp() << ": Server: Player \"" << printableName(name)
					<< "\" is stored with the next map save: " << e.what();
		}
	}
	m_sessions.erase(session);
}

void Server::keepPlayingPlayers()
{
	for (const auto &session : m_sessions) {
		Player *player = m_env.getPlayer(session.first);
		if (!session.second.name.empty() && player != nullptr)
			m_player_store.keep(session.second.name, playerRecordOf(session.first, player));
	}
}

/*
	Bans
*/

bool Server::ban(const std::string &entry, std::string &error)
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	const bool kept = m_bans.add(entry, error);
	for (const auto &client : m_clients) {
		const u16 peer_id = client.first;
		std::optional<con::PeerStatus> peer = m_con.peerStatus(peer_id);
		Player *player = m_env.getPlayer(peer_id);
		const bool address_banned =
				peer && m_bans.isAddressBanned(peer->address.getAddress());
		const bool name_banned = player != nullptr && m_bans.isNameBanned(player->getName());
		if (address_banned || name_banned)
			m_kicked_peers.push_back(peer_id);
	}
	return kept;
}

bool Server::unban(const std::string &entry, std::string &error)
{
	MutexAutoLock lock(m_env_mutex);
	return m_bans.remove(entry, error);
}

std::vector<std::string> Server::bans()
{
	MutexAutoLock lock(m_env_mutex);
	return m_bans.entries();
}
