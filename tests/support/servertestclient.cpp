#include "servertestclient.h"

#include <chrono>
#include <sstream>

#include "socket.h"

static const u32 PROTOCOL_MAX_PACKET_SIZE = 512;
static const u32 CLIENT_RECEIVE_BUFFER = 20000;

toclient::AddNode ServerMessage::addNode(u8 version) const
{
	toclient::AddNode m;
	// A failed expectation does not stop the test, so m is returned even when decoding failed.
	EXPECT_TRUE(decode(data.data(), (u32)data.size(), version, m))
			<< "TOCLIENT_ADDNODE of " << data.size() << " bytes";
	return m;
}

std::wstring ServerMessage::chatText() const
{
	return as<toclient::ChatMessage>().text;
}

std::string ServerMessage::inventoryText() const
{
	return as<toclient::Inventory>().text;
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
	// A short socket timeout lets pump() get back to its deadline check when nothing arrives.
	m_con.socket.setTimeoutMs(5);
	m_last_time_ms = getTimeMs();
}

void TestClient::peerAdded(con::Peer *) {}

void TestClient::deletingPeer(con::Peer *, bool)
{
	// The flag is set for a timeout and a plain disconnect alike, and a later connect() does not
	// clear it.
	m_server_gone = true;
}

bool TestClient::connect(unsigned short port, int timeout_ms)
{
	m_con.Connect(Address(127, 0, 0, 1, port));
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		// Short slices let the loop notice the connection soon; messages that arrive meanwhile are
		// stored.
		pump(20);
		if (m_con.Connected())
			return true;
	}
	return false;
}

bool TestClient::join(const std::string &name, u8 version, int timeout_ms)
{
	send(makeInit(version, name));
	// The reply is taken out of the store. A TOCLIENT_INIT left there from before would satisfy
	// this wait at once.
	ServerMessage reply;
	if (!waitFor(TOCLIENT_INIT, reply, timeout_ms))
		return false;
	send(makeInit2());
	return true;
}

void TestClient::send(const std::vector<u8> &message, u8 channel, bool reliable)
{
	m_con.Send(con::PEER_ID_SERVER, channel, message, reliable);
}

void TestClient::disconnect()
{
	m_con.Disconnect();
}

void TestClient::store(const u8 *data, u32 size)
{
	ServerMessage message;
	// Data without a readable command is dropped and does not appear in command_log.
	if (!decodeCommand(data, size, message.command))
		return;
	message.data.assign(data, data + size);
	command_log.push_back(message.command);
	toclient::BlockData block;
	if (message.command == TOCLIENT_BLOCKDATA && decode(data, size, block)) {
		// A block sent again replaces its bytes here, while block_order gets a second entry. Block
		// data that does not decode is neither recorded nor acknowledged, but the message is still
		// queued.
		blocks[block.pos] = std::vector<u8>(block.block.begin(), block.block.end());
		block_order.push_back(block.pos);
		if (auto_ack_blocks)
			send(makeBlockList(TOSERVER_GOTBLOCKS, {block.pos}), 1);
	}
	m_messages.push_back(message);
}

void TestClient::pump(int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	do {
		u32 now = getTimeMs();
		m_con.RunTimeouts((now - m_last_time_ms) / 1000.0f);
		m_last_time_ms = now;
		if (std::optional<con::ReceivedMessage> received = m_con.Receive(CLIENT_RECEIVE_BUFFER))
			store(received->data.data(), (u32)received->data.size());
	} while (std::chrono::steady_clock::now() < deadline);
}

bool TestClient::waitFor(u16 command, ServerMessage &out, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		// The store is searched before the deadline is checked, so a timeout of 0 finds a message
		// that is already there, and what the last pump brought in is still seen.
		for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
			if (it->command == command) {
				out = *it;
				// Erasing invalidates the iterator, so the function returns right after it.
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
			// The whole text must match. Other chat messages stay queued, so lines can be awaited
			// in a different order than they came.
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
	// Only the queue is emptied; blocks, block_order and command_log keep their content.
	m_messages.clear();
}

/*
	Steps
*/

std::unique_ptr<TestClient> joinedClient(unsigned short port, const std::string &name)
{
	auto client = std::make_unique<TestClient>();
	EXPECT_TRUE(client->connect(port));
	EXPECT_TRUE(client->join(name));
	EXPECT_TRUE(client->waitForChat(L"*** " + narrow_to_wide(name) + L" joined game", 5000));
	return client;
}

bool waitForBlock(TestClient &client, v3s16 p, int timeout_ms)
{
	u32 deadline = getTimeMs() + timeout_ms;
	while (!client.blocks.count(p) && getTimeMs() < deadline)
		client.pump(20);
	return client.blocks.count(p) != 0;
}

void settle(std::initializer_list<TestClient *> clients)
{
	u32 deadline = getTimeMs() + 60000;
	size_t count = 0;
	u32 quiet_since = getTimeMs();
	while (getTimeMs() < deadline && getTimeMs() - quiet_since < 1500) {
		size_t now = 0;
		for (TestClient *client : clients) {
			client->pump(20);
			now += client->block_order.size();
		}
		if (now != count) {
			count = now;
			quiet_since = getTimeMs();
		}
	}
}

/*
	Builders
*/

std::vector<u8> messageBytes(const std::string &encoded)
{
	return std::vector<u8>(encoded.begin(), encoded.end());
}

std::vector<u8> makeInit(u8 version, const std::string &name)
{
	toserver::Init m;
	m.max_version = version;
	m.name = name;
	return messageBytes(encode(m));
}

std::vector<u8> makeInit2()
{
	return messageBytes(encode(toserver::Init2()));
}

std::vector<u8> makePlayerPos(v3s32 position, v3s32 speed, s32 pitch, s32 yaw)
{
	toserver::PlayerPos m;
	// Nothing is scaled here: the caller passes values already in the unit of the x100 fields.
	m.position_x100 = position;
	m.speed_x100 = speed;
	m.pitch_x100 = pitch;
	m.yaw_x100 = yaw;
	return messageBytes(encode(m));
}

std::vector<u8> makeBlockList(u16 command, const std::vector<v3s16> &blocks)
{
	toserver::BlockList m;
	// The caller picks the command, since this list layout is not tied to one; store() uses it for
	// TOSERVER_GOTBLOCKS.
	m.command = command;
	m.blocks = blocks;
	return messageBytes(encode(m));
}

std::vector<u8> makeChat(const std::wstring &text)
{
	toserver::ChatMessage m;
	m.text = text;
	return messageBytes(encode(m));
}

std::vector<u8> makeClickGround(u8 action, v3s16 under, v3s16 above, u16 item)
{
	toserver::ClickGround m;
	m.action = action;
	m.p_under = under;
	m.p_over = above;
	m.item = item;
	return messageBytes(encode(m));
}

std::vector<u8> makeClickObject(u8 button, v3s16 blockpos, s16 id)
{
	toserver::ClickObject m;
	m.button = button;
	m.blockpos = blockpos;
	m.object_id = id;
	return messageBytes(encode(m));
}

std::vector<u8> makeSignText(v3s16 blockpos, s16 id, const std::string &text)
{
	toserver::SignText m;
	m.blockpos = blockpos;
	m.object_id = id;
	m.text = text;
	return messageBytes(encode(m));
}

std::vector<u8> makeInventoryAction(const std::string &text)
{
	toserver::InventoryAction m;
	m.text = text;
	return messageBytes(encode(m));
}

/*
	Readers
*/

namespace
{

// Reads the big-endian fields of an object list record, refusing to pass
// its end.
class ObjectListReader
{
public:
	explicit ObjectListReader(const std::string &data) : m_data(data) {}
	// The read functions do not check the length themselves, so a call to has() must come before
	// them.
	bool has(u32 n) const { return m_offset + n <= m_data.size(); }
	u16 u16Next()
	{
		u16 v = readU16((const u8 *)&m_data[m_offset]);
		m_offset += 2;
		return v;
	}
	s16 s16Next() { return (s16)u16Next(); }
	std::string bytes(u32 n)
	{
		std::string s = m_data.substr(m_offset, n);
		m_offset += n;
		return s;
	}
	void skip(u32 n) { m_offset += n; }
	bool atEnd() const { return m_offset == m_data.size(); }

private:
	// Held by reference: the string must outlive the reader.
	const std::string &m_data;
	u32 m_offset = 0;
};

bool readObject(ObjectListReader &r, ReceivedObject &object)
{
	// The common part is five fields of two bytes: id, three coordinates and type.
	if (!r.has(10))
		return false;
	object.id = r.s16Next();
	object.position_x100.X = r.s16Next();
	object.position_x100.Y = r.s16Next();
	object.position_x100.Z = r.s16Next();
	object.type = r.u16Next();
	switch (object.type) {
	case 2: { // sign: yaw, text
		// Two bytes of yaw and two of text length. A sign with the text "Hi" takes 10 + 4 + 2 = 16
		// bytes in all.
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
		// The length of an unknown type is not known, so the start of the next record cannot be
		// found and parsing has to end.
		return false;
	}
}

} // namespace

bool parseObjectData(const ServerMessage &message, ReceivedObjectData &out)
{
	toclient::ObjectData data;
	// The version is fixed at 11, the default of the test client.
	if (!decode(message.data.data(), (u32)message.data.size(), 11, data))
		return false;
	out.players = data.players;
	for (const toclient::ObjectData::Block &block : data.blocks) {
		ObjectListReader r(block.objects);
		if (!r.has(2))
			return false;
		u16 object_count = r.u16Next();
		// The entry is made even for a count of 0, so an empty block still shows up in out. When a
		// later record is malformed, out keeps what was read before it.
		std::vector<ReceivedObject> &objects = out.blocks[block.pos];
		for (u16 j = 0; j < object_count; j++) {
			ReceivedObject object;
			if (!readObject(r, object))
				return false;
			objects.push_back(object);
		}
		// Bytes left after the counted objects make the message malformed.
		if (!r.atEnd())
			return false;
	}
	return true;
}

std::unique_ptr<MapBlock> decodeReceivedBlock(v3s16 p, const std::vector<u8> &bytes, u8 version)
{
	auto block = std::make_unique<MapBlock>(nullptr, p);
	std::istringstream is(std::string(bytes.begin(), bytes.end()), std::ios_base::binary);
	block->deSerialize(is, version);
	return block;
}

v3s16 groundAt(MapBlock &block, s16 x, s16 z)
{
	s16 y = 15;
	while (y > 0 && block.getNode(v3s16(x, y, z)).d == CONTENT_AIR)
		y--;
	return v3s16(x, y, z);
}
