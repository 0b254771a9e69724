// A configuration file: read over the built-in defaults as the server
// reads its own, then turned into the server's settings, each number
// checked against its range.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "defaultsettings.h"
#include "fuzzsupport.h"
#include "serversettings.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	static const std::string path = "fuzz-config-" + std::to_string(getpid()) + ".conf";
	std::ofstream(path, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char *>(data), (std::streamsize)size);
	Settings config;
	set_default_settings(config);
	config.readConfigFile(path.c_str());
	std::remove(path.c_str());
	ServerSettings settings;
	std::string error;
	readServerSettings(config, settings, error);
	return 0;
}
