// Many headless clients at once against one server, each on a thread of
// its own, walking its own circle, reporting its position as a player does
// and now and then digging, placing and chatting. Used for load tests by
// the stonewickbot tool and by the test suite.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "socket.h"

struct SwarmBotResult {
	std::string name;
	bool joined = false;
	bool dropped = false;
	u32 blocks = 0;
	u32 messages = 0;
	u32 faults = 0;
	// Of the faults, blocks whose only fault was a stale day-night flag.
	u32 day_night_flag_faults = 0;
	std::string first_fault;
};

struct SwarmReport {
	f64 seconds = 0;
	std::vector<SwarmBotResult> bots;
	// Round-trip samples of every bot, in seconds.
	std::vector<f32> rtt_samples;

	u32 totalBlocks() const;
	u32 totalMessages() const;
	// Faults, plus bots that never joined or were dropped.
	u32 errors() const;
	// The q-quantile (0..1) of the round-trip samples in milliseconds; 0
	// without samples.
	f64 rttMs(f64 q) const;
	// One line per figure.
	std::string figures() const;
};

struct SwarmOptions {
	unsigned bots = 1;
	f64 duration = 10.0;
	// Each bot is named prefix + its number.
	std::string name_prefix = "bot";
	u8 version = 11;
};

// Runs the bots against server for the duration (every loop bounded by it,
// plus a few seconds to say goodbye). progress, when given, is called from
// the calling thread about every three seconds with a one-line status.
SwarmReport runSwarm(const Address &server, const SwarmOptions &options,
		const std::function<void(const std::string &)> &progress = nullptr);
