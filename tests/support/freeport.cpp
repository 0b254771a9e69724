#include "freeport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a socket of the type to port 0 and reads back the port the system chose.
static unsigned short findFreePort(int type)
{
	int fd = socket(AF_INET, type, 0);
	if (fd < 0)
		return 0;
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = 0;
	unsigned short port = 0;
	socklen_t length = sizeof(address);
	if (bind(fd, (sockaddr *)&address, sizeof(address)) == 0 &&
			getsockname(fd, (sockaddr *)&address, &length) == 0)
		port = ntohs(address.sin_port);
	close(fd);
	return port;
}

unsigned short findFreeUdpPort()
{
	return findFreePort(SOCK_DGRAM);
}

unsigned short findFreeTcpPort()
{
	return findFreePort(SOCK_STREAM);
}
