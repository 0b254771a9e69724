// The command line of stonewickbot.
#pragma once

#include <string>

#include "socket.h"

struct BotOptions {
	std::string host;
	u16 port = 0;
	std::string name = "stonewickbot";
	u8 version = 11;
	// --check: one client that checks what it receives.
	bool check = false;
	// Blocks a check waits for before it passes.
	unsigned blocks = 10;
	// --bots: clients at once, for duration seconds.
	unsigned bots = 0;
	double duration = 10.0;
	// --spread D: starting points D nodes apart on a grid (0: one place).
	double spread = 0;
	// --walk SPEED: each bot walks away at SPEED nodes per second.
	double walk = 0;
	// --ramp S: the joins spread over S seconds.
	double ramp = 0;
	// --command: one client sends this chat line count times, each once the
	// answer to the last has come, and reports the round trips.
	std::string command;
	unsigned count = 100;
	// Seconds a check, a join or the commands may take.
	double timeout = 30.0;
	// --help: print the usage and do nothing else.
	bool help = false;
};

// Parses argv. Returns false with the reason in error. With --help among
// the arguments before any fault, true with help set and nothing else
// required.
bool parseBotOptions(int argc, char *argv[], BotOptions &options, std::string &error);

// The usage text.
std::string botUsage();
