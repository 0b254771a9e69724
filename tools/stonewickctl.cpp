// stonewickctl: sends one console command to a running server over its
// console socket (the setting console_socket) and prints the reply.
//
//   stonewickctl [--socket PATH] <command> [args...]
//
// The words are joined by single spaces into one line. Exit status: 0 when
// the server replied (whatever the reply says), 1 when no server could be
// reached, 2 for a command line it cannot use.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace
{

// Where the packaged service's console listens.
const char *const DEFAULT_SOCKET = "/run/stonewick/console.sock";

void printUsage(std::ostream &os)
{
	os << "Usage: stonewickctl [--socket PATH] <command> [args...]\n"
	      "Sends one console command to a running Stonewick server and prints its reply.\n"
	      "  --socket PATH  the server's console_socket (default "
	   << DEFAULT_SOCKET
	   << ")\n"
	      "Commands are those of the server console; \"stonewickctl help\" lists them.\n";
}

int connectTo(const std::string &path)
{
	sockaddr_un address;
	std::memset(&address, 0, sizeof(address));
	address.sun_family = AF_UNIX;
	if (path.size() >= sizeof(address.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::memcpy(address.sun_path, path.data(), path.size());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (const sockaddr *)&address, sizeof(address)) != 0) {
		const int connect_errno = errno;
		close(fd);
		errno = connect_errno;
		return -1;
	}
	return fd;
}

void explainUnreachable(const std::string &path, int error)
{
	std::cerr << "stonewickctl: cannot reach the server at " << path << ": " << strerror(error);
	if (error == ENOENT || error == ECONNREFUSED)
		std::cerr << " (is the server running, with console_socket = " << path << "?)";
	else if (error == EACCES)
		std::cerr << " (run it as root, or as a member of the socket's group)";
	std::cerr << std::endl;
}

bool sendAll(int fd, const std::string &bytes)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
		const ssize_t written = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		sent += (size_t)written;
	}
	return true;
}

} // namespace

int main(int argc, char *argv[])
{
	std::string path = DEFAULT_SOCKET;
	int first_word = 1;
	if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
		printUsage(std::cout);
		return 0;
	}
	if (argc > 1 && std::strcmp(argv[1], "--socket") == 0) {
		if (argc < 3) {
			printUsage(std::cerr);
			return 2;
		}
		path = argv[2];
		first_word = 3;
	}
	if (first_word >= argc) {
		printUsage(std::cerr);
		return 2;
	}
	std::string line;
	for (int i = first_word; i < argc; i++)
		line += (i > first_word ? " " : "") + std::string(argv[i]);
	if (line.find('\n') != std::string::npos) {
		std::cerr << "stonewickctl: a command is one line; it cannot hold a line end" << std::endl;
		return 2;
	}

	int fd = connectTo(path);
	if (fd < 0) {
		explainUnreachable(path, errno);
		return 1;
	}
	if (!sendAll(fd, line + "\n")) {
		std::cerr << "stonewickctl: the server at " << path
			  << " closed the connection: " << strerror(errno) << std::endl;
		close(fd);
		return 1;
	}
	shutdown(fd, SHUT_WR);
	char chunk[4096];
	for (;;) {
		const ssize_t received = recv(fd, chunk, sizeof(chunk), 0);
		if (received < 0 && errno == EINTR)
			continue;
		if (received < 0) {
			std::cerr << "stonewickctl: reading the reply failed: " << strerror(errno)
				  << std::endl;
			close(fd);
			return 1;
		}
		if (received == 0)
			break;
		std::cout.write(chunk, received);
	}
	close(fd);
	std::cout.flush();
	return 0;
}
