// stonewickrelay: a UDP relay on 127.0.0.1 that spoils the link between one
// client and a server by a seeded plan (loss, duplicates, delays), for
// measuring how the server serves a bad link. It prints its port, relays
// for the given time and ends with how many datagrams it forwarded and
// dropped.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "lossyrelay.h"

namespace
{
const char *USAGE = "Usage: stonewickrelay --server HOST:PORT [--loss P] [--duplicate P]\n"
		    "                      [--delayed P] [--max-delay-ms MS] [--seed N]\n"
		    "                      [--duration S]\n";

bool parseNumber(const std::string &text, double low, double high, double &value)
{
	char *end = nullptr;
	value = std::strtod(text.c_str(), &end);
	return !text.empty() && *end == '\0' && value >= low && value <= high;
}

bool parseOptions(int argc, char *argv[], Address &server, LinkPlan &plan, double &duration)
{
	bool have_server = false;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string arg = argv[i], value = argv[i + 1];
		double number = 0;
		if (arg == "--server") {
			size_t colon = value.rfind(':');
			if (colon == std::string::npos ||
					!parseNumber(value.substr(colon + 1), 1, 65535, number))
				return false;
			server.setPort((u16)number);
			try {
				server.Resolve(value.substr(0, colon).c_str());
			} catch (ResolveError &) {
				return false;
			}
			have_server = true;
		} else if (arg == "--loss" && parseNumber(value, 0, 1, number)) {
			plan.loss = number;
		} else if (arg == "--duplicate" && parseNumber(value, 0, 1, number)) {
			plan.duplicate = number;
		} else if (arg == "--delayed" && parseNumber(value, 0, 1, number)) {
			plan.delayed = number;
		} else if (arg == "--max-delay-ms" && parseNumber(value, 0, 10000, number)) {
			plan.max_delay_ms = (int)number;
		} else if (arg == "--seed" && parseNumber(value, 0, 4e9, number)) {
			plan.seed = (unsigned)number;
		} else if (arg == "--duration" && parseNumber(value, 0, 1e6, number)) {
			duration = number;
		} else {
			return false;
		}
	}
	return have_server && argc % 2 == 1;
}
} // namespace

int main(int argc, char *argv[])
{
	sockets_init();
	Address server;
	LinkPlan plan;
	double duration = 60;
	if (!parseOptions(argc, argv, server, plan, duration)) {
		std::cerr << USAGE;
		return 2;
	}
	LossyRelay relay(server, plan);
	std::cout << "relaying 127.0.0.1:" << relay.port() << " to ";
	server.print(&std::cout);
	std::cout << std::endl;
	usleep((useconds_t)(duration * 1e6));
	std::cout << "forwarded " << relay.forwarded() << ", dropped " << relay.dropped()
		  << std::endl;
	return 0;
}
