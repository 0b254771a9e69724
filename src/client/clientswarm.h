// Many headless clients at once against one server, each on a thread of
// its own, reporting its position as a player does and now and then
// digging, placing and chatting. By default every bot walks a small circle
// of its own around the start; as a crowd they start on a grid and walk
// away, each in its own direction. Used for load tests by the stonewickbot
// tool and by the test suite.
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
	// Seconds from the first connect attempt to the join; from the join to
	// the first moment the bot held every block of its view (negative when
	// that never happened).
	f64 join_seconds = 0;
	f64 full_view_seconds = -1;
};

// The q-quantile (0..1) of samples in seconds, in milliseconds (1 is the
// largest); 0 without samples.
f64 quantileMs(std::vector<f32> samples, f64 q);

struct SwarmReport {
	f64 seconds = 0;
	std::vector<SwarmBotResult> bots;
	// Round-trip samples of every bot, in seconds.
	std::vector<f32> rtt_samples;

	u32 totalBlocks() const;
	u32 totalMessages() const;
	// Faults, plus bots that never joined or were dropped.
	u32 errors() const;
	u32 joined() const;
	u32 dropped() const;
	u32 neverJoined() const;
	// Of the bots that joined: the longest time to a full view, and how
	// many never reached one.
	f64 slowestFullViewSeconds() const;
	u32 withoutFullView() const;
	// The q-quantile (0..1) of the round-trip samples in milliseconds (1
	// is the largest); 0 without samples.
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
	// Nodes between the bots' starting points on a square grid around the
	// server's start position; 0: all start there.
	f64 spread = 0;
	// Nodes per second each bot walks in a straight line in a direction of
	// its own; 0: each walks its small circle instead.
	f64 walk = 0;
	// Seconds over which the bots' joins are spread evenly; 0: all at once.
	f64 ramp = 0;
	// A bot's view: the blocks within this many blocks (on every axis) of
	// the block it stands in.
	s16 view_distance = 2;
};

// Where bot index of count starts, relative to the server's start
// position, in nodes: on a square grid spread apart, centred on it.
v3f crowdStartOffset(unsigned index, unsigned count, f64 spread);

// Runs the bots against server for the duration (every loop bounded by it,
// plus a few seconds to say goodbye). progress, when given, is called from
// the calling thread about every three seconds with a one-line status.
SwarmReport runSwarm(const Address &server, const SwarmOptions &options,
		const std::function<void(const std::string &)> &progress = nullptr);
