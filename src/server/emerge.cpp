#include "emerge.h"

bool QueuedBlockEmerge::onlyFromDisk() const
{
	for (const auto &peer : peer_ids) {
		if ((peer.second & BLOCK_EMERGE_FLAG_FROMDISK) == 0)
			return false;
	}
	return true;
}

void BlockEmergeQueue::addBlock(u16 peer_id, v3s16 pos, u8 flags)
{
	DSTACK(__PRETTY_FUNCTION__);
	MutexAutoLock lock(m_mutex);
	std::list<QueuedBlockEmerge *> &at_pos = m_by_pos[pos];
	if (peer_id != 0 && !at_pos.empty()) {
		at_pos.front()->peer_ids[peer_id] = flags;
		m_by_peer[peer_id].insert(pos);
		return;
	}
	auto entry = std::make_unique<QueuedBlockEmerge>();
	entry->pos = pos;
	if (peer_id != 0) {
		entry->peer_ids[peer_id] = flags;
		m_by_peer[peer_id].insert(pos);
	}
	at_pos.push_back(entry.get());
	m_queue.push_back(std::move(entry));
}

std::unique_ptr<QueuedBlockEmerge> BlockEmergeQueue::pop()
{
	MutexAutoLock lock(m_mutex);
	if (m_queue.empty())
		return nullptr;
	std::unique_ptr<QueuedBlockEmerge> entry = std::move(m_queue.front());
	m_queue.pop_front();
	auto at_pos = m_by_pos.find(entry->pos);
	at_pos->second.pop_front();
	if (at_pos->second.empty())
		m_by_pos.erase(at_pos);
	for (const auto &peer : entry->peer_ids) {
		auto positions = m_by_peer.find(peer.first);
		positions->second.erase(entry->pos);
		if (positions->second.empty())
			m_by_peer.erase(positions);
	}
	return entry;
}

u32 BlockEmergeQueue::peerItemCount(u16 peer_id)
{
	MutexAutoLock lock(m_mutex);
	auto positions = m_by_peer.find(peer_id);
	return positions == m_by_peer.end() ? 0 : (u32)positions->second.size();
}

bool BlockEmergeQueue::isQueuedFor(u16 peer_id, v3s16 pos)
{
	MutexAutoLock lock(m_mutex);
	auto positions = m_by_peer.find(peer_id);
	return positions != m_by_peer.end() && positions->second.count(pos) != 0;
}

u32 BlockEmergeQueue::size()
{
	MutexAutoLock lock(m_mutex);
	return (u32)m_queue.size();
}
