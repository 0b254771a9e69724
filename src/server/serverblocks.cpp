// Block and object transfer: each pass chooses the nearest missing blocks of
// every joined client within the limits and sends them.
#include <irrlicht/heapsort.h>

#include <sstream>

#include "protocol.h"
#include "server.h"
#include "voxel.h"

void Server::sendBlocks(float dtime)
{
	DSTACK(__PRETTY_FUNCTION__);
	writeBlocks(chooseBlocksToSend(dtime));
}

void Server::sendBlocksBetweenPasses()
{
	if (m_block_backlog.next == m_block_backlog.waiting.size())
		return;
	const u64 start = monotonicNs();
	std::vector<OutgoingBlock> outgoing;
	{
		MutexAutoLock env_lock(m_env_mutex);
		MutexAutoLock con_lock(m_con_mutex);
		keepBytesOfWrittenCopies();
		outgoing = takeFromBacklog(countBlocksInFlight(), true);
	}
	writeBlocks(std::move(outgoing));
	m_pass_stats.block_sending_ns += monotonicNs() - start;
}

void Server::writeBlocks(std::vector<OutgoingBlock> outgoing)
{
	// Compressing a block is most of what sending it costs; without the
	// environment lock, the emerge thread works on meanwhile. The copies
	// are of the blocks as they were chosen: a change since then has
	// marked them unsent again, so they go out anew.
	std::vector<std::string> messages;
	for (const OutgoingBlock &block : outgoing)
		messages.push_back(blockDataMessage(*block.copy, block.version));
	{
		MutexAutoLock con_lock(m_con_mutex);
		for (size_t i = 0; i < outgoing.size(); i++)
			sendToPeer(outgoing[i].peer_id, BLOCK_CHANNEL, messages[i], true);
	}
	m_written_copies = std::move(outgoing);
}

void Server::keepBytesOfWrittenCopies()
{
	Map &map = *m_env.getMap();
	for (OutgoingBlock &written : m_written_copies) {
		MapBlock *block = map.getBlockNoCreateNoEx(written.copy->getPos());
		if (block != nullptr && !block->isDummy())
			block->keepBytesWrittenFor(*written.copy);
	}
	m_written_copies.clear();
}

std::vector<Server::OutgoingBlock> Server::chooseBlocksToSend(float dtime)
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	keepBytesOfWrittenCopies();

	std::vector<PrioritySortedBlockTransfer> queue;
	ClientWorld world = clientWorld();
	s32 total_sending = 0;
	std::vector<u16> peer_ids;
	peer_ids.reserve(m_clients.size());
	for (auto &entry : m_clients)
		peer_ids.push_back(entry.first);
	const std::map<u16, BlockLink> links = blockLinks(peer_ids);
	m_block_backlog.counted.clear();
	for (auto &entry : m_clients) {
		RemoteClient *client = entry.second.get();
		auto link = links.find(entry.first);
		const bool delivering = link == links.end() || link->second.delivering;
		const u32 sending = delivering ? client->getRecentSendingCount() : 0;
		total_sending += sending;
		if (sending > 0)
			m_block_backlog.counted.insert(entry.first);
		client->setLossyLink(link != links.end() && link->second.lossy);
		if (client->serialization_version == SER_FMT_VER_INVALID)
			continue;
		m_pass_stats.search_positions += client->getNextBlocks(world, dtime, queue);
	}
	// Equal priorities come out in the heap sort's own order.
	if (!queue.empty())
		core::heapsort(queue.data(), (s32)queue.size());
	m_block_backlog.waiting = std::move(queue);
	m_block_backlog.next = 0;
	return takeFromBacklog(total_sending, false);
}

s32 Server::countBlocksInFlight()
{
	std::set<u16> &counted = m_block_backlog.counted;
	const std::map<u16, BlockLink> links =
			blockLinks(std::vector<u16>(counted.begin(), counted.end()));
	s32 total_sending = 0;
	for (auto it = counted.begin(); it != counted.end();) {
		auto client = m_clients.find(*it);
		auto link = links.find(*it);
		const bool delivering = link == links.end() || link->second.delivering;
		const u32 sending = client != m_clients.end() && delivering
				? client->second->getRecentSendingCount()
				: 0;
		total_sending += sending;
		it = sending > 0 ? std::next(it) : counted.erase(it);
	}
	return total_sending;
}

std::vector<Server::OutgoingBlock> Server::takeFromBacklog(s32 total_sending, bool recheck)
{
	std::vector<OutgoingBlock> outgoing;
	Map &map = *m_env.getMap();
	ClientWorld world = clientWorld();
	BlockBacklog &backlog = m_block_backlog;
	while (backlog.next < backlog.waiting.size()) {
		if (total_sending >= m_settings.max_simultaneous_block_sends_server_total)
			break;
		const PrioritySortedBlockTransfer &transfer = backlog.waiting[backlog.next++];
		MapBlock *block = map.getBlockNoCreateNoEx(transfer.pos);
		if (block == nullptr)
			continue;
		auto it = m_clients.find(transfer.peer_id);
		if (it == m_clients.end())
			continue;
		RemoteClient *client = it->second.get();
		if (recheck && !client->stillChooses(world, transfer.pos))
			continue;
		outgoing.push_back({transfer.peer_id, client->serialization_version,
				block->copyForSerializing()});
		client->sentBlock(transfer.pos);
		backlog.counted.insert(transfer.peer_id);
		total_sending++;
		m_pass_stats.blocks_sent++;
	}
	return outgoing;
}

std::map<u16, Server::BlockLink> Server::blockLinks(const std::vector<u16> &peer_ids)
{
	const std::vector<std::optional<con::PeerStatus>> peers = m_con.peerStatuses(peer_ids);
	std::map<u16, BlockLink> links;
	for (size_t i = 0; i < peer_ids.size(); i++) {
		const std::optional<con::PeerStatus> &peer = peers[i];
		if (!peer)
			continue;
		BlockLink &link = links[peer_ids[i]];
		link.lossy = peer->loss_rate >= LOSSY_LINK_LOSS_RATE;
		link.delivering = peer->unacknowledged[BLOCK_CHANNEL] > 0;
	}
	return links;
}

std::string Server::blockDataMessage(MapBlock &block, u8 ver)
{
	std::ostringstream os(std::ios_base::binary);
	block.serialize(os, ver);
	toclient::BlockData message;
	message.pos = block.getPos();
	message.block = os.str();
	return encode(message);
}

std::vector<v3s16> Server::activeObjectBlocks()
{
	std::vector<v3s16> active;
	Map &map = *m_env.getMap();
	for (auto &entry : m_clients) {
		for (const v3s16 &p : entry.second->sentBlocksAround(m_env)) {
			active.push_back(p);
			if (map.getBlockNoCreateNoEx(p) != nullptr)
				continue;
			m_emerge_queue.addBlock(0, p, BLOCK_EMERGE_FLAG_FROMDISK);
			m_emergethread.trigger();
		}
	}
	return active;
}

ClientWorld Server::clientWorld()
{
	return ClientWorld{m_env, m_emerge_queue, m_emergethread, m_block_changes};
}

