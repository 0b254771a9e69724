// The client protocol: receiving and dispatching messages, the join
// handshake with the version negotiation, movement, block acknowledgements,
// chat, the player list and the time of day.
#include <sstream>

#include "protocol.h"
#include "ratelimitedlog.h"
#include "server.h"

// The lines below that any sender can cause go through limitedLine, one
// limit per kind, by peer id.

bool Server::receive()
{
	DSTACK(__PRETTY_FUNCTION__);
	std::optional<con::ConnectionEvent> event = m_con.receive();
	if (!event)
		return false;
	const u16 peer_id = event->peer_id;
	try {
		if (event->type != con::ConnectionEvent::MESSAGE) {
			handlePeerEvent(*event);
			return true;
		}
		processDataLocked(event->data.data(), (u32)event->data.size(), peer_id);
	} catch (con::InvalidIncomingDataException &e) {
		limitedLine("invalid incoming data", peer_id, derr_server)
				<< "Server::Receive(): InvalidIncomingDataException: what()=" << e.what();
	}
	return true;
}

void Server::processData(const u8 *data, u32 datasize, u16 peer_id)
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	processDataLocked(data, datasize, peer_id);
}

void Server::processDataLocked(const u8 *data, u32 datasize, u16 peer_id)
{
	DSTACK(__PRETTY_FUNCTION__);
	try {
		// Messages come after their peer's arrival and before its
		// removal, so this is a program error of the connection's order.
		if (m_clients.count(peer_id) == 0) {
			limitedLine("message from an unknown peer", peer_id, derr_server)
					<< getTimestamp() << ": Server::ProcessData(): Cancelling: peer "
					<< peer_id << " not found";
			return;
		}
		RemoteClient *client = getClient(peer_id);
		const u8 peer_ser_ver = client->serialization_version;
		u16 command;
		if (!decodeCommand(data, datasize, command))
			return;
		if (command == TOSERVER_INIT) {
			handleInit(data, datasize, peer_id, client);
			return;
		}
		if (command == TOSERVER_INIT2) {
			handleInit2(peer_id, client);
			return;
		}
		if (peer_ser_ver == SER_FMT_VER_INVALID) {
			limitedLine("message before the join", peer_id, derr_server)
					<< getTimestamp()
					<< ": Server::ProcessData(): Cancelling: Peer serialization"
					   " format invalid or not initialized. Skipping incoming"
					   " command="
					<< command;
			return;
		}
		Player *player = m_env.getPlayer(peer_id);
		if (player == nullptr) {
			limitedLine("message without a player", peer_id, derr_server)
					<< "Server::ProcessData(): Cancelling: No player for peer_id="
					<< peer_id;
			return;
		}
		dispatchCommand(command, data, datasize, peer_id, client, player);
	} catch (SendFailedException &e) {
		limitedLine("send failed in a reply", peer_id, derr_server)
				<< "Server::ProcessData(): SendFailedException: "
				<< "what=" << e.what();
	}
}

void Server::dispatchCommand(u16 command, const u8 *data, u32 datasize, u16 peer_id,
		RemoteClient *client, Player *player)
{
	switch (command) {
	case TOSERVER_PLAYERPOS:
		handlePlayerPos(data, datasize, player);
		break;
	case TOSERVER_GOTBLOCKS:
		handleBlockList(data, datasize, client, true);
		break;
	case TOSERVER_DELETEDBLOCKS:
		handleBlockList(data, datasize, client, false);
		break;
	case TOSERVER_CHAT_MESSAGE:
		handleChatMessage(data, datasize, peer_id, player);
		break;
	case TOSERVER_CLICK_OBJECT:
		handleClickObject(data, datasize, peer_id, player);
		break;
	case TOSERVER_CLICK_GROUND:
		handleClickGround(data, datasize, peer_id, player);
		break;
	case TOSERVER_SIGNTEXT:
		handleSignText(data, datasize, peer_id);
		break;
	case TOSERVER_INVENTORY_ACTION:
		handleInventoryAction(data, datasize, peer_id, player);
		break;
	default: {
		limitedLine("unknown command", peer_id, derr_server)
				<< "WARNING: Server::ProcessData(): Ignoring unknown command " << command;
	}
	}
}

// The version both ends can speak, from the highest one the client knows.
static u8 negotiateSerializationVersion(u8 client_max)
{
	// Three ranges: 0 and 1 are refused, 2 to 10 are taken as they are, and from 11 up the
	// server's highest is used. So 1 gives the invalid version, 7 gives 7 and 200 gives
	// SER_FMT_VER_HIGHEST.
	if (client_max > 10)
		return SER_FMT_VER_HIGHEST;
	if (client_max < 2)
		return SER_FMT_VER_INVALID;
	return client_max;
}

void Server::handleInit(const u8 *data, u32 datasize, u16 peer_id, RemoteClient *client)
{
	toserver::Init init;
	if (!decode(data, datasize, init))
		return;
	limitedLine("init", peer_id, derr_server)
			<< getTimestamp() << ": Server: Got TOSERVER_INIT from " << peer_id;
	const u8 deployed = negotiateSerializationVersion(init.max_version);
	client->pending_serialization_version = deployed;
	if (deployed == SER_FMT_VER_INVALID) {
		limitedLine("version not negotiated", peer_id, derr_server)
				<< getTimestamp()
				<< ": Server: Cannot negotiate serialization version with peer " << peer_id;
		return;
	}
	Player *player = m_env.getPlayer(peer_id);
	if (player == nullptr)
		throw con::InvalidIncomingDataException(
				"Server::ProcessData(): INIT: Player doesn't exist");
	const std::string name = init.has_name ? std::string(init.name.c_str()) : "";
	if (!admitJoin(peer_id, name, player))
		return;
	if (init.has_name)
		player->updateName(init.name.c_str());
	toclient::Init reply;
	reply.version = deployed;
	reply.start_position = floatToInt(player->getPosition() + v3f(0, BS / 2, 0));
	sendToPeer(peer_id, 0, encode(reply), true);
}

void Server::handleInit2(u16 peer_id, RemoteClient *client)
{
	derr_server << getTimestamp() << ": Server: Got TOSERVER_INIT2 from " << peer_id
		    << std::endl;
	client->serialization_version = client->pending_serialization_version;

	// The joining client hears of the players near it now; the others hear
	// of it with the other changes of this pass, in one list per client.
	m_players_named.push_back(peer_id);
	m_player_list_changed = true;
	sendPlayerListTo(peer_id, client);
	sendInventory(peer_id);
	sendTimeOfDay(peer_id);

	std::ostringstream uptime;
	uptime << m_uptime.get();
	std::wstring status = L"# Server: uptime=" + narrow_to_wide(uptime.str()) + L", clients={";
	for (auto &entry : m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		status += playerNameOf(entry.first) + L",";
	}
	status += L"}";
	sendChatMessage(peer_id, status);

	broadcastChatMessage(L"*** " + playerNameOf(peer_id) + L" joined game");
	if (Player *player = m_env.getPlayer(peer_id))
		m_plugins.joined(player->getName());
}

// Falls back to "unknown", so a client without a player can still appear in a chat or status line.
std::wstring Server::playerNameOf(u16 peer_id)
{
	Player *player = m_env.getPlayer(peer_id);
	if (player == nullptr)
		return L"unknown";
	return narrow_to_wide(player->getName());
}

// Positions beyond the node range cannot be turned into node positions;
// speeds beyond this cut would make the environment step in ever smaller
// slices. Neither limit is reached by a player that plays.
static const f64 MAX_POSITION = 32767 * BS;
static const f64 MAX_SPEED = 200 * BS;

static f32 clampToRange(f64 value, f64 limit)
{
	// The comparison is made in f64 and the narrowing comes last, so a value beyond the limit is
	// cut before it loses precision.
	return (f32)(value < -limit ? -limit : value > limit ? limit : value);
}

// A v3s32 of hundredths, as a v3f cut to limit on every axis.
static v3f fromHundredths(v3s32 v, f64 limit)
{
	// Dividing by 100.0 keeps the fraction: 12345 becomes 123.45, where an integer division would
	// give 123.
	return v3f(clampToRange(v.X / 100.0, limit), clampToRange(v.Y / 100.0, limit),
			clampToRange(v.Z / 100.0, limit));
}

// Takes position, speed and view direction from the client, bounded but not compared with the
// player's previous state. A message that does not decode changes nothing.
void Server::handlePlayerPos(const u8 *data, u32 datasize, Player *player)
{
	toserver::PlayerPos m;
	if (!decode(data, datasize, m))
		return;
	const f64 pitch = m.pitch_x100 / 100.0;
	const f64 yaw = m.yaw_x100 / 100.0;
	player->setPosition(fromHundredths(m.position_x100, MAX_POSITION));
	player->m_speed = fromHundredths(m.speed_x100, MAX_SPEED);
	// Angles repeat after a full turn, so they are wrapped where position and speed are cut.
	player->m_pitch = wrapDegrees((f32)pitch);
	player->setYaw(wrapDegrees((f32)yaw));
}

void Server::handleBlockList(const u8 *data, u32 datasize, RemoteClient *client, bool got)
{
	toserver::BlockList m;
	if (!decode(data, datasize, m))
		return;
	// The positions that came whole are handled before a cut list is refused.
	for (const v3s16 &p : m.blocks) {
		if (got)
			client->gotBlock(p);
		else
			client->setBlockNotSent(p);
	}
	if (m.cut()) {
		throw con::InvalidIncomingDataException(got ? "GOTBLOCKS length is too short"
							    : "DELETEDBLOCKS length is too short");
	}
}

void Server::handleChatMessage(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	// A length that announces more characters than the message carries
	// reads the characters that are there.
	toserver::ChatMessage chat;
	if (!decode(data, datasize, chat))
		return;
	const std::wstring &message = chat.text;

	m_chat_message_count.add();
	dstream << "CHAT: " << wide_to_narrow(message) << std::endl;
	const ChatVerdict verdict = m_plugins.chat(player->getName(), bytesOfChatText(message));
	for (const std::string &reply : verdict.replies)
		sendChatMessage(peer_id, chatTextOf(reply));
	if (!verdict.broadcast)
		return;
	const std::wstring line = L"<" + narrow_to_wide(player->getName()) + L"> " + message;
	for (auto &entry : m_clients) {
		if (entry.first == peer_id)
			continue;
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		sendChatMessage(entry.first, line);
	}
}

/*
	Sending
*/

void Server::sendToPeer(u16 peer_id, u8 channel, const std::string &message, bool reliable)
{
	// False when the connection has just removed the peer; the server
	// removes its client when it takes the news.
	m_con.send(peer_id, channel, con::Bytes(message.begin(), message.end()), reliable);
}

void Server::sendChatMessage(u16 peer_id, const std::wstring &message)
{
	DSTACK(__PRETTY_FUNCTION__);
	toclient::ChatMessage chat;
	chat.text = message;
	sendToPeer(peer_id, 0, encode(chat), true);
}

void Server::broadcastChatMessage(const std::wstring &message)
{
	for (auto &entry : m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		sendChatMessage(entry.first, message);
	}
}

void Server::sendTimeOfDay(u16 peer_id)
{
	toclient::TimeOfDay time;
	time.time = (u16)m_time_of_day.get();
	sendToPeer(peer_id, 0, encode(time), true);
}
