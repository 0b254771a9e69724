// A client that only joins, for measuring joins over a bad link (tests,
// stonewicklink). It is one of two kinds:
// - ANNOUNCES_ONCE: the least a client can do to be given a peer id. It
//   announces itself as Connection::Connect does (an empty reliable message
//   on channel 0), resends that every RESEND_TIMEOUT_INITIAL only until it
//   is acknowledged, and acknowledges the reliable packets it is sent. It
//   never pings, so once its announcement is acknowledged only the server's
//   own resends can bring it its id.
// - CONNECTION: a Connection in client mode, which also pings every 5 s.
//
// Threads: one JoinProbe belongs to one thread.
#pragma once

#include <memory>
#include <vector>

#include "connection.h"

class JoinProbe
{
public:
	enum Kind { ANNOUNCES_ONCE, CONNECTION };

	// Binds a free port and announces itself to server.
	JoinProbe(Kind kind, const Address &server);
	~JoinProbe();

	// Takes in what arrives within wait_ms (at least one look) and does what
	// is due: resending, and for a CONNECTION its periodic work.
	void step(int wait_ms);

	// The server has given us an id.
	bool hasId() const;

private:
	class Handler;

	void send(const std::vector<u8> &datagram);
	void announce();
	void handle(const u8 *data, u32 size);
	void stepConnection(int wait_ms);

	Address m_server;
	std::unique_ptr<UDPSocket> m_socket;
	std::unique_ptr<Handler> m_handler;
	std::unique_ptr<con::Connection> m_connection;
	u16 m_peer_id = con::PEER_ID_NEW;
	bool m_acknowledged = false;
	u64 m_announced_ms = 0;
	u64 m_last_step_ms = 0;
	std::vector<u8> m_buffer = std::vector<u8>(65536);
};
