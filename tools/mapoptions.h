// The command line of stonewickmap.
#pragma once

#include <string>

#include "maprender.h"

struct MapOptions {
	std::string map_dir;
	std::string output;
	// For a world kept in PostgreSQL: libpq's connection string.
	std::string pgsql_connection;
	// --area X0,Z0,X1,Z1; without it, every stored sector.
	bool have_area = false;
	NodeArea area;
	u32 scale = 1;
	s16 ymin = -32768;
	s16 ymax = 32767;
	bool help = false;
};

// Parses argv. Returns false with the reason in error.
bool parseMapOptions(int argc, char *argv[], MapOptions &options, std::string &error);

// The usage text.
std::string mapUsage();
