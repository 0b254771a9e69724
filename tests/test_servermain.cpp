// The program frame seen from outside: options, exit statuses, messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "childprocess.h"
#include "filesys.h"
#include "freeport.h"

namespace
{

const char *kAllowedOptions =
	"Allowed options:\n"
	"  --config <value>\n"
	"      Load configuration from specified file\n"
	"  --console-socket <value>\n"
	"      Serve the console on this Unix socket too (overrides console_socket)\n"
	"  --copy-damaged\n"
	"      With --migrate-map: copy records the server cannot read as they are instead of "
	"refusing the migration\n"
	"  --disable-unittests\n"
	"  --enable-unittests\n"
	"  --help\n"
	"  --map-dir <value>\n"
	"  --migrate-map <value>\n"
	"      Copy the world into another map_backend (files, sqlite3, postgresql) and check it\n"
	"  --port <value>\n";

class ServerMainTest : public testing::Test
{
protected:
	void SetUp() override
	{
		m_base = makeTempDir("stonewick-main");
		ASSERT_FALSE(m_base.empty());
		// The server reads "../stonewick.conf": keep it inside the test's directory.
		m_work = m_base + "/run";
	}
	// Removing the base directory takes the working directory below it along, and the
	// configuration file that one test writes beside it.
	void TearDown() override { removeTree(m_base); }

	std::string m_base;
	std::string m_work;
};

} // namespace

TEST_F(ServerMainTest, HelpAndBadCommandLines)
{
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *message;
	};
	// Arguments are judged from left to right and the first decisive one ends the run: "--help"
	// before "--bogus" exits 0, while the reverse order exits 1 and names "--bogus".
	const Case cases[] = {
		{{"--help"}, 0, ""},
		{{"--help", "--bogus"}, 0, ""},
		{{"--bogus", "--help"}, 1, "Unknown command-line parameter \"--bogus\"\n"},
		{{"port", "1"}, 1, "Invalid command-line parameter \"port\": --<option> expected.\n"},
		{{"--port"}, 1, "Invalid command-line parameter \"port\": missing value\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		ChildProcess child(STONEWICK_SERVER_BINARY, c.args, m_work);
		ASSERT_TRUE(child.wait(20000));
		EXPECT_EQ(child.exitStatus(), c.status);
		std::string err = child.stderrText();
		// The message must stand directly before the option list. For the help cases it is empty,
		// so there only the list itself is looked for.
		EXPECT_NE(err.find(std::string(c.message) + kAllowedOptions), std::string::npos) << err;
		EXPECT_NE(readWholeFile(m_work + "/debug.txt").find(kAllowedOptions), std::string::npos);
	}
}

TEST_F(ServerMainTest, NamedConfigFileThatCannotBeReadExitsOne)
{
	// A file named with --config has to exist, unlike the default ones, whose absence the next
	// test accepts. Both lines are expected together and in this order.
	ChildProcess child(STONEWICK_SERVER_BINARY, {"--config", "missing.conf"}, m_work);
	ASSERT_TRUE(child.wait(20000));
	EXPECT_EQ(child.exitStatus(), 1);
	EXPECT_NE(child.stderrText().find("Error opening configuration file \"missing.conf\"\n"
					  "Could not read configuration from \"missing.conf\"\n"),
			std::string::npos);
}

TEST_F(ServerMainTest, UnitTestsRunBeforeStartAndDefaultsNeedNoConfig)
{
	ChildProcess child(STONEWICK_SERVER_BINARY, {"--enable-unittests"}, m_work);
	// This prompt shows that startup has got past the unit tests and the configuration lookup.
	// With no port given the server would wait here, so SIGTERM ends it.
	ASSERT_TRUE(child.waitForStderr("Please specify port (in config or on command line)", 20000));
	child.signal(SIGTERM);
	ASSERT_TRUE(child.wait(20000));
	std::string err = child.stderrText();
	EXPECT_NE(err.find("run_tests() started\nrun_tests() passed\n"), std::string::npos) << err;
	EXPECT_NE(err.find(": stonewick-dalv server with SER_FMT_VER_HIGHEST=11, ENABLE_TESTS=0\n"),
			std::string::npos);
	EXPECT_NE(err.find("Error opening configuration file \"../stonewick.conf\"\n"
			   "Error opening configuration file \"../../stonewick.conf\"\n"),
			std::string::npos);
	EXPECT_NE(child.stdoutText().find(
			  "\n========================\nRunning dedicated server\n========================\n\n"),
			std::string::npos);
	std::string log = readWholeFile(m_work + "/debug.txt");
	// With a start position of 0, rfind can match only at the very beginning, so the separator
	// must be the first thing in the log.
	EXPECT_EQ(log.rfind("\n\n-------------\n  Separator  \n-------------\n\n", 0), 0u);
}

TEST_F(ServerMainTest, DefaultConfigFileAboveTheWorkingDirectory)
{
	{
		// The inner scope closes the stream, so the file is complete on disk before the server
		// starts.
		std::ofstream conf(m_base + "/stonewick.conf");
		conf << "# a comment\nport = 30123\n";
	}
	ChildProcess child(STONEWICK_SERVER_BINARY, {"--port", "0"}, m_work);
	ASSERT_TRUE(child.waitForStderr("Config name=\"port\" value=\"30123\"", 20000));
	child.signal(SIGTERM);
	ASSERT_TRUE(child.wait(20000));
	std::string err = child.stderrText();
	// The quote before "../" keeps this from matching the "../../" name. The next check shows that
	// the search ends at the first file found.
	EXPECT_NE(err.find("Parsing configuration file: \"../stonewick.conf\"\n"), std::string::npos);
	EXPECT_EQ(err.find("../../stonewick.conf"), std::string::npos);
	EXPECT_EQ(err.find("Please specify port"), std::string::npos) << err;
}

TEST_F(ServerMainTest, PortThatIsNoPortExitsOneNamingTheOptionAndTheValue)
{
	// Should a value pass, the server listens on the configuration's port.
	{
		std::ofstream conf(m_base + "/stonewick.conf");
		conf << "port = " << findFreeUdpPort() << "\n";
	}
	for (const char *value : {"abc", "70000", "-5", "300x"}) {
		SCOPED_TRACE(value);
		ChildProcess child(STONEWICK_SERVER_BINARY, {"--port", value}, m_work);
		ASSERT_TRUE(child.wait(20000));
		EXPECT_EQ(child.exitStatus(), 1);
		const std::string err = child.stderrText();
		EXPECT_NE(err.find("Invalid command-line parameter \"port\": \"" + std::string(value) +
					   "\" is not a port: it must be from 1 to 65535 (0: none)\n" +
					   kAllowedOptions),
				std::string::npos)
				<< err;
	}
}

TEST_F(ServerMainTest, SettingOutOfBoundsExitsOneBeforeTheWorldIsTouched)
{
	struct Case {
		const char *line;
		const char *message;
	};
	const Case cases[] = {
		{"port = abc", "Invalid setting port = \"abc\": it must be from 1 to 65535 (0 or empty: none)\n"},
		{"heightmap_blocksize = 4096", "Invalid setting heightmap_blocksize = \"4096\": it must be "
					       "a power of two from 1 to 256\n"},
		{"max_block_send_distance = 1000", "Invalid setting max_block_send_distance = \"1000\": "
						   "it must be from 1 to 32\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		{
			std::ofstream conf(m_base + "/stonewick.conf");
			conf << c.line << "\n";
		}
		ChildProcess child(STONEWICK_SERVER_BINARY, {"--port", std::to_string(findFreeUdpPort())},
				m_work);
		ASSERT_TRUE(child.wait(20000));
		EXPECT_EQ(child.exitStatus(), 1);
		EXPECT_NE(child.stderrText().find(c.message), std::string::npos) << child.stderrText();
		EXPECT_FALSE(fs::PathExists(m_base + "/map"));
	}
}

TEST_F(ServerMainTest, WorldBackendFileNamingNoBackendExitsOneNamingTheBackends)
{
	ASSERT_TRUE(fs::CreateDir(m_base + "/map"));
	{
		std::ofstream marker(m_base + "/map/world_backend");
		marker << "banana\n";
	}
	ChildProcess child(STONEWICK_SERVER_BINARY, {"--port", std::to_string(findFreeUdpPort())},
			m_work);
	ASSERT_TRUE(child.wait(20000));
	EXPECT_EQ(child.exitStatus(), 1);
	const std::string err = child.stderrText();
	EXPECT_NE(err.find("The map directory \"../map\" names \"banana\" in its world_backend file, "
			   "which is no backend: it must be files, sqlite3 or postgresql\n"),
			std::string::npos)
			<< err;
	EXPECT_EQ(err.find("set map_backend = banana"), std::string::npos) << err;
}

// A game port that another socket holds ends the start with status 1 and a
// line that says so, also while the HTTP server of metrics_address has just
// started listening; every time, not only when the threads happen to line up.
TEST_F(ServerMainTest, AGamePortThatCannotBeBoundEndsTheStartEveryTime)
{
	int holder = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(holder, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	ASSERT_EQ(bind(holder, (sockaddr *)&address, sizeof(address)), 0);
	socklen_t length = sizeof(address);
	ASSERT_EQ(getsockname(holder, (sockaddr *)&address, &length), 0);
	const std::string taken = std::to_string(ntohs(address.sin_port));

	for (int round = 0; round < 6; round++) {
		SCOPED_TRACE(round);
		{
			std::ofstream conf(m_base + "/test.conf");
			conf << "metrics_address = " << findFreeTcpPort() << "\n";
		}
		ChildProcess child(STONEWICK_SERVER_BINARY,
				{"--config", m_base + "/test.conf", "--port", taken, "--map-dir",
						m_base + "/map"},
				m_work);
		ASSERT_TRUE(child.wait(30000)) << child.stderrText();
		EXPECT_EQ(child.exitStatus(), 1);
		EXPECT_NE(child.stderrText().find("Cannot serve the game on UDP port " + taken + ": "),
				std::string::npos)
			<< child.stderrText();
	}
	close(holder);
}
