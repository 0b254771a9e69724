// The Lua plugins of a server: every folder of the plugin directory that
// holds an "init.lua" is a plugin, loaded in name order, each in a sandbox
// of its own (luasandbox.h). A plugin's code sees the table `stonewick`
// (pluginapi.cpp, documented in the README): chat commands, hooks on
// joining, leaving, chat, digging and placing, world access, timers, a
// log line and a `storage` table kept in the world.
//
// A plugin that fails to load (a syntax error, an error at load, a folder
// name that is not letters, digits, '_' and '-', storage that cannot be
// read) is skipped with one line naming it and the error; the others load.
// An error in a callback (or a spent budget, or the memory cap) writes one
// rate-limited line with the plugin's name and the message and counts as
// no opinion: a dig or placement goes ahead, a chat line is broadcast.
//
// Threads: every call is made under the server's environment lock (and its
// connection lock, for what sends), so no two run at once and the world
// does not change under a callback.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "playguard.h"
#include "pluginworld.h"
#include "ratelimitedlog.h"

struct Plugin;

// What the server does with a chat line after the plugins saw it.
struct ChatVerdict {
	// False when the line named a command or a plugin kept it back.
	bool broadcast = true;
	// Chat messages to the sender alone, in order.
	std::vector<std::string> replies;
};

class PluginHost : public PlayGuard
{
public:
	// Log lines (load failures, callback errors) go to errors; the
	// plugins' own log() and print() lines to debug.
	PluginHost(PluginWorld &world, std::ostream &errors, std::ostream &debug);
	~PluginHost() override;
	PluginHost(const PluginHost &) = delete;
	PluginHost &operator=(const PluginHost &) = delete;

	// Loads the plugins of dir; an empty dir means none, and the server then
	// behaves as if there were no plugin host (a "/help" line is chat).
	void load(const std::string &dir);
	// Drops every plugin with its registrations and timers, then loads the
	// plugin directory again. Returns the reply of "plugins reload".
	std::string reload();
	// One line per plugin folder, in load order: its name and state (the
	// reply of "plugins").
	std::string listing() const;
	bool enabled() const { return !m_dir.empty(); }

	// A chat line from the joined player name: "/help", a registered
	// command, or a line the on_chat hooks may keep back.
	ChatVerdict chat(const std::string &name, const std::string &text);
	// A console line "/command rest": runs the command with no player name
	// (nil in Lua). False when no plugin registered it; reply is what it
	// returned.
	bool consoleCommand(const std::string &line, std::string &reply);
	void joined(const std::string &name);
	void left(const std::string &name);

	// PlayGuard: the on_dig and on_place hooks in load order; the first
	// false refuses.
	bool mayDig(const Player &player, v3s16 p, u8 content) override;
	bool mayPlace(const Player &player, v3s16 p, u8 content) override;

	// Runs the timers due at now (seconds on the monotonic clock); those a
	// timer sets meanwhile wait for the next call.
	void runTimers(double now);
	// True when any timer waits; any thread may ask without the lock.
	bool hasTimers() const { return m_timer_count > 0; }

	/*
		For the functions of the stonewick table (pluginapi.cpp).
	*/
	PluginWorld &world() { return m_world; }
	std::ostream &debug() { return m_debug; }
	// The time timers count from: the last runTimers, or the load.
	double now() const { return m_now; }
	void timerAdded() { m_timer_count++; }
	// Names the command's plugin; null when the name is free.
	const Plugin *commandOwner(const std::string &command) const;
	void addCommand(const std::string &command, Plugin *plugin);

private:
	void loadPlugin(const std::string &name);
	// Writes the rate-limited error line of a failed callback.
	void reportError(Plugin &plugin, const char *what, const std::string &error);
	bool runCommand(const std::string &command, const char *player, const std::string &rest,
			std::string &reply);
	std::string helpText() const;
	bool allowAction(int event, const Player &player, v3s16 p, u8 content);
	// The hooks of event (on_join or on_leave) with the player's name.
	void notifyAll(int event, const std::string &name);

	PluginWorld &m_world;
	std::ostream &m_errors;
	std::ostream &m_debug;
	std::string m_dir;
	std::vector<std::unique_ptr<Plugin>> m_plugins;
	// The plugin that registered each command.
	std::map<std::string, Plugin *> m_commands;
	double m_now = 0;
	std::atomic<size_t> m_timer_count{0};
	RateLimitedLog m_error_log;
};
