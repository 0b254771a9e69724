// Block delivery of a real server process to real clients on loopback: the
// time from TOSERVER_INIT2 until every client holds every block it will be
// sent within the generate distance, on a new map with the default
// settings. The server binary is the one built beside this program, or the
// one the environment variable STONEWICK_BENCH_SERVER names (to measure
// another build with the same clients). The same delivery to a Server in
// this process reads the server thread's pass counters as well.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "protocol.h"
#include "connection.h"
#include "defaultsettings.h"
#include "map.h"
#include "materials.h"
#include "server.h"
#include "settings.h"
#include "socket.h"

namespace
{

// Default distances: blocks are generated up to 4 shells out and at most 2
// blocks above or below the player.
const s16 GENERATE_DISTANCE = 4;
const s16 GENERATE_HEIGHT = 2;

std::string serverBinary()
{
	const char *chosen = std::getenv("STONEWICK_BENCH_SERVER");
	if (chosen != nullptr && *chosen != 0)
		return chosen;
	char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	if (n <= 0)
		return "";
	std::string self(path, n);
	return self.substr(0, self.rfind('/')) + "/stonewickserver";
}

// The process's user and system time in seconds.
double processCpuSeconds(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	std::istringstream is(text.substr(text.rfind(')') + 2));
	std::string field;
	unsigned long long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && is >> field; i++) {
		if (i == 14)
			utime = std::stoull(field);
		if (i == 15)
			stime = std::stoull(field);
	}
	return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

unsigned short freeUdpPort()
{
	UDPSocket socket;
	for (unsigned short port = 41000 + (getpid() % 500) * 20;; port++) {
		try {
			socket.Bind(port);
			return port;
		} catch (SocketException &) {
		}
	}
}

// The server side of a delivery run, on a fresh map in a scratch directory.
class DeliveryServer
{
public:
	virtual ~DeliveryServer() = default;
	virtual unsigned short port() const = 0;
	// CPU seconds the server has used so far.
	virtual double cpuSeconds() const = 0;
	// Figures of its own, over the blocks delivered since start().
	virtual void startMeasuring() {}
	virtual void addCounters(benchmark::State &, double /* blocks */) {}
};

// A server process.
class ServerProcess : public DeliveryServer
{
public:
	ServerProcess()
	{
		char dir_template[] = "/tmp/stonewick-bench-XXXXXX";
		m_dir = mkdtemp(dir_template);
		m_port = freeUdpPort();
		m_pid = fork();
		if (m_pid == 0) {
			if (chdir(m_dir.c_str()) != 0)
				_exit(126);
			freopen("/dev/null", "w", stdout);
			freopen("/dev/null", "w", stderr);
			std::string port = std::to_string(m_port);
			std::string map = m_dir + "/map";
			std::string binary = serverBinary();
			execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), "--map-dir",
					map.c_str(), (char *)nullptr);
			_exit(127);
		}
	}
	~ServerProcess() override
	{
		kill(m_pid, SIGTERM);
		waitpid(m_pid, nullptr, 0);
		std::system(("rm -rf '" + m_dir + "'").c_str());
	}
	unsigned short port() const override { return m_port; }
	double cpuSeconds() const override { return processCpuSeconds(m_pid); }

private:
	std::string m_dir;
	unsigned short m_port = 0;
	pid_t m_pid = -1;
};

void prepareInProcessGlobals()
{
	static bool prepared = false;
	if (!prepared) {
		set_default_settings();
		initializeMaterialProperties();
		prepared = true;
	}
}

double threadCpuSeconds()
{
	timespec now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return now.tv_sec + now.tv_nsec / 1e9;
}

// A Server in this process, handed 0.03 s every 30 ms as the server's main
// loop does. Its CPU time is the process's less this thread's, where the
// clients run.
class InProcessDeliveryServer : public DeliveryServer
{
public:
	InProcessDeliveryServer()
	{
		prepareInProcessGlobals();
		char dir_template[] = "/tmp/stonewick-bench-XXXXXX";
		m_dir = mkdtemp(dir_template);
		ServerSettings settings;
		std::string error;
		if (!readServerSettings(g_settings, settings, error))
			std::abort();
		m_server = std::make_unique<Server>(m_dir + "/map", settings);
		m_port = freeUdpPort();
		m_server->start(m_port);
		m_stepper = std::thread([this]() {
			while (m_stepping) {
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
				m_server->step(0.03);
			}
		});
	}
	~InProcessDeliveryServer() override
	{
		m_stepping = false;
		m_stepper.join();
		m_server.reset();
		std::system(("rm -rf '" + m_dir + "'").c_str());
	}
	unsigned short port() const override { return m_port; }
	double cpuSeconds() const override
	{
		return processCpuSeconds(getpid()) - threadCpuSeconds();
	}
	void startMeasuring() override { m_start = snapshot(); }
	void addCounters(benchmark::State &state, double blocks) override
	{
		const Snapshot end = snapshot();
		const double passes = end.passes - m_start.passes;
		const double work_ns = end.work_ns - m_start.work_ns;
		const double waits = end.waits - m_start.waits;
		state.counters["passes_per_block"] = passes / blocks;
		state.counters["pass_work_us"] = work_ns / passes / 1000.0;
		state.counters["longest_pass_ms"] = m_server->passStats().longest_pass_ns / 1e6;
		state.counters["sending_share_of_work"] =
				(end.block_sending_ns - m_start.block_sending_ns) / work_ns;
		state.counters["positions_per_block"] =
				(end.search_positions - m_start.search_positions) / blocks;
		state.counters["waits_woken_share"] = (end.woken - m_start.woken) / waits;
		state.counters["waits_timed_out_share"] = (end.timed_out - m_start.timed_out) / waits;
		state.counters["messages_per_pass"] = (end.messages - m_start.messages) / passes;
	}

private:
	struct Snapshot {
		double passes, work_ns, block_sending_ns, search_positions, waits, woken, timed_out,
				messages;
	};
	Snapshot snapshot() const
	{
		const ServerPassStats &s = m_server->passStats();
		Snapshot r;
		r.passes = s.passes;
		r.block_sending_ns = s.block_sending_ns;
		r.work_ns = r.block_sending_ns + s.periodic_work_ns + s.message_handling_ns;
		r.search_positions = s.search_positions;
		r.woken = s.waits_ended_by_wakeup;
		r.timed_out = s.waits_timed_out;
		r.waits = s.waits_ended_by_datagram + r.woken + r.timed_out;
		r.messages = s.messages_handled;
		return r;
	}

	std::string m_dir;
	unsigned short m_port = 0;
	std::unique_ptr<Server> m_server;
	std::atomic<bool> m_stepping{true};
	std::thread m_stepper;
	Snapshot m_start{};
};

class BenchClient : public con::PeerHandler
{
public:
	BenchClient() : m_con(con::PROTOCOL_ID, 512, 30.0, this) { m_con.socket.setTimeoutMs(0); }
	void peerAdded(con::Peer *) override {}
	void deletingPeer(con::Peer *, bool) override {}

	void send(const std::string &message, u8 channel = 0)
	{
		m_con.Send(con::PEER_ID_SERVER, channel, con::Bytes(message.begin(), message.end()),
				true);
	}

	// Handles what has arrived; true when a message came.
	bool receiveOne()
	{
		u32 now = getTimeMs();
		m_con.RunTimeouts((now - m_last_ms) / 1000.0f);
		m_last_ms = now;
		std::optional<con::ReceivedMessage> message = m_con.Receive(20000);
		if (!message)
			return false;
		u16 command;
		if (decodeCommand(message->data.data(), (u32)message->data.size(), command))
			handle(command, message->data.data(), (u32)message->data.size());
		return true;
	}

	void connect(unsigned short port) { m_con.Connect(Address(127, 0, 0, 1, port)); }
	int socketHandle() const { return m_con.socket.GetHandle(); }
	void disconnect() { m_con.Disconnect(); }
	bool connected() { return m_con.Connected(); }

	void handle(u16 command, const u8 *data, u32 size)
	{
		toclient::Init init;
		toclient::BlockData block;
		if (command == TOCLIENT_INIT && decode(data, size, init)) {
			got_init = true;
			// The start node is half a node above the player's feet, which
			// stand at a node's centre: one node above the player's node.
			centre = getNodeBlockPos(init.start_position - v3s16(0, 1, 0));
		} else if (command == TOCLIENT_BLOCKDATA && decode(data, size, block)) {
			const v3s16 p = block.pos;
			toserver::BlockList ack;
			ack.blocks.push_back(p);
			send(encode(ack), 1);
			blocks_delivered++;
			v3s16 d = p - centre;
			if (std::abs(d.X) <= GENERATE_DISTANCE && std::abs(d.Z) <= GENERATE_DISTANCE &&
					std::abs(d.Y) <= GENERATE_HEIGHT)
				wanted_received.insert(p);
			if (complete() && !completed_at)
				completed_at = std::chrono::steady_clock::now();
		}
	}

	bool complete() const
	{
		return wanted_received.size() ==
		       (size_t)(2 * GENERATE_DISTANCE + 1) * (2 * GENERATE_DISTANCE + 1) *
				       (2 * GENERATE_HEIGHT + 1);
	}

	bool got_init = false;
	v3s16 centre;
	std::optional<std::chrono::steady_clock::time_point> completed_at;
	u32 blocks_delivered = 0;
	std::set<v3s16, std::less<v3s16>> wanted_received;

private:
	con::Connection m_con;
	u32 m_last_ms = getTimeMs();
};

std::string initMessage(const std::string &name)
{
	toserver::Init m;
	m.max_version = 11;
	m.name = name.substr(0, PLAYERNAME_SIZE - 1);
	return encode(m);
}

// Moves a client's player to the node column (x, z), well above the
// ground, so that its centre block is (x / 16, 2, z / 16).
std::string positionMessage(s32 node_x, s32 node_z)
{
	toserver::PlayerPos m;
	m.position_x100 = v3s32(node_x * 1000, 40 * 1000, node_z * 1000);
	return encode(m);
}

// Waits up to 1 ms until a datagram is there for any of the clients.
void waitForAnyClient(const std::vector<std::unique_ptr<BenchClient>> &clients)
{
	std::vector<pollfd> watched(clients.size());
	for (size_t i = 0; i < clients.size(); i++) {
		watched[i].fd = clients[i]->socketHandle();
		watched[i].events = POLLIN;
		watched[i].revents = 0;
	}
	::poll(watched.data(), watched.size(), 1);
}

// Handles what has come for every client, or waits briefly when nothing has;
// true when every client holds its neighbourhood.
bool pumpClients(const std::vector<std::unique_ptr<BenchClient>> &clients)
{
	bool all_complete = true, any_message = false;
	for (auto &client : clients) {
		while (client->receiveOne())
			any_message = true;
		all_complete = all_complete && client->complete();
	}
	if (!any_message && !all_complete)
		waitForAnyClient(clients);
	return all_complete;
}

// What one round of clients saw.
struct DeliveryRound {
	double seconds = 0;
	double cpu_seconds = 0;
	u32 delivered = 0;
	double slowest_seconds = 0;
	bool complete = false;
};

// Joins client_count clients, places client i (of several) at block X 10 i,
// and measures until every client holds its neighbourhood; then the
// clients leave.
DeliveryRound deliverRound(DeliveryServer &server, int client_count, const std::string &names)
{
	std::vector<std::unique_ptr<BenchClient>> clients;
	for (int i = 0; i < client_count; i++) {
		clients.push_back(std::make_unique<BenchClient>());
		clients.back()->connect(server.port());
	}
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	for (auto &client : clients) {
		while (!client->connected() && std::chrono::steady_clock::now() < give_up)
			client->receiveOne();
		client->send(initMessage(names + std::to_string(&client - &clients[0])));
		while (!client->got_init && std::chrono::steady_clock::now() < give_up)
			client->receiveOne();
	}
	DeliveryRound round;
	const double cpu_before = server.cpuSeconds();
	auto start = std::chrono::steady_clock::now();
	for (size_t i = 0; i < clients.size(); i++) {
		BenchClient &client = *clients[i];
		client.send(encode(toserver::Init2()));
		if (client_count > 1) {
			client.send(positionMessage((s32)i * 160, 0));
			client.centre = v3s16((s16)(i * 10), 2, 0);
		}
	}
	while (!round.complete && std::chrono::steady_clock::now() < give_up)
		round.complete = pumpClients(clients);
	const auto end = std::chrono::steady_clock::now();
	round.seconds = std::chrono::duration<double>(end - start).count();
	round.cpu_seconds = server.cpuSeconds() - cpu_before;
	for (auto &client : clients) {
		round.delivered += client->blocks_delivered;
		round.slowest_seconds = std::max(round.slowest_seconds,
				std::chrono::duration<double>(client->completed_at.value_or(end) - start)
						.count());
		client->disconnect();
	}
	return round;
}

// Delivery to client_count clients on a new map. When warm, a first round
// of clients at the same places has made the server generate everything,
// and the measured round shows the road alone: search, sending and
// acknowledgements.
template <class ServerType>
void deliverBlocks(benchmark::State &state, int client_count, bool warm = false)
{
	if (!g_sockets_initialized)
		sockets_init();
	// Without the binary every client would wait out its 120 s for nothing.
	if constexpr (std::is_same_v<ServerType, ServerProcess>) {
		if (access(serverBinary().c_str(), X_OK) != 0) {
			state.SkipWithError(("no server program at " + serverBinary() +
					": build the stonewickserver target beside the benchmarks, "
					"or name one in STONEWICK_BENCH_SERVER").c_str());
			return;
		}
	}
	double seconds_total = 0, blocks_total = 0, cpu_total = 0, slowest_total = 0;
	for (auto _ : state) {
		ServerType server;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		if (warm && !deliverRound(server, client_count, "Warmup").complete)
			state.SkipWithError("the warm-up clients did not get their blocks within 120 s");
		server.startMeasuring();
		DeliveryRound round = deliverRound(server, client_count, "Bench");
		if (!round.complete)
			state.SkipWithError("the clients did not get their blocks within 120 s");
		server.addCounters(state, round.delivered);
		state.SetIterationTime(round.seconds);
		seconds_total += round.seconds;
		blocks_total += round.delivered;
		cpu_total += round.cpu_seconds;
		slowest_total += round.slowest_seconds;
	}
	state.counters["blocks"] = blocks_total / state.iterations();
	state.counters["blocks_per_s"] = blocks_total / seconds_total;
	state.counters["server_cpu_ms_per_block"] = 1000.0 * cpu_total / blocks_total;
	state.counters["slowest_full_view_s"] = slowest_total / state.iterations();
}

// Beside the delivery: the same neighbourhood generated and lit inside this
// process, with no network, no sending and no second thread. The share of
// the server's time per delivered block that is generation.
void BM_GenerateNeighbourhoodInProcess(benchmark::State &state)
{
	prepareInProcessGlobals();
	const HMParams hm_params = hmParamsFromSettings(g_settings);
	const MapParams map_params;
	u32 blocks = 0;
	for (auto _ : state) {
		state.PauseTiming();
		char dir_template[] = "/tmp/stonewick-bench-XXXXXX";
		std::string dir = mkdtemp(dir_template);
		{
			ServerMap map(dir + "/map", hm_params, map_params);
			state.ResumeTiming();
			for (s16 y = -GENERATE_HEIGHT; y <= GENERATE_HEIGHT; y++)
				for (s16 z = -GENERATE_DISTANCE; z <= GENERATE_DISTANCE; z++)
					for (s16 x = -GENERATE_DISTANCE; x <= GENERATE_DISTANCE; x++) {
						BlockMap changed, lighting;
						map.emergeBlock(v3s16(x, y, z), false, changed, lighting);
						BlockMap modified;
						map.updateLighting(lighting, modified);
						blocks++;
					}
			state.PauseTiming();
		}
		std::system(("rm -rf '" + dir + "'").c_str());
		state.ResumeTiming();
	}
	state.counters["blocks"] = (double)blocks / state.iterations();
}

void BM_BlockDeliveryOneClient(benchmark::State &state)
{
	deliverBlocks<ServerProcess>(state, 1);
}

void BM_BlockDeliveryTenClients(benchmark::State &state)
{
	deliverBlocks<ServerProcess>(state, 10);
}

// Ten clients on a map that is already generated around them.
void BM_BlockDeliveryTenClientsWarm(benchmark::State &state)
{
	deliverBlocks<ServerProcess>(state, 10, true);
}

// The same deliveries to a Server in this process, with the server thread's
// pass counters.
void BM_BlockDeliveryPassesOneClient(benchmark::State &state)
{
	deliverBlocks<InProcessDeliveryServer>(state, 1);
}

void BM_BlockDeliveryPassesTenClients(benchmark::State &state)
{
	deliverBlocks<InProcessDeliveryServer>(state, 10);
}

void BM_BlockDeliveryPassesTenClientsWarm(benchmark::State &state)
{
	deliverBlocks<InProcessDeliveryServer>(state, 10, true);
}

} // namespace

BENCHMARK(BM_GenerateNeighbourhoodInProcess)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryOneClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryTenClients)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryTenClientsWarm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryPassesOneClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryPassesTenClients)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDeliveryPassesTenClientsWarm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
