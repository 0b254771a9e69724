// What the operator asks of a running server: the status figures and
// metrics, a chat line from the server, an immediate save and kicking a
// player. Called from the console and metrics threads.
#include "server.h"

#include <cstring>

#include "player.h"

// A chat message holds its length in 16 bits.
static const size_t CHAT_MESSAGE_MAX_CHARS = 0xffff;

ServerStatus Server::getStatus()
{
	ServerStatus status;
	status.uptime_seconds = m_uptime.get();
	status.players = m_env_counts.playerCount();
	status.peers = (u32)m_peer_count.get();
	const Map::LoadedCounts loaded = m_map_counts.countLoaded();
	status.sectors_loaded = loaded.sectors;
	status.blocks_loaded = loaded.blocks;
	status.emerge_queue_length = m_emerge_queue.size();
	status.time_of_day = m_time_of_day.get();
	return status;
}

MetricsSnapshot Server::getMetrics()
{
	MetricsSnapshot metrics;
	metrics.status = getStatus();
	metrics.resident_memory_bytes = residentMemoryBytes();
	const ServerMap::Counters &map = m_map_counts.counters;
	metrics.blocks_generated = map.blocks_generated.get();
	metrics.blocks_loaded_from_disk = map.blocks_loaded_from_disk.get();
	metrics.blocks_saved = map.blocks_saved.get();
	metrics.save_failures = m_save_failures.get();
	metrics.blocks_sent = m_pass_stats.blocks_sent;
	metrics.datagrams_received = m_con.counters().datagrams_received.get();
	metrics.datagrams_sent = m_con.counters().datagrams_sent.get();
	metrics.reliable_resends = m_con.counters().reliable_resends.get();
	const con::ThreadedConnection::QueueStatus queue = m_con.queueStatus();
	metrics.messages_queued = queue.messages;
	metrics.peers_held = queue.held_peers;
	metrics.chat_messages = m_chat_message_count.get();
	metrics.pass_seconds = m_pass_seconds.snapshot();
	return metrics;
}

void Server::sendServerChat(const std::wstring &text)
{
	std::wstring message = L"# Server: " + text;
	if (message.size() > CHAT_MESSAGE_MAX_CHARS)
		message.resize(CHAT_MESSAGE_MAX_CHARS);
	MutexAutoLock lock(m_con_mutex);
	m_chat_message_count.add();
	broadcastChatMessage(message);
}

Server::MapSaveOutcome Server::saveChangedMap()
{
	MutexAutoLock lock(m_env_mutex);
	return saveChangedMapLocked();
}

Server::MapSaveOutcome Server::saveChangedMapLocked()
{
	keepPlayingPlayers();
	ServerMap &map = getServerMap();
	return runMapSave([&map]() { return map.save(true); });
}

Server::MapSaveOutcome Server::runMapSave(const std::function<ServerMap::SaveCounts()> &save)
{
	MapSaveOutcome outcome;
	const char *failure = "Saving the map failed";
	try {
		outcome.written = save();
		outcome.saved = true;
		return outcome;
	} catch (MapStorageUnavailableException &e) {
		failure = "Map storage unavailable";
		outcome.error = e.what();
	} catch (BaseException &e) {
		outcome.error = e.what();
	}
	// Storage that cannot be reached (a lost connection, a locked
	// database) and storage that refuses the writes (a full disk, a
	// read-only directory) alike keep every change in memory, marked
	// unsaved, for the next save.
	m_save_failures.add();
	dout_server << getTimestamp() << ": Server: " << failure << ", saving again in "
		    << m_settings.server_map_save_interval
		    << " seconds: " << outcome.error << std::endl;
	return outcome;
}

// Only notes the peer ids; dropKickedPeers does the disconnecting. The loop runs on after a match,
// so players sharing the name are all kicked. False means that no player has it.
bool Server::kickPlayer(const std::string &name)
{
	MutexAutoLock env_lock(m_env_mutex);
	// Taken after the environment lock, as in ProcessData; the opposite order could deadlock with
	// it.
	MutexAutoLock con_lock(m_con_mutex);
	bool found = false;
	for (Player *player : m_env.getPlayers()) {
		if (name == player->getName()) {
			m_kicked_peers.push_back(player->peer_id);
			found = true;
		}
	}
	return found;
}

void Server::dropKickedPeers()
{
	for (u16 peer_id : m_kicked_peers)
		m_con.disconnectPeer(peer_id);
	m_kicked_peers.clear();
}
