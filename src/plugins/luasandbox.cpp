#include "luasandbox.h"

#include <cstdlib>

LuaSandbox::LuaSandbox(void (*print_line)(void *context, const char *text), void *context)
	: m_print_line(print_line), m_print_context(context)
{
	m_state = lua_newstate(allocate, this);
	if (m_state == nullptr)
		return;
	*static_cast<LuaSandbox **>(lua_getextraspace(m_state)) = this;
	std::string error;
	auto open = [](lua_State *state) -> int {
		of(state)->openLibraries();
		return 0;
	};
	if (!run(open, nullptr, error)) {
		lua_close(m_state);
		m_state = nullptr;
	}
}

LuaSandbox::~LuaSandbox()
{
	if (m_state == nullptr)
		return;
	// Finalizers a plugin set run while the state closes, under a budget of
	// their own like any call.
	m_instructions = 0;
	m_budget_spent = false;
	lua_sethook(m_state, countInstructions, LUA_MASKCOUNT, INSTRUCTION_STEP);
	lua_close(m_state);
}

LuaSandbox *LuaSandbox::of(lua_State *state)
{
	return *static_cast<LuaSandbox **>(lua_getextraspace(state));
}

void *LuaSandbox::argumentOf(lua_State *state)
{
	return of(state)->m_argument;
}

void *LuaSandbox::allocate(void *sandbox_pointer, void *block, size_t old_size, size_t new_size)
{
	LuaSandbox *sandbox = static_cast<LuaSandbox *>(sandbox_pointer);
	// Without a block, old_size tells the kind of object, not a size.
	const size_t old_bytes = block != nullptr ? old_size : 0;
	if (new_size == 0) {
		std::free(block);
		sandbox->m_bytes_in_use -= old_bytes;
		return nullptr;
	}
	if (new_size > old_bytes && sandbox->m_bytes_in_use - old_bytes + new_size > MEMORY_CAP)
		return nullptr;
	void *moved = std::realloc(block, new_size);
	if (moved != nullptr)
		sandbox->m_bytes_in_use = sandbox->m_bytes_in_use - old_bytes + new_size;
	return moved;
}

void LuaSandbox::countInstructions(lua_State *state, lua_Debug *)
{
	LuaSandbox *sandbox = of(state);
	if (!sandbox->m_budget_spent) {
		// A coroutine may still count single instructions from a call that
		// spent its budget before.
		if (lua_gethookcount(state) == 1) {
			lua_sethook(state, countInstructions, LUA_MASKCOUNT, INSTRUCTION_STEP);
			sandbox->m_instructions += 1;
		} else {
			sandbox->m_instructions += INSTRUCTION_STEP;
		}
		if (sandbox->m_instructions < INSTRUCTION_BUDGET)
			return;
		sandbox->m_budget_spent = true;
		lua_sethook(state, countInstructions, LUA_MASKCOUNT, 1);
	}
	lua_pushfstring(state, "instruction budget of %d exceeded", (int)INSTRUCTION_BUDGET);
	lua_error(state);
}

bool LuaSandbox::run(int (*body)(lua_State *state), void *argument, std::string &error)
{
	m_instructions = 0;
	m_budget_spent = false;
	m_argument = argument;
	lua_sethook(m_state, countInstructions, LUA_MASKCOUNT, INSTRUCTION_STEP);
	// A light C function takes no memory: pushing it cannot fail.
	lua_pushcfunction(m_state, body);
	const int status = lua_pcall(m_state, 0, 0, 0);
	m_argument = nullptr;
	if (status == LUA_OK)
		return true;
	if (status == LUA_ERRMEM)
		error = "memory cap of " + std::to_string(MEMORY_CAP >> 20) + " MiB reached";
	else if (lua_type(m_state, -1) == LUA_TSTRING)
		error = lua_tostring(m_state, -1);
	else
		error = std::string("error object is a ") + luaL_typename(m_state, -1);
	lua_pop(m_state, 1);
	return false;
}

int LuaSandbox::print(lua_State *state)
{
	const int count = lua_gettop(state);
	luaL_Buffer buffer;
	luaL_buffinit(state, &buffer);
	for (int i = 1; i <= count; i++) {
		if (i > 1)
			luaL_addchar(&buffer, '\t');
		luaL_tolstring(state, i, nullptr);
		luaL_addvalue(&buffer);
	}
	luaL_pushresult(&buffer);
	LuaSandbox *sandbox = of(state);
	sandbox->m_print_line(sandbox->m_print_context, lua_tostring(state, -1));
	return 0;
}

// load() with its mode forced to text: bytecode could break out of the
// sandbox.
int LuaSandbox::loadText(lua_State *state)
{
	if (lua_gettop(state) < 3)
		lua_settop(state, 3);
	lua_pushliteral(state, "t");
	lua_replace(state, 3);
	lua_pushvalue(state, lua_upvalueindex(1));
	lua_insert(state, 1);
	lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
	return lua_gettop(state);
}

void LuaSandbox::openLibraries()
{
	lua_State *L = m_state;
	static const luaL_Reg libraries[] = {
		{LUA_GNAME, luaopen_base},       {LUA_STRLIBNAME, luaopen_string},
		{LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
		{LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_COLIBNAME, luaopen_coroutine},
	};
	for (const luaL_Reg &library : libraries) {
		luaL_requiref(L, library.name, library.func, 1);
		lua_pop(L, 1);
	}
	lua_pushnil(L);
	lua_setglobal(L, "dofile");
	lua_pushnil(L);
	lua_setglobal(L, "loadfile");
	lua_getglobal(L, "load");
	lua_pushcclosure(L, loadText, 1);
	lua_setglobal(L, "load");
	lua_pushcfunction(L, print);
	lua_setglobal(L, "print");
	// string.dump makes bytecode, which load refuses anyway.
	lua_getglobal(L, LUA_STRLIBNAME);
	lua_pushnil(L);
	lua_setfield(L, -2, "dump");
	lua_pop(L, 1);

	// Of os, only the clocks.
	luaopen_os(L);
	lua_createtable(L, 0, 2);
	lua_getfield(L, -2, "time");
	lua_setfield(L, -2, "time");
	lua_getfield(L, -2, "clock");
	lua_setfield(L, -2, "clock");
	lua_setglobal(L, "os");
	lua_pop(L, 1);
}
