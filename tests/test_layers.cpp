// The include rule between the layers of src/, as every build checks it:
// cmake/checklayers.cmake run over a small tree of files in the real layer
// folders, each including one header of another layer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "childprocess.h"
#include "scratchdir.h"

namespace
{

void writeFile(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

struct Crossing {
	std::string from;   // layer of the including file
	std::string to;     // layer of the included header
	bool allowed;
};

} // namespace

TEST(Layers, CheckAllowsTheLayersBelowThroughEveryPathAndRefusesTheRest)
{
	const Crossing crossings[] = {
		{"nodes", "base", true},
		{"items", "nodes", true},
		{"world", "nodes", true},    // through items
		{"world", "store", true},
		{"world", "terrain", true},
		{"game", "terrain", true},   // through world
		{"server", "net", true},     // its second layer below
		{"server", "store", true},   // through game and world
		{"client", "net", true},
		{"render", "items", true},
		{"world", "net", false},
		{"items", "world", false},
		{"items", "terrain", false}, // a neighbour, not below
		{"store", "nodes", false},
		{"nodes", "items", false},
		{"game", "server", false},
		{"client", "server", false},
		{"render", "game", false},
	};
	for (const Crossing &c : crossings) {
		SCOPED_TRACE(c.from + " includes " + c.to);
		ScratchDir dir;
		const std::string src = dir.path() + "/src";
		mkdir(src.c_str(), 0700);
		mkdir((src + "/" + c.from).c_str(), 0700);
		mkdir((src + "/" + c.to).c_str(), 0700);
		writeFile(src + "/" + c.to + "/target.h", "#pragma once\n");
		writeFile(src + "/" + c.from + "/user.cpp", "#include \"target.h\"\n");
		const std::string log = dir.path() + "/check.log";
		const std::string command = "'" STONEWICK_CMAKE_COMMAND "' -DSOURCE_DIR='" + src +
				"' -P '" STONEWICK_SOURCE_DIR "/cmake/checklayers.cmake' > '" + log + "' 2>&1";
		const bool passed = std::system(command.c_str()) == 0;
		EXPECT_EQ(passed, c.allowed) << readWholeFile(log);
		if (!c.allowed) {
			EXPECT_NE(readWholeFile(log).find(c.from + "/user.cpp (layer " + c.from +
							  ") includes target.h (layer " + c.to + ")"),
					std::string::npos)
					<< readWholeFile(log);
		}
	}
}
