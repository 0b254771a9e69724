/*
 * Passes datagrams between client and server through one socket and one thread. Each arrival is
 * either dropped or queued as one or two copies under a release time, and every turn of the loop
 * sends the copies that are due. The constructor starts the thread last, once the socket is bound
 * and the port known; the destructor clears m_running and joins.
 */
#include "lossyrelay.h"

#include <chrono>
#include <map>
#include <random>
#include <vector>


namespace
{
typedef std::chrono::steady_clock Clock;

struct Delivery {
	Address to;
	std::vector<u8> bytes;
};
} // namespace

LossyRelay::LossyRelay(const Address &server, const LinkPlan &plan)
	: m_server(server), m_plan(plan), m_loss(plan.loss)
{
	m_socket.Bind(0);
	// Keeps the loop turning when nothing arrives, so delayed copies still go out and the
	// destructor is not kept waiting.
	m_socket.setTimeoutMs(1);
	m_port = m_socket.GetLocalPort();
	m_thread = std::thread(&LossyRelay::run, this);
}

LossyRelay::~LossyRelay()
{
	m_running = false;
	m_thread.join();
}

void LossyRelay::run()
{
	std::mt19937 random(m_plan.seed);
	std::uniform_real_distribution<double> chance(0.0, 1.0);
	std::uniform_int_distribution<int> delay(0, m_plan.max_delay_ms);
	// Release time to datagram; equal times keep their arrival order.
	std::multimap<Clock::time_point, Delivery> pending;
	Address client(0, 0);
	std::vector<u8> buffer(65536);

	while (m_running) {
		Address from;
		int size = m_socket.Receive(from, buffer.data(), (int)buffer.size());
		if (size >= 0) {
			if (from != m_server)
				client = from;
			Address to = from == m_server ? client : m_server;
			// Port 0 means no client has been heard yet.
			bool lost = m_silent || to.getPort() == 0 || chance(random) < m_loss;
			if (lost) {
				m_dropped++;
			} else {
				int copies = chance(random) < m_plan.duplicate ? 2 : 1;
				for (int i = 0; i < copies; i++) {
					Delivery d{to, std::vector<u8>(buffer.begin(), buffer.begin() + size)};
					int delay_ms = chance(random) < m_plan.delayed ? delay(random) : 0;
					pending.emplace(Clock::now() + std::chrono::milliseconds(delay_ms),
							std::move(d));
				}
			}
		}
		Clock::time_point now = Clock::now();
		while (!pending.empty() && pending.begin()->first <= now) {
			const Delivery &d = pending.begin()->second;
			if (!m_silent) {
				m_socket.Send(d.to, d.bytes.data(), (int)d.bytes.size());
				m_forwarded++;
			}
			pending.erase(pending.begin());
		}
	}
}
