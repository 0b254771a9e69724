// One plugin as the host keeps it: its sandbox, its state for the console
// and what it registered, each callback a reference into its state's
// registry. Shared by the host (pluginhost.cpp) and the functions of the
// stonewick table (pluginapi.cpp).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "luasandbox.h"
#include "pluginworld.h"

class PluginHost;

struct Plugin {
	enum Event { ON_JOIN, ON_LEAVE, ON_CHAT, ON_DIG, ON_PLACE, EVENT_COUNT };
	// Timers a plugin may have waiting at once; after() refuses more.
	static constexpr size_t TIMERS_MAX = 10000;
	// Bytes of keys and values its storage may hold.
	static constexpr size_t STORAGE_BYTES_MAX = 4 << 20;

	struct Command {
		std::string help;
		int function;
	};
	struct Timer {
		double due;
		int function;
	};

	std::string name;
	PluginHost *host = nullptr;
	std::unique_ptr<LuaSandbox> lua;
	bool loaded = false;
	// Why it did not load.
	std::string failure;
	u64 errors = 0;

	std::map<std::string, Command> commands;
	std::vector<int> hooks[EVENT_COUNT];
	std::vector<Timer> timers;

	// The storage table in the world (owned there) and the bytes it holds.
	std::map<std::string, std::string> *storage = nullptr;
	size_t storage_bytes = 0;
	// players() fills this and builds its Lua list from it, so that a Lua
	// error there leaves nothing on the C stack to destroy.
	std::vector<PluginPlayer> players_seen;
};

// Sets the global `stonewick` of the plugin's state. A body for
// LuaSandbox::run, whose argument is the Plugin.
int openPluginApi(lua_State *state);
