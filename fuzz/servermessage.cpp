// The server's handling of one client message, in process: a server on a
// flat world with one joined client, and every input handed to processData
// as that client's message, as the server thread would. The client joins
// again every 64 inputs (an input may have undone its join) and keeps its
// peer alive. The server's threads are stopped at exit, before the
// process's own state goes.
#include <cstdlib>
#include <memory>

#include "fuzzsupport.h"
#include "servertestclient.h"
#include "servertestinprocess.h"

namespace
{

struct Served {
	Served() : in_process(settings()) {}
	static std::map<std::string, std::string> settings()
	{
		std::map<std::string, std::string> s = flatWorldSettings();
		s["creative_mode"] = "false";
		return s;
	}
	InProcessServer in_process;
	TestClient client;
	u16 peer_id = 0;
	u64 inputs = 0;
};

Served *g_served = nullptr;

void stopServing()
{
	delete g_served;
	g_served = nullptr;
}

void handle(const std::vector<u8> &message)
{
	try {
		g_served->in_process.server().processData(message.data(), (u32)message.size(),
				g_served->peer_id);
	} catch (con::InvalidIncomingDataException &) {
		// Receive reports it and drops the message.
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	prepareFuzzing();
	g_served = new Served();
	std::atexit(stopServing);
	const unsigned short port = g_served->in_process.startServing();
	if (!g_served->client.connect(port) || !g_served->client.join("Fuzzer"))
		std::abort();
	const std::vector<BlockSendState> states =
			g_served->in_process.server().getBlockSendStates();
	if (states.size() != 1)
		std::abort();
	g_served->peer_id = states[0].peer_id;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (g_served->inputs++ % 64 == 0) {
		handle(makeInit(11, "Fuzzer"));
		handle(makeInit2());
		g_served->client.pump(1);
	}
	// In a buffer of its exact size, so that a read past its end is seen.
	handle(std::vector<u8>(data, data + size));
	if (g_served->in_process.server().hasFailed())
		std::abort();
	return 0;
}
