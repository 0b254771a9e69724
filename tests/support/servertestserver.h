// A real server process for end-to-end tests: its own scratch directory
// with a configuration file, a map directory and a free UDP port on
// 127.0.0.1. It is stopped by its process id.
#pragma once

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "childprocess.h"
#include "freeport.h"

class TestServerProcess
{
public:
	// Settings are written into the configuration file; the port is chosen
	// here. Nothing runs until start().
	TestServerProcess(const std::string &binary, const std::map<std::string, std::string> &settings);
	// The server is started through launcher (a program and its leading
	// arguments, such as "ip netns exec <name>") instead of directly.
	TestServerProcess(const std::string &binary, const std::map<std::string, std::string> &settings,
			const std::vector<std::string> &launcher);
	~TestServerProcess();
	TestServerProcess(const TestServerProcess &) = delete;
	TestServerProcess &operator=(const TestServerProcess &) = delete;

	// Starts the server and waits until it listens. False when it did not
	// come up within the time limit. With input_pipe, its standard input is
	// a pipe fed through process().writeInput.
	bool start(bool input_pipe = false);
	// Sends signal_number (SIGTERM unless given), then waits for the end;
	// false when it did not end in time.
	bool stop(int signal_number = SIGTERM);
	// Ends the process with SIGKILL, as a crash or power loss would.
	void kill();

	unsigned short port() const { return m_port; }
	const std::string &mapDir() const { return m_map_dir; }
	// The debug file the server writes in its working directory.
	std::string debugFile() const { return m_base + "/run/debug.txt"; }
	ChildProcess &process() { return *m_process; }
	// Standard output and error of the current run.
	std::string output() const;
	// Polls the output until it holds text, at most timeout_ms.
	bool waitForOutput(const std::string &text, int timeout_ms) const;

private:
	std::string m_binary;
	std::vector<std::string> m_launcher;
	std::string m_base;
	std::string m_map_dir;
	std::string m_config;
	unsigned short m_port = 0;
	std::unique_ptr<ChildProcess> m_process;
};

