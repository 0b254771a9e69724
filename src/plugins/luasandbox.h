// One Lua state for one plugin, with the limits that keep a plugin from
// harming the server: a memory cap on everything the state allocates, an
// instruction budget for every call into it, and only the libraries that
// touch neither files, processes nor the network.
//
// What a plugin's code can reach: the base library without dofile and
// loadfile (load reads text only, never bytecode; print writes to the
// plugin's log line), string, table, math, utf8 and coroutine, and of os
// only os.time and os.clock. There is no io, debug or package library and
// no require.
//
// Limits: MEMORY_CAP bytes for the whole state (an allocation past it fails
// as Lua's "not enough memory" error) and INSTRUCTION_BUDGET virtual
// machine instructions for each call (counted in steps of
// INSTRUCTION_STEP; past it every further instruction raises an error, so
// a loop that catches errors with pcall still ends). Time spent inside one
// library function (a string pattern that backtracks, say) is not counted
// as instructions; the memory cap bounds the strings such a call can make.
//
// Every entry into the state goes through run(), which calls a C function
// under a protected call: a Lua error inside never unwinds through C++
// frames. Threads: one thread at a time (the plugin host is used under the
// server's environment lock).
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>

class LuaSandbox
{
public:
	static constexpr size_t MEMORY_CAP = 16 << 20;
	static constexpr long INSTRUCTION_BUDGET = 1000000;
	static constexpr int INSTRUCTION_STEP = 1000;

	// Makes the state and opens the allowed libraries; print calls
	// print_line with its text. valid() is false when even that did not
	// fit in the memory cap.
	explicit LuaSandbox(void (*print_line)(void *context, const char *text),
			void *context);
	~LuaSandbox();
	LuaSandbox(const LuaSandbox &) = delete;
	LuaSandbox &operator=(const LuaSandbox &) = delete;

	bool valid() const { return m_state != nullptr; }
	lua_State *state() { return m_state; }

	// Calls body(state, argument) as a protected call with a fresh
	// instruction budget. body may raise Lua errors and call Lua code; it
	// must hold no C++ object that needs destroying while it does. False on
	// an error, with its message in error (the budget and the cap are
	// named as such).
	bool run(int (*body)(lua_State *state), void *argument, std::string &error);

	// The argument of the run() in progress, for its body.
	static void *argumentOf(lua_State *state);
	// The sandbox a state (or one of its coroutines) belongs to.
	static LuaSandbox *of(lua_State *state);

	size_t bytesInUse() const { return m_bytes_in_use; }

private:
	static void *allocate(void *sandbox, void *block, size_t old_size, size_t new_size);
	static void countInstructions(lua_State *state, lua_Debug *);
	static int print(lua_State *state);
	static int loadText(lua_State *state);
	void openLibraries();

	lua_State *m_state = nullptr;
	size_t m_bytes_in_use = 0;
	long m_instructions = 0;
	bool m_budget_spent = false;
	void *m_argument = nullptr;
	void (*m_print_line)(void *context, const char *text);
	void *m_print_context;
};
