// A serving connection on a thread of its own, over real UDP sockets on
// 127.0.0.1: what its owner is handed and in which order, that
// acknowledgements do not wait for the owner, that a sender faster than the
// owner is held without losing anything, and that an id given again does
// not reach the peer that had it before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netfixtures.h"
#include "threadedconnection.h"

using namespace con;

namespace
{

const u32 MAX_MESSAGE = 10000;

// A serving ThreadedConnection on a free port, and plain clients that the
// test pumps itself.
class ThreadedConnectionTest : public ::testing::Test
{
protected:
	ThreadedConnectionTest() : server(PROTOCOL_ID, 512, 30.0f, MAX_MESSAGE, wakeup)
	{
		server.serve(0);
	}

	// A client connected to the server, its hello sent.
	std::unique_ptr<Connection> connectClient(RecordingPeerHandler &handler)
	{
		auto client = std::make_unique<Connection>(PROTOCOL_ID, 512, 30.0f, &handler);
		client->socket.setTimeoutMs(1);
		client->Connect(loopback(server.localPort()));
		return client;
	}

	// Pumps the client for ms milliseconds: receives what comes and runs
	// its time-outs; returns the messages it got.
	static std::vector<Bytes> pump(Connection &client, int ms)
	{
		std::vector<Bytes> got;
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		auto last = std::chrono::steady_clock::now();
		while (std::chrono::steady_clock::now() < end) {
			if (std::optional<ReceivedMessage> m = client.Receive(MAX_MESSAGE))
				got.push_back(m->data);
			const auto now = std::chrono::steady_clock::now();
			client.RunTimeouts(std::chrono::duration<f32>(now - last).count());
			last = now;
		}
		return got;
	}

	// Takes events until one of type comes (true) or timeout_ms passes.
	bool takeUntil(ConnectionEvent::Type type, std::vector<ConnectionEvent> &taken,
			int timeout_ms, Connection *client = nullptr)
	{
		const auto end =
				std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (std::chrono::steady_clock::now() < end) {
			if (std::optional<ConnectionEvent> event = server.receive()) {
				taken.push_back(*event);
				if (event->type == type)
					return true;
				continue;
			}
			if (client != nullptr)
				pump(*client, 2);
			else
				wakeup.wait(2);
		}
		return false;
	}

	WakeupSignal wakeup;
	ThreadedConnection server;
};

Bytes message(u8 first, u32 size = 3)
{
	Bytes bytes(size, 0);
	bytes[0] = first;
	return bytes;
}

} // namespace

// The owner hears of a peer before its messages, gets them in order, and
// hears of its removal after the last one.
TEST_F(ThreadedConnectionTest, EventsComeInTheOrderTheConnectionMadeThem)
{
	RecordingPeerHandler handler;
	std::unique_ptr<Connection> client = connectClient(handler);
	pump(*client, 200);
	ASSERT_TRUE(client->Connected());
	for (u8 i = 1; i <= 3; i++)
		client->Send(PEER_ID_SERVER, 1, message(i), true);
	pump(*client, 100);
	client->Disconnect();
	pump(*client, 50);

	std::vector<ConnectionEvent> taken;
	ASSERT_TRUE(takeUntil(ConnectionEvent::PEER_REMOVED, taken, 3000));
	ASSERT_EQ(taken.size(), 6u);
	EXPECT_EQ(taken[0].type, ConnectionEvent::PEER_ADDED);
	// The hello of Connect is an empty message.
	EXPECT_EQ(taken[1].type, ConnectionEvent::MESSAGE);
	EXPECT_TRUE(taken[1].data.empty());
	for (u8 i = 1; i <= 3; i++) {
		EXPECT_EQ(taken[1 + i].type, ConnectionEvent::MESSAGE);
		EXPECT_EQ(taken[1 + i].data, message(i));
	}
	EXPECT_EQ(taken[5].type, ConnectionEvent::PEER_REMOVED);
	for (const ConnectionEvent &event : taken)
		EXPECT_EQ(event.peer_id, 2);
}

// While the owner takes nothing, the thread still acknowledges: a client's
// reliable messages leave its resend buffer within a few round trips.
TEST_F(ThreadedConnectionTest, ReliablesAreAcknowledgedWhileTheOwnerIsBusy)
{
	RecordingPeerHandler handler;
	std::unique_ptr<Connection> client = connectClient(handler);
	pump(*client, 200);
	ASSERT_TRUE(client->Connected());
	for (u8 i = 0; i < 20; i++)
		client->Send(PEER_ID_SERVER, 1, message(i, 1000), true);
	pump(*client, 300);
	EXPECT_TRUE(client->GetPeer(PEER_ID_SERVER)->channels[1].outgoing_reliables.empty());
	EXPECT_EQ(client->counters.reliable_resends.get(), 0u);
}

// A client that sends far more than the owner takes is held at its share of
// the queue, and once the owner catches up, every message arrives, in
// order: holding costs resends, never a message.
TEST_F(ThreadedConnectionTest, AFastSenderIsHeldAndLosesNothing)
{
	RecordingPeerHandler handler;
	std::unique_ptr<Connection> client = connectClient(handler);
	pump(*client, 200);
	ASSERT_TRUE(client->Connected());
	const u32 count = 3 * PEER_QUEUE_MESSAGES_MAX;
	// In bursts the socket's buffer takes even when the server's thread is
	// slow to be scheduled: a dropped datagram would let the ones after it
	// be acknowledged early, out of the hold's reach.
	for (u32 i = 0; i < count; i++) {
		client->Send(PEER_ID_SERVER, 1, Bytes{(u8)(i >> 8), (u8)i}, true);
		if (i % 16 == 15)
			pump(*client, 1);
	}
	pump(*client, 300);

	// The client is held once its share is queued, and while it is held
	// nothing more is queued, however often it sends again.
	const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (server.queueStatus().held_peers == 0 && std::chrono::steady_clock::now() < held_by)
		pump(*client, 5);
	pump(*client, 200);
	const ThreadedConnection::QueueStatus held = server.queueStatus();
	EXPECT_EQ(held.held_peers, 1u);
	EXPECT_GE(held.messages, PEER_QUEUE_MESSAGES_MAX);
	EXPECT_LT(held.messages, count);
	pump(*client, 300);
	EXPECT_EQ(server.queueStatus().messages, held.messages);

	std::vector<ConnectionEvent> taken;

	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	u32 messages = 0;
	for (const ConnectionEvent &event : taken)
		messages += event.type == ConnectionEvent::MESSAGE && event.data.size() == 2;
	while (messages < count && std::chrono::steady_clock::now() < end) {
		pump(*client, 5);
		while (std::optional<ConnectionEvent> event = server.receive()) {
			taken.push_back(*event);
			messages += event->type == ConnectionEvent::MESSAGE && event->data.size() == 2;
		}
	}
	std::vector<u32> order;
	for (const ConnectionEvent &event : taken)
		if (event.type == ConnectionEvent::MESSAGE && event.data.size() == 2)
			order.push_back((u32)event.data[0] << 8 | event.data[1]);
	ASSERT_EQ(order.size(), count);
	for (u32 i = 0; i < count; i++)
		ASSERT_EQ(order[i], i);
}

// A peer that left and a newcomer that got its id before the owner took the
// news: the owner's sends under that id are the old peer's, so they are
// dropped, until the owner has taken the removal and the arrival.
TEST_F(ThreadedConnectionTest, AnIdGivenAgainDoesNotReachTheNewcomerEarly)
{
	RecordingPeerHandler first_handler, second_handler;
	std::unique_ptr<Connection> first = connectClient(first_handler);
	pump(*first, 200);
	std::vector<ConnectionEvent> taken;
	ASSERT_TRUE(takeUntil(ConnectionEvent::MESSAGE, taken, 2000));
	ASSERT_TRUE(server.peerStatus(2).has_value());

	first->Disconnect();
	pump(*first, 100);
	std::unique_ptr<Connection> second = connectClient(second_handler);
	pump(*second, 200);
	ASSERT_TRUE(second->Connected());

	// The owner has not taken the removal: peer 2 is the one that left.
	EXPECT_FALSE(server.peerStatus(2).has_value());
	EXPECT_FALSE(server.send(2, 0, message(7), true));
	EXPECT_TRUE(pump(*second, 200).empty());

	taken.clear();
	ASSERT_TRUE(takeUntil(ConnectionEvent::PEER_ADDED, taken, 2000));
	ASSERT_EQ(taken.front().type, ConnectionEvent::PEER_REMOVED);
	std::optional<PeerStatus> status = server.peerStatus(2);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(status->address.getPort(), second->socket.GetLocalPort());
	EXPECT_TRUE(server.send(2, 0, message(8), true));
	std::vector<Bytes> got = pump(*second, 300);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], message(8));
}

// The owner's sends wait in a list of their own until the thread applies
// them: a disconnection asked after them comes after them, and once asked,
// the peer is gone for the owner at once.
TEST_F(ThreadedConnectionTest, SendsBeforeADisconnectionArriveBeforeIt)
{
	RecordingPeerHandler handler;
	std::unique_ptr<Connection> client = connectClient(handler);
	pump(*client, 200);
	ASSERT_TRUE(client->Connected());
	std::vector<ConnectionEvent> taken;
	ASSERT_TRUE(takeUntil(ConnectionEvent::MESSAGE, taken, 2000));

	const u8 count = 30;
	for (u8 i = 0; i < count; i++)
		ASSERT_TRUE(server.send(2, 0, message(i), true));
	EXPECT_TRUE(server.disconnectPeer(2));
	EXPECT_FALSE(server.send(2, 0, message(count), true));
	EXPECT_FALSE(server.disconnectPeer(2));

	std::vector<Bytes> got = pump(*client, 500);
	ASSERT_EQ(got.size(), count);
	for (u8 i = 0; i < count; i++)
		EXPECT_EQ(got[i], message(i));
	EXPECT_EQ(handler.deleted, std::vector<u16>{PEER_ID_SERVER});
}
