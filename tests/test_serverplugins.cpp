// Plugins in a real server on 127.0.0.1, played by real clients on a flat
// world: chat commands and /help, refused digs and placements, set_node
// and storage across a restart, plugins that fail to load or misbehave,
// the console's plugin commands, and the two plugins that ship.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "filesys.h"
#include "mapblock.h"
#include "protocol.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

const u8 DIG_DONE = toserver::GROUND_DIGGING_COMPLETED;
const u8 PLACE = toserver::GROUND_PLACE;
const v3s16 UP(0, 1, 0);

class PluginServerTest : public testing::Test
{
protected:
	void writePlugin(const std::string &name, const std::string &code)
	{
		fs::CreateDir(m_plugins.path() + "/" + name);
		std::ofstream(m_plugins.path() + "/" + name + "/init.lua") << code;
	}

	void copyShippedPlugin(const std::string &name)
	{
		std::ifstream shipped(std::string(STONEWICK_SOURCE_DIR) + "/plugins/" + name + "/init.lua");
		ASSERT_TRUE(shipped.good()) << name;
		std::ostringstream code;
		code << shipped.rdbuf();
		writePlugin(name, code.str());
	}

	// Starts the server with the plugin folder and joins Actor and Watcher.
	void startServer(bool console = false)
	{
		std::map<std::string, std::string> settings = flatWorldSettings();
		settings["max_block_send_distance"] = "2";
		settings["max_block_generate_distance"] = "2";
		settings["plugin_dir"] = m_plugins.path();
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(m_server->start(console));
		m_actor = joinedClient(m_server->port(), "Actor");
		m_watcher = joinedClient(m_server->port(), "Watcher");
		ASSERT_TRUE(waitForBlock(*m_actor, v3s16(0, 0, 0)));
		m_actor->clearStored();
		m_watcher->clearStored();
	}

	// The topmost node of column (x, z) of block (0,0,0) as client holds it
	// that is not air.
	v3s16 groundAt(TestClient &client, s16 x, s16 z)
	{
		return ::groundAt(*decodeReceivedBlock(v3s16(0, 0, 0), client.blocks[v3s16(0, 0, 0)]), x, z);
	}

	void say(TestClient &client, const std::string &text)
	{
		client.send(makeChat(narrow_to_wide(text)));
	}

	// The next chat message client receives, past the server's join and
	// status lines; "" when none comes in time.
	std::string nextChat(TestClient &client, int timeout_ms = 5000)
	{
		ServerMessage message;
		while (client.waitFor(TOCLIENT_CHAT_MESSAGE, message, timeout_ms)) {
			const std::string text = wide_to_narrow(message.chatText());
			if (text.rfind("*** ", 0) != 0 && text.rfind("# Server: ", 0) != 0)
				return text;
		}
		return "";
	}

	// Chat from Actor reaches Watcher as it always did.
	void expectPlainChatWorks(const std::string &text)
	{
		say(*m_actor, text);
		EXPECT_TRUE(m_watcher->waitForChat(L"<Actor> " + narrow_to_wide(text), 5000)) << text;
	}

	// Waits until the server's output holds text.
	bool outputShows(const std::string &text) { return m_server->waitForOutput(text, 10000); }

	void restart()
	{
		m_actor.reset();
		m_watcher.reset();
		ASSERT_TRUE(m_server->stop());
		EXPECT_EQ(m_server->process().exitStatus(), 0);
		ASSERT_TRUE(m_server->start());
		m_actor = joinedClient(m_server->port(), "Actor");
		ASSERT_TRUE(waitForBlock(*m_actor, v3s16(0, 0, 0)));
	}

	ScratchDir m_plugins;
	std::unique_ptr<TestServerProcess> m_server;
	std::unique_ptr<TestClient> m_actor;
	std::unique_ptr<TestClient> m_watcher;
};

TEST_F(PluginServerTest, CommandRepliesToItsSenderAloneAndHelpListsCommands)
{
	writePlugin("echo", "stonewick.register_command('echo', 'says it back', function(name, rest)\n"
			    "  return name .. ' said ' .. rest end)");
	startServer();
	say(*m_actor, "/echo hello there");
	EXPECT_EQ(nextChat(*m_actor), "Actor said hello there");
	say(*m_actor, "/help");
	EXPECT_EQ(nextChat(*m_actor), "/help: lists the commands\n/echo: says it back");
	// Neither command line reached the other player; plain chat and lines
	// that name no command still do.
	expectPlainChatWorks("/nosuch thing");
	expectPlainChatWorks("hello");
	EXPECT_EQ(nextChat(*m_watcher, 300), "");
	EXPECT_EQ(nextChat(*m_actor, 300), "");
}

TEST_F(PluginServerTest, RefusedDigAndPlacementLeaveEverythingAsItWas)
{
	// Column x = 5 may not be changed; everything else may.
	writePlugin("fence", "local function guard(name, x) if x == 5 then return false end end\n"
			     "stonewick.on_dig(guard)\nstonewick.on_place(guard)");
	startServer();
	const v3s16 fenced = groundAt(*m_actor, 5, 5);
	const v3s16 open = groundAt(*m_actor, 7, 5);

	m_actor->send(makeClickGround(DIG_DONE, fenced, fenced + UP, 0));
	ServerMessage restored;
	ASSERT_TRUE(m_actor->waitFor(TOCLIENT_ADDNODE, restored, 5000));
	EXPECT_EQ(restored.addNode().pos, fenced);
	EXPECT_EQ(restored.addNode().node.d, CONTENT_GRASS);

	// An allowed dig gives the material: the first inventory message since.
	m_actor->send(makeClickGround(DIG_DONE, open, open + UP, 0));
	ServerMessage removed, inventory;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_REMOVENODE, removed, 5000));
	EXPECT_EQ(removed.as<toclient::RemoveNode>().pos, open) << "the fenced node stayed";
	ASSERT_TRUE(m_actor->waitFor(TOCLIENT_INVENTORY, inventory, 5000));
	EXPECT_NE(inventory.inventoryText().find("MaterialItem 1 1"), std::string::npos)
			<< inventory.inventoryText();
	EXPECT_TRUE(m_actor->stored(TOCLIENT_INVENTORY).empty()) << "the refused dig sent one";

	// Placing the grass into the fenced column is refused: the placer's
	// view loses the node again and the item stays.
	m_actor->send(makeClickGround(PLACE, fenced, fenced + UP, 0));
	ServerMessage unbuilt;
	ASSERT_TRUE(m_actor->waitFor(TOCLIENT_REMOVENODE, unbuilt, 5000));
	EXPECT_EQ(unbuilt.as<toclient::RemoveNode>().pos, fenced + UP);
	m_actor->send(makeClickGround(PLACE, open - UP, open, 0));
	ServerMessage built;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_ADDNODE, built, 5000));
	EXPECT_EQ(built.addNode().pos, open) << "the refused placement reached the watcher";
	ASSERT_TRUE(m_actor->waitFor(TOCLIENT_INVENTORY, inventory, 5000));
	EXPECT_EQ(inventory.inventoryText().find("MaterialItem"), std::string::npos)
			<< "the item was used once, by the allowed placement";
	m_actor->pump(300);
	EXPECT_TRUE(m_actor->stored(TOCLIENT_INVENTORY).empty());
}

TEST_F(PluginServerTest, SetNodeAndStorageLastAcrossARestart)
{
	writePlugin("builder", "stonewick.register_command('build', '', function(name, rest)\n"
			       "  local x, y, z = rest:match('(%-?%d+) (%-?%d+) (%-?%d+)')\n"
			       "  stonewick.storage.built = rest\n"
			       "  return tostring(stonewick.set_node(tonumber(x), tonumber(y), tonumber(z), 'mese'))\n"
			       "end)\n"
			       "stonewick.register_command('what', '', function(name, rest)\n"
			       "  local x, y, z = rest:match('(%-?%d+) (%-?%d+) (%-?%d+)')\n"
			       "  return tostring(stonewick.storage.built) .. ' ' ..\n"
			       "    tostring(stonewick.get_node(tonumber(x), tonumber(y), tonumber(z)))\n"
			       "end)");
	startServer();
	const v3s16 p = groundAt(*m_actor, 3, 3) + UP;
	const std::string where = std::to_string(p.X) + " " + std::to_string(p.Y) + " " +
				  std::to_string(p.Z);
	say(*m_actor, "/build " + where);
	EXPECT_EQ(nextChat(*m_actor), "true");
	ServerMessage added;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_ADDNODE, added, 5000));
	EXPECT_EQ(added.addNode().pos, p);
	EXPECT_EQ(added.addNode().node.d, CONTENT_MESE);
	say(*m_actor, "/build 1000 0 1000");
	EXPECT_EQ(nextChat(*m_actor), "false") << "that block is not loaded";

	restart();
	say(*m_actor, "/what " + where);
	EXPECT_EQ(nextChat(*m_actor), "1000 0 1000 mese");
}

TEST_F(PluginServerTest, BrokenAndRunawayPluginsNeverStopTheServer)
{
	struct Case {
		const char *plugin;
		const char *body;
		const char *error;
	};
	// A plugin each, since a plugin's error lines are rate-limited.
	const Case cases[] = {
		{"loop", "while true do end", "instruction budget of 1000000 exceeded"},
		{"hog", "local t = {} while true do t[#t + 1] = string.rep('x', 4096) end",
				"memory cap of 16 MiB reached"},
		{"open", "io.open('/etc/passwd')",
				"open/init.lua:1: attempt to index a nil value (global 'io')"},
		{"exec", "os.execute('true')",
				"exec/init.lua:1: attempt to call a nil value (field 'execute')"},
	};
	for (const Case &c : cases) {
		writePlugin(c.plugin, std::string("stonewick.register_command('") + c.plugin +
				"', '', function() " + c.body + " end)");
	}
	writePlugin("a_broken", "stonewick.register_command('broken', '', function() return 'x' end\n");
	writePlugin("ok", "stonewick.register_command('ok', '', function() return 'fine' end)");
	startServer();
	EXPECT_TRUE(outputShows("Plugin a_broken not loaded: a_broken/init.lua:2:"));
	EXPECT_TRUE(outputShows("Plugin ok loaded"));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.plugin);
		say(*m_actor, std::string("/") + c.plugin);
		EXPECT_TRUE(outputShows(std::string("Plugin ") + c.plugin + ": error in /" + c.plugin +
				": " + c.error))
				<< m_server->output();
		say(*m_actor, "/ok");
		EXPECT_EQ(nextChat(*m_actor), "fine");
		expectPlainChatWorks(std::string("after ") + c.plugin);
	}
	// The failed plugin's command is chat.
	expectPlainChatWorks("/broken");
}

TEST_F(PluginServerTest, ConsoleListsReloadsAndRunsCommands)
{
	writePlugin("greeter", "stonewick.register_command('hi', 'greets', function(name)\n"
			       "  return 'hi ' .. tostring(name) end)\n"
			       "stonewick.on_join(function(name) stonewick.chat_send(name, 'welcome ' .. name) end)");
	startServer(true);
	std::unique_ptr<TestClient> third = joinedClient(m_server->port(), "Third");
	EXPECT_TRUE(third->waitForChat(L"welcome Third", 5000));
	ASSERT_TRUE(m_server->process().writeInput("plugins\n/hi\n"));
	EXPECT_TRUE(outputShows("greeter: loaded, 1 commands, 1 hooks, 0 timers, 0 errors\n"));
	EXPECT_TRUE(outputShows("hi nil\n"));

	writePlugin("greeter", "stonewick.register_command('bye', 'says bye', function()\n"
			       "  return 'bye' end)");
	ASSERT_TRUE(m_server->process().writeInput("plugins reload\n"));
	EXPECT_TRUE(outputShows("Reloaded plugins: 1 loaded, 0 not loaded.\n"));
	expectPlainChatWorks("/hi");
	say(*m_actor, "/bye");
	EXPECT_EQ(nextChat(*m_actor), "bye");
}

TEST_F(PluginServerTest, ShippedPluginsProtectTheSpawnAndTellWhere)
{
	copyShippedPlugin("protect");
	copyShippedPlugin("where");
	startServer(true);
	say(*m_actor, "/where");
	const std::string where = nextChat(*m_actor);
	EXPECT_EQ(where.rfind("You are at (0, ", 0), 0u) << where;

	const v3s16 spawn = groundAt(*m_actor, 2, 2);
	m_actor->send(makeClickGround(DIG_DONE, spawn, spawn + UP, 0));
	ServerMessage restored;
	ASSERT_TRUE(m_actor->waitFor(TOCLIENT_ADDNODE, restored, 5000));
	EXPECT_EQ(restored.addNode().pos, spawn);
	EXPECT_EQ(nextChat(*m_actor), "The spawn is protected within 16 nodes.");

	say(*m_actor, "/protect add Actor");
	EXPECT_EQ(nextChat(*m_actor), "Only a listed name or the console may change the protection.");
	ASSERT_TRUE(m_server->process().writeInput("/protect add Actor\n"));
	EXPECT_TRUE(outputShows("Added Actor.\n"));
	say(*m_actor, "/protect");
	EXPECT_EQ(nextChat(*m_actor),
			"Protected within 16 nodes of the spawn; may build there: Actor.");
	m_actor->send(makeClickGround(DIG_DONE, spawn, spawn + UP, 0));
	ServerMessage removed;
	ASSERT_TRUE(m_watcher->waitFor(TOCLIENT_REMOVENODE, removed, 5000));
	EXPECT_EQ(removed.as<toclient::RemoveNode>().pos, spawn);

	// A listed name may shrink the area; the list is kept in the world.
	say(*m_actor, "/protect radius 0");
	EXPECT_EQ(nextChat(*m_actor), "The radius is 0 nodes.");
	restart();
	say(*m_actor, "/protect");
	EXPECT_EQ(nextChat(*m_actor), "Protected within 0 nodes of the spawn; may build there: Actor.");
}

} // namespace
