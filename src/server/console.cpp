#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>

#include "debug.h"
#include "server.h"

/*
	Reading a line
*/

static bool isControlCharacter(unsigned char c)
{
	// The unsigned type matters: bytes above 0x7f, as in UTF-8 text, pass here, while as negative
	// chars they would count as below 0x20. A tab is refused.
	return c < 0x20 || c == 0x7f;
}

static std::string withoutTrailingBlanks(const std::string &text)
{
	size_t end = text.find_last_not_of(' ');
	return end == std::string::npos ? "" : text.substr(0, end + 1);
}

ConsoleCommand parseConsoleLine(const std::string &line)
{
	ConsoleCommand command;
	if (line.size() > CONSOLE_LINE_MAX) {
		command.kind = ConsoleCommand::REFUSED;
		return command;
	}
	for (unsigned char c : line) {
		if (isControlCharacter(c)) {
			command.kind = ConsoleCommand::REFUSED;
			return command;
		}
	}
	const size_t word_start = line.find_first_not_of(' ');
	if (word_start == std::string::npos)
		return command;
	if (line[word_start] == '/') {
		command.kind = ConsoleCommand::PLUGIN_COMMAND;
		command.argument = withoutTrailingBlanks(line.substr(word_start));
		return command;
	}
	const size_t word_end = std::min(line.find(' ', word_start), line.size());
	const std::string word = line.substr(word_start, word_end - word_start);
	const size_t rest_start = line.find_first_not_of(' ', word_end);
	const std::string rest =
			rest_start == std::string::npos ? "" : withoutTrailingBlanks(line.substr(rest_start));

	static const struct {
		const char *word;
		ConsoleCommand::Kind kind;
	} commands[] = {
		{"help", ConsoleCommand::HELP},   {"status", ConsoleCommand::STATUS},
		{"players", ConsoleCommand::PLAYERS}, {"say", ConsoleCommand::SAY},
		{"save", ConsoleCommand::SAVE},   {"stop", ConsoleCommand::STOP},
		{"kick", ConsoleCommand::KICK},   {"ban", ConsoleCommand::BAN},
		{"unban", ConsoleCommand::UNBAN}, {"bans", ConsoleCommand::BANS},
		{"plugins", ConsoleCommand::PLUGINS},
	};
	for (const auto &known : commands) {
		if (word == known.word) {
			command.kind = known.kind;
			command.argument = rest;
			return command;
		}
	}
	command.kind = ConsoleCommand::UNKNOWN;
	command.argument = word;
	return command;
}

/*
	Carrying commands out
*/

static const char *HELP_TEXT =
	"help: lists the commands\n"
	"status: uptime, players, peers, loaded sectors and blocks, emerge queue, time of day\n"
	"players: one line per connected player\n"
	"say <text>: sends the text to every joined player\n"
	"save: saves the changed map now\n"
	"stop: stops the server in order and saves the map\n"
	"kick <name>: disconnects the player of that name\n"
	"ban <name or address>: refuses that name (or IPv4 or IPv6 address) from now on and drops its players\n"
	"unban <name or address>: lifts that ban\n"
	"bans: lists the bans\n"
	"plugins: lists the plugins and their state; plugins reload: loads them again\n"
	"/<command> [text]: runs a plugin's chat command as the console\n";

ServerConsole::ServerConsole(Server &server, int input_fd, std::function<void()> stop)
	: m_server(server), m_input_fd(input_fd), m_stop(std::move(stop))
{
}

ServerConsole::~ServerConsole()
{
	// Must come before the join: the thread notices it after at most one wait of about 100 ms,
	// where otherwise the join would last until the input ends. A console that was never started
	// has no thread to join.
	m_running = false;
	if (m_thread.joinable())
		m_thread.join();
}

void ServerConsole::start()
{
	// A server started in the background of an interactive shell must not
	// be stopped for reading its terminal: the read fails instead, and the
	// console waits until the server is brought to the foreground.
	signal(SIGTTIN, SIG_IGN);
	// Set before the thread exists, since waitForInput() returns false at once while it is unset
	// and run() would end.
	m_running = true;
	m_thread = std::thread([this] { run(); });
}

std::string ServerConsole::execute(const std::string &line)
{
	const ConsoleCommand command = parseConsoleLine(line);
	switch (command.kind) {
	case ConsoleCommand::EMPTY:
		return "";
	case ConsoleCommand::HELP:
		return HELP_TEXT;
	case ConsoleCommand::STATUS:
		return status();
	case ConsoleCommand::PLAYERS:
		return players();
	case ConsoleCommand::SAY:
		return say(command.argument);
	case ConsoleCommand::SAVE:
		return save();
	case ConsoleCommand::STOP:
		m_running = false;
		m_stop();
		return "";
	case ConsoleCommand::KICK:
		return kick(command.argument);
	case ConsoleCommand::BAN:
		return ban(command.argument);
	case ConsoleCommand::UNBAN:
		return unban(command.argument);
	case ConsoleCommand::BANS:
		return bans();
	case ConsoleCommand::PLUGINS:
		return plugins(command.argument);
	case ConsoleCommand::PLUGIN_COMMAND:
		return pluginCommand(command.argument);
	case ConsoleCommand::UNKNOWN:
		return "Unknown command: " + command.argument + " (try help)\n";
	case ConsoleCommand::REFUSED:
		break;
	}
	return "Refused: bad console line\n";
}

std::string ServerConsole::status()
{
	const ServerStatus s = m_server.getStatus();
	std::ostringstream os;
	os << "Status: uptime=" << (u32)s.uptime_seconds << " players=" << s.players
	   << " peers=" << s.peers << " sectors=" << s.sectors_loaded
	   << " blocks=" << s.blocks_loaded << " emerge_queue=" << s.emerge_queue_length
	   << " time_of_day=" << s.time_of_day << "\n";
	return os.str();
}

std::string ServerConsole::players()
{
	std::ostringstream os;
	for (const PlayerInfo &info : m_server.getPlayerInfo())
		info.printLine(&os);
	return os.str();
}

std::string ServerConsole::say(const std::string &text)
{
	if (text.empty())
		return "Usage: say <text>\n";
	m_server.sendServerChat(chatTextOf(text));
	return "Said: " + text + "\n";
}

std::string ServerConsole::save()
{
	const Server::MapSaveOutcome outcome = m_server.saveChangedMap();
	if (!outcome.saved)
		return "Save failed: " + outcome.error + "\n";
	if (!outcome.written.any())
		return "Nothing to save: nothing changed since the last save.\n";
	return "Saved.\n";
}

std::string ServerConsole::kick(const std::string &name)
{
	if (name.empty())
		return "Usage: kick <name>\n";
	if (!m_server.kickPlayer(name))
		return "No player named " + name + ".\n";
	return "Kicked " + name + ".\n";
}

std::string ServerConsole::ban(const std::string &entry)
{
	if (entry.empty())
		return "Usage: ban <name or address>\n";
	std::string error;
	if (!m_server.ban(entry, error))
		return "Banned " + entry + ", until the server stops only: " + error + "\n";
	return "Banned " + entry + ".\n";
}

std::string ServerConsole::unban(const std::string &entry)
{
	if (entry.empty())
		return "Usage: unban <name or address>\n";
	std::string error;
	if (m_server.unban(entry, error))
		return "Unbanned " + entry + ".\n";
	if (error.empty())
		return "No ban for " + entry + ".\n";
	return "Unbanned " + entry + ", until the server stops only: " + error + "\n";
}

std::string ServerConsole::bans()
{
	std::string reply;
	for (const std::string &entry : m_server.bans())
		reply += "Banned: " + entry + "\n";
	return reply;
}

std::string ServerConsole::plugins(const std::string &argument)
{
	if (argument.empty())
		return m_server.pluginListing();
	if (argument == "reload")
		return m_server.reloadPlugins();
	return "Usage: plugins [reload]\n";
}

std::string ServerConsole::pluginCommand(const std::string &line)
{
	std::string reply;
	if (!m_server.runPluginCommand(line, reply))
		return "No plugin command: " + line.substr(0, line.find(' ')) + "\n";
	if (!reply.empty() && reply.back() != '\n')
		reply += "\n";
	return reply;
}

/*
	The reading thread
*/

void ServerConsole::reply(const std::string &text)
{
	if (text.empty())
		return;
	std::cout << text << std::flush;
	dstream_no_stderr << text;
}

bool ServerConsole::waitForInput()
{
	while (m_running) {
		pollfd input = {m_input_fd, POLLIN, 0};
		// The timeout bounds how long a cleared m_running goes unnoticed. A positive result can
		// also mean a hangup or an error, which the read that follows then reports.
		const int ready = poll(&input, 1, 100);
		if (ready > 0)
			return true;
		if (ready < 0 && errno != EINTR)
			return false;
	}
	return false;
}

void ServerConsole::waitWhileInBackground()
{
	// Sleeps in tenths of a second, so that the destructor need not wait out the whole second.
	for (int slept_ms = 0; slept_ms < 1000 && m_running; slept_ms += 100)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void ServerConsole::run()
{
	// A line is kept up to one byte past the limit, so that a longer one
	// is still refused as a whole.
	std::string line;
	bool cut = false;
	auto finishLine = [&]() {
		// The one spare byte leaves room for the '\r' of a "\r\n" line end: 1000 bytes of text
		// plus '\r' make 1001, and are back at the limit once it is removed.
		if (!cut && !line.empty() && line.back() == '\r')
			line.pop_back();
		reply(cut ? "Refused: bad console line\n" : execute(line));
		line.clear();
		cut = false;
	};
	char chunk[4096];
	while (waitForInput()) {
		const ssize_t received = read(m_input_fd, chunk, sizeof(chunk));
		if (received < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		// With SIGTTIN ignored, a background read of a terminal fails with EIO. On anything but a
		// terminal EIO is a real error and closes the console below.
		if (received < 0 && errno == EIO && isatty(m_input_fd)) {
			waitWhileInBackground();
			continue;
		}
		if (received <= 0) {
			// A last line without a line end is still carried out. If it was stop, m_running is
			// now false and the closing notice is left out.
			if (!line.empty() || cut)
				finishLine();
			if (m_running)
				reply("Console closed (end of input); the server goes on.\n");
			return;
		}
		for (ssize_t i = 0; i < received && m_running; i++) {
			if (chunk[i] == '\n')
				finishLine();
			else if (line.size() <= CONSOLE_LINE_MAX)
				line += chunk[i];
			else
				cut = true;
		}
	}
}
