#include "pluginhost.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "contentnames.h"
#include "filesys.h"
#include "plugin.h"
#include "pluginstorage.h"

namespace
{

// What one callback is called with and what it returned: plain values
// only, since a Lua error may leave the body at any call.
struct CallbackCall {
	struct Value {
		enum Kind { NIL, STRING, INTEGER } kind = NIL;
		const char *text = nullptr;
		size_t length = 0;
		lua_Integer integer = 0;
	};
	int function = LUA_NOREF;
	// A timer's reference is let go once the function is on the stack.
	bool release = false;
	int count = 0;
	Value values[5];
	bool returned_false = false;
	// When set, a string (or number) returned is copied here.
	std::string *text_result = nullptr;
	bool returned_text = false;

	void addText(const std::string &text)
	{
		values[count].kind = Value::STRING;
		values[count].text = text.data();
		values[count++].length = text.size();
	}
	void addInteger(lua_Integer integer)
	{
		values[count].kind = Value::INTEGER;
		values[count++].integer = integer;
	}
	void addNil() { values[count++].kind = Value::NIL; }
};

int callCallback(lua_State *L)
{
	CallbackCall &call = *static_cast<CallbackCall *>(LuaSandbox::argumentOf(L));
	lua_rawgeti(L, LUA_REGISTRYINDEX, call.function);
	if (call.release)
		luaL_unref(L, LUA_REGISTRYINDEX, call.function);
	for (int i = 0; i < call.count; i++) {
		const CallbackCall::Value &value = call.values[i];
		if (value.kind == CallbackCall::Value::STRING)
			lua_pushlstring(L, value.text, value.length);
		else if (value.kind == CallbackCall::Value::INTEGER)
			lua_pushinteger(L, value.integer);
		else
			lua_pushnil(L);
	}
	lua_call(L, call.count, 1);
	if (lua_isboolean(L, -1) && !lua_toboolean(L, -1))
		call.returned_false = true;
	const int type = lua_type(L, -1);
	if (call.text_result != nullptr && (type == LUA_TSTRING || type == LUA_TNUMBER)) {
		size_t length = 0;
		const char *text = lua_tolstring(L, -1, &length);
		call.text_result->assign(text, length);
		call.returned_text = true;
	}
	return 0;
}

// The text of init.lua and the name its errors give it.
struct ChunkLoad {
	const char *text;
	size_t length;
	const char *chunk_name;
};

int loadChunk(lua_State *L)
{
	const ChunkLoad &chunk = *static_cast<ChunkLoad *>(LuaSandbox::argumentOf(L));
	if (luaL_loadbufferx(L, chunk.text, chunk.length, chunk.chunk_name, "t") != LUA_OK)
		return lua_error(L);
	lua_call(L, 0, 0);
	return 0;
}

void printLine(void *plugin_pointer, const char *text)
{
	Plugin *plugin = static_cast<Plugin *>(plugin_pointer);
	plugin->host->debug() << "Plugin " << plugin->name << ": " << text << std::endl;
}

bool readFile(const std::string &path, std::string &text)
{
	std::ifstream file(path, std::ios::binary);
	if (!file.good())
		return false;
	std::ostringstream os;
	os << file.rdbuf();
	text = os.str();
	return !file.bad();
}

// "/word rest": the word and the text after it and its blanks.
bool splitCommandLine(const std::string &line, std::string &command, std::string &rest)
{
	if (line.size() < 2 || line[0] != '/')
		return false;
	const size_t word_end = std::min(line.find(' ', 1), line.size());
	command = line.substr(1, word_end - 1);
	const size_t rest_start = line.find_first_not_of(' ', word_end);
	rest = rest_start == std::string::npos ? "" : line.substr(rest_start);
	return !command.empty();
}

const char *const EVENT_NAMES[Plugin::EVENT_COUNT] = {
	"on_join", "on_leave", "on_chat", "on_dig", "on_place",
};

} // namespace

PluginHost::PluginHost(PluginWorld &world, std::ostream &errors, std::ostream &debug)
	: m_world(world), m_errors(errors), m_debug(debug), m_now(monotonicSeconds())
{
}

PluginHost::~PluginHost() = default;

/*
	Loading
*/

void PluginHost::load(const std::string &dir)
{
	m_dir = dir;
	if (m_dir.empty())
		return;
	std::vector<std::string> names;
	for (const fs::DirListNode &entry : fs::GetDirListing(m_dir)) {
		if (fs::PathExists(m_dir + "/" + entry.name + "/init.lua"))
			names.push_back(entry.name);
	}
	std::sort(names.begin(), names.end());
	m_now = monotonicSeconds();
	for (const std::string &name : names)
		loadPlugin(name);
}

void PluginHost::loadPlugin(const std::string &name)
{
	auto plugin = std::make_unique<Plugin>();
	plugin->name = name;
	plugin->host = this;
	std::string text;
	std::string error;
	if (!PluginStorage::isPluginName(name)) {
		error = "a plugin's folder name is letters, digits, '_' and '-'";
	} else if (!readFile(m_dir + "/" + name + "/init.lua", text)) {
		error = "cannot read init.lua";
	} else if ((plugin->storage = m_world.storageOf(name, error)) != nullptr) {
		for (const auto &entry : *plugin->storage)
			plugin->storage_bytes += entry.first.size() + entry.second.size();
		plugin->lua = std::make_unique<LuaSandbox>(printLine, plugin.get());
		const std::string chunk_name = "@" + name + "/init.lua";
		ChunkLoad chunk{text.data(), text.size(), chunk_name.c_str()};
		if (!plugin->lua->valid())
			error = "no memory for its state";
		else if (plugin->lua->run(openPluginApi, plugin.get(), error))
			plugin->loaded = plugin->lua->run(loadChunk, &chunk, error);
	}
	if (plugin->loaded) {
		m_errors << "Plugin " << name << " loaded" << std::endl;
	} else {
		// What it registered before the error goes with it.
		for (const auto &command : plugin->commands)
			m_commands.erase(command.first);
		m_timer_count -= plugin->timers.size();
		plugin->commands.clear();
		plugin->timers.clear();
		for (std::vector<int> &hooks : plugin->hooks)
			hooks.clear();
		plugin->lua.reset();
		plugin->failure = error;
		m_errors << "Plugin " << name << " not loaded: " << error << std::endl;
	}
	m_plugins.push_back(std::move(plugin));
}

std::string PluginHost::reload()
{
	m_commands.clear();
	m_plugins.clear();
	m_timer_count = 0;
	load(m_dir);
	size_t loaded = 0;
	for (const auto &plugin : m_plugins)
		loaded += plugin->loaded ? 1 : 0;
	std::ostringstream os;
	os << "Reloaded plugins: " << loaded << " loaded, " << m_plugins.size() - loaded
	   << " not loaded.\n";
	return os.str();
}

std::string PluginHost::listing() const
{
	if (m_dir.empty())
		return "No plugins: plugin_dir is not set.\n";
	if (m_plugins.empty())
		return "No plugins in " + m_dir + ".\n";
	std::ostringstream os;
	for (const auto &plugin : m_plugins) {
		os << plugin->name << ": ";
		if (!plugin->loaded) {
			os << "not loaded: " << plugin->failure << "\n";
			continue;
		}
		size_t hooks = 0;
		for (const std::vector<int> &event_hooks : plugin->hooks)
			hooks += event_hooks.size();
		os << "loaded, " << plugin->commands.size() << " commands, " << hooks << " hooks, "
		   << plugin->timers.size() << " timers, " << plugin->errors << " errors\n";
	}
	return os.str();
}

/*
	Calling into plugins
*/

void PluginHost::reportError(Plugin &plugin, const char *what, const std::string &error)
{
	plugin.errors++;
	u64 left_out = 0;
	const u64 sender = std::hash<std::string>()(plugin.name);
	if (m_error_log.admit(sender, left_out)) {
		m_errors << "Plugin " << plugin.name << ": error in " << what << ": " << error
			 << RateLimitedLog::leftOutNote(left_out) << std::endl;
	}
}

// Runs call in plugin; false (with the line written) on an error.
static bool runCallback(Plugin &plugin, CallbackCall &call, std::string &error)
{
	return plugin.lua->run(callCallback, &call, error);
}

const Plugin *PluginHost::commandOwner(const std::string &command) const
{
	auto found = m_commands.find(command);
	return found == m_commands.end() ? nullptr : found->second;
}

void PluginHost::addCommand(const std::string &command, Plugin *plugin)
{
	m_commands[command] = plugin;
}

std::string PluginHost::helpText() const
{
	std::string text = "/help: lists the commands";
	for (const auto &entry : m_commands)
		text += "\n/" + entry.first + ": " + entry.second->commands.at(entry.first).help;
	return text;
}

bool PluginHost::runCommand(const std::string &command, const char *player,
		const std::string &rest, std::string &reply)
{
	Plugin &plugin = *m_commands.at(command);
	const std::string player_name = player != nullptr ? player : "";
	CallbackCall call;
	call.function = plugin.commands.at(command).function;
	if (player != nullptr)
		call.addText(player_name);
	else
		call.addNil();
	call.addText(rest);
	call.text_result = &reply;
	std::string error;
	if (!runCallback(plugin, call, error)) {
		reportError(plugin, ("/" + command).c_str(), error);
		return false;
	}
	return call.returned_text;
}

ChatVerdict PluginHost::chat(const std::string &name, const std::string &text)
{
	ChatVerdict verdict;
	if (!enabled())
		return verdict;
	std::string command, rest;
	if (splitCommandLine(text, command, rest)) {
		if (command == "help") {
			verdict.broadcast = false;
			verdict.replies.push_back(helpText());
			return verdict;
		}
		if (m_commands.count(command) != 0) {
			verdict.broadcast = false;
			std::string reply;
			if (runCommand(command, name.c_str(), rest, reply))
				verdict.replies.push_back(reply);
			return verdict;
		}
	}
	for (auto &plugin : m_plugins) {
		for (int function : plugin->hooks[Plugin::ON_CHAT]) {
			CallbackCall call;
			call.function = function;
			call.addText(name);
			call.addText(text);
			std::string error;
			if (!runCallback(*plugin, call, error))
				reportError(*plugin, "on_chat", error);
			else if (call.returned_false)
				verdict.broadcast = false;
			if (!verdict.broadcast)
				return verdict;
		}
	}
	return verdict;
}

bool PluginHost::consoleCommand(const std::string &line, std::string &reply)
{
	std::string command, rest;
	if (!enabled() || !splitCommandLine(line, command, rest))
		return false;
	if (command == "help") {
		reply = helpText();
		return true;
	}
	if (m_commands.count(command) == 0)
		return false;
	if (!runCommand(command, nullptr, rest, reply))
		reply = "";
	return true;
}

void PluginHost::notifyAll(int event, const std::string &name)
{
	for (auto &plugin : m_plugins) {
		for (int function : plugin->hooks[event]) {
			CallbackCall call;
			call.function = function;
			call.addText(name);
			std::string error;
			if (!runCallback(*plugin, call, error))
				reportError(*plugin, EVENT_NAMES[event], error);
		}
	}
}

void PluginHost::joined(const std::string &name)
{
	notifyAll(Plugin::ON_JOIN, name);
}

void PluginHost::left(const std::string &name)
{
	notifyAll(Plugin::ON_LEAVE, name);
}

bool PluginHost::allowAction(int event, const Player &player, v3s16 p, u8 content)
{
	const std::string name = player.getName();
	const char *content_name = contentName(content);
	const std::string content_text = content_name != nullptr ? content_name : "unknown";
	for (auto &plugin : m_plugins) {
		for (int function : plugin->hooks[event]) {
			CallbackCall call;
			call.function = function;
			call.addText(name);
			call.addInteger(p.X);
			call.addInteger(p.Y);
			call.addInteger(p.Z);
			call.addText(content_text);
			std::string error;
			if (!runCallback(*plugin, call, error))
				reportError(*plugin, EVENT_NAMES[event], error);
			else if (call.returned_false)
				return false;
		}
	}
	return true;
}

bool PluginHost::mayDig(const Player &player, v3s16 p, u8 content)
{
	return allowAction(Plugin::ON_DIG, player, p, content);
}

bool PluginHost::mayPlace(const Player &player, v3s16 p, u8 content)
{
	return allowAction(Plugin::ON_PLACE, player, p, content);
}

void PluginHost::runTimers(double now)
{
	m_now = now;
	for (auto &plugin : m_plugins) {
		if (plugin->timers.empty())
			continue;
		std::vector<Plugin::Timer> due;
		std::vector<Plugin::Timer> waiting;
		for (const Plugin::Timer &timer : plugin->timers)
			(timer.due <= now ? due : waiting).push_back(timer);
		plugin->timers.swap(waiting);
		m_timer_count -= due.size();
		std::stable_sort(due.begin(), due.end(),
				[](const Plugin::Timer &a, const Plugin::Timer &b) { return a.due < b.due; });
		for (const Plugin::Timer &timer : due) {
			CallbackCall call;
			call.function = timer.function;
			call.release = true;
			std::string error;
			if (!runCallback(*plugin, call, error))
				reportError(*plugin, "a timer", error);
		}
	}
}
