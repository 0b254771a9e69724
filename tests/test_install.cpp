// Installation as a package or an operator does it: "cmake --install" of
// this build into a scratch DESTDIR, and the Debian package built by cpack.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "childprocess.h"
#include "scratchdir.h"

namespace
{

// Runs a shell command line; its output goes to log. True on status 0.
bool run(const std::string &command, const std::string &log)
{
	// Quotes let the log path hold spaces, and each call starts the log anew. In a command of the
	// form "cd x && y" the redirection covers only y.
	return std::system((command + " > '" + log + "' 2>&1").c_str()) == 0;
}

bool isExecutableFile(const std::string &path)
{
	// stat follows symbolic links and fails on a missing path, which gives false. Only the owner's
	// execute bit counts, not whether the test's user may run the file.
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The "Key=value" lines of a unit file (the last one wins).
std::map<std::string, std::string> unitEntries(const std::string &text)
{
	// Sections are flattened into one map, so a key used in two sections keeps only the later
	// value.
	std::map<std::string, std::string> entries;
	std::istringstream is(text);
	std::string line;
	while (std::getline(is, line)) {
		size_t equals = line.find('=');
		if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos)
			continue;
		// The cut is at the first equals sign: "A=b=c" gives key "A" and value "b=c".
		entries[line.substr(0, equals)] = line.substr(equals + 1);
	}
	return entries;
}

} // namespace

TEST(Install, DestdirHoldsTheProgramsConfigurationAndAUnitNamingTheInstalledServer)
{
	for (const std::string prefix : {"/usr", "/opt/stonewick"}) {
		SCOPED_TRACE(prefix);
		ScratchDir dir;
		const std::string root = dir.path() + "/root";
		const std::string log = dir.path() + "/install.log";
		ASSERT_TRUE(run("DESTDIR='" + root + "' '" STONEWICK_CMAKE_COMMAND "' --install '"
						STONEWICK_BUILD_DIR "' --prefix '" + prefix + "'",
				log))
				<< readWholeFile(log);
		const std::string top = root + prefix;
		EXPECT_TRUE(isExecutableFile(top + "/bin/stonewickserver"));
		EXPECT_TRUE(isExecutableFile(top + "/bin/stonewickbot"));
		EXPECT_EQ(readWholeFile(top + "/share/stonewick/stonewick.conf.example"),
				readWholeFile(STONEWICK_SOURCE_DIR "/stonewick.conf.example"));
		for (const char *plugin : {"protect", "where"}) {
			const std::string file = std::string("/plugins/") + plugin + "/init.lua";
			EXPECT_EQ(readWholeFile(top + "/share/stonewick" + file),
					readWholeFile(STONEWICK_SOURCE_DIR + file));
		}
		EXPECT_NE(readWholeFile(top + "/lib/sysusers.d/stonewick.conf")
					  .find("u stonewick - \"Stonewick server\" /var/lib/stonewick"),
				std::string::npos);

		const std::string unit = readWholeFile(top + "/lib/systemd/system/stonewick.service");
		ASSERT_FALSE(unit.empty());
		std::map<std::string, std::string> entries = unitEntries(unit);
		EXPECT_EQ(entries["ExecStart"], prefix +
				"/bin/stonewickserver --config /var/lib/stonewick/stonewick.conf"
				" --map-dir /var/lib/stonewick/map --console-socket /run/stonewick/console.sock");
		EXPECT_EQ(entries["RuntimeDirectory"], "stonewick");
		EXPECT_EQ(entries["Group"], "stonewick");
		EXPECT_TRUE(isExecutableFile(top + "/bin/stonewickctl"));
		EXPECT_NE(entries["ExecStartPre"].find(
					  "cp " + prefix + "/share/stonewick/stonewick.conf.example stonewick.conf"),
				std::string::npos);
		EXPECT_EQ(entries["User"], "stonewick");
		EXPECT_EQ(entries["StateDirectory"], "stonewick");
		EXPECT_EQ(entries["WorkingDirectory"], "/var/lib/stonewick");
		EXPECT_EQ(entries["Restart"], "on-failure");
		EXPECT_EQ(entries["KillSignal"], "SIGTERM");
		EXPECT_EQ(entries["WantedBy"], "multi-user.target");
		EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder was left";

		// The installed server is the one that runs.
		ChildProcess child(top + "/bin/stonewickserver", {"--help"}, dir.path() + "/run");
		ASSERT_TRUE(child.wait(20000));
		EXPECT_EQ(child.exitStatus(), 0);
		EXPECT_NE(child.stderrText().find("Allowed options:"), std::string::npos);
	}
}

TEST(Install, DebianPackageHoldsTheSameFilesAndItsScripts)
{
	ScratchDir dir;
	const std::string log = dir.path() + "/cpack.log";
	ASSERT_TRUE(run("cd '" + dir.path() + "' && '" STONEWICK_CPACK_COMMAND "' -G DEB --config '"
					STONEWICK_BUILD_DIR "/CPackConfig.cmake' -B '" + dir.path() + "/out'",
			log))
			<< readWholeFile(log);
	const std::string list = dir.path() + "/contents.txt";
	ASSERT_TRUE(run("dpkg-deb -c " + dir.path() + "/out/*.deb", list)) << readWholeFile(list);
	const std::string contents = readWholeFile(list);
	for (const char *path : {"./usr/bin/stonewickserver", "./usr/bin/stonewickbot", "./usr/bin/stonewickctl",
			     "./usr/share/stonewick/stonewick.conf.example",
			     "./usr/share/stonewick/plugins/protect/init.lua",
			     "./usr/share/stonewick/plugins/where/init.lua",
			     "./usr/lib/systemd/system/stonewick.service",
			     "./usr/lib/sysusers.d/stonewick.conf"}) {
		EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path;
	}
	const std::string unpacked = dir.path() + "/unpacked";
	ASSERT_TRUE(run("dpkg-deb -x " + dir.path() + "/out/*.deb '" + unpacked + "'", log));
	EXPECT_NE(readWholeFile(unpacked + "/usr/lib/systemd/system/stonewick.service")
				  .find("\nExecStart=/usr/bin/stonewickserver "),
			std::string::npos);
	const std::string control = dir.path() + "/control";
	ASSERT_TRUE(run("dpkg-deb -e " + dir.path() + "/out/*.deb '" + control + "'", log));
	EXPECT_NE(readWholeFile(control + "/postinst").find("systemd-sysusers stonewick.conf"),
			std::string::npos);
	EXPECT_NE(readWholeFile(control + "/control").find("\nDepends: "), std::string::npos);
}
