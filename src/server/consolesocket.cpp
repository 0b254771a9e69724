#include "consolesocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"
#include "utility.h"

namespace
{

// Connections served at once; more wait in the listen queue.
constexpr size_t CONNECTIONS_MAX = 32;
constexpr u32 LINE_TIME_LIMIT_MS = 10000;
// How long a reply may wait for a client that does not read it.
constexpr int REPLY_SEND_TIMEOUT_S = 5;

bool socketAddress(const std::string &path, sockaddr_un &address, std::string &error)
{
	std::memset(&address, 0, sizeof(address));
	address.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(address.sun_path)) {
		error = "the path \"" + path + "\" does not fit a Unix socket (at most " +
				std::to_string(sizeof(address.sun_path) - 1) + " bytes)";
		return false;
	}
	std::memcpy(address.sun_path, path.data(), path.size());
	return true;
}

std::string systemError(const std::string &what, const std::string &path)
{
	return what + " \"" + path + "\": " + strerror(errno);
}

// Makes way for a new socket at path: nothing there, or a socket nobody
// listens on (left by a crash), which is removed.
bool clearStaleSocket(const std::string &path, const sockaddr_un &address, std::string &error)
{
	struct stat status;
	if (lstat(path.c_str(), &status) != 0)
		return true;
	if (!S_ISSOCK(status.st_mode)) {
		error = "\"" + path + "\" exists and is not a socket";
		return false;
	}
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe < 0) {
		error = systemError("cannot check", path);
		return false;
	}
	const bool live = connect(probe, (const sockaddr *)&address, sizeof(address)) == 0;
	const int connect_errno = errno;
	close(probe);
	if (live) {
		error = "another server listens on \"" + path + "\"";
		return false;
	}
	if (connect_errno != ECONNREFUSED) {
		errno = connect_errno;
		error = systemError("cannot check", path);
		return false;
	}
	if (unlink(path.c_str()) != 0) {
		error = systemError("cannot remove the stale socket", path);
		return false;
	}
	return true;
}

} // namespace

/*
	ConsoleSocket
*/

ConsoleSocket::~ConsoleSocket()
{
	if (m_fd < 0)
		return;
	close(m_fd);
	struct stat status;
	if (lstat(m_path.c_str(), &status) == 0 && status.st_dev == m_device &&
			status.st_ino == m_inode)
		unlink(m_path.c_str());
}

bool ConsoleSocket::open(const std::string &path, std::string &error)
{
	sockaddr_un address;
	if (!socketAddress(path, address, error) || !clearStaleSocket(path, address, error))
		return false;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		error = systemError("cannot make a socket for", path);
		return false;
	}
	// The file is made with what the umask leaves of 0777: never more than
	// 0660, whatever umask the server was started with. The server has no
	// other thread yet that could make a file meanwhile.
	const mode_t umask_before = umask(0117);
	const bool bound = bind(fd, (const sockaddr *)&address, sizeof(address)) == 0;
	umask(umask_before);
	if (!bound) {
		error = systemError("cannot listen on", path);
		close(fd);
		return false;
	}
	struct stat status;
	if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &status) != 0 ||
			listen(fd, 16) != 0) {
		error = systemError("cannot listen on", path);
		close(fd);
		unlink(path.c_str());
		return false;
	}
	m_path = path;
	m_fd = fd;
	m_device = status.st_dev;
	m_inode = status.st_ino;
	return true;
}

/*
	ConsoleSocketServer
*/

struct ConsoleSocketServer::Connection {
	// -1 once the client has gone.
	int fd;
	std::string line;
	u32 started_ms;
};

ConsoleSocketServer::ConsoleSocketServer(const ConsoleSocket &socket, Execute execute)
	: m_listen_fd(socket.fd()), m_execute(std::move(execute))
{
	m_thread = std::thread([this] { run(); });
}

ConsoleSocketServer::~ConsoleSocketServer()
{
	m_running = false;
	m_thread.join();
}

void ConsoleSocketServer::run()
{
	std::vector<Connection> connections;
	while (m_running) {
		std::vector<pollfd> watched;
		if (connections.size() < CONNECTIONS_MAX)
			watched.push_back({m_listen_fd, POLLIN, 0});
		for (const Connection &connection : connections)
			watched.push_back({connection.fd, POLLIN, 0});
		if (poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR)
			break;
		if (connections.size() < CONNECTIONS_MAX && (watched[0].revents & POLLIN)) {
			int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
			if (fd >= 0)
				connections.push_back(Connection{fd, "", getTimeMs()});
		}
		for (size_t i = 0; i < connections.size();) {
			Connection &connection = connections[i];
			const bool ready = readLine(connection);
			const bool late = getTimeMs() - connection.started_ms > LINE_TIME_LIMIT_MS;
			if (!ready && !late && connection.fd >= 0) {
				i++;
				continue;
			}
			if (ready && m_running)
				answer(connection);
			if (connection.fd >= 0)
				close(connection.fd);
			connections.erase(connections.begin() + i);
		}
	}
	for (Connection &connection : connections)
		close(connection.fd);
}

bool ConsoleSocketServer::readLine(Connection &connection)
{
	char chunk[1024];
	for (;;) {
		const ssize_t received = recv(connection.fd, chunk, sizeof(chunk), 0);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return false;
			close(connection.fd);
			connection.fd = -1;
			return false;
		}
		if (received == 0) {
			if (!connection.line.empty())
				return true;
			close(connection.fd);
			connection.fd = -1;
			return false;
		}
		const char *end = (const char *)memchr(chunk, '\n', (size_t)received);
		connection.line.append(chunk, end ? (size_t)(end - chunk) : (size_t)received);
		if (end != nullptr && !connection.line.empty() && connection.line.back() == '\r')
			connection.line.pop_back();
		// One byte past the limit is enough to refuse the line (two while a
		// "\r" may still be followed by its "\n").
		if (end != nullptr || connection.line.size() > CONSOLE_LINE_MAX + 1) {
			if (connection.line.size() > CONSOLE_LINE_MAX)
				connection.line.resize(CONSOLE_LINE_MAX + 1);
			return true;
		}
	}
}

void ConsoleSocketServer::answer(Connection &connection)
{
	const std::string reply = m_execute(connection.line);
	// The reply goes out whole unless the client stops reading it.
	const int flags = fcntl(connection.fd, F_GETFL);
	fcntl(connection.fd, F_SETFL, flags & ~O_NONBLOCK);
	timeval timeout{REPLY_SEND_TIMEOUT_S, 0};
	setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	size_t sent = 0;
	while (sent < reply.size()) {
		const ssize_t written = send(connection.fd, reply.data() + sent, reply.size() - sent,
				MSG_NOSIGNAL);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			break;
		sent += (size_t)written;
	}
}
