#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "socket.h"

namespace
{
class SocketTest : public ::testing::Test
{
protected:
	void SetUp() override { sockets_init(); }
};
} // namespace

TEST(Address, ComposesOctetsMostSignificantFirst)
{
	Address a(127, 0, 0, 1, 30003);
	EXPECT_EQ(a.getAddress(), 0x7f000001u);
	EXPECT_EQ(a.getPort(), 30003);
	a.setPort(7);
	a.setAddress(0x01020304);
	EXPECT_EQ(a, Address(1, 2, 3, 4, 7));
}

TEST(Address, AnotherPortIsAnotherAddress)
{
	EXPECT_FALSE(Address(1, 2, 3, 4, 5) == Address(1, 2, 3, 4, 6));
	EXPECT_TRUE(Address(1, 2, 3, 4, 5) != Address(1, 2, 3, 4, 6));
	// The packed form 0x01020304 and the octets 1, 2, 3, 4 must give equal addresses.
	EXPECT_FALSE(Address(1, 2, 3, 4, 5) != Address(0x01020304, 5));
}

TEST(Address, PrintsDottedOctetsAndPort)
{
	struct Case { Address address; const char *text; };
	const Case cases[] = {
		{Address(10, 0, 0, 255, 30000), "10.0.0.255:30000"},
		{Address(255, 255, 255, 255, 65535), "255.255.255.255:65535"},
		{Address(0, 0), "0.0.0.0:0"},
	};
	for (const Case &c : cases) {
		std::ostringstream os;
		c.address.print(&os);
		EXPECT_EQ(os.str(), c.text);
	}
}

TEST(Address, ResolvesNumericNameAndKeepsPort)
{
	Address a(0, 4321);
	a.Resolve("127.0.0.1");
	EXPECT_EQ(a, Address(127, 0, 0, 1, 4321));
	// Names under .invalid are reserved and do not resolve. The failed lookup must throw and leave
	// the earlier address as it was.
	EXPECT_THROW(a.Resolve("no-such-host.invalid"), ResolveError);
	EXPECT_EQ(a, Address(127, 0, 0, 1, 4321));
}

TEST_F(SocketTest, SendsToItselfAndReportsTheSender)
{
	UDPSocket socket;
	socket.Bind(0);
	u16 port = socket.GetLocalPort();
	ASSERT_NE(port, 0);
	const char text[] = "Hello World!";
	static_assert(sizeof(text) == 13, "twelve characters and the terminating zero");
	socket.Send(Address(127, 0, 0, 1, port), text, sizeof(text));
	// The timeout bounds Receive, so a lost datagram gives a failed check instead of a hang.
	socket.setTimeoutMs(50);
	char buffer[256];
	Address sender;
	// The terminating zero travels too, which is why the buffer can be compared as a C string
	// below.
	ASSERT_EQ(socket.Receive(sender, buffer, sizeof(buffer)), 13);
	EXPECT_STREQ(buffer, text);
	EXPECT_EQ(sender.getAddress(), Address(127, 0, 0, 1, 0).getAddress());
	EXPECT_EQ(sender.getPort(), port);
}

TEST_F(SocketTest, EmptyDatagramIsZeroNotNothing)
{
	UDPSocket socket;
	socket.Bind(0);
	socket.Send(Address(127, 0, 0, 1, socket.GetLocalPort()), "", 0);
	socket.setTimeoutMs(200);
	char buffer[16];
	Address sender;
	// A result of 0 is a datagram without bytes, while -1 means that nothing came in time; callers
	// must keep the two apart.
	EXPECT_EQ(socket.Receive(sender, buffer, sizeof(buffer)), 0);
	socket.setTimeoutMs(0);
	EXPECT_EQ(socket.Receive(sender, buffer, sizeof(buffer)), -1);
}

TEST_F(SocketTest, LongDatagramIsCutToTheBuffer)
{
	UDPSocket socket;
	socket.Bind(0);
	const char text[] = "0123456789";
	socket.Send(Address(127, 0, 0, 1, socket.GetLocalPort()), text, 10);
	socket.setTimeoutMs(200);
	char buffer[4];
	Address sender;
	// The six bytes that do not fit are dropped, not kept for the next Receive, which finds
	// nothing.
	EXPECT_EQ(socket.Receive(sender, buffer, sizeof(buffer)), 4);
	EXPECT_EQ(std::string(buffer, 4), "0123");
	socket.setTimeoutMs(0);
	EXPECT_EQ(socket.Receive(sender, buffer, sizeof(buffer)), -1);
}

TEST_F(SocketTest, BindingATakenPortFails)
{
	// Stays in scope to the end of the test, so its port is still held when the second socket
	// tries it.
	UDPSocket first;
	first.Bind(0);
	UDPSocket second;
	try {
		second.Bind(first.GetLocalPort());
		FAIL() << "bind of a taken port succeeded";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Failed to bind socket");
	}
}

TEST_F(SocketTest, WaitDataTimesOutAndPolls)
{
	UDPSocket socket;
	socket.Bind(0);
	EXPECT_FALSE(socket.WaitData(0));
	EXPECT_FALSE(socket.WaitData(10));
	socket.Send(Address(127, 0, 0, 1, socket.GetLocalPort()), "x", 1);
	EXPECT_TRUE(socket.WaitData(200));
}

TEST_F(SocketTest, ReceiveBufferSizeReportsWhatTheSystemGranted)
{
	UDPSocket socket;
	const int modest = 64 << 10;
	// A system may grant more than was asked (Linux doubles the value), hence "at least" and not
	// "equal".
	EXPECT_GE(socket.setReceiveBufferSize(modest), modest);
	// Far beyond any system's cap: the answer shows the refusal.
	const int huge = 1 << 30;
	const int granted = socket.setReceiveBufferSize(huge);
	EXPECT_GT(granted, 0);
	EXPECT_LT(granted, huge);
}

TEST_F(SocketTest, WakeupEndsTheWaitOnceAndDatagramsStillCount)
{
	UDPSocket socket;
	socket.Bind(0);
	WakeupSignal wakeup;

	// A notification given before the wait is kept; two count as one.
	wakeup.notify();
	wakeup.notify();
	SocketWaitResult result = socket.WaitDataOrWakeup(5000, wakeup);
	EXPECT_TRUE(result.woken);
	EXPECT_FALSE(result.readable);
	// The first wait used up both notifications, so a poll finds none.
	result = socket.WaitDataOrWakeup(0, wakeup);
	EXPECT_FALSE(result.woken);
	EXPECT_FALSE(result.readable);

	// A datagram ends the wait without a notification, and is not taken.
	socket.Send(Address(127, 0, 0, 1, socket.GetLocalPort()), "x", 1);
	result = socket.WaitDataOrWakeup(5000, wakeup);
	EXPECT_TRUE(result.readable);
	EXPECT_FALSE(result.woken);
	EXPECT_TRUE(socket.WaitData(0));

	// Both at once are both reported.
	wakeup.notify();
	result = socket.WaitDataOrWakeup(5000, wakeup);
	EXPECT_TRUE(result.readable);
	EXPECT_TRUE(result.woken);
}

TEST_F(SocketTest, WakeupFromAnotherThreadEndsALongWait)
{
	UDPSocket socket;
	socket.Bind(0);
	WakeupSignal wakeup;
	// The thread may notify before or after the wait begins; both work because an early
	// notification is kept.
	std::thread notifier([&wakeup]() { wakeup.notify(); });
	// The wait is far longer than the test may take: only the notification
	// can end it with woken set.
	SocketWaitResult result = socket.WaitDataOrWakeup(60000, wakeup);
	notifier.join();
	EXPECT_TRUE(result.woken);
	EXPECT_FALSE(result.readable);
}

TEST(UDPSocketSetup, RefusesBeforeSocketsInit)
{
	g_sockets_initialized = false;
	try {
		UDPSocket socket;
		FAIL() << "socket made before sockets_init";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Sockets not initialized");
	}
	// Without this, sockets made by later tests outside the fixture would still be refused.
	sockets_init();
	EXPECT_NO_THROW(UDPSocket());
}
