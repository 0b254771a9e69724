/*
 * Runs the server binary as a child process and watches it through its captured output. The
 * constructor prepares a temporary directory with the configuration file; start() launches the
 * child and takes a line in its output as the sign that it listens. stop() and kill() end the
 * child but keep its object, so output() can still be read until the next start() replaces it.
 */
#include "servertestserver.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

TestServerProcess::TestServerProcess(const std::string &binary,
		const std::map<std::string, std::string> &settings)
	: m_binary(binary)
{
	m_base = makeTempDir("stonewick-server");
	m_map_dir = m_base + "/map";
	m_config = m_base + "/test.conf";
	std::ofstream conf(m_config);
	for (const auto &setting : settings)
		conf << setting.first << " = " << setting.second << "\n";
}

TestServerProcess::TestServerProcess(const std::string &binary,
		const std::map<std::string, std::string> &settings,
		const std::vector<std::string> &launcher)
	: TestServerProcess(binary, settings)
{
	m_launcher = launcher;
}

TestServerProcess::~TestServerProcess()
{
	// The child object goes first, since its run directory lies inside the tree removed next.
	m_process.reset();
	if (!m_base.empty())
		std::system(("rm -rf '" + m_base + "'").c_str());
}

bool TestServerProcess::start(bool input_pipe)
{
	// Another program may take the port between the look-up and the bind:
	// then the server ends at once and the next port is tried.
	for (int attempt = 0; attempt < 5; attempt++) {
		m_port = findFreeUdpPort();
		std::vector<std::string> args{"--config", m_config, "--port",
				std::to_string(m_port), "--map-dir", m_map_dir};
		std::string program = m_binary;
		if (!m_launcher.empty()) {
			// Both inserts go to the front, the binary first, so the final order is launcher
			// arguments, binary, server options.
			args.insert(args.begin(), m_binary);
			args.insert(args.begin(), m_launcher.begin() + 1, m_launcher.end());
			program = m_launcher[0];
		}
		m_process = std::make_unique<ChildProcess>(program, args, m_base + "/run", input_pipe);
		const std::string started = "Server started on port " + std::to_string(m_port);
		if (waitForOutput(started, 20000))
			return true;
		m_process.reset();
	}
	return false;
}

bool TestServerProcess::stop(int signal_number)
{
	if (!m_process)
		return true;
	m_process->signal(signal_number);
	return m_process->wait(30000);
}

void TestServerProcess::kill()
{
	if (!m_process)
		return;
	m_process->signal(SIGKILL);
	m_process->wait(10000);
}

std::string TestServerProcess::output() const
{
	if (!m_process)
		return "";
	return m_process->stdoutText() + m_process->stderrText();
}

bool TestServerProcess::waitForOutput(const std::string &text, int timeout_ms) const
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (output().find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// One last look: text that came during the final sleep still counts, and a timeout_ms of 0
	// checks once.
	return output().find(text) != std::string::npos;
}
