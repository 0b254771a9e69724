// The two modes of stonewickbot. Each returns the process exit status.
#pragma once

#include "botoptions.h"

// Exit statuses.
constexpr int BOT_EXIT_OK = 0;
// The server sent something wrong, or did not send what it should.
constexpr int BOT_EXIT_FAULT = 1;
constexpr int BOT_EXIT_USAGE = 2;

// One client joins, checks options.blocks blocks and prints a summary line.
int runCheck(const BotOptions &options, const Address &server);
// options.bots clients for options.duration seconds, then one line per figure.
int runBots(const BotOptions &options, const Address &server);
// One client sends options.command options.count times, each once the
// answer (the next chat message) to the last has come, and prints the
// round trips' median and 99th percentile beside the connection's own.
int runCommand(const BotOptions &options, const Address &server);
