// Datagrams moved through a UDPSocket many at a time: one recvmmsg fills a
// batch of received datagrams, one sendmmsg sends a batch of outgoing ones.
// On a busy serving socket a system call per datagram is most of what the
// network costs. Neither type locks anything; one thread uses each.
#pragma once

#include <memory>
#include <vector>

#include "socket.h"

// One datagram to send.
struct Datagram {
	Address address;
	std::vector<u8> data;
};

// Received datagrams, read in batches.
class ReceiveBatch
{
public:
	// Up to slots datagrams per read, each with room for the largest UDP
	// datagram, so that none is ever cut short.
	explicit ReceiveBatch(u32 slots);
	~ReceiveBatch();
	ReceiveBatch(const ReceiveBatch &) = delete;
	ReceiveBatch &operator=(const ReceiveBatch &) = delete;

	// The next datagram: from the batch, or from one read without waiting
	// once the batch is used up. False when none is waiting. data stays
	// valid until the next call.
	bool next(UDPSocket &socket, Address &sender, const u8 *&data, u32 &size);

private:
	struct Slots;
	std::unique_ptr<Slots> m_slots;
	u32 m_count = 0;
	u32 m_next = 0;
};

// Sends every datagram, as many per system call as the system takes, and
// returns how many of them it refused (a forged or unreachable address).
// Never waits for room: what a full socket buffer refuses is lost, as a
// datagram may be.
u32 sendDatagrams(UDPSocket &socket, const std::vector<Datagram> &datagrams);
