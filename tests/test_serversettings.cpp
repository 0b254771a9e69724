// The server's settings read from a configuration: the defaults, the
// bounds of every number and the line that refuses a value.
#include <gtest/gtest.h>

#include "defaultsettings.h"
#include "serversettings.h"
#include "settings.h"

namespace
{

// The configuration's defaults with key set to value.
Settings configWith(const std::string &key, const std::string &value)
{
	Settings config;
	set_default_settings(config);
	config.set(key, value);
	return config;
}

} // namespace

TEST(ServerSettings, DefaultsAreTheConfigurationsDefaults)
{
	Settings config;
	set_default_settings(config);
	ServerSettings settings;
	std::string error;
	ASSERT_TRUE(readServerSettings(config, settings, error)) << error;
	EXPECT_EQ(settings.port, 0);
	EXPECT_EQ(settings.heightmap.blocksize, 32);
	EXPECT_EQ(settings.heightmap.randmax, "constant 45.0");
	EXPECT_EQ(settings.heightmap.base, "linear 0 0 0");
	EXPECT_EQ(settings.storage.backend, "files");
	EXPECT_FALSE(settings.play.creative_mode);
	EXPECT_TRUE(settings.play.disable_water_climb);
	EXPECT_TRUE(settings.generation.endless_water);
	EXPECT_FLOAT_EQ(settings.time_speed, 96);
	EXPECT_FLOAT_EQ(settings.objectdata_interval, 0.2f);
	EXPECT_EQ(settings.max_unverified_peers, 64);
	EXPECT_EQ(settings.player_transfer_distance, 5);
	// A client made without settings obeys the same defaults.
	EXPECT_TRUE(settings.client == RemoteClientSettings());
	EXPECT_EQ(settings.client.max_block_send_distance, 5);
}

TEST(ServerSettings, NumbersWithinTheirBoundsAreTakenAsTheyRead)
{
	using Field = double (*)(const ServerSettings &);
	const Field port = [](const ServerSettings &s) -> double { return s.port; };
	const Field blocksize = [](const ServerSettings &s) -> double { return s.heightmap.blocksize; };
	const Field send_distance = [](const ServerSettings &s) -> double {
		return s.client.max_block_send_distance;
	};
	const Field time_speed = [](const ServerSettings &s) -> double { return s.time_speed; };
	const Field save_interval = [](const ServerSettings &s) -> double {
		return s.server_map_save_interval;
	};
	const Field plants = [](const ServerSettings &s) -> double { return s.generation.plants_amount; };
	const Field coal = [](const ServerSettings &s) -> double { return s.generation.coal_amount; };
	const Field unverified = [](const ServerSettings &s) -> double { return s.max_unverified_peers; };
	const Field max_players = [](const ServerSettings &s) -> double { return s.max_players; };
	const Field transfer = [](const ServerSettings &s) -> double {
		return s.player_transfer_distance;
	};
	const Field emerge_max = [](const ServerSettings &s) -> double {
		return s.client.max_emerge_blocks_per_client;
	};
	struct Case {
		const char *key;
		const char *value;
		Field field;
		double read;
	};
	const Case cases[] = {
		{"port", "30001", port, 30001},
		{"port", " 65535 ", port, 65535},
		{"port", "", port, 0},
		{"port", "0", port, 0},
		{"heightmap_blocksize", "1", blocksize, 1},
		{"heightmap_blocksize", "256", blocksize, 256},
		{"max_block_send_distance", "+7", send_distance, 7},
		{"time_speed", "1e3", time_speed, 1000},
		{"time_speed", "0", time_speed, 0},
		{"server_map_save_interval", "0.5", save_interval, 0.5},
		{"plants_amount", "100", plants, 100},
		{"coal_amount", "2184", coal, 2184},
		{"max_unverified_peers", "16", unverified, 16},
		{"max_players", "0", max_players, 0},
		{"max_players", "65535", max_players, 65535},
		{"player_transfer_distance", "0", transfer, 0},
		{"player_transfer_distance", "64", transfer, 64},
		{"max_emerge_blocks_per_client", "64", emerge_max, 64},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " = " + c.value);
		ServerSettings settings;
		std::string error;
		ASSERT_TRUE(readServerSettings(configWith(c.key, c.value), settings, error)) << error;
		EXPECT_FLOAT_EQ(c.field(settings), c.read);
	}
}

TEST(ServerSettings, ValuesOutOfBoundsAreRefusedWithTheKeyAndTheRange)
{
	struct Case {
		const char *key;
		const char *value;
		const char *message;
	};
	const Case cases[] = {
		{"heightmap_blocksize", "4096", "Invalid setting heightmap_blocksize = \"4096\": "
						"it must be a power of two from 1 to 256"},
		{"heightmap_blocksize", "48", "it must be a power of two from 1 to 256"},
		{"heightmap_blocksize", "0", "it must be a power of two from 1 to 256"},
		{"port", "abc", "Invalid setting port = \"abc\": "
				"it must be from 1 to 65535 (0 or empty: none)"},
		{"port", "70000", "Invalid setting port = \"70000\""},
		{"port", "-1", "Invalid setting port = \"-1\""},
		{"port", "30000x", "Invalid setting port = \"30000x\""},
		{"max_block_send_distance", "5 blocks", "Invalid setting max_block_send_distance = "
							"\"5 blocks\": it must be from 1 to 32"},
		{"max_block_send_distance", "33", "it must be from 1 to 32"},
		{"max_block_generate_distance", "-1", "it must be from 0 to 64"},
		{"max_simultaneous_block_sends_per_client", "0", "it must be from 1 to 64"},
		{"max_simultaneous_block_sends_server_total", "99999999999999", "from 1 to 1000"},
		{"active_object_range", "9", "it must be from 0 to 8"},
		{"max_unverified_peers", "0", "it must be from 1 to 4096"},
		{"max_players", "-1", "Invalid setting max_players = \"-1\": it must be from 0 to 65535"},
		{"max_players", "65536", "it must be from 0 to 65535"},
		{"player_transfer_distance", "65", "it must be from 0 to 64"},
		{"max_emerge_blocks_per_client", "0", "it must be from 1 to 64"},
		{"time_speed", "-1", "Invalid setting time_speed = \"-1\": "
				     "it must be a number from 0 to 86400"},
		{"time_speed", "fast", "it must be a number from 0 to 86400"},
		{"server_map_save_interval", "0", "it must be a number from 0.1 to 86400"},
		{"server_unload_unused_sectors_timeout", "nan", "a number from 0 to 86400"},
		{"objectdata_interval", "61", "a number from 0 to 60"},
		{"time_send_interval", "", "a number from 0 to 3600"},
		{"full_block_send_enable_min_time_from_building", "inf", "a number from 0 to 60"},
		{"plants_amount", "101", "a number from 0 to 100"},
		{"ravines_amount", "-1", "a number from 0 to 20"},
		{"coal_amount", "0", "a number from 0.034 to 2184"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " = " + c.value);
		ServerSettings settings;
		std::string error;
		EXPECT_FALSE(readServerSettings(configWith(c.key, c.value), settings, error));
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
		EXPECT_EQ(error.find('\n'), std::string::npos) << error;
	}
}
