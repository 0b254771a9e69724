#include "headlesschromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "childprocess.h"
#include "utility.h"

namespace
{

bool isExecutable(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string base64Decode(const std::string &text)
{
	auto value = [](char c) -> int {
		if (c >= 'A' && c <= 'Z')
			return c - 'A';
		if (c >= 'a' && c <= 'z')
			return c - 'a' + 26;
		if (c >= '0' && c <= '9')
			return c - '0' + 52;
		if (c == '+')
			return 62;
		if (c == '/')
			return 63;
		return -1;
	};
	std::string out;
	int bits = 0, buffer = 0;
	for (char c : text) {
		const int v = value(c);
		if (v < 0)
			continue;
		buffer = (buffer << 6) | v;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out += (char)((buffer >> bits) & 0xff);
		}
	}
	return out;
}

} // namespace

std::string jsonQuoted(const std::string &text)
{
	std::string out = "\"";
	for (char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (c == '\n') {
			out += "\\n";
		} else {
			out += c;
		}
	}
	return out + "\"";
}

bool jsonStringField(const std::string &message, const std::string &name, std::string &value)
{
	const std::string key = "\"" + name + "\":\"";
	size_t pos = message.find(key);
	if (pos == std::string::npos)
		return false;
	value.clear();
	for (pos += key.size(); pos < message.size(); pos++) {
		char c = message[pos];
		if (c == '"')
			return true;
		if (c != '\\') {
			value += c;
			continue;
		}
		if (++pos >= message.size())
			return false;
		c = message[pos];
		if (c == 'n')
			value += '\n';
		else if (c == 't')
			value += '\t';
		else if (c == 'u' && pos + 4 < message.size()) {
			value += (char)std::strtol(message.substr(pos + 1, 4).c_str(), nullptr, 16);
			pos += 4;
		} else
			value += c;
	}
	return false;
}

std::string HeadlessChromium::find()
{
	const char *setting = std::getenv("STONEWICK_CHROMIUM");
	if (setting != nullptr && *setting != '\0')
		return isExecutable(setting) ? setting : "";
	const char *path = std::getenv("PATH");
	std::istringstream dirs(path ? path : "");
	std::string dir;
	while (std::getline(dirs, dir, ':'))
		for (const char *name : {"chromium", "chromium-browser"})
			if (!dir.empty() && isExecutable(dir + "/" + name))
				return dir + "/" + name;
	return "";
}

HeadlessChromium::~HeadlessChromium()
{
	if (m_pid > 0) {
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
	if (m_to_browser >= 0)
		close(m_to_browser);
	if (m_from_browser >= 0)
		close(m_from_browser);
	if (!m_profile.empty())
		removeTree(m_profile);
}

bool HeadlessChromium::open(const std::string &binary, const std::string &url, int width,
		int height, std::string &error)
{
	m_profile = makeTempDir("stonewick-chromium");
	int commands[2], answers[2];
	if (m_profile.empty() || pipe(commands) != 0 || pipe(answers) != 0) {
		error = "cannot make the browser's profile or pipes";
		return false;
	}
	std::vector<std::string> args = {binary, "--headless", "--disable-gpu", "--disable-quic",
			"--no-first-run", "--disable-background-networking", "--disable-component-update",
			"--disable-sync", "--user-data-dir=" + m_profile, "--remote-debugging-pipe",
			"--window-size=" + std::to_string(width) + "," + std::to_string(height)};
	// The browser refuses to run as root inside its sandbox.
	if (geteuid() == 0)
		args.push_back("--no-sandbox");
	args.push_back("about:blank");
	m_pid = fork();
	if (m_pid == 0) {
		dup2(commands[0], 3);
		dup2(answers[1], 4);
		int quiet = ::open("/dev/null", O_WRONLY);
		dup2(quiet, 1);
		dup2(quiet, 2);
		for (int fd = 5; fd < 1024; fd++)
			close(fd);
		std::vector<char *> argv;
		for (std::string &arg : args)
			argv.push_back(&arg[0]);
		argv.push_back(nullptr);
		execv(binary.c_str(), argv.data());
		_exit(127);
	}
	close(commands[0]);
	close(answers[1]);
	m_to_browser = commands[1];
	m_from_browser = answers[0];
	if (m_pid < 0) {
		error = "cannot start the browser";
		return false;
	}
	std::string answer, target;
	if (!call("Target.createTarget", "{\"url\":\"about:blank\"}", false, answer, 30000) ||
			!jsonStringField(answer, "targetId", target)) {
		error = "the browser did not open a tab: " + answer;
		return false;
	}
	if (!call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", false,
			    answer, 10000) ||
			!jsonStringField(answer, "sessionId", m_session)) {
		error = "the browser did not attach to its tab: " + answer;
		return false;
	}
	if (!call("Page.navigate", "{\"url\":" + jsonQuoted(url) + "}", true, answer, 10000)) {
		error = "the browser did not open " + url + ": " + answer;
		return false;
	}
	return true;
}

bool HeadlessChromium::evaluate(const std::string &expression, std::string &value, int timeout_ms)
{
	std::string answer;
	if (!call("Runtime.evaluate",
			    "{\"expression\":" + jsonQuoted(expression) + ",\"returnByValue\":true}", true,
			    answer, timeout_ms))
		return false;
	if (answer.find("\"exceptionDetails\"") != std::string::npos ||
			answer.find("\"type\":\"string\"") == std::string::npos)
		return false;
	return jsonStringField(answer, "value", value);
}

bool HeadlessChromium::screenshot(const std::string &path)
{
	std::string answer, data;
	if (!call("Page.captureScreenshot", "{\"format\":\"png\"}", true, answer, 10000) ||
			!jsonStringField(answer, "data", data))
		return false;
	std::ofstream os(path, std::ios::binary);
	os << base64Decode(data);
	return os.good();
}

bool HeadlessChromium::call(const std::string &method, const std::string &params, bool in_page,
		std::string &answer, int timeout_ms)
{
	const int id = m_next_id++;
	std::string command = "{\"id\":" + std::to_string(id) + ",";
	if (in_page)
		command += "\"sessionId\":\"" + m_session + "\",";
	command += "\"method\":\"" + method + "\",\"params\":" + params + "}";
	command += '\0';
	if (write(m_to_browser, command.data(), command.size()) != (ssize_t)command.size())
		return false;
	const std::string id_field = "\"id\":" + std::to_string(id) + ",";
	const u64 deadline = monotonicMs() + timeout_ms;
	while (monotonicMs() < deadline) {
		if (!readMessage(answer, (int)(deadline - monotonicMs())))
			return false;
		if (answer.compare(0, id_field.size() + 1, "{" + id_field) == 0)
			return answer.find("\"error\":") == std::string::npos;
	}
	return false;
}

bool HeadlessChromium::readMessage(std::string &message, int timeout_ms)
{
	const u64 deadline = monotonicMs() + timeout_ms;
	for (;;) {
		const size_t end = m_pending.find('\0');
		if (end != std::string::npos) {
			message = m_pending.substr(0, end);
			m_pending.erase(0, end + 1);
			return true;
		}
		const u64 now = monotonicMs();
		if (now >= deadline)
			return false;
		pollfd fd = {m_from_browser, POLLIN, 0};
		if (poll(&fd, 1, (int)(deadline - now)) <= 0)
			return false;
		char buffer[65536];
		const ssize_t got = read(m_from_browser, buffer, sizeof(buffer));
		if (got <= 0)
			return false;
		m_pending.append(buffer, (size_t)got);
	}
}
