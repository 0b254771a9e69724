// The headless client: its block checks, and a join against a small
// stand-in server on 127.0.0.1 that speaks the game protocol by hand.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "protocol.h"
#include "gameclient.h"
#include "light.h"
#include "mapblock.h"
#include "mapnode.h"
#include "netfixtures.h"

namespace
{
// TOCLIENT_BLOCKDATA for pos with the given block bytes.
std::vector<u8> blockMessage(v3s16 pos, const std::string &bytes)
{
	toclient::BlockData m;
	m.pos = pos;
	m.block = bytes;
	std::string message = encode(m);
	return std::vector<u8>(message.begin(), message.end());
}

std::string blockBytes(MapBlock &block, u8 version)
{
	std::ostringstream os(std::ios_base::binary);
	block.serialize(os, version);
	return os.str();
}

// TOCLIENT_BLOCKDATA for a block, serialized in version.
std::vector<u8> blockMessage(MapBlock &block, u8 version)
{
	return blockMessage(block.getPos(), blockBytes(block, version));
}

std::vector<u8> bytesOf(const std::string &message)
{
	return std::vector<u8>(message.begin(), message.end());
}

// A block of stone with a sunlit air layer on top.
std::unique_ptr<MapBlock> soundBlock(v3s16 pos)
{
	// Nodes are set first and the day-night flag is worked out last, since it depends on them.
	// Layers y 0 to 7 are stone; the air above is lit in the day bank only, so the flag ends up
	// set.
	std::unique_ptr<MapBlock> block(new MapBlock(nullptr, pos));
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
		MapNode n(y < 8 ? CONTENT_STONE : CONTENT_AIR);
		if (n.d == CONTENT_AIR)
			n.setLight(LIGHTBANK_DAY, LIGHT_SUN);
		block->setNode(v3s16(x, y, z), n);
	}
	block->updateDayNightDiff();
	return block;
}

// Returns the fault text alone, empty for a sound block; the position is dropped because these
// cases do not look at it.
std::string check(const std::vector<u8> &message, u8 version)
{
	v3s16 pos;
	return checkBlockData(message.data(), (u32)message.size(), version, pos).what;
}
} // namespace

TEST(CheckBlockData, SoundBlocksPassInEveryVersion)
{
	for (u8 version = 2; version <= 11; version++) {
		SCOPED_TRACE((int)version);
		std::unique_ptr<MapBlock> block = soundBlock(v3s16(1, -2, 3));
		std::vector<u8> message = blockMessage(*block, version);
		v3s16 pos;
		BlockCheck result = checkBlockData(message.data(), (u32)message.size(), version, pos);
		EXPECT_EQ(result.kind, BlockFault::NONE);
		EXPECT_EQ(result.what, "");
		EXPECT_EQ(pos, v3s16(1, -2, 3));
	}
}

TEST(CheckBlockData, FindsTheFault)
{
	struct Case { const char *fault; MapNode node; };
	// Light is packed with night in the high four bits and day in the low four: 0xf0 is night 15,
	// day 0, and 0x0f in water is day 15, which counts as sunlight.
	const Case node_cases[] = {
		{"unknown content 200", MapNode(200)},
		{"night light 15 above 14", MapNode(CONTENT_AIR, 0xf0)},
		{"holds sunlight", MapNode(CONTENT_WATER, 0x0f)},
	};
	for (const Case &c : node_cases) {
		SCOPED_TRACE(c.fault);
		std::unique_ptr<MapBlock> block = soundBlock(v3s16(0, 0, 0));
		block->setNode(v3s16(3, 12, 5), c.node);
		// Recomputed so that the flag agrees with the planted node, leaving that node as the sole
		// fault.
		block->updateDayNightDiff();
		std::string fault = check(blockMessage(*block, 11), 11);
		EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
		EXPECT_NE(fault.find("node (3,12,5)"), std::string::npos) << fault;
	}

	// The block's bytes start with its flags.
	std::unique_ptr<MapBlock> block = soundBlock(v3s16(0, 0, 0));
	const std::string good_bytes = blockBytes(*block, 11);
	const std::vector<u8> good = blockMessage(*block, 11);
	// Bit 0x04 of the flags is not a known one. Flipping bit 0x02 further down clears the
	// day-night flag, because the sound block has it set.
	std::string flagged_bytes = good_bytes;
	flagged_bytes[0] |= 0x04;
	const std::vector<u8> flagged = blockMessage(block->getPos(), flagged_bytes);
	std::vector<u8> trailing = good;
	trailing.push_back(0);
	std::vector<u8> short_data(good.begin(), good.begin() + 20);
	// The block bytes can be reused for another position because the position travels in the
	// message beside them, so the distance is the one thing wrong.
	const std::vector<u8> far_away = blockMessage(v3s16(0, 1938, 0), good_bytes);
	std::string wrong_day_night_bytes = good_bytes;
	wrong_day_night_bytes[0] ^= 0x02;
	const std::vector<u8> wrong_day_night = blockMessage(block->getPos(), wrong_day_night_bytes);
	struct MessageCase { const char *fault; std::vector<u8> message; };
	const MessageCase message_cases[] = {
		{"unknown flag bits", flagged},
		{"bytes after its data", trailing},
		{"does not decode", short_data},
		{"beyond the map limit", far_away},
		{"day-night flag is clear", wrong_day_night},
		{"too short", std::vector<u8>(good.begin(), good.begin() + 8)},
	};
	for (const MessageCase &c : message_cases) {
		SCOPED_TRACE(c.fault);
		std::string fault = check(c.message, 11);
		EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
	}
	v3s16 pos;
	// A wrong day-night flag has its own kind, so callers can tell it from malformed bytes.
	EXPECT_EQ(checkBlockData(wrong_day_night.data(), (u32)wrong_day_night.size(), 11, pos).kind,
			BlockFault::DAY_NIGHT_FLAG);
	EXPECT_EQ(checkBlockData(flagged.data(), (u32)flagged.size(), 11, pos).kind,
			BlockFault::MALFORMED);
	// Decoded in another version than it was written in, it cannot pass.
	EXPECT_NE(check(blockMessage(*block, 9), 11), "");
}

namespace
{
// The server side of the protocol, written by hand for the test.
class StandInServer : public ::testing::Test
{
protected:
	StandInServer() : server(con::PROTOCOL_ID, 512, 30.0f, &handler)
	{
		// Port 0 lets the system choose a free port, which address() reads back.
		server.Serve(0);
		server.socket.setTimeoutMs(5);
	}

	// Runs the client and the stand-in until a message with command
	// arrives at the stand-in, or about two seconds pass.
	bool awaitCommand(GameClient &client, u16 command, std::vector<u8> &message)
	{
		for (int i = 0; i < 200; i++) {
			client.step(5);
			u16 peer_id;
			// Takes messages until one matches or none is waiting. Those with another command are
			// thrown away, so waits have to follow the order in which the client sends.
			while (receiveWithin(server, message, peer_id, 0)) {
				u16 got;
				if (decodeCommand(message.data(), (u32)message.size(), got) && got == command)
					return true;
			}
		}
		return false;
	}

	Address address() { return loopback(server.socket.GetLocalPort()); }

	void sendToClient(const std::vector<u8> &message, u8 channel = 0)
	{
		server.Send(2, channel, toBuffer(message), true);
	}

	// handler is declared above server because server is given its address, and destruction in
	// reverse order keeps it alive as long as server.
	RecordingPeerHandler handler;
	con::Connection server;
};
} // namespace

TEST_F(StandInServer, JoinsThenChecksAndAcknowledgesBlocks)
{
	GameClient client("tester", 20);
	client.connect(address());
	std::vector<u8> message;
	ASSERT_TRUE(awaitCommand(client, TOSERVER_INIT, message));
	ASSERT_EQ(message.size(), 23u);
	toserver::Init offer;
	ASSERT_TRUE(decode(message.data(), (u32)message.size(), offer));
	EXPECT_EQ(offer.max_version, 20);
	EXPECT_TRUE(offer.has_name);
	EXPECT_EQ(offer.name, "tester");

	toclient::Init init;
	// The server settles on 11, below the 20 offered, so the block that follows is written in
	// version 11.
	init.version = 11;
	init.start_position = v3s16(4, 20, -3);
	sendToClient(bytesOf(encode(init)));
	ASSERT_TRUE(awaitCommand(client, TOSERVER_INIT2, message));
	EXPECT_TRUE(client.joined());
	EXPECT_EQ(client.startPosition(), v3s16(4, 20, -3));

	std::unique_ptr<MapBlock> block = soundBlock(v3s16(0, 1, 0));
	sendToClient(blockMessage(*block, 11), 1);
	ASSERT_TRUE(awaitCommand(client, TOSERVER_GOTBLOCKS, message));
	// Command 0x0024, a count of 1, then the block position (0, 1, 0) as three big-endian 16-bit
	// numbers.
	EXPECT_EQ(message, (std::vector<u8>{0x00, 0x24, 1, 0, 0, 0, 1, 0, 0}));
	EXPECT_EQ(client.stats().blocks_received, 1u);
	EXPECT_EQ(client.firstFault(), "");

	// Text is sent as a 16-bit length, 2, then one 16-bit unit per character.
	std::vector<u8> chat{0x00, 0x30, 0x00, 0x02, 0x00, 'h', 0x00, 'i'};
	sendToClient(chat);
	client.sendChat(L"yo");
	ASSERT_TRUE(awaitCommand(client, TOSERVER_CHAT_MESSAGE, message));
	EXPECT_EQ(message, (std::vector<u8>{0x00, 0x32, 0x00, 0x02, 0x00, 'y', 0x00, 'o'}));
	ASSERT_EQ(client.chat().size(), 1u);
	EXPECT_EQ(client.chat()[0], L"hi");

	client.dig(v3s16(1, 2, 3), v3s16(1, 3, 3), 4);
	ASSERT_TRUE(awaitCommand(client, TOSERVER_CLICK_GROUND, message));
	// After the command and one byte come both positions as six 16-bit numbers, and last the 4
	// passed to dig.
	EXPECT_EQ(message, (std::vector<u8>{0x00, 0x28, 3, 0, 1, 0, 2, 0, 3, 0, 1, 0, 3, 0, 3, 0, 4}));
	EXPECT_EQ(client.firstFault(), "");
}

TEST_F(StandInServer, RecordsWhatTheServerGetsWrong)
{
	GameClient client("tester", 11);
	client.connect(address());
	std::vector<u8> message;
	ASSERT_TRUE(awaitCommand(client, TOSERVER_INIT, message));
	toclient::Init init;
	// An answer of 9 to an offer of 11 counts as the first fault, yet the join goes through.
	init.version = 9;
	sendToClient(bytesOf(encode(init)));
	ASSERT_TRUE(awaitCommand(client, TOSERVER_INIT2, message));
	EXPECT_NE(client.firstFault().find("deployed version 9"), std::string::npos);

	// In turn: too short for a command, command 0x0077, a value of 0x5dc0 = 24000, a chat that
	// claims 5 characters but holds 1, and 0x0024, which the client itself sends.
	const std::vector<std::vector<u8>> bad{
		{0x00},
		{0x00, 0x77},
		{0x00, 0x29, 0x5d, 0xc0},
		{0x00, 0x30, 0x00, 0x05, 0x00, 'h'},
		{0x00, 0x24, 0x00},
	};
	for (const std::vector<u8> &m : bad)
		sendToClient(m);
	// Bounded, so a fault that is never recorded fails the test instead of hanging it; 1 + 5 = 6
	// faults are due.
	for (int i = 0; i < 100 && client.faultCount() < 1 + bad.size(); i++)
		client.step(5);
	EXPECT_EQ(client.faultCount(), 1 + bad.size());
	EXPECT_FALSE(client.dropped());
}
