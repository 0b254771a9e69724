// A Server object inside the test process, on a fresh map directory, for
// tests that drive its periodic work or its message handling directly.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "server.h"

// Fills the setting defaults, the material table and the socket layer once
// per process.
void prepareServerGlobals();

// The server's settings as the configuration's defaults with overrides
// (key to value) give them; a refused value fails the test.
ServerSettings serverSettingsWith(const std::map<std::string, std::string> &overrides);

// Nearly flat, water-free terrain without trees or ravines: the ground lies
// within a node of Y 10, and exactly at 10 in the origin column.
std::map<std::string, std::string> flatWorldSettings();

class InProcessServer
{
public:
	// A server of the default settings with overrides (see
	// serverSettingsWith).
	explicit InProcessServer(const std::map<std::string, std::string> &overrides = {});
	~InProcessServer();
	InProcessServer(const InProcessServer &) = delete;
	InProcessServer &operator=(const InProcessServer &) = delete;

	Server &server() { return *m_server; }
	const std::string &mapDir() const { return m_map_dir; }

	// Starts the server on a free port and, as the main loop would, hands
	// it 0.03 s every 30 ms from a thread of its own until destruction.
	// Returns the port.
	unsigned short startServing();
	// Starts the server on a free port and hands it no time at all: each
	// pass runs its block sending and nothing of the timed work (no
	// time-outs, no time of day, no 5-second restart of the block search),
	// so a test sees exactly what messages and wake-ups make the server
	// thread do. Returns the port.
	unsigned short startServingWithoutClock();

private:
	std::string m_base;
	std::string m_map_dir;
	std::unique_ptr<Server> m_server;
	std::atomic<bool> m_stepping{false};
	std::thread m_stepper;
};
