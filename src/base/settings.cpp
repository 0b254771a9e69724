/*
 * Keeps set values and defaults in two maps and converts text to a type only when it is read. The
 * configuration file and the command line both store through set(); get() looks there first, then
 * in the defaults, and throws when neither has the name. The typed getters go through get(), so
 * they share that order, and all but getFlag() pass the exception on.
 */
#include "settings.h"

#include <limits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "debug.h"

Settings g_settings;

void Settings::set(const std::string &name, const std::string &value)
{
	m_settings[name] = value;
}

void Settings::setDefault(const std::string &name, const std::string &value)
{
	m_defaults[name] = value;
}

bool Settings::isSecret(const std::string &name)
{
	return name == "pgsql_connection";
}

bool Settings::readConfigFile(const char *filename)
{
	std::ifstream is(filename);
	if (!is.good()) {
		dstream << "Error opening configuration file \"" << filename << "\"" << std::endl;
		return false;
	}
	dstream << "Parsing configuration file: \"" << filename << "\"" << std::endl;
	std::string line;
	// A name given twice keeps its last value, since each line goes through set().
	while (std::getline(is, line)) {
		std::string trimmed = trim(line);
		if (!trimmed.empty() && trimmed[0] == '#')
			continue;
		// Splits at the first "=", so "a = b=c" stores "b=c" under "a". A line without one becomes
		// a name with an empty value, as substr(0, npos) takes the whole line.
		size_t equals = trimmed.find('=');
		std::string name = trim(trimmed.substr(0, equals));
		std::string value = equals == std::string::npos ? "" : trim(trimmed.substr(equals + 1));
		if (name.empty())
			continue;
		dstream << "Config name=\"" << name << "\" value=\""
			<< (isSecret(name) ? "(not shown)" : value) << "\"" << std::endl;
		set(name, value);
	}
	return true;
}

bool Settings::parseCommandLine(int argc, char *argv[],
		const std::map<std::string, ValueSpec> &allowed)
{
	int i = 1;
	while (i < argc) {
		std::string argument = argv[i++];
		if (argument.compare(0, 2, "--") != 0) {
			dstream << "Invalid command-line parameter \"" << argument
				<< "\": --<option> expected." << std::endl;
			// Options before the bad one have already been stored and stay set.
			return false;
		}
		std::string name = argument.substr(2);
		auto spec = allowed.find(name);
		if (spec == allowed.end()) {
			dstream << "Unknown command-line parameter \"" << argument << "\"" << std::endl;
			return false;
		}
		std::string value = "true";
		if (spec->second.type == VALUETYPE_STRING) {
			if (i >= argc) {
				dstream << "Invalid command-line parameter \"" << name
					<< "\": missing value" << std::endl;
				return false;
			}
			// Takes the next argument whatever it looks like, even one that begins with "--".
			// Advancing i here keeps the loop from reading the value as an option.
			value = argv[i++];
		}
		dstream << "Valid command-line parameter: \"" << name << "\" = \"" << value << "\""
			<< std::endl;
		set(name, value);
	}
	return true;
}

bool Settings::exists(const std::string &name) const
{
	return m_settings.count(name) != 0 || m_defaults.count(name) != 0;
}

std::string Settings::get(const std::string &name) const
{
	auto found = m_settings.find(name);
	if (found != m_settings.end())
		return found->second;
	found = m_defaults.find(name);
	if (found != m_defaults.end())
		return found->second;
	throw SettingNotFoundException("Setting not found");
}

bool Settings::getBool(const std::string &name) const
{
	return is_yes(get(name));
}

bool Settings::getFlag(const std::string &name) const
{
	try {
		return getBool(name);
	} catch (SettingNotFoundException &) {
		return false;
	}
}

f32 Settings::getFloat(const std::string &name) const
{
	// Text without a leading number reads as 0.
	f32 value = 0;
	std::istringstream is(get(name));
	is >> value;
	return value;
}

// The leading decimal integer (0 without one), saturated to long long.
static long long leadingInteger(const std::string &text)
{
	return strtoll(text.c_str(), nullptr, 10);
}

// Compares as long long before narrowing, so that nothing wraps: for u16, "70000" gives 65535 and
// "-5" gives 0.
template <typename T> static T clampTo(long long value)
{
	if (value < (long long)std::numeric_limits<T>::min())
		return std::numeric_limits<T>::min();
	if (value > (long long)std::numeric_limits<T>::max())
		return std::numeric_limits<T>::max();
	return (T)value;
}

u16 Settings::getU16(const std::string &name) const
{
	return clampTo<u16>(leadingInteger(get(name)));
}

s16 Settings::getS16(const std::string &name) const
{
	return clampTo<s16>(leadingInteger(get(name)));
}

s32 Settings::getS32(const std::string &name) const
{
	return clampTo<s32>(leadingInteger(get(name)));
}
