#include "serversettings.h"

#include <sstream>

#include "settings.h"

namespace
{

// Reads the settings one key at a time, keeping the first refusal.
class SettingsReader
{
public:
	explicit SettingsReader(const Settings &config) : m_config(config) {}

	// No value refused so far; error() is the line of the first refusal.
	bool ok() const { return m_error.empty(); }
	const std::string &error() const { return m_error; }

	// A whole decimal integer from min to max.
	template <class T>
	void integer(const char *key, s64 min, s64 max, T &out)
	{
		s64 value = 0;
		const bool within = readInteger(key, value) && value >= min && value <= max;
		if (check(key, within, "from " + std::to_string(min) + " to " + std::to_string(max)))
			out = (T)value;
	}

	// A power of two from min to max.
	void powerOfTwo(const char *key, s64 min, s64 max, u16 &out)
	{
		s64 value = 0;
		const bool within = readInteger(key, value) && value >= min && value <= max &&
				    (value & (value - 1)) == 0;
		if (check(key, within, "a power of two from " + std::to_string(min) + " to " +
						std::to_string(max)))
			out = (u16)value;
	}

	// A decimal number from min to max, read as the f32 it has always been
	// read as.
	void number(const char *key, f32 min, f32 max, f32 &out)
	{
		std::istringstream is(trim(m_config.get(key)));
		f32 value = 0;
		is >> value;
		const bool whole = !is.fail() && (is >> std::ws).eof();
		const bool within = whole && value >= min && value <= max;
		if (check(key, within, "a number from " + shown(min) + " to " + shown(max)))
			out = value;
	}

	// The UDP port: empty or 0 for none.
	void port(const char *key, u16 &out)
	{
		s64 value = 0;
		const std::string text = trim(m_config.get(key));
		const bool within = text.empty() || (readInteger(key, value) && value >= 0 && value <= 65535);
		if (check(key, within, "from 1 to 65535 (0 or empty: none)"))
			out = (u16)value;
	}

	void flag(const char *key, bool &out) { out = m_config.getBool(key); }
	void text(const char *key, std::string &out) { out = m_config.get(key); }

private:
	// The value of key when it is a whole decimal integer (a sign allowed).
	bool readInteger(const char *key, s64 &value) const
	{
		const std::string text = trim(m_config.get(key));
		const size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
		if (text.size() == sign || text.size() - sign > 12 ||
				text.find_first_not_of("0123456789", sign) != std::string::npos)
			return false;
		value = std::stoll(text);
		return true;
	}

	// Keeps the first refusal; true when the value may be taken.
	bool check(const char *key, bool within, const std::string &allowed)
	{
		if (!within && ok())
			m_error = refusalOf(key, allowed);
		return within;
	}

	std::string refusalOf(const char *key, const std::string &allowed) const
	{
		return std::string("Invalid setting ") + key + " = \"" + m_config.get(key) +
		       "\": it must be " + allowed;
	}

	static std::string shown(f32 value)
	{
		std::ostringstream os;
		os << value;
		return os.str();
	}

	const Settings &m_config;
	std::string m_error;
};

} // namespace

bool readServerSettings(const Settings &config, ServerSettings &settings, std::string &error)
{
	SettingsReader read(config);
	read.port("port", settings.port);
	read.text("metrics_address", settings.metrics_address);
	read.text("web_map_address", settings.web_map_address);
	read.text("web_map_leaflet_dir", settings.web_map_leaflet_dir);
	read.text("plugin_dir", settings.plugin_dir);

	read.powerOfTwo("heightmap_blocksize", 1, 256, settings.heightmap.blocksize);
	read.text("height_randmax", settings.heightmap.randmax);
	read.text("height_randfactor", settings.heightmap.randfactor);
	read.text("height_base", settings.heightmap.base);
	read.number("plants_amount", 0, 100, settings.generation.plants_amount);
	read.number("ravines_amount", 0, 20, settings.generation.ravines_amount);
	read.number("coal_amount", 0.034f, 2184, settings.generation.coal_amount);
	read.flag("endless_water", settings.generation.endless_water);
	read.text("map_backend", settings.storage.backend);
	read.text("pgsql_connection", settings.storage.pgsql_connection);
	read.flag("creative_mode", settings.play.creative_mode);
	read.flag("disable_water_climb", settings.play.disable_water_climb);

	RemoteClientSettings &client = settings.client;
	read.integer("max_block_send_distance", 1, 32, client.max_block_send_distance);
	read.integer("max_block_generate_distance", 0, 64, client.max_block_generate_distance);
	read.integer("max_simultaneous_block_sends_per_client", 1, 64,
			client.max_simultaneous_block_sends_per_client);
	read.number("full_block_send_enable_min_time_from_building", 0, 60,
			client.full_block_send_enable_min_time_from_building);
	read.integer("active_object_range", 0, 8, client.active_object_range);
	read.integer("max_emerge_blocks_per_client", 1, 64, client.max_emerge_blocks_per_client);

	read.number("objectdata_interval", 0, 60, settings.objectdata_interval);
	read.number("time_send_interval", 0, 3600, settings.time_send_interval);
	read.number("server_map_save_interval", 0.1f, 86400, settings.server_map_save_interval);
	read.number("server_unload_unused_sectors_timeout", 0, 86400,
			settings.server_unload_unused_sectors_timeout);
	read.number("time_speed", 0, 86400, settings.time_speed);
	read.integer("max_simultaneous_block_sends_server_total", 1, 1000,
			settings.max_simultaneous_block_sends_server_total);
	read.integer("max_unverified_peers", 1, 4096, settings.max_unverified_peers);
	read.integer("max_players", 0, 65535, settings.max_players);
	read.text("console_socket", settings.console_socket);
	read.integer("player_transfer_distance", 0, 64, settings.player_transfer_distance);

	error = read.error();
	return read.ok();
}
