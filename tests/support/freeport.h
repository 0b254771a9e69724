// Ports on 127.0.0.1 for servers that tests start.
#pragma once

// A UDP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
unsigned short findFreeUdpPort();
// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
unsigned short findFreeTcpPort();
