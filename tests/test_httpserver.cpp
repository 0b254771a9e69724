// The HTTP server in process: requests written by hand on raw sockets to
// 127.0.0.1, the answers read back byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "httpserver.h"

namespace
{

// A blocking connection to 127.0.0.1:port whose reads give up after
// timeout_ms; -1 when it cannot connect.
int connectTo(u16 port, int timeout_ms = 3000)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	timeval timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	if (connect(fd, (sockaddr *)&address, sizeof(address)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

void sendAll(int fd, const std::string &text)
{
	ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
}

// Everything the server sends until it closes the connection or the read
// times out.
std::string readUntilClosed(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t got;
	while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0)
		text.append(buffer, (size_t)got);
	return text;
}

// True when the server has closed fd (a read sees the end, not a time-out).
bool closedByServer(int fd)
{
	char byte;
	return recv(fd, &byte, 1, 0) == 0;
}

HttpServer::Handler answer(const std::string &body)
{
	return [body](const HttpRequest &request, const HttpServer::Respond &respond) {
		HttpResponse response;
		response.body = body + (request.query.empty() ? "" : "?" + request.query);
		response.headers.emplace_back("Cache-Control", "no-cache");
		respond(response);
	};
}

class HttpServerTest : public testing::Test
{
protected:
	void startWith(const HttpLimits &limits = HttpLimits())
	{
		m_server = std::make_unique<HttpServer>(limits);
		m_server->route("/a", answer("exact"));
		m_server->routePrefix("/tiles/", answer("prefix"));
		m_server->route("/later", [](const HttpRequest &, const HttpServer::Respond &respond) {
			std::thread([respond] {
				usleep(100000);
				HttpResponse response;
				response.body = "late";
				respond(response);
			}).detach();
		});
		std::string error;
		ASSERT_TRUE(m_server->start({"127.0.0.1", 0}, error)) << error;
	}

	std::string exchange(const std::string &request)
	{
		int fd = connectTo(m_server->port());
		EXPECT_GE(fd, 0);
		sendAll(fd, request);
		std::string reply = readUntilClosed(fd);
		close(fd);
		return reply;
	}

	std::unique_ptr<HttpServer> m_server;
};

} // namespace

TEST_F(HttpServerTest, AnswersByRequest)
{
	startWith();
	struct Case {
		const char *request;
		const char *reply;
	};
	const Case cases[] = {
		{"GET /a HTTP/1.0\r\n\r\n",
				"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 5\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\nexact"},
		{"GET /a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
				"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 9\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\nexact?x=1"},
		{"HEAD /a HTTP/1.0\r\n\r\n",
				"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 5\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"},
		{"GET /tiles/0/1/2.png HTTP/1.0\r\n\r\n",
				"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 6\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\nprefix"},
		{"GET /later HTTP/1.0\r\n\r\n",
				"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 4\r\nConnection: close\r\n\r\nlate"},
		{"GET /ab HTTP/1.0\r\n\r\n",
				"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n"},
		{"GET /tiles HTTP/1.0\r\n\r\n",
				"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n"},
		{"POST /a HTTP/1.0\r\n\r\n",
				"HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 29\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n"
				"Only GET and HEAD are served\n"},
		{"GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
				"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n"},
		{"nonsense\r\n\r\n",
				"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n"},
		{"GET a HTTP/1.1\r\n\r\n",
				"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
				"Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.request);
		EXPECT_EQ(exchange(c.request), c.reply);
	}
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder)
{
	startWith();
	int fd = connectTo(m_server->port());
	ASSERT_GE(fd, 0);
	sendAll(fd, "GET /later HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n"
		    "Connection: close\r\n\r\n");
	const std::string reply = readUntilClosed(fd);
	close(fd);
	const size_t late = reply.find("\r\n\r\nlate");
	const size_t first = reply.find("\r\n\r\nexact");
	const size_t second = reply.find("\r\n\r\nexact", first + 1);
	EXPECT_NE(late, std::string::npos) << reply;
	EXPECT_LT(late, first) << reply;
	EXPECT_NE(second, std::string::npos) << reply;
	EXPECT_EQ(reply.find("Connection: close"), reply.rfind("Connection: close")) << reply;
}

TEST_F(HttpServerTest, AHeaderTooLongIsRefused)
{
	startWith();
	const std::string reply = exchange("GET /a HTTP/1.1\r\nX: " + std::string(9000, 'x'));
	EXPECT_EQ(reply.compare(0, 45, "HTTP/1.1 431 Request Header Fields Too Large\r"), 0) << reply;
}

TEST_F(HttpServerTest, AnUnfinishedHeaderIsClosedAfterTheHeaderTimeout)
{
	HttpLimits limits;
	limits.header_timeout_ms = 200;
	startWith(limits);
	int fd = connectTo(m_server->port());
	ASSERT_GE(fd, 0);
	sendAll(fd, "GET /a HTTP/1.1\r\n");
	EXPECT_TRUE(closedByServer(fd));
	close(fd);
}

// Over the cap, a new connection takes the place of the oldest one that has
// not sent a whole request; one that is waiting for its answer is kept.
TEST_F(HttpServerTest, ANewConnectionOverTheCapReplacesTheOldestIdleOne)
{
	struct Case {
		const char *name;
		u32 per_address;
		u32 in_all;
	};
	const Case cases[] = {
		{"per address", 2, 100},
		{"in all", 100, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		HttpLimits limits;
		limits.max_connections_per_address = c.per_address;
		limits.max_connections = c.in_all;
		startWith(limits);
		int waiting = connectTo(m_server->port());
		sendAll(waiting, "GET /later HTTP/1.0\r\n\r\n");
		usleep(20000);
		int idle = connectTo(m_server->port());
		usleep(20000);
		EXPECT_EQ(exchange("GET /a HTTP/1.0\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
		EXPECT_TRUE(closedByServer(idle));
		EXPECT_NE(readUntilClosed(waiting).find("\r\n\r\nlate"), std::string::npos);
		close(idle);
		close(waiting);
		m_server.reset();
	}
}

TEST(HttpServer, AnAddressInUseIsRefused)
{
	HttpServer first;
	std::string error;
	ASSERT_TRUE(first.start({"127.0.0.1", 0}, error)) << error;
	HttpServer second;
	EXPECT_FALSE(second.start({"127.0.0.1", first.port()}, error));
	EXPECT_EQ(error, "Address already in use");
}

TEST(HttpServer, AnAnswerAfterTheServerHasGoneIsDropped)
{
	std::promise<HttpServer::Respond> kept;
	auto server = std::make_unique<HttpServer>();
	server->route("/keep", [&kept](const HttpRequest &, const HttpServer::Respond &respond) {
		kept.set_value(respond);
	});
	std::string error;
	ASSERT_TRUE(server->start({"127.0.0.1", 0}, error)) << error;
	int fd = connectTo(server->port());
	sendAll(fd, "GET /keep HTTP/1.0\r\n\r\n");
	std::future<HttpServer::Respond> respond = kept.get_future();
	ASSERT_EQ(respond.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	server.reset();
	EXPECT_TRUE(closedByServer(fd));
	close(fd);
	respond.get()(HttpResponse());
}
