// Shared pieces for tests of the network transport: a peer handler that
// records what it is told, a raw UDP endpoint that speaks datagrams by hand,
// and a few helpers. Everything runs on 127.0.0.1 only. Linking these
// fixtures calls sockets_init() before main.
#pragma once

#include <string>
#include <vector>

#include "connection.h"

// Records every peer event.
class RecordingPeerHandler : public con::PeerHandler
{
public:
	void peerAdded(con::Peer *peer) override { added.push_back(peer->id); }
	void deletingPeer(con::Peer *peer, bool timeout) override
	{
		deleted.push_back(peer->id);
		deleted_by_timeout.push_back(timeout);
	}

	std::vector<u16> added;
	std::vector<u16> deleted;
	std::vector<bool> deleted_by_timeout;
};

// The loopback address at a port.
Address loopback(u16 port);

con::Bytes toBuffer(const std::vector<u8> &bytes);
con::Bytes toBuffer(const std::string &text);
std::vector<u8> toVector(const con::Bytes &buffer);

// A message of size bytes whose content tells them apart: byte i is
// (seed + i * 7) mod 256.
std::vector<u8> patternMessage(u32 size, u8 seed);

// A UDP socket bound to a free loopback port, for writing datagrams by hand
// and reading what comes back.
class RawEndpoint
{
public:
	RawEndpoint();
	u16 port() const { return m_socket.GetLocalPort(); }
	void send(const Address &to, const std::vector<u8> &datagram);
	// One datagram within timeout_ms; false when none came.
	bool receive(std::vector<u8> &datagram, int timeout_ms, Address *from = nullptr);
	// Every datagram that arrives within timeout_ms of quiet.
	std::vector<std::vector<u8>> drain(int timeout_ms);

private:
	UDPSocket m_socket;
};

// Datagram builders for hand-written traffic with the given protocol id.
std::vector<u8> datagram(u32 protocol_id, u16 sender, u8 channel, const std::vector<u8> &packet);
std::vector<u8> reliable(u16 seqnum, const std::vector<u8> &inner);
std::vector<u8> original(const std::vector<u8> &data);
std::vector<u8> ackPacket(u16 seqnum);

// Calls Receive until it yields a message or timeout_ms passes. Returns
// true with the message and its sender.
bool receiveWithin(con::Connection &connection, std::vector<u8> &message, u16 &peer_id,
		int timeout_ms, u32 datasize = 10000);
// Drives Receive on both ends until the client is connected and the server
// has verified it (or timeout_ms).
bool connectPair(con::Connection &server, con::Connection &client, u16 server_port,
		int timeout_ms);
