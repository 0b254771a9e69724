#include "mapoptions.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace
{

// Whole decimal integer text within [low, high].
bool parseInteger(const std::string &text, long low, long high, long &value)
{
	if (text.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	value = std::strtol(text.c_str(), &end, 10);
	return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parseNodeCoordinate(const std::string &text, s32 &value)
{
	long number = 0;
	if (!parseInteger(text, -32768, 32767, number))
		return false;
	value = (s32)number;
	return true;
}

// X0,Z0,X1,Z1 with X0 <= X1 and Z0 <= Z1.
bool parseArea(const std::string &text, NodeArea &area)
{
	std::vector<std::string> parts;
	std::istringstream is(text);
	std::string part;
	while (std::getline(is, part, ','))
		parts.push_back(part);
	if (parts.size() != 4 || text.back() == ',')
		return false;
	return parseNodeCoordinate(parts[0], area.x0) && parseNodeCoordinate(parts[1], area.z0) &&
	       parseNodeCoordinate(parts[2], area.x1) && parseNodeCoordinate(parts[3], area.z1) &&
	       area.x0 <= area.x1 && area.z0 <= area.z1;
}

bool parseHeight(const std::string &text, s16 &value)
{
	long number = 0;
	if (!parseInteger(text, -32768, 32767, number))
		return false;
	value = (s16)number;
	return true;
}

} // namespace

std::string mapUsage()
{
	return "Usage: stonewickmap --map-dir DIR --output FILE.png [--area X0,Z0,X1,Z1]\n"
	       "                    [--scale N] [--ymin Y] [--ymax Y]\n"
	       "                    [--pgsql-connection CONNINFO]\n"
	       "  --map-dir DIR         the map directory to read (never written); its world\n"
	       "                        may be kept in files, sqlite3 or postgresql\n"
	       "  --output FILE.png     the picture to write\n"
	       "  --area X0,Z0,X1,Z1    node columns to draw, corners included\n"
	       "                        (default: every stored sector)\n"
	       "  --scale N             pixels per node column along each axis, 1 to 16\n"
	       "                        (default 1)\n"
	       "  --ymin Y, --ymax Y    only nodes from Y = ymin to ymax are looked at\n"
	       "                        (default: all)\n"
	       "  --pgsql-connection CONNINFO\n"
	       "                        libpq's connection string of a world kept in\n"
	       "                        postgresql (read in one read-only transaction)\n"
	       "  --help                this text\n";
}

bool parseMapOptions(int argc, char *argv[], MapOptions &options, std::string &error)
{
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (arg == "--help") {
			options.help = true;
			return true;
		}
		if (i + 1 >= argc) {
			error = "missing value after " + arg;
			return false;
		}
		std::string value = argv[++i];
		long number = 0;
		if (arg == "--map-dir" && !value.empty()) {
			options.map_dir = value;
		} else if (arg == "--output" && !value.empty()) {
			options.output = value;
		} else if (arg == "--pgsql-connection" && !value.empty()) {
			options.pgsql_connection = value;
		} else if (arg == "--area") {
			if (!parseArea(value, options.area)) {
				error = "--area wants X0,Z0,X1,Z1: four whole numbers from -32768 to "
					"32767 with X0 <= X1 and Z0 <= Z1";
				return false;
			}
			options.have_area = true;
		} else if (arg == "--scale") {
			if (!parseInteger(value, 1, 16, number)) {
				error = "--scale wants a whole number from 1 to 16";
				return false;
			}
			options.scale = (u32)number;
		} else if (arg == "--ymin" || arg == "--ymax") {
			if (!parseHeight(value, arg == "--ymin" ? options.ymin : options.ymax)) {
				error = arg + " wants a whole number from -32768 to 32767";
				return false;
			}
		} else {
			error = "bad option or value: " + arg + " " + value;
			return false;
		}
	}
	if (options.map_dir.empty() || options.output.empty()) {
		error = "--map-dir DIR and --output FILE.png are required";
		return false;
	}
	if (options.ymin > options.ymax) {
		error = "--ymin must not be above --ymax";
		return false;
	}
	return true;
}
