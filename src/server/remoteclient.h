// The server's state for one connected peer: the serialization version it
// speaks, which blocks it has acknowledged, which are on the way, and where
// the search for the next blocks to send starts.
//
// The search for blocks to send walks outwards shell by shell from the
// client's own block and starts at m_nearest_unsent_d, the nearest shell
// that may still hold something to send. A block marked unsent brings it
// back only as far as that block's own shell; moving into another block and
// the first search after 5 s without such a reset start at the centre. A
// search that finds nothing left out to the send distance marks the client
// complete (one shell beyond it), so that a client holding its whole view
// costs nothing until a block changes. A search that found nothing to send
// is not repeated until something it depends on has changed: the centre,
// the send distance, its start, the slow-down after building, this
// client's change count (acknowledgements, resets of blocks within its send
// distance or in its sets, its emerge requests dealt with) or the server's
// count of map changes no client sees otherwise (unloaded sectors, new
// players, blocks read from disk).
//
// Once a search has walked out to the send distance, the next ones need not:
// while the centre, the send distance, the slow-down after building and the
// server's count of unseen map changes stay, and until the 5-second reset,
// only blocks marked unsent since can be loaded and unsent, and they are
// noted (WalkKnowledge below). A search walks the shells until nothing
// missing can change it, then looks only at those.
//
// The search asks about the positions within the send distance through
// m_sent_cube, a copy of that part of m_blocks_sent as bits, and looks each
// column's sector and blocks up once per search.
//
// When the client moves into another block, the blocks it was sent that lie
// more than SENT_FORGET_MARGIN blocks beyond the send distance are
// forgotten: far out of its view, they are sent again should it come back.
// So what a walking client costs stays the size of its view.
//
// Two locks, each client's own: the sent lock (m_blocks_sent_mutex) and the
// sending lock (m_blocks_sending_mutex); the members say which guards them.
// When both are held the sending lock is taken first. Both are held
// together only while the server's connection lock is held too (gotBlock,
// setBlockNotSent, setBlocksNotSent, and the client report).
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sentcube.h"
#include "serialization.h"
#include "utility.h"
#include "voxel.h"

class BlockEmergeQueue;
class EmergeTrigger;
class Environment;
class MapBlock;
class Player;

// What a client's block search and object collection work on: the server's
// world, its emerge queue and the thread that empties it. The server hands
// it in with its environment lock held.
struct ClientWorld {
	Environment &env;
	BlockEmergeQueue &emerge_queue;
	EmergeTrigger &emerge_trigger;
	// The server's count of map changes that reach no client otherwise
	// (unloaded sectors, new players), read as each search begins.
	const std::atomic<u32> &block_changes;
};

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

// A block in flight that the client has not acknowledged this long after it
// was sent stops counting against max_simultaneous_block_sends_server_total,
// so that a client that never acknowledges stalls only itself; it keeps
// counting against the client's own limit. Five seconds is far beyond the
// time a block takes even on a link that loses a third of its datagrams.
// Sooner than that, a client's blocks stop counting against the server's
// limit once the connection has delivered them (the server sends nothing
// more for them) while the client has still not acknowledged them.
constexpr u32 BLOCK_SERVER_LIMIT_TIMEOUT_MS = 5000;

// A client whose link loses at least this share of the reliable packets
// (Peer::loss_rate) may have LOSSY_LINK_BLOCKS_IN_FLIGHT blocks in flight
// at once, if its own limit is lower: with one block at a time each loss
// costs a whole recovery before the next block may go, while with a few in
// flight the recoveries overlap and later acknowledgements reveal a lost
// last chunk within a round trip. The server's limit still holds.
constexpr f32 LOSSY_LINK_LOSS_RATE = 0.05f;
constexpr u16 LOSSY_LINK_BLOCKS_IN_FLIGHT = 4;

// Where a client's block sending stands, for reports and tests.
struct BlockSendState {
	u16 peer_id = 0;
	u32 blocks_sent = 0;
	u32 blocks_sending = 0;
	s16 nearest_unsent_d = 0;
	// Block positions looked at by this client's searches so far.
	u64 search_positions = 0;
};

// What a client's block search and its object data obey (the settings of
// the same names; the defaults are the configuration's).
struct RemoteClientSettings {
	// Blocks out from the client's own block that are sent, and generated.
	s16 max_block_send_distance = 5;
	s16 max_block_generate_distance = 4;
	// Blocks on the way to this client at once.
	u16 max_simultaneous_block_sends_per_client = 1;
	// Seconds after the client last built during which its searches choose
	// no blocks.
	f32 full_block_send_enable_min_time_from_building = 2.0f;
	// Blocks out from the client's own block whose objects it is sent.
	s16 active_object_range = 2;
	// Missing blocks of this client waiting for the emerge thread at once.
	u16 max_emerge_blocks_per_client = 4;

	bool operator==(const RemoteClientSettings &o) const
	{
		return max_block_send_distance == o.max_block_send_distance &&
		       max_block_generate_distance == o.max_block_generate_distance &&
		       max_simultaneous_block_sends_per_client ==
				       o.max_simultaneous_block_sends_per_client &&
		       full_block_send_enable_min_time_from_building ==
				       o.full_block_send_enable_min_time_from_building &&
		       active_object_range == o.active_object_range &&
		       max_emerge_blocks_per_client == o.max_emerge_blocks_per_client;
	}
};

class RemoteClient
{
public:
	// Blocks beyond the send distance (on any axis) within which the sent
	// blocks are remembered as the client moves.
	static constexpr s16 SENT_FORGET_MARGIN = 2;

	explicit RemoteClient(u16 a_peer_id, const RemoteClientSettings &settings = {})
		: peer_id(a_peer_id), m_settings(settings)
	{
	}

	// Appends to dest the blocks to send to this client now and queues
	// missing ones for the emerge thread. Returns the number of block
	// positions it looked at. Caller: the server thread, holding the
	// environment lock.
	u32 getNextBlocks(ClientWorld &world, float dtime,
			std::vector<PrioritySortedBlockTransfer> &dest);

	// Whether this client's search, were it to run now, would choose the
	// block at p: its last search chose p and nothing it depends on has
	// changed since. Caller: the server thread, holding the environment
	// lock.
	bool stillChooses(ClientWorld &world, v3s16 p)
			EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);
	// Records a block as sent and not yet acknowledged.
	void sentBlock(v3s16 p) EXCLUDES(m_blocks_sending_mutex);
	// Records the client's acknowledgement of a block. The acknowledgement
	// of a block that was marked unsent while on its way (and not sent
	// again) leaves it unsent: the client holds it as it was.
	void gotBlock(v3s16 p) EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);
	// Forgets that the client has the block(s), so they are offered again;
	// the next search starts no farther out than the nearest of them.
	void setBlockNotSent(v3s16 p) EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);
	void setBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks)
			EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);
	// Blocks came into the map from disk, unchanged: a search of this
	// client's that they lie within may find them, so it runs anew.
	void blocksRead(const std::vector<v3s16> &blocks) EXCLUDES(m_blocks_sent_mutex);
	// A block this client asked the emerge thread for has been dealt with
	// (loaded, generated, or found missing): its slot in the emerge queue
	// is free, so its next search may find something new.
	void emergeDone() EXCLUDES(m_blocks_sent_mutex);

	// The blocks within active_object_range of the client's player that it
	// has been sent, nearest first (shell by shell); none while it has not
	// joined. Caller holds the environment lock.
	std::vector<v3s16> sentBlocksAround(Environment &env);
	// This client's TOCLIENT_OBJECTDATA: the player records given (encoded
	// by toclient::encodeRecord), then the objects of its sentBlocksAround
	// that are in memory and hold any, nearest first, until the message
	// passes its size; "" (with a line on dstream) while the client has
	// not joined. Reads the world only. Caller: the server thread, holding
	// the environment lock and then the connection lock.
	std::string objectDataMessage(Environment &env,
			const std::vector<const std::string *> &player_records);

	// Whether the client may hold the block at p, or get it before it
	// could hear of a change: the block lies within the distance in which
	// its sent blocks are remembered, or it is among them or on its way. A
	// client that may not hold it needs no word of its node changes: it is
	// sent the block as it is then once it comes near. Caller holds the
	// environment lock.
	bool mayHoldBlock(Environment &env, v3s16 p)
			EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);

	// The client report line of the periodic work: "RemoteClient <id>: ...".
	void printInfo(std::ostream &o) EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);

	// Blocks sent and not yet acknowledged, those marked unsent on their
	// way included: they are still in flight, so a client that acknowledges
	// nothing gets no more blocks once its limit is reached, however often
	// the blocks it was sent change.
	u32 getSendingCount() EXCLUDES(m_blocks_sending_mutex);
	// Of those, the ones sent within BLOCK_SERVER_LIMIT_TIMEOUT_MS: the ones
	// that count against the server-wide limit while the connection is
	// still delivering them.
	u32 getRecentSendingCount() EXCLUDES(m_blocks_sending_mutex);

	// Tells the client whether its link loses (LOSSY_LINK_LOSS_RATE), before
	// a search. Caller: the server thread.
	void setLossyLink(bool lossy) { m_lossy_link = lossy; }

	BlockSendState getSendState() EXCLUDES(m_blocks_sending_mutex, m_blocks_sent_mutex);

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
	// The peer ids of the players its last player list named, in the
	// environment's order. Server thread only.
	std::vector<u16> players_heard;

private:
	const RemoteClientSettings m_settings;
	// The block the player stands in.
	static v3s16 playerBlockPos(Player *player);
	// The key of a block position in the sent set, and back.
	static u64 sentKey(v3s16 p);
	static v3s16 positionOfKey(u64 key);

	struct Search;
	enum ShellOutcome { NEXT_SHELL, STOPPED_AT_LIMIT, WALKED_TO_THE_END };
	// The per-client limits of this search, with the blocks in flight and
	// the slow-down after building.
	void setLimits(Search &search, u16 setting_max, float dtime);
	// Walks the shells from last_nearest out to d_max; false when the limit
	// stopped it. last_nearest follows where resets sent the walk back to.
	bool walkShells(Search &search, s16 &last_nearest, s16 d_max,
			std::vector<PrioritySortedBlockTransfer> &dest);
	// Looks at the positions of shell d in their order, or goes on through
	// the changes since the last walk (searchChanges) once it may.
	ShellOutcome searchShell(Search &search, s16 d,
			std::vector<PrioritySortedBlockTransfer> &dest);
	ShellOutcome searchChanges(Search &search, s64 after,
			std::vector<PrioritySortedBlockTransfer> &dest);
	// One position of shell d: chooses it, queues it, or passes over it.
	void visit(Search &search, s16 d, v3s16 p, std::vector<PrioritySortedBlockTransfer> &dest);
	// Queues the missing block p unless this client already has one waiting.
	void queueEmerge(Search &search, v3s16 p, bool generate);
	bool isBlockSent(v3s16 p) EXCLUDES(m_blocks_sent_mutex);
	// As isBlockSent, through m_sent_cube where it covers p.
	bool isBlockSentLocked(v3s16 p) REQUIRES(m_blocks_sent_mutex);
	// Restarts the search at distance 0 when the client moved into another
	// block or no reset came for 5 s; returns the distance to start at and
	// sets changes to the client's change count. Brings m_sent_cube to the
	// cube of center and radius.
	s16 startSearch(v3s16 center, s16 radius, u32 &changes) EXCLUDES(m_blocks_sent_mutex);
	s16 getNearestUnsent() EXCLUDES(m_blocks_sent_mutex);
	// Stores where the next search starts: the nearest shell that had
	// something to send or to load, or one shell beyond d_max when the
	// search walked out to it and found nothing.
	void finishSearch(s16 new_nearest, bool walked_to_the_end, s16 last_nearest, s16 d_max)
			EXCLUDES(m_blocks_sent_mutex);
	// Takes p out of the blocks in flight, remembering it in
	// m_changed_in_flight if it was there; returns how many it took out.
	size_t forgetInFlight(v3s16 p) REQUIRES(m_blocks_sending_mutex);
	// Brings the search start back to the shell of p, if it is farther out;
	// returns the shell of p.
	int resetNearestUnsentTo(v3s16 p) REQUIRES(m_blocks_sent_mutex);
	// Forgets the sent blocks farther than distance from center on any
	// axis.
	void forgetFarBlocks(v3s16 center, s32 distance) REQUIRES(m_blocks_sent_mutex);

	// The sending lock; taken before the sent lock when both are held.
	Mutex m_blocks_sending_mutex ACQUIRED_BEFORE(m_blocks_sent_mutex);
	// The sent lock.
	Mutex m_blocks_sent_mutex;

	// Hashed: the search asks for every position of every shell it walks.
	std::unordered_set<u64> m_blocks_sent GUARDED_BY(m_blocks_sent_mutex);
	// The part of m_blocks_sent around the last centre, out to the send
	// distance: what the search asks.
	SentCube m_sent_cube GUARDED_BY(m_blocks_sent_mutex);
	s16 m_nearest_unsent_d GUARDED_BY(m_blocks_sent_mutex) = 0;
	v3s16 m_last_center GUARDED_BY(m_blocks_sent_mutex);
	float m_nearest_unsent_reset_timer GUARDED_BY(m_blocks_sent_mutex) = 0;

	// Blocks sent and not yet acknowledged, with the time of sending
	// (getTimeMs).
	std::map<v3s16, u32> m_blocks_sending GUARDED_BY(m_blocks_sending_mutex);
	// Blocks marked unsent while in flight and not sent again since, with
	// the time of sending: the acknowledgement that may still come is for
	// the block as it was, so it does not make them held.
	std::map<v3s16, u32> m_changed_in_flight GUARDED_BY(m_blocks_sending_mutex);
	// A box around every position ever put in m_blocks_sending or
	// m_blocks_sent (m_changed_in_flight takes only positions from
	// m_blocks_sending): a block outside it is held by none of them. The
	// emerge thread marks each block it made unsent for every client, most
	// of them far away, and tells so without looking the block up.
	VoxelArea m_sent_box GUARDED_BY(m_blocks_sending_mutex);

	// Counts the changes of m_blocks_sent and m_blocks_sending made by
	// acknowledgements and resets.
	u32 m_changes GUARDED_BY(m_blocks_sent_mutex) = 0;

	// What decides which positions a search walks and what it may choose
	// there, besides the limits of the settings.
	struct SearchScope {
		v3s16 center;
		s16 radius = 0;
		u32 max_sends = 0;
		// The server's count of map changes no client hears of otherwise.
		u32 block_changes = 0;
		bool operator==(const SearchScope &o) const
		{
			return center == o.center && radius == o.radius && max_sends == o.max_sends &&
			       block_changes == o.block_changes;
		}
	};
	// What a search depends on besides the settings.
	struct SearchInputs {
		SearchScope scope;
		s16 start_d = 0;
		u32 client_changes = 0;
		// The per-client limit, and the blocks in flight against it.
		u16 setting_max = 0;
		u32 in_flight = 0;
		bool operator==(const SearchInputs &o) const
		{
			return scope == o.scope && start_d == o.start_d &&
			       client_changes == o.client_changes && setting_max == o.setting_max &&
			       in_flight == o.in_flight;
		}
	};
	// What a search that walked to the end of the send distance showed:
	// that no block within it was loaded and unsent but those it chose.
	// From then on, while the scope stays and until the 5-second reset, a
	// block can become loaded and unsent only by being marked unsent,
	// which notes it in m_walk_changes; a search then looks at those
	// instead of walking on once nothing missing can change it.
	struct WalkKnowledge {
		bool valid = false;
		SearchScope scope;
	};
	WalkKnowledge m_walk_known GUARDED_BY(m_blocks_sent_mutex);
	// Positions within m_sent_cube marked unsent since the last walk to the
	// end began (and the blocks it chose); past the bound the knowledge is
	// given up.
	static constexpr size_t WALK_CHANGES_MAX = 1024;
	std::vector<v3s16> m_walk_changes GUARDED_BY(m_blocks_sent_mutex);
	bool m_walk_changes_overflowed GUARDED_BY(m_blocks_sent_mutex) = false;
	// Whether this search may rely on the last walk; forgets it otherwise,
	// so that this search's walk starts the record anew.
	bool beginWalk(const SearchScope &scope);
	// After a walk to the end: what it showed holds from now on.
	void learnWalk(const SearchScope &scope, const std::vector<PrioritySortedBlockTransfer> &dest,
			size_t chosen_from);
	// Notes p in m_walk_changes.
	void noteWalkChange(v3s16 p) REQUIRES(m_blocks_sent_mutex);

	// The last search and what it chose: the same search would choose the
	// same again until one of its inputs changes or one of its blocks is
	// sent. While the server-wide limit holds blocks back, most clients
	// search again on every pass for what they found before. Used by the
	// server thread only.
	struct LastSearch {
		bool valid = false;
		SearchInputs inputs;
		std::vector<PrioritySortedBlockTransfer> chosen;
	};
	LastSearch m_last_search;

	// Written by the server thread only.
	std::atomic<u64> m_search_positions{0};
	// Used by the server thread only.
	bool m_lossy_link = false;
	// The per-client limit of blocks in flight for this client's link.
	u16 blocksInFlightMax() const;
};
