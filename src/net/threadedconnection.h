// A serving connection on threads of its own. One thread reads the socket
// in batches, acknowledges, orders and reassembles what arrives, resends,
// pings and times peers out; the owner takes the messages and the news of
// peers from a bounded queue; a second thread writes what is sent to the
// socket in batches, so that the system's work of sending (on loopback it
// delivers the datagram too) never holds up the receiving. The owner never
// waits on the socket, and a slow pass of its own never delays an
// acknowledgement or a resend.
//
// The thread never stops reading, so acknowledgements of what the server
// sent always arrive. The queue holds at most PEER_QUEUE_MESSAGES_MAX
// messages or PEER_QUEUE_BYTES_MAX bytes of each peer: beyond that the peer
// is held (Connection::holdMessages) until the owner has taken half of them,
// so a sender faster than the owner is slowed down by its own resends, and
// cannot make the server hold more. News of peers is always queued.
//
// Events come out in the order the connection made them: a peer's
// PEER_ADDED before its messages, its PEER_REMOVED after them. The
// connection may give a removed peer's id to a new peer at once, but until
// the owner has taken the old peer's PEER_REMOVED, the owner means the old
// one by that id: what it sends there is dropped as sent to a peer gone,
// and the peer is not found. Every method may be called from any thread.
//
// What the owner sends and disconnects waits in a list of its own, under a
// lock of its own, until the owner's flush (or its next look at a peer, or
// its taking of a removal) applies it to the connection in the order it
// was asked: a broadcast to a thousand peers takes the connection's lock
// once per REQUESTS_PER_LOCK of them, not a thousand times, and the thread
// reads in between. The owner makes the packets itself, so that the
// thread's time goes to reading the socket. What no flush applies, the
// thread applies within TIMEOUTS_INTERVAL.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "connection.h"
#include "mutex.h"

namespace con
{

constexpr u32 PEER_QUEUE_MESSAGES_MAX = 512;
constexpr u32 PEER_QUEUE_BYTES_MAX = 256 << 10;
// Datagrams read by one system call.
constexpr u32 RECEIVE_BATCH_SLOTS = 64;
// How often the thread runs the connection's periodic work: often enough
// for the shortest resend time-out, seldom enough that walking a thousand
// peers costs little.
constexpr f32 TIMEOUTS_INTERVAL = 0.01f;
constexpr int IDLE_WAIT_MS = 1000;
// Messages received under one taking of the connection's lock.
constexpr u32 MESSAGES_PER_LOCK = 64;
// The owner's sends applied under one taking of it.
constexpr u32 REQUESTS_PER_LOCK = 64;
constexpr size_t REQUEST_BYTES_PER_LOCK = 64 << 10;
// Datagrams other than acknowledgements written in one go: the
// acknowledgements that come meanwhile wait for no more than these.
constexpr u32 SEND_SHARE = 256;
// Datagrams waiting for the sending thread beyond which the owner's flush
// waits for room: the owner is slowed down to what the socket takes, as a
// queue without a bound would hold its data past the peers' resend time and
// every resend would lengthen it further.
constexpr size_t SEND_QUEUE_MAX = 4096;

struct ConnectionEvent {
	enum Type { MESSAGE, PEER_ADDED, PEER_REMOVED };
	Type type = MESSAGE;
	u16 peer_id = 0;
	// PEER_REMOVED: it timed out, as opposed to being disconnected.
	bool timeout = false;
	// MESSAGE: the user message.
	Bytes data;
};

// What the owner may know of a peer without holding it.
struct PeerStatus {
	Address address;
	// Seconds; negative until the first sample (Peer::avg_rtt).
	f32 avg_rtt = -1.0f;
	f32 loss_rate = 0.0f;
	// Reliable packets sent on each channel and not yet acknowledged.
	u32 unacknowledged[CHANNEL_COUNT] = {};
};

// A send or disconnection the owner asked for, not yet applied.
struct OwnerRequest {
	enum Kind { SEND, DISCONNECT };
	Kind kind = SEND;
	u16 peer_id = 0;
	u8 channel = 0;
	bool reliable = false;
	Bytes data;
};

class ThreadedConnection
{
public:
	// owner_wakeup is notified whenever an event is queued while the queue
	// was empty; it must outlive this. Messages larger than
	// max_message_size are dropped (Connection::Receive).
	ThreadedConnection(u32 protocol_id, u32 max_packet_size, float timeout,
			u32 max_message_size, WakeupSignal &owner_wakeup);
	// Stops the thread; the peers go without being told.
	~ThreadedConnection();
	ThreadedConnection(const ThreadedConnection &) = delete;
	ThreadedConnection &operator=(const ThreadedConnection &) = delete;

	// Before serve: Connection::setUnverifiedPeersMax and
	// UDPSocket::setReceiveBufferSize.
	void setUnverifiedPeersMax(u32 count) EXCLUDES(m_mutex);
	int setReceiveBufferSize(int bytes) EXCLUDES(m_mutex);
	// Binds port (bind errors propagate) and starts the thread.
	void serve(u16 port) EXCLUDES(m_mutex);
	// Ends the thread; nothing is received or sent after.
	void stop();

	// The next event, or nothing when none is queued. Never waits.
	std::optional<ConnectionEvent> receive() EXCLUDES(m_mutex, m_queue_mutex);
	// Whether an event is queued.
	bool hasEvents() EXCLUDES(m_queue_mutex);
	// Messages queued for the owner, and the peers held meanwhile.
	struct QueueStatus {
		u32 messages = 0;
		u32 held_peers = 0;
	};
	QueueStatus queueStatus() EXCLUDES(m_queue_mutex);
	// Connection::Send; false, sending nothing, when the peer is gone.
	bool send(u16 peer_id, u8 channel, Bytes data, bool reliable) EXCLUDES(m_requests_mutex);
	// Connection::DisconnectPeer, after what was sent before.
	bool disconnectPeer(u16 peer_id) EXCLUDES(m_requests_mutex);
	// Applies the sends and disconnections asked so far, and has the
	// thread send them.
	void flush() EXCLUDES(m_mutex, m_requests_mutex);
	// Nothing when there is no such peer. What was sent before counts.
	std::optional<PeerStatus> peerStatus(u16 peer_id) EXCLUDES(m_mutex, m_requests_mutex);
	// peerStatus of each id, in one taking of the lock.
	std::vector<std::optional<PeerStatus>> peerStatuses(const std::vector<u16> &peer_ids)
			EXCLUDES(m_mutex, m_requests_mutex);
	// The port served (0 before serve).
	u16 localPort() const { return m_socket.GetLocalPort(); }

	const Connection::Counters &counters() const { return m_counters; }

private:
	// Turns the connection's news of peers into events.
	class Events : public PeerHandler
	{
	public:
		explicit Events(ThreadedConnection &owner) : m_owner(owner) {}
		void peerAdded(Peer *peer) override REQUIRES(m_owner.m_mutex);
		void deletingPeer(Peer *peer, bool timeout) override REQUIRES(m_owner.m_mutex);

	private:
		ThreadedConnection &m_owner;
	};

	void run() EXCLUDES(m_mutex);
	// One round of the thread: what waits in the socket, the periodic work
	// when due, then the datagrams to send.
	// Without peers the thread waits for a datagram for up to
	// IDLE_WAIT_MS instead of running the periodic work every
	// TIMEOUTS_INTERVAL: an idle server costs next to nothing.
	void runRound(f64 &timeouts_clock, bool &idle) EXCLUDES(m_mutex);
	// Receives until nothing waits (false) or MESSAGES_PER_LOCK messages
	// have come (true).
	bool receiveWaiting() REQUIRES(m_mutex);
	// Queues an event; holds its peer once it has too much queued.
	void push(ConnectionEvent &&event) REQUIRES(m_mutex) EXCLUDES(m_queue_mutex);
	// Lets a held peer go once the owner has taken half of what it queued.
	void releaseIfCaughtUp(u16 peer_id) EXCLUDES(m_mutex, m_queue_mutex);
	// Wakes the thread to send what the owner queued, once per round.
	void requestFlush() REQUIRES(m_mutex);
	// The peer the owner means by the id; null when there is none or the
	// owner has not yet taken the removal of one that had it.
	Peer *ownersPeer(u16 peer_id) REQUIRES(m_mutex);
	// Queues a request of the owner; false when it means no peer.
	bool request(OwnerRequest &&request) EXCLUDES(m_requests_mutex);
	// Applies the owner's oldest requests, at most REQUESTS_PER_LOCK or
	// REQUEST_BYTES_PER_LOCK of them, to the connection; whether there were
	// any.
	bool applyRequests() REQUIRES(m_mutex) EXCLUDES(m_requests_mutex);
	// Applies every request queued, letting the lock go between shares so
	// that the thread's reading, and so the acknowledgements, never wait
	// long behind a pass's worth of sends. The owner waits before each
	// share while the sending thread has more than SEND_QUEUE_MAX
	// datagrams to write; the thread itself never waits.
	void applyAllRequests(bool by_owner) EXCLUDES(m_mutex, m_requests_mutex, m_sending_mutex);
	// Waits, for a while at most, until the sending thread has room.
	void waitForRoomToSend() EXCLUDES(m_sending_mutex);
	// Whether the owner may address the id: the connection has the peer,
	// and the owner has taken the removal of every earlier one with it.
	void setAddressable(u16 peer_id, bool addressable) EXCLUDES(m_requests_mutex);
	// Gives the sending thread what a round took from the outbox.
	void handOver(std::vector<Datagram> &outbox) EXCLUDES(m_sending_mutex);
	// The sending thread's body.
	void sendHandedOver() EXCLUDES(m_sending_mutex);
	void sendOutbox(const std::vector<Datagram> &outbox);

	const u32 m_max_message_size;
	WakeupSignal &m_owner_wakeup;
	WakeupSignal m_thread_wakeup;
	Events m_events;

	Mutex m_mutex ACQUIRED_BEFORE(m_queue_mutex, m_requests_mutex);
	Connection m_con GUARDED_BY(m_mutex);
	// The round has been asked to send what the owner queued.
	bool m_flush_requested GUARDED_BY(m_mutex) = false;
	// Removals queued and not yet taken by the owner, by peer id.
	std::map<u16, u32> m_unseen_removals GUARDED_BY(m_mutex);
	// The socket, for waiting without the lock: waiting only reads the
	// descriptor.
	UDPSocket &m_socket;
	const Connection::Counters &m_counters;

	Mutex m_queue_mutex;
	std::deque<ConnectionEvent> m_queue GUARDED_BY(m_queue_mutex);
	// What each peer has queued, while it has some.
	struct Queued {
		u32 messages = 0;
		size_t bytes = 0;
		bool held = false;
	};
	std::map<u16, Queued> m_queued GUARDED_BY(m_queue_mutex);

	Mutex m_requests_mutex;
	std::deque<OwnerRequest> m_requests GUARDED_BY(m_requests_mutex);
	std::set<u16> m_addressable GUARDED_BY(m_requests_mutex);

	Mutex m_sending_mutex;
	std::condition_variable m_sending_cv;
	// Notified when the sending thread has taken datagrams.
	std::condition_variable m_room_cv;
	// Acknowledgements, sent first, and the rest, sent SEND_SHARE at a
	// time between them.
	std::vector<Datagram> m_acks_to_send GUARDED_BY(m_sending_mutex);
	std::deque<Datagram> m_to_send GUARDED_BY(m_sending_mutex);

	std::atomic<bool> m_stopping{false};
	std::thread m_thread;
	std::thread m_sender;
};

} // namespace con
