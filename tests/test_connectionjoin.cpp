// Joins through a lossy link: each client gets its peer id from a serving
// Connection on 127.0.0.1 although datagrams are lost both ways, whether it
// pings (a Connection) or announces itself once and then only listens (a
// JoinProbe).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

#include "connection.h"
#include "joinprobe.h"
#include "lossyrelay.h"
#include "netfixtures.h"

using namespace con;

namespace
{
typedef std::chrono::steady_clock Clock;

// A serving Connection on a thread of its own, which takes in everything
// and runs the periodic work on the real clock.
class ServingThread
{
public:
	ServingThread() : m_server(PROTOCOL_ID, 512, 30.0f, &m_handler)
	{
		m_server.Serve(0);
		m_server.socket.setTimeoutMs(2);
		m_port = m_server.socket.GetLocalPort();
		m_thread = std::thread(&ServingThread::run, this);
	}
	~ServingThread()
	{
		m_running = false;
		m_thread.join();
	}

	u16 port() const { return m_port; }

private:
	void run()
	{
		Clock::time_point last = Clock::now();
		while (m_running) {
			m_server.Receive(10000);
			const Clock::time_point now = Clock::now();
			m_server.RunTimeouts(std::chrono::duration<float>(now - last).count());
			last = now;
		}
	}

	RecordingPeerHandler m_handler;
	Connection m_server;
	u16 m_port;
	std::atomic<bool> m_running{true};
	std::thread m_thread;
};

// One joining client behind its own relay.
struct Joiner {
	Joiner(JoinProbe::Kind kind, u16 server_port, const LinkPlan &plan)
		: relay(loopback(server_port), plan), probe(kind, loopback(relay.port()))
	{
	}
	LossyRelay relay;
	JoinProbe probe;
};
} // namespace

// 30 % of the datagrams lost each way, 5 % duplicated, 40 % delayed by up
// to 80 ms; 100 joins of each kind, each relay with its own seed, 20 at a
// time. Every client must have its id before its first ping would go out
// (5 s): a lost SET_PEER_ID is resent on the server's own schedule, not
// only when the client happens to send something.
TEST(LossyJoins, EveryClientGetsItsIdBeforeItWouldPing)
{
	const u32 joins = 100, at_once = 20;
	const auto wait = std::chrono::milliseconds(4500);
	ServingThread server;
	// Kept to the end, so that no later relay gets the port of one that is
	// still a peer of the server's.
	std::vector<std::unique_ptr<Joiner>> finished;
	for (JoinProbe::Kind kind : {JoinProbe::ANNOUNCES_ONCE, JoinProbe::CONNECTION}) {
		SCOPED_TRACE(kind == JoinProbe::CONNECTION ? "a connection, which pings"
							   : "a client that announces once");
		std::vector<unsigned> stranded;
		for (u32 first = 0; first < joins; first += at_once) {
			std::vector<std::unique_ptr<Joiner>> joiners;
			for (u32 i = first; i < first + at_once; i++) {
				joiners.push_back(std::make_unique<Joiner>(kind, server.port(),
						LinkPlan::badLink(0.3, 1000 * (kind + 1) + i)));
			}
			const Clock::time_point deadline = Clock::now() + wait;
			bool all = false;
			while (!all && Clock::now() < deadline) {
				all = true;
				for (auto &joiner : joiners) {
					if (!joiner->probe.hasId()) {
						joiner->probe.step(1);
						all = all && joiner->probe.hasId();
					}
				}
			}
			for (u32 i = 0; i < at_once; i++) {
				if (!joiners[i]->probe.hasId())
					stranded.push_back(first + i);
			}
			std::move(joiners.begin(), joiners.end(), std::back_inserter(finished));
		}
		EXPECT_TRUE(stranded.empty()) << stranded.size() << " of " << joins
					      << " joins had no id after 4.5 s";
	}
}
