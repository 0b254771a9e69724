// The operator's console on a Unix stream socket, for a server whose
// standard input is no terminal (a system service): each connection sends
// one command line and reads the reply the standard-input console would
// print; then the server closes it. Several connections may be open at
// once; their lines are carried out one after another.
//
// The socket file is made with mode 0660, so that only its owner and group
// may connect; one that a crashed server left behind is replaced, one that
// another live server listens on is never taken over; the file is removed
// when the ConsoleSocket goes.
//
// A connection's line ends at its first "\n" (a "\r" before it is left out)
// or where the client stops sending. A line longer than CONSOLE_LINE_MAX
// bytes is refused as a whole, as the console refuses it; a connection
// that sends no whole line within ten seconds is closed without a reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The socket file and its listening descriptor.
class ConsoleSocket
{
public:
	ConsoleSocket() = default;
	// Closes the socket and removes its file (unless another file has
	// taken its place since).
	~ConsoleSocket();
	ConsoleSocket(const ConsoleSocket &) = delete;
	ConsoleSocket &operator=(const ConsoleSocket &) = delete;

	// Listens at path. False, with a message in error, when a live server
	// listens there already, when path names something other than a socket,
	// or when the system refuses.
	bool open(const std::string &path, std::string &error);
	int fd() const { return m_fd; }

private:
	std::string m_path;
	int m_fd = -1;
	// The socket file as made, to tell it from one made later.
	dev_t m_device = 0;
	ino_t m_inode = 0;
};

// Serves the connections of an open ConsoleSocket on a thread of its own,
// from construction until destruction.
class ConsoleSocketServer
{
public:
	// Carries out one line and returns its reply (ServerConsole::execute).
	using Execute = std::function<std::string(const std::string &line)>;

	ConsoleSocketServer(const ConsoleSocket &socket, Execute execute);
	// Stops serving (a connection being answered is finished first).
	~ConsoleSocketServer();
	ConsoleSocketServer(const ConsoleSocketServer &) = delete;
	ConsoleSocketServer &operator=(const ConsoleSocketServer &) = delete;

private:
	struct Connection;
	void run();
	// Reads what connection has sent; true once its line is complete.
	bool readLine(Connection &connection);
	void answer(Connection &connection);

	int m_listen_fd;
	Execute m_execute;
	std::atomic<bool> m_running{true};
	std::thread m_thread;
};
