#include "servertestclient.h"

#include <chrono>

#include "protocol.h"
#include "socket.h"

static const u32 PROTOCOL_MAX_PACKET_SIZE = 512;
static const u32 CLIENT_RECEIVE_BUFFER = 20000;

std::wstring ServerMessage::chatText() const
{
	std::wstring text;
	if (data.size() < 4)
		return text;
	u16 length = u16At(2);
	for (u32 i = 0; i < length && 4 + 2 * i + 1 < data.size(); i++)
		text += (wchar_t)u16At(4 + 2 * i);
	return text;
}

std::string ServerMessage::textAfterCommand() const
{
	if (data.size() < 2)
		return "";
	return std::string(data.begin() + 2, data.end());
}

// The protocol id, once the socket layer is ready for the connection's socket.
static u32 protocolIdWithSockets()
{
	if (!g_sockets_initialized)
		sockets_init();
	return con::PROTOCOL_ID;
}

TestClient::TestClient()
	: m_con(protocolIdWithSockets(), PROTOCOL_MAX_PACKET_SIZE, 30.0, this)
{
	m_con.socket.setTimeoutMs(5);
	m_last_time_ms = getTimeMs();
}

void TestClient::peerAdded(con::Peer *) {}

void TestClient::deletingPeer(con::Peer *, bool)
{
	m_server_gone = true;
}

bool TestClient::connect(unsigned short port, int timeout_ms)
{
	m_con.Connect(Address(127, 0, 0, 1, port));
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		pump(20);
		if (m_con.Connected())
			return true;
	}
	return false;
}

bool TestClient::join(const std::string &name, u8 version, int timeout_ms)
{
	send(makeInit(version, name));
	ServerMessage reply;
	if (!waitFor(TOCLIENT_INIT, reply, timeout_ms))
		return false;
	send(makeInit2());
	return true;
}

void TestClient::send(const std::vector<u8> &message, u8 channel, bool reliable)
{
	m_con.Send(con::PEER_ID_SERVER, channel, SharedBuffer<u8>(message.data(), (u32)message.size()),
			reliable);
}

void TestClient::disconnect()
{
	m_con.Disconnect();
}

void TestClient::store(const u8 *data, u32 size)
{
	if (size < 2)
		return;
	ServerMessage message;
	message.command = readU16(data);
	message.data.assign(data, data + size);
	command_log.push_back(message.command);
	if (message.command == TOCLIENT_BLOCKDATA && size >= 8) {
		v3s16 p = readV3S16(&data[2]);
		blocks[p] = std::vector<u8>(data + 8, data + size);
		block_order.push_back(p);
		if (auto_ack_blocks)
			send(makeBlockList(TOSERVER_GOTBLOCKS, {p}), 1);
	}
	m_messages.push_back(message);
}

void TestClient::pump(int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::vector<u8> buffer(CLIENT_RECEIVE_BUFFER);
	do {
		u32 now = getTimeMs();
		m_con.RunTimeouts((now - m_last_time_ms) / 1000.0f);
		m_last_time_ms = now;
		try {
			u16 peer_id = 0;
			u32 size = m_con.Receive(peer_id, buffer.data(), (u32)buffer.size());
			store(buffer.data(), size);
		} catch (con::NoIncomingDataException &) {
		} catch (con::InvalidIncomingDataException &) {
		}
	} while (std::chrono::steady_clock::now() < deadline);
}

bool TestClient::waitFor(u16 command, ServerMessage &out, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
			if (it->command == command) {
				out = *it;
				m_messages.erase(it);
				return true;
			}
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		pump(10);
	}
}

bool TestClient::waitForChat(const std::wstring &text, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
			if (it->command == TOCLIENT_CHAT_MESSAGE && it->chatText() == text) {
				m_messages.erase(it);
				return true;
			}
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		pump(10);
	}
}

std::vector<ServerMessage> TestClient::stored(u16 command) const
{
	std::vector<ServerMessage> found;
	for (const ServerMessage &message : m_messages) {
		if (message.command == command)
			found.push_back(message);
	}
	return found;
}

void TestClient::clearStored()
{
	m_messages.clear();
}

/*
	Builders
*/

static std::vector<u8> withCommand(u16 command, u32 payload_size)
{
	std::vector<u8> message(2 + payload_size);
	writeU16(&message[0], command);
	return message;
}

std::vector<u8> makeInit(u8 version, const std::string &name)
{
	std::vector<u8> message = withCommand(TOSERVER_INIT, 21);
	message[2] = version;
	for (u32 i = 0; i < name.size() && i < 20; i++)
		message[3 + i] = (u8)name[i];
	return message;
}

std::vector<u8> makeInit2()
{
	return withCommand(TOSERVER_INIT2, 0);
}

std::vector<u8> makePlayerPos(v3s32 position, v3s32 speed, s32 pitch, s32 yaw)
{
	std::vector<u8> message = withCommand(TOSERVER_PLAYERPOS, 32);
	writeV3S32(&message[2], position);
	writeV3S32(&message[14], speed);
	writeS32(&message[26], pitch);
	writeS32(&message[30], yaw);
	return message;
}

std::vector<u8> makeBlockList(u16 command, const std::vector<v3s16> &blocks)
{
	std::vector<u8> message = withCommand(command, 1 + 6 * (u32)blocks.size());
	message[2] = (u8)blocks.size();
	for (u32 i = 0; i < blocks.size(); i++)
		writeV3S16(&message[3 + 6 * i], blocks[i]);
	return message;
}

std::vector<u8> makeChat(const std::wstring &text)
{
	std::vector<u8> message = withCommand(TOSERVER_CHAT_MESSAGE, 2 + 2 * (u32)text.size());
	writeU16(&message[2], (u16)text.size());
	for (u32 i = 0; i < text.size(); i++)
		writeU16(&message[4 + 2 * i], (u16)text[i]);
	return message;
}

std::vector<u8> makeClickGround(u8 action, v3s16 under, v3s16 above, u16 item)
{
	std::vector<u8> message = withCommand(TOSERVER_CLICK_GROUND, 15);
	message[2] = action;
	writeV3S16(&message[3], under);
	writeV3S16(&message[9], above);
	writeU16(&message[15], item);
	return message;
}

std::vector<u8> makeClickObject(u8 button, v3s16 blockpos, s16 id)
{
	std::vector<u8> message = withCommand(TOSERVER_CLICK_OBJECT, 11);
	message[2] = button;
	writeV3S16(&message[3], blockpos);
	writeS16(&message[9], id);
	return message;
}

std::vector<u8> makeSignText(v3s16 blockpos, s16 id, const std::string &text)
{
	std::vector<u8> message = withCommand(TOSERVER_SIGNTEXT, 10 + (u32)text.size());
	writeV3S16(&message[2], blockpos);
	writeS16(&message[8], id);
	writeU16(&message[10], (u16)text.size());
	for (u32 i = 0; i < text.size(); i++)
		message[12 + i] = (u8)text[i];
	return message;
}

std::vector<u8> makeInventoryAction(const std::string &text)
{
	std::vector<u8> message = withCommand(TOSERVER_INVENTORY_ACTION, (u32)text.size());
	for (u32 i = 0; i < text.size(); i++)
		message[2 + i] = (u8)text[i];
	return message;
}

/*
	Readers
*/

namespace
{

// Reads big-endian fields from a message, refusing to pass its end.
class MessageReader
{
public:
	MessageReader(const std::vector<u8> &data, u32 offset) : m_data(data), m_offset(offset) {}
	bool has(u32 n) const { return m_offset + n <= m_data.size(); }
	u16 u16Next() { return take(2, readU16(&m_data[m_offset])); }
	s16 s16Next() { return (s16)u16Next(); }
	s32 s32Next() { return take(4, readS32(&m_data[m_offset])); }
	std::string bytes(u32 n)
	{
		std::string s(m_data.begin() + m_offset, m_data.begin() + m_offset + n);
		m_offset += n;
		return s;
	}
	void skip(u32 n) { m_offset += n; }
	bool atEnd() const { return m_offset == m_data.size(); }

private:
	template <typename T> T take(u32 n, T value)
	{
		m_offset += n;
		return value;
	}
	const std::vector<u8> &m_data;
	u32 m_offset;
};

bool readObject(MessageReader &r, ReceivedObject &object)
{
	if (!r.has(10))
		return false;
	object.id = r.s16Next();
	object.position_x100.X = r.s16Next();
	object.position_x100.Y = r.s16Next();
	object.position_x100.Z = r.s16Next();
	object.type = r.u16Next();
	switch (object.type) {
	case 2: { // sign: yaw, text
		if (!r.has(4))
			return false;
		r.skip(2);
		u16 length = r.u16Next();
		if (!r.has(length))
			return false;
		object.text = r.bytes(length);
		return true;
	}
	case 3: // rat: speed, yaw
		if (!r.has(8))
			return false;
		r.skip(8);
		return true;
	case 4: { // item: item string
		if (!r.has(2))
			return false;
		u16 length = r.u16Next();
		if (!r.has(length))
			return false;
		object.text = r.bytes(length);
		return true;
	}
	default:
		return false;
	}
}

} // namespace

bool parseObjectData(const ServerMessage &message, ReceivedObjectData &out)
{
	MessageReader r(message.data, 2);
	if (!r.has(2))
		return false;
	u16 player_count = r.u16Next();
	for (u16 i = 0; i < player_count; i++) {
		if (!r.has(34))
			return false;
		out.player_ids.push_back(r.u16Next());
		s32 x = r.s32Next(), y = r.s32Next(), z = r.s32Next();
		out.player_positions_x100.push_back(v3s32(x, y, z));
		r.skip(20);
	}
	if (!r.has(2))
		return false;
	u16 block_count = r.u16Next();
	for (u16 i = 0; i < block_count; i++) {
		if (!r.has(8))
			return false;
		v3s16 p;
		p.X = r.s16Next();
		p.Y = r.s16Next();
		p.Z = r.s16Next();
		u16 object_count = r.u16Next();
		std::vector<ReceivedObject> &objects = out.blocks[p];
		for (u16 j = 0; j < object_count; j++) {
			ReceivedObject object;
			if (!readObject(r, object))
				return false;
			objects.push_back(object);
		}
	}
	return r.atEnd();
}
