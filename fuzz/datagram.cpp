// Datagrams from one sender into a serving connection, through a real
// socket on 127.0.0.1 as the server receives them. The input is a sequence
// of datagrams, each after a one-byte length; the connection is new for
// every input, and receives until nothing is left, then runs its time-outs.
#include "connection.h"
#include "fuzzsupport.h"

namespace
{

class QuietPeers : public con::PeerHandler
{
public:
	void peerAdded(con::Peer *) override {}
	void deletingPeer(con::Peer *, bool) override {}
};

// Longer than any datagram the loop below sends.
constexpr u32 MESSAGE_BUFFER_SIZE = 70000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	static UDPSocket sender;
	static bool bound = (sender.Bind(0), true);
	(void)bound;

	QuietPeers peers;
	con::Connection connection(con::PROTOCOL_ID, 512, 30.0, &peers);
	connection.socket.setTimeoutMs(0);
	connection.Serve(0);
	const Address server(127, 0, 0, 1, connection.socket.GetLocalPort());

	size_t at = 0;
	while (at < size) {
		const size_t length = std::min<size_t>(data[at], size - at - 1);
		sender.Send(server, data + at + 1, (int)length);
		at += 1 + length;
		for (int received = 0; received < 64; received++) {
			try {
				if (!connection.Receive(MESSAGE_BUFFER_SIZE))
					break;
			} catch (BaseException &) {
			}
		}
	}
	connection.RunTimeouts(0.5f);
	return 0;
}
