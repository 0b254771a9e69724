#include "threadedconnection.h"

#include "ratelimitedlog.h"

namespace con
{

void ThreadedConnection::Events::peerAdded(Peer *peer)
{
	ConnectionEvent event;
	event.type = ConnectionEvent::PEER_ADDED;
	event.peer_id = peer->id;
	m_owner.push(std::move(event));
}

void ThreadedConnection::Events::deletingPeer(Peer *peer, bool timeout)
{
	ConnectionEvent event;
	event.type = ConnectionEvent::PEER_REMOVED;
	event.peer_id = peer->id;
	event.timeout = timeout;
	m_owner.m_unseen_removals[peer->id]++;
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
}

void ThreadedConnection::stop()
{
	if (!m_thread.joinable())
		return;
	m_stopping = true;
	m_thread_wakeup.notify();
	m_thread.join();
}

void ThreadedConnection::run()
{
	f64 timeouts_clock = monotonicSeconds();
	while (!m_stopping) {
		try {
			runRound(timeouts_clock);
		} catch (BaseException &e) {
			// Every peer id taken: the newcomer's datagram is dropped and the
			// peers connected go on being served.
			limitedLine("connection thread", derr_con)
					<< "Connection thread: " << e.what();
		}
	}
}

void ThreadedConnection::runRound(f64 &timeouts_clock)
{
	const f64 due = timeouts_clock + TIMEOUTS_INTERVAL - monotonicSeconds();
	const int wait_ms = due > 0 ? (int)(due * 1000) + 1 : 0;
	m_socket.WaitDataOrWakeup(wait_ms, m_thread_wakeup);
	std::vector<Datagram> outbox;
	{
		MutexAutoLock lock(m_mutex);
		receiveWaiting();
		const f64 now = monotonicSeconds();
		if (now - timeouts_clock >= TIMEOUTS_INTERVAL) {
			m_con.RunTimeouts((f32)(now - timeouts_clock));
			timeouts_clock = now;
		}
		outbox = m_con.takeOutbox();
		m_flush_requested = false;
	}
	sendOutbox(outbox);
}

void ThreadedConnection::receiveWaiting()
{
	for (;;) {
		std::optional<ReceivedMessage> message = m_con.Receive(m_max_message_size);
		if (!message)
			return;
		ConnectionEvent event;
		event.peer_id = message->peer_id;
		event.data = std::move(message->data);
		push(std::move(event));
	}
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
		MutexAutoLock lock(m_mutex);
		auto unseen = m_unseen_removals.find(event->peer_id);
		if (--unseen->second == 0)
			m_unseen_removals.erase(unseen);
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

void ThreadedConnection::send(u16 peer_id, u8 channel, const Bytes &data, bool reliable)
{
	MutexAutoLock lock(m_mutex);
	if (ownersPeer(peer_id) == nullptr)
		throw PeerNotFoundException("Peer not found (possible timeout)");
	m_con.Send(peer_id, channel, data, reliable);
	requestFlush();
}

bool ThreadedConnection::disconnectPeer(u16 peer_id)
{
	MutexAutoLock lock(m_mutex);
	if (ownersPeer(peer_id) == nullptr)
		return false;
	const bool found = m_con.DisconnectPeer(peer_id);
	requestFlush();
	return found;
}

std::optional<PeerStatus> ThreadedConnection::peerStatus(u16 peer_id)
{
	MutexAutoLock lock(m_mutex);
	Peer *peer = ownersPeer(peer_id);
	if (peer == nullptr)
		return std::nullopt;
	PeerStatus status;
	status.address = peer->address;
	status.avg_rtt = peer->avg_rtt;
	status.loss_rate = peer->loss_rate;
	for (u8 i = 0; i < CHANNEL_COUNT; i++)
		status.unacknowledged[i] = peer->channels[i].outgoing_reliables.size();
	return status;
}

} // namespace con
