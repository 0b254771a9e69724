// The plugin host against a world of its own: loading, the sandbox and its
// limits, commands, hooks that refuse, world access, timers, storage and
// reloading. Plugins are written into a scratch folder per test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "filesys.h"
#include "pluginhost.h"
#include "scratchdir.h"

namespace
{

// Nodes in a map (absent = not loaded) and chat that is only recorded.
class FakeWorld : public PluginWorld
{
public:
	bool getNode(v3s16 p, u8 &content) override
	{
		auto found = nodes.find(p);
		if (found == nodes.end())
			return false;
		content = found->second;
		return true;
	}
	bool setNode(v3s16 p, u8 content) override
	{
		if (nodes.count(p) == 0)
			return false;
		nodes[p] = content;
		return true;
	}
	bool chatSend(const std::string &name, const std::string &text) override
	{
		sent.push_back(name + ": " + text);
		return name != "nobody";
	}
	void chatSendAll(const std::string &text) override { sent.push_back("all: " + text); }
	std::vector<PluginPlayer> players() override { return online; }
	std::map<std::string, std::string> *storageOf(const std::string &plugin,
			std::string &error) override
	{
		if (plugin == "unreadable") {
			error = "the stored table is damaged";
			return nullptr;
		}
		return &storage[plugin];
	}
	void storageChanged(const std::string &plugin) override { changed.push_back(plugin); }

	std::map<v3s16, u8> nodes;
	std::vector<std::string> sent;
	std::vector<PluginPlayer> online;
	std::map<std::string, std::map<std::string, std::string>> storage;
	std::vector<std::string> changed;
};

class PluginHostTest : public testing::Test
{
protected:
	void write(const std::string &plugin, const std::string &code)
	{
		const std::string dir = m_dir.path() + "/" + plugin;
		fs::CreateDir(dir);
		std::ofstream(dir + "/init.lua") << code;
	}

	void load() { m_host.load(m_dir.path()); }

	ChatVerdict chat(const std::string &text, const std::string &name = "Alice")
	{
		return m_host.chat(name, text);
	}

	// The one reply a command line got; "" when none.
	std::string reply(const std::string &text)
	{
		ChatVerdict verdict = chat(text);
		EXPECT_FALSE(verdict.broadcast) << text;
		return verdict.replies.empty() ? "" : verdict.replies[0];
	}

	bool digAllowed(v3s16 p = v3s16(1, 2, 3), u8 content = 0)
	{
		ServerRemotePlayer player;
		player.updateName("Alice");
		return m_host.mayDig(player, p, content);
	}

	// The error lines that hold text, and also and_text when given.
	size_t errorLines(const std::string &text, const std::string &and_text = "") const
	{
		size_t count = 0;
		std::istringstream is(m_errors.str());
		for (std::string line; std::getline(is, line);) {
			count += line.find(text) != std::string::npos &&
							 line.find(and_text) != std::string::npos
					 ? 1
					 : 0;
		}
		return count;
	}

	ScratchDir m_dir;
	FakeWorld m_world;
	std::ostringstream m_errors;
	std::ostringstream m_debug;
	PluginHost m_host{m_world, m_errors, m_debug};
};

TEST_F(PluginHostTest, NoDirectoryMeansNoPluginsAndChatAsBefore)
{
	m_host.load("");
	EXPECT_FALSE(m_host.enabled());
	ChatVerdict verdict = chat("/help");
	EXPECT_TRUE(verdict.broadcast);
	EXPECT_TRUE(verdict.replies.empty());
	EXPECT_TRUE(digAllowed());
	EXPECT_EQ(m_host.listing(), "No plugins: plugin_dir is not set.\n");
}

TEST_F(PluginHostTest, LoadsInNameOrderAndSkipsThoseThatFail)
{
	write("b_good", "stonewick.log('b loaded')");
	write("a_syntax", "this is not lua (");
	write("c_error", "stonewick.register_command('gone', 'x', function() return 'x' end)\n"
			 "error('refused at load')");
	write("d-bad name!", "stonewick.log('never')");
	write("unreadable", "stonewick.log('never')");
	fs::CreateDir(m_dir.path() + "/no_init");
	load();

	EXPECT_EQ(errorLines("Plugin a_syntax not loaded: a_syntax/init.lua:1:"), 1u) << m_errors.str();
	EXPECT_EQ(errorLines("Plugin c_error not loaded: c_error/init.lua:2: refused at load"), 1u);
	EXPECT_EQ(errorLines("Plugin d-bad name! not loaded: a plugin's folder name"), 1u);
	EXPECT_EQ(errorLines("Plugin unreadable not loaded: the stored table is damaged"), 1u);
	EXPECT_EQ(errorLines("Plugin b_good loaded"), 1u);
	EXPECT_EQ(m_debug.str(), "Plugin b_good: b loaded\n");
	// A failed plugin's registrations go with it.
	EXPECT_TRUE(chat("/gone").broadcast);

	const std::string listing = m_host.listing();
	EXPECT_EQ(listing.substr(0, listing.find('\n')), "a_syntax: not loaded: " +
			std::string("a_syntax/init.lua:1: syntax error near 'is'"));
	EXPECT_NE(listing.find("b_good: loaded, 0 commands, 0 hooks, 0 timers, 0 errors\n"),
			std::string::npos);
	EXPECT_EQ(listing.find("no_init"), std::string::npos);
}

TEST_F(PluginHostTest, TheSandboxHidesFilesProcessesAndBytecode)
{
	struct Case {
		const char *expression;
		const char *expected;
	};
	const Case cases[] = {
		{"type(io)", "nil"},
		{"type(os.execute)", "nil"},
		{"type(os.getenv)", "nil"},
		{"type(os.remove)", "nil"},
		{"type(debug)", "nil"},
		{"type(package)", "nil"},
		{"type(require)", "nil"},
		{"type(dofile)", "nil"},
		{"type(loadfile)", "nil"},
		{"type(string.dump)", "nil"},
		{"type(os.time())", "number"},
		{"type(os.clock())", "number"},
		{"load('return 1 + 1')()", "2"},
		// Bytecode is refused even where the mode asks for it.
		{"select(2, load('\\27Lua', 'x', 'b'))", "attempt to load a binary chunk (mode is 't')"},
		{"string.format('%d', #string.rep('x', 3))", "3"},
	};
	std::string code = "stonewick.register_command('eval', '', function(_, text)\n"
			   "  return tostring(load('return ' .. text)())\nend)\n";
	write("eval", code);
	load();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expression);
		EXPECT_EQ(reply(std::string("/eval ") + c.expression), c.expected);
	}
}

TEST_F(PluginHostTest, RunawayCallbacksAreEndedAndCountAsNoOpinion)
{
	struct Case {
		const char *plugin;
		const char *hook_body;
		const char *line;
	};
	const Case cases[] = {
		{"endless", "while true do end", "instruction budget of 1000000 exceeded"},
		// A loop that catches every error still ends.
		{"stubborn", "while true do pcall(function() while true do end end) end",
				"instruction budget of 1000000 exceeded"},
		{"hungry", "local t = {} while true do t[#t + 1] = string.rep('x', 1024) end",
				"memory cap of 16 MiB reached"},
		{"files", "io.open('/etc/passwd')", "attempt to index a nil value (global 'io')"},
		{"processes", "os.execute('true')", "attempt to call a nil value (field 'execute')"},
	};
	for (const Case &c : cases) {
		write(c.plugin, std::string("stonewick.on_dig(function() ") + c.hook_body +
				" return false end)\n"
				"stonewick.register_command('" + c.plugin +
				"', '', function() return 'still here' end)");
	}
	load();
	for (int round = 0; round < 2; round++) {
		// Every hook fails, so nobody refuses.
		EXPECT_TRUE(digAllowed());
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.plugin);
		EXPECT_EQ(errorLines(std::string("Plugin ") + c.plugin + ": error in on_dig: ", c.line), 2u)
				<< m_errors.str();
		// The state goes on serving its other callbacks.
		EXPECT_EQ(reply(std::string("/") + c.plugin), "still here");
	}
}

TEST_F(PluginHostTest, ErrorLinesAreRateLimited)
{
	write("noisy", "stonewick.on_chat(function() error('boom') end)");
	load();
	for (int i = 0; i < 50; i++)
		EXPECT_TRUE(chat("hello").broadcast);
	const size_t lines = errorLines("Plugin noisy: error in on_chat: noisy/init.lua:1: boom");
	EXPECT_GE(lines, 1u);
	EXPECT_LE(lines, (size_t)RateLimitedLog::PER_SENDER_DEFAULT);
	EXPECT_NE(m_host.listing().find("50 errors"), std::string::npos) << m_host.listing();
}

TEST_F(PluginHostTest, CommandsHelpAndChatHooks)
{
	write("a", "stonewick.register_command('greet', 'says hello', function(name, rest)\n"
		   "  return 'hello ' .. name .. ' [' .. rest .. ']' end)\n"
		   "stonewick.register_command('quiet', 'answers nothing', function() end)\n"
		   "stonewick.on_chat(function(name, text) if text:find('secret') then return false end end)");
	write("b", "taken = stonewick.register_command('greet', 'again', function() return 'b' end)\n"
		   "stonewick.register_command('count', 'counts', function() return 42 end)\n"
		   "stonewick.on_chat(function(name, text) stonewick.log('b saw ' .. text) end)\n"
		   "stonewick.log('second greet: ' .. tostring(taken))");
	load();
	EXPECT_EQ(reply("/greet  to  you "), "hello Alice [to  you ]");
	EXPECT_EQ(reply("/greet"), "hello Alice []");
	EXPECT_EQ(reply("/count"), "42");
	EXPECT_TRUE(chat("/quiet").replies.empty());
	EXPECT_FALSE(chat("/quiet").broadcast);
	EXPECT_EQ(reply("/help"), "/help: lists the commands\n/count: counts\n/greet: says hello\n"
				  "/quiet: answers nothing");
	// Lines that name no command are chat, seen by every hook in order.
	EXPECT_TRUE(chat("/greetings").broadcast);
	EXPECT_TRUE(chat("plain words").broadcast);
	EXPECT_FALSE(chat("a secret").broadcast);
	EXPECT_EQ(m_debug.str(), "Plugin b: second greet: false\nPlugin b: b saw /greetings\n"
				 "Plugin b: b saw plain words\n");

	std::string console_reply;
	write("c", "stonewick.register_command('who', '', function(name) return tostring(name) end)");
	m_host.reload();
	EXPECT_TRUE(m_host.consoleCommand("/who", console_reply));
	EXPECT_EQ(console_reply, "nil");
	EXPECT_FALSE(m_host.consoleCommand("/nothing", console_reply));
}

TEST_F(PluginHostTest, JoinAndLeaveHooksSeeTheName)
{
	write("j", "stonewick.on_join(function(name) stonewick.log(name .. ' joined') end)\n"
		   "stonewick.on_leave(function(name) stonewick.log(name .. ' left') end)\n"
		   "stonewick.on_leave(function(name) error('leave hook') end)");
	load();
	m_host.joined("Alice");
	m_host.left("Alice");
	EXPECT_EQ(m_debug.str(), "Plugin j: Alice joined\nPlugin j: Alice left\n");
	EXPECT_EQ(errorLines("Plugin j: error in on_leave: j/init.lua:3: leave hook"), 1u);
}

TEST_F(PluginHostTest, DigAndPlaceHooksRefuseInLoadOrder)
{
	write("a_log", "stonewick.on_dig(function(name, x, y, z, content)\n"
		       "  stonewick.log(name .. ' digs ' .. content .. ' at ' .. x .. ',' .. y .. ',' .. z)\n"
		       "end)");
	write("b_refuse", "stonewick.on_dig(function(name, x) if x < 0 then return false end end)\n"
			  "stonewick.on_place(function(name, x, y, z, content)\n"
			  "  return content ~= 'torch' end)");
	write("c_after", "stonewick.on_dig(function() stonewick.log('c asked') end)");
	load();
	EXPECT_TRUE(digAllowed(v3s16(1, 2, 3), 0));
	EXPECT_FALSE(digAllowed(v3s16(-1, 2, 3), 12));
	EXPECT_EQ(m_debug.str(), "Plugin a_log: Alice digs stone at 1,2,3\nPlugin c_after: c asked\n"
				 "Plugin a_log: Alice digs wood at -1,2,3\n");
	ServerRemotePlayer player;
	EXPECT_TRUE(m_host.mayPlace(player, v3s16(0, 0, 0), 0));
	EXPECT_FALSE(m_host.mayPlace(player, v3s16(0, 0, 0), 3));
}

TEST_F(PluginHostTest, WorldAccess)
{
	m_world.nodes[v3s16(1, 2, 3)] = 0;
	m_world.nodes[v3s16(0, 0, 0)] = 254;
	m_world.online = {{"Alice", v3s16(4, 5, -6)}, {"Bob", v3s16(0, 1, 0)}};
	write("w", "stonewick.register_command('eval', '', function(_, text)\n"
		   "  return tostring(load('return ' .. text)())\nend)\n"
		   "function list() local s = '' for _, p in ipairs(stonewick.players()) do\n"
		   "  s = s .. p.name .. '@' .. p.x .. ',' .. p.y .. ',' .. p.z .. ' ' end return s end");
	load();
	struct Case {
		const char *expression;
		const char *expected;
	};
	const Case cases[] = {
		{"stonewick.get_node(1, 2, 3)", "stone"},
		{"stonewick.get_node(0, 0, 0)", "air"},
		{"stonewick.get_node(9, 9, 9)", "nil"},
		{"stonewick.get_node(1, 2, 99999)", "nil"},
		{"stonewick.set_node(1, 2, 3, 'mese')", "true"},
		{"stonewick.get_node(1, 2, 3)", "mese"},
		{"stonewick.set_node(9, 9, 9, 'mese')", "false"},
		{"pcall(stonewick.set_node, 1, 2, 3, 'gold')", "false"},
		{"stonewick.chat_send('Bob', 'psst')", "true"},
		{"stonewick.chat_send('nobody', 'psst')", "false"},
		{"list()", "Alice@4,5,-6 Bob@0,1,0 "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expression);
		EXPECT_EQ(reply(std::string("/eval ") + c.expression), c.expected);
	}
	EXPECT_EQ(m_world.nodes[v3s16(1, 2, 3)], 7);
	reply("/eval stonewick.chat_send_all('to all')");
	EXPECT_EQ(m_world.sent, (std::vector<std::string>{"Bob: psst", "nobody: psst", "all: to all"}));
}

TEST_F(PluginHostTest, TimersRunWhenDueInOrder)
{
	write("t", "stonewick.after(2, function() stonewick.log('two') end)\n"
		   "stonewick.after(1, function() stonewick.log('one')\n"
		   "  stonewick.after(0, function() stonewick.log('again') end) end)\n"
		   "stonewick.after(0.5, function() error('late') end)");
	load();
	EXPECT_TRUE(m_host.hasTimers());
	const double start = m_host.now();
	m_host.runTimers(start + 0.1);
	EXPECT_EQ(m_debug.str(), "");
	m_host.runTimers(start + 2.5);
	// The timer set meanwhile waits for the next run.
	EXPECT_EQ(m_debug.str(), "Plugin t: one\nPlugin t: two\n");
	EXPECT_EQ(errorLines("Plugin t: error in a timer: t/init.lua:4: late"), 1u);
	m_host.runTimers(start + 2.6);
	EXPECT_EQ(m_debug.str(), "Plugin t: one\nPlugin t: two\nPlugin t: again\n");
	EXPECT_FALSE(m_host.hasTimers());
}

TEST_F(PluginHostTest, StorageHoldsStrings)
{
	m_world.storage["s"]["kept"] = "from before";
	write("s", "stonewick.register_command('eval', '', function(_, text)\n"
		   "  return tostring(load('return ' .. text)())\nend)\n"
		   "function set(k, v) stonewick.storage[k] = v return true end\n"
		   "function keys() local s = '' for k, v in pairs(stonewick.storage) do\n"
		   "  s = s .. k .. '=' .. v .. ';' end return s end");
	load();
	struct Case {
		const char *expression;
		const char *expected;
	};
	const Case cases[] = {
		{"stonewick.storage.kept", "from before"},
		{"stonewick.storage.missing", "nil"},
		{"set('a', 'x')", "true"},
		{"set('b', 12)", "true"},
		{"stonewick.storage.b", "12"},
		{"pcall(set, 'c', {})", "false"},
		{"pcall(rawset, stonewick.storage, 'c', 'x')", "false"},
		{"pcall(setmetatable, stonewick.storage, {})", "false"},
		{"set('kept', nil)", "true"},
		{"keys()", "a=x;b=12;"},
		{"pcall(set, 'big', string.rep('x', 5 * 1024 * 1024))", "false"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expression);
		EXPECT_EQ(reply(std::string("/eval ") + c.expression), c.expected);
	}
	EXPECT_EQ(m_world.storage["s"], (std::map<std::string, std::string>{{"a", "x"}, {"b", "12"}}));
	EXPECT_EQ(m_world.changed, (std::vector<std::string>{"s", "s", "s"}));
}

TEST_F(PluginHostTest, ReloadDropsRegistrationsAndLoadsAgain)
{
	write("r", "stonewick.register_command('old', '', function() return 'old' end)\n"
		   "stonewick.after(100, function() end)");
	load();
	EXPECT_EQ(reply("/old"), "old");
	EXPECT_TRUE(m_host.hasTimers());
	write("r", "stonewick.register_command('new', '', function() return 'new' end)");
	EXPECT_EQ(m_host.reload(), "Reloaded plugins: 1 loaded, 0 not loaded.\n");
	EXPECT_TRUE(chat("/old").broadcast);
	EXPECT_EQ(reply("/new"), "new");
	EXPECT_FALSE(m_host.hasTimers());
}

} // namespace
