// The world as the server's plugins see it (pluginworld.h): nodes through
// the rules of play, chat through the server's sending, the players of the
// joined clients, storage in the server map. Every call is made with the
// server's environment lock and then its connection lock held.
#pragma once

#include "pluginworld.h"

class Server;

class ServerPluginWorld : public PluginWorld
{
public:
	explicit ServerPluginWorld(Server &server) : m_server(server) {}

	bool getNode(v3s16 p, u8 &content) override;
	bool setNode(v3s16 p, u8 content) override;
	bool chatSend(const std::string &name, const std::string &text) override;
	void chatSendAll(const std::string &text) override;
	std::vector<PluginPlayer> players() override;
	std::map<std::string, std::string> *storageOf(const std::string &plugin,
			std::string &error) override;
	void storageChanged(const std::string &plugin) override;

private:
	Server &m_server;
};
