// Connections over real UDP sockets on 127.0.0.1: two Connections talking
// to each other, and a server Connection fed datagrams written by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "connection.h"
#include "lossyrelay.h"
#include "netfixtures.h"

using namespace con;

// Every exception thrown in this program is allocated here first (the
// linker sends the calls through this wrapper).
static std::atomic<u64> g_exceptions_thrown{0};
extern "C" void *__real___cxa_allocate_exception(size_t size);
extern "C" void *__wrap___cxa_allocate_exception(size_t size)
{
	g_exceptions_thrown++;
	return __real___cxa_allocate_exception(size);
}

namespace
{
// Larger than the 9000-byte messages that FutureReliablesPastTheCapAreNotAcknowledged takes
// through receiveOnce; a message that does not fit the caller's buffer is dropped, and the test
// would miss it.
const u32 SERVER_DATASIZE = 10000;

void pause(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sends derr_con into a string for the lifetime of the guard.
class CapturedWarnings
{
public:
	// The destructor puts the old pointer back, so guards must end in reverse order of their
	// making, as locals in a scope do. While one lives, the warnings do not reach the previous
	// stream.
	CapturedWarnings() : m_saved(derr_con_ptr) { derr_con_ptr = &m_text; }
	~CapturedWarnings() { derr_con_ptr = m_saved; }
	std::string text() const { return m_text.str(); }

private:
	std::ostream *m_saved;
	std::ostringstream m_text;
};

// A serving Connection on a free port.
class ServerTest : public ::testing::Test
{
protected:
	ServerTest() : server(PROTOCOL_ID, 512, 30.0f, &server_handler)
	{
		server.Serve(0);
		server.socket.setTimeoutMs(50);
		port = server.socket.GetLocalPort();
	}

	Address serverAddress() const { return loopback(port); }

	// Makes the raw endpoint peer 2 with an unreliable hello, which the
	// server hands on; the SET_PEER_ID that comes back is acknowledged.
	void joinRaw(RawEndpoint &raw)
	{
		// After this the server's next reliable packet on channel 0 has seqnum SEQNUM_INITIAL + 1,
		// because SET_PEER_ID used the first one. The hello was unreliable, so the server still
		// expects SEQNUM_INITIAL from the peer. Later tests count from both. An ASSERT failing
		// here ends this helper but not the calling test.
		raw.send(serverAddress(), datagram(PROTOCOL_ID, PEER_ID_NEW, 0, original({42})));
		std::vector<u8> message;
		u16 peer_id = 0;
		ASSERT_TRUE(receiveWithin(server, message, peer_id, 1000));
		ASSERT_EQ(peer_id, 2);
		EXPECT_EQ(message, std::vector<u8>{42});
		std::vector<u8> reply;
		ASSERT_TRUE(raw.receive(reply, 1000));
		EXPECT_EQ(reply, datagram(PROTOCOL_ID, PEER_ID_SERVER, 0,
				reliable(SEQNUM_INITIAL, {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2})));
		raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, ackPacket(SEQNUM_INITIAL)));
		// The acknowledgement carries no message, so nothing is returned, but this Receive is what
		// takes it in and empties outgoing_reliables.
		EXPECT_FALSE(receiveOnce(message, peer_id));
		EXPECT_TRUE(server.GetPeer(2)->channels[0].outgoing_reliables.empty());
	}

	// One Receive: the message, or nothing.
	bool receiveOnce(std::vector<u8> &message, u16 &peer_id, u32 datasize = SERVER_DATASIZE)
	{
		std::optional<ReceivedMessage> received = server.Receive(datasize);
		if (!received)
			return false;
		peer_id = received->peer_id;
		message = received->data;
		return true;
	}

	RecordingPeerHandler server_handler;
	Connection server;
	u16 port;
};

// A client Connection connected to a serving one.
class PairTest : public ServerTest
{
protected:
	PairTest() : client(PROTOCOL_ID, 512, 30.0f, &client_handler)
	{
		client.socket.setTimeoutMs(2);
	}

	void SetUp() override { ASSERT_TRUE(connectPair(server, client, port, 3000)); }

	RecordingPeerHandler client_handler;
	Connection client;
};
} // namespace

TEST_F(ServerTest, FirstClientIsPeerTwoAndSaysHelloEmpty)
{
	RecordingPeerHandler client_handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
	client.Connect(serverAddress());
	EXPECT_EQ(client_handler.added, std::vector<u16>{PEER_ID_SERVER});
	EXPECT_FALSE(client.Connected());
	EXPECT_THROW(client.Connect(serverAddress()), ConnectionException);

	std::vector<u8> message{1};
	u16 peer_id = 0;
	ASSERT_TRUE(receiveWithin(server, message, peer_id, 1000));
	EXPECT_EQ(peer_id, 2);
	EXPECT_TRUE(message.empty());
	EXPECT_EQ(server_handler.added, std::vector<u16>{2});

	client.socket.setTimeoutMs(200);
	for (int i = 0; i < 5 && !client.Connected(); i++)
		EXPECT_FALSE(client.Receive(100));
	EXPECT_TRUE(client.Connected());
}

// Sizes that travel whole are mixed with sizes that are split, on all channels; the first byte
// identifies a message, so the order of arrival does not matter. RunTimeouts is not called in the
// loop, so timed resends play no part.
TEST_F(PairTest, ExchangesEveryKindOnEveryChannelBothWays)
{
	struct Case { u32 size; bool reliable; };
	const Case cases[] = {{0, true}, {20, true}, {1100, true}, {20, false}, {1100, false},
			{9000, true}};
	// What was sent, by the message's first byte.
	std::map<u8, std::vector<u8>> sent;
	u8 tag = 0;
	for (u8 channel = 0; channel < CHANNEL_COUNT; channel++) {
		for (const Case &c : cases) {
			// One byte more than the case's size, because byte 0 is overwritten by the tag. The
			// size 0 case thus sends one byte, and message[0] exists in the receiving loop. Six
			// cases on each channel give distinct tags, well within a u8.
			std::vector<u8> message = patternMessage(c.size + 1, tag);
			message[0] = tag++;
			sent[message[0]] = message;
			client.Send(PEER_ID_SERVER, channel, toBuffer(message), c.reliable);
			server.Send(2, channel, toBuffer(message), c.reliable);
		}
	}
	std::map<u8, std::vector<u8>> at_server, at_client;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while ((at_server.size() < sent.size() || at_client.size() < sent.size()) &&
			std::chrono::steady_clock::now() < deadline) {
		std::vector<u8> message;
		u16 peer_id;
		if (receiveWithin(server, message, peer_id, 1)) {
			EXPECT_EQ(peer_id, 2);
			// emplace returns false for a tag already present, so a message delivered twice fails
			// here; a lost or altered one shows up in the final comparison of the maps.
			EXPECT_TRUE(at_server.emplace(message[0], message).second);
		}
		if (receiveWithin(client, message, peer_id, 1)) {
			EXPECT_EQ(peer_id, PEER_ID_SERVER);
			EXPECT_TRUE(at_client.emplace(message[0], message).second);
		}
	}
	EXPECT_EQ(at_server, sent);
	EXPECT_EQ(at_client, sent);
}

TEST_F(PairTest, DisconnectRemovesThePeerOnTheOtherSide)
{
	client.Disconnect();
	std::vector<u8> message;
	u16 peer_id;
	EXPECT_FALSE(receiveWithin(server, message, peer_id, 200));
	EXPECT_EQ(server_handler.deleted, std::vector<u16>{2});
	EXPECT_EQ(server_handler.deleted_by_timeout, std::vector<bool>{true});
	EXPECT_EQ(server.GetPeer(2), nullptr);
	EXPECT_THROW(server.Send(2, 0, toBuffer("x"), true), PeerNotFoundException);
	EXPECT_EQ(client.GetPeers().size(), 1u);
}

TEST_F(PairTest, OversizedMessageIsLostAndTheNextOneArrives)
{
	// 2000 bytes come in five chunks and are seen too large at the third;
	// more of them than a channel keeps incomplete messages.
	for (u32 i = 0; i <= INCOMPLETE_RELIABLE_SPLITS_MAX; i++)
		client.Send(PEER_ID_SERVER, 1, toBuffer(patternMessage(2000, (u8)i)), true);
	// Still on channel 1: 900 bytes come in two chunks and fit the 1000-byte buffer below, while
	// 1100 bytes pass it at the third chunk, 495 + 495 + 110, and are lost too.
	client.Send(PEER_ID_SERVER, 1, toBuffer(patternMessage(900, 4)), true);
	client.Send(PEER_ID_SERVER, 1, toBuffer(patternMessage(1100, 0)), true);
	client.Send(PEER_ID_SERVER, 1, toBuffer(patternMessage(10, 5)), true);
	// Sent last, so that the 1000-byte receives below return before its chunks are read; it is
	// then collected with a buffer of exactly 1100.
	client.Send(PEER_ID_SERVER, 2, toBuffer(patternMessage(1100, 9)), true);
	pause(50);
	std::vector<u8> message;
	u16 peer_id;
	ASSERT_TRUE(receiveWithin(server, message, peer_id, 1000, 1000));
	EXPECT_EQ(message, patternMessage(900, 4));
	ASSERT_TRUE(receiveWithin(server, message, peer_id, 1000, 1000));
	EXPECT_EQ(message, patternMessage(10, 5));
	EXPECT_EQ(server.GetPeer(2)->channels[1].incoming_splits.size(), 0u);
	ASSERT_TRUE(receiveWithin(server, message, peer_id, 1000, 1100));
	EXPECT_EQ(message, patternMessage(1100, 9));
	EXPECT_FALSE(receiveWithin(server, message, peer_id, 100, 1100));
}

// A client whose server is a raw endpoint: every datagram it sends is seen.
class ClientToRawTest : public ::testing::Test
{
protected:
	// The raw end acknowledges nothing by itself, so the hello stays outstanding on channel 0
	// until a test sends the ACK. Draining it here leaves raw empty for the datagrams a test
	// causes.
	ClientToRawTest() : client(PROTOCOL_ID, 512, 30.0f, &handler)
	{
		client.Connect(loopback(raw.port()));
		hello = raw.drain(200);
	}

	RawEndpoint raw;
	RecordingPeerHandler handler;
	Connection client;
	std::vector<std::vector<u8>> hello;
};

TEST_F(ClientToRawTest, HelloIsAnEmptyReliableMessage)
{
	ASSERT_EQ(hello.size(), 1u);
	// The byte 1 is the type of an original packet; with no data behind it the message is empty.
	EXPECT_EQ(hello[0], datagram(PROTOCOL_ID, PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, {1})));
}

TEST_F(ClientToRawTest, MessagesAreCutAtThePacketSize)
{
	// In bytes, the base header takes 7, the reliable header 3, the original header 1 and a split
	// header 7. A reliable message of 501 gives 7 + 3 + 1 + 501 = 512 and travels whole. At 502 it
	// is split, with 512 - 17 = 495 data bytes per chunk: the second carries 7, hence 24.
	// Unreliable chunks hold 498, so 505 leaves 7 and a datagram of 21.
	struct Case { u32 size; bool reliable; std::vector<u32> datagram_sizes; };
	const Case cases[] = {
		{500, true, {511}},
		{501, true, {512}},
		{502, true, {512, 24}},
		{1100, true, {512, 512, 127}},
		{504, false, {512}},
		{505, false, {512, 21}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		client.Send(PEER_ID_SERVER, 1, toBuffer(patternMessage(c.size, 0)), c.reliable);
		std::vector<u32> sizes;
		for (const std::vector<u8> &d : raw.drain(100))
			sizes.push_back((u32)d.size());
		EXPECT_EQ(sizes, c.datagram_sizes);
	}
}

TEST_F(ClientToRawTest, SeqnumComingRoundAgainUnacknowledgedIsSentButNotKept)
{
	// With the hello, every seqnum of channel 0 is waiting for its
	// acknowledgement after this; the next one is the hello's again.
	for (u32 i = 1; i < 65536; i++)
		client.Send(PEER_ID_SERVER, 0, toBuffer(std::vector<u8>{(u8)i}), true);
	Channel &channel = client.GetPeer(PEER_ID_SERVER)->channels[0];
	ASSERT_EQ(channel.outgoing_reliables.size(), 65536u);
	raw.drain(50);

	CapturedWarnings warnings;
	client.Send(PEER_ID_SERVER, 0, toBuffer(std::vector<u8>{7, 7}), true);
	EXPECT_NE(warnings.text().find("WARNING: Going to send a reliable packet seqnum=65500 "
				       "that is already in outgoing buffer"),
			std::string::npos);
	std::vector<u8> sent;
	ASSERT_TRUE(raw.receive(sent, 1000));
	EXPECT_EQ(sent, datagram(PROTOCOL_ID, PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, {1, 7, 7})));
	EXPECT_EQ(channel.outgoing_reliables.size(), 65536u);
	// The buffer still holds the hello under this seqnum, not the new packet: a later resend would
	// repeat the hello.
	EXPECT_EQ(toVector(channel.outgoing_reliables.datagram(SEQNUM_INITIAL)), hello[0]);
}

// The server's SET_PEER_ID, taken in by the client, whose acknowledgement
// is drained.
static void giveId(RawEndpoint &raw, Connection &client, u16 id)
{
	raw.send(loopback(client.socket.GetLocalPort()),
			datagram(PROTOCOL_ID, PEER_ID_SERVER, 0,
					reliable(SEQNUM_INITIAL, {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID,
									 (u8)(id >> 8), (u8)id})));
	std::vector<u8> message;
	u16 peer_id;
	EXPECT_FALSE(receiveWithin(client, message, peer_id, 100));
	raw.drain(50);
}

TEST_F(ClientToRawTest, UnacknowledgedPacketIsResentUnchangedThenTheServerDropped)
{
	// Until the server has given the client its id, the hello is resent at
	// the initial pace; after that each resend on the timer doubles the
	// wait for the next.
	struct Step { f32 dtime; bool resent; f32 resend_timeout; };
	struct Case { const char *what; bool given_id; std::vector<Step> steps; };
	const Case cases[] = {
		{"no id yet", false,
				{{0.3f, false, 0.5f}, {0.2f, true, 0.5f}, {0.4f, false, 0.5f},
						{0.1f, true, 0.5f}, {0.5f, true, 0.5f}}},
		{"id given", true,
				{{0.3f, false, 0.5f}, {0.2f, true, 1.0f}, {0.9f, false, 1.0f},
						{0.15f, true, 2.0f}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		RawEndpoint server;
		RecordingPeerHandler client_handler;
		Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
		client.Connect(loopback(server.port()));
		std::vector<std::vector<u8>> first = server.drain(200);
		ASSERT_EQ(first.size(), 1u);
		if (c.given_id)
			giveId(server, client, 2);
		for (const Step &step : c.steps) {
			client.RunTimeouts(step.dtime);
			std::vector<std::vector<u8>> resent = server.drain(50);
			ASSERT_EQ(resent.size(), step.resent ? 1u : 0u);
			if (step.resent) {
				EXPECT_EQ(resent[0], first[0]);
			}
			EXPECT_NEAR(client.GetPeer(PEER_ID_SERVER)->resend_timeout,
					step.resend_timeout, 1e-4);
		}
	}
	// The fixture's client: resends only, for as long as the cases took.
	client.RunTimeouts(1.55f);
	raw.drain(50);
	// Resends are no round-trip samples.
	EXPECT_LT(client.GetPeer(PEER_ID_SERVER)->avg_rtt, 0.0f);

	CapturedWarnings warnings;
	// Datagrams from the server keep its silence counter at zero; the hello
	// still goes unacknowledged, so its age ends the peer at 30 s.
	for (int second = 2; second < 30; second++) {
		raw.send(loopback(client.socket.GetLocalPort()),
				datagram(PROTOCOL_ID, PEER_ID_SERVER, 0, original({1})));
		std::vector<u8> message;
		u16 peer_id;
		ASSERT_TRUE(receiveWithin(client, message, peer_id, 500));
		client.RunTimeouts(1.0f);
	}
	EXPECT_TRUE(handler.deleted.empty());
	client.RunTimeouts(0.6f);
	EXPECT_EQ(handler.deleted, std::vector<u16>{PEER_ID_SERVER});
	EXPECT_NE(warnings.text().find("(source=reliable packet totaltime)"), std::string::npos);
}

// The server's acknowledgement of the hello, and one Receive at the client
// to take it in.
static void acknowledgeFromRaw(RawEndpoint &raw, Connection &client, u8 channel, u16 seqnum)
{
	raw.send(loopback(client.socket.GetLocalPort()),
			datagram(PROTOCOL_ID, PEER_ID_SERVER, channel, ackPacket(seqnum)));
	std::vector<u8> message;
	u16 peer_id;
	EXPECT_FALSE(receiveWithin(client, message, peer_id, 100));
}

// Seqnums of the reliable datagrams among those given.
static std::vector<u16> reliableSeqnums(const std::vector<std::vector<u8>> &datagrams)
{
	// The base header takes bytes 0 to 6, the packet type byte 7 and the seqnum bytes 8 and 9, so
	// a datagram below 10 bytes cannot hold a reliable header. Acknowledgements are control
	// packets and are passed over.
	std::vector<u16> seqnums;
	for (const std::vector<u8> &d : datagrams)
		if (d.size() >= 10 && d[7] == TYPE_RELIABLE)
			seqnums.push_back(readU16(&d[8]));
	return seqnums;
}

TEST_F(ClientToRawTest, AcknowledgedResendIsNoSampleAndAFreshOneEndsTheBackOff)
{
	Peer *server_peer = client.GetPeer(PEER_ID_SERVER);
	giveId(raw, client, 2);
	client.RunTimeouts(0.5f);
	ASSERT_EQ(raw.drain(50).size(), 1u);
	acknowledgeFromRaw(raw, client, 0, SEQNUM_INITIAL);
	// Was it the first sending or the resend that came through? Unknown.
	EXPECT_LT(server_peer->avg_rtt, 0.0f);
	EXPECT_NEAR(server_peer->resend_timeout, 1.0f, 1e-5);

	client.Send(PEER_ID_SERVER, 1, toBuffer("x"), true);
	client.RunTimeouts(0.05f);
	acknowledgeFromRaw(raw, client, 1, SEQNUM_INITIAL);
	EXPECT_NEAR(server_peer->avg_rtt, 0.05f, 1e-5);
	// 0.05 + 4 * 0.025
	EXPECT_NEAR(server_peer->resend_timeout, 0.15f, 1e-5);
}

TEST_F(ClientToRawTest, LostPacketIsResentOnLaterAcknowledgementsBeforeTheTimer)
{
	// The hello's acknowledgement comes at once: round trip 0, so the
	// resend time-out and the loss delay are at their floors.
	acknowledgeFromRaw(raw, client, 0, SEQNUM_INITIAL);
	Peer *server_peer = client.GetPeer(PEER_ID_SERVER);
	ASSERT_NEAR(server_peer->resend_timeout, RESEND_TIMEOUT_MIN, 1e-6);
	// Five packets on channel 1, numbered 0 to 4 here; the acknowledgements
	// of `acked` arrive before any time passes, then `dtime` passes.
	struct Case {
		const char *what;
		std::vector<u16> acked;
		std::vector<u16> resent_at_once;
		f32 dtime;
		std::vector<u16> resent_after;
	};
	// In the first row an acknowledgement of 3 shows three later sendings for 0 but just two for
	// 1, so 0 alone is resent at once. In the second, 0 has one later packet acknowledged and
	// needs 0.04 s to pass as well; 2 to 4 have none. In the third nothing is acknowledged, and
	// 0.11 s exceeds the minimum time-out: one RunTimeouts resends the two oldest, not all five.
	const Case cases[] = {
		{"three sent after it", {3}, {0}, 0.0f, {}},
		{"one sent after it, then the loss delay", {1}, {}, 0.04f, {0}},
		{"none acknowledged: the timer, oldest first", {}, {}, 0.11f, {0, 1}},
	};
	u16 first = SEQNUM_INITIAL;
	auto numbered = [&](const std::vector<u16> &seqnums) {
		std::vector<u16> result;
		for (u16 seqnum : seqnums)
			result.push_back((u16)(seqnum - first));
		return result;
	};
	auto acknowledge = [&](const std::vector<u16> &numbers) {
		for (u16 number : numbers)
			raw.send(loopback(client.socket.GetLocalPort()),
					datagram(PROTOCOL_ID, PEER_ID_SERVER, 1,
							ackPacket((u16)(first + number))));
		std::vector<u8> message;
		u16 peer_id;
		EXPECT_FALSE(receiveWithin(client, message, peer_id, 50));
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (u8 i = 0; i < 5; i++)
			client.Send(PEER_ID_SERVER, 1, toBuffer(std::vector<u8>{i}), true);
		raw.drain(20);
		acknowledge(c.acked);
		EXPECT_EQ(numbered(reliableSeqnums(raw.drain(50))), c.resent_at_once);
		client.RunTimeouts(c.dtime);
		EXPECT_EQ(numbered(reliableSeqnums(raw.drain(50))), c.resent_after);

		// Clears the channel for the next case, repeating acknowledgements for packets already
		// acknowledged. The following five packets continue the numbering, so first moves on by 5.
		acknowledge({0, 1, 2, 3, 4});
		ASSERT_TRUE(server_peer->channels[1].outgoing_reliables.empty());
		first = (u16)(first + 5);
		// Start the next case from round trips of 0 again.
		server_peer->avg_rtt = -1.0f;
		// A negative avg_rtt stands for no sample yet, so the 0 counts as a first sample and is
		// not blended with earlier ones.
		server_peer->reportRTT(0.0f);
	}
}

TEST_F(ServerTest, SilentPeerIsPingedThenDropped)
{
	RawEndpoint raw;
	joinRaw(raw);
	CapturedWarnings warnings;
	// The peer is quiet for 4.9 s without consequence; at 5.0 s the ping goes out, with the seqnum
	// after the one SET_PEER_ID used.
	server.RunTimeouts(4.9f);
	EXPECT_TRUE(raw.drain(50).empty());
	server.RunTimeouts(0.1f);
	std::vector<std::vector<u8>> ping = raw.drain(50);
	ASSERT_EQ(ping.size(), 1u);
	EXPECT_EQ(ping[0], datagram(PROTOCOL_ID, PEER_ID_SERVER, 0,
			reliable(SEQNUM_INITIAL + 1, {TYPE_CONTROL, CONTROLTYPE_PING})));
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, ackPacket(SEQNUM_INITIAL + 1)));
	std::vector<u8> message;
	u16 peer_id;
	// Receiving the acknowledgement sets the silence counter back to zero. Otherwise the 25 + 5 s
	// below would add to the 5 already passed and drop the peer.
	EXPECT_FALSE(receiveOnce(message, peer_id));

	server.RunTimeouts(25.0f);
	server.RunTimeouts(5.0f);
	EXPECT_TRUE(server_handler.deleted.empty());
	// Exactly 30.0 s of silence is still allowed; the limit has to be exceeded.
	server.RunTimeouts(0.1f);
	EXPECT_EQ(server_handler.deleted, std::vector<u16>{2});
	EXPECT_NE(warnings.text().find("RunTimeouts(): Peer 2 has timed out. "
				       "(source=peer->timeout_counter)"),
			std::string::npos);
	server.RunTimeouts(100.0f);
	EXPECT_EQ(server_handler.deleted.size(), 1u);
}

/*
	Peers that have not acknowledged anything yet
*/

// A client's first datagram: an empty reliable message on channel 0.
std::vector<u8> connectDatagram()
{
	return datagram(PROTOCOL_ID, PEER_ID_NEW, 0, reliable(SEQNUM_INITIAL, original({})));
}

u32 byteCount(const std::vector<std::vector<u8>> &datagrams)
{
	u32 bytes = 0;
	for (const std::vector<u8> &d : datagrams)
		bytes += (u32)d.size();
	return bytes;
}

TEST_F(ServerTest, UnverifiedPeerGetsAtMostThreeTimesWhatItSentAndItsControlReplies)
{
	RawEndpoint raw;
	u32 sent = 0, received = 0;
	auto sendRaw = [&](const std::vector<u8> &d) {
		raw.send(serverAddress(), d);
		sent += (u32)d.size();
		std::vector<u8> message;
		u16 peer_id;
		while (receiveOnce(message, peer_id)) {
		}
	};
	sendRaw(connectDatagram());
	received += byteCount(raw.drain(50)); // SET_PEER_ID and the ACK
	EXPECT_EQ(received, 25u);

	// A large message waits for budget; SET_PEER_ID, a control reply, is
	// resent on the timer at the initial pace from the allowance, eight
	// times, and then no more.
	const std::vector<u8> set_peer_id = datagram(PROTOCOL_ID, PEER_ID_SERVER, 0,
			reliable(SEQNUM_INITIAL, {TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2}));
	server.Send(2, 1, toBuffer(patternMessage(100, 1)), true);
	u32 set_peer_id_resends = 0;
	for (int i = 0; i < 12; i++) {
		server.RunTimeouts(RESEND_TIMEOUT_INITIAL);
		for (const std::vector<u8> &d : raw.drain(20)) {
			EXPECT_EQ(d, set_peer_id);
			set_peer_id_resends += d == set_peer_id ? 1 : 0;
			received += (u32)d.size();
		}
		EXPECT_LE(received, 3 * sent + UNVERIFIED_CONTROL_ALLOWANCE);
	}
	EXPECT_EQ(set_peer_id_resends, UNVERIFIED_CONTROL_ALLOWANCE / set_peer_id.size());
	// Each datagram from the peer widens the budget by three times its size.
	sendRaw(connectDatagram());
	server.RunTimeouts(1.0f);
	received += byteCount(raw.drain(50));
	EXPECT_LE(received, 3 * sent + UNVERIFIED_CONTROL_ALLOWANCE);
	EXPECT_FALSE(server.GetPeer(2)->verified);

	// Acknowledging SET_PEER_ID verifies the peer: what waited goes out.
	sendRaw(datagram(PROTOCOL_ID, 2, 0, ackPacket(SEQNUM_INITIAL)));
	EXPECT_TRUE(server.GetPeer(2)->verified);
	server.RunTimeouts(3.0f);
	std::vector<std::vector<u8>> after = raw.drain(50);
	bool got_message = false;
	for (const std::vector<u8> &d : after) {
		got_message = got_message ||
			      d == datagram(PROTOCOL_ID, PEER_ID_SERVER, 1,
						   reliable(SEQNUM_INITIAL,
								   original(patternMessage(100, 1))));
	}
	EXPECT_TRUE(got_message);
}

TEST_F(ServerTest, UnverifiedPeersAreCappedAndARetryingNewcomerGetsIn)
{
	RawEndpoint verified;
	joinRaw(verified);
	server.setUnverifiedPeersMax(2);
	CapturedWarnings warnings;
	std::vector<std::unique_ptr<RawEndpoint>> strangers;
	std::vector<u8> message;
	u16 peer_id;
	auto connectFrom = [&](u32 i) {
		strangers[i]->send(serverAddress(), connectDatagram());
		while (receiveOnce(message, peer_id)) {
		}
	};
	for (int i = 0; i < 5; i++)
		strangers.push_back(std::make_unique<RawEndpoint>());
	for (u32 i = 0; i < 4; i++)
		connectFrom(i);
	EXPECT_EQ(server_handler.added, (std::vector<u16>{2, 3, 4}));
	EXPECT_EQ(server.unverifiedPeerCount(), 2u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(strangers[i]->drain(20).empty(), i >= 2) << "stranger " << i;
	EXPECT_NE(warnings.text().find("Too many unverified peers"), std::string::npos);

	// A retry before the oldest has had its time to answer is refused too.
	server.RunTimeouts(UNVERIFIED_PEER_REPLACEABLE_AFTER - 0.1f);
	// Stranger 3 already tried once, so this is a retry, but the oldest unverified peer is 0.1 s
	// short of being replaceable.
	connectFrom(3);
	EXPECT_TRUE(server_handler.deleted.empty());
	// Later a retry takes the oldest one's place; a first try does not.
	server.RunTimeouts(0.2f);
	connectFrom(4);
	EXPECT_TRUE(server_handler.deleted.empty());
	// Now 0.1 s past the limit. Stranger 4's first try above displaced nobody, while this retry
	// evicts peer 3, the oldest, and the count stays at 2.
	connectFrom(3);
	EXPECT_EQ(server_handler.deleted, std::vector<u16>{3});
	EXPECT_EQ(server.unverifiedPeerCount(), 2u);
	EXPECT_FALSE(strangers[3]->drain(50).empty());
	EXPECT_TRUE(strangers[4]->drain(20).empty());
	EXPECT_TRUE(server.GetPeer(2)->verified);
}

TEST_F(ServerTest, SilentUnverifiedPeerIsRemovedQuietly)
{
	RawEndpoint verified, stranger;
	joinRaw(verified);
	stranger.send(serverAddress(), connectDatagram());
	std::vector<u8> message;
	u16 peer_id;
	while (receiveOnce(message, peer_id)) {
	}
	ASSERT_EQ(server_handler.added, (std::vector<u16>{2, 3}));
	CapturedWarnings warnings;
	server.RunTimeouts(UNVERIFIED_PEER_TIMEOUT - 0.1f);
	EXPECT_TRUE(server_handler.deleted.empty());
	server.RunTimeouts(0.2f);
	EXPECT_EQ(server_handler.deleted, std::vector<u16>{3});
	EXPECT_NE(server.GetPeer(2), nullptr);
	// Nothing was said about the stranger (the verified peer's unanswered
	// ping may be resent meanwhile).
	EXPECT_EQ(warnings.text().find("has timed out"), std::string::npos);
	EXPECT_EQ(warnings.text().find(":" + std::to_string(stranger.port())), std::string::npos);
}

TEST_F(ServerTest, ReliablePacketsAreHandedOnInOrderAcrossTheWrap)
{
	RawEndpoint raw;
	joinRaw(raw);
	// Starts the expected seqnum two before the wrap, so the run is 65534, 65535, 0, 1. The
	// datagrams come as 0, 65535, 1, 65534: the first three have to be held back until the last
	// one arrives, and the low bytes 0xfe, 0xff, 0x00, 0x01 show the order of delivery.
	server.GetPeer(2)->channels[1].next_incoming_seqnum = 65534;
	for (u16 seqnum : {0, 65535, 1, 65534})
		raw.send(serverAddress(),
				datagram(PROTOCOL_ID, 2, 1, reliable(seqnum, original({(u8)seqnum}))));
	pause(20);
	std::vector<u8> got;
	for (int i = 0; i < 4; i++) {
		std::vector<u8> message;
		u16 peer_id;
		ASSERT_TRUE(receiveOnce(message, peer_id));
		ASSERT_EQ(message.size(), 1u);
		got.push_back(message[0]);
	}
	EXPECT_EQ(got, (std::vector<u8>{0xfe, 0xff, 0x00, 0x01}));
}

TEST_F(ServerTest, DuplicatesAreAcknowledgedAndDeliveredOnce)
{
	RawEndpoint raw;
	joinRaw(raw);
	const u16 s = SEQNUM_INITIAL;
	for (u16 seqnum : {(u16)(s + 1), s, (u16)(s + 1)})
		raw.send(serverAddress(),
				datagram(PROTOCOL_ID, 2, 2, reliable(seqnum, original({(u8)seqnum}))));
	pause(20);
	std::vector<u8> message;
	u16 peer_id;
	ASSERT_TRUE(receiveOnce(message, peer_id));
	EXPECT_EQ(message, std::vector<u8>{(u8)s});
	ASSERT_TRUE(receiveOnce(message, peer_id));
	EXPECT_EQ(message, std::vector<u8>{(u8)(s + 1)});
	EXPECT_FALSE(receiveOnce(message, peer_id));
	// Acknowledgements follow the order of arrival, not of delivery, and the duplicate gets one
	// too: the first may have been lost on the way, and the sender would go on resending.
	std::vector<std::vector<u8>> acks = raw.drain(50);
	std::vector<std::vector<u8>> expected;
	for (u16 seqnum : {(u16)(s + 1), s, (u16)(s + 1)})
		expected.push_back(datagram(PROTOCOL_ID, PEER_ID_SERVER, 2, ackPacket(seqnum)));
	EXPECT_EQ(acks, expected);
}

TEST_F(ServerTest, MalformedDatagramsAreDroppedAndTheNextOneArrives)
{
	RawEndpoint raw;
	joinRaw(raw);
	std::vector<u8> wrong_protocol = datagram(PROTOCOL_ID + 1, 2, 0, original({1}));
	// A split header has 7 bytes: type, seqnum, chunk count and chunk number, two bytes for each
	// of the last three. Here the chunk number is missing.
	std::vector<u8> split_header_only{TYPE_SPLIT, 0, 1, 0, 2};
	struct Case { const char *what; std::vector<u8> bytes; };
	// The rows start with faults in the base header and go on to the packets inside. The old
	// reliable carries the seqnum before the expected one. The last two rows have complete split
	// headers: one names chunk 2 of a count of 2, where numbers start at 0, the other announces
	// 0xffff = 65535 chunks.
	const Case cases[] = {
		{"six bytes", {0x4f, 0x45, 0x74, 0x03, 0, 2}},
		{"wrong protocol id", wrong_protocol},
		{"channel 3", datagram(PROTOCOL_ID, 2, 3, original({1}))},
		{"unknown peer", datagram(PROTOCOL_ID, 77, 0, original({1}))},
		{"empty packet", datagram(PROTOCOL_ID, 2, 0, {})},
		{"one-byte control", datagram(PROTOCOL_ID, 2, 0, {TYPE_CONTROL})},
		{"short ack", datagram(PROTOCOL_ID, 2, 0, {TYPE_CONTROL, CONTROLTYPE_ACK, 1})},
		{"short set peer id", datagram(PROTOCOL_ID, 2, 0, {TYPE_CONTROL, 1, 0})},
		{"control type 9", datagram(PROTOCOL_ID, 2, 0, {TYPE_CONTROL, 9})},
		{"short reliable", datagram(PROTOCOL_ID, 2, 0, {TYPE_RELIABLE, 0})},
		{"old reliable", datagram(PROTOCOL_ID, 2, 0, reliable(SEQNUM_INITIAL - 1, original({1})))},
		{"packet type 7", datagram(PROTOCOL_ID, 2, 0, {7, 1})},
		{"short split", datagram(PROTOCOL_ID, 2, 0, split_header_only)},
		{"nested reliable", datagram(PROTOCOL_ID, 2, 1,
				reliable(SEQNUM_INITIAL, reliable(SEQNUM_INITIAL + 1, original({1}))))},
		{"chunk beyond count", datagram(PROTOCOL_ID, 2, 0, {TYPE_SPLIT, 0, 1, 0, 2, 0, 2, 5})},
		{"split too large", datagram(PROTOCOL_ID, 2, 0, {TYPE_SPLIT, 0, 2, 0xff, 0xff, 0, 0, 5})},
	};
	u8 tag = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		raw.send(serverAddress(), c.bytes);
		// A good datagram follows the bad one at once, and a single receiveOnce must return it:
		// Receive has to skip the bad one and read on, not give up. The tag shows that the message
		// belongs to this case.
		raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, original({tag})));
		std::vector<u8> message;
		u16 peer_id = 0;
		ASSERT_TRUE(receiveOnce(message, peer_id));
		EXPECT_EQ(message, std::vector<u8>{tag});
		EXPECT_EQ(peer_id, 2);
		tag++;
	}
	EXPECT_EQ(server.GetPeers().size(), 1u);
	EXPECT_TRUE(server_handler.deleted.empty());
}

TEST_F(ServerTest, MessageLargerThanTheCallersBufferIsDropped)
{
	RawEndpoint raw;
	joinRaw(raw);
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, original(patternMessage(20, 0))));
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, original(patternMessage(10, 1))));
	pause(20);
	std::vector<u8> message;
	u16 peer_id;
	// With a buffer of 10 the 20-byte message is skipped and the same call goes on to the 10-byte
	// one, which fits exactly.
	ASSERT_TRUE(receiveOnce(message, peer_id, 10));
	EXPECT_EQ(message, patternMessage(10, 1));
}

TEST_F(ServerTest, NewSenderFromAKnownAddressIsThatPeer)
{
	RawEndpoint raw;
	joinRaw(raw);
	CapturedWarnings warnings;
	// The datagram names no peer id of its own, but its source address is that of peer 2, so the
	// server takes it as that peer and adds no new one.
	raw.send(serverAddress(), datagram(PROTOCOL_ID, PEER_ID_NEW, 0, original({7})));
	std::vector<u8> message;
	u16 peer_id = 0;
	ASSERT_TRUE(receiveOnce(message, peer_id));
	EXPECT_EQ(peer_id, 2);
	EXPECT_EQ(server_handler.added, std::vector<u16>{2});
	EXPECT_NE(warnings.text().find("WARNING: Assuming unknown peer to be peer_id=2"),
			std::string::npos);
}

TEST_F(ServerTest, KnownIdFromAnotherPortIsRejected)
{
	RawEndpoint raw, impostor;
	joinRaw(raw);
	// A marker: an accepted datagram would reset this counter to zero, so finding 5.0 afterwards
	// shows that the impostor did not refresh peer 2.
	server.GetPeer(2)->timeout_counter = 5.0f;
	impostor.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, original({1})));
	std::vector<u8> message;
	u16 peer_id;
	EXPECT_FALSE(receiveOnce(message, peer_id));
	EXPECT_EQ(server.GetPeer(2)->timeout_counter, 5.0f);
	EXPECT_EQ(server.GetPeer(2)->address, loopback(raw.port()));
	EXPECT_EQ(server.GetPeers().size(), 1u);
}

TEST_F(ServerTest, ControlPacketsAreConsumedSilently)
{
	RawEndpoint raw;
	joinRaw(raw);
	std::vector<u8> message;
	u16 peer_id;

	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0,
			reliable(SEQNUM_INITIAL, {TYPE_CONTROL, CONTROLTYPE_PING})));
	EXPECT_FALSE(server.Receive(100)) << "a ping was handed on";
	std::vector<std::vector<u8>> acks = raw.drain(50);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0], datagram(PROTOCOL_ID, PEER_ID_SERVER, 0, ackPacket(SEQNUM_INITIAL)));

	CapturedWarnings warnings;
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, ackPacket(1234)));
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0,
			{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 9}));
	EXPECT_FALSE(receiveOnce(message, peer_id));
	EXPECT_NE(warnings.text().find("WARNING: ACKed packet not in outgoing queue"),
			std::string::npos);
	EXPECT_NE(warnings.text().find("WARNING: Not changing existing peer id."),
			std::string::npos);
	EXPECT_EQ(server.GetPeers().size(), 1u);
}

TEST_F(ServerTest, FutureReliablesPastTheCapAreNotAcknowledged)
{
	RawEndpoint raw;
	joinRaw(raw);
	const std::vector<u8> big = original(patternMessage(9000, 0));
	// 7 + 3 + 9001 = 9011 bytes, the last term being the type byte and 9000 of data. The integer
	// division gives how many of these stay within FUTURE_RELIABLES_MAX_BYTES.
	const u32 datagram_size = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + (u32)big.size();
	const u32 fitting = FUTURE_RELIABLES_MAX_BYTES / datagram_size;
	std::vector<u8> message;
	u16 peer_id;
	u32 acks = 0;
	// Starts at 1 to leave out SEQNUM_INITIAL, so the packets all lie ahead of the expected one
	// and must be buffered. The loop's last packet is one too many and gets no acknowledgement,
	// which leaves it to the sender to resend.
	for (u32 i = 1; i <= fitting + 1; i++) {
		raw.send(serverAddress(),
				datagram(PROTOCOL_ID, 2, 0, reliable((u16)(SEQNUM_INITIAL + i), big)));
		EXPECT_FALSE(receiveOnce(message, peer_id));
		acks += (u32)raw.drain(5).size();
	}
	acks += (u32)raw.drain(100).size();
	EXPECT_EQ(acks, fitting);
	Channel &channel = server.GetPeer(2)->channels[0];
	EXPECT_EQ(channel.incoming_reliables.size(), fitting);

	// The missing one opens the way; every buffered one follows in order.
	raw.send(serverAddress(), datagram(PROTOCOL_ID, 2, 0, reliable(SEQNUM_INITIAL, original({1}))));
	ASSERT_TRUE(receiveOnce(message, peer_id));
	EXPECT_EQ(message, std::vector<u8>{1});
	for (u32 i = 1; i <= fitting; i++) {
		ASSERT_TRUE(receiveOnce(message, peer_id));
		EXPECT_EQ(message.size(), 9000u);
	}
	// The refused packet is now the expected one, so a resend of it would be taken in order. The
	// cast wraps the sum as seqnums do.
	EXPECT_EQ(channel.next_incoming_seqnum, (u16)(SEQNUM_INITIAL + fitting + 1));
}

TEST_F(ServerTest, ClientConnectionIgnoresStrangers)
{
	RecordingPeerHandler client_handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
	client.socket.setTimeoutMs(50);
	client.Connect(serverAddress());
	RawEndpoint stranger;
	stranger.send(loopback(client.socket.GetLocalPort()),
			datagram(PROTOCOL_ID, PEER_ID_NEW, 0, original({1})));
	std::vector<u8> message;
	u16 peer_id;
	EXPECT_FALSE(receiveWithin(client, message, peer_id, 100));
	EXPECT_EQ(client_handler.added, std::vector<u16>{PEER_ID_SERVER});
	EXPECT_TRUE(stranger.drain(50).empty());
}

TEST_F(ServerTest, RandomDatagramsLeaveItWorking)
{
	RawEndpoint noise;
	// The fixed seed makes mt19937 give the same sequence in each run, so the same datagrams can
	// be produced again after a failure.
	std::mt19937 random(20261220);
	std::vector<u8> message;
	u16 peer_id;
	for (int i = 0; i < 3000; i++) {
		std::vector<u8> bytes(random() % 40);
		for (u8 &b : bytes)
			b = (u8)random();
		// Most get past the header, to reach the packet code.
		if (bytes.size() >= 7 && random() % 4 != 0) {
			writeU32(&bytes[0], PROTOCOL_ID);
			writeU16(&bytes[4], (u16)(random() % 4));
			bytes[6] = (u8)(random() % 4);
		}
		noise.send(serverAddress(), bytes);
		// After every 50 datagrams the server reads its socket empty, before the queue can grow
		// large, and its replies are thrown away.
		if (i % 50 == 49) {
			while (receiveOnce(message, peer_id)) {
			}
			noise.drain(0);
		}
	}
	RecordingPeerHandler client_handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
	client.socket.setTimeoutMs(2);
	while (receiveOnce(message, peer_id)) {
	}
	ASSERT_TRUE(connectPair(server, client, port, 3000));
	client.Send(PEER_ID_SERVER, 0, toBuffer(patternMessage(1500, 3)), true);
	bool arrived = false;
	for (int i = 0; i < 20 && !arrived; i++)
		arrived = receiveOnce(message, peer_id) && message == patternMessage(1500, 3);
	EXPECT_TRUE(arrived);
}

// Both ends behind a relay that loses a fifth of the datagrams each way,
// duplicates some and reorders them. Empty sockets, duplicates, old and
// early packets and split messages are ordinary outcomes: no exception is
// thrown on the way.
TEST_F(ServerTest, LossyLinkDeliversEveryReliableMessageOnceInOrder)
{
	const u64 exceptions_before = g_exceptions_thrown;
	LinkPlan plan;
	plan.loss = 0.2;
	plan.duplicate = 0.05;
	plan.max_delay_ms = 15;
	plan.seed = 7;
	LossyRelay relay(serverAddress(), plan);
	RecordingPeerHandler client_handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
	client.socket.setTimeoutMs(1);
	server.socket.setTimeoutMs(1);

	const u32 per_channel = 8;
	const u32 sizes[] = {3, 300, 700, 1200};
	auto message_for = [&](u8 channel, u32 index) {
		std::vector<u8> m = patternMessage(sizes[index % 4], (u8)(channel * 50 + index));
		m[0] = channel;
		m[1] = (u8)index;
		return m;
	};
	// Received indices per channel, at each end, and empty connect messages.
	u32 hellos = 0;
	std::vector<u32> at_server[CHANNEL_COUNT], at_client[CHANNEL_COUNT];
	auto take = [&](Connection &c, std::vector<u32> *got) {
		std::vector<u8> m;
		u16 peer_id;
		while (receiveWithin(c, m, peer_id, 0)) {
			if (m.empty()) {
				hellos++;
				continue;
			}
			ASSERT_GE(m.size(), 2u);
			ASSERT_LT(m[0], CHANNEL_COUNT);
			EXPECT_EQ(m, message_for(m[0], m[1]));
			got[m[0]].push_back(m[1]);
		}
	};
	auto complete = [&](std::vector<u32> *got) {
		for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
			if (got[ch].size() < per_channel)
				return false;
		return true;
	};

	client.Connect(loopback(relay.port()));
	bool sent = false;
	auto last = std::chrono::steady_clock::now();
	auto deadline = last + std::chrono::seconds(90);
	while (!(sent && complete(at_server) && complete(at_client)) &&
			std::chrono::steady_clock::now() < deadline) {
		take(server, at_server);
		take(client, at_client);
		if (!sent && client.Connected()) {
			for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
				for (u32 i = 0; i < per_channel; i++) {
					client.Send(PEER_ID_SERVER, ch, toBuffer(message_for(ch, i)), true);
					server.Send(2, ch, toBuffer(message_for(ch, i)), true);
				}
			}
			sent = true;
		}
		auto now = std::chrono::steady_clock::now();
		f32 dtime = std::chrono::duration<f32>(now - last).count();
		last = now;
		server.RunTimeouts(dtime);
		client.RunTimeouts(dtime);
	}
	std::vector<u32> in_order;
	for (u32 i = 0; i < per_channel; i++)
		in_order.push_back(i);
	for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
		SCOPED_TRACE((int)ch);
		EXPECT_EQ(at_server[ch], in_order);
		EXPECT_EQ(at_client[ch], in_order);
	}
	EXPECT_EQ(hellos, 1u);
	EXPECT_GT(relay.dropped(), 0u);
	EXPECT_TRUE(server_handler.deleted.empty());
	EXPECT_TRUE(client_handler.deleted.empty());
	EXPECT_EQ(g_exceptions_thrown - exceptions_before, 0u);

	// Let the last acknowledgements through, so that nothing is waiting.
	auto unacknowledged = [](Connection &c) {
		u32 count = 0;
		for (Peer *peer : c.GetPeers())
			for (Channel &channel : peer->channels)
				count += channel.outgoing_reliables.size();
		return count;
	};
	deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while ((unacknowledged(server) != 0 || unacknowledged(client) != 0) &&
			std::chrono::steady_clock::now() < deadline) {
		take(server, at_server);
		take(client, at_client);
		auto now = std::chrono::steady_clock::now();
		f32 dtime = std::chrono::duration<f32>(now - last).count();
		last = now;
		server.RunTimeouts(dtime);
		client.RunTimeouts(dtime);
	}
	ASSERT_EQ(unacknowledged(server), 0u);
	ASSERT_EQ(unacknowledged(client), 0u);

	// Silence: each side drops the other once the time-out has passed.
	relay.setSilent(true);
	pause(50);
	for (int second = 1; second <= 29; second++) {
		take(server, at_server);
		take(client, at_client);
		server.RunTimeouts(1.0f);
		client.RunTimeouts(1.0f);
	}
	EXPECT_TRUE(server_handler.deleted.empty());
	EXPECT_TRUE(client_handler.deleted.empty());
	// Well past the time-out: the counters may have held only a few
	// microseconds before the silence, which 30.0 in a float can swallow.
	server.RunTimeouts(1.5f);
	client.RunTimeouts(1.5f);
	EXPECT_EQ(server_handler.deleted, std::vector<u16>{2});
	EXPECT_EQ(client_handler.deleted, std::vector<u16>{PEER_ID_SERVER});
}

// Through a relay that loses 30 % each way, duplicates some and delays 40 %
// by up to 80 ms: a round trip of about 30 ms on average, 160 ms at most.
TEST_F(ServerTest, RoundTripEstimateFollowsTheLinkAndRecoversAfterSilence)
{
	const LinkPlan plan = LinkPlan::badLink(0.3, 11);
	LossyRelay relay(serverAddress(), plan);
	RecordingPeerHandler client_handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &client_handler);
	client.socket.setTimeoutMs(1);
	server.socket.setTimeoutMs(1);
	client.Connect(loopback(relay.port()));

	auto last = std::chrono::steady_clock::now();
	// Both ends send a reliable message every 20 ms for `seconds`.
	auto run = [&](f32 seconds) {
		auto end = std::chrono::steady_clock::now() +
			   std::chrono::milliseconds((int)(seconds * 1000));
		auto next_send = std::chrono::steady_clock::now();
		while (std::chrono::steady_clock::now() < end) {
			std::vector<u8> m;
			u16 peer_id;
			while (receiveWithin(server, m, peer_id, 0)) {
			}
			while (receiveWithin(client, m, peer_id, 0)) {
			}
			auto now = std::chrono::steady_clock::now();
			if (now >= next_send && client.Connected()) {
				client.Send(PEER_ID_SERVER, 1, toBuffer("ping"), true);
				server.Send(2, 1, toBuffer("pong"), true);
				next_send = now + std::chrono::milliseconds(20);
			}
			server.RunTimeouts(std::chrono::duration<f32>(now - last).count());
			client.RunTimeouts(std::chrono::duration<f32>(now - last).count());
			last = now;
		}
	};
	run(4.0f);
	ASSERT_TRUE(client.Connected());
	Peer *at_client = client.GetPeer(PEER_ID_SERVER);
	Peer *at_server = server.GetPeer(2);
	for (Peer *peer : {at_client, at_server}) {
		SCOPED_TRACE(peer->id);
		EXPECT_GT(peer->avg_rtt, 0.0f);
		EXPECT_LT(peer->avg_rtt, 0.2f);
	}

	// Two and a half seconds of silence: the waits back off...
	relay.setLoss(1.0);
	run(2.5f);
	EXPECT_GE(at_client->resend_timeout, 1.0f);
	EXPECT_GE(at_server->resend_timeout, 1.0f);
	// ...and come back with the first packets that get through at once.
	relay.setLoss(0.0);
	run(1.5f);
	for (Peer *peer : {at_client, at_server}) {
		SCOPED_TRACE(peer->id);
		EXPECT_LT(peer->avg_rtt, 0.2f);
		EXPECT_LT(peer->resend_timeout, 0.5f);
	}
	EXPECT_TRUE(server_handler.deleted.empty());
	EXPECT_TRUE(client_handler.deleted.empty());
}

TEST(ConnectionDeathTest, MisuseIsAProgramError)
{
	// The threadsafe style starts the test program anew for a death check and runs this test up to
	// it, so the code before the second EXPECT_DEATH runs again in that child.
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	EXPECT_DEATH({ Connection orphan(PROTOCOL_ID, 512, 30.0f, nullptr); },
			"Assertion 'peerhandler != __null' failed");
	RawEndpoint raw;
	RecordingPeerHandler handler;
	Connection client(PROTOCOL_ID, 512, 30.0f, &handler);
	client.Connect(loopback(raw.port()));
	// Channels are 0 to 2, so 3 is the first one outside.
	EXPECT_DEATH(client.Send(PEER_ID_SERVER, 3, toBuffer("x"), true),
			"Assertion 'channelnum < 3' failed");
}
