// A headless game client: joins a server over the connection layer, takes
// and acknowledges blocks, decodes and checks each one, and can walk, dig,
// place and chat like a player. Operators use it through the stonewickbot
// tool; end-to-end tests use it directly.
//
// Threads: one GameClient belongs to one thread; distinct clients may run
// on distinct threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "utility.h"

// What the client has seen, for summaries and tests.
struct GameClientStats {
	u32 blocks_received = 0;
	// Every message from the server, blocks included.
	u32 messages_received = 0;
	u32 chat_messages_received = 0;
	// Samples of the connection's smoothed round-trip time, in seconds.
	std::vector<f32> rtt_samples;
};

enum class BlockFault {
	NONE,
	// It does not decode, or holds what no block may hold.
	MALFORMED,
	// Sound nodes, but the stored day-night flag disagrees with them.
	DAY_NIGHT_FLAG,
};

struct BlockCheck {
	BlockFault kind = BlockFault::NONE;
	// What is wrong, naming the block; "" for a sound block.
	std::string what;
};

// Checks one TOCLIENT_BLOCKDATA message (command included) decoded in
// serialization version `version`: the block must decode, hold only known
// contents, keep light levels in range and carry consistent flags. pos
// receives the block position when the message is long enough to name one.
BlockCheck checkBlockData(const u8 *data, u32 size, u8 version, v3s16 &pos);

class GameClient : public con::PeerHandler
{
public:
	// name is cut to 19 bytes; version is the highest serialization version
	// offered in TOSERVER_INIT.
	GameClient(const std::string &name, u8 version);

	// Starts connecting; step() does the rest of the join.
	void connect(const Address &server);

	// Handles what arrives for up to wait_ms milliseconds (at least one
	// look), runs the connection's periodic work with the real time passed,
	// and advances the join. Never throws for what the server sends: a
	// malformed message is recorded as a fault.
	void step(int wait_ms);

	// The server has answered TOSERVER_INIT and was sent TOSERVER_INIT2.
	bool joined() const { return m_joined; }
	// The server went away (timed out or sent a disconnect).
	bool dropped() const { return m_dropped; }
	// The first fault found in what the server sent; "" while there is none.
	const std::string &firstFault() const { return m_first_fault; }
	u32 faultCount() const { return m_fault_count; }
	// Of those, blocks whose only fault was a stale day-night flag.
	u32 dayNightFlagFaultCount() const { return m_day_night_flag_faults; }

	// From TOCLIENT_INIT.
	u8 deployedVersion() const { return m_deployed_version; }
	v3s16 startPosition() const { return m_start_position; }
	// Block positions received, each acknowledged unless told otherwise.
	const std::map<v3s16, u32> &blocks() const { return m_blocks; }
	const std::vector<std::wstring> &chat() const { return m_chat; }
	const GameClientStats &stats() const { return m_stats; }

	// Game actions; only once joined. Positions in world units.
	void sendPosition(v3f position, v3f speed, f32 pitch, f32 yaw);
	void sendChat(const std::wstring &text);
	// TOSERVER_CLICK_GROUND with action 3 (digging completed) or 1 (place).
	void dig(v3s16 under, v3s16 above, u16 item);
	void place(v3s16 under, v3s16 above, u16 item);
	// Sends a disconnect notice.
	void disconnect();

	// Whether each block received is acknowledged (TOSERVER_GOTBLOCKS), as
	// a real client does; a load test turns it off to play a client that
	// never acknowledges. On by default.
	void setAcknowledgeBlocks(bool acknowledge) { m_acknowledge_blocks = acknowledge; }

	// Samples the round-trip time into the stats.
	void sampleRtt();

	void peerAdded(con::Peer *peer) override;
	void deletingPeer(con::Peer *peer, bool timeout) override;

private:
	void handleMessage(const u8 *data, u32 size);
	void handleBlock(const u8 *data, u32 size);
	void handleChat(const u8 *data, u32 size);
	void fault(const std::string &what);
	void sendReliable(u8 channel, const std::string &message);
	void clickGround(u8 action, v3s16 under, v3s16 above, u16 item);

	std::string m_name;
	u8 m_version;
	con::Connection m_con;
	u32 m_last_step_ms;
	bool m_connecting = false;
	bool m_init_sent = false;
	bool m_joined = false;
	bool m_dropped = false;
	bool m_acknowledge_blocks = true;
	u8 m_deployed_version = 255;
	v3s16 m_start_position;
	std::map<v3s16, u32> m_blocks;
	std::vector<std::wstring> m_chat;
	std::string m_first_fault;
	u32 m_fault_count = 0;
	u32 m_day_night_flag_faults = 0;
	GameClientStats m_stats;
};
