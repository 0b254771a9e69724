/*
 * Feeds text to Settings from a configuration file, from a command line and through set(), and
 * compares what its readers return. A small helper class keeps a real file on disk for as long as
 * a test needs it, and parse() turns a list of arguments into the argv form that the parser takes.
 * The table tests use a new Settings for each row, so no value carries over to the next. Where a
 * message matters, stderr is captured around the call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "settings.h"

namespace
{

// A configuration file in the test's working directory, removed afterwards.
class ConfigFile
{
public:
	explicit ConfigFile(const std::string &text) : m_path("test_settings_config.conf")
	{
		// Binary mode keeps the "\r\n" of a test text as it is on every platform. The stream
		// closes when the constructor ends, so the file is complete before it is read.
		std::ofstream os(m_path, std::ios::binary);
		os << text;
	}
	~ConfigFile() { remove(m_path.c_str()); }
	const char *path() const { return m_path.c_str(); }

private:
	// The name is fixed, so two of these objects alive at once would share one file.
	std::string m_path;
};

bool parse(Settings &settings, std::vector<std::string> args)
{
	std::map<std::string, ValueSpec> allowed;
	allowed["port"] = ValueSpec(VALUETYPE_STRING);
	allowed["config"] = ValueSpec(VALUETYPE_STRING, "Load configuration from specified file");
	allowed["help"] = ValueSpec(VALUETYPE_FLAG);
	// The parser expects the program name first, as in main(), so the callers list only the real
	// arguments.
	args.insert(args.begin(), "stonewickserver");
	// The pointers refer to the strings in args, which must not grow or move from here until the
	// parser returns.
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(&arg[0]);
	return settings.parseCommandLine((int)argv.size(), argv.data(), allowed);
}

} // namespace

TEST(Settings, ConfigFileLines)
{
	// Only the first "=" splits a line, so "a=b=c" gives "a" the value "b=c". A "#" starts a
	// comment only at the beginning of a line, and the last line counts without a newline.
	ConfigFile file("  creative_mode =  yes  \n"
			"a=b=c\n"
			"justaname\n"
			"= x\n"
			"# port = 5\n"
			"\n"
			"note = has # inside\n"
			"twice = 1\n"
			"twice = 2\r\n"
			"Case = KeepMe");
	Settings s;
	s.setDefault("twice", "0");
	// The default stays visible only if the commented-out "port = 5" is ignored.
	s.setDefault("port", "7");
	ASSERT_TRUE(s.readConfigFile(file.path()));
	EXPECT_TRUE(s.getBool("creative_mode"));
	EXPECT_EQ(s.get("creative_mode"), "yes");
	EXPECT_EQ(s.get("a"), "b=c");
	EXPECT_TRUE(s.exists("justaname"));
	EXPECT_EQ(s.get("justaname"), "");
	EXPECT_FALSE(s.exists(""));
	EXPECT_EQ(s.get("port"), "7");
	EXPECT_EQ(s.get("note"), "has # inside");
	EXPECT_EQ(s.get("twice"), "2");
	EXPECT_EQ(s.get("Case"), "KeepMe");
	EXPECT_FALSE(s.exists("case"));
}

TEST(Settings, MissingConfigFileLeavesStoreUnchanged)
{
	Settings s;
	s.set("port", "1");
	testing::internal::CaptureStderr();
	EXPECT_FALSE(s.readConfigFile("no/such/file.conf"));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Error opening configuration file \"no/such/file.conf\""), std::string::npos);
	EXPECT_EQ(s.get("port"), "1");
}

TEST(Settings, CommandLine)
{
	struct Case {
		std::vector<std::string> args;
		bool ok;
		const char *message;
	};
	// A value option takes the next argument whatever it looks like, so "--config --help" stores
	// "--help". An empty message is found in any output, so the first row tests just the result.
	const Case cases[] = {
		{{}, true, ""},
		{{"--port", "30001"}, true, "Valid command-line parameter: \"port\" = \"30001\""},
		{{"--port", "30001", "--config"}, false,
			"Invalid command-line parameter \"config\": missing value"},
		{{"-port", "1"}, false, "Invalid command-line parameter \"-port\": --<option> expected."},
		{{"--bogus"}, false, "Unknown command-line parameter \"--bogus\""},
		{{"--config", "--help"}, true, "\"config\" = \"--help\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		Settings s;
		testing::internal::CaptureStderr();
		EXPECT_EQ(parse(s, c.args), c.ok);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
	}
}

TEST(Settings, CommandLineKeepsLastValueAndFlags)
{
	Settings s;
	testing::internal::CaptureStderr();
	// The flag takes no value, so the "--port" after it is still read as an option and its 2
	// replaces the 1.
	ASSERT_TRUE(parse(s, {"--port", "1", "--help", "--port", "2"}));
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(s.get("port"), "2");
	EXPECT_TRUE(s.getFlag("help"));
}

TEST(Settings, MissingNames)
{
	Settings s;
	EXPECT_FALSE(s.getFlag("never"));
	EXPECT_THROW(s.getBool("never"), SettingNotFoundException);
	EXPECT_THROW(s.getU16("never"), SettingNotFoundException);
	// EXPECT_THROW does not look at the exception's text, hence the explicit catch.
	try {
		s.get("never");
		FAIL();
	} catch (SettingNotFoundException &e) {
		EXPECT_STREQ(e.what(), "Setting not found");
	}
}

TEST(Settings, IntegerReadersClamp)
{
	struct Case { const char *text; u16 as_u16; s16 as_s16; s32 as_s32; };
	// Values out of range stop at the nearest limit and do not wrap: "-5" is 0 as u16, and "70000"
	// is 65535 as u16 but intact as s32. Reading ends at the first character that does not fit,
	// and text without a number gives 0, not an exception.
	const Case cases[] = {
		{"70000", 65535, 32767, 70000},
		{"-5", 0, -5, -5},
		{"", 0, 0, 0},
		{"40000", 40000, 32767, 40000},
		{"  12abc", 12, 12, 12},
		{"+7", 7, 7, 7},
		{"abc", 0, 0, 0},
		{"99999999999", 65535, 32767, 2147483647},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Settings s;
		s.set("n", c.text);
		EXPECT_EQ(s.getU16("n"), c.as_u16);
		EXPECT_EQ(s.getS16("n"), c.as_s16);
		EXPECT_EQ(s.getS32("n"), c.as_s32);
	}
}

TEST(Settings, FloatReader)
{
	struct Case { const char *text; f32 value; };
	// Trailing text is ignored here too, and a text with no number gives 0.
	const Case cases[] = {{"2.0", 2.0f}, {"0.2", 0.2f}, {"96", 96.0f}, {"1e3", 1000.0f},
		{"1.5 apples", 1.5f}, {"none", 0.0f}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Settings s;
		s.set("f", c.text);
		EXPECT_FLOAT_EQ(s.getFloat("f"), c.value);
	}
}

TEST(Settings, SetValueWinsOverDefault)
{
	Settings s;
	s.setDefault("k", "default");
	EXPECT_EQ(s.get("k"), "default");
	s.set("k", "set");
	// A default set after the value must not replace it, so the order of the two calls makes no
	// difference.
	s.setDefault("k", "later default");
	EXPECT_EQ(s.get("k"), "set");
}
