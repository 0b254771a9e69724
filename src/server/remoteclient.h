// The server's state for one connected peer: the serialization version it
// speaks, which blocks it has acknowledged, which are on the way, and where
// the search for the next blocks to send starts.
//
// Two locks: the sent lock guards m_blocks_sent, m_nearest_unsent_d, the
// last centre and the reset timer; the sending lock guards m_blocks_sending.
// Both are held together only while the server's connection lock is held
// too (GotBlock, SetBlockNotSent, SetBlocksNotSent, and the client report).
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "serialization.h"
#include "utility.h"

class MapBlock;
class Server;

// One block chosen for sending; lower priority (the shell distance at
// which it was found) goes first.
struct PrioritySortedBlockTransfer {
	PrioritySortedBlockTransfer(f32 a_priority, v3s16 a_pos, u16 a_peer_id)
		: priority(a_priority), pos(a_pos), peer_id(a_peer_id)
	{
	}
	bool operator<(const PrioritySortedBlockTransfer &other) const
	{
		return priority < other.priority;
	}

	f32 priority;
	v3s16 pos;
	u16 peer_id;
};

class RemoteClient
{
public:
	explicit RemoteClient(u16 a_peer_id) : peer_id(a_peer_id) {}

	// Appends to dest the blocks to send to this client now and queues
	// missing ones for the emerge thread. Caller: the server thread, holding
	// the environment lock.
	void GetNextBlocks(Server *server, float dtime,
			std::vector<PrioritySortedBlockTransfer> &dest);

	// Records a block as sent and not yet acknowledged.
	void SentBlock(v3s16 p);
	// Records the client's acknowledgement of a block.
	void GotBlock(v3s16 p);
	// Forgets that the client has the block(s), so they are offered again.
	void SetBlockNotSent(v3s16 p);
	void SetBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks);

	// Builds and sends this client's TOCLIENT_OBJECTDATA. Caller: the server
	// thread, holding the environment lock and then the connection lock.
	void SendObjectData(Server *server, float dtime, std::map<v3s16, bool> &stepped_blocks);

	// The client report line of the periodic work: "RemoteClient <id>: ...".
	void PrintInfo(std::ostream &o);

	// Blocks sent and not yet acknowledged.
	u32 getSendingCount();

	const u16 peer_id;
	// Version used for this client's block data; SER_FMT_VER_INVALID until
	// the client has joined (TOSERVER_INIT2).
	u8 serialization_version = SER_FMT_VER_INVALID;
	// Version agreed by TOSERVER_INIT.
	u8 pending_serialization_version = SER_FMT_VER_INVALID;

	// The client's TOSERVER_INIT has been answered: from then on it is sent
	// game messages (the player list, the time of day, node changes).
	bool initAnswered() const
	{
		return serialization_version != SER_FMT_VER_INVALID ||
		       pending_serialization_version != SER_FMT_VER_INVALID;
	}
	// Seconds since the client's player last placed a node.
	MutexedVariable<float> m_time_from_building{9999};

private:
	bool isBlockSent(v3s16 p);
	bool isBlockSending(v3s16 p);
	// Restarts the search at distance 0 when the client moved into another
	// block or no reset came for 5 s; returns the distance to start at.
	s16 startSearch(v3s16 center);

	std::map<v3s16, bool> m_blocks_sent;
	s16 m_nearest_unsent_d = 0;
	v3s16 m_last_center;
	float m_nearest_unsent_reset_timer = 0;
	std::mutex m_blocks_sent_mutex;

	std::map<v3s16, float> m_blocks_sending;
	std::mutex m_blocks_sending_mutex;
};
