/*
 * Builds a Server inside the test process on a temporary map directory and keeps it until
 * destruction. The constructor reads g_settings, so prepareServerGlobals has to run before an
 * InProcessServer is made. With startServing a second thread steps the server; the destructor ends
 * that thread before it frees the server and deletes the directory.
 */
#include "servertestinprocess.h"

#include <chrono>
#include <cstdlib>

#include "childprocess.h"
#include "defaultsettings.h"
#include "materials.h"
#include "servertestserver.h"
#include "settings.h"
#include "socket.h"

void prepareServerGlobals(const std::map<std::string, std::string> &overrides)
{
	static bool prepared = false;
	if (!prepared) {
		set_default_settings();
		initializeMaterialProperties();
		sockets_init();
		prepared = true;
	}
	for (const auto &setting : overrides)
		g_settings.set(setting.first, setting.second);
}

std::map<std::string, std::string> flatWorldSettings()
{
	return {
		{"height_randmax", "constant 0.0"},
		{"height_randfactor", "constant 0.0"},
		{"height_base", "constant 10.0"},
		{"plants_amount", "0"},
		{"ravines_amount", "0"},
	};
}

InProcessServer::InProcessServer()
{
	m_base = makeTempDir("stonewick-inprocess");
	m_map_dir = m_base + "/map";
	m_server = std::make_unique<Server>(m_map_dir, hmParamsFromSettings(g_settings),
			mapParamsFromSettings(g_settings));
}

unsigned short InProcessServer::startServing()
{
	unsigned short port = findFreeUdpPort();
	m_server->start(port);
	m_stepping = true;
	m_stepper = std::thread([this]() {
		while (m_stepping) {
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
			m_server->step(0.03);
		}
	});
	return port;
}

unsigned short InProcessServer::startServingWithoutClock()
{
	unsigned short port = findFreeUdpPort();
	m_server->start(port);
	return port;
}

InProcessServer::~InProcessServer()
{
	// The stepping thread uses m_server, so it is joined before the reset. Without startServing
	// there is no thread and joinable() is false.
	m_stepping = false;
	if (m_stepper.joinable())
		m_stepper.join();
	m_server.reset();
	std::system(("rm -rf '" + m_base + "'").c_str());
}
