#include "gameclient.h"

#include <sstream>

#include "light.h"
#include "map.h"
#include "mapblock.h"
#include "mapnode.h"
#include "protocol.h"
#include "serialization.h"

namespace
{
// Room for any message the server sends; blocks of the oldest versions are
// the largest at a little over 8 KB.
const u32 CLIENT_RECEIVE_SIZE = 65536;

// The node-level checks of a decoded block; "" when every node is sound.
// The text is made only for a fault: this runs for every node of every
// block a crowd of bots receives.
std::string checkNodes(MapBlock &block)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		v3s16 p(x, y, z);
		MapNode n = block.getNode(p);
		if (n.d >= MATERIAL_CONTENT_COUNT && n.d != CONTENT_AIR)
			return "node " + positionText(p) + " has unknown content " + std::to_string(n.d);
		if (!light_propagates(n.d))
			continue;
		u8 day = n.param & 0x0f;
		u8 night = n.param >> 4;
		if (night > LIGHT_MAX) {
			return "node " + positionText(p) + " has night light " + std::to_string(night) +
			       " above " + std::to_string(LIGHT_MAX);
		}
		if (day == LIGHT_SUN && !sunlight_propagates(n.d))
			return "node " + positionText(p) + " of content " + std::to_string(n.d) +
			       " holds sunlight";
	}
	return "";
}
} // namespace

BlockCheck checkBlockData(const u8 *data, u32 size, u8 version, v3s16 &pos)
{
	auto malformed = [](const std::string &what) { return BlockCheck{BlockFault::MALFORMED, what}; };
	toclient::BlockData message;
	// A block's data starts with its flags byte.
	if (!decode(data, size, message) || message.block.empty())
		return malformed("block message of " + std::to_string(size) + " bytes is too short");
	// Written only after the message has decoded, so the caller's pos keeps its old value when the
	// message is too short.
	pos = message.pos;
	const std::string where = "block " + positionText(pos) + ": ";
	if (overGenerationLimit(pos))
		return malformed(where + "lies beyond the map limit");
	const u8 flags = (u8)message.block[0];
	// From version 11 on this byte holds flags in its two lowest bits, so 0x04 is refused. Before
	// that it is a plain 0 or 1, so 2 is refused as well.
	if (version >= 11 && (flags & ~0x03) != 0)
		return malformed(where + "unknown flag bits " + std::to_string(flags));
	if (version < 11 && flags > 1)
		return malformed(where + "underground byte is " + std::to_string(flags));

	MapBlock block(nullptr, pos);
	std::istringstream is(message.block, std::ios_base::binary);
	try {
		block.deSerialize(is, version);
	} catch (BaseException &e) {
		return malformed(where + "does not decode: " + e.what());
	}
	// The block must use up the message exactly; peek looks for a further byte without taking it.
	if (is.peek() != std::char_traits<char>::eof())
		return malformed(where + "has bytes after its data");
	std::string node_fault = checkNodes(block);
	if (!node_fault.empty())
		return malformed(where + node_fault);
	if (version >= 11) {
		// The stored flag has to be read first, because updateDayNightDiff replaces it with the
		// value worked out from the nodes. This check comes last, so DAY_NIGHT_FLAG means that the
		// others have passed.
		bool stored = block.getDayNightDiff();
		block.updateDayNightDiff();
		if (stored != block.getDayNightDiff())
			return BlockCheck{BlockFault::DAY_NIGHT_FLAG,
					where + (stored ? "day-night flag is set but day and night light agree"
							: "day-night flag is clear but day and night light differ")};
	}
	return BlockCheck();
}

GameClient::GameClient(const std::string &name, u8 version)
	: m_name(name.substr(0, PLAYERNAME_SIZE - 1)), m_version(version),
	  m_con(con::PROTOCOL_ID, 512, 30.0f, this),
	  m_last_step_ms(getTimeMs())
{
	// Round trips to the moment, not to the next step.
	m_con.useClock(monotonicSeconds);
}

void GameClient::connect(const Address &server)
{
	m_con.Connect(server);
	m_connecting = true;
	// Restarts the clock, so that time spent between construction and connecting is not charged to
	// the connection's timeouts.
	m_last_step_ms = getTimeMs();
}

void GameClient::step(int wait_ms)
{
	const u32 start = getTimeMs();
	u32 elapsed = 0;
	do {
		m_con.socket.setTimeoutMs(wait_ms - (int)elapsed);
		try {
			std::optional<con::ReceivedMessage> message = m_con.Receive(CLIENT_RECEIVE_SIZE);
			if (message) {
				m_stats.messages_received++;
				handleMessage(message->data.data(), (u32)message->data.size());
			}
		} catch (BaseException &e) {
			fault(std::string("receiving failed: ") + e.what());
		}
		elapsed = getTimeMs() - start;
	} while ((int)elapsed < wait_ms);

	const u32 now = getTimeMs();
	try {
		m_con.RunTimeouts((now - m_last_step_ms) / 1000.0f);
	} catch (BaseException &e) {
		fault(std::string("sending failed: ") + e.what());
	}
	m_last_step_ms = now;

	if (m_connecting && !m_init_sent && m_con.Connected()) {
		toserver::Init init;
		init.max_version = m_version;
		init.name = m_name;
		sendReliable(0, encode(init));
		m_init_sent = true;
	}
}

void GameClient::handleMessage(const u8 *data, u32 size)
{
	u16 command;
	if (!decodeCommand(data, size, command)) {
		fault("message of " + std::to_string(size) + " bytes has no command");
		return;
	}
	auto tooShort = [&]() {
		fault("command " + std::to_string(command) + " of " + std::to_string(size) +
				" bytes is too short");
	};
	switch (command) {
	case TOCLIENT_INIT: {
		toclient::Init init;
		if (!decode(data, size, init))
			return tooShort();
		m_deployed_version = init.version;
		m_start_position = init.start_position;
		// The server should answer with the lower of the offered version and the highest one this
		// build knows.
		u8 expected = m_version > SER_FMT_VER_HIGHEST ? SER_FMT_VER_HIGHEST : m_version;
		if (m_deployed_version != expected)
			fault("server deployed version " + std::to_string(m_deployed_version) +
					" for an offer of " + std::to_string(m_version));
		// A repeated init reply still updates version and start position, but does not send Init2
		// again.
		if (!m_joined) {
			sendReliable(0, encode(toserver::Init2()));
			m_joined = true;
		}
		return;
	}
	case TOCLIENT_BLOCKDATA:
		handleBlock(data, size);
		return;
	case TOCLIENT_ADDNODE: {
		toclient::AddNode added;
		// Until the join m_deployed_version is the placeholder 255, so the offered version is used
		// to read the node.
		if (!decode(data, size, m_joined ? m_deployed_version : m_version, added))
			tooShort();
		return;
	}
	case TOCLIENT_REMOVENODE: {
		toclient::RemoveNode removed;
		if (!decode(data, size, removed))
			tooShort();
		return;
	}
	case TOCLIENT_PLAYERINFO: {
		toclient::PlayerList list;
		if (!decode(data, size, list))
			fault("player list of " + std::to_string(size) + " bytes");
		return;
	}
	case TOCLIENT_INVENTORY:
		return;
	case TOCLIENT_OBJECTDATA: {
		toclient::ObjectData objects;
		if (!decode(data, size, m_deployed_version, objects))
			tooShort();
		return;
	}
	case TOCLIENT_TIME_OF_DAY: {
		toclient::TimeOfDay time;
		if (!decode(data, size, time))
			tooShort();
		else if (time.time >= 24000)
			fault("time of day " + std::to_string(time.time));
		return;
	}
	case TOCLIENT_CHAT_MESSAGE:
		handleChat(data, size);
		return;
	default:
		fault("unknown command " + std::to_string(command));
	}
}

void GameClient::handleBlock(const u8 *data, u32 size)
{
	v3s16 pos;
	BlockCheck check = checkBlockData(data, size, m_deployed_version, pos);
	if (check.kind != BlockFault::NONE)
		fault(check.what);
	if (check.kind == BlockFault::DAY_NIGHT_FLAG)
		m_day_night_flag_faults++;
	toclient::BlockData block;
	if (!decode(data, size, block))
		return;
	m_stats.blocks_received++;
	m_blocks[block.pos]++;
	if (!m_acknowledge_blocks)
		return;
	toserver::BlockList got;
	got.blocks.push_back(block.pos);
	sendReliable(1, encode(got));
}

void GameClient::handleChat(const u8 *data, u32 size)
{
	toclient::ChatMessage chat;
	if (!decode(data, size, chat)) {
		fault("chat message of " + std::to_string(size) + " bytes");
		return;
	}
	// A message with fewer characters than announced is a fault and does not enter the chat log.
	if (chat.cut()) {
		fault("chat message announces " + std::to_string(chat.length) + " characters in " +
				std::to_string(size) + " bytes");
		return;
	}
	m_chat.push_back(chat.text);
	m_stats.chat_messages_received++;
}

void GameClient::fault(const std::string &what)
{
	if (m_first_fault.empty())
		m_first_fault = what;
	m_fault_count++;
}

void GameClient::sendReliable(u8 channel, const std::string &message)
{
	try {
		m_con.Send(con::PEER_ID_SERVER, channel, con::Bytes(message.begin(), message.end()),
				true);
	} catch (con::PeerNotFoundException &) {
	} catch (BaseException &e) {
		fault(std::string("sending failed: ") + e.what());
	}
}

void GameClient::sendPosition(v3f position, v3f speed, f32 pitch, f32 yaw)
{
	toserver::PlayerPos pos;
	pos.position_x100 = v3s32(position.X * 100, position.Y * 100, position.Z * 100);
	pos.speed_x100 = v3s32(speed.X * 100, speed.Y * 100, speed.Z * 100);
	pos.pitch_x100 = (s32)(pitch * 100);
	pos.yaw_x100 = (s32)(yaw * 100);
	const std::string message = encode(pos);
	try {
		m_con.Send(con::PEER_ID_SERVER, 0, con::Bytes(message.begin(), message.end()), false);
	} catch (con::PeerNotFoundException &) {
	} catch (BaseException &e) {
		fault(std::string("sending failed: ") + e.what());
	}
}

void GameClient::sendChat(const std::wstring &text)
{
	toserver::ChatMessage chat;
	chat.text = text;
	sendReliable(0, encode(chat));
}

void GameClient::clickGround(u8 action, v3s16 under, v3s16 above, u16 item)
{
	toserver::ClickGround click;
	click.action = action;
	click.p_under = under;
	click.p_over = above;
	click.item = item;
	sendReliable(0, encode(click));
}

void GameClient::dig(v3s16 under, v3s16 above, u16 item)
{
	clickGround(toserver::GROUND_DIGGING_COMPLETED, under, above, item);
}

void GameClient::place(v3s16 under, v3s16 above, u16 item)
{
	clickGround(toserver::GROUND_PLACE, under, above, item);
}

void GameClient::disconnect()
{
	try {
		m_con.Disconnect();
	} catch (BaseException &) {
	}
}

void GameClient::sampleRtt()
{
	con::Peer *server = m_con.GetPeer(con::PEER_ID_SERVER);
	if (server && server->avg_rtt >= 0.0f)
		m_stats.rtt_samples.push_back(server->avg_rtt);
}

void GameClient::peerAdded(con::Peer *)
{
}

void GameClient::deletingPeer(con::Peer *, bool)
{
	// Set whether the peer timed out or left, and not cleared by a later connect.
	m_dropped = true;
}
