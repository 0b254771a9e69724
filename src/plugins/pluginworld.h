// What plugins may see and change: the server implements it for the
// plugin host. Every call comes on the server thread (or the console's,
// for a console command) with the environment and connection locks held.
// Texts are bytes as Lua holds them; the server turns them into chat text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utility.h"

// A joined player as plugins see it: its name and the node it stands in.
struct PluginPlayer {
	std::string name;
	v3s16 position;
};

class PluginWorld
{
public:
	virtual ~PluginWorld() = default;
	// The content of the node at p; false where its block is not loaded.
	virtual bool getNode(v3s16 p, u8 &content) = 0;
	// Changes the node at p to content as a placement does (light, water,
	// every joined client told, saved with the map); air removes the node.
	// False where its block is not loaded.
	virtual bool setNode(v3s16 p, u8 content) = 0;
	// A chat message to the joined player named name; false when none is.
	virtual bool chatSend(const std::string &name, const std::string &text) = 0;
	// A chat message to every joined player.
	virtual void chatSendAll(const std::string &text) = 0;
	// The joined players in peer id order.
	virtual std::vector<PluginPlayer> players() = 0;

	// The storage table of plugin, kept in the world; null, with the
	// reason in error, when the stored table cannot be read.
	virtual std::map<std::string, std::string> *storageOf(const std::string &plugin,
			std::string &error) = 0;
	// The table of plugin has changed: it goes out with the next save of
	// the map.
	virtual void storageChanged(const std::string &plugin) = 0;
};
