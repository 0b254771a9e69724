// The operator's console: while its input is open, one command per line
// (help, status, players, say, save, stop, kick, ban, unban, bans,
// plugins, and a plugin's chat command written as "/command ..."), read on
// a thread of its
// own; the commands work through the server's public calls, which take the
// server's usual locks. Every reply goes to standard output and to the
// debug file. End of input closes the console; the server goes on.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

class Server;

// Longest console line accepted, without its line end.
static const size_t CONSOLE_LINE_MAX = 1000;

// One console line, read but not yet carried out.
struct ConsoleCommand {
	enum Kind {
		EMPTY, HELP, STATUS, PLAYERS, SAY, SAVE, STOP, KICK, BAN, UNBAN, BANS, PLUGINS,
		PLUGIN_COMMAND, UNKNOWN, REFUSED
	};
	Kind kind = EMPTY;
	// The text after the command word and the blanks that follow it (for
	// say, kick, ban, unban and plugins), the whole line from its "/" (for
	// a plugin's command), or the first word of an unknown command.
	std::string argument;
};

// Reads one line without its line end. Lines longer than CONSOLE_LINE_MAX
// bytes or holding a control character (below 0x20, or 0x7f) are REFUSED;
// a line of blanks only is EMPTY.
ConsoleCommand parseConsoleLine(const std::string &line);

class ServerConsole
{
public:
	// Reads commands from input_fd for server; stop is called for the stop
	// command and must only ask for the orderly stop (the owner then
	// destroys the console before the server). Nothing runs until start().
	ServerConsole(Server &server, int input_fd, std::function<void()> stop);
	// Ends the reading thread and waits for it.
	~ServerConsole();
	ServerConsole(const ServerConsole &) = delete;
	ServerConsole &operator=(const ServerConsole &) = delete;

	// Starts the reading thread. SIGTTIN is ignored from here on, so that
	// a server in the background of a shell is not stopped by the read.
	void start();

	// Carries out one line and returns its reply lines, each ending in a
	// line end ("" for none). Any thread; the console's thread uses it.
	std::string execute(const std::string &line);

private:
	void run();
	// Waits for input while the console runs; false at its end.
	bool waitForInput();
	// A terminal refuses reads while the process is in the background:
	// look again a second later.
	void waitWhileInBackground();
	void reply(const std::string &text);

	std::string status();
	std::string players();
	std::string say(const std::string &text);
	std::string save();
	std::string kick(const std::string &name);
	std::string ban(const std::string &entry);
	std::string unban(const std::string &entry);
	std::string bans();
	std::string plugins(const std::string &argument);
	std::string pluginCommand(const std::string &line);

	Server &m_server;
	int m_input_fd;
	std::function<void()> m_stop;
	std::atomic<bool> m_running{false};
	std::thread m_thread;
};
