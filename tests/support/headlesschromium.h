// Headless Chromium for end-to-end tests of the server's pages, driven
// over its DevTools pipe (the protocol's JSON messages on file descriptors
// 3 and 4, each ended by a zero byte): open a page, evaluate script in it,
// take a screenshot. The browser runs with a fresh, empty profile and no
// background networking, so it asks nothing of the network but what the
// page asks; it is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>

class HeadlessChromium
{
public:
	// The browser to use: the environment's STONEWICK_CHROMIUM when set,
	// else chromium (or chromium-browser) found on PATH; "" when none.
	static std::string find();

	HeadlessChromium() = default;
	// Kills the browser if it runs and removes its profile.
	~HeadlessChromium();
	HeadlessChromium(const HeadlessChromium &) = delete;
	HeadlessChromium &operator=(const HeadlessChromium &) = delete;

	// Starts binary with a window of width x height and opens url in a new
	// tab. False, with the reason in error, when that fails.
	bool open(const std::string &binary, const std::string &url, int width, int height,
			std::string &error);

	// Evaluates a script expression that gives a string, in the page; false
	// when it throws, gives no string or no answer comes within timeout_ms.
	bool evaluate(const std::string &expression, std::string &value, int timeout_ms = 5000);

	// Writes what the page shows as a PNG file.
	bool screenshot(const std::string &path);

private:
	// Sends a command (to the page's session when in_page) and waits for
	// its answer; false on an error answer or none within timeout_ms.
	bool call(const std::string &method, const std::string &params, bool in_page,
			std::string &answer, int timeout_ms);
	bool readMessage(std::string &message, int timeout_ms);

	pid_t m_pid = -1;
	int m_to_browser = -1;
	int m_from_browser = -1;
	std::string m_profile;
	std::string m_session;
	std::string m_pending;
	int m_next_id = 1;
};

// The text of a string field `"name":"..."` of a JSON message, unescaped;
// false when there is none.
bool jsonStringField(const std::string &message, const std::string &name, std::string &value);
// text as a JSON string, quotes included.
std::string jsonQuoted(const std::string &text);
