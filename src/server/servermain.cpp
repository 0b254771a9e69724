// The dedicated server's entry point: debug output, command line,
// configuration, then a fixed-rate main loop that drives the server.

#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <csignal>
#include <iostream>
#include <locale>
#include <map>
#include <string>

#include "connection.h"
#include "console.h"
#include "consolesocket.h"
#include "debug.h"
#include "defaultsettings.h"
#include "exceptions.h"
#include "httpserver.h"
#include "map.h"
#include "mapdatabase.h"
#include "mapmigration.h"
#include "recordcheck.h"
#include "materials.h"
#include "metricsendpoint.h"
#include "selftest.h"
#include "serialization.h"
#include "server.h"
#include "serversettings.h"
#include "settings.h"
#include "socket.h"
#include "utility.h"
#include "webmap.h"

// Set by the stop signals and the console's stop command; lock-free, so the
// signal handler may set it.
static std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the stop flag");

// A first SIGINT or SIGTERM asks the main loop to stop in order; the
// default action is restored, so a second one ends the process at once.
static void onStopSignal(int signal_number)
{
	g_stop_requested = true;
	signal(signal_number, SIG_DFL);
}

static std::map<std::string, ValueSpec> allowedOptions()
{
	std::map<std::string, ValueSpec> allowed;
	allowed["config"] = ValueSpec(VALUETYPE_STRING, "Load configuration from specified file");
	allowed["copy-damaged"] = ValueSpec(VALUETYPE_FLAG,
			"With --migrate-map: copy records the server cannot read as they are instead of "
			"refusing the migration");
	allowed["disable-unittests"] = ValueSpec(VALUETYPE_FLAG);
	allowed["enable-unittests"] = ValueSpec(VALUETYPE_FLAG);
	allowed["help"] = ValueSpec(VALUETYPE_FLAG);
	allowed["map-dir"] = ValueSpec(VALUETYPE_STRING);
	allowed["migrate-map"] = ValueSpec(VALUETYPE_STRING,
			"Copy the world into another map_backend (files, sqlite3, postgresql) and check it");
	allowed["port"] = ValueSpec(VALUETYPE_STRING);
	allowed["console-socket"] = ValueSpec(VALUETYPE_STRING,
			"Serve the console on this Unix socket too (overrides console_socket)");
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

// The port of the command line's --port: 0 when not given (or given as 0).
// False, with a line naming the option and the value, when the value is no
// port.
static bool readPortOption(const Settings &cmd_args, u16 &port)
{
	port = 0;
	if (!cmd_args.exists("port"))
		return true;
	const std::string text = trim(cmd_args.get("port"));
	if (!text.empty() && text.size() <= 5 &&
			text.find_first_not_of("0123456789") == std::string::npos &&
			std::stoi(text) <= 65535) {
		port = (u16)std::stoi(text);
		return true;
	}
	dstream << "Invalid command-line parameter \"port\": \"" << cmd_args.get("port")
		<< "\" is not a port: it must be from 1 to 65535 (0: none)" << std::endl;
	return false;
}

// The command line's port, else the configuration's, else 30000.
static u16 choosePort(u16 option_port, u16 setting_port)
{
	if (option_port != 0)
		return option_port;
	if (setting_port != 0)
		return setting_port;
	dstream << "Please specify port (in config or on command line)" << std::endl;
	return 30000;
}

static std::string chooseMapDir(const Settings &cmd_args)
{
	if (cmd_args.exists("map-dir"))
		return cmd_args.get("map-dir");
	return "../map";
}

// Copies the world of map_dir from the configured backend into target,
// checks every record and marks the directory as held by target. Returns
// the exit status: 0 when the world was moved, 1 (the source untouched and
// no partial target left) otherwise.
static int migrateMap(const std::string &map_dir, const std::string &target,
		const MapStorageSettings &storage, bool copy_damaged)
{
	MigrationOptions options;
	options.copy_damaged = copy_damaged;
	try {
		MigrationCounts counts = migrateMapDirectory(map_dir, storage,
				target, serverMapRecordCheck(), options, dstream);
		dstream << "Migrated " << counts.blocks << " blocks, " << counts.sectors << " sectors"
			<< std::endl;
		dstream << "Migrated " << counts.players << " players" << std::endl;
		if (counts.damaged != 0)
			dstream << counts.damaged << " damaged records were copied as they were (or "
				   "left out where unreadable), named above" << std::endl;
		dstream << "Set map_backend = " << target << " to run the server on it." << std::endl;
		return 0;
	} catch (std::exception &e) {
		dstream << "Migration failed: " << e.what() << std::endl;
		return 1;
	}
}

// Passes of 30 ms: hand the server its time, and every tenth pass print the
// player list when the set of players has changed. Returns when a stop is
// asked for or a server thread has failed.
static void runMainLoop(Server &server)
{
	static int counter = 0;
	static u32 sum_old = 0;
	while (!g_stop_requested && !server.hasFailed()) {
		usleep(30000);
		server.step(0.03);
		if (--counter > 0)
			continue;
		counter = 10;
		std::list<PlayerInfo> list = server.getPlayerInfo();
		u32 sum = PIChecksum(list);
		if (sum != sum_old) {
			std::cout << getTimestamp() << ": Player info:" << std::endl;
			for (const PlayerInfo &info : list)
				info.printLine(&std::cout);
		}
		sum_old = sum;
	}
}

// An address setting such as "metrics_address" whose value is text; false,
// with a message, when it is set but not an address.
static bool readHttpAddress(const char *setting, const std::string &text, bool &wanted,
		HttpAddress &address)
{
	wanted = !text.empty();
	if (!wanted)
		return true;
	std::string error;
	if (parseHttpAddress(text, address, error))
		return true;
	dstream << "Bad " << setting << " \"" << text << "\": " << error << std::endl;
	return false;
}

// The HTTP servers the settings ask for, one per address: settings that
// name the same address share one server.
class HttpServers
{
public:
	// The server for address; `what` names what it serves there, for the
	// message when it cannot be bound.
	HttpServer &at(const HttpAddress &address, const std::string &what)
	{
		for (Entry &entry : m_entries)
			if (entry.address == address)
				return *entry.server;
		m_entries.push_back({address, what, std::make_unique<HttpServer>()});
		return *m_entries.back().server;
	}

	// Starts every server; false, with a line naming the address and why,
	// when one cannot be bound.
	bool startAll()
	{
		for (Entry &entry : m_entries) {
			std::string error;
			if (!entry.server->start(entry.address, error)) {
				dstream << "Cannot serve " << entry.what << " on " << entry.address.text()
					<< ": " << error << std::endl;
				return false;
			}
		}
		return true;
	}

private:
	struct Entry {
		HttpAddress address;
		std::string what;
		std::unique_ptr<HttpServer> server;
	};
	std::vector<Entry> m_entries;
};

// Runs the server until a stop is asked for, with the metrics endpoint and
// the web map when they are set and the console on standard input.
// Destroying the server on the way out (after the console, the HTTP servers
// and the web map) stops its threads and saves the map. Returns the exit
// status: 1 when a server thread failed or a listening address or port
// cannot be bound.
static int runServer(const std::string &map_dir, const ServerSettings &settings, u16 port)
{
	bool metrics_wanted = false, web_map_wanted = false;
	HttpAddress metrics_address, web_map_address;
	if (!readHttpAddress("metrics_address", settings.metrics_address, metrics_wanted,
			    metrics_address) ||
			!readHttpAddress("web_map_address", settings.web_map_address, web_map_wanted,
					web_map_address))
		return 1;

	// Before the server's threads exist: the socket is made under a umask
	// of its own, and a second server on the same socket stops here.
	ConsoleSocket console_socket;
	if (!settings.console_socket.empty()) {
		std::string error;
		if (!console_socket.open(settings.console_socket, error)) {
			dstream << "Cannot open the console socket: " << error << std::endl;
			return 1;
		}
	}
	Server server(map_dir, settings);
	WebMapOptions web_map_options;
	web_map_options.map_dir = map_dir;
	web_map_options.storage = settings.storage;
	web_map_options.leaflet_dir = settings.web_map_leaflet_dir;
	WebMap web_map(server, web_map_options);
	// Goes before the web map, whose pages it serves.
	HttpServers http;
	if (metrics_wanted)
		serveMetrics(http.at(metrics_address, "metrics"), [&server, &web_map, web_map_wanted] {
			return formatMetrics(server.getMetrics()) +
			       (web_map_wanted ? formatWebMapMetrics(web_map.figures()) : "");
		});
	if (web_map_wanted) {
		std::string error;
		if (!web_map.start(http.at(web_map_address, "the web map"), error)) {
			dstream << "Cannot serve the web map: " << error << std::endl;
			return 1;
		}
	}
	if (!http.startAll())
		return 1;
	if (metrics_wanted)
		dout_server << "Metrics served on http://" << metrics_address.text() << "/metrics"
			    << std::endl;
	if (web_map_wanted)
		dout_server << "Web map served on http://" << web_map_address.text() << "/"
			    << std::endl;
	server.loadPlugins(settings.plugin_dir);
	try {
		server.start(port);
	} catch (SocketException &e) {
		dstream << "Cannot serve the game on UDP port " << port << ": " << e.what() << std::endl;
		return 1;
	}
	ServerConsole console(server, STDIN_FILENO, [] { g_stop_requested = true; });
	console.start();
	std::unique_ptr<ConsoleSocketServer> socket_console;
	if (!settings.console_socket.empty()) {
		socket_console = std::make_unique<ConsoleSocketServer>(console_socket,
				[&console](const std::string &line) { return console.execute(line); });
		dout_server << "Console on the socket " << settings.console_socket << std::endl;
	}
	runMainLoop(server);
	// A signal during the shutdown ends the process at once.
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	return server.hasFailed() ? 1 : 0;
}

int main(int argc, char *argv[])
{
	debugstreams_init(false, "debug.txt");
	DSTACK("int main(int, char**)");
	initializeMaterialProperties();

	std::map<std::string, ValueSpec> allowed = allowedOptions();
	Settings cmd_args;
	u16 option_port = 0;
	bool parsed = cmd_args.parseCommandLine(argc, argv, allowed) &&
		      (cmd_args.getFlag("help") || readPortOption(cmd_args, option_port));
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
	// Read once: nothing after this point reads the configuration.
	ServerSettings settings;
	std::string settings_error;
	if (!readServerSettings(g_settings, settings, settings_error)) {
		dstream << settings_error << std::endl;
		return 1;
	}
	if (cmd_args.exists("console-socket"))
		settings.console_socket = cmd_args.get("console-socket");

	srand((unsigned int)time(nullptr));

	if (cmd_args.getFlag("enable-unittests")) {
		dstream << "run_tests() started" << std::endl;
		run_tests();
		dstream << "run_tests() passed" << std::endl;
	}

	if (cmd_args.exists("migrate-map")) {
		int status = migrateMap(chooseMapDir(cmd_args), cmd_args.get("migrate-map"),
				settings.storage, cmd_args.getFlag("copy-damaged"));
		debugstreams_deinit();
		return status;
	}

	printBanner();
	u16 port = choosePort(option_port, settings.port);

	DSTACK("Dedicated server branch");
	std::cout << std::endl
		  << "========================" << std::endl
		  << "Running dedicated server" << std::endl
		  << "========================" << std::endl
		  << std::endl;

	std::string map_dir = chooseMapDir(cmd_args);

	// From here a first SIGINT or SIGTERM stops the server in order.
	signal(SIGINT, onStopSignal);
	signal(SIGTERM, onStopSignal);
	try {
		if (runServer(map_dir, settings, port) != 0) {
			debugstreams_deinit();
			return 1;
		}
	} catch (con::PeerNotFoundException &e) {
		dstream << getTimestamp() << ": Connection timed out." << std::endl;
		debugstreams_deinit();
		return 0;
	} catch (MapDatabaseException &e) {
		dstream << getTimestamp() << ": " << e.what() << std::endl;
		debugstreams_deinit();
		return 1;
	} catch (std::exception &e) {
		dstream << std::endl
			<< getTimestamp() << ": An unhandled exception occurred: " << e.what()
			<< std::endl;
		debugstreams_deinit();
		return 1;
	}

	debugstreams_deinit();
	return 0;
}
