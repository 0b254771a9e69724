// The receive path of a connection: checking datagrams, making new peers,
// acknowledging and ordering reliable packets, reassembling split messages.
#include "connection.h"

#include <cstring>

#include "ratelimitedlog.h"

namespace con
{

// Lines that datagrams from anyone can cause, one limit per kind.
static RateLimitedLog g_invalid_channel_log;
static RateLimitedLog g_assumed_peer_log;
static RateLimitedLog g_refused_peer_log;
static RateLimitedLog g_unknown_peer_log;
static RateLimitedLog g_other_address_log;
static RateLimitedLog g_invalid_packet_log;
static RateLimitedLog g_unexpected_ack_log;
static RateLimitedLog g_buffer_full_log;

// Raises the connection's debug indentation for the lifetime of one
// ProcessPacket call.
class Connection::Indent
{
public:
	explicit Indent(Connection *connection) : m_connection(connection)
	{
		m_connection->indentation++;
	}
	~Indent() { m_connection->indentation--; }
	Indent(const Indent &) = delete;
	Indent &operator=(const Indent &) = delete;

private:
	Connection *m_connection;
};

static SharedBuffer<u8> makeControlPacket(ControlType type, u16 value)
{
	SharedBuffer<u8> packet(4);
	writeU8(&packet[0], TYPE_CONTROL);
	writeU8(&packet[1], type);
	writeU16(&packet[2], value);
	return packet;
}

u32 Connection::deliver(SharedBuffer<u8> message, u8 *data, u32 datasize)
{
	if (message.getSize() > datasize)
		throw InvalidIncomingDataException("Buffer too small for received data");
	if (message.getSize() != 0)
		std::memcpy(data, *message, message.getSize());
	return message.getSize();
}

u32 Connection::Receive(u16 &a_peer_id, u8 *data, u32 datasize)
{
	max_message_size = datasize;
	// After a datagram consumed inside the layer, only one already waiting
	// is taken.
	bool consumed_one = false;
	for (u32 datagrams = 0;; datagrams++) {
		try {
			SharedBuffer<u8> message;
			if (GetFromBuffers(a_peer_id, message))
				return deliver(message, data, datasize);
			if (datagrams == RECEIVE_DATAGRAMS_MAX)
				throw NoIncomingDataException("No incoming data (2)");
			Address sender;
			int received = consumed_one
					       ? socket.ReceiveNow(sender, receive_buffer.data(),
							       (int)receive_buffer.size())
					       : socket.Receive(sender, receive_buffer.data(),
							       (int)receive_buffer.size());
			if (received < 0 && consumed_one)
				throw NoIncomingDataException("No incoming data (2)");
			if (received < 0)
				throw NoIncomingDataException("No incoming data");
			counters.datagrams_received.add();
			if (processDatagram(receive_buffer.data(), (u32)received, sender, a_peer_id,
					    message)) {
				PrintInfo();
				dout_con << "ProcessPacket returned data of size " << message.getSize()
					 << std::endl;
				return deliver(message, data, datasize);
			}
			consumed_one = true;
		} catch (InvalidIncomingDataException &) {
		}
	}
}

bool Connection::processDatagram(const u8 *datagram, u32 size, const Address &sender,
		u16 &sender_id, SharedBuffer<u8> &message)
{
	if (size < BASE_HEADER_SIZE)
		throw InvalidIncomingDataException("No full header received");
	if (readU32(&datagram[0]) != protocol_id)
		throw InvalidIncomingDataException("Invalid protocol id");
	sender_id = readU16(&datagram[4]);
	u8 channelnum = readU8(&datagram[6]);
	u64 left_out = 0;
	if (channelnum >= CHANNEL_COUNT) {
		if (g_invalid_channel_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "Receive(): Invalid channel " << (char)channelnum
				 << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Channel doesn't exist");
	}
	if (sender_id == PEER_ID_NEW) {
		sender_id = findPeerIdByAddress(sender);
		if (sender_id != PEER_ID_NEW && g_assumed_peer_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "WARNING: Assuming unknown peer to be "
				 << "peer_id=" << sender_id << RateLimitedLog::leftOutNote(left_out)
				 << std::endl;
		}
	}
	bool new_peer = false;
	if (sender_id == PEER_ID_NEW) {
		sender_id = addNewPeer(sender, size);
		new_peer = true;
	}

	Peer *peer = GetPeerNoEx(sender_id);
	if (peer == nullptr) {
		if (g_unknown_peer_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "Receive(): Peer not found" << RateLimitedLog::leftOutNote(left_out)
				 << std::endl;
		}
		throw InvalidIncomingDataException("Peer not found (possible timeout)");
	}
	if (peer->address != sender) {
		if (g_other_address_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "Peer " << sender_id << " sending from different address. Ignoring."
				 << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Peer sending from different address");
	}
	peer->timeout_counter = 0.0f;
	if (!peer->verified && !new_peer)
		peer->unverified_bytes_received += size;

	SharedBuffer<u8> packetdata(&datagram[BASE_HEADER_SIZE], size - BASE_HEADER_SIZE);
	return peer->channels[channelnum].ProcessPacket(packetdata, this, sender_id, channelnum,
			false, message);
}

u16 Connection::findPeerIdByAddress(const Address &sender)
{
	for (auto &entry : peers) {
		if (entry.second->address == sender)
			return entry.first;
	}
	return PEER_ID_NEW;
}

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
	const bool tries_again = refused != refused_endpoints.end() &&
				 connection_time - refused->second <= UNVERIFIED_REFUSALS_REMEMBERED;
	if (tries_again && connection_time - oldest->created_at >= UNVERIFIED_PEER_REPLACEABLE_AFTER) {
		refused_endpoints.erase(refused);
		removePeer(oldest->id);
		return true;
	}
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
	if (!tries_again)
		refused_endpoints[key] = connection_time;
	return false;
}

u16 Connection::addNewPeer(const Address &sender, u32 size)
{
	// A client talks to its server only; strangers cannot make it a peer.
	if (!serving)
		throw InvalidIncomingDataException("Peer not found (possible timeout)");
	u64 left_out = 0;
	// Nothing can be sent to port 0: such a peer would only make every send
	// to all peers and every resend pass fail until it timed out.
	if (sender.getPort() == 0) {
		if (g_refused_peer_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "Receive(): Ignoring a new peer at port 0"
				 << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Sender cannot be answered");
	}
	if (!roomForUnverifiedPeer(sender)) {
		if (g_refused_peer_log.admit(logKey(sender), left_out)) {
			PrintInfo(derr_con);
			derr_con << "Receive(): Too many unverified peers, ignoring a new peer at ";
			sender.print(&derr_con);
			derr_con << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Too many unverified peers");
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

bool Connection::GetFromBuffers(u16 &a_peer_id, SharedBuffer<u8> &message)
{
	// A buffered DISCO can delete a peer on the way, so peers are looked up
	// again before each channel.
	std::list<u16> ids;
	for (auto &entry : peers)
		ids.push_back(entry.first);
	for (u16 id : ids) {
		for (u8 i = 0; i < CHANNEL_COUNT; i++) {
			Peer *peer = GetPeerNoEx(id);
			if (peer == nullptr)
				break;
			try {
				if (peer->channels[i].CheckIncomingBuffers(this, a_peer_id, message))
					return true;
			} catch (InvalidIncomingDataException &) {
			}
		}
	}
	return false;
}

/*
	Channel
*/

bool Channel::CheckIncomingBuffers(Connection *connection, u16 &peer_id,
		SharedBuffer<u8> &message)
{
	while (!incoming_reliables.empty() &&
			seqnum_higher(next_incoming_seqnum, incoming_reliables.getFirstSeqnum()))
		incoming_reliables.popFirst();
	if (incoming_reliables.empty() ||
			incoming_reliables.getFirstSeqnum() != next_incoming_seqnum)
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
	SharedBuffer<u8> inner(&p.data[inner_start], p.data.getSize() - inner_start);
	return ProcessPacket(inner, connection, peer_id, channelnum, true, message);
}

bool Channel::ProcessPacket(SharedBuffer<u8> packetdata, Connection *connection, u16 peer_id,
		u8 channelnum, bool reliable, SharedBuffer<u8> &message)
{
	Connection::Indent indent(connection);
	if (packetdata.getSize() < 1)
		throw InvalidIncomingDataException("packetdata.getSize() < 1");
	switch (packetdata[0]) {
	case TYPE_CONTROL:
		return processControl(packetdata, connection, peer_id, channelnum);
	case TYPE_ORIGINAL:
		connection->PrintInfo();
		dout_con << "RETURNING TYPE_ORIGINAL to user" << std::endl;
		message = SharedBuffer<u8>(&packetdata[1], packetdata.getSize() - 1);
		return true;
	case TYPE_SPLIT:
		return processSplit(packetdata, connection, peer_id, channelnum, reliable, message);
	case TYPE_RELIABLE:
		if (reliable)
			throw InvalidIncomingDataException("Reliable packet inside a reliable packet");
		return processReliable(packetdata, connection, peer_id, channelnum, message);
	default: {
		u64 left_out = 0;
		if (g_invalid_packet_log.admit(peer_id, left_out)) {
			connection->PrintInfo(derr_con);
			derr_con << "Got invalid type=" << (u32)packetdata[0]
				 << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Invalid packet type");
	}
	}
}

bool Channel::processControl(SharedBuffer<u8> &packetdata, Connection *connection, u16 peer_id,
		u8 channelnum)
{
	if (packetdata.getSize() < 2)
		throw InvalidIncomingDataException("packetdata.getSize() < 2");
	u8 controltype = packetdata[1];
	if (controltype == CONTROLTYPE_ACK) {
		if (packetdata.getSize() < 4)
			throw InvalidIncomingDataException("packetdata.getSize() < 4 (ACK header size)");
		u16 seqnum = readU16(&packetdata[2]);
		connection->PrintInfo();
		dout_con << "Got CONTROLTYPE_ACK: channelnum=" << (u32)channelnum
			 << ", peer_id=" << peer_id << ", seqnum=" << seqnum << std::endl;
		Peer *peer = connection->GetPeer(peer_id);
		f64 rtt_sample;
		if (!outgoing_reliables.acknowledge(seqnum, connection->connection_time, rtt_sample)) {
			u64 left_out = 0;
			if (g_unexpected_ack_log.admit(logKey(peer->address), left_out)) {
				connection->PrintInfo(derr_con);
				derr_con << "WARNING: ACKed packet not in outgoing queue"
					 << RateLimitedLog::leftOutNote(left_out) << std::endl;
			}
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
		if (packetdata.getSize() < 4)
			throw InvalidIncomingDataException(
					"packetdata.getSize() < 4 (SET_PEER_ID header size)");
		u16 new_id = readU16(&packetdata[2]);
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
	u64 left_out = 0;
	if (g_invalid_packet_log.admit(peer_id, left_out)) {
		connection->PrintInfo(derr_con);
		derr_con << "INVALID TYPE_CONTROL: invalid controltype=" << (u32)controltype
			 << RateLimitedLog::leftOutNote(left_out) << std::endl;
	}
	throw InvalidIncomingDataException("Invalid control type");
}

bool Channel::processSplit(SharedBuffer<u8> &packetdata, Connection *connection, u16 peer_id,
		u8 channelnum, bool reliable, SharedBuffer<u8> &message)
{
	if (packetdata.getSize() < SPLIT_HEADER_SIZE)
		throw InvalidIncomingDataException("packetdata.getSize() < SPLIT_HEADER_SIZE");
	Peer *peer = connection->GetPeer(peer_id);
	BufferedPacket p = makePacket(peer->address, packetdata, connection->protocol_id, peer_id,
			channelnum);
	try {
		incoming_splits.insert(p, reliable, connection->max_message_size);
	} catch (GotSplitPacketException &e) {
		message = e.getData();
		connection->PrintInfo();
		dout_con << "RETURNING TYPE_SPLIT: Constructed full data, "
			 << "size=" << message.getSize() << std::endl;
		return true;
	} catch (AlreadyExistsException &) {
	}
	connection->PrintInfo();
	dout_con << "BUFFERING TYPE_SPLIT" << std::endl;
	return false;
}

bool Channel::processReliable(SharedBuffer<u8> &packetdata, Connection *connection,
		u16 peer_id, u8 channelnum, SharedBuffer<u8> &message)
{
	if (packetdata.getSize() < RELIABLE_HEADER_SIZE)
		throw InvalidIncomingDataException("packetdata.getSize() < RELIABLE_HEADER_SIZE");
	const u16 seqnum = readU16(&packetdata[1]);
	const u16 next = next_incoming_seqnum;
	const bool future = seqnum_higher(seqnum, next);
	const bool old = !future && seqnum_higher(next, seqnum);

	if (future && incoming_reliables.findPacket(seqnum) == incoming_reliables.notFound() &&
			(incoming_reliables.size() >= FUTURE_RELIABLES_MAX_COUNT ||
					incoming_reliables.byteCount() + BASE_HEADER_SIZE +
									packetdata.getSize() >
							FUTURE_RELIABLES_MAX_BYTES)) {
		// Not acknowledged: the sender comes again once there is room.
		u64 left_out = 0;
		if (g_buffer_full_log.admit(peer_id, left_out)) {
			connection->PrintInfo(derr_con);
			derr_con << "WARNING: incoming reliable buffer full, dropping seqnum=" << seqnum
				 << RateLimitedLog::leftOutNote(left_out) << std::endl;
		}
		throw InvalidIncomingDataException("Incoming reliable buffer full");
	}

	connection->PrintInfo();
	dout_con << (future ? "BUFFERING" : old ? "OLD" : "RECUR")
		 << " TYPE_RELIABLE seqnum=" << seqnum << " next=" << next
		 << " [sending CONTROLTYPE_ACK to peer_id=" << peer_id << "]" << std::endl;
	connection->SendAsPacket(peer_id, channelnum, makeControlPacket(CONTROLTYPE_ACK, seqnum),
			false);

	if (future) {
		Peer *peer = connection->GetPeer(peer_id);
		BufferedPacket p = makePacket(peer->address, packetdata, connection->protocol_id,
				peer_id, channelnum);
		try {
			incoming_reliables.insert(p);
		} catch (AlreadyExistsException &) {
		}
		return false;
	}
	if (old)
		throw InvalidIncomingDataException("Got an old reliable packet");
	next_incoming_seqnum++;
	SharedBuffer<u8> inner(&packetdata[RELIABLE_HEADER_SIZE],
			packetdata.getSize() - RELIABLE_HEADER_SIZE);
	return ProcessPacket(inner, connection, peer_id, channelnum, true, message);
}

} // namespace con
