// A real server process under floods of connection attempts that never
// join: it sends no sender more than three times what that sender sent,
// keeps no more unverified peers than its cap, goes on serving real clients
// meanwhile, is idle again after the flood and stops promptly, with the map
// saved, on a signal in the middle of one. The flood from forged addresses
// needs root, for a private network namespace and raw sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "connectflood.h"
#include "filesys.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

const u32 UNVERIFIED_CAP = 16;
// Peer ids are handed out from 2 up, lowest free first: with two real
// clients and the cap, no id above this is ever given.
const u16 HIGHEST_ID_ALLOWED = 2 + 2 + UNVERIFIED_CAP - 1;

std::map<std::string, std::string> floodSettings()
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["max_unverified_peers"] = std::to_string(UNVERIFIED_CAP);
	return settings;
}

// CPU seconds, user and system, that a process has used.
double cpuSeconds(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(stat, line);
	std::istringstream fields(line.substr(line.rfind(')') + 2));
	std::string field;
	unsigned long long ticks = 0;
	for (int n = 3; fields >> field && n <= 15; n++) {
		if (n >= 14)
			ticks += std::stoull(field);
	}
	return (double)ticks / sysconf(_SC_CLK_TCK);
}

// Runs body on a thread of its own until stop() and counts its rounds.
class Background
{
public:
	explicit Background(std::function<void()> round)
		: m_thread([this, round]() {
			  while (!m_stop) {
				  round();
				  std::this_thread::sleep_for(std::chrono::milliseconds(5));
			  }
		  })
	{
	}
	~Background() { stop(); }
	void stop()
	{
		m_stop = true;
		if (m_thread.joinable())
			m_thread.join();
	}

private:
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

// A client that joined, with waits long enough for a server a flood keeps
// busy; unlike joinedClient it does not wait for the join announcement.
std::unique_ptr<TestClient> patientlyJoinedClient(u16 port, const std::string &name)
{
	auto client = std::make_unique<TestClient>();
	EXPECT_TRUE(client->connect(port, 20000)) << name;
	EXPECT_TRUE(client->join(name, 11, 10000)) << name;
	return client;
}

// A second real client joins while the flood runs, loads blocks around it
// and chats; the first hears it. Both keep being pumped.
void joinLoadAndChat(u16 port, TestClient &first)
{
	std::unique_ptr<TestClient> second = patientlyJoinedClient(port, "Bob");
	u32 deadline = getTimeMs() + 30000;
	while (second->blocks.size() < 20 && getTimeMs() < deadline) {
		second->pump(20);
		first.pump(0);
	}
	EXPECT_GE(second->blocks.size(), 20u);
	second->send(makeChat(L"hello through the flood"));
	EXPECT_TRUE(first.waitForChat(L"<Bob> hello through the flood", 10000));
	second->disconnect();
}

// Each sender of one connect attempt is sent at most three times its bytes
// plus the allowance for its control replies.
void expectFloodKeptInBounds(const FloodCounts &counts)
{
	const u32 attempt_size = con::BASE_HEADER_SIZE + con::RELIABLE_HEADER_SIZE + 1;
	EXPECT_GT(counts.peer_ids_given, 0u);
	EXPECT_LE(counts.worst_sender_ratio,
			3.0 + (f64)con::UNVERIFIED_CONTROL_ALLOWANCE / attempt_size);
	EXPECT_LE(counts.bytes_received,
			3 * counts.bytes_sent +
					counts.peer_ids_given * con::UNVERIFIED_CONTROL_ALLOWANCE);
	EXPECT_LE(counts.highest_peer_id, HIGHEST_ID_ALLOWED);
}

void expectStopsPromptlyWithTheMapSaved(TestServerProcess &server, int signal_number = SIGTERM)
{
	server.process().signal(signal_number);
	ASSERT_TRUE(server.process().wait(5000)) << "no end within 5 s of the signal";
	EXPECT_EQ(server.process().exitStatus(), 0);
	EXPECT_NE(server.output().find("Server threads stopped"), std::string::npos);
	// Block (0,0,0) lies in sector 00000000 and is saved as file 0000.
	EXPECT_TRUE(fs::PathExists(server.mapDir() + "/sectors/00000000/0000"));
}

std::string ipProgram()
{
	for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
		if (access(path, X_OK) == 0)
			return path;
	}
	return "";
}

// A private network namespace with its loopback up, removed at the end.
class NetworkNamespace
{
public:
	NetworkNamespace() : m_name("stonewickflood" + std::to_string(getpid()))
	{
		m_ip = ipProgram();
		if (m_ip.empty() || geteuid() != 0)
			return;
		if (std::system((m_ip + " netns add " + m_name + " 2>/dev/null").c_str()) != 0)
			return;
		m_created = true;
		m_ok = std::system((m_ip + " netns exec " + m_name + " " + m_ip + " link set lo up")
						   .c_str()) == 0;
	}
	~NetworkNamespace()
	{
		if (m_created)
			std::system((m_ip + " netns del " + m_name).c_str());
	}
	bool ok() const { return m_ok; }
	std::vector<std::string> launcher() const { return {m_ip, "netns", "exec", m_name}; }
	// Moves the calling thread into the namespace.
	bool enter() const
	{
		int fd = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY);
		if (fd < 0)
			return false;
		bool entered = setns(fd, CLONE_NEWNET) == 0;
		close(fd);
		return entered;
	}

private:
	std::string m_name;
	std::string m_ip;
	bool m_created = false;
	bool m_ok = false;
};

} // namespace

TEST(ServerFlood, ManySocketsThatNeverJoinCostLittleAndRealClientsAreServed)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, floodSettings());
	ASSERT_TRUE(server.start()) << server.output();
	std::unique_ptr<TestClient> alice = patientlyJoinedClient(server.port(), "Alice");

	SocketFlood flood(Address(127, 0, 0, 1, server.port()), 400);
	flood.sendAll();
	const u32 again_at = getTimeMs() + 3000;
	std::atomic<bool> sent_again{false};
	Background flooding([&]() {
		// Every sender tries once more later, as a client resending would.
		if (!sent_again && getTimeMs() > again_at) {
			flood.sendAll();
			sent_again = true;
		}
		flood.drain();
	});
	joinLoadAndChat(server.port(), *alice);
	while (!sent_again)
		alice->pump(50);
	alice->pump(1000);
	flooding.stop();
	flood.drain();
	expectFloodKeptInBounds(flood.counts());

	// Idle again once the real clients have gone (so that no blocks are
	// generated for them): the flood's peers leave no work behind.
	alice->disconnect();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	const double cpu_before = cpuSeconds(server.process().pid());
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_LT(cpuSeconds(server.process().pid()) - cpu_before, 0.5);
	// Each kind of line about the flood was cut short.
	EXPECT_LT(server.output().size(), 100000u);
	EXPECT_LT(readWholeFile(server.debugFile()).size(), 100000u);
}

TEST(ServerFlood, PeersThatNeverJoinedGetNoGameMessagesAndLeaveInOneList)
{
	TestServerProcess server(STONEWICK_SERVER_BINARY, floodSettings());
	ASSERT_TRUE(server.start()) << server.output();
	// Connected, but it never sends TOSERVER_INIT.
	TestClient lurker;
	ASSERT_TRUE(lurker.connect(server.port()));
	std::unique_ptr<TestClient> alice = patientlyJoinedClient(server.port(), "Alice");
	{
		std::unique_ptr<TestClient> bob = patientlyJoinedClient(server.port(), "Bob");
		EXPECT_TRUE(alice->waitForChat(L"*** Bob joined game", 5000));
		bob->disconnect();
	}
	EXPECT_TRUE(alice->waitForChat(L"*** Bob left game", 5000));

	// A flood fills the cap; its peers fall silent and go together.
	SocketFlood flood(Address(127, 0, 0, 1, server.port()), UNVERIFIED_CAP);
	flood.sendAll();
	alice->pump(500);
	alice->clearStored();
	const u32 deadline = getTimeMs() + 15000;
	while (getTimeMs() < deadline) {
		alice->pump(50);
		lurker.pump(0);
	}
	flood.drain();
	EXPECT_EQ(flood.counts().peer_ids_given, UNVERIFIED_CAP);
	// One player list for all of them (two, should their removal straddle
	// a pass), and no word of their leaving.
	EXPECT_GE(alice->stored(TOCLIENT_PLAYERINFO).size(), 1u);
	EXPECT_LE(alice->stored(TOCLIENT_PLAYERINFO).size(), 2u);
	for (const ServerMessage &m : alice->stored(TOCLIENT_CHAT_MESSAGE))
		EXPECT_EQ(m.chatText().find(L"left game"), std::wstring::npos);
	// The lurker heard nothing of Bob, Alice or the time of day.
	for (u16 command : lurker.command_log)
		ADD_FAILURE() << "a peer that never joined got command " << command;
}

TEST(ServerFlood, SignalDuringAFloodStopsPromptlyWithTheMapSaved)
{
	for (int signal_number : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(signal_number);
		TestServerProcess server(STONEWICK_SERVER_BINARY, floodSettings());
		ASSERT_TRUE(server.start()) << server.output();
		std::unique_ptr<TestClient> alice = patientlyJoinedClient(server.port(), "Alice");
		u32 deadline = getTimeMs() + 20000;
		while (alice->blocks.size() < 3 && getTimeMs() < deadline)
			alice->pump(50);
		ASSERT_GE(alice->blocks.size(), 3u);

		// Every sender tries again every 100 ms.
		SocketFlood flood(Address(127, 0, 0, 1, server.port()), 300);
		u32 next_round = 0;
		Background flooding([&]() {
			if (getTimeMs() >= next_round) {
				flood.sendAll();
				next_round = getTimeMs() + 100;
			}
			flood.drain();
		});
		alice->pump(2000);
		expectStopsPromptlyWithTheMapSaved(server, signal_number);
	}
}

TEST(ServerFlood, ForgedAddressesInAPrivateNetwork)
{
	if (geteuid() != 0 || ipProgram().empty())
		GTEST_SKIP() << "forged source addresses need root and ip(8) for a private network "
				"namespace";
	NetworkNamespace ns;
	if (!ns.ok())
		GTEST_SKIP() << "cannot make a private network namespace";
	TestServerProcess server(STONEWICK_SERVER_BINARY, floodSettings(), ns.launcher());
	ASSERT_TRUE(server.start()) << server.output();

	// Everything that talks to the server runs inside the namespace.
	std::thread inside([&]() {
		ASSERT_TRUE(ns.enter());
		std::unique_ptr<TestClient> alice = patientlyJoinedClient(server.port(), "Alice");
		ForgedFlood flood(server.port(), 20261221);
		ASSERT_TRUE(flood.open());
		// 200 connect attempts a second from addresses that never answer.
		const u32 start = getTimeMs();
		u32 sent = 0;
		Background flooding([&]() {
			const u32 due = std::min<u32>(getTimeMs() - start, 8000) / 5;
			for (; sent < due; sent++)
				flood.sendOne();
			flood.drain();
		});
		joinLoadAndChat(server.port(), *alice);
		while (getTimeMs() - start < 8500)
			alice->pump(50);
		flooding.stop();
		flood.drain();
		EXPECT_GE(flood.counts().datagrams_sent, 1500u);
		expectFloodKeptInBounds(flood.counts());
		expectStopsPromptlyWithTheMapSaved(server);
	});
	inside.join();
}
