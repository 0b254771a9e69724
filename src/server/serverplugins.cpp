// The server's side of its plugins: the world they see, the hooks of
// joining, leaving and chat, their timers and the console's calls.
#include "serverplugins.h"

#include "server.h"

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
	if (!m_plugins.hasTimers())
		return;
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	m_plugins.runTimers(RateLimitedLog::monotonicSeconds());
}
