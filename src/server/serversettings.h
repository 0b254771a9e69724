// The server's settings as one value: read once at start from the
// configuration (the built-in defaults overridden by one file), each number
// checked against the range that works, then handed to the Server, which
// hands each RemoteClient its part. Nothing below the entry point reads the
// configuration store itself.
//
// To add a setting: its default in set_default_settings, a field here (or in
// the part it belongs to), one line in readServerSettings that fills it (with
// its range, for a number) and a row in the README's table of settings.
#pragma once

#include <string>

#include "map.h"
#include "mapdatabase.h"
#include "playrules.h"
#include "remoteclient.h"
#include "utility.h"

class Settings;

struct ServerSettings {
	// "port": 0 when the configuration gives none (the command line may).
	u16 port = 0;
	// "metrics_address": empty for no endpoint.
	std::string metrics_address;
	// "web_map_address": empty for no web map.
	std::string web_map_address;
	// "web_map_leaflet_dir": where Leaflet's files are.
	std::string web_map_leaflet_dir = "/usr/share/javascript/leaflet";
	// "plugin_dir": the folder of plugin folders; empty for no plugins.
	std::string plugin_dir;

	// "heightmap_blocksize", "height_randmax", "height_randfactor",
	// "height_base".
	HMParams heightmap;
	// "plants_amount", "ravines_amount", "coal_amount", "endless_water".
	MapParams generation;
	// "map_backend", "pgsql_connection".
	MapStorageSettings storage;
	// "creative_mode", "disable_water_climb".
	PlaySettings play;
	// What every client's block search and object data obey.
	RemoteClientSettings client;

	// Seconds between the periodic sends and saves.
	f32 objectdata_interval = 0.2f;
	f32 time_send_interval = 20.0f;
	f32 server_map_save_interval = 60.0f;
	// Seconds a sector stays loaded unused.
	f32 server_unload_unused_sectors_timeout = 60.0f;
	// Game time per real time.
	f32 time_speed = 96.0f;
	s32 max_simultaneous_block_sends_server_total = 4;
	// Blocks out from a client's player within which it hears of others.
	s16 player_transfer_distance = 5;
	u16 max_unverified_peers = 64;
	// "max_players": joins admitted at once; 0 for no cap.
	u16 max_players = 0;
	// "console_socket": the path of the console's Unix socket; empty for
	// none.
	std::string console_socket;
};

// The settings of config. False, with error holding one line that names the
// key, the value and what is allowed, when a value is out of its range or not
// a number where one is wanted.
bool readServerSettings(const Settings &config, ServerSettings &settings, std::string &error);
