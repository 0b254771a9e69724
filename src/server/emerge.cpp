/*
 * Appends block positions at the back of one list and takes them from the front. The queue's
 * methods hold m_mutex for their whole body, list walks included.
 */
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
	// Without a peer there is nothing to merge, so repeated calls with peer 0 append an entry each
	// time. A later peer's flags join the first entry found for the position.
	if (peer_id != 0) {
		for (auto &queued : m_queue) {
			if (queued->pos == pos) {
				queued->peer_ids[peer_id] = flags;
				return;
			}
		}
	}
	auto entry = std::make_unique<QueuedBlockEmerge>();
	entry->pos = pos;
	if (peer_id != 0)
		entry->peer_ids[peer_id] = flags;
	m_queue.push_back(std::move(entry));
}

std::unique_ptr<QueuedBlockEmerge> BlockEmergeQueue::pop()
{
	MutexAutoLock lock(m_mutex);
	if (m_queue.empty())
		return nullptr;
	std::unique_ptr<QueuedBlockEmerge> entry = std::move(m_queue.front());
	m_queue.pop_front();
	return entry;
}

u32 BlockEmergeQueue::peerItemCount(u16 peer_id)
{
	MutexAutoLock lock(m_mutex);
	u32 count = 0;
	for (const auto &queued : m_queue) {
		if (queued->peer_ids.count(peer_id) != 0)
			count++;
	}
	return count;
}

u32 BlockEmergeQueue::size()
{
	MutexAutoLock lock(m_mutex);
	return (u32)m_queue.size();
}
