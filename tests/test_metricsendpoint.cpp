// The metrics endpoint: its address setting (and the web map's, which
// ends the start alike), and a real server scraped over HTTP on 127.0.0.1
// while a client joins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "httpfetch.h"
#include "metricsendpoint.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

TEST(HttpAddress, Parsing)
{
	struct Case {
		const char *text;
		bool ok;
		const char *host;
		u16 port;
	};
	const Case cases[] = {
		{"9100", true, "127.0.0.1", 9100},
		{"0.0.0.0:9100", true, "0.0.0.0", 9100},
		{"localhost:1", true, "localhost", 1},
		{"[::1]:65535", true, "::1", 65535},
		{"", false, "", 0},
		{"0", false, "", 0},
		{"65536", false, "", 0},
		{"99999999999", false, "", 0},
		{"-1", false, "", 0},
		{"nine", false, "", 0},
		{":9100", false, "", 0},
		{"host:", false, "", 0},
		{"host:91x0", false, "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		HttpAddress address;
		std::string error;
		EXPECT_EQ(parseHttpAddress(c.text, address, error), c.ok);
		if (c.ok) {
			EXPECT_EQ(address.host, c.host);
			EXPECT_EQ(address.port, c.port);
		} else {
			EXPECT_FALSE(error.empty());
		}
	}
}

namespace
{

// Fetches the metrics page once and returns its samples. It uses EXPECT and not ASSERT because
// gtest's ASSERT macros work only in functions returning void, so after a failure the map may be
// empty and callers then read 0 from operator[].
std::map<std::string, double> scrape(unsigned short port)
{
	const HttpReply reply = httpGet(port, "/metrics");
	EXPECT_EQ(reply.status, 200);
	EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4");
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
	std::string error;
	EXPECT_TRUE(parseExposition(reply.body, samples, types, error)) << error;
	return samples;
}

// Joins a client as name and scrapes, at most 200 times 50 ms, until the
// series reaches at_least; returns the last scrape.
std::map<std::string, double> joinAndScrapeUntil(TestServerProcess &server,
		unsigned short metrics_port, const std::string &name, const char *series,
		double at_least)
{
	TestClient client;
	EXPECT_TRUE(client.connect(server.port()));
	EXPECT_TRUE(client.join(name));
	std::map<std::string, double> figures;
	for (int i = 0; i < 200; i++) {
		client.pump(50);
		figures = scrape(metrics_port);
		// A series that is not in the reply reads as 0 here, so the loop goes on.
		if (figures[series] >= at_least)
			break;
	}
	// The loop may also have run out of tries, which is why callers check the series again.
	return figures;
}

} // namespace

TEST(MetricsEndpoint, FiguresMoveWhileAClientJoins)
{
	// The port has to be known before the start because it goes into the server's settings; 0
	// means none was found.
	const unsigned short metrics_port = findFreeTcpPort();
	ASSERT_NE(metrics_port, 0);
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["metrics_address"] = std::to_string(metrics_port);
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	EXPECT_TRUE(server.waitForOutput(
			"Metrics served on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", 1000));

	// Taken before any client exists: the zeros show that nothing is counted early, and the pass
	// count serves as the baseline for the later comparison.
	std::map<std::string, double> before = scrape(metrics_port);
	EXPECT_EQ(before["stonewick_players"], 0);
	EXPECT_EQ(before["stonewick_peers"], 0);
	EXPECT_EQ(before["stonewick_blocks_sent_total"], 0);

	TestClient client;
	ASSERT_TRUE(client.connect(server.port()));
	ASSERT_TRUE(client.join("Watcher"));
	auto deadline = getTimeMs() + 20000;
	while (client.blocks.size() < 5 && getTimeMs() < deadline)
		client.pump(50);
	// The loop above also ends when its 20 seconds run out; this tells the two endings apart.
	ASSERT_GE(client.blocks.size(), 5u);
	ASSERT_TRUE(client.waitForChat(L"*** Watcher joined game", 5000));

	std::map<std::string, double> during = scrape(metrics_port);
	// Players and peers are exact, as there is one client. The figures after them are lower
	// bounds, because the server goes on working between the client's last pump and the scrape.
	EXPECT_EQ(during["stonewick_players"], 1);
	EXPECT_EQ(during["stonewick_peers"], 1);
	EXPECT_GE(during["stonewick_blocks_sent_total"], 5);
	// A block is sent again when a neighbour's generation changes it.
	EXPECT_GE(during["stonewick_blocks_generated_total"], 5);
	EXPECT_GE(during["stonewick_blocks_loaded"], 5);
	EXPECT_GE(during["stonewick_sectors_loaded"], 1);
	EXPECT_GT(during["stonewick_datagrams_received_total"], 0);
	EXPECT_GT(during["stonewick_datagrams_sent_total"], during["stonewick_blocks_sent_total"]);
	EXPECT_GT(during["stonewick_resident_memory_bytes"], 0);
	EXPECT_GT(during["stonewick_server_pass_seconds_count"],
			before["stonewick_server_pass_seconds_count"]);

	client.send(makeChat(L"counted"));
	client.disconnect();
	// The server learns of the disconnect some time after the call, so the figure is polled, up to
	// 100 times with 50 ms between. The checks after the loop use its last scrape.
	for (int i = 0; i < 100; i++) {
		during = scrape(metrics_port);
		if (during["stonewick_players"] == 0)
			break;
		usleep(50000);
	}
	EXPECT_EQ(during["stonewick_players"], 0);
	EXPECT_EQ(during["stonewick_peers"], 0);
	// Only the line the client sent counts; the join notice it received earlier must not raise
	// this figure.
	EXPECT_EQ(during["stonewick_chat_messages_total"], 1);

	// The path must match as a whole: a trailing slash or one extra letter is refused just like an
	// unrelated path.
	for (const char *path : {"/", "/metrics/", "/metricsx", "/favicon.ico"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(httpGet(metrics_port, path).status, 404);
	}
	ASSERT_TRUE(server.stop());
	EXPECT_EQ(server.process().exitStatus(), 0);
}

TEST(MetricsEndpoint, StorageFiguresFollowSavesAndLoads)
{
	const unsigned short metrics_port = findFreeTcpPort();
	ASSERT_NE(metrics_port, 0);
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["metrics_address"] = std::to_string(metrics_port);
	// A short interval, so that saves happen while joinAndScrapeUntil is still polling.
	settings["server_map_save_interval"] = "0.5";
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);

	// First run: blocks are generated for a player and saved by the interval.
	double generated = 0;
	{
		ASSERT_TRUE(server.start()) << server.output();
		std::map<std::string, double> figures = joinAndScrapeUntil(
				server, metrics_port, "Keeper", "stonewick_blocks_saved_total", 5);
		EXPECT_GE(figures["stonewick_blocks_saved_total"], 5);
		// The map starts out empty, so nothing can come from the disk in this run.
		EXPECT_EQ(figures["stonewick_blocks_loaded_from_disk_total"], 0);
		generated = figures["stonewick_blocks_generated_total"];
		EXPECT_GE(generated, 5);
		// The same server object is started again below, so the first run has to be over by then.
		ASSERT_TRUE(server.stop());
	}
	// Second run on the same map: the saved blocks come from the disk.
	{
		ASSERT_TRUE(server.start()) << server.output();
		std::map<std::string, double> figures = joinAndScrapeUntil(server, metrics_port,
				"Keeper", "stonewick_blocks_loaded_from_disk_total", 5);
		EXPECT_GE(figures["stonewick_blocks_loaded_from_disk_total"], 5);
		ASSERT_TRUE(server.stop());
	}
}

TEST(MetricsEndpoint, AnAddressThatCannotBeServedEndsTheStart)
{
	// A listening socket holds the port the server is told to use.
	int holder = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(holder, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(holder, (sockaddr *)&address, sizeof(address)), 0);
	ASSERT_EQ(listen(holder, 1), 0);
	socklen_t length = sizeof(address);
	ASSERT_EQ(getsockname(holder, (sockaddr *)&address, &length), 0);
	const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

	struct Case {
		std::vector<std::pair<std::string, std::string>> settings;
		std::string message;
	};
	const Case cases[] = {
		{{{"metrics_address", taken}}, "Cannot serve metrics on " + taken + ": "},
		{{{"metrics_address", "127.0.0.1:0"}}, "Bad metrics_address \"127.0.0.1:0\": "},
		{{{"metrics_address", "metrics"}}, "Bad metrics_address \"metrics\": "},
		{{{"web_map_address", taken}}, "Cannot serve the web map on " + taken + ": "},
		{{{"web_map_address", "map"}}, "Bad web_map_address \"map\": "},
		{{{"web_map_address", "127.0.0.1:70000"}}, "Bad web_map_address \"127.0.0.1:70000\": "},
		{{{"web_map_address", std::to_string(findFreeTcpPort())},
				 {"web_map_leaflet_dir", "/nonexistent"}},
				"Cannot serve the web map: Leaflet's leaflet.js is not in /nonexistent"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		ScratchDir dir;
		{
			std::ofstream conf(dir.path() + "/test.conf");
			for (const auto &setting : c.settings)
				conf << setting.first << " = " << setting.second << "\n";
		}
		ChildProcess child(STONEWICK_SERVER_BINARY,
				{"--config", dir.path() + "/test.conf", "--port",
						std::to_string(findFreeUdpPort()), "--map-dir", dir.path() + "/map"},
				dir.path() + "/run");
		ASSERT_TRUE(child.wait(30000));
		EXPECT_EQ(child.exitStatus(), 1);
		EXPECT_NE(child.stderrText().find(c.message), std::string::npos) << child.stderrText();
		EXPECT_EQ(child.stderrText().find("Server started on port"), std::string::npos);
	}
	close(holder);
}

namespace
{

// A TCP connection to 127.0.0.1:port, connecting without waiting; -1 when
// no socket can be had.
int connectWithoutWaiting(unsigned short port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	connect(fd, (sockaddr *)&address, sizeof(address));
	return fd;
}

// A client that sends a request header one byte every 500 ms and, when the
// server drops it, connects again: it never finishes a request.
class TricklingSender
{
public:
	explicit TricklingSender(unsigned short port) : m_thread([this, port] { run(port); }) {}
	~TricklingSender()
	{
		m_stop = true;
		m_thread.join();
	}

private:
	void run(unsigned short port)
	{
		const std::string header = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
					   std::string(4000, 'x');
		int fd = -1;
		size_t sent = 0;
		// At most 60 s, whatever the test does.
		for (int tick = 0; tick < 600 && !m_stop; tick++) {
			if (tick % 5 == 0) {
				if (fd < 0) {
					fd = connectWithoutWaiting(port);
					sent = 0;
				} else if (send(fd, &header[sent % header.size()], 1, MSG_NOSIGNAL) != 1 &&
						errno != EAGAIN && errno != ENOTCONN) {
					close(fd);
					fd = -1;
				} else {
					sent++;
				}
			}
			usleep(100000);
		}
		if (fd >= 0)
			close(fd);
	}

	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

// Raises the limit of open files to at least `wanted` when the hard limit
// allows; false when it does not.
bool allowOpenFiles(rlim_t wanted)
{
	rlimit limit = {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return false;
	if (limit.rlim_cur >= wanted)
		return true;
	if (limit.rlim_max < wanted)
		return false;
	limit.rlim_cur = wanted;
	return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace

// Connections that never finish a request hold neither the scrapes nor the
// game: each scrape is answered within a second while they go on.
TEST(MetricsEndpoint, ScrapesAreAnsweredWhileConnectionsAreHeld)
{
	ASSERT_TRUE(allowOpenFiles(1200));
	struct Case {
		const char *name;
		int idle_connections;
		int trickling_senders;
	};
	const Case cases[] = {
		{"1000 idle connections", 1000, 0},
		{"two senders trickling their headers", 0, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const unsigned short metrics_port = findFreeTcpPort();
		ASSERT_NE(metrics_port, 0);
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["metrics_address"] = std::to_string(metrics_port);
		TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(server.start()) << server.output();
		ASSERT_EQ(httpGet(metrics_port, "/metrics").status, 200);

		std::vector<int> idle;
		for (int i = 0; i < c.idle_connections; i++)
			idle.push_back(connectWithoutWaiting(metrics_port));
		std::vector<std::unique_ptr<TricklingSender>> senders;
		for (int i = 0; i < c.trickling_senders; i++)
			senders.push_back(std::make_unique<TricklingSender>(metrics_port));
		// Long enough for the held connections to reach the server.
		usleep(300000);

		// Over more than one header time-out, so that senders that connect
		// again are seen too.
		for (int round = 0; round < 8; round++) {
			SCOPED_TRACE(round);
			EXPECT_EQ(httpGet(metrics_port, "/metrics", 1000).status, 200);
			usleep(500000);
		}
		TestClient client;
		ASSERT_TRUE(client.connect(server.port()));
		EXPECT_TRUE(client.join("Bystander"));

		senders.clear();
		for (int fd : idle)
			if (fd >= 0)
				close(fd);
		ASSERT_TRUE(server.stop());
		EXPECT_EQ(server.process().exitStatus(), 0);
	}
}
