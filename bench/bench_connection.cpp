// Messages per second through the reliable connection over loopback, one
// direction, beside raw UDP datagrams of the same sizes in the same run.
// Each round sends a batch, receives all of it, then lets the sender take
// its acknowledgements, so no socket buffer overflows.
#include <benchmark/benchmark.h>

#include <vector>

#include "connection.h"

namespace
{
const int BATCH = 16;

class NullHandler : public con::PeerHandler
{
public:
	void peerAdded(con::Peer *) override {}
	void deletingPeer(con::Peer *, bool) override {}
};

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

// Receives until nothing is ready.
void drain(con::Connection &connection)
{
	while (connection.Receive(10000)) {
	}
}

void BM_ConnectionReliable(benchmark::State &state)
{
	sockets_init();
	const u32 size = (u32)state.range(0);
	NullHandler server_handler, client_handler;
	con::Connection server(con::PROTOCOL_ID, 512, 30.0f, &server_handler);
	con::Connection client(con::PROTOCOL_ID, 512, 30.0f, &client_handler);
	server.Serve(0);
	server.socket.setTimeoutMs(100);
	client.Connect(loopback(server.socket.GetLocalPort()));
	// The empty connect message, then our id.
	server.Receive(10000);
	client.socket.setTimeoutMs(100);
	while (!client.Connected())
		drain(client);
	client.socket.setTimeoutMs(0);

	con::Bytes message(size);
	for (u32 i = 0; i < size; i++)
		message[i] = (u8)i;
	for (auto _ : state) {
		for (int i = 0; i < BATCH; i++)
			client.Send(con::PEER_ID_SERVER, 1, message, true);
		for (int received = 0; received < BATCH;) {
			std::optional<con::ReceivedMessage> got = server.Receive(10000);
			if (!got) {
				client.RunTimeouts(0.1f);
				continue;
			}
			if (got->data.size() != size)
				state.SkipWithError("message of the wrong size");
			received++;
		}
		drain(client);
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
	state.SetBytesProcessed(state.iterations() * BATCH * size);
}

void BM_RawUdp(benchmark::State &state)
{
	sockets_init();
	const int size = (int)state.range(0);
	UDPSocket receiver, sender;
	receiver.Bind(0);
	sender.Bind(0);
	receiver.setTimeoutMs(100);
	const Address destination = loopback(receiver.GetLocalPort());
	std::vector<u8> datagram(size), buffer(65536);
	Address from;
	for (auto _ : state) {
		for (int i = 0; i < BATCH; i++)
			sender.Send(destination, datagram.data(), size);
		for (int i = 0; i < BATCH; i++) {
			if (receiver.Receive(from, buffer.data(), (int)buffer.size()) != size) {
				state.SkipWithError("datagram lost");
				break;
			}
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
	state.SetBytesProcessed(state.iterations() * BATCH * size);
}
} // namespace

BENCHMARK(BM_ConnectionReliable)->Arg(100)->Arg(1100);
BENCHMARK(BM_RawUdp)->Arg(100)->Arg(1100);
