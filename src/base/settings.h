// A store of named text values with typed readers. g_settings holds the
// server's configuration: the built-in defaults overridden by one
// configuration file. It has no lock: it is written only by the main thread
// before the server threads start, and only read afterwards.
#pragma once

#include <map>
#include <string>

#include "exceptions.h"
#include "utility.h"

enum ValueType { VALUETYPE_STRING, VALUETYPE_FLAG };

// One accepted command-line option; help may be null.
struct ValueSpec {
	ValueSpec(ValueType a_type = VALUETYPE_STRING, const char *a_help = nullptr)
		: type(a_type), help(a_help)
	{
	}
	ValueType type;
	const char *help;
};

class Settings
{
public:
	void set(const std::string &name, const std::string &value);
	void setDefault(const std::string &name, const std::string &value);

	// Reads "name = value" lines (with "#" comment lines) into the set
	// values, printing each; the value of a secret setting is not shown.
	// False when the file cannot be opened.
	bool readConfigFile(const char *filename);

	// A setting whose value may hold a password ("pgsql_connection").
	static bool isSecret(const std::string &name);

	// Reads "--name value" and "--flag" arguments (argv[0] skipped). Prints
	// the reason and returns false at the first bad argument.
	bool parseCommandLine(int argc, char *argv[], const std::map<std::string, ValueSpec> &allowed);

	bool exists(const std::string &name) const;
	// The set value, else the default. Throws SettingNotFoundException.
	std::string get(const std::string &name) const;
	bool getBool(const std::string &name) const;
	// Like getBool, but false for a missing setting.
	bool getFlag(const std::string &name) const;
	// The leading decimal number; trailing text is ignored.
	f32 getFloat(const std::string &name) const;
	// The leading decimal integer (0 without one), clamped to the type.
	u16 getU16(const std::string &name) const;
	s16 getS16(const std::string &name) const;
	s32 getS32(const std::string &name) const;

private:
	std::map<std::string, std::string> m_settings;
	std::map<std::string, std::string> m_defaults;
};

extern Settings g_settings;
