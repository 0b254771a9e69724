// A game client for end-to-end tests, built on the project's own
// con::Connection in client mode. It collects every message the server
// sends, by command, and can answer blocks with TOSERVER_GOTBLOCKS the way
// a real client does. All waits are bounded in time.
#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "mapblock.h"
#include "protocol.h"
#include "utility.h"

// One message received from the server.
struct ServerMessage {
	u16 command = 0;
	std::vector<u8> data; // the whole message, command included

	// The message decoded as M (a TOCLIENT_ message without a version); a
	// test failure when it does not decode.
	template <typename M> M as() const
	{
		M m;
		EXPECT_TRUE(decode(data.data(), (u32)data.size(), m))
				<< "command " << command << " of " << data.size() << " bytes";
		return m;
	}
	// TOCLIENT_ADDNODE, in the serialization version of the test clients.
	toclient::AddNode addNode(u8 version = 11) const;
	// The text of a TOCLIENT_CHAT_MESSAGE.
	std::wstring chatText() const;
	// The text of a TOCLIENT_INVENTORY.
	std::string inventoryText() const;
};

class TestClient : public con::PeerHandler
{
public:
	TestClient();
	TestClient(const TestClient &) = delete;
	TestClient &operator=(const TestClient &) = delete;

	// Connects to 127.0.0.1:port; true once the server gave us an id.
	bool connect(unsigned short port, int timeout_ms = 5000);
	// TOSERVER_INIT with version and name, waits for TOCLIENT_INIT, sends
	// TOSERVER_INIT2. True when the server answered.
	bool join(const std::string &name, u8 version = 11, int timeout_ms = 5000);

	void send(const std::vector<u8> &message, u8 channel = 0, bool reliable = true);
	void disconnect();

	// Receives for up to timeout_ms, storing everything.
	void pump(int timeout_ms);
	// The oldest stored message with command, waiting at most timeout_ms;
	// it is taken out of the store. False when none came.
	bool waitFor(u16 command, ServerMessage &out, int timeout_ms);
	// Chat messages are waited for by their text.
	bool waitForChat(const std::wstring &text, int timeout_ms);
	// Messages with command received so far (left in the store).
	std::vector<ServerMessage> stored(u16 command) const;
	void clearStored();

	// Every received TOCLIENT_BLOCKDATA is acknowledged at once.
	bool auto_ack_blocks = true;
	// Blocks received, by position, with their bytes after the header.
	std::map<v3s16, std::vector<u8>> blocks;
	// Block positions in the order they arrived.
	std::vector<v3s16> block_order;
	// The command of every message, in the order they arrived.
	std::vector<u16> command_log;

	void peerAdded(con::Peer *peer) override;
	void deletingPeer(con::Peer *peer, bool timeout) override;
	bool serverGone() const { return m_server_gone; }

private:
	void store(const u8 *data, u32 size);

	con::Connection m_con;
	std::deque<ServerMessage> m_messages;
	bool m_server_gone = false;
	u32 m_last_time_ms = 0;
};

/*
	Steps most end-to-end tests take with their clients
*/

// A client connected to the server on 127.0.0.1:port that joined as name
// and heard "*** <name> joined game"; a step that fails is a test failure
// (not fatal, so that the test goes on to show what came of it).
std::unique_ptr<TestClient> joinedClient(unsigned short port, const std::string &name);
// Pumps client until it holds block p, at most timeout_ms; false when the
// block did not come.
bool waitForBlock(TestClient &client, v3s16 p, int timeout_ms = 30000);
// Pumps the clients until no block has come to any of them for 1.5 s (the
// world around them is generated and sent), at most 60 s.
void settle(std::initializer_list<TestClient *> clients);

/*
	Client messages as bytes, for tests that send them as they are or cut
	or change them first.
*/
std::vector<u8> makeInit(u8 version, const std::string &name);
std::vector<u8> makeInit2();
std::vector<u8> makePlayerPos(v3s32 position, v3s32 speed, s32 pitch, s32 yaw);
std::vector<u8> makeBlockList(u16 command, const std::vector<v3s16> &blocks);
std::vector<u8> makeChat(const std::wstring &text);
std::vector<u8> makeClickGround(u8 action, v3s16 under, v3s16 above, u16 item);
std::vector<u8> makeClickObject(u8 button, v3s16 blockpos, s16 id);
// The bytes of any encoded message.
std::vector<u8> messageBytes(const std::string &encoded);
std::vector<u8> makeSignText(v3s16 blockpos, s16 id, const std::string &text);
std::vector<u8> makeInventoryAction(const std::string &text);

/*
	Readers of server messages
*/

// One object of a TOCLIENT_OBJECTDATA block record.
struct ReceivedObject {
	s16 id = 0;
	u16 type = 0;
	v3s16 position_x100;
	std::string text; // a sign's text or an item object's item string
};

struct ReceivedObjectData {
	std::vector<toclient::ObjectData::Player> players;
	std::map<v3s16, std::vector<ReceivedObject>> blocks;
};

// Parses TOCLIENT_OBJECTDATA; false when the message is malformed.
bool parseObjectData(const ServerMessage &message, ReceivedObjectData &out);

// A block as TestClient keeps it (the bytes of its TOCLIENT_BLOCKDATA after
// the header), read in serialization version `version`.
std::unique_ptr<MapBlock> decodeReceivedBlock(v3s16 p, const std::vector<u8> &bytes, u8 version = 11);
// The topmost node of block-relative column (x, z) that is not air.
v3s16 groundAt(MapBlock &block, s16 x, s16 z);
