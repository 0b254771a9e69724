#include "defaultsettings.h"

#include "settings.h"

void set_default_settings()
{
	set_default_settings(g_settings);
}

void set_default_settings(Settings &settings)
{
	// Keys of the game client: the server never reads them, but they exist.
	settings.setDefault("wanted_fps", "30");
	settings.setDefault("fps_max", "60");
	settings.setDefault("viewing_range_nodes_max", "300");
	settings.setDefault("viewing_range_nodes_min", "35");
	settings.setDefault("screenW", "800");
	settings.setDefault("screenH", "600");
	settings.setDefault("host_game", "");
	settings.setDefault("port", "");
	settings.setDefault("address", "");
	settings.setDefault("name", "");
	settings.setDefault("random_input", "false");
	settings.setDefault("client_delete_unused_sectors_timeout", "1200");
	settings.setDefault("enable_fog", "true");

	settings.setDefault("creative_mode", "false");
	settings.setDefault("heightmap_blocksize", "32");
	settings.setDefault("height_randmax", "constant 45.0");
	settings.setDefault("height_randfactor", "constant 0.6");
	settings.setDefault("height_base", "linear 0 0 0");
	settings.setDefault("plants_amount", "1.0");
	settings.setDefault("ravines_amount", "1.0");
	settings.setDefault("coal_amount", "1.0");

	settings.setDefault("objectdata_interval", "0.2");
	settings.setDefault("active_object_range", "2");
	settings.setDefault("player_transfer_distance", "5");
	settings.setDefault("max_emerge_blocks_per_client", "4");
	settings.setDefault("max_simultaneous_block_sends_per_client", "1");
	settings.setDefault("max_simultaneous_block_sends_server_total", "4");
	settings.setDefault("disable_water_climb", "true");
	settings.setDefault("endless_water", "true");
	settings.setDefault("max_block_send_distance", "5");
	settings.setDefault("max_block_generate_distance", "4");
	settings.setDefault("time_send_interval", "20");
	settings.setDefault("time_speed", "96");
	settings.setDefault("server_unload_unused_sectors_timeout", "60");
	settings.setDefault("server_map_save_interval", "60");
	settings.setDefault("map_backend", "files");
	settings.setDefault("pgsql_connection", "");
	settings.setDefault("full_block_send_enable_min_time_from_building", "2.0");
	settings.setDefault("max_unverified_peers", "64");

	// HOST:PORT or a bare port (on 127.0.0.1) for the metrics endpoint;
	// empty: no endpoint.
	settings.setDefault("metrics_address", "");
	// HOST:PORT or a bare port for the web map, and where its Leaflet is.
	settings.setDefault("web_map_address", "");
	settings.setDefault("web_map_leaflet_dir", "/usr/share/javascript/leaflet");
	// A folder of plugin folders, each with an init.lua; empty: no plugins.
	settings.setDefault("plugin_dir", "");

	// Joins admitted at once; 0: no cap.
	settings.setDefault("max_players", "0");
	// A path for the console on a Unix stream socket; empty: none.
	settings.setDefault("console_socket", "");
}
