// The server's side of its plugins: the world they see (pluginworld.h):
// nodes through the rules of play, chat through the server's sending, the
// players of the joined clients, storage in the server map; and the
// server's calls into the plugin host.
#include "server.h"

// Every call comes from the plugin host, which the server uses only with
// its environment lock and then its connection lock held.
class ServerPluginWorld : public PluginWorld
{
public:
	explicit ServerPluginWorld(Server &server) : m_server(server) {}

	bool getNode(v3s16 p, u8 &content) override REQUIRES(m_server.m_env_mutex);
	bool setNode(v3s16 p, u8 content) override
			REQUIRES(m_server.m_env_mutex, m_server.m_con_mutex);
	bool chatSend(const std::string &name, const std::string &text) override
			REQUIRES(m_server.m_env_mutex, m_server.m_con_mutex);
	void chatSendAll(const std::string &text) override REQUIRES(m_server.m_con_mutex);
	std::vector<PluginPlayer> players() override
			REQUIRES(m_server.m_env_mutex, m_server.m_con_mutex);
	std::map<std::string, std::string> *storageOf(const std::string &plugin,
			std::string &error) override REQUIRES(m_server.m_env_mutex);
	void storageChanged(const std::string &plugin) override REQUIRES(m_server.m_env_mutex);

private:
	Server &m_server;
};

std::unique_ptr<PluginWorld> Server::newPluginWorld(Server &server)
{
	return std::make_unique<ServerPluginWorld>(server);
}

bool ServerPluginWorld::getNode(v3s16 p, u8 &content)
{
	try {
		content = m_server.m_env.getMap()->getNode(p).d;
	} catch (InvalidPositionException &) {
		return false;
	}
	return content != CONTENT_IGNORE;
}

bool ServerPluginWorld::setNode(v3s16 p, u8 content)
{
	PlayOutcome outcome;
	if (!m_server.playRules().setNode(p, content, outcome))
		return false;
	m_server.sendWorldChange(outcome);
	return true;
}

bool ServerPluginWorld::chatSend(const std::string &name, const std::string &text)
{
	bool found = false;
	for (auto &entry : m_server.m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		Player *player = m_server.m_env.getPlayer(entry.first);
		if (player == nullptr || name != player->getName())
			continue;
		m_server.sendChatMessage(entry.first, chatTextOf(text));
		found = true;
	}
	return found;
}

void ServerPluginWorld::chatSendAll(const std::string &text)
{
	m_server.broadcastChatMessage(chatTextOf(text));
}

std::vector<PluginPlayer> ServerPluginWorld::players()
{
	std::vector<PluginPlayer> players;
	for (auto &entry : m_server.m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		Player *player = m_server.m_env.getPlayer(entry.first);
		if (player != nullptr)
			players.push_back({player->getName(), floatToInt(player->getPosition())});
	}
	return players;
}

std::map<std::string, std::string> *ServerPluginWorld::storageOf(const std::string &plugin,
		std::string &error)
{
	return m_server.getServerMap().pluginStorage(plugin, error);
}

void ServerPluginWorld::storageChanged(const std::string &plugin)
{
	m_server.getServerMap().pluginStorageChanged(plugin);
}

/*
	The server's calls
*/

void Server::loadPlugins(const std::string &dir)
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	m_plugins.load(dir);
}

std::string Server::pluginListing()
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	return m_plugins.listing();
}

std::string Server::reloadPlugins()
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	return m_plugins.reload();
}

bool Server::runPluginCommand(const std::string &line, std::string &reply)
{
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	return m_plugins.consoleCommand(line, reply);
}

void Server::runPluginTimers()
{
	if (!pluginTimersWait())
		return;
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	m_plugins.runTimers(monotonicSeconds());
}
