#include "socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

bool g_sockets_initialized = false;

void sockets_init()
{
	g_sockets_initialized = true;
}

void sockets_cleanup()
{
}

static sockaddr_in toSockaddr(u32 address, u16 port)
{
	sockaddr_in result;
	// Zeroed so that the padding bytes of the structure reach the system as zeros, not as stack
	// contents.
	std::memset(&result, 0, sizeof(result));
	result.sin_family = AF_INET;
	result.sin_addr.s_addr = htonl(address);
	result.sin_port = htons(port);
	return result;
}

void Address::Resolve(const char *name)
{
	addrinfo hints;
	std::memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	addrinfo *found = nullptr;
	if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
		throw ResolveError("");
	for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
		if (entry->ai_family != AF_INET)
			continue;
		const sockaddr_in *ipv4 = reinterpret_cast<const sockaddr_in *>(entry->ai_addr);
		// The first IPv4 entry wins. The value is copied out before the list is freed, because
		// ipv4 points into that list.
		m_address = ntohl(ipv4->sin_addr.s_addr);
		freeaddrinfo(found);
		return;
	}
	freeaddrinfo(found);
	throw ResolveError("");
}

void Address::print(std::ostream *s) const
{
	(*s) << ((m_address >> 24) & 0xff) << "." << ((m_address >> 16) & 0xff) << "."
	     << ((m_address >> 8) & 0xff) << "." << (m_address & 0xff) << ":" << m_port;
}

void Address::print() const
{
	print(&dstream);
}

std::string Address::text() const
{
	std::ostringstream out;
	print(&out);
	return out.str();
}

UDPSocket::UDPSocket()
{
	if (!g_sockets_initialized)
		throw SocketException("Sockets not initialized");
	m_handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (m_handle < 0)
		throw SocketException("Failed to create socket");
}

UDPSocket::~UDPSocket()
{
	::close(m_handle);
}

void UDPSocket::Bind(u16 port)
{
	sockaddr_in local = toSockaddr(INADDR_ANY, port);
	if (::bind(m_handle, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) < 0) {
		dstream << m_handle << ": Bind failed: " << std::strerror(errno) << std::endl;
		throw SocketException("Failed to bind socket");
	}
}

void UDPSocket::Send(const Address &destination, const void *data, int size)
{
	sockaddr_in remote = toSockaddr(destination.getAddress(), destination.getPort());
	ssize_t sent = ::sendto(m_handle, data, size, 0, reinterpret_cast<const sockaddr *>(&remote),
			sizeof(remote));
	// One test covers both failures: sendto gives -1 on an error, and a short count differs from
	// size as well.
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

int UDPSocket::Receive(Address &sender, void *data, int size)
{
	// A datagram already waiting is taken at once: polling first would cost
	// a second system call for every datagram of a busy socket.
	int received = ReceiveNow(sender, data, size);
	// Zero is a received empty datagram, so only a negative result leads to the wait. With no
	// receive wait set, or once it has run out, the -1 of the first try is what the caller gets.
	if (received >= 0 || m_timeout_ms == 0 || !WaitData(m_timeout_ms))
		return received;
	// This can still give -1: the system may report a socket readable and then drop the datagram,
	// for example on a bad checksum.
	return ReceiveNow(sender, data, size);
}

int UDPSocket::ReceiveNow(Address &sender, void *data, int size)
{
	sockaddr_in remote;
	socklen_t remote_size = sizeof(remote);
	// MSG_DONTWAIT applies to this one call. The socket itself is in blocking mode, so without the
	// flag an empty queue would hang the caller.
	ssize_t received = ::recvfrom(m_handle, data, size, MSG_DONTWAIT,
			reinterpret_cast<sockaddr *>(&remote), &remote_size);
	// Returns before sender is written, so the caller's address survives a failed receive.
	if (received < 0)
		return -1;
	sender = Address(ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port));
	return (int)received;
}

WakeupSignal::WakeupSignal()
{
	// Non-blocking, so that consume() on a counter at zero fails at once instead of waiting for a
	// notification.
	m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (m_fd < 0)
		throw SocketException("Failed to create wake-up");
}

WakeupSignal::~WakeupSignal()
{
	::close(m_fd);
}

void WakeupSignal::notify()
{
	// The counter only overflows after 2^64 - 1 notifications without a
	// wait; a failed write then still leaves it raised.
	const uint64_t one = 1;
	ssize_t written = ::write(m_fd, &one, sizeof(one));
	(void)written;
}

bool WakeupSignal::consume()
{
	uint64_t count = 0;
	// Reading an eventfd returns the whole counter and sets it back to 0: after three calls of
	// notify() one read yields 3, and the next fails until someone notifies again.
	return ::read(m_fd, &count, sizeof(count)) == (ssize_t)sizeof(count) && count > 0;
}

// poll() on the given descriptors, going on after a signal; a failure is
// reported with the socket's handle and thrown.
static int pollRetrying(pollfd *watched, nfds_t count, int timeout_ms, int handle)
{
	int result;
	do {
		result = ::poll(watched, count, timeout_ms);
	} while (result < 0 && errno == EINTR);
	if (result < 0) {
		dstream << handle << ": Select failed: " << std::strerror(errno) << std::endl;
		throw SocketException("Select failed");
	}
	return result;
}

bool WakeupSignal::wait(int timeout_ms)
{
	pollfd watched;
	watched.fd = m_fd;
	watched.events = POLLIN;
	watched.revents = 0;
	return pollRetrying(&watched, 1, timeout_ms, m_fd) > 0 && consume();
}

SocketWaitResult UDPSocket::WaitDataOrWakeup(int timeout_ms, WakeupSignal &wakeup)
{
	pollfd watched[2];
	watched[0].fd = m_handle;
	watched[1].fd = wakeup.m_fd;
	for (pollfd &entry : watched) {
		entry.events = POLLIN;
		entry.revents = 0;
	}
	SocketWaitResult result;
	if (pollRetrying(watched, 2, timeout_ms, m_handle) == 0)
		return result;
	// An error counts as readable too: the read that follows clears it.
	result.readable = watched[0].revents != 0;
	// The counter is read only when poll reported it raised. A notification arriving after that
	// read raises it again and so ends the next wait.
	result.woken = (watched[1].revents & POLLIN) != 0 && wakeup.consume();
	return result;
}

bool UDPSocket::WaitData(int timeout_ms)
{
	// poll rather than select: a descriptor above FD_SETSIZE stays safe.
	pollfd watched;
	watched.fd = m_handle;
	watched.events = POLLIN;
	watched.revents = 0;
	return pollRetrying(&watched, 1, timeout_ms, m_handle) > 0;
}

int UDPSocket::setReceiveBufferSize(int bytes)
{
	// A refusal shows in the size read back, which is all the caller needs.
	::setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
	int granted = 0;
	socklen_t granted_size = sizeof(granted);
	if (::getsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &granted, &granted_size) < 0)
		return 0;
	return granted;
}

u16 UDPSocket::GetLocalPort() const
{
	sockaddr_in local;
	socklen_t local_size = sizeof(local);
	// An unbound IPv4 socket reports port 0, the same value as a failed query, so a caller cannot
	// tell the two apart.
	if (::getsockname(m_handle, reinterpret_cast<sockaddr *>(&local), &local_size) < 0)
		return 0;
	return ntohs(local.sin_port);
}
