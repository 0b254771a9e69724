// Peers, setting up, sending and the periodic work of a connection. The
// receive path is in connectionreceive.cpp.
#include "connection.h"

#include <algorithm>
#include <cmath>

#include "ratelimitedlog.h"

namespace con
{

// Puts the address above the low 16 bits, which hold the port, so two ports on one host get
// separate keys: address 0x7F000001 with port 0x7530 gives 0x7F0000017530. The cast comes before
// the shift so that the top address bits are kept.
u64 logKey(const Address &address)
{
	return (u64)address.getAddress() << 16 | address.getPort();
}

// Lines of the periodic work that a flood of new endpoints would repeat.

void Peer::reportRTT(float rtt)
{
	if (rtt < 0.0f)
		return;
	if (avg_rtt < 0.0f) {
		avg_rtt = rtt;
		rtt_variation = rtt / 2.0f;
	} else {
		// Must run before the average is updated, since it measures how far the sample lies from
		// the old average.
		rtt_variation = 0.75f * rtt_variation + 0.25f * std::fabs(avg_rtt - rtt);
		avg_rtt = 0.875f * avg_rtt + 0.125f * rtt;
	}
	latest_rtt = rtt;
	resend_timeout = std::min(std::max(avg_rtt + 4.0f * rtt_variation, RESEND_TIMEOUT_MIN),
			RESEND_TIMEOUT_MAX);
}

void Peer::reportOutcome(bool lost)
{
	loss_rate += ((lost ? 1.0f : 0.0f) - loss_rate) / 16.0f;
}

// Doubles the timeout up to the maximum. The next valid sample given to reportRTT computes it
// afresh from the averages, which ends the back-off.
void Peer::backOff()
{
	resend_timeout = std::min(resend_timeout * 2.0f, RESEND_TIMEOUT_MAX);
}

f32 Peer::lossDelay() const
{
	// A negative average means that no round trip has been measured yet.
	if (avg_rtt < 0.0f)
		return LOSS_TIME_THRESHOLD * RESEND_TIMEOUT_INITIAL;
	// Taking the larger of the two lets a sudden rise in delay count at once, while the average
	// still lags behind.
	return std::max(LOSS_TIME_THRESHOLD * std::max(avg_rtt, latest_rtt), LOSS_DELAY_MIN);
}

Connection::Connection(u32 a_protocol_id, u32 a_max_packet_size, float a_timeout,
		PeerHandler *a_peerhandler)
	: protocol_id(a_protocol_id), timeout(a_timeout), peerhandler(a_peerhandler),
	  max_packet_size(a_max_packet_size)
{
	// The handler is later called without a null check when peers come and go.
	ASSERT(peerhandler != __null);
	// A packet needs room for both headers and at least one byte of a chunk.
	ASSERT(max_packet_size > BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + SPLIT_HEADER_SIZE);
}

void Connection::Serve(u16 port)
{
	socket.Bind(port);
	peer_id = PEER_ID_SERVER;
	serving = true;
}

void Connection::Connect(Address address)
{
	if (peers.find(PEER_ID_SERVER) != peers.end())
		throw ConnectionException("Already connected to a server");
	Peer *peer = new Peer(PEER_ID_SERVER, address);
	peer->verified = true;
	peers[PEER_ID_SERVER].reset(peer);
	peerhandler->peerAdded(peer);
	socket.Bind(0);
	peer_id = PEER_ID_NEW;
	Send(PEER_ID_SERVER, 0, Bytes(), true);
}

bool Connection::Connected()
{
	return peers.size() == 1 && peers.begin()->first == PEER_ID_SERVER &&
	       peer_id != PEER_ID_NEW;
}

void Connection::setUnverifiedPeersMax(u32 count)
{
	unverified_peers_max = std::max(count, 1u);
}

u32 Connection::unverifiedPeerCount() const
{
	u32 count = 0;
	for (auto &entry : peers)
		count += entry.second->verified ? 0 : 1;
	return count;
}

// Decides whether bytes may go to the peer and books them if so. An unverified peer may be sent at
// most UNVERIFIED_SEND_FACTOR times what it has sent itself, so nothing while that is zero. A
// refused datagram is not booked, and a smaller one may still pass.
bool Connection::chargeSend(Peer *peer, u32 bytes)
{
	if (peer->verified)
		return true;
	if (peer->unverified_bytes_sent + bytes >
			UNVERIFIED_SEND_FACTOR * peer->unverified_bytes_received)
		return false;
	peer->unverified_bytes_sent += bytes;
	return true;
}

bool Connection::chargeResend(Peer *peer, const Bytes &datagram)
{
	const u32 size = (u32)datagram.size();
	if (chargeSend(peer, size))
		return true;
	const bool control_reply = size > BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE &&
				   datagram[BASE_HEADER_SIZE] == TYPE_RELIABLE &&
				   datagram[BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE] == TYPE_CONTROL;
	if (!control_reply || peer->control_allowance_used + size > UNVERIFIED_CONTROL_ALLOWANCE)
		return false;
	peer->control_allowance_used += size;
	return true;
}

bool Connection::handshaking(const Peer *peer) const
{
	return !peer->verified || peer_id == PEER_ID_NEW;
}

static Bytes makeDiscoPacket()
{
	return Bytes{TYPE_CONTROL, CONTROLTYPE_DISCO};
}

void Connection::Disconnect()
{
	const Bytes disco = makeDiscoPacket();
	for (auto &entry : peers)
		SendAsPacket(entry.first, 0, disco, false);
}

bool Connection::DisconnectPeer(u16 a_peer_id)
{
	if (GetPeer(a_peer_id) == nullptr)
		return false;
	try {
		SendAsPacket(a_peer_id, 0, makeDiscoPacket(), false);
	} catch (SendFailedException &) {
		// The peer goes all the same; it will not hear of it.
	}
	return deletePeer(a_peer_id);
}

// The peer to send to; PeerNotFoundException when it is gone.
static Peer *peerToSendTo(Connection &connection, u16 peer_id)
{
	Peer *peer = connection.GetPeer(peer_id);
	if (peer == nullptr)
		throw PeerNotFoundException("Peer not found (possible timeout)");
	return peer;
}

void Connection::Send(u16 a_peer_id, u8 channelnum, const Bytes &data, bool reliable)
{
	ASSERT(channelnum < 3);
	Channel &channel = peerToSendTo(*this, a_peer_id)->channels[channelnum];
	const u32 chunksize_max =
			max_packet_size - BASE_HEADER_SIZE - (reliable ? RELIABLE_HEADER_SIZE : 0);
	for (const Bytes &packet :
			makeAutoSplitPacket(data, chunksize_max, channel.next_outgoing_split_seqnum))
		SendAsPacket(a_peer_id, channelnum, packet, reliable);
}

void Connection::SendToAll(u8 channelnum, const Bytes &data, bool reliable)
{
	for (Peer *peer : GetPeers())
		Send(peer->id, channelnum, data, reliable);
}

void Connection::SendAsPacket(u16 a_peer_id, u8 channelnum, const Bytes &data, bool reliable)
{
	Peer *peer = peerToSendTo(*this, a_peer_id);
	if (!reliable) {
		BufferedPacket p = makePacket(peer->address, data, protocol_id, peer_id, channelnum);
		if (chargeSend(peer, (u32)p.data.size()))
			RawSend(p);
		return;
	}
	Channel &channel = peer->channels[channelnum];
	u16 seqnum = channel.next_outgoing_seqnum++;
	refreshClock();
	BufferedPacket p = makePacket(peer->address, makeReliablePacket(data, seqnum), protocol_id,
			peer_id, channelnum);
	if (!channel.outgoing_reliables.insert(seqnum, p.data, p.address, connection_time)) {
		PrintInfo(derr_con);
		derr_con << "WARNING: Going to send a reliable packet seqnum=" << seqnum
			 << " that is already in outgoing buffer" << std::endl;
	}
	// Kept either way: what the budget holds back now goes out as a resend
	// once the peer has sent more or is verified.
	if (chargeSend(peer, (u32)p.data.size()))
		RawSend(p);
}

void Connection::RawSend(const BufferedPacket &packet)
{
	transmit(packet.address, packet.data);
}

void Connection::transmit(const Address &address, const Bytes &datagram)
{
	if (use_outbox)
		outbox.push_back(Datagram{address, datagram});
	else
		socket.Send(address, datagram.data(), (int)datagram.size());
	counters.datagrams_sent.add();
}

void Connection::receiveInBatches(u32 slots)
{
	receive_batch.reset(new ReceiveBatch(slots));
}

void Connection::sendThroughOutbox()
{
	use_outbox = true;
}

std::vector<Datagram> Connection::takeOutbox()
{
	std::vector<Datagram> taken;
	taken.swap(outbox);
	return taken;
}

void Connection::useClock(std::function<f64()> now_seconds)
{
	clock = std::move(now_seconds);
	clock_offset = clock() - connection_time;
}

void Connection::holdMessages(u16 a_peer_id, bool hold)
{
	if (Peer *peer = GetPeer(a_peer_id))
		peer->messages_held = hold;
}

void Connection::refreshClock()
{
	if (clock)
		connection_time = std::max(connection_time, clock() - clock_offset);
}


void Connection::logResend(const OutgoingReliableBuffer::Resend &resend, f32 resend_timeout)
{
	const Bytes &d = resend.datagram;
	limitedLine("resend", logKey(resend.address), derr_con)
			<< linePrefix()
			<< (resend.on_timer ? "RE-SENDING timed-out RELIABLE to "
					    : "RE-SENDING lost RELIABLE to ")
			<< resend.address.text() << "(t/o=" << resend_timeout << "): "
			<< "from_peer_id=" << readU16(&d[4]) << ", channel=" << (u32)d[6]
			<< ", seqnum=" << readU16(&d[8]);
}

bool Connection::resendDue(Peer *peer, Channel &channel, f32 resend_timeout)
{
	bool on_timer = false;
	for (const OutgoingReliableBuffer::Resend &resend : channel.outgoing_reliables.takeDue(
			     connection_time, resend_timeout, peer->lossDelay())) {
		if (resend.surely_lost)
			peer->reportOutcome(true);
		// Beyond an unverified peer's budget it is not sent; it comes due
		// again later.
		if (!chargeResend(peer, resend.datagram))
			continue;
		// Strangers' resends are as quiet as their removal.
		if (peer->verified)
			logResend(resend, resend_timeout);
		transmit(resend.address, resend.datagram);
		counters.reliable_resends.add();
		on_timer = on_timer || resend.on_timer;
	}
	return on_timer;
}

bool Connection::runChannelTimeouts(Peer *peer, Channel &channel, f32 dtime, f32 resend_timeout,
		bool &resent_on_timer)
{
	channel.incoming_splits.removeUnreliableTimedOuts(dtime, timeout);
	if (channel.outgoing_reliables.oldestAge(connection_time) >= timeout) {
		limitedLine("peer timeout", logKey(peer->address), derr_con)
				<< linePrefix() << "RunTimeouts(): Peer " << peer->id << " has timed out."
				<< " (source=reliable packet totaltime)";
		return false;
	}
	if (resendDue(peer, channel, resend_timeout))
		resent_on_timer = true;
	return true;
}

void Connection::RunTimeouts(float dtime)
{
	if (clock)
		refreshClock();
	else
		connection_time += dtime;
	std::list<u16> timed_out_peers;
	for (auto &entry : peers) {
		Peer *peer = entry.second.get();
		peer->timeout_counter += dtime;
		if (!peer->verified && peer->timeout_counter > UNVERIFIED_PEER_TIMEOUT) {
			limitedLine("unverified peer removed", logKey(peer->address), derr_con)
					<< linePrefix() << "RunTimeouts(): Removing unverified peer "
					<< peer->id;
			timed_out_peers.push_back(peer->id);
			continue;
		}
		if (peer->timeout_counter > timeout) {
			limitedLine("peer timeout", logKey(peer->address), derr_con)
					<< linePrefix() << "RunTimeouts(): Peer " << peer->id
					<< " has timed out." << " (source=peer->timeout_counter)";
			timed_out_peers.push_back(peer->id);
			continue;
		}
		const f32 resend_timeout = peer->resend_timeout;
		bool alive = true;
		bool resent_on_timer = false;
		for (u8 i = 0; i < CHANNEL_COUNT && alive; i++)
			alive = runChannelTimeouts(peer, peer->channels[i], dtime, resend_timeout,
					resent_on_timer);
		if (!alive) {
			timed_out_peers.push_back(peer->id);
			continue;
		}
		if (resent_on_timer && !handshaking(peer))
			peer->backOff();
		peer->ping_timer += dtime;
		if (peer->ping_timer >= 5.0f) {
			SendAsPacket(peer->id, 0, Bytes{TYPE_CONTROL, CONTROLTYPE_PING}, true);
			peer->ping_timer = 0.0f;
		}
	}
	for (u16 id : timed_out_peers) {
		Peer *peer = GetPeer(id);
		if (peer->verified)
			limitedLine("peer timeout", logKey(peer->address), derr_con)
					<< linePrefix() << "RunTimeouts(): Removing peer " << id;
		removePeer(id);
	}
}

void Connection::removePeer(u16 a_peer_id)
{
	auto found = peers.find(a_peer_id);
	peerhandler->deletingPeer(found->second.get(), true);
	peers.erase(found);
	ready_channels.erase(ready_channels.lower_bound({a_peer_id, 0}),
			ready_channels.upper_bound({a_peer_id, CHANNEL_COUNT}));
}

Peer *Connection::GetPeer(u16 a_peer_id)
{
	auto found = peers.find(a_peer_id);
	return found == peers.end() ? nullptr : found->second.get();
}

std::list<Peer *> Connection::GetPeers()
{
	std::list<Peer *> result;
	for (auto &entry : peers)
		result.push_back(entry.second.get());
	return result;
}

bool Connection::deletePeer(u16 a_peer_id)
{
	if (peers.find(a_peer_id) == peers.end())
		return false;
	removePeer(a_peer_id);
	return true;
}

void Connection::PrintInfo(std::ostream &out)
{
	out << socket.GetHandle() << " " << "con " << peer_id << ": ";
	// Starts at 1, so an indentation of 1 adds nothing and 3 adds four spaces.
	for (s16 i = 1; i < indentation; i++)
		out << "  ";
}

void Connection::PrintInfo()
{
	PrintInfo(dout_con);
}

std::ostream &operator<<(std::ostream &out, const Connection::LinePrefix &prefix)
{
	prefix.connection.PrintInfo(out);
	return out;
}

} // namespace con
