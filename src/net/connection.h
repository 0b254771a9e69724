// The reliable connection layer: a protocol of its own over UDP with peers,
// three independent channels per peer, acknowledgements, resending, ordered
// delivery of reliable messages and messages cut into chunks.
//
// Every datagram starts with a 7-byte header (protocol id u32, sender peer id
// u16, channel u8) followed by one packet whose first byte is its type:
//   TYPE_CONTROL  0: control type u8, then its fields (ACK: seqnum u16;
//                    SET_PEER_ID: peer id u16; PING and DISCO: nothing)
//   TYPE_ORIGINAL 1: the user data, unchanged
//   TYPE_SPLIT    2: split seqnum u16, chunk_count u16, chunk_num u16, data
//   TYPE_RELIABLE 3: seqnum u16, then one non-reliable packet
// All integers are big-endian.
//
// Outcomes are values: Receive hands over a message or nothing, and every
// datagram that is dropped, duplicated or consumed inside the layer is
// dealt with without an exception. Exceptions are for the caller's errors
// (sending to a peer that is gone) and the socket's.
//
// Threads: nothing here locks or starts a thread. The owner of a Connection
// serializes every call on it (and on its peers and channels); PeerHandler
// callbacks run synchronously inside Connect, Receive, RunTimeouts and
// deletePeer. ThreadedConnection (threadedconnection.h) runs a serving
// connection on a thread of its own.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "connectionresend.h"
#include "counter.h"
#include "datagrambatch.h"
#include "exceptions.h"
#include "socket.h"
#include "utility.h"

namespace con
{

/*
	Exceptions, all derived from BaseException.
*/

// The operation cannot be done: "Already connected to a server",
// "Connection ran out of peer ids".
STONEWICK_EXCEPTION(ConnectionException, "");
// No peer has the given id: "Peer not found (possible timeout)".
STONEWICK_EXCEPTION(PeerNotFoundException, "Peer not found (possible timeout)");
// A received message is unusable and is dropped; for the owner's own
// checks of the messages it is handed.
STONEWICK_EXCEPTION(InvalidIncomingDataException, "");
// A buffer lookup on an empty buffer, or of a seqnum it does not hold:
// "Buffer is empty", "seqnum not found in buffer". A caller's error.
STONEWICK_EXCEPTION(NotFoundException, "");

// Bytes: a datagram, a packet or a message.
typedef std::vector<u8> Bytes;

// One user message handed over by Receive.
struct ReceivedMessage {
	u16 peer_id = 0;
	Bytes data;
};

/*
	Wire constants
*/

// The game server's protocol id; its bytes on the wire are 4F 45 74 03.
constexpr u32 PROTOCOL_ID = 0x4f457403;

constexpr u32 BASE_HEADER_SIZE = 7;
constexpr u32 RELIABLE_HEADER_SIZE = 3;
constexpr u32 SPLIT_HEADER_SIZE = 7;
constexpr u8 CHANNEL_COUNT = 3;

// Sender id of a peer that has not been told its id yet.
constexpr u16 PEER_ID_NEW = 0;
// The id under which a client knows its server; a server numbers its peers
// from 2 up.
constexpr u16 PEER_ID_SERVER = 1;

// First value of every sequence counter of every channel, at both ends.
constexpr u16 SEQNUM_INITIAL = 65500;

enum PacketType : u8 {
	TYPE_CONTROL = 0,
	TYPE_ORIGINAL = 1,
	TYPE_SPLIT = 2,
	TYPE_RELIABLE = 3,
};

enum ControlType : u8 {
	CONTROLTYPE_ACK = 0,
	CONTROLTYPE_SET_PEER_ID = 1,
	CONTROLTYPE_PING = 2,
	CONTROLTYPE_DISCO = 3,
};

/*
	Limits on what one peer can make a receiver hold. A correct sender never
	reaches them: its reliable chunks go out in a row, so at most one
	reliable split message per channel is ever incomplete, and a reliable
	packet refused for lack of room is not acknowledged, so it comes again.
*/

// Incomplete reliable split messages per channel; a chunk that would start
// one more is refused.
constexpr u32 INCOMPLETE_RELIABLE_SPLITS_MAX = 4;
// Incomplete unreliable split messages per channel; starting one more drops
// the one that has waited longest (it will never be completed).
constexpr u32 INCOMPLETE_UNRELIABLE_SPLITS_MAX = 32;
// Reliable packets that arrived before their turn, per channel.
constexpr u32 FUTURE_RELIABLES_MAX_COUNT = 4096;
constexpr u32 FUTURE_RELIABLES_MAX_BYTES = 1 << 20;

// At most this many datagrams are read by one Receive call, so that a
// stream of datagrams that carry no message cannot keep the caller inside.
constexpr u32 RECEIVE_DATAGRAMS_MAX = 512;

/*
	Resending. A lost reliable packet is found by the acknowledgements of
	later ones (connectionresend.h) or, failing that, by the resend timer.
*/

// The resend time-out before the first round-trip sample.
constexpr f32 RESEND_TIMEOUT_INITIAL = 0.5f;
// The floor keeps an acknowledgement that is merely a pass or two late from
// being taken for a loss: the server's pass is 30 ms and a client's step
// 20 ms. It is low enough that a lost last chunk of a block on a link of
// 10 to 50 ms costs about a tenth of a second, not a third.
constexpr f32 RESEND_TIMEOUT_MIN = 0.1f;
constexpr f32 RESEND_TIMEOUT_MAX = 3.0f;
// The loss delay's floor: the connection's clock moves in the owner's
// passes, so one pass of age alone never makes a packet lost.
constexpr f32 LOSS_DELAY_MIN = 0.03f;

/*
	Peers that have not proved they receive. Anyone can send a datagram
	with a forged source address, so a serving connection must not answer a
	new endpoint with more than it was sent, nor keep many of them. A peer
	is verified once it acknowledges one of our reliable packets (the first
	is SET_PEER_ID): then it has shown it receives at its address.
*/

// Until verified, a peer is sent at most this many times the datagram bytes
// received from it, resends included; what does not fit waits (reliable)
// or is dropped (unreliable).
constexpr u32 UNVERIFIED_SEND_FACTOR = 3;
// Default cap on unverified peers at once (setUnverifiedPeersMax).
constexpr u32 UNVERIFIED_PEERS_MAX_DEFAULT = 64;
// An unverified peer silent this long is removed, without the warnings a
// verified peer's time-out gets.
constexpr f32 UNVERIFIED_PEER_TIMEOUT = 10.0f;
// With the cap reached, a new endpoint is refused; if it tries again within
// UNVERIFIED_REFUSALS_REMEMBERED seconds, as a real client resending its
// first datagram does (a flood of forged addresses never comes back), it
// takes the place of the oldest unverified peer, provided that one has had
// this long to answer: a real client answers within a round trip.
constexpr f32 UNVERIFIED_PEER_REPLACEABLE_AFTER = 1.0f;
constexpr f32 UNVERIFIED_REFUSALS_REMEMBERED = 10.0f;
// At most this many refused endpoints are remembered.
constexpr u32 UNVERIFIED_REFUSALS_MAX = 4096;
// A control reply to an unverified peer (SET_PEER_ID, a ping) that the send
// budget holds back is resent on the timer all the same, from an allowance
// of this many bytes per peer: eight resends of SET_PEER_ID (14 bytes). A
// client whose hello was acknowledged but whose SET_PEER_ID was lost has
// nothing left to send, so without it the budget would strand it. What an
// unverified peer can be sent is thus at most 3 times what it sent plus
// 112 bytes.
constexpr u32 UNVERIFIED_CONTROL_ALLOWANCE = 8 * 14;

// The key under which lines about a sender are rate-limited.
u64 logKey(const Address &address);

// True when a is newer than b: a != b and (a - b) mod 65536 <= 32768.
// At a distance of exactly 32768 each is newer than the other.
bool seqnum_higher(u16 a, u16 b);

// A whole datagram (base header included) kept for later.
struct BufferedPacket {
	explicit BufferedPacket(u32 size) : data(size) {}
	BufferedPacket(const u8 *bytes, u32 size) : data(bytes, bytes + size) {}

	Bytes data;
	// Destination of an outgoing packet, source of an incoming one.
	Address address;
};

/*
	Packet builders; every result is a new buffer.
*/

// The base header followed by data.
BufferedPacket makePacket(const Address &address, const u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel);
BufferedPacket makePacket(const Address &address, const Bytes &data, u32 protocol_id,
		u16 sender_peer_id, u8 channel);
// TYPE_ORIGINAL followed by data.
Bytes makeOriginalPacket(const Bytes &data);
// TYPE_RELIABLE, seqnum, then data (a non-reliable packet).
Bytes makeReliablePacket(const Bytes &data, u16 seqnum);
// data cut into TYPE_SPLIT chunks of at most chunksize_max - 7 data bytes.
// More than 65535 chunks is a program error.
std::list<Bytes> makeSplitPacket(const Bytes &data, u32 chunksize_max, u16 seqnum);
// One TYPE_ORIGINAL packet when data + 1 byte fits chunksize_max; else the
// chunks of makeSplitPacket with split_seqnum, which is then advanced.
std::list<Bytes> makeAutoSplitPacket(const Bytes &data, u32 chunksize_max, u16 &split_seqnum);

// Reliable datagrams in ascending seqnum order (wrap-around comparison),
// no two with the same seqnum: the packets that arrived before their turn.
class ReliablePacketBuffer
{
public:
	typedef std::list<BufferedPacket>::iterator iterator;

	// p.data holds at least 10 bytes and its byte 7 is TYPE_RELIABLE (the
	// caller has checked). False, changing nothing, when the seqnum is
	// present.
	bool insert(const BufferedPacket &p);
	// Throw con::NotFoundException "Buffer is empty".
	BufferedPacket popFirst();
	u16 getFirstSeqnum();
	// Logs "Not found" to dout_con and throws con::NotFoundException
	// "seqnum not found in buffer" when absent.
	BufferedPacket popSeqnum(u16 seqnum);

	iterator findPacket(u16 seqnum);
	iterator notFound() { return m_list.end(); }
	bool empty() const { return m_list.empty(); }
	u32 size() const { return (u32)m_list.size(); }
	// Bytes of all datagrams held.
	u32 byteCount() const { return m_bytes; }

	// The seqnums, each followed by a space, to dout_con.
	void print() const;

private:
	std::list<BufferedPacket> m_list;
	// The seqnums in m_list. Once more than half the seqnum range lies
	// between its ends the list's order no longer tells where a seqnum
	// would be, so duplicates are looked up here.
	std::set<u16> m_seqnums;
	u32 m_bytes = 0;
};

// One message being reassembled.
struct IncomingSplitPacket {
	bool allReceived() const
	{
		return (refused.empty() ? (u32)chunks.size() : refused_count) == chunk_count;
	}

	// Chunk number to its data (header stripped).
	std::map<u16, Bytes> chunks;
	// Taken from the first chunk received.
	u32 chunk_count = 0;
	// Bytes held in chunks.
	u32 byte_count = 0;
	// Seconds waiting.
	f32 time = 0.0f;
	// Whether its chunks came inside reliable packets.
	bool reliable = false;
	// Empty until the message turns out larger than the receiver takes. Then
	// chunks is emptied and each chunk number is only ticked off here, so the
	// chunks still to come are taken in and dropped instead of starting a
	// message of their own that could never be completed.
	std::vector<bool> refused;
	// How many chunk numbers are ticked off in refused.
	u32 refused_count = 0;
};

// What became of one chunk given to IncomingSplitBuffer::insert.
enum class ChunkOutcome {
	// Kept; its message is not complete yet.
	KEPT,
	// It completed its message, which is handed out.
	COMPLETE,
	// The chunk is there already; nothing changed.
	DUPLICATE,
	// Dropped, keeping nothing of it: chunk_num is not below the message's
	// chunk_count, or it would start one incomplete reliable message too
	// many. Also the chunk that shows the message can only come out larger
	// than the limit, and that message's last chunk: the message is
	// dropped, and its other chunks are taken in without being kept.
	REFUSED,
};

// Reassembly of split messages, by split seqnum.
class IncomingSplitBuffer
{
public:
	// Adds one chunk; p.data is a whole datagram (at least 14 bytes) whose
	// packet is TYPE_SPLIT. On COMPLETE, message holds the reassembled
	// message; otherwise it is left alone.
	ChunkOutcome insert(const BufferedPacket &p, bool reliable, u32 max_message_size,
			Bytes &message);

	// Ages unreliable messages by dtime and drops those that have waited
	// timeout seconds. Reliable ones never age: their chunks are resent.
	void removeUnreliableTimedOuts(f32 dtime, f32 timeout);

	u32 size() const { return (u32)m_buf.size(); }

private:
	// Makes room for, and starts, the message of a chunk's first arrival;
	// null when it would be one incomplete reliable message too many.
	IncomingSplitPacket *startMessage(u16 seqnum, u32 chunk_count, bool reliable);
	// Ticks off a chunk of a message refused for its size.
	ChunkOutcome refuseChunk(u16 seqnum, IncomingSplitPacket *sp, u16 chunk_num,
			bool refused_now);
	u32 countIncomplete(bool reliable) const;

	std::map<u16, std::unique_ptr<IncomingSplitPacket>> m_buf;
};

class Connection;

// One of a peer's three channels: its own sequence numbers and buffers.
class Channel
{
public:
	// Processes one packet (a datagram without its base header, size bytes)
	// that came on this channel from peer_id; reliable when it was inside a
	// reliable packet. True with a user message in message; false when the
	// packet was consumed inside the layer or dropped. May delete the peer,
	// and with it this channel, on a DISCO.
	bool ProcessPacket(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
			u8 channelnum, bool reliable, Bytes &message);

	// Hands on the buffered reliable packets whose turn it is, setting
	// peer_id, until one yields a user message (true) or none is left
	// (false).
	bool CheckIncomingBuffers(Connection *connection, u16 &peer_id, Bytes &message);
	// A buffered reliable packet's turn has come.
	bool hasReadyReliable();

	u16 next_outgoing_seqnum = SEQNUM_INITIAL;
	u16 next_incoming_seqnum = SEQNUM_INITIAL;
	u16 next_outgoing_split_seqnum = SEQNUM_INITIAL;
	// Reliable packets that arrived before their turn.
	ReliablePacketBuffer incoming_reliables;
	// Reliable packets sent and not yet acknowledged.
	OutgoingReliableBuffer outgoing_reliables;
	// Messages being reassembled.
	IncomingSplitBuffer incoming_splits;

private:
	bool processControl(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
			u8 channelnum);
	bool processSplit(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
			u8 channelnum, bool reliable, Bytes &message);
	bool processReliable(const u8 *packet, u32 size, Connection *connection, u16 peer_id,
			u8 channelnum, Bytes &message);
};

// A remote endpoint known to a connection.
class Peer
{
public:
	Peer(u16 a_id, Address a_address) : address(a_address), id(a_id) {}
	virtual ~Peer() = default;

	// Feeds one round-trip sample in seconds, taken from a packet that was
	// acknowledged without having been sent again; a negative one is none.
	// The estimate is kept the way TCP keeps it: smoothed_rtt and
	// rtt_variation move by 1/8 and 1/4 of the difference, and
	// resend_timeout becomes avg_rtt + 4 rtt_variation within
	// RESEND_TIMEOUT_MIN .. RESEND_TIMEOUT_MAX, which also ends any back-off.
	void reportRTT(float rtt);
	// A packet was sent again on the resend timer: resend_timeout doubles,
	// up to RESEND_TIMEOUT_MAX, until the next sample. The connection does
	// not call it while the two ends are still shaking hands
	// (Connection::handshaking): the few small packets of the handshake are
	// resent every RESEND_TIMEOUT_INITIAL, so that a lossy link delays a
	// join by a fraction of a second, not by seconds.
	void backOff();
	// Feeds one outcome of a reliable packet into loss_rate: lost (surely,
	// OutgoingReliableBuffer::Resend), or acknowledged without having been
	// sent again.
	void reportOutcome(bool lost);
	// How long a packet before an acknowledged one may wait before it counts
	// as lost: LOSS_TIME_THRESHOLD times the larger of the smoothed and the
	// latest round trip, at least LOSS_DELAY_MIN.
	f32 lossDelay() const;

	Channel channels[CHANNEL_COUNT];
	Address address;
	u16 id;
	// Seconds since the last datagram from the peer.
	f32 timeout_counter = 0.0f;
	// Seconds since the last ping to the peer.
	f32 ping_timer = 0.0f;
	// Seconds after which an unacknowledged reliable packet is sent again.
	f32 resend_timeout = RESEND_TIMEOUT_INITIAL;
	// Smoothed round-trip time in seconds; negative until the first sample.
	f32 avg_rtt = -1.0f;
	// Smoothed deviation of the samples from avg_rtt.
	f32 rtt_variation = 0.0f;
	// The last sample; negative until the first.
	f32 latest_rtt = -1.0f;
	// The share of losses among the recent outcomes of reliable packets, 0
	// to 1; each outcome moves it by 1/16 of the difference. A lost packet
	// and a lost acknowledgement both count. Resends on the timer do not:
	// a receiver that is merely slow to acknowledge causes them too.
	f32 loss_rate = 0.0f;
	// Has acknowledged a reliable packet of ours (see UNVERIFIED_SEND_FACTOR).
	// A client's server peer is verified from the start: the client chose it.
	bool verified = false;
	// Datagram bytes received from and sent to the peer while unverified.
	u64 unverified_bytes_received = 0;
	u64 unverified_bytes_sent = 0;
	// Bytes of control replies sent beyond the budget while unverified
	// (UNVERIFIED_CONTROL_ALLOWANCE).
	u32 control_allowance_used = 0;
	// The connection's time when it was made.
	f64 created_at = 0;
	// See Connection::holdMessages.
	bool messages_held = false;
};

// Told by the connection of peers that appear and disappear.
class PeerHandler
{
public:
	virtual ~PeerHandler() = default;
	// The peer has just been added.
	virtual void peerAdded(Peer *peer) = 0;
	// The peer is about to be destroyed; it is still valid during the call.
	// Must not change the connection's peers.
	virtual void deletingPeer(Peer *peer, bool timeout) = 0;
};

// An endpoint of the protocol: a server that serves a port to any number of
// peers, or a client connected to one server.
class Connection
{
public:
	// The socket is made unbound. peerhandler must not be null.
	Connection(u32 protocol_id, u32 max_packet_size, float timeout, PeerHandler *peerhandler);
	// Destroys every peer without telling the handler.
	~Connection() = default;
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Binds port (bind errors propagate) and takes the id PEER_ID_SERVER.
	// Only a serving connection accepts datagrams from new endpoints.
	void Serve(u16 port);
	// Client side: adds the server as peer PEER_ID_SERVER, binds any free
	// port and sends an empty reliable message on channel 0, which the server
	// answers with our id. Throws ConnectionException "Already connected to
	// a server" when the server peer exists.
	void Connect(Address address);
	// The server peer is the only peer and has told us our id.
	bool Connected();
	// How many unverified peers a serving connection keeps at once; a new
	// endpoint past it gets no peer and its datagram is dropped (unless it
	// tries again, UNVERIFIED_PEER_REPLACEABLE_AFTER). At least 1.
	void setUnverifiedPeersMax(u32 count);
	u32 unverifiedPeerCount() const;
	// Sends a disconnect notice to every peer; removes nothing.
	void Disconnect();
	// Sends the peer a disconnect notice (skipped when the socket refuses
	// it), then removes it as deletePeer does; false when there is no such
	// peer.
	bool DisconnectPeer(u16 peer_id);

	// Sends one user message, cut into chunks when it does not fit one
	// packet. channelnum is below 3 (a program error otherwise). Throws
	// PeerNotFoundException; SendFailedException propagates.
	void Send(u16 peer_id, u8 channelnum, const Bytes &data, bool reliable);
	// Send to every peer in ascending id order.
	void SendToAll(u8 channelnum, const Bytes &data, bool reliable);
	// Sends one packet that needs no cutting; a reliable one is kept until
	// acknowledged. Throws PeerNotFoundException.
	void SendAsPacket(u16 peer_id, u8 channelnum, const Bytes &data, bool reliable);
	void RawSend(const BufferedPacket &packet);

	// The next user message from any peer and channel, or nothing when none
	// is ready. Waits at most the socket's receive wait. Everything else a
	// datagram can be is handled inside. A message larger than max_size
	// bytes is dropped, and split messages that would come out larger are
	// refused while they arrive. Throws ConnectionException "Connection ran
	// out of peer ids", and socket errors of the replies.
	std::optional<ReceivedMessage> Receive(u32 max_size);

	// Periodic work, with the seconds since the previous call (the owner
	// measures them on a monotonic clock): resends unacknowledged packets,
	// pings every 5 s and drops peers silent, or unacknowledging, for the
	// time-out, and unverified peers silent for UNVERIFIED_PEER_TIMEOUT.
	void RunTimeouts(float dtime);

	// The peer, or null when there is none.
	Peer *GetPeer(u16 peer_id);
	// All peers in ascending id order.
	std::list<Peer *> GetPeers();
	// Tells the handler (timeout true), destroys and removes the peer; false
	// when there is no such peer.
	bool deletePeer(u16 peer_id);

	// The prefix of a connection debug line, without line end.
	void PrintInfo(std::ostream &out);
	void PrintInfo();
	// The same prefix as a value to stream into a line: out << linePrefix() << ...
	struct LinePrefix {
		Connection &connection;
	};
	LinePrefix linePrefix() { return LinePrefix{*this}; }

	/*
		For an owner that runs the connection on a thread of its own
		(ThreadedConnection).
	*/
	// Datagrams are read up to slots at a time (recvmmsg), not one by one.
	void receiveInBatches(u32 slots);
	// Datagrams are kept in an outbox instead of being sent at once; the
	// owner takes them (takeOutbox) and sends them (sendDatagrams).
	void sendThroughOutbox();
	std::vector<Datagram> takeOutbox();
	// The connection's time follows now_seconds, a monotonic clock, from
	// here on, instead of moving by the RunTimeouts steps: round trips are
	// then measured from the moment a reliable packet is sent to the moment
	// its acknowledgement arrives, not to the owner's next step.
	// RunTimeouts(dtime) still ages the peers' timers by dtime.
	void useClock(std::function<f64()> now_seconds);
	// While a peer is held, its reliable packets that are not old are
	// neither acknowledged nor kept, as when its early-packet buffer is
	// full, so the sender sends them again; its unreliable messages are
	// dropped. An owner holds a peer whose messages it has not caught up
	// with. Nothing happens when there is no such peer.
	void holdMessages(u16 peer_id, bool hold);

	// The owner may set its receive wait (setTimeoutMs).
	UDPSocket socket;

	// Datagrams through the socket, and the reliable packets among the sent
	// ones that were sent again for want of an acknowledgement. Readable
	// from any thread without the owner's lock.
	struct Counters {
		Counter datagrams_received;
		Counter datagrams_sent;
		Counter reliable_resends;
	};
	Counters counters;

private:
	friend class Channel;
	class Indent;

	// The next message waiting in some channel's early reliable packets, by
	// peer id and channel; false when there is none.
	bool GetFromBuffers(u16 &peer_id, Bytes &message);
	// Checks one datagram's header, finds or makes its peer (sender_id) and
	// processes its packet, answering like ProcessPacket.
	bool processDatagram(const u8 *datagram, u32 size, const Address &sender, u16 &sender_id,
			Bytes &message);
	u16 findPeerIdByAddress(const Address &sender);
	// Makes the peer of a new endpoint whose first datagram has size bytes;
	// PEER_ID_NEW when it may not have one.
	u16 addNewPeer(const Address &sender, u32 size);
	// Makes room under the unverified cap for sender; false, remembering
	// the refusal, when there is none.
	bool roomForUnverifiedPeer(const Address &sender);
	// Charges bytes to an unverified peer's send budget; false, charging
	// nothing, when they do not fit. Verified peers always fit.
	bool chargeSend(Peer *peer, u32 bytes);
	// chargeSend for a resend: a control reply the budget holds back is
	// charged to the peer's UNVERIFIED_CONTROL_ALLOWANCE instead.
	bool chargeResend(Peer *peer, const Bytes &datagram);
	// True until the handshake with the peer is over: a serving connection's
	// peer has not acknowledged anything yet, or a client has not been
	// given its id. Resends then keep their initial pace (Peer::backOff).
	bool handshaking(const Peer *peer) const;
	// Tells the handler, destroys and removes the peer.
	void removePeer(u16 peer_id);
	// Which channels may have a buffered reliable packet whose turn has come,
	// as (peer id, channel): filled where such a packet may appear, so that
	// a Receive looks at those instead of at every channel of every peer.
	std::set<std::pair<u16, u8>> ready_channels;
	// One channel of one peer's periodic work; false when the peer must go.
	// Sets resent_on_timer when the resend timer fired.
	bool runChannelTimeouts(Peer *peer, Channel &channel, f32 dtime, f32 resend_timeout,
			bool &resent_on_timer);
	// Sends again what the channel finds due (resend_timeout for the timer);
	// true when the timer fired for some packet.
	bool resendDue(Peer *peer, Channel &channel, f32 resend_timeout);
	// The resend line, rate-limited like every line a stranger can cause.
	void logResend(const OutgoingReliableBuffer::Resend &resend, f32 resend_timeout);

	s16 indentation = 0;
	u32 protocol_id;
	f32 timeout;
	PeerHandler *peerhandler;
	std::map<u16, std::unique_ptr<Peer>> peers;
	u16 peer_id = PEER_ID_NEW;
	u32 max_packet_size;
	bool serving = false;
	u32 unverified_peers_max = UNVERIFIED_PEERS_MAX_DEFAULT;
	// Endpoints refused for the cap (logKey), with the connection time of
	// the refusal.
	std::map<u64, f64> refused_endpoints;
	// Largest message the owner accepts: the buffer of the Receive call in
	// progress.
	u32 max_message_size = 0;
	// Seconds of connection time, the sum of the RunTimeouts steps: packets
	// are sent, acknowledged and resent at this time.
	f64 connection_time = 0.0;
	// Room for the largest UDP datagram, so that none is ever cut short and
	// handed on as if it were whole.
	std::vector<u8> receive_buffer = std::vector<u8>(65536);
	// The next datagram from the socket or the batch; false when none is
	// waiting. Waits the socket's receive wait unless wait is false.
	bool nextDatagram(bool wait, Address &sender, const u8 *&datagram, u32 &size);
	// Sends one datagram, or keeps it in the outbox.
	void transmit(const Address &address, const Bytes &datagram);
	// Null unless receiving in batches.
	std::unique_ptr<ReceiveBatch> receive_batch;
	bool use_outbox = false;
	std::vector<Datagram> outbox;
	// Empty unless useClock; then connection_time is its reading minus
	// clock_offset.
	std::function<f64()> clock;
	f64 clock_offset = 0.0;
	// Takes the clock's time, when there is a clock.
	void refreshClock();
};

std::ostream &operator<<(std::ostream &out, const Connection::LinePrefix &prefix);

} // namespace con
