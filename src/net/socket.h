// IPv4 endpoints and UDP datagram sockets: the lowest layer of the network
// transport. No state beyond the descriptor: every call stands alone.
//
// Neither type locks anything. A UDPSocket is used only through the
// con::Connection that owns it, whose owner serializes all calls; waiting on
// it only reads the descriptor, and may go on beside them.
#pragma once

#include <ostream>
#include <string>

#include "exceptions.h"
#include "utility.h"

// Set once by sockets_init() before any socket is made.
extern bool g_sockets_initialized;

// Must be called once, before any UDPSocket exists and before threads start.
void sockets_init();
// Nothing to release; registered to run at process exit.
void sockets_cleanup();

// An IPv4 address and UDP port, both in host byte order: for 127.0.0.1 the
// top byte of the address holds 127.
class Address
{
public:
	// Both fields unset; assign them before use.
	Address() = default;
	Address(u32 address, u16 port) : m_address(address), m_port(port) {}
	// a.b.c.d:port
	Address(u32 a, u32 b, u32 c, u32 d, u16 port)
		: m_address(a << 24 | b << 16 | c << 8 | d), m_port(port)
	{
	}

	u32 getAddress() const { return m_address; }
	u16 getPort() const { return m_port; }
	void setAddress(u32 address) { m_address = address; }
	void setPort(u16 port) { m_port = port; }

	// Equal when both address and port are equal.
	bool operator==(const Address &other) const
	{
		return m_address == other.m_address && m_port == other.m_port;
	}
	bool operator!=(const Address &other) const { return !(*this == other); }

	// Looks the host name up (IPv4 only) and keeps the first address found;
	// the port is left as it is. Throws ResolveError("") when nothing is found.
	void Resolve(const char *name);

	// Writes "a.b.c.d:port" without a line end.
	void print(std::ostream *s) const;
	// The same, to dstream.
	void print() const;
	// The same, for streaming into a line: out << address.text().
	std::string text() const;

private:
	u32 m_address = 0;
	u16 m_port = 0;
};

// Lets another thread end a socket wait early (UDPSocket::WaitDataOrWakeup),
// so that a thread waiting for datagrams also hears of other work at once.
// notify() may be called from any thread and never blocks; a notification
// that comes while nobody waits is kept for the next wait, and several are
// kept as one.
class WakeupSignal
{
public:
	// Throws SocketException "Failed to create wake-up" when the system
	// refuses.
	WakeupSignal();
	~WakeupSignal();
	WakeupSignal(const WakeupSignal &) = delete;
	WakeupSignal &operator=(const WakeupSignal &) = delete;

	void notify();
	// Waits up to timeout_ms for a notification and consumes it; false
	// after the time-out.
	bool wait(int timeout_ms);

private:
	friend class UDPSocket;
	// True when notified since the last call; clears the notification.
	bool consume();

	int m_fd;
};

// What ended a WaitDataOrWakeup: both may be true, neither after the time-out.
struct SocketWaitResult {
	bool readable = false;
	bool woken = false;
};

// Owns one IPv4 UDP socket. Not copyable.
class UDPSocket
{
public:
	// Throws SocketException "Sockets not initialized" before sockets_init(),
	// "Failed to create socket" when the system refuses.
	UDPSocket();
	~UDPSocket();
	UDPSocket(const UDPSocket &) = delete;
	UDPSocket &operator=(const UDPSocket &) = delete;

	// Binds to port on every local address; port 0 lets the system choose.
	// On failure logs "<handle>: Bind failed: <reason>" to dstream and throws
	// SocketException "Failed to bind socket"; the socket stays open.
	void Bind(u16 port);

	// Sends one datagram of size bytes. Throws SendFailedException "Failed to
	// send packet" unless the system reports all of it sent. Never retries.
	void Send(const Address &destination, const void *data, int size);

	// Waits up to the receive wait (setTimeoutMs) for a datagram and stores at
	// most size bytes of it (the rest of a longer one is lost). Returns the
	// byte count (0 for an empty datagram) and sets sender; returns -1 when
	// nothing came in time or the receive failed.
	int Receive(Address &sender, void *data, int size);
	// The same without waiting: -1 unless a datagram is already there.
	int ReceiveNow(Address &sender, void *data, int size);

	// True once the socket is readable, false after timeout_ms (0 only
	// polls). If the wait itself fails, logs "<handle>: Select failed:
	// <reason>" to dstream and throws SocketException "Select failed".
	bool WaitData(int timeout_ms);
	// Like WaitData, but a notification of wakeup ends the wait too; a
	// pending notification is consumed. Only reads the two descriptors, so
	// it may run while another thread holds the socket's owner's lock, as
	// long as nothing else reads from the socket meanwhile.
	SocketWaitResult WaitDataOrWakeup(int timeout_ms, WakeupSignal &wakeup);

	// Asks the system for a receive buffer of bytes and returns the size it
	// reports afterwards, which may be smaller when the system caps it (Linux
	// reports twice the bytes it grants, counting its own bookkeeping).
	int setReceiveBufferSize(int bytes);

	void setTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	// The descriptor: for labels of debug output, and for waiting on
	// several sockets at once.
	int GetHandle() const { return m_handle; }
	// The local port the socket is bound to (0 when unbound).
	u16 GetLocalPort() const;

private:
	s32 m_handle;
	s32 m_timeout_ms = 0;
};
