// The queue of blocks to load or generate for clients. Block sending puts
// positions in, with the peers that want them; the emerge thread takes them
// out oldest first. Every call takes only the queue's own lock, so it may be
// used from any thread.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>

#include "utility.h"

// The peer wants the block only if it can be loaded from disk.
#define BLOCK_EMERGE_FLAG_FROMDISK (1 << 0)

struct QueuedBlockEmerge {
	v3s16 pos;
	// Peer id to BLOCK_EMERGE_FLAG_* bits.
	std::map<u16, u8> peer_ids;

	// True when no peer allows generation: every peer asked for disk only,
	// or nobody asked at all.
	bool onlyFromDisk() const;
};

// Whatever empties the queue, told that there is something in it.
class EmergeTrigger
{
public:
	virtual ~EmergeTrigger() = default;
	// Any thread, after queueing a block.
	virtual void trigger() = 0;
};

class BlockEmergeQueue
{
public:
	// With a peer id other than 0, an entry already queued for pos gets that
	// peer's flags (replacing earlier ones); otherwise a new entry is
	// appended, without peers when peer_id is 0.
	void addBlock(u16 peer_id, v3s16 pos, u8 flags) EXCLUDES(m_mutex);
	// Removes and returns the oldest entry; null when the queue is empty.
	std::unique_ptr<QueuedBlockEmerge> pop() EXCLUDES(m_mutex);
	// The number of entries that peer_id is among the peers of.
	u32 peerItemCount(u16 peer_id) EXCLUDES(m_mutex);
	// Whether an entry for pos has peer_id among its peers.
	bool isQueuedFor(u16 peer_id, v3s16 pos) EXCLUDES(m_mutex);
	u32 size() EXCLUDES(m_mutex);

private:
	Mutex m_mutex;
	std::list<std::unique_ptr<QueuedBlockEmerge>> m_queue GUARDED_BY(m_mutex);
	// The entries of each position in queue order, and the positions each
	// peer is among the peers of: every question costs what it asks about,
	// not the length of the queue.
	std::map<v3s16, std::list<QueuedBlockEmerge *>> m_by_pos GUARDED_BY(m_mutex);
	std::map<u16, std::set<v3s16>> m_by_peer GUARDED_BY(m_mutex);
};
