#include "threadedconnection.h"

#include <chrono>

#include "ratelimitedlog.h"

namespace con
{

void ThreadedConnection::Events::peerAdded(Peer *peer)
{
	ConnectionEvent event;
	event.type = ConnectionEvent::PEER_ADDED;
	event.peer_id = peer->id;
	if (m_owner.m_unseen_removals.count(peer->id) == 0)
		m_owner.setAddressable(peer->id, true);
	m_owner.push(std::move(event));
}

void ThreadedConnection::Events::deletingPeer(Peer *peer, bool timeout)
{
	ConnectionEvent event;
	event.type = ConnectionEvent::PEER_REMOVED;
	event.peer_id = peer->id;
	event.timeout = timeout;
	m_owner.m_unseen_removals[peer->id]++;
	m_owner.setAddressable(peer->id, false);
	m_owner.push(std::move(event));
}

ThreadedConnection::ThreadedConnection(u32 protocol_id, u32 max_packet_size, float timeout,
		u32 max_message_size, WakeupSignal &owner_wakeup)
	: m_max_message_size(max_message_size), m_owner_wakeup(owner_wakeup), m_events(*this),
	  m_con(protocol_id, max_packet_size, timeout, &m_events), m_socket(m_con.socket),
	  m_counters(m_con.counters)
{
	MutexAutoLock lock(m_mutex);
	m_con.socket.setTimeoutMs(0);
	m_con.receiveInBatches(RECEIVE_BATCH_SLOTS);
	m_con.sendThroughOutbox();
	m_con.useClock(monotonicSeconds);
}

ThreadedConnection::~ThreadedConnection()
{
	stop();
}

void ThreadedConnection::setUnverifiedPeersMax(u32 count)
{
	MutexAutoLock lock(m_mutex);
	m_con.setUnverifiedPeersMax(count);
}

int ThreadedConnection::setReceiveBufferSize(int bytes)
{
	MutexAutoLock lock(m_mutex);
	return m_con.socket.setReceiveBufferSize(bytes);
}

void ThreadedConnection::serve(u16 port)
{
	{
		MutexAutoLock lock(m_mutex);
		m_con.Serve(port);
	}
	m_thread = std::thread([this]() { run(); });
	m_sender = std::thread([this]() { sendHandedOver(); });
}

void ThreadedConnection::stop()
{
	if (!m_thread.joinable())
		return;
	m_stopping = true;
	m_thread_wakeup.notify();
	m_thread.join();
	{
		MutexAutoLock lock(m_sending_mutex);
	}
	m_sending_cv.notify_all();
	m_room_cv.notify_all();
	m_sender.join();
}

void ThreadedConnection::run()
{
	f64 timeouts_clock = monotonicSeconds();
	bool idle = true;
	while (!m_stopping) {
		try {
			runRound(timeouts_clock, idle);
		} catch (BaseException &e) {
			// Every peer id taken: the newcomer's datagram is dropped and the
			// peers connected go on being served.
			limitedLine("connection thread", derr_con)
					<< "Connection thread: " << e.what();
		}
	}
}

void ThreadedConnection::runRound(f64 &timeouts_clock, bool &idle)
{
	const f64 due = timeouts_clock + TIMEOUTS_INTERVAL - monotonicSeconds();
	const int wait_ms = idle ? IDLE_WAIT_MS : due > 0 ? (int)(due * 1000) + 1 : 0;
	m_socket.WaitDataOrWakeup(wait_ms, m_thread_wakeup);
	// The lock is let go between batches of messages, so that the owner's
	// looks at its peers wait for one batch at most. Each batch's
	// acknowledgements, and what the owner asked to send meanwhile, go to
	// the sending thread before the next batch is read.
	bool more = true;
	while (more) {
		std::vector<Datagram> sent;
		{
			MutexAutoLock lock(m_mutex);
			more = receiveWaiting();
			sent = m_con.takeOutbox();
		}
		handOver(sent);
	}
	// What the owner asked and has not flushed.
	applyAllRequests(false);
	std::vector<Datagram> outbox;
	{
		MutexAutoLock lock(m_mutex);
		const f64 now = monotonicSeconds();
		if (now - timeouts_clock >= TIMEOUTS_INTERVAL) {
			m_con.RunTimeouts((f32)(now - timeouts_clock));
			timeouts_clock = now;
		}
		outbox = m_con.takeOutbox();
		m_flush_requested = false;
		idle = !m_con.hasPeers();
	}
	handOver(outbox);
}

// Whether a datagram acknowledges what a peer sent. Acknowledgements go
// out before the data waiting to be sent: behind a long queue of it they
// would come late, the peers would send again, and the queue would grow.
static bool isAcknowledgement(const Datagram &datagram)
{
	return datagram.data.size() > BASE_HEADER_SIZE + 1 &&
	       datagram.data[BASE_HEADER_SIZE] == TYPE_CONTROL &&
	       datagram.data[BASE_HEADER_SIZE + 1] == CONTROLTYPE_ACK;
}

void ThreadedConnection::handOver(std::vector<Datagram> &outbox)
{
	if (outbox.empty())
		return;
	{
		MutexAutoLock lock(m_sending_mutex);
		for (Datagram &datagram : outbox) {
			if (isAcknowledgement(datagram))
				m_acks_to_send.push_back(std::move(datagram));
			else
				m_to_send.push_back(std::move(datagram));
		}
	}
	m_sending_cv.notify_one();
}

void ThreadedConnection::sendHandedOver()
{
	std::vector<Datagram> batch;
	for (;;) {
		{
			MutexAutoLock lock(m_sending_mutex);
			while (m_acks_to_send.empty() && m_to_send.empty() && !m_stopping)
				lock.wait(m_sending_cv);
			if (m_acks_to_send.empty() && m_to_send.empty())
				return;
			batch.swap(m_acks_to_send);
			for (u32 i = 0; i < SEND_SHARE && !m_to_send.empty(); i++) {
				batch.push_back(std::move(m_to_send.front()));
				m_to_send.pop_front();
			}
		}
		m_room_cv.notify_all();
		sendOutbox(batch);
		batch.clear();
	}
}

bool ThreadedConnection::receiveWaiting()
{
	for (u32 received = 0; received < MESSAGES_PER_LOCK; received++) {
		std::optional<ReceivedMessage> message = m_con.Receive(m_max_message_size);
		if (!message)
			return false;
		ConnectionEvent event;
		event.peer_id = message->peer_id;
		event.data = std::move(message->data);
		push(std::move(event));
	}
	return true;
}

void ThreadedConnection::sendOutbox(const std::vector<Datagram> &outbox)
{
	if (outbox.empty())
		return;
	const u32 refused = sendDatagrams(m_socket, outbox);
	if (refused > 0)
		limitedLine("send refused", derr_con)
				<< "Connection thread: the system refused " << refused << " of "
				<< outbox.size() << " datagrams";
}

void ThreadedConnection::push(ConnectionEvent &&event)
{
	const u16 peer_id = event.peer_id;
	bool was_empty;
	bool hold = false;
	{
		MutexAutoLock lock(m_queue_mutex);
		was_empty = m_queue.empty();
		if (event.type == ConnectionEvent::MESSAGE) {
			Queued &queued = m_queued[peer_id];
			queued.messages++;
			queued.bytes += event.data.size();
			hold = !queued.held && (queued.messages >= PEER_QUEUE_MESSAGES_MAX ||
							       queued.bytes >= PEER_QUEUE_BYTES_MAX);
			queued.held = queued.held || hold;
		}
		m_queue.push_back(std::move(event));
	}
	if (hold)
		m_con.holdMessages(peer_id, true);
	if (was_empty)
		m_owner_wakeup.notify();
}

std::optional<ConnectionEvent> ThreadedConnection::receive()
{
	std::optional<ConnectionEvent> event;
	bool caught_up = false;
	{
		MutexAutoLock lock(m_queue_mutex);
		if (m_queue.empty())
			return std::nullopt;
		event = std::move(m_queue.front());
		m_queue.pop_front();
		if (event->type == ConnectionEvent::MESSAGE) {
			auto queued = m_queued.find(event->peer_id);
			queued->second.messages--;
			queued->second.bytes -= event->data.size();
			caught_up = queued->second.held &&
				    queued->second.messages <= PEER_QUEUE_MESSAGES_MAX / 2 &&
				    queued->second.bytes <= PEER_QUEUE_BYTES_MAX / 2;
			if (queued->second.messages == 0 && !queued->second.held)
				m_queued.erase(queued);
		}
	}
	if (caught_up)
		releaseIfCaughtUp(event->peer_id);
	if (event->type == ConnectionEvent::PEER_REMOVED) {
		// What the owner sent before it took the removal was meant for the
		// peer that left: it is applied, and dropped, first.
		applyAllRequests(true);
		MutexAutoLock lock(m_mutex);
		bool applied = false;
		while (applyRequests())
			applied = true;
		if (applied)
			requestFlush();
		auto unseen = m_unseen_removals.find(event->peer_id);
		if (--unseen->second == 0) {
			m_unseen_removals.erase(unseen);
			if (m_con.GetPeer(event->peer_id) != nullptr)
				setAddressable(event->peer_id, true);
		}
	}
	return event;
}

void ThreadedConnection::releaseIfCaughtUp(u16 peer_id)
{
	// The connection's lock first, then the queue's: what the thread
	// queues meanwhile is counted before the peer is let go.
	MutexAutoLock lock(m_mutex);
	MutexAutoLock queue_lock(m_queue_mutex);
	auto queued = m_queued.find(peer_id);
	if (queued == m_queued.end() || !queued->second.held ||
			queued->second.messages > PEER_QUEUE_MESSAGES_MAX / 2 ||
			queued->second.bytes > PEER_QUEUE_BYTES_MAX / 2)
		return;
	queued->second.held = false;
	if (queued->second.messages == 0)
		m_queued.erase(queued);
	m_con.holdMessages(peer_id, false);
}

bool ThreadedConnection::hasEvents()
{
	MutexAutoLock lock(m_queue_mutex);
	return !m_queue.empty();
}

ThreadedConnection::QueueStatus ThreadedConnection::queueStatus()
{
	MutexAutoLock lock(m_queue_mutex);
	QueueStatus status;
	for (const auto &entry : m_queued) {
		status.messages += entry.second.messages;
		status.held_peers += entry.second.held ? 1 : 0;
	}
	return status;
}

void ThreadedConnection::requestFlush()
{
	if (m_flush_requested)
		return;
	m_flush_requested = true;
	m_thread_wakeup.notify();
}

Peer *ThreadedConnection::ownersPeer(u16 peer_id)
{
	if (m_unseen_removals.count(peer_id) != 0)
		return nullptr;
	return m_con.GetPeer(peer_id);
}

bool ThreadedConnection::send(u16 peer_id, u8 channel, Bytes data, bool reliable)
{
	OwnerRequest sending;
	sending.peer_id = peer_id;
	sending.channel = channel;
	sending.reliable = reliable;
	sending.data = std::move(data);
	return request(std::move(sending));
}

bool ThreadedConnection::disconnectPeer(u16 peer_id)
{
	OwnerRequest disconnection;
	disconnection.kind = OwnerRequest::DISCONNECT;
	disconnection.peer_id = peer_id;
	return request(std::move(disconnection));
}

bool ThreadedConnection::request(OwnerRequest &&request)
{
	{
		MutexAutoLock lock(m_requests_mutex);
		if (m_addressable.count(request.peer_id) == 0)
			return false;
		// A peer the owner disconnects is gone for it at once.
		if (request.kind == OwnerRequest::DISCONNECT)
			m_addressable.erase(request.peer_id);
		m_requests.push_back(std::move(request));
	}
	return true;
}

void ThreadedConnection::flush()
{
	applyAllRequests(true);
}

void ThreadedConnection::applyAllRequests(bool by_owner)
{
	for (;;) {
		if (by_owner)
			waitForRoomToSend();
		MutexAutoLock lock(m_mutex);
		if (!applyRequests())
			return;
		requestFlush();
	}
}

bool ThreadedConnection::applyRequests()
{
	std::vector<OwnerRequest> requests;
	{
		MutexAutoLock lock(m_requests_mutex);
		size_t bytes = 0;
		while (!m_requests.empty() && requests.size() < REQUESTS_PER_LOCK &&
				bytes < REQUEST_BYTES_PER_LOCK) {
			bytes += m_requests.front().data.size();
			requests.push_back(std::move(m_requests.front()));
			m_requests.pop_front();
		}
	}
	for (OwnerRequest &request : requests) {
		if (ownersPeer(request.peer_id) == nullptr)
			continue;
		if (request.kind == OwnerRequest::SEND)
			m_con.Send(request.peer_id, request.channel, request.data, request.reliable);
		else
			m_con.DisconnectPeer(request.peer_id);
	}
	return !requests.empty();
}

void ThreadedConnection::waitForRoomToSend()
{
	// Bounded, so that an owner never waits on a sending thread that has
	// ended or on a socket that takes nothing.
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
	MutexAutoLock lock(m_sending_mutex);
	while (m_to_send.size() > SEND_QUEUE_MAX && !m_stopping &&
			std::chrono::steady_clock::now() < until)
		lock.waitFor(m_room_cv, std::chrono::milliseconds(10));
}

void ThreadedConnection::setAddressable(u16 peer_id, bool addressable)
{
	MutexAutoLock lock(m_requests_mutex);
	if (addressable)
		m_addressable.insert(peer_id);
	else
		m_addressable.erase(peer_id);
}

static PeerStatus statusOf(const Peer &peer)
{
	PeerStatus status;
	status.address = peer.address;
	status.avg_rtt = peer.avg_rtt;
	status.loss_rate = peer.loss_rate;
	for (u8 i = 0; i < CHANNEL_COUNT; i++)
		status.unacknowledged[i] = peer.channels[i].outgoing_reliables.size();
	return status;
}

std::optional<PeerStatus> ThreadedConnection::peerStatus(u16 peer_id)
{
	return peerStatuses({peer_id}).front();
}

std::vector<std::optional<PeerStatus>> ThreadedConnection::peerStatuses(
		const std::vector<u16> &peer_ids)
{
	applyAllRequests(true);
	MutexAutoLock lock(m_mutex);
	std::vector<std::optional<PeerStatus>> statuses;
	statuses.reserve(peer_ids.size());
	for (u16 peer_id : peer_ids) {
		Peer *peer = ownersPeer(peer_id);
		statuses.push_back(peer ? std::optional<PeerStatus>(statusOf(*peer)) : std::nullopt);
	}
	return statuses;
}

} // namespace con
