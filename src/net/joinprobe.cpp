#include "joinprobe.h"

#include <algorithm>

namespace
{
// The header of a datagram to the server.
std::vector<u8> header(u16 sender, u8 channel, u32 size)
{
	std::vector<u8> datagram(con::BASE_HEADER_SIZE + size);
	writeU32(&datagram[0], con::PROTOCOL_ID);
	writeU16(&datagram[4], sender);
	writeU8(&datagram[6], channel);
	return datagram;
}
} // namespace

class JoinProbe::Handler : public con::PeerHandler
{
public:
	void peerAdded(con::Peer *) override {}
	void deletingPeer(con::Peer *, bool) override {}
};

JoinProbe::JoinProbe(Kind kind, const Address &server) : m_server(server)
{
	m_last_step_ms = monotonicMs();
	if (kind == CONNECTION) {
		m_handler = std::make_unique<Handler>();
		m_connection = std::make_unique<con::Connection>(con::PROTOCOL_ID, 512, 30.0f,
				m_handler.get());
		m_connection->Connect(server);
		return;
	}
	m_socket = std::make_unique<UDPSocket>();
	m_socket->Bind(0);
	announce();
}

JoinProbe::~JoinProbe() = default;

bool JoinProbe::hasId() const
{
	return m_connection ? m_connection->Connected() : m_peer_id != con::PEER_ID_NEW;
}

void JoinProbe::send(const std::vector<u8> &datagram)
{
	m_socket->Send(m_server, datagram.data(), (int)datagram.size());
}

void JoinProbe::announce()
{
	std::vector<u8> hello = header(m_peer_id, 0, con::RELIABLE_HEADER_SIZE + 1);
	writeU8(&hello[7], con::TYPE_RELIABLE);
	writeU16(&hello[8], con::SEQNUM_INITIAL);
	writeU8(&hello[10], con::TYPE_ORIGINAL);
	send(hello);
	m_announced_ms = monotonicMs();
}

void JoinProbe::step(int wait_ms)
{
	if (m_connection) {
		stepConnection(wait_ms);
		return;
	}
	const u64 end = monotonicMs() + (u64)wait_ms;
	do {
		const u64 now = monotonicMs();
		if (!m_acknowledged && now - m_announced_ms >= (u64)(con::RESEND_TIMEOUT_INITIAL * 1000))
			announce();
		m_socket->setTimeoutMs((int)std::min<u64>(end > now ? end - now : 0, 10));
		Address from;
		const int size = m_socket->Receive(from, m_buffer.data(), (int)m_buffer.size());
		if (size >= 0 && from == m_server)
			handle(m_buffer.data(), (u32)size);
	} while (monotonicMs() < end);
}

void JoinProbe::stepConnection(int wait_ms)
{
	m_connection->socket.setTimeoutMs(wait_ms);
	m_connection->Receive((u32)m_buffer.size());
	const u64 now = monotonicMs();
	m_connection->RunTimeouts((now - m_last_step_ms) / 1000.0f);
	m_last_step_ms = now;
}

void JoinProbe::handle(const u8 *data, u32 size)
{
	const u32 base = con::BASE_HEADER_SIZE;
	if (size < base + 2 || readU32(&data[0]) != con::PROTOCOL_ID)
		return;
	const u8 channel = data[6];
	if (data[base] == con::TYPE_CONTROL && data[base + 1] == con::CONTROLTYPE_ACK &&
			size >= base + 4 && channel == 0 && readU16(&data[base + 2]) == con::SEQNUM_INITIAL) {
		m_acknowledged = true;
		return;
	}
	if (data[base] != con::TYPE_RELIABLE || size < base + con::RELIABLE_HEADER_SIZE + 1)
		return;
	const u32 inner = base + con::RELIABLE_HEADER_SIZE;
	if (data[inner] == con::TYPE_CONTROL && size >= inner + 4 &&
			data[inner + 1] == con::CONTROLTYPE_SET_PEER_ID && m_peer_id == con::PEER_ID_NEW)
		m_peer_id = readU16(&data[inner + 2]);
	std::vector<u8> ack = header(m_peer_id, channel, 4);
	writeU8(&ack[7], con::TYPE_CONTROL);
	writeU8(&ack[8], con::CONTROLTYPE_ACK);
	writeU16(&ack[9], readU16(&data[base + 1]));
	send(ack);
}
