// stonewicklink: measures what a bad link costs the clients of a running
// server on 127.0.0.1, through relays that spoil the link by a seeded plan
// (each datagram lost with --loss, 5 % duplicated, 40 % delayed by up to
// 80 ms). Three measurements:
//
//   stonewicklink --port P --joins N [--pinging] [--loss L] [--at-once K]
//       N joins, each through its own relay with its own seed, K at a time:
//       how many had their peer id within 2 s, 5 s and 10 s. A join is a
//       client that announces itself once and then only listens, or with
//       --pinging a connection, which also pings every 5 s.
//   stonewicklink --port P --view --view-blocks B [--loss L] [--limit S]
//       One client through a relay: when it joined and when it held B
//       blocks (its whole view), or how many it held after S seconds.
//   stonewicklink --port P --silent N --view-blocks B [--limit S]
//       A first client loads its whole view (so the map is generated) and
//       leaves; then N joined clients that never acknowledge a block, then
//       one normal client: when the normal one held B blocks. No relay.
//       With N = 0 this is the normal client's baseline.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "gameclient.h"
#include "joinprobe.h"
#include "lossyrelay.h"

namespace
{
typedef std::chrono::steady_clock Clock;

struct LinkOptions {
	u16 port = 0;
	u32 joins = 0;
	bool pinging = false;
	u32 at_once = 20;
	bool view = false;
	bool silent_mode = false;
	u32 silent = 0;
	u32 view_blocks = 0;
	double loss = 0.0;
	double limit = 120.0;
	unsigned seed = 1;
};

const char *USAGE =
		"usage: stonewicklink --port P (--joins N [--pinging] [--at-once K] |\n"
		"                     --view --view-blocks B | --silent N --view-blocks B)\n"
		"                     [--loss L] [--limit S] [--seed N]\n";

bool parseOptions(int argc, char *argv[], LinkOptions &o)
{
	for (int i = 1; i < argc; i++) {
		const std::string name = argv[i];
		if (name == "--pinging" || name == "--view") {
			(name == "--view" ? o.view : o.pinging) = true;
			continue;
		}
		if (i + 1 >= argc)
			return false;
		const char *value = argv[++i];
		if (name == "--port")
			o.port = (u16)std::atoi(value);
		else if (name == "--joins")
			o.joins = (u32)std::atoi(value);
		else if (name == "--at-once")
			o.at_once = (u32)std::max(1, std::atoi(value));
		else if (name == "--silent") {
			o.silent = (u32)std::atoi(value);
			o.silent_mode = true;
		}
		else if (name == "--view-blocks")
			o.view_blocks = (u32)std::atoi(value);
		else if (name == "--loss")
			o.loss = std::atof(value);
		else if (name == "--limit")
			o.limit = std::atof(value);
		else if (name == "--seed")
			o.seed = (unsigned)std::atoi(value);
		else
			return false;
	}
	const int modes = (o.joins > 0) + o.view + o.silent_mode;
	return o.port != 0 && modes == 1 && (o.joins > 0 || o.view_blocks > 0);
}

double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// One join behind its own relay.
struct Joiner {
	Joiner(JoinProbe::Kind kind, const Address &server, const LinkPlan &plan)
		: relay(server, plan), probe(kind, Address(127, 0, 0, 1, relay.port()))
	{
	}
	LossyRelay relay;
	JoinProbe probe;
	// Seconds until it had its id; negative while it has none.
	double at = -1;
};

int runJoins(const LinkOptions &o, const Address &server)
{
	// Seconds until each join had its id; negative for none by 10 s.
	std::vector<double> times;
	std::vector<std::unique_ptr<Joiner>> finished;
	for (u32 first = 0; first < o.joins; first += o.at_once) {
		std::vector<std::unique_ptr<Joiner>> joiners;
		const u32 count = std::min(o.at_once, o.joins - first);
		const Clock::time_point start = Clock::now();
		for (u32 i = 0; i < count; i++)
			joiners.push_back(std::make_unique<Joiner>(
					o.pinging ? JoinProbe::CONNECTION : JoinProbe::ANNOUNCES_ONCE,
					server, LinkPlan::badLink(o.loss, o.seed + first + i)));
		u32 done = 0;
		while (done < count && secondsSince(start) < 10.0) {
			for (auto &joiner : joiners) {
				if (joiner->at >= 0)
					continue;
				joiner->probe.step(1);
				if (joiner->probe.hasId()) {
					joiner->at = secondsSince(start);
					done++;
				}
			}
		}
		for (auto &joiner : joiners)
			times.push_back(joiner->at);
		// Kept to the end, so that no later relay gets the port of one that
		// is still a peer of the server's.
		std::move(joiners.begin(), joiners.end(), std::back_inserter(finished));
	}
	auto within = [&times](double limit) {
		return std::count_if(times.begin(), times.end(),
				[limit](double t) { return t >= 0 && t <= limit; });
	};
	std::vector<double> got;
	for (double t : times)
		if (t >= 0)
			got.push_back(t);
	std::sort(got.begin(), got.end());
	std::cout << "joins: " << times.size() << (o.pinging ? " pinging" : " announcing once")
		  << ", loss " << o.loss << ": id within 2 s " << within(2.0) << ", within 5 s "
		  << within(5.0) << ", within 10 s " << within(10.0) << ", none "
		  << times.size() - got.size();
	if (!got.empty())
		std::cout << "; median " << got[got.size() / 2] << " s, slowest " << got.back()
			  << " s";
	std::cout << "\n";
	return 0;
}

// Steps client until it holds o.view_blocks blocks or o.limit seconds pass,
// stepping the others too; prints when it joined and what it got.
void watchView(const LinkOptions &o, GameClient &client,
		std::vector<std::unique_ptr<GameClient>> &others, const char *what)
{
	const Clock::time_point start = Clock::now();
	double joined_at = -1, full_at = -1;
	while (secondsSince(start) < o.limit && full_at < 0 && !client.dropped()) {
		client.step(5);
		for (auto &other : others)
			other->step(0);
		if (joined_at < 0 && client.joined())
			joined_at = secondsSince(start);
		if (client.blocks().size() >= o.view_blocks)
			full_at = secondsSince(start);
	}
	std::cout << what << ": joined at " << joined_at << " s, ";
	if (full_at >= 0)
		std::cout << "whole view (" << o.view_blocks << " blocks) at " << full_at << " s";
	else
		std::cout << client.blocks().size() << " of " << o.view_blocks << " blocks after "
			  << o.limit << " s";
	std::cout << ", faults " << client.faultCount() << "\n";
}

int runView(const LinkOptions &o, const Address &server)
{
	LossyRelay relay(server, LinkPlan::badLink(o.loss, o.seed));
	GameClient client("Faraway", 11);
	client.connect(Address(127, 0, 0, 1, relay.port()));
	std::vector<std::unique_ptr<GameClient>> none;
	const std::string what = "view through loss " + std::to_string(o.loss);
	watchView(o, client, none, what.c_str());
	std::cout << "relay: forwarded " << relay.forwarded() << ", dropped " << relay.dropped()
		  << "\n";
	client.disconnect();
	return 0;
}

int runSilent(const LinkOptions &o, const Address &server)
{
	std::vector<std::unique_ptr<GameClient>> silent;
	{
		GameClient first("First", 11);
		first.connect(server);
		watchView(o, first, silent, "first client, generating the map");
		first.disconnect();
		first.step(100);
	}
	for (u32 i = 0; i < o.silent; i++) {
		silent.push_back(std::make_unique<GameClient>("Silent" + std::to_string(i), 11));
		silent.back()->setAcknowledgeBlocks(false);
		silent.back()->connect(server);
	}
	const Clock::time_point start = Clock::now();
	auto all_joined = [&silent]() {
		for (auto &client : silent)
			if (!client->joined())
				return false;
		return true;
	};
	while (!all_joined() && secondsSince(start) < 30.0) {
		for (auto &client : silent)
			client->step(1);
	}
	GameClient client("Normal", 11);
	client.connect(server);
	const std::string what =
			"normal client beside " + std::to_string(o.silent) + " silent ones";
	watchView(o, client, silent, what.c_str());
	for (auto &other : silent)
		other->disconnect();
	client.disconnect();
	return 0;
}
} // namespace

int main(int argc, char *argv[])
{
	LinkOptions o;
	if (!parseOptions(argc, argv, o)) {
		std::cerr << USAGE;
		return 2;
	}
	sockets_init();
	const Address server(127, 0, 0, 1, o.port);
	if (o.joins > 0)
		return runJoins(o, server);
	if (o.view)
		return runView(o, server);
	return runSilent(o, server);
}
