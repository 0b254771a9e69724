// stonewickping: a player's round trip through a server on this machine,
// as a person would feel it: two players join, one says a numbered line in
// chat, and the time until the other sees it is taken, again and again.
//   stonewickping --port PORT [--count N]
// Prints the median, the 99th percentile and the largest time in ms; exit
// status 1 when the players cannot join or a line does not arrive in 5 s.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "gameclient.h"
#include "socket.h"

namespace
{

using Clock = std::chrono::steady_clock;

bool joinBoth(GameClient &a, GameClient &b)
{
	const auto deadline = Clock::now() + std::chrono::seconds(20);
	while ((!a.joined() || !b.joined()) && Clock::now() < deadline) {
		a.step(5);
		b.step(5);
	}
	return a.joined() && b.joined();
}

// Steps both until b has more than `seen` chat lines, the last ending in
// text; false after 5 s.
bool waitForLine(GameClient &a, GameClient &b, size_t seen, const std::wstring &text)
{
	const auto deadline = Clock::now() + std::chrono::seconds(5);
	while (Clock::now() < deadline) {
		b.step(0);
		a.step(0);
		const std::vector<std::wstring> &chat = b.chat();
		for (size_t i = seen; i < chat.size(); i++)
			if (chat[i].size() >= text.size() &&
					chat[i].compare(chat[i].size() - text.size(), text.size(), text) == 0)
				return true;
	}
	return false;
}

} // namespace

int main(int argc, char *argv[])
{
	int port = 0, count = 200;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (std::strcmp(argv[i], "--port") == 0)
			port = std::atoi(argv[i + 1]);
		else if (std::strcmp(argv[i], "--count") == 0)
			count = std::atoi(argv[i + 1]);
	}
	if (port <= 0 || port > 65535 || count <= 0) {
		std::cerr << "Usage: stonewickping --port PORT [--count N]" << std::endl;
		return 1;
	}
	sockets_init();
	GameClient speaker("pingspeaker", 11), listener("pinglistener", 11);
	const Address server(127, 0, 0, 1, (u16)port);
	speaker.connect(server);
	listener.connect(server);
	if (!joinBoth(speaker, listener)) {
		std::cerr << "stonewickping: the players could not join" << std::endl;
		return 1;
	}
	std::vector<double> ms;
	for (int i = 0; i < count; i++) {
		const std::wstring text = L"ping " + std::to_wstring(i);
		const size_t seen = listener.chat().size();
		const auto sent = Clock::now();
		speaker.sendChat(text);
		if (!waitForLine(speaker, listener, seen, text)) {
			std::cerr << "stonewickping: line " << i << " did not arrive" << std::endl;
			return 1;
		}
		ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
		// A player does not chat without pause.
		speaker.step(20);
		listener.step(20);
	}
	std::sort(ms.begin(), ms.end());
	std::cout << "round trip median: " << ms[ms.size() / 2] << " ms, p99: "
		  << ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] << " ms, max: " << ms.back()
		  << " ms (" << ms.size() << " lines)" << std::endl;
	speaker.disconnect();
	listener.disconnect();
	return 0;
}
