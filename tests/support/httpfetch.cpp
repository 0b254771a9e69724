/*
 * Fetches a page from a local server and reads metrics text strictly, line by line. Comment lines
 * fill the table of types, and each sample is looked up there by its family, so a type must come
 * before its samples. The small readers share a position in the line, which each moves past what
 * it accepted. The first bad line ends the parse, and what was read before it stays in the output
 * maps.
 */
#include "httpfetch.h"

#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <cmath>
#include <set>
#include <sstream>

HttpReply httpGet(unsigned short port, const std::string &path, int timeout_ms)
{
	httplib::Client client("127.0.0.1", port);
	// Split into whole seconds and the rest: 2500 ms becomes 2 s and 500000 microseconds.
	const time_t seconds = timeout_ms / 1000;
	const time_t microseconds = (timeout_ms % 1000) * 1000;
	client.set_connection_timeout(seconds, microseconds);
	client.set_read_timeout(seconds, microseconds);
	HttpReply reply;
	httplib::Result result = client.Get(path);
	// No result means that no answer came; an error answer such as 404 is a result and keeps its
	// status.
	if (!result)
		return reply;
	reply.status = result->status;
	reply.content_type = result->get_header_value("Content-Type");
	reply.body = result->body;
	return reply;
}

// The family a series belongs to: its name, without the suffixes a
// histogram's series carry.
static std::string familyOf(const std::string &name, const std::map<std::string, std::string> &types)
{
	// A suffix is cut only when the rest is typed as a histogram, so a counter named "jobs_count"
	// stays its own family.
	for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
		if (name.size() > suffix.size() &&
				name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
			const std::string base = name.substr(0, name.size() - suffix.size());
			auto it = types.find(base);
			if (it != types.end() && it->second == "histogram")
				return base;
		}
	}
	return name;
}

static bool isNameCharacter(char c, bool first)
{
	return c == '_' || c == ':' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (!first && c >= '0' && c <= '9');
}

// Reads a metric or label name at pos; empty when there is none.
static std::string readName(const std::string &line, size_t &pos, bool allow_colon)
{
	const size_t start = pos;
	while (pos < line.size() && isNameCharacter(line[pos], pos == start) &&
			(allow_colon || line[pos] != ':'))
		pos++;
	return line.substr(start, pos - start);
}

// {name="value",...} at pos, copied into labels.
static bool readLabels(const std::string &line, size_t &pos, std::string &labels)
{
	// Labels are optional: without a brace this succeeds, leaving pos and labels as they were.
	const size_t start = pos;
	if (pos >= line.size() || line[pos] != '{')
		return true;
	pos++;
	for (;;) {
		if (readName(line, pos, false).empty())
			return false;
		// pos is at most the line's length here, so compare does not throw; at the line's end it
		// just finds a mismatch.
		if (line.compare(pos, 2, "=\"") != 0)
			return false;
		pos += 2;
		// A backslash stops the scan and then fails the quote check, so values with escapes are
		// refused.
		while (pos < line.size() && line[pos] != '"' && line[pos] != '\\')
			pos++;
		if (pos >= line.size() || line[pos] != '"')
			return false;
		pos++;
		// A comma must be followed by another label, so {a="1",} fails, as does {}.
		if (pos < line.size() && line[pos] == ',') {
			pos++;
			continue;
		}
		if (pos < line.size() && line[pos] == '}') {
			pos++;
			labels = line.substr(start, pos - start);
			return true;
		}
		return false;
	}
}

static bool parseValue(const std::string &text, double &value)
{
	if (text == "+Inf" || text == "-Inf") {
		value = text[0] == '+' ? HUGE_VAL : -HUGE_VAL;
		return true;
	}
	char *end = nullptr;
	value = std::strtod(text.c_str(), &end);
	// The number must use up the whole text: "12ab" stops early and fails. Empty text needs its
	// own check, because there end equals the start.
	return !text.empty() && end == text.c_str() + text.size();
}

// "# HELP name text" or "# TYPE name kind"; false for any other comment.
static bool readComment(const std::string &line, std::map<std::string, std::string> &types,
		std::string &error)
{
	const bool help = line.compare(0, 7, "# HELP ") == 0;
	const bool type = line.compare(0, 7, "# TYPE ") == 0;
	// Both prefixes are seven characters long, so the name starts here; for any other comment the
	// name stays empty and the line is refused.
	size_t pos = 7;
	const std::string name = (help || type) ? readName(line, pos, true) : "";
	if (name.empty() || pos >= line.size() || line[pos] != ' ' || pos + 1 >= line.size()) {
		error = "bad comment: " + line;
		return false;
	}
	if (help)
		return true;
	const std::string kind = line.substr(pos + 1);
	if (kind != "gauge" && kind != "counter" && kind != "histogram") {
		error = "bad type: " + line;
		return false;
	}
	// emplace keeps an existing entry, so a map still filled from an earlier parse makes the same
	// type lines fail.
	if (!types.emplace(name, kind).second) {
		error = "typed twice: " + line;
		return false;
	}
	return true;
}

bool parseExposition(const std::string &text, std::map<std::string, double> &samples,
		std::map<std::string, std::string> &types, std::string &error)
{
	// A missing last line end may mean that the text was cut off inside a line.
	if (text.empty() || text.back() != '\n') {
		error = "the text does not end with a line end";
		return false;
	}
	std::istringstream is(text);
	std::string line;
	while (std::getline(is, line)) {
		if (!line.empty() && line[0] == '#') {
			if (!readComment(line, types, error))
				return false;
			continue;
		}
		size_t pos = 0;
		const std::string name = readName(line, pos, true);
		std::string labels;
		double value = 0;
		// The order counts, as each test starts where the last one left pos. In a_sum{b="c"} 3 the
		// name ends at 5, the labels at 12, and the value is read from 13. Anything after the
		// value fails the line, and so does an empty line.
		if (name.empty() || !readLabels(line, pos, labels) || pos >= line.size() ||
				line[pos] != ' ' || !parseValue(line.substr(pos + 1), value) ||
				types.count(familyOf(name, types)) == 0) {
			error = "bad line: " + line;
			return false;
		}
		// Labels are compared as written, so the same labels in another order make another series.
		if (!samples.emplace(name + labels, value).second) {
			error = "series twice: " + line;
			return false;
		}
	}
	return true;
}
