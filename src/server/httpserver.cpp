#include "httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug.h"
#include "mutex.h"

namespace
{

// How long the serving thread sleeps at most, so that deadlines and a stop
// are seen in time.
constexpr int POLL_INTERVAL_MS = 50;
// A handler that never answers frees its connection after this.
constexpr int ANSWER_TIMEOUT_MS = 60000;
// Connections taken from the listening socket per round, so that the
// requests of those already accepted are read between bursts.
constexpr int ACCEPTS_PER_ROUND = 16;

const char *statusText(int status)
{
	switch (status) {
	case 200: return "OK";
	case 400: return "Bad Request";
	case 404: return "Not Found";
	case 405: return "Method Not Allowed";
	case 431: return "Request Header Fields Too Large";
	case 503: return "Service Unavailable";
	default: return status < 500 ? "Client Error" : "Server Error";
	}
}

bool parsePort(const std::string &text, u16 &port)
{
	if (text.empty() || text.size() > 5)
		return false;
	u32 value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + (u32)(c - '0');
	}
	if (value == 0 || value > 65535)
		return false;
	port = (u16)value;
	return true;
}

std::string lowercase(std::string text)
{
	for (char &c : text)
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	return text;
}

std::string peerText(const sockaddr_storage &address)
{
	char text[INET6_ADDRSTRLEN] = "";
	if (address.ss_family == AF_INET)
		inet_ntop(AF_INET, &((const sockaddr_in &)address).sin_addr, text, sizeof(text));
	else if (address.ss_family == AF_INET6)
		inet_ntop(AF_INET6, &((const sockaddr_in6 &)address).sin6_addr, text, sizeof(text));
	return text;
}

// A listening socket on host:port; -1 with the reason in error.
int listenOn(const HttpAddress &address, std::string &error)
{
	addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
	addrinfo *found = nullptr;
	const std::string port = std::to_string(address.port);
	const int lookup = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
	if (lookup != 0) {
		error = gai_strerror(lookup);
		return -1;
	}
	int fd = -1;
	for (addrinfo *candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
		fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
				candidate->ai_protocol);
		if (fd < 0) {
			error = std::strerror(errno);
			continue;
		}
		// Lets a restarted server listen again while old connections linger
		// in TIME_WAIT; a port another socket listens on still fails.
		const int yes = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
		if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 &&
				listen(fd, SOMAXCONN) == 0)
			break;
		error = std::strerror(errno);
		close(fd);
		fd = -1;
	}
	freeaddrinfo(found);
	return fd;
}

// The request line and header fields; false for a malformed request.
struct ParsedHeader {
	HttpRequest request;
	bool keep_alive = true;
	bool has_body = false;
};

bool parseHeader(const std::string &text, ParsedHeader &parsed)
{
	const size_t line_end = text.find("\r\n");
	const std::string line = text.substr(0, line_end);
	const size_t first_space = line.find(' ');
	const size_t second_space = line.find(' ', first_space + 1);
	if (first_space == std::string::npos || second_space == std::string::npos)
		return false;
	parsed.request.method = line.substr(0, first_space);
	const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
	const std::string version = line.substr(second_space + 1);
	if (target.empty() || target[0] != '/' || version.compare(0, 7, "HTTP/1.") != 0)
		return false;
	const size_t question = target.find('?');
	parsed.request.path = target.substr(0, question);
	if (question != std::string::npos)
		parsed.request.query = target.substr(question + 1);
	parsed.keep_alive = version == "HTTP/1.1";

	size_t pos = line_end == std::string::npos ? text.size() : line_end + 2;
	while (pos < text.size()) {
		size_t end = text.find("\r\n", pos);
		if (end == std::string::npos)
			end = text.size();
		const std::string field = text.substr(pos, end - pos);
		pos = end + 2;
		const size_t colon = field.find(':');
		if (colon == std::string::npos)
			return false;
		const std::string name = lowercase(field.substr(0, colon));
		std::string value = lowercase(field.substr(colon + 1));
		value.erase(0, value.find_first_not_of(" \t"));
		if (name == "connection")
			parsed.keep_alive = value.find("close") == std::string::npos &&
					    (parsed.keep_alive || value.find("keep-alive") != std::string::npos);
		else if (name == "transfer-encoding" || (name == "content-length" && value != "0"))
			parsed.has_body = true;
	}
	return true;
}

HttpResponse plainResponse(int status, const std::string &text)
{
	HttpResponse response;
	response.status = status;
	response.body = text + "\n";
	return response;
}

std::string formatResponse(const HttpResponse &response, bool head_only, bool keep_alive)
{
	std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
			  statusText(response.status) + "\r\n";
	out += "Content-Type: " + response.content_type + "\r\n";
	out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
	for (const auto &header : response.headers)
		out += header.first + ": " + header.second + "\r\n";
	if (!keep_alive)
		out += "Connection: close\r\n";
	out += "\r\n";
	if (!head_only)
		out += response.body;
	return out;
}

} // namespace

std::string HttpAddress::text() const
{
	if (host.find(':') != std::string::npos)
		return "[" + host + "]:" + std::to_string(port);
	return host + ":" + std::to_string(port);
}

bool parseHttpAddress(const std::string &text, HttpAddress &address, std::string &error)
{
	std::string host = "127.0.0.1";
	std::string port_text = text;
	const size_t colon = text.rfind(':');
	if (colon != std::string::npos) {
		host = text.substr(0, colon);
		port_text = text.substr(colon + 1);
		if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
			host = host.substr(1, host.size() - 2);
		if (host.empty()) {
			error = "no host before the port";
			return false;
		}
	}
	if (!parsePort(port_text, address.port)) {
		error = "the port must be a number from 1 to 65535";
		return false;
	}
	address.host = host;
	return true;
}

HttpResponse notFoundResponse()
{
	return plainResponse(404, "Not Found");
}

// The answers handed over by Respond, for the serving thread to send. A
// byte on the pipe wakes that thread.
struct HttpServer::Mailbox {
	Mutex mutex;
	std::vector<std::pair<u64, HttpResponse>> answers GUARDED_BY(mutex);
	// False once the server has gone.
	bool open GUARDED_BY(mutex) = true;
	int wake_read = -1;
	int wake_write = -1;

	void post(u64 connection_id, HttpResponse response) EXCLUDES(mutex)
	{
		MutexAutoLock lock(mutex);
		if (!open)
			return;
		answers.emplace_back(connection_id, std::move(response));
		const char byte = 0;
		(void)!write(wake_write, &byte, 1);
	}

	~Mailbox()
	{
		if (wake_read >= 0)
			close(wake_read);
		if (wake_write >= 0)
			close(wake_write);
	}
};

struct HttpServer::Connection {
	enum class State { Reading, Waiting, Writing };

	u64 id = 0;
	int fd = -1;
	std::string peer;
	State state = State::Reading;
	// When the current state began, and when it runs out.
	u64 since_ms = 0;
	u64 deadline_ms = 0;
	std::string received;
	std::string sending;
	size_t sent = 0;
	bool keep_alive = true;
	bool head_only = false;
};

HttpServer::HttpServer(const HttpLimits &limits)
	: m_limits(limits), m_mailbox(std::make_shared<Mailbox>())
{
}

HttpServer::~HttpServer()
{
	m_stop = true;
	if (m_thread.joinable())
		m_thread.join();
	{
		MutexAutoLock lock(m_mailbox->mutex);
		m_mailbox->open = false;
	}
	for (auto &entry : m_connections)
		close(entry.second->fd);
	if (m_listen_fd >= 0)
		close(m_listen_fd);
}

void HttpServer::route(const std::string &path, Handler handler)
{
	m_exact[path] = std::move(handler);
}

void HttpServer::routePrefix(const std::string &prefix, Handler handler)
{
	m_prefixes.emplace_back(prefix, std::move(handler));
}

bool HttpServer::start(const HttpAddress &address, std::string &error)
{
	ASSERT(m_listen_fd < 0);
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
		error = std::strerror(errno);
		return false;
	}
	m_mailbox->wake_read = pipe_fds[0];
	m_mailbox->wake_write = pipe_fds[1];
	m_listen_fd = listenOn(address, error);
	if (m_listen_fd < 0)
		return false;
	sockaddr_storage bound = {};
	socklen_t length = sizeof(bound);
	getsockname(m_listen_fd, (sockaddr *)&bound, &length);
	m_port = ntohs(bound.ss_family == AF_INET6 ? ((sockaddr_in6 &)bound).sin6_port
						   : ((sockaddr_in &)bound).sin_port);
	m_thread = std::thread([this] { serve(); });
	return true;
}

const HttpServer::Handler *HttpServer::findHandler(const std::string &path) const
{
	auto exact = m_exact.find(path);
	if (exact != m_exact.end())
		return &exact->second;
	for (const auto &prefix : m_prefixes)
		if (path.compare(0, prefix.first.size(), prefix.first) == 0)
			return &prefix.second;
	return nullptr;
}

void HttpServer::serve()
{
	std::vector<pollfd> fds;
	std::vector<u64> ids;
	while (!m_stop) {
		fds.assign({{m_listen_fd, POLLIN, 0}, {m_mailbox->wake_read, POLLIN, 0}});
		ids.assign(2, 0);
		for (const auto &entry : m_connections) {
			const Connection &connection = *entry.second;
			short events = 0;
			if (connection.state == Connection::State::Reading)
				events = POLLIN;
			else if (connection.state == Connection::State::Writing)
				events = POLLOUT;
			fds.push_back({connection.fd, events, 0});
			ids.push_back(entry.first);
		}
		if (poll(fds.data(), fds.size(), POLL_INTERVAL_MS) < 0 && errno != EINTR)
			break;
		if (fds[1].revents & POLLIN) {
			char drain[256];
			while (read(m_mailbox->wake_read, drain, sizeof(drain)) > 0) {
			}
			deliverAnswers();
		}
		for (size_t i = 2; i < fds.size(); i++) {
			if (fds[i].revents == 0)
				continue;
			auto found = m_connections.find(ids[i]);
			if (found == m_connections.end())
				continue;
			Connection &connection = *found->second;
			if (connection.state == Connection::State::Reading &&
					(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				readFrom(connection);
			else if (connection.state == Connection::State::Writing &&
					(fds[i].revents & (POLLOUT | POLLHUP | POLLERR)))
				writeTo(connection);
			else if (fds[i].revents & (POLLHUP | POLLERR))
				closeConnection(connection.id);
		}
		if (fds[0].revents & POLLIN)
			acceptConnections();
		closeExpired(monotonicMs());
	}
}

void HttpServer::acceptConnections()
{
	for (int i = 0; i < ACCEPTS_PER_ROUND; i++) {
		sockaddr_storage address = {};
		socklen_t length = sizeof(address);
		const int fd = accept4(m_listen_fd, (sockaddr *)&address, &length,
				SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			// Out of descriptors: make room for the next round.
			if (errno == EMFILE || errno == ENFILE)
				evictIdle(nullptr);
			return;
		}
		admit(fd, peerText(address));
	}
}

void HttpServer::admit(int fd, const std::string &peer)
{
	auto count = m_per_address.find(peer);
	const bool address_full = count != m_per_address.end() &&
				  count->second >= m_limits.max_connections_per_address;
	const bool server_full = m_connections.size() >= m_limits.max_connections;
	if ((address_full && !evictIdle(&peer)) || (server_full && !address_full && !evictIdle(nullptr))) {
		close(fd);
		return;
	}
	auto connection = std::make_unique<Connection>();
	connection->id = m_next_id++;
	connection->fd = fd;
	connection->peer = peer;
	connection->since_ms = monotonicMs();
	connection->deadline_ms = connection->since_ms + (u64)m_limits.header_timeout_ms;
	m_per_address[peer]++;
	m_connections[connection->id] = std::move(connection);
}

bool HttpServer::evictIdle(const std::string *peer)
{
	Connection *oldest = nullptr;
	for (const auto &entry : m_connections) {
		Connection &connection = *entry.second;
		if (connection.state != Connection::State::Reading || (peer && connection.peer != *peer))
			continue;
		if (!oldest || connection.since_ms < oldest->since_ms)
			oldest = &connection;
	}
	if (!oldest)
		return false;
	closeConnection(oldest->id);
	return true;
}

void HttpServer::readFrom(Connection &connection)
{
	char buffer[4096];
	const ssize_t got = recv(connection.fd, buffer, sizeof(buffer), 0);
	if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
		closeConnection(connection.id);
		return;
	}
	if (got > 0)
		connection.received.append(buffer, (size_t)got);
	dispatch(connection);
}

void HttpServer::dispatch(Connection &connection)
{
	const size_t end = connection.received.find("\r\n\r\n");
	if (end == std::string::npos) {
		if (connection.received.size() > m_limits.max_header_bytes) {
			connection.keep_alive = false;
			connection.state = Connection::State::Waiting;
			m_mailbox->post(connection.id, plainResponse(431, "Request header too large"));
			deliverAnswers();
		}
		return;
	}
	ParsedHeader parsed;
	const bool well_formed =
			end <= m_limits.max_header_bytes && parseHeader(connection.received.substr(0, end), parsed);
	connection.received.erase(0, end + 4);
	connection.state = Connection::State::Waiting;
	connection.since_ms = monotonicMs();
	connection.deadline_ms = connection.since_ms + ANSWER_TIMEOUT_MS;
	connection.keep_alive = well_formed && parsed.keep_alive && !parsed.has_body;
	connection.head_only = parsed.request.method == "HEAD";

	const Handler *handler = nullptr;
	HttpResponse refusal;
	if (!well_formed || parsed.has_body)
		refusal = plainResponse(400, "Bad Request");
	else if (parsed.request.method != "GET" && parsed.request.method != "HEAD")
		refusal = plainResponse(405, "Only GET and HEAD are served");
	else if (!(handler = findHandler(parsed.request.path)))
		refusal = notFoundResponse();
	if (refusal.status == 405)
		refusal.headers.emplace_back("Allow", "GET, HEAD");

	if (handler) {
		std::shared_ptr<Mailbox> mailbox = m_mailbox;
		const u64 id = connection.id;
		(*handler)(parsed.request, [mailbox, id](HttpResponse response) {
			mailbox->post(id, std::move(response));
		});
	} else {
		m_mailbox->post(connection.id, refusal);
	}
	deliverAnswers();
}

void HttpServer::deliverAnswers()
{
	std::vector<std::pair<u64, HttpResponse>> answers;
	{
		MutexAutoLock lock(m_mailbox->mutex);
		answers.swap(m_mailbox->answers);
	}
	for (auto &answer : answers) {
		auto found = m_connections.find(answer.first);
		if (found == m_connections.end() || found->second->state != Connection::State::Waiting)
			continue;
		Connection &connection = *found->second;
		connection.sending = formatResponse(answer.second, connection.head_only, connection.keep_alive);
		connection.sent = 0;
		connection.state = Connection::State::Writing;
		connection.since_ms = monotonicMs();
		connection.deadline_ms = connection.since_ms + (u64)m_limits.write_timeout_ms;
		writeTo(connection);
	}
}

void HttpServer::writeTo(Connection &connection)
{
	while (connection.sent < connection.sending.size()) {
		const ssize_t put = send(connection.fd, connection.sending.data() + connection.sent,
				connection.sending.size() - connection.sent, MSG_NOSIGNAL);
		if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		if (put <= 0) {
			closeConnection(connection.id);
			return;
		}
		connection.sent += (size_t)put;
	}
	if (!connection.keep_alive) {
		closeConnection(connection.id);
		return;
	}
	connection.sending.clear();
	connection.state = Connection::State::Reading;
	connection.since_ms = monotonicMs();
	connection.deadline_ms = connection.since_ms + (u64)m_limits.header_timeout_ms;
	// A request sent right behind the last one is already here.
	dispatch(connection);
}

void HttpServer::closeExpired(u64 now_ms)
{
	std::vector<u64> expired;
	for (const auto &entry : m_connections)
		if (entry.second->deadline_ms <= now_ms)
			expired.push_back(entry.first);
	for (u64 id : expired)
		closeConnection(id);
}

void HttpServer::closeConnection(u64 id)
{
	auto found = m_connections.find(id);
	if (found == m_connections.end())
		return;
	close(found->second->fd);
	auto count = m_per_address.find(found->second->peer);
	if (count != m_per_address.end() && --count->second == 0)
		m_per_address.erase(count);
	m_connections.erase(found);
}
