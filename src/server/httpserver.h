// The HTTP server behind the server's own pages (the metrics, the web map):
// GET and HEAD on paths, without bodies, for monitoring systems and
// browsers. One thread watches every connection with poll(), so that a
// client that trickles its header or sits idle holds a connection and
// nothing else:
//   - a connection must finish its request header within
//     `header_timeout_ms` of being accepted (or of its previous answer),
//     or it is closed;
//   - connections are capped per peer address and in all; a new one over
//     a cap takes the place of the oldest connection that has not yet
//     sent a whole request, and is closed itself when there is none;
//   - an answer must be taken by the client within `write_timeout_ms`.
//
// Handlers run on that thread and must be quick. A handler that has to
// wait (a picture still being drawn) keeps its Respond and calls it later,
// from any thread; the connection waits meanwhile without holding the
// thread.
//
// Threads: construct, route and start() from one thread, before serving.
// The destructor stops serving and returns promptly whatever the clients
// do.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utility.h"

// Where an HTTP server listens: a setting "HOST:PORT" or a bare port, which
// means 127.0.0.1.
struct HttpAddress {
	std::string host;
	u16 port = 0;

	// HOST:PORT as the address was given, an IPv6 host in brackets.
	std::string text() const;
	bool operator==(const HttpAddress &other) const
	{
		return host == other.host && port == other.port;
	}
};

// Reads text into address. False, with the reason in error, for an empty
// host or a port that is not a number from 1 to 65535. An IPv6 host is
// written in brackets: "[::1]:9100".
bool parseHttpAddress(const std::string &text, HttpAddress &address, std::string &error);

struct HttpRequest {
	// "GET" or "HEAD".
	std::string method;
	// The path without the query, as sent (not percent-decoded).
	std::string path;
	// What follows the "?", if anything.
	std::string query;
};

struct HttpResponse {
	int status = 200;
	std::string content_type = "text/plain; charset=utf-8";
	std::string body;
	// Further header lines, such as {"Cache-Control", "no-cache"}.
	std::vector<std::pair<std::string, std::string>> headers;
};

// The plain 404 every unknown path gets.
HttpResponse notFoundResponse();

struct HttpLimits {
	u32 max_connections = 256;
	u32 max_connections_per_address = 32;
	int header_timeout_ms = 3000;
	int write_timeout_ms = 10000;
	// Longest request line and header, together.
	size_t max_header_bytes = 8192;
};

class HttpServer
{
public:
	// Hands over the answer to a request; call it once, from any thread.
	// After the connection has gone (or the server), the answer is dropped.
	using Respond = std::function<void(HttpResponse)>;
	using Handler = std::function<void(const HttpRequest &, const Respond &)>;

	explicit HttpServer(const HttpLimits &limits = HttpLimits());
	~HttpServer();
	HttpServer(const HttpServer &) = delete;
	HttpServer &operator=(const HttpServer &) = delete;

	// Serves path exactly with handler.
	void route(const std::string &path, Handler handler);
	// Serves every path that starts with prefix (and has no handler of its
	// own) with handler.
	void routePrefix(const std::string &prefix, Handler handler);

	// Binds and listens on address, then starts serving. False, with the
	// reason in error, when the address cannot be resolved or bound; then
	// nothing runs. Call once.
	bool start(const HttpAddress &address, std::string &error);

	// The port listened on (useful after binding port 0 in tests).
	u16 port() const { return m_port; }

	struct Mailbox;

private:
	struct Connection;

	const Handler *findHandler(const std::string &path) const;
	void serve();
	void acceptConnections();
	void admit(int fd, const std::string &peer);
	bool evictIdle(const std::string *peer);
	void readFrom(Connection &connection);
	void dispatch(Connection &connection);
	void deliverAnswers();
	void writeTo(Connection &connection);
	void closeExpired(u64 now_ms);
	void closeConnection(u64 id);

	HttpLimits m_limits;
	std::map<std::string, Handler> m_exact;
	std::vector<std::pair<std::string, Handler>> m_prefixes;
	int m_listen_fd = -1;
	u16 m_port = 0;
	// Owned jointly with every Respond handed out, which may outlive the
	// server.
	std::shared_ptr<Mailbox> m_mailbox;
	// Touched only by the serving thread.
	std::map<u64, std::unique_ptr<Connection>> m_connections;
	std::map<std::string, u32> m_per_address;
	u64 m_next_id = 1;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};
