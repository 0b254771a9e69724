// A UDP relay on 127.0.0.1 that sits between a client and a server and
// spoils the link by a seeded plan, for tests and for trying the connection
// over a bad link (stonewickrelay): it drops, duplicates, delays and thereby
// reorders datagrams in each direction. The client talks to the relay's
// port; the relay forwards to the server and sends the server's answers
// back to the last client endpoint it heard from.
#pragma once

#include <atomic>
#include <thread>

#include "socket.h"

struct LinkPlan {
	// Chances per datagram, 0 to 1.
	double loss = 0.0;
	double duplicate = 0.0;
	// This share of the copies is held back a uniform 0 .. max_delay_ms; the
	// others go on at once.
	double delayed = 1.0;
	int max_delay_ms = 0;
	unsigned seed = 1;

	// The bad link the project measures against: loss each way as given,
	// 5 % duplicated, 40 % delayed by up to 80 ms.
	static LinkPlan badLink(double loss, unsigned seed)
	{
		LinkPlan plan;
		plan.loss = loss;
		plan.duplicate = 0.05;
		plan.delayed = 0.4;
		plan.max_delay_ms = 80;
		plan.seed = seed;
		return plan;
	}
};

class LossyRelay
{
public:
	// Starts relaying to server at once, on a thread of its own.
	LossyRelay(const Address &server, const LinkPlan &plan);
	// Stops and joins the thread.
	~LossyRelay();
	LossyRelay(const LossyRelay &) = delete;
	LossyRelay &operator=(const LossyRelay &) = delete;

	u16 port() const { return m_port; }
	// While silent, everything is dropped both ways.
	void setSilent(bool silent) { m_silent = silent; }
	// Changes the chance of loss from now on.
	void setLoss(double loss) { m_loss = loss; }

	u32 forwarded() const { return m_forwarded; }
	u32 dropped() const { return m_dropped; }

private:
	void run();

	Address m_server;
	LinkPlan m_plan;
	UDPSocket m_socket;
	u16 m_port;
	std::atomic<bool> m_running{true};
	std::atomic<bool> m_silent{false};
	std::atomic<double> m_loss;
	std::atomic<u32> m_forwarded{0};
	std::atomic<u32> m_dropped{0};
	std::thread m_thread;
};
