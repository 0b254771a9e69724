// stonewickbot: a headless game client for checking a server and loading
// it with players. It talks only to the address it is given.
#include <iostream>

#include "botoptions.h"
#include "botrun.h"
#include "socket.h"

int main(int argc, char *argv[])
{
	BotOptions options;
	std::string error;
	if (!parseBotOptions(argc, argv, options, error)) {
		std::cerr << error << "\n" << botUsage();
		return BOT_EXIT_USAGE;
	}
	if (options.help) {
		std::cout << botUsage();
		return 0;
	}
	sockets_init();
	Address server(0, options.port);
	try {
		server.Resolve(options.host.c_str());
	} catch (ResolveError &) {
		std::cerr << "Cannot resolve " << options.host << std::endl;
		return BOT_EXIT_USAGE;
	}
	if (options.check)
		return runCheck(options, server);
	if (!options.command.empty())
		return runCommand(options, server);
	return runBots(options, server);
}
