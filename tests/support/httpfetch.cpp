#include "httpfetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

HttpReply httpGet(unsigned short port, const std::string &path, int timeout_ms)
{
	httplib::Client client("127.0.0.1", port);
	const time_t seconds = timeout_ms / 1000;
	const time_t microseconds = (timeout_ms % 1000) * 1000;
	client.set_connection_timeout(seconds, microseconds);
	client.set_read_timeout(seconds, microseconds);
	HttpReply reply;
	httplib::Result result = client.Get(path);
	if (!result)
		return reply;
	reply.status = result->status;
	reply.content_type = result->get_header_value("Content-Type");
	reply.body = result->body;
	return reply;
}

unsigned short findFreeTcpPort()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return 0;
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	unsigned short port = 0;
	socklen_t length = sizeof(address);
	if (bind(fd, (sockaddr *)&address, sizeof(address)) == 0 &&
			getsockname(fd, (sockaddr *)&address, &length) == 0)
		port = ntohs(address.sin_port);
	close(fd);
	return port;
}

// The family a series belongs to: its name without labels, and without the
// suffixes a histogram's series carry.
static std::string familyOf(const std::string &name, const std::map<std::string, std::string> &types)
{
	for (const char *suffix : {"_bucket", "_sum", "_count"}) {
		const std::string s = suffix;
		if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
			const std::string base = name.substr(0, name.size() - s.size());
			auto it = types.find(base);
			if (it != types.end() && it->second == "histogram")
				return base;
		}
	}
	return name;
}

static bool parseValue(const std::string &text, double &value)
{
	if (text == "+Inf" || text == "-Inf" || text == "NaN") {
		value = text == "NaN" ? 0 : (text[0] == '+' ? 1e308 : -1e308);
		return true;
	}
	char *end = nullptr;
	value = std::strtod(text.c_str(), &end);
	return !text.empty() && end == text.c_str() + text.size();
}

bool parseExposition(const std::string &text, std::map<std::string, double> &samples,
		std::map<std::string, std::string> &types, std::string &error)
{
	static const std::regex help_line(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
	static const std::regex type_line(
			R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|histogram))");
	static const std::regex sample_line(
			R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (\S+))");
	if (text.empty() || text.back() != '\n') {
		error = "the text does not end with a line end";
		return false;
	}
	std::istringstream is(text);
	std::string line;
	while (std::getline(is, line)) {
		std::smatch m;
		if (std::regex_match(line, m, help_line))
			continue;
		if (std::regex_match(line, m, type_line)) {
			if (!types.emplace(m[1], m[2]).second) {
				error = "typed twice: " + line;
				return false;
			}
			continue;
		}
		double value = 0;
		if (!std::regex_match(line, m, sample_line) || !parseValue(m[4], value) ||
				types.count(familyOf(m[1], types)) == 0) {
			error = "bad line: " + line;
			return false;
		}
		if (!samples.emplace(m[1].str() + m[2].str(), value).second) {
			error = "series twice: " + line;
			return false;
		}
	}
	return true;
}
