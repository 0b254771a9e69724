// No message a client can send may end the server: random and mutated
// messages of every command go straight into processData for a joined
// peer, and the server must go on serving that peer over the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "protocol.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

const u16 kCommands[] = {TOSERVER_INIT, TOSERVER_INIT2, TOSERVER_PLAYERPOS,
	TOSERVER_GOTBLOCKS, TOSERVER_DELETEDBLOCKS, TOSERVER_CLICK_OBJECT, TOSERVER_CLICK_GROUND,
	TOSERVER_SIGNTEXT, TOSERVER_INVENTORY_ACTION, TOSERVER_CHAT_MESSAGE, 0x26, 0x2a, 0xffff};

// Well-formed messages near the player, as seeds for mutation.
std::vector<std::vector<u8>> seedMessages()
{
	return {
		makeInit(11, "Fuzzer"),
		makeInit2(),
		makePlayerPos(v3s32(0, 11000, 0), v3s32(0, 0, 0), 0, 9000),
		makeBlockList(TOSERVER_GOTBLOCKS, {v3s16(0, 0, 0), v3s16(0, -1, 0)}),
		makeBlockList(TOSERVER_DELETEDBLOCKS, {v3s16(0, 0, 0)}),
		makeClickObject(0, v3s16(0, -1, 0), 0),
		makeClickGround(toserver::GROUND_DIGGING_COMPLETED, v3s16(0, 10, 0), v3s16(0, 11, 0), 0),
		makeClickGround(toserver::GROUND_PLACE, v3s16(0, 10, 0), v3s16(0, 11, 0), 1),
		makeSignText(v3s16(0, 0, 0), 0, "text"),
		makeInventoryAction("Move 0 main 0 craft 4"),
		makeInventoryAction("Move 0 craftresult 0 main 1"),
		makeChat(L"hello"),
	};
}

std::vector<u8> randomMessage(std::mt19937 &rng)
{
	std::uniform_int_distribution<u32> length(0, 64);
	std::uniform_int_distribution<u32> byte(0, 255);
	std::vector<u8> message(length(rng) + 2);
	for (u8 &b : message)
		b = (u8)byte(rng);
	std::uniform_int_distribution<u32> pick(0, sizeof(kCommands) / sizeof(kCommands[0]) - 1);
	writeU16(&message[0], kCommands[pick(rng)]);
	if (byte(rng) < 16)
		message.resize(byte(rng) % 3);
	return message;
}

std::vector<u8> mutatedMessage(std::mt19937 &rng, const std::vector<std::vector<u8>> &seeds)
{
	std::uniform_int_distribution<u32> pick(0, (u32)seeds.size() - 1);
	std::vector<u8> message = seeds[pick(rng)];
	std::uniform_int_distribution<u32> byte(0, 255);
	u32 flips = 1 + byte(rng) % 4;
	for (u32 i = 0; i < flips && message.size() > 2; i++)
		message[2 + byte(rng) % (message.size() - 2)] = (u8)byte(rng);
	if (byte(rng) < 64)
		message.resize(byte(rng) % (message.size() + 1));
	else if (byte(rng) < 32)
		message.resize(message.size() + byte(rng) % 8, (u8)byte(rng));
	return message;
}

} // namespace

TEST(ServerFuzz, RandomAndMutatedMessagesNeverEndTheServer)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["creative_mode"] = "false";
	InProcessServer in_process(settings);
	Server &server = in_process.server();
	const unsigned short port = in_process.startServing();

	TestClient client;
	ASSERT_TRUE(client.connect(port));
	ASSERT_TRUE(client.join("Fuzzer"));

	std::mt19937 rng(20261220);
	const std::vector<std::vector<u8>> seeds = seedMessages();
	const u32 deadline = getTimeMs() + 20000;
	for (int i = 0; i < 4000 && getTimeMs() < deadline; i++) {
		if (i % 50 == 0) {
			// Join again, so that a fuzzed failed negotiation does not
			// keep the later commands out.
			std::vector<u8> init = makeInit(11, "Fuzzer");
			server.processData(init.data(), (u32)init.size(), 2);
			std::vector<u8> init2 = makeInit2();
			server.processData(init2.data(), (u32)init2.size(), 2);
		}
		std::vector<u8> message = (i % 2) ? randomMessage(rng) : mutatedMessage(rng, seeds);
		// In a buffer of its exact size, so that the sanitizer sees any read
		// past its end.
		std::unique_ptr<u8[]> exact(new u8[message.size()]);
		std::copy(message.begin(), message.end(), exact.get());
		try {
			server.processData(exact.get(), (u32)message.size(), 2);
		} catch (con::InvalidIncomingDataException &) {
			// Reported by Receive; the message is dropped.
		}
		if (i % 200 == 0)
			client.pump(5);
	}
	ASSERT_FALSE(server.hasFailed());

	// Still serving: a fresh join request is answered.
	client.clearStored();
	client.send(makeInit(11, "Fuzzer"));
	ServerMessage reply;
	EXPECT_TRUE(client.waitFor(TOCLIENT_INIT, reply, 5000));
	EXPECT_FALSE(server.hasFailed());
}
