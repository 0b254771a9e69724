// The table `stonewick` that every plugin's code sees. Each function finds
// its plugin through its upvalue. They check their arguments first (a bad
// argument is a Lua error) and hold no C++ object that needs destroying
// across a call that may raise one.
#include <cmath>
#include <cstring>

#include "contentnames.h"
#include "plugin.h"
#include "pluginhost.h"

namespace
{

Plugin &pluginOf(lua_State *L)
{
	return *static_cast<Plugin *>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The function at index as a reference in the registry.
int referenceTo(lua_State *L, int index)
{
	luaL_checktype(L, index, LUA_TFUNCTION);
	lua_pushvalue(L, index);
	return luaL_ref(L, LUA_REGISTRYINDEX);
}

// A node coordinate; false when it lies outside the node range.
bool nodeCoordinate(lua_State *L, int index, s16 &coordinate)
{
	const lua_Integer value = luaL_checkinteger(L, index);
	if (value < -32768 || value > 32767)
		return false;
	coordinate = (s16)value;
	return true;
}

// Arguments 1 to 3 as a node position; every one is checked to be an
// integer, then false when one lies outside the node range.
bool nodePosition(lua_State *L, v3s16 &p)
{
	const bool x = nodeCoordinate(L, 1, p.X);
	const bool y = nodeCoordinate(L, 2, p.Y);
	const bool z = nodeCoordinate(L, 3, p.Z);
	return x && y && z;
}

int registerCommand(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	size_t length = 0;
	const char *name = luaL_checklstring(L, 1, &length);
	const char *help = luaL_checkstring(L, 2);
	luaL_checktype(L, 3, LUA_TFUNCTION);
	luaL_argcheck(L, length > 0 && std::strpbrk(name, " /") == nullptr && strlen(name) == length,
			1, "a command name is a word without '/'");
	if (std::strcmp(name, "help") == 0 || plugin.host->commandOwner(name) != nullptr) {
		lua_pushboolean(L, 0);
		return 1;
	}
	const int function = referenceTo(L, 3);
	plugin.commands[name] = Plugin::Command{help, function};
	plugin.host->addCommand(name, &plugin);
	lua_pushboolean(L, 1);
	return 1;
}

template <int event> int registerHook(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	const int function = referenceTo(L, 1);
	plugin.hooks[event].push_back(function);
	return 0;
}

int getNode(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	v3s16 p;
	u8 content = 0;
	const char *name = nullptr;
	if (nodePosition(L, p) && plugin.host->world().getNode(p, content))
		name = contentName(content);
	if (name == nullptr)
		lua_pushnil(L);
	else
		lua_pushstring(L, name);
	return 1;
}

int setNode(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	v3s16 p;
	const bool in_range = nodePosition(L, p);
	u8 content = 0;
	luaL_argcheck(L, contentOfName(luaL_checkstring(L, 4), content), 4,
			"not a content name");
	lua_pushboolean(L, in_range && plugin.host->world().setNode(p, content));
	return 1;
}

int chatSend(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	size_t name_length = 0, text_length = 0;
	const char *name = luaL_checklstring(L, 1, &name_length);
	const char *text = luaL_checklstring(L, 2, &text_length);
	const bool sent = plugin.host->world().chatSend(std::string(name, name_length),
			std::string(text, text_length));
	lua_pushboolean(L, sent);
	return 1;
}

int chatSendAll(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	size_t length = 0;
	const char *text = luaL_checklstring(L, 1, &length);
	plugin.host->world().chatSendAll(std::string(text, length));
	return 0;
}

int players(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	plugin.players_seen = plugin.host->world().players();
	lua_createtable(L, (int)plugin.players_seen.size(), 0);
	lua_Integer i = 1;
	for (const PluginPlayer &player : plugin.players_seen) {
		lua_createtable(L, 0, 4);
		lua_pushlstring(L, player.name.data(), player.name.size());
		lua_setfield(L, -2, "name");
		lua_pushinteger(L, player.position.X);
		lua_setfield(L, -2, "x");
		lua_pushinteger(L, player.position.Y);
		lua_setfield(L, -2, "y");
		lua_pushinteger(L, player.position.Z);
		lua_setfield(L, -2, "z");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int after(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	const lua_Number seconds = luaL_checknumber(L, 1);
	luaL_argcheck(L, seconds >= 0 && std::isfinite(seconds), 1, "seconds from now, 0 or more");
	luaL_checktype(L, 2, LUA_TFUNCTION);
	if (plugin.timers.size() >= Plugin::TIMERS_MAX)
		return luaL_error(L, "%d timers are waiting already", (int)Plugin::TIMERS_MAX);
	const int function = referenceTo(L, 2);
	plugin.timers.push_back(Plugin::Timer{plugin.host->now() + seconds, function});
	plugin.host->timerAdded();
	return 0;
}

int log(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	const char *text = luaL_checkstring(L, 1);
	plugin.host->debug() << "Plugin " << plugin.name << ": " << text << std::endl;
	return 0;
}

/*
	storage: a userdata whose metatable reads and writes the plugin's table
	in the world.
*/

int storageIndex(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	size_t length = 0;
	const char *key = luaL_checklstring(L, 2, &length);
	auto found = plugin.storage->find(std::string(key, length));
	if (found == plugin.storage->end())
		lua_pushnil(L);
	else
		lua_pushlstring(L, found->second.data(), found->second.size());
	return 1;
}

int storageNewIndex(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	size_t key_length = 0, value_length = 0;
	const char *key = luaL_checklstring(L, 2, &key_length);
	const bool erase = lua_isnil(L, 3);
	const char *value = nullptr;
	if (!erase) {
		luaL_argcheck(L, lua_type(L, 3) == LUA_TSTRING || lua_type(L, 3) == LUA_TNUMBER, 3,
				"storage holds strings");
		value = lua_tolstring(L, 3, &value_length);
	}
	auto found = plugin.storage->find(std::string(key, key_length));
	const size_t old_bytes =
			found == plugin.storage->end() ? 0 : found->first.size() + found->second.size();
	const size_t new_bytes = erase ? 0 : key_length + value_length;
	if (plugin.storage_bytes - old_bytes + new_bytes > Plugin::STORAGE_BYTES_MAX)
		return luaL_error(L, "storage is full (%d bytes)", (int)Plugin::STORAGE_BYTES_MAX);
	if (erase) {
		if (found == plugin.storage->end())
			return 0;
		plugin.storage->erase(found);
	} else if (found != plugin.storage->end()) {
		found->second.assign(value, value_length);
	} else {
		plugin.storage->emplace(std::string(key, key_length), std::string(value, value_length));
	}
	plugin.storage_bytes = plugin.storage_bytes - old_bytes + new_bytes;
	plugin.host->world().storageChanged(plugin.name);
	return 0;
}

// The iterator of pairs(storage): the key after the one given, in order.
int storageNext(lua_State *L)
{
	Plugin &plugin = pluginOf(L);
	auto next = plugin.storage->begin();
	if (!lua_isnoneornil(L, 2)) {
		size_t length = 0;
		const char *key = luaL_checklstring(L, 2, &length);
		next = plugin.storage->upper_bound(std::string(key, length));
	}
	if (next == plugin.storage->end()) {
		lua_pushnil(L);
		return 1;
	}
	lua_pushlstring(L, next->first.data(), next->first.size());
	lua_pushlstring(L, next->second.data(), next->second.size());
	return 2;
}

int storagePairs(lua_State *L)
{
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_pushcclosure(L, storageNext, 1);
	lua_pushvalue(L, 1);
	lua_pushnil(L);
	return 3;
}

// Pushes the storage userdata; the plugin's pointer is the first upvalue of
// every metamethod.
void pushStorage(lua_State *L)
{
	lua_newuserdatauv(L, 0, 0);
	static const luaL_Reg metamethods[] = {
		{"__index", storageIndex},
		{"__newindex", storageNewIndex},
		{"__pairs", storagePairs},
		{nullptr, nullptr},
	};
	lua_createtable(L, 0, 4);
	lua_pushvalue(L, lua_upvalueindex(1));
	luaL_setfuncs(L, metamethods, 1);
	lua_pushliteral(L, "storage");
	lua_setfield(L, -2, "__metatable");
	lua_setmetatable(L, -2);
}

int openWithPlugin(lua_State *L)
{
	static const luaL_Reg functions[] = {
		{"register_command", registerCommand},
		{"on_join", registerHook<Plugin::ON_JOIN>},
		{"on_leave", registerHook<Plugin::ON_LEAVE>},
		{"on_chat", registerHook<Plugin::ON_CHAT>},
		{"on_dig", registerHook<Plugin::ON_DIG>},
		{"on_place", registerHook<Plugin::ON_PLACE>},
		{"get_node", getNode},
		{"set_node", setNode},
		{"chat_send", chatSend},
		{"chat_send_all", chatSendAll},
		{"players", players},
		{"after", after},
		{"log", log},
		{nullptr, nullptr},
	};
	lua_createtable(L, 0, 14);
	lua_pushvalue(L, lua_upvalueindex(1));
	luaL_setfuncs(L, functions, 1);
	pushStorage(L);
	lua_setfield(L, -2, "storage");
	lua_setglobal(L, "stonewick");
	return 0;
}

} // namespace

int openPluginApi(lua_State *L)
{
	lua_pushlightuserdata(L, LuaSandbox::argumentOf(L));
	lua_pushcclosure(L, openWithPlugin, 1);
	lua_call(L, 0, 0);
	return 0;
}
