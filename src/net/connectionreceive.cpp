// The receive path of a connection: checking datagrams, making new peers,
// acknowledging and ordering reliable packets, reassembling split messages.
#include "connection.h"


#include "ratelimitedlog.h"

namespace con
{

// Raises the connection's debug indentation for the lifetime of one
// ProcessPacket call.
class Connection::Indent
{
public:
	// Counts nested ProcessPacket calls: a reliable packet handled inside its datagram raises the
	// indentation twice, once for itself and once for the packet it carries.
	explicit Indent(Connection *connection) : m_connection(connection)
	{
		m_connection->indentation++;
	}
	// Runs on exceptions too, which ProcessPacket and its helpers throw for malformed packets, so
	// the count returns to its old value on those paths as well.
	~Indent() { m_connection->indentation--; }
	// A copy would lower the indentation a second time for a single raise.
	Indent(const Indent &) = delete;
	Indent &operator=(const Indent &) = delete;

private:
	Connection *m_connection;
};

static Bytes makeControlPacket(ControlType type, u16 value)
{
	Bytes packet(4);
	writeU8(&packet[0], TYPE_CONTROL);
	writeU8(&packet[1], type);
	writeU16(&packet[2], value);
	return packet;
}

std::optional<ReceivedMessage> Connection::Receive(u32 max_size)
{
	max_message_size = max_size;
	ReceivedMessage received;
	// After a datagram consumed inside the layer, only one already waiting
	// is taken.
	bool consumed_one = false;
	for (u32 datagrams = 0;; datagrams++) {
		// A message larger than the caller takes is dropped.
		if (GetFromBuffers(received.peer_id, received.data)) {
			if (received.data.size() <= max_size)
				return received;
			continue;
		}
		if (datagrams == RECEIVE_DATAGRAMS_MAX)
			return std::nullopt;
		Address sender;
		const u8 *datagram;
		u32 size;
		if (!nextDatagram(!consumed_one, sender, datagram, size))
			return std::nullopt;
		refreshClock();
		counters.datagrams_received.add();
		if (processDatagram(datagram, size, sender, received.peer_id, received.data)) {
			PrintInfo();
			dout_con << "ProcessPacket returned data of size " << received.data.size()
				 << std::endl;
			if (received.data.size() <= max_size)
				return received;
			continue;
		}
		consumed_one = true;
	}
}

bool Connection::nextDatagram(bool wait, Address &sender, const u8 *&datagram, u32 &size)
{
	if (receive_batch)
		return receive_batch->next(socket, sender, datagram, size);
	const int received = wait ? socket.Receive(sender, receive_buffer.data(),
					    (int)receive_buffer.size())
				  : socket.ReceiveNow(sender, receive_buffer.data(),
					    (int)receive_buffer.size());
	if (received < 0)
		return false;
	datagram = receive_buffer.data();
	size = (u32)received;
	return true;
}

bool Connection::processDatagram(const u8 *datagram, u32 size, const Address &sender,
		u16 &sender_id, Bytes &message)
{
	if (size < BASE_HEADER_SIZE || readU32(&datagram[0]) != protocol_id)
		return false;
	sender_id = readU16(&datagram[4]);
	u8 channelnum = readU8(&datagram[6]);
	// Lines that datagrams from anyone can cause have a limit per kind.
	if (channelnum >= CHANNEL_COUNT) {
		limitedLine("invalid channel", logKey(sender), derr_con)
				<< linePrefix() << "Receive(): Invalid channel " << (char)channelnum;
		return false;
	}
	if (sender_id == PEER_ID_NEW) {
		sender_id = findPeerIdByAddress(sender);
		if (sender_id != PEER_ID_NEW)
			limitedLine("assumed peer", logKey(sender), derr_con)
					<< linePrefix() << "WARNING: Assuming unknown peer to be "
					<< "peer_id=" << sender_id;
	}
	bool new_peer = false;
	if (sender_id == PEER_ID_NEW) {
		sender_id = addNewPeer(sender, size);
		if (sender_id == PEER_ID_NEW)
			return false;
		new_peer = true;
	}

	Peer *peer = GetPeer(sender_id);
	if (peer == nullptr) {
		limitedLine("unknown peer", logKey(sender), derr_con)
				<< linePrefix() << "Receive(): Peer not found";
		return false;
	}
	if (peer->address != sender) {
		limitedLine("other address", logKey(sender), derr_con)
				<< linePrefix() << "Peer " << sender_id
				<< " sending from different address. Ignoring.";
		return false;
	}
	peer->timeout_counter = 0.0f;
	if (!peer->verified && !new_peer)
		peer->unverified_bytes_received += size;

	return peer->channels[channelnum].ProcessPacket(&datagram[BASE_HEADER_SIZE],
			size - BASE_HEADER_SIZE, this, sender_id, channelnum, false, message);
}

u16 Connection::findPeerIdByAddress(const Address &sender)
{
	for (auto &entry : peers) {
		if (entry.second->address == sender)
			return entry.first;
	}
	return PEER_ID_NEW;
}

// Decides whether one more unverified peer may be made. Below unverified_peers_max the answer is
// yes. At the limit a first try is refused and noted, and a later try from the same endpoint may
// take the place of the oldest unverified peer.
bool Connection::roomForUnverifiedPeer(const Address &sender)
{
	Peer *oldest = nullptr;
	u32 unverified = 0;
	for (auto &entry : peers) {
		Peer *peer = entry.second.get();
		if (peer->verified)
			continue;
		unverified++;
		if (oldest == nullptr || peer->created_at < oldest->created_at)
			oldest = peer;
	}
	if (unverified < unverified_peers_max)
		return true;
	const u64 key = logKey(sender);
	auto refused = refused_endpoints.find(key);
	// The note counts only while it is at most UNVERIFIED_REFUSALS_REMEMBERED old; after that the
	// endpoint is treated as a first try again.
	const bool tries_again = refused != refused_endpoints.end() &&
				 connection_time - refused->second <= UNVERIFIED_REFUSALS_REMEMBERED;
	// The oldest peer gives way only after it has had UNVERIFIED_PEER_REPLACEABLE_AFTER to
	// acknowledge something; a younger one keeps its place and the sender is refused again.
	if (tries_again && connection_time - oldest->created_at >= UNVERIFIED_PEER_REPLACEABLE_AFTER) {
		refused_endpoints.erase(refused);
		removePeer(oldest->id);
		return true;
	}
	// Keeps the notes from growing without bound: expired ones go first, and if that frees no room
	// all are forgotten, which costs waiting endpoints one more try.
	if (refused_endpoints.size() >= UNVERIFIED_REFUSALS_MAX) {
		for (auto i = refused_endpoints.begin(); i != refused_endpoints.end();) {
			if (connection_time - i->second > UNVERIFIED_REFUSALS_REMEMBERED)
				i = refused_endpoints.erase(i);
			else
				++i;
		}
		if (refused_endpoints.size() >= UNVERIFIED_REFUSALS_MAX)
			refused_endpoints.clear();
	}
	// The time of the first refusal stays: further tries do not renew it, so the period in which a
	// retry counts runs from that first one.
	if (!tries_again)
		refused_endpoints[key] = connection_time;
	return false;
}

u16 Connection::addNewPeer(const Address &sender, u32 size)
{
	// A client talks to its server only; strangers cannot make it a peer.
	if (!serving)
		return PEER_ID_NEW;
	// Nothing can be sent to port 0: such a peer would only make every send
	// to all peers and every resend pass fail until it timed out.
	if (sender.getPort() == 0) {
		limitedLine("refused peer", logKey(sender), derr_con)
				<< linePrefix() << "Receive(): Ignoring a new peer at port 0";
		return PEER_ID_NEW;
	}
	if (!roomForUnverifiedPeer(sender)) {
		limitedLine("refused peer", logKey(sender), derr_con)
				<< linePrefix() << "Receive(): Too many unverified peers, ignoring a new peer at "
				<< sender.text();
		return PEER_ID_NEW;
	}
	u16 id = 2;
	for (auto i = peers.lower_bound(id); i != peers.end() && i->first == id; ++i) {
		if (id == 65535)
			throw ConnectionException("Connection ran out of peer ids");
		id++;
	}
	PrintInfo();
	dout_con << "Receive(): Got a packet with peer_id=PEER_ID_NEW, giving peer_id=" << id
		 << std::endl;
	Peer *peer = new Peer(id, sender);
	peer->unverified_bytes_received = size;
	peer->created_at = connection_time;
	peers[id].reset(peer);
	peerhandler->peerAdded(peer);
	SendAsPacket(id, 0, makeControlPacket(CONTROLTYPE_SET_PEER_ID, id), true);
	return id;
}

bool Connection::GetFromBuffers(u16 &a_peer_id, Bytes &message)
{
	// A buffered DISCO can delete a peer on the way, so the peer is looked
	// up again before each packet.
	while (!ready_channels.empty()) {
		const std::pair<u16, u8> ready = *ready_channels.begin();
		Peer *peer = GetPeer(ready.first);
		if (peer == nullptr || !peer->channels[ready.second].hasReadyReliable()) {
			ready_channels.erase(ready);
			continue;
		}
		if (peer->channels[ready.second].CheckIncomingBuffers(this, a_peer_id, message))
			return true;
	}
	return false;
}

/*
	Channel
*/

bool Channel::hasReadyReliable()
{
	while (!incoming_reliables.empty() &&
			seqnum_higher(next_incoming_seqnum, incoming_reliables.getFirstSeqnum()))
		incoming_reliables.popFirst();
	return !incoming_reliables.empty() &&
	       incoming_reliables.getFirstSeqnum() == next_incoming_seqnum;
}

bool Channel::CheckIncomingBuffers(Connection *connection, u16 &peer_id, Bytes &message)
{
	if (!hasReadyReliable())
		return false;
	BufferedPacket p = incoming_reliables.popFirst();
	peer_id = readU16(&p.data[4]);
	u8 channelnum = readU8(&p.data[6]);
	u16 seqnum = readU16(&p.data[8]);
	connection->PrintInfo();
	dout_con << "UNBUFFERING TYPE_RELIABLE"
		 << " seqnum=" << seqnum << " peer_id=" << peer_id << " channel=" << (u32)channelnum
		 << std::endl;
	next_incoming_seqnum++;
	const u32 inner_start = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
	return ProcessPacket(&p.data[inner_start], (u32)p.data.size() - inner_start, connection,
			peer_id, channelnum, true, message);
}

bool Channel::ProcessPacket(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
		u8 channelnum, bool reliable, Bytes &message)
{
	Connection::Indent indent(connection);
	if (size < 1)
		return false;
	const bool user_data = packet[0] == TYPE_ORIGINAL || packet[0] == TYPE_SPLIT;
	if (user_data && !reliable && connection->GetPeer(peer_id)->messages_held)
		return false;
	switch (packet[0]) {
	case TYPE_CONTROL:
		return processControl(packet, size, connection, peer_id, channelnum);
	case TYPE_ORIGINAL:
		connection->PrintInfo();
		dout_con << "RETURNING TYPE_ORIGINAL to user" << std::endl;
		message.assign(packet + 1, packet + size);
		return true;
	case TYPE_SPLIT:
		return processSplit(packet, size, connection, peer_id, channelnum, reliable, message);
	case TYPE_RELIABLE:
		// A reliable packet inside a reliable packet is dropped.
		return !reliable &&
		       processReliable(packet, size, connection, peer_id, channelnum, message);
	default: {
		limitedLine("invalid packet", peer_id, derr_con)
				<< connection->linePrefix() << "Got invalid type=" << (u32)packet[0];
		return false;
	}
	}
}

bool Channel::processControl(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
		u8 channelnum)
{
	if (size < 2)
		return false;
	u8 controltype = packet[1];
	if (controltype == CONTROLTYPE_ACK) {
		if (size < 4)
			return false;
		u16 seqnum = readU16(&packet[2]);
		connection->PrintInfo();
		dout_con << "Got CONTROLTYPE_ACK: channelnum=" << (u32)channelnum
			 << ", peer_id=" << peer_id << ", seqnum=" << seqnum << std::endl;
		Peer *peer = connection->GetPeer(peer_id);
		f64 rtt_sample;
		if (!outgoing_reliables.acknowledge(seqnum, connection->connection_time, rtt_sample)) {
			limitedLine("unexpected acknowledgement", logKey(peer->address), derr_con)
					<< connection->linePrefix()
					<< "WARNING: ACKed packet not in outgoing queue";
			return false;
		}
		peer->verified = true;
		peer->reportRTT((f32)rtt_sample);
		if (rtt_sample >= 0.0)
			peer->reportOutcome(false);
		// Packets sent before this one and still unacknowledged may now be
		// known lost.
		if (connection->resendDue(peer, *this, peer->resend_timeout) &&
				!connection->handshaking(peer))
			peer->backOff();
		return false;
	}
	if (controltype == CONTROLTYPE_SET_PEER_ID) {
		if (size < 4)
			return false;
		u16 new_id = readU16(&packet[2]);
		connection->PrintInfo();
		dout_con << "Got new peer id: " << new_id << "... " << std::endl;
		if (connection->peer_id != PEER_ID_NEW) {
			connection->PrintInfo(derr_con);
			derr_con << "WARNING: Not changing existing peer id." << std::endl;
		} else {
			dout_con << "changing." << std::endl;
			connection->peer_id = new_id;
		}
		return false;
	}
	if (controltype == CONTROLTYPE_PING) {
		connection->PrintInfo();
		dout_con << "PING" << std::endl;
		return false;
	}
	if (controltype == CONTROLTYPE_DISCO) {
		connection->PrintInfo();
		dout_con << "DISCO: Removing peer " << peer_id << std::endl;
		// This channel belongs to the peer: nothing of it is touched after.
		if (!connection->deletePeer(peer_id)) {
			connection->PrintInfo(derr_con);
			derr_con << "DISCO: Peer not found" << std::endl;
		}
		return false;
	}
	limitedLine("invalid packet", peer_id, derr_con)
			<< connection->linePrefix()
			<< "INVALID TYPE_CONTROL: invalid controltype=" << (u32)controltype;
	return false;
}

bool Channel::processSplit(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
		u8 channelnum, bool reliable, Bytes &message)
{
	if (size < SPLIT_HEADER_SIZE)
		return false;
	Peer *peer = connection->GetPeer(peer_id);
	BufferedPacket p = makePacket(peer->address, packet, size, connection->protocol_id, peer_id,
			channelnum);
	switch (incoming_splits.insert(p, reliable, connection->max_message_size, message)) {
	case ChunkOutcome::COMPLETE:
		connection->PrintInfo();
		dout_con << "RETURNING TYPE_SPLIT: Constructed full data, "
			 << "size=" << message.size() << std::endl;
		return true;
	case ChunkOutcome::REFUSED:
		return false;
	case ChunkOutcome::KEPT:
	case ChunkOutcome::DUPLICATE:
		break;
	}
	connection->PrintInfo();
	dout_con << "BUFFERING TYPE_SPLIT" << std::endl;
	return false;
}

bool Channel::processReliable(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
		u8 channelnum, Bytes &message)
{
	if (size < RELIABLE_HEADER_SIZE)
		return false;
	const u16 seqnum = readU16(&packet[1]);
	const u16 next = next_incoming_seqnum;
	const bool future = seqnum_higher(seqnum, next);
	const bool old = !future && seqnum_higher(next, seqnum);

	// Not acknowledged: the sender comes again once the owner has caught up.
	if (!old && connection->GetPeer(peer_id)->messages_held)
		return false;

	if (future && incoming_reliables.findPacket(seqnum) == incoming_reliables.notFound() &&
			(incoming_reliables.size() >= FUTURE_RELIABLES_MAX_COUNT ||
					incoming_reliables.byteCount() + BASE_HEADER_SIZE + size >
							FUTURE_RELIABLES_MAX_BYTES)) {
		// Not acknowledged: the sender comes again once there is room.
		limitedLine("incoming buffer full", peer_id, derr_con)
				<< connection->linePrefix()
				<< "WARNING: incoming reliable buffer full, dropping seqnum=" << seqnum;
		return false;
	}

	connection->PrintInfo();
	dout_con << (future ? "BUFFERING" : old ? "OLD" : "RECUR")
		 << " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next
		 << " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]" << std::endl;
	connection->SendAsPacket(peer_id, channelnum, makeControlPacket(CONTROLTYPE_ACK, seqnum),
			false);

	if (future) {
		Peer *peer = connection->GetPeer(peer_id);
		incoming_reliables.insert(makePacket(peer->address, packet, size,
				connection->protocol_id, peer_id, channelnum));
		return false;
	}
	if (old)
		return false;
	next_incoming_seqnum++;
	// The packets buffered behind this one may now be due. Noted before the
	// inner packet, which may be a DISCO that removes the peer.
	if (!incoming_reliables.empty())
		connection->ready_channels.insert({peer_id, channelnum});
	return ProcessPacket(packet + RELIABLE_HEADER_SIZE, size - RELIABLE_HEADER_SIZE, connection,
			peer_id, channelnum, true, message);
}

} // namespace con
