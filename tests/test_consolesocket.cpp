// The console over a Unix socket and the stonewickctl tool, against a real
// server with real clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "childprocess.h"
#include "console.h"
#include "filesys.h"
#include "freeport.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

namespace
{

std::string ctlBinary()
{
	const std::string server = STONEWICK_SERVER_BINARY;
	return server.substr(0, server.rfind('/')) + "/tools/stonewickctl";
}

struct CtlRun {
	int status = -1;
	std::string out;
	std::string err;
};

CtlRun runCtl(const std::vector<std::string> &args, const std::string &work_dir)
{
	ChildProcess ctl(ctlBinary(), args, work_dir);
	CtlRun run;
	EXPECT_TRUE(ctl.wait(20000)) << "stonewickctl did not end";
	run.status = ctl.exitStatus();
	run.out = ctl.stdoutText();
	run.err = ctl.stderrText();
	return run;
}

int connectUnix(const std::string &path)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (connect(fd, (const sockaddr *)&address, sizeof(address)) != 0) {
		close(fd);
		return -1;
	}
	timeval timeout{10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	return fd;
}

// Everything the server sends on fd until it closes it.
std::string readToEnd(int fd)
{
	std::string text;
	char chunk[1024];
	ssize_t received;
	while ((received = recv(fd, chunk, sizeof(chunk), 0)) > 0)
		text.append(chunk, (size_t)received);
	close(fd);
	return text;
}

// Sends bytes as a client that then stops sending, and returns the reply.
std::string ask(const std::string &path, const std::string &bytes)
{
	int fd = connectUnix(path);
	if (fd < 0)
		return "(no connection)";
	EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
	shutdown(fd, SHUT_WR);
	return readToEnd(fd);
}

class ConsoleSocketTest : public testing::Test
{
protected:
	void SetUp() override
	{
		socket_path = scratch.path() + "/console.sock";
		settings = flatWorldSettings();
		settings["console_socket"] = socket_path;
	}

	std::unique_ptr<TestServerProcess> startServer()
	{
		auto server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY, settings);
		EXPECT_TRUE(server->start()) << server->output();
		return server;
	}

	// Runs a second server with the same settings that must not start;
	// its exit status and standard error.
	CtlRun startThatFails()
	{
		const std::string work = scratch.path() + "/refused" + std::to_string(refused_runs++);
		EXPECT_TRUE(fs::CreateDir(work));
		std::ofstream config(work + "/test.conf");
		for (const auto &setting : settings)
			config << setting.first << " = " << setting.second << "\n";
		config.close();
		ChildProcess child(STONEWICK_SERVER_BINARY,
				{"--config", work + "/test.conf", "--port", std::to_string(findFreeUdpPort()),
						"--map-dir", work + "/map"},
				work);
		CtlRun run;
		EXPECT_TRUE(child.wait(30000));
		run.status = child.exitStatus();
		run.err = child.stderrText();
		return run;
	}

	CtlRun ctl(std::vector<std::string> words)
	{
		words.insert(words.begin(), {"--socket", socket_path});
		return runCtl(words, scratch.path());
	}

	ScratchDir scratch;
	std::string socket_path;
	std::map<std::string, std::string> settings;
	int refused_runs = 0;
};

} // namespace

TEST_F(ConsoleSocketTest, StonewickctlRunsConsoleCommands)
{
	auto server = startServer();
	struct stat status;
	ASSERT_EQ(lstat(socket_path.c_str(), &status), 0);
	EXPECT_TRUE(S_ISSOCK(status.st_mode));
	EXPECT_EQ(status.st_mode & 0777, 0660u) << "never open to every user";

	TestClient client;
	ASSERT_TRUE(client.connect(server->port()));
	ASSERT_TRUE(client.join("Listener"));
	ASSERT_TRUE(client.waitForChat(L"*** Listener joined game", 5000));

	CtlRun run = ctl({"status"});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out.rfind("Status: uptime=", 0), 0u) << run.out;
	EXPECT_NE(run.out.find(" players=1 "), std::string::npos) << run.out;

	run = ctl({"say", "hello", "over", "the", "socket"});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, "Said: hello over the socket\n");
	EXPECT_TRUE(client.waitForChat(L"# Server: hello over the socket", 5000));

	run = ctl({"frobnicate", "now"});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, "Unknown command: frobnicate (try help)\n");

	run = ctl({"say", "a\tb"});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, "Refused: bad console line\n");
	EXPECT_EQ(ask(socket_path, "say " + std::string(CONSOLE_LINE_MAX, 'x') + "\n"),
			"Refused: bad console line\n");
	int endless = connectUnix(socket_path);
	ASSERT_GE(endless, 0);
	const std::string long_line = "say " + std::string(CONSOLE_LINE_MAX, 'x');
	ASSERT_EQ(send(endless, long_line.data(), long_line.size(), 0), (ssize_t)long_line.size());
	EXPECT_EQ(readToEnd(endless), "Refused: bad console line\n")
			<< "a long line is refused before its end comes";
	EXPECT_EQ(ask(socket_path, "say crlf\r\n"), "Said: crlf\n");
	EXPECT_EQ(ask(socket_path, "say no line end"), "Said: no line end\n");

	run = ctl({"help"});
	EXPECT_NE(run.out.find("\nbans:"), std::string::npos) << run.out;

	// Several connections at once, answered whatever order they send in.
	int first = connectUnix(socket_path);
	int second = connectUnix(socket_path);
	ASSERT_GE(first, 0);
	ASSERT_GE(second, 0);
	ASSERT_EQ(send(second, "say two\n", 8, 0), 8);
	EXPECT_EQ(readToEnd(second), "Said: two\n");
	ASSERT_EQ(send(first, "say one\n", 8, 0), 8);
	EXPECT_EQ(readToEnd(first), "Said: one\n");

	ASSERT_TRUE(server->stop());
	EXPECT_EQ(server->process().exitStatus(), 0);
	EXPECT_NE(lstat(socket_path.c_str(), &status), 0) << "removed at exit";
}

TEST_F(ConsoleSocketTest, NothingListeningStaleAndLiveSockets)
{
	CtlRun run = ctl({"status"});
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_NE(run.err.find("stonewickctl: cannot reach the server at " + socket_path),
			std::string::npos)
			<< run.err;

	// A socket file left behind, nobody listening.
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
	int stale = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_EQ(bind(stale, (const sockaddr *)&address, sizeof(address)), 0);
	close(stale);
	run = ctl({"status"});
	EXPECT_EQ(run.status, 1) << "a stale socket is nothing listening";

	auto server = startServer();
	run = ctl({"status"});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out.rfind("Status: ", 0), 0u);

	// A second server on the same socket is refused, and leaves the first
	// one's socket alone.
	CtlRun second = startThatFails();
	EXPECT_EQ(second.status, 1);
	EXPECT_NE(second.err.find("Cannot open the console socket: another server listens on \"" +
				  socket_path + "\""),
			std::string::npos)
			<< second.err;
	run = ctl({"status"});
	EXPECT_EQ(run.status, 0) << run.err;

	// Something that is not a socket is never removed.
	ASSERT_TRUE(server->stop());
	std::ofstream(socket_path) << "precious";
	CtlRun third = startThatFails();
	EXPECT_EQ(third.status, 1);
	EXPECT_NE(third.err.find("exists and is not a socket"), std::string::npos) << third.err;
	EXPECT_EQ(readWholeFile(socket_path), "precious");
}

TEST(Stonewickctl, CommandLines)
{
	ScratchDir scratch;
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *err;
	};
	const Case cases[] = {
		{{}, 2, "Usage: stonewickctl [--socket PATH] <command> [args...]"},
		{{"--socket"}, 2, "Usage: stonewickctl"},
		{{"--socket", "/x"}, 2, "Usage: stonewickctl"},
		{{"say", "two\nlines"}, 2, "cannot hold a line end"},
		{{"--socket", scratch.path() + "/none.sock", "status"}, 1, "No such file or directory"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.err);
		CtlRun run = runCtl(c.args, scratch.path());
		EXPECT_EQ(run.status, c.status);
		EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
	}
	CtlRun help = runCtl({"--help"}, scratch.path());
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("/run/stonewick/console.sock"), std::string::npos);
}
