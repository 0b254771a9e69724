#include "botoptions.h"

#include <cstdlib>

namespace
{
// Whole decimal text within [low, high].
bool parseNumber(const std::string &text, double low, double high, double &value)
{
	if (text.empty())
		return false;
	char *end = nullptr;
	value = std::strtod(text.c_str(), &end);
	return end != nullptr && *end == '\0' && value >= low && value <= high;
}
} // namespace

std::string botUsage()
{
	return "Usage: stonewickbot --connect HOST:PORT [--name NAME] [--version N]\n"
	       "                    (--check [--blocks N] |\n"
	       "                     --bots N [--duration S] [--spread D] [--walk SPEED] [--ramp S] |\n"
	       "                     --command TEXT [--count N])\n"
	       "                    [--timeout S]\n"
	       "       stonewickbot --help\n";
}

bool parseBotOptions(int argc, char *argv[], BotOptions &options, std::string &error)
{
	bool have_connect = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (arg == "--help") {
			options.help = true;
			return true;
		}
		if (arg == "--check") {
			options.check = true;
			continue;
		}
		if (i + 1 >= argc) {
			error = "missing value after " + arg;
			return false;
		}
		std::string value = argv[++i];
		double number = 0;
		if (arg == "--connect") {
			size_t colon = value.rfind(':');
			if (colon == std::string::npos || colon == 0 ||
					!parseNumber(value.substr(colon + 1), 1, 65535, number)) {
				error = "--connect wants HOST:PORT";
				return false;
			}
			options.host = value.substr(0, colon);
			options.port = (u16)number;
			have_connect = true;
		} else if (arg == "--name") {
			if (value.empty() || value.size() > 19) {
				error = "--name wants 1 to 19 characters";
				return false;
			}
			options.name = value;
		} else if (arg == "--version" && parseNumber(value, 0, 255, number)) {
			options.version = (u8)number;
		} else if (arg == "--blocks" && parseNumber(value, 1, 100000, number)) {
			options.blocks = (unsigned)number;
		} else if (arg == "--bots" && parseNumber(value, 1, 1000, number)) {
			options.bots = (unsigned)number;
		} else if (arg == "--duration" && parseNumber(value, 0.1, 86400, number)) {
			options.duration = number;
		} else if (arg == "--spread" && parseNumber(value, 0, 10000, number)) {
			options.spread = number;
		} else if (arg == "--walk" && parseNumber(value, 0, 100, number)) {
			options.walk = number;
		} else if (arg == "--ramp" && parseNumber(value, 0, 86400, number)) {
			options.ramp = number;
		} else if (arg == "--command" && !value.empty()) {
			options.command = value;
		} else if (arg == "--count" && parseNumber(value, 1, 100000, number)) {
			options.count = (unsigned)number;
		} else if (arg == "--timeout" && parseNumber(value, 0.1, 86400, number)) {
			options.timeout = number;
		} else {
			error = "bad option or value: " + arg + " " + value;
			return false;
		}
	}
	if (!have_connect) {
		error = "--connect HOST:PORT is required";
		return false;
	}
	if (options.check && (options.spread != 0 || options.walk != 0 || options.ramp != 0)) {
		error = "--spread, --walk and --ramp go with --bots";
		return false;
	}
	if ((options.check ? 1 : 0) + (options.bots != 0 ? 1 : 0) + (options.command.empty() ? 0 : 1) !=
			1) {
		error = "give exactly one of --check, --bots and --command";
		return false;
	}
	return true;
}
