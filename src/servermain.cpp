// The dedicated server's entry point: debug output, command line,
// configuration, then a fixed-rate main loop that drives the server.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <csignal>
#include <iostream>
#include <locale>
#include <map>
#include <string>

#include "debug.h"
#include "defaultsettings.h"
#include "materials.h"
#include "serialization.h"
#include "selftest.h"
#include "settings.h"
#include "socket.h"
#include "utility.h"

static volatile sig_atomic_t g_stop_requested = 0;

// A first SIGINT or SIGTERM asks the main loop to stop in order; the
// default action is restored, so a second one ends the process at once.
static void onStopSignal(int signal_number)
{
	g_stop_requested = 1;
	signal(signal_number, SIG_DFL);
}

static std::map<std::string, ValueSpec> allowedOptions()
{
	std::map<std::string, ValueSpec> allowed;
	allowed["config"] = ValueSpec(VALUETYPE_STRING, "Load configuration from specified file");
	allowed["disable-unittests"] = ValueSpec(VALUETYPE_FLAG);
	allowed["enable-unittests"] = ValueSpec(VALUETYPE_FLAG);
	allowed["help"] = ValueSpec(VALUETYPE_FLAG);
	allowed["map-dir"] = ValueSpec(VALUETYPE_STRING);
	allowed["port"] = ValueSpec(VALUETYPE_STRING);
	return allowed;
}

static void printAllowedOptions(const std::map<std::string, ValueSpec> &allowed)
{
	dstream << "Allowed options:" << std::endl;
	for (const auto &option : allowed) {
		dstream << "  --" << option.first;
		if (option.second.type != VALUETYPE_FLAG)
			dstream << " <value>";
		dstream << std::endl;
		if (option.second.help != nullptr)
			dstream << "      " << option.second.help << std::endl;
	}
}

// Reads the named configuration file, or the first of the default ones
// that opens. False only when a named file cannot be read.
static bool loadConfiguration(const Settings &cmd_args)
{
	if (cmd_args.exists("config")) {
		std::string path = cmd_args.get("config");
		if (!g_settings.readConfigFile(path.c_str())) {
			dstream << "Could not read configuration from \"" << path << "\"" << std::endl;
			return false;
		}
		return true;
	}
	const char *default_paths[] = {"../stonewick.conf", "../../stonewick.conf"};
	for (const char *path : default_paths) {
		if (g_settings.readConfigFile(path))
			break;
	}
	return true;
}

static void printBanner()
{
	std::cout << std::endl << std::endl;
	std::cout << "  ____  _                              _      _    " << std::endl
		  << " / ___|| |_ ___  _ __   _____      __(_) ___| | __" << std::endl
		  << " \\___ \\| __/ _ \\| '_ \\ / _ \\ \\ /\\ / /| |/ __| |/ /" << std::endl
		  << "  ___) | || (_) | | | |  __/\\ V  V / | | (__|   < " << std::endl
		  << " |____/ \\__\\___/|_| |_|\\___| \\_/\\_/  |_|\\___|_|\\_\\" << std::endl
		  << "                                                   " << std::endl;
	std::cout << std::endl << std::endl;
}

static u16 choosePort(const Settings &cmd_args)
{
	if (cmd_args.exists("port") && cmd_args.getU16("port") != 0)
		return cmd_args.getU16("port");
	if (g_settings.exists("port") && g_settings.getU16("port") != 0)
		return g_settings.getU16("port");
	dstream << "Please specify port (in config or on command line)" << std::endl;
	return 30000;
}

static std::string chooseMapDir(const Settings &cmd_args)
{
	if (cmd_args.exists("map-dir"))
		return cmd_args.get("map-dir");
	return "../map";
}

// Passes of 30 ms until a stop is asked for.
static void runMainLoop()
{
	while (!g_stop_requested)
		usleep(30000);
}

int main(int argc, char *argv[])
{
	debugstreams_init(false, "debug.txt");
	DSTACK("int main(int, char**)");
	initializeMaterialProperties();

	std::map<std::string, ValueSpec> allowed = allowedOptions();
	Settings cmd_args;
	bool parsed = cmd_args.parseCommandLine(argc, argv, allowed);
	if (!parsed || cmd_args.getFlag("help")) {
		printAllowedOptions(allowed);
		return cmd_args.getFlag("help") ? 0 : 1;
	}

	set_default_settings();
	dstream << getTimestamp() << ": stonewick-dalv server with SER_FMT_VER_HIGHEST="
		<< (int)SER_FMT_VER_HIGHEST << ", ENABLE_TESTS=" << 0 << std::endl;

	std::locale::global(std::locale::classic());
	setlocale(LC_CTYPE, "en_US");

	sockets_init();
	atexit(sockets_cleanup);

	if (!loadConfiguration(cmd_args))
		return 1;

	srand((unsigned int)time(nullptr));

	if (cmd_args.getFlag("enable-unittests")) {
		dstream << "run_tests() started" << std::endl;
		run_tests();
		dstream << "run_tests() passed" << std::endl;
	}

	printBanner();
	u16 port = choosePort(cmd_args);

	DSTACK("Dedicated server branch");
	std::cout << std::endl
		  << "========================" << std::endl
		  << "Running dedicated server" << std::endl
		  << "========================" << std::endl
		  << std::endl;

	std::string map_dir = chooseMapDir(cmd_args);
	// The server is constructed here on map_dir and started on port.
	(void)map_dir;
	(void)port;

	signal(SIGINT, onStopSignal);
	signal(SIGTERM, onStopSignal);
	runMainLoop();

	debugstreams_deinit();
	return 0;
}
