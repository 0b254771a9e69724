#include "defaultsettings.h"

#include "settings.h"

void set_default_settings()
{
	// Keys of the game client: the server never reads them, but they exist.
	g_settings.setDefault("wanted_fps", "30");
	g_settings.setDefault("fps_max", "60");
	g_settings.setDefault("viewing_range_nodes_max", "300");
	g_settings.setDefault("viewing_range_nodes_min", "35");
	g_settings.setDefault("screenW", "800");
	g_settings.setDefault("screenH", "600");
	g_settings.setDefault("host_game", "");
	g_settings.setDefault("port", "");
	g_settings.setDefault("address", "");
	g_settings.setDefault("name", "");
	g_settings.setDefault("random_input", "false");
	g_settings.setDefault("client_delete_unused_sectors_timeout", "1200");
	g_settings.setDefault("enable_fog", "true");

	g_settings.setDefault("creative_mode", "false");
	g_settings.setDefault("heightmap_blocksize", "32");
	g_settings.setDefault("height_randmax", "constant 45.0");
	g_settings.setDefault("height_randfactor", "constant 0.6");
	g_settings.setDefault("height_base", "linear 0 0 0");
	g_settings.setDefault("plants_amount", "1.0");
	g_settings.setDefault("ravines_amount", "1.0");
	g_settings.setDefault("coal_amount", "1.0");

	g_settings.setDefault("objectdata_interval", "0.2");
	g_settings.setDefault("active_object_range", "2");
	g_settings.setDefault("max_simultaneous_block_sends_per_client", "1");
	g_settings.setDefault("max_simultaneous_block_sends_server_total", "4");
	g_settings.setDefault("disable_water_climb", "true");
	g_settings.setDefault("endless_water", "true");
	g_settings.setDefault("max_block_send_distance", "5");
	g_settings.setDefault("max_block_generate_distance", "4");
	g_settings.setDefault("time_send_interval", "20");
	g_settings.setDefault("time_speed", "96");
	g_settings.setDefault("server_unload_unused_sectors_timeout", "60");
	g_settings.setDefault("server_map_save_interval", "60");
	g_settings.setDefault("map_backend", "files");
	g_settings.setDefault("pgsql_connection", "");
	g_settings.setDefault("full_block_send_enable_min_time_from_building", "2.0");
	g_settings.setDefault("max_unverified_peers", "64");

	// HOST:PORT or a bare port (on 127.0.0.1) for the metrics endpoint;
	// empty: no endpoint.
	g_settings.setDefault("metrics_address", "");
	// A folder of plugin folders, each with an init.lua; empty: no plugins.
	g_settings.setDefault("plugin_dir", "");
}
