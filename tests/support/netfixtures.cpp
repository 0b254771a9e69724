#include "netfixtures.h"

#include <algorithm>
#include <chrono>

// Every test program that uses these fixtures makes sockets.
static const bool g_sockets_ready = (sockets_init(), true);

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

con::Bytes toBuffer(const std::vector<u8> &bytes)
{
	return bytes;
}

con::Bytes toBuffer(const std::string &text)
{
	return con::Bytes(text.begin(), text.end());
}

std::vector<u8> toVector(const con::Bytes &buffer)
{
	return buffer;
}

std::vector<u8> patternMessage(u32 size, u8 seed)
{
	// Bytes wrap at 256: seed 250 gives 250, 1, 8. The pattern repeats only after 256 bytes, so
	// swapped or shifted pieces tend to show.
	std::vector<u8> message(size);
	for (u32 i = 0; i < size; i++)
		message[i] = (u8)(seed + i * 7);
	return message;
}

RawEndpoint::RawEndpoint()
{
	m_socket.Bind(0);
}

void RawEndpoint::send(const Address &to, const std::vector<u8> &datagram)
{
	m_socket.Send(to, datagram.data(), (int)datagram.size());
}

bool RawEndpoint::receive(std::vector<u8> &datagram, int timeout_ms, Address *from)
{
	// Room for the largest UDP datagram; the vector is cut to the real size afterwards.
	datagram.resize(65536);
	Address sender;
	m_socket.setTimeoutMs(timeout_ms);
	int size = m_socket.Receive(sender, datagram.data(), (int)datagram.size());
	// Only a negative size means that nothing came: an empty datagram has size 0 and returns true.
	if (size < 0) {
		datagram.clear();
		return false;
	}
	datagram.resize(size);
	if (from)
		*from = sender;
	return true;
}

std::vector<std::vector<u8>> RawEndpoint::drain(int timeout_ms)
{
	std::vector<std::vector<u8>> all;
	std::vector<u8> one;
	// The timeout applies to each datagram, so draining ends at the first silence of that length.
	// The cap ends it when a sender never falls silent.
	while (all.size() < 10000 && receive(one, timeout_ms))
		all.push_back(one);
	return all;
}

std::vector<u8> datagram(u32 protocol_id, u16 sender, u8 channel, const std::vector<u8> &packet)
{
	// Seven bytes of header: four for the protocol id, two for the sender and one for the channel.
	std::vector<u8> d(7 + packet.size());
	writeU32(&d[0], protocol_id);
	writeU16(&d[4], sender);
	d[6] = channel;
	std::copy(packet.begin(), packet.end(), d.begin() + 7);
	return d;
}

std::vector<u8> reliable(u16 seqnum, const std::vector<u8> &inner)
{
	// Three bytes of header: the type, then the sequence number in two.
	std::vector<u8> p(3 + inner.size());
	p[0] = con::TYPE_RELIABLE;
	writeU16(&p[1], seqnum);
	std::copy(inner.begin(), inner.end(), p.begin() + 3);
	return p;
}

std::vector<u8> original(const std::vector<u8> &data)
{
	std::vector<u8> p(1 + data.size());
	p[0] = con::TYPE_ORIGINAL;
	std::copy(data.begin(), data.end(), p.begin() + 1);
	return p;
}

std::vector<u8> ackPacket(u16 seqnum)
{
	// High byte first: sequence number 0x1234 ends in 0x12, 0x34.
	return {con::TYPE_CONTROL, con::CONTROLTYPE_ACK, (u8)(seqnum >> 8), (u8)(seqnum & 0xff)};
}

bool receiveWithin(con::Connection &connection, std::vector<u8> &message, u16 &peer_id,
		int timeout_ms, u32 datasize)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	do {
		if (std::optional<con::ReceivedMessage> received = connection.Receive(datasize)) {
			peer_id = received->peer_id;
			message = std::move(received->data);
			return true;
		}
	} while (std::chrono::steady_clock::now() < deadline);
	return false;
}

bool connectPair(con::Connection &server, con::Connection &client, u16 server_port,
		int timeout_ms)
{
	client.Connect(loopback(server_port));
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	bool server_got_hello = false;
	std::vector<u8> message;
	u16 peer_id;
	// Done once the server has also taken the client's acknowledgement of
	// its id: only then does it send the client more than its first answer.
	u16 client_id = 0;
	auto verified = [&server, &client_id]() {
		con::Peer *peer = server.GetPeer(client_id);
		return peer != nullptr && peer->verified;
	};
	while (std::chrono::steady_clock::now() < deadline) {
		if (receiveWithin(server, message, peer_id, 1) && !server_got_hello &&
				message.empty()) {
			server_got_hello = true;
			client_id = peer_id;
		}
		receiveWithin(client, message, peer_id, 1);
		if (server_got_hello && client.Connected() && verified())
			return true;
	}
	return false;
}
