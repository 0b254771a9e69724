#include "botrun.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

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
