#include "datagrambatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The largest UDP payload over IPv4 is 65507 bytes.
static const u32 SLOT_BYTES = 65536;
// sendmmsg takes at most this many at once (UIO_MAXIOV).
static const u32 SEND_BATCH_MAX = 1024;

struct ReceiveBatch::Slots {
	explicit Slots(u32 count)
		: bytes((size_t)count * SLOT_BYTES), addresses(count), vectors(count),
		  headers(count)
	{
	}

	// Points every header at its slot again; recvmmsg changes the lengths.
	void prepare()
	{
		for (size_t i = 0; i < headers.size(); i++) {
			vectors[i].iov_base = &bytes[i * SLOT_BYTES];
			vectors[i].iov_len = SLOT_BYTES;
			std::memset(&headers[i], 0, sizeof(headers[i]));
			headers[i].msg_hdr.msg_name = &addresses[i];
			headers[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
			headers[i].msg_hdr.msg_iov = &vectors[i];
			headers[i].msg_hdr.msg_iovlen = 1;
		}
	}

	std::vector<u8> bytes;
	std::vector<sockaddr_in> addresses;
	std::vector<iovec> vectors;
	std::vector<mmsghdr> headers;
};

ReceiveBatch::ReceiveBatch(u32 slots) : m_slots(new Slots(std::max(slots, 1u))) {}

ReceiveBatch::~ReceiveBatch() = default;

bool ReceiveBatch::next(UDPSocket &socket, Address &sender, const u8 *&data, u32 &size)
{
	if (m_next == m_count) {
		m_slots->prepare();
		int received;
		do {
			received = ::recvmmsg(socket.GetHandle(), m_slots->headers.data(),
					(unsigned)m_slots->headers.size(), MSG_DONTWAIT, nullptr);
		} while (received < 0 && errno == EINTR);
		m_count = received > 0 ? (u32)received : 0;
		m_next = 0;
		if (m_count == 0)
			return false;
	}
	const u32 i = m_next++;
	const sockaddr_in &from = m_slots->addresses[i];
	sender = Address(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
	data = &m_slots->bytes[(size_t)i * SLOT_BYTES];
	size = m_slots->headers[i].msg_len;
	return true;
}

u32 sendDatagrams(UDPSocket &socket, const std::vector<Datagram> &datagrams)
{
	u32 refused = 0;
	for (size_t start = 0; start < datagrams.size(); start += SEND_BATCH_MAX) {
		const size_t count = std::min<size_t>(datagrams.size() - start, SEND_BATCH_MAX);
		std::vector<sockaddr_in> addresses(count);
		std::vector<iovec> vectors(count);
		std::vector<mmsghdr> headers(count);
		for (size_t i = 0; i < count; i++) {
			const Datagram &d = datagrams[start + i];
			std::memset(&addresses[i], 0, sizeof(addresses[i]));
			addresses[i].sin_family = AF_INET;
			addresses[i].sin_addr.s_addr = htonl(d.address.getAddress());
			addresses[i].sin_port = htons(d.address.getPort());
			vectors[i].iov_base = const_cast<u8 *>(d.data.data());
			vectors[i].iov_len = d.data.size();
			std::memset(&headers[i], 0, sizeof(headers[i]));
			headers[i].msg_hdr.msg_name = &addresses[i];
			headers[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
			headers[i].msg_hdr.msg_iov = &vectors[i];
			headers[i].msg_hdr.msg_iovlen = 1;
		}
		// sendmmsg stops at the first datagram the system refuses; that one
		// is counted and skipped, and the rest go on.
		size_t done = 0;
		while (done < count) {
			int sent = ::sendmmsg(socket.GetHandle(), &headers[done], (unsigned)(count - done),
					MSG_DONTWAIT);
			if (sent < 0 && errno == EINTR)
				continue;
			if (sent <= 0) {
				refused++;
				done++;
				continue;
			}
			done += (size_t)sent;
		}
	}
	return refused;
}
