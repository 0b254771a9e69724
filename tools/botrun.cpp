#include "botrun.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <vector>

#include "clientswarm.h"
#include "gameclient.h"

int runCheck(const BotOptions &options, const Address &server)
{
	typedef std::chrono::steady_clock Clock;
	const Clock::time_point start = Clock::now();
	const Clock::time_point deadline =
			start + std::chrono::milliseconds((long long)(options.timeout * 1000));
	GameClient client(options.name, options.version);
	client.connect(server);
	while (Clock::now() < deadline && client.firstFault().empty() && !client.dropped() &&
			client.stats().blocks_received < options.blocks)
		client.step(20);
	client.disconnect();

	f64 seconds = std::chrono::duration<f64>(Clock::now() - start).count();
	std::string fault = client.firstFault();
	if (fault.empty() && client.dropped())
		fault = "the server dropped the client";
	if (fault.empty() && !client.joined())
		fault = "no answer to the join request within the time-out";
	if (fault.empty() && client.stats().blocks_received < options.blocks)
		fault = "only " + std::to_string(client.stats().blocks_received) + " of " +
			std::to_string(options.blocks) + " blocks arrived within the time-out";
	if (!fault.empty()) {
		std::cout << "FAULT: " << fault << std::endl;
		return BOT_EXIT_FAULT;
	}
	std::cout << "OK: joined as " << options.name << " in version "
		  << (u32)client.deployedVersion() << ", " << client.stats().blocks_received
		  << " blocks checked, " << client.stats().messages_received << " messages in "
		  << seconds << " s" << std::endl;
	return BOT_EXIT_OK;
}

int runBots(const BotOptions &options, const Address &server)
{
	SwarmOptions swarm;
	swarm.bots = options.bots;
	swarm.duration = options.duration;
	swarm.name_prefix = options.name.substr(0, 14);
	swarm.version = options.version;
	swarm.spread = options.spread;
	swarm.walk = options.walk;
	swarm.ramp = options.ramp;
	std::function<void(const std::string &)> progress;
	if (isatty(STDERR_FILENO))
		progress = [](const std::string &line) { std::cerr << line << std::endl; };
	SwarmReport report = runSwarm(server, swarm, progress);
	std::cout << report.figures();
	for (const SwarmBotResult &bot : report.bots) {
		if (!bot.first_fault.empty())
			std::cout << bot.name << ": first fault: " << bot.first_fault << std::endl;
		else if (!bot.joined)
			std::cout << bot.name << ": never joined" << std::endl;
		else if (bot.dropped)
			std::cout << bot.name << ": dropped by the server" << std::endl;
	}
	return report.errors() == 0 ? BOT_EXIT_OK : BOT_EXIT_FAULT;
}

int runCommand(const BotOptions &options, const Address &server)
{
	typedef std::chrono::steady_clock Clock;
	const Clock::time_point deadline =
			Clock::now() + std::chrono::milliseconds((long long)(options.timeout * 1000));
	GameClient client(options.name, options.version);
	client.connect(server);
	while (Clock::now() < deadline && !client.joined() && !client.dropped())
		client.step(20);
	// The join's own chat lines come in first.
	for (Clock::time_point settled = Clock::now() + std::chrono::milliseconds(500);
			Clock::now() < settled && Clock::now() < deadline;)
		client.step(20);
	std::vector<f32> round_trips;
	while (round_trips.size() < options.count && Clock::now() < deadline && client.joined() &&
			!client.dropped()) {
		const size_t answers_before = client.chat().size();
		const Clock::time_point sent = Clock::now();
		client.sendChat(narrow_to_wide(options.command));
		while (client.chat().size() == answers_before && Clock::now() < deadline &&
				!client.dropped())
			client.step(1);
		if (client.chat().size() == answers_before)
			break;
		round_trips.push_back(std::chrono::duration<f32>(Clock::now() - sent).count());
		client.sampleRtt();
	}
	client.disconnect();
	if (round_trips.size() < options.count) {
		std::cout << "FAULT: " << round_trips.size() << " of " << options.count
			  << " answers to " << options.command << " arrived within the time-out"
			  << std::endl;
		return BOT_EXIT_FAULT;
	}
	std::cout << "OK: " << options.command << " answered " << round_trips.size()
		  << " times: round trip median " << quantileMs(round_trips, 0.5) << " ms, p99 "
		  << quantileMs(round_trips, 0.99) << " ms; the connection's round trip median "
		  << quantileMs(client.stats().rtt_samples, 0.5) << " ms"
		  << std::endl;
	return BOT_EXIT_OK;
}
