// The HTTP endpoint that monitoring systems scrape: GET /metrics answers
// the text of a source function (content type "text/plain;
// version=0.0.4"); every other path is 404. It serves on threads of its own
// and calls the source from them, so the source must not take the server's
// environment or connection lock for long.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utility.h"

namespace httplib
{
class Server;
}

// Where the endpoint listens: the setting "metrics_address", "HOST:PORT"
// or a bare port, which means 127.0.0.1.
struct MetricsAddress {
	std::string host;
	u16 port = 0;

	// HOST:PORT as the address was given.
	std::string text() const;
};

// Reads text into address. False, with the reason in error, for an empty
// host or a port that is not a number from 1 to 65535. An IPv6 host is
// written in brackets: "[::1]:9100".
bool parseMetricsAddress(const std::string &text, MetricsAddress &address, std::string &error);

class MetricsEndpoint
{
public:
	explicit MetricsEndpoint(std::function<std::string()> source);
	// Stops serving and waits for the serving threads.
	~MetricsEndpoint();
	MetricsEndpoint(const MetricsEndpoint &) = delete;
	MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;

	// Binds the address and starts serving. False, with the reason in
	// error, when it cannot be bound. Call once.
	bool start(const MetricsAddress &address, std::string &error);

private:
	std::function<std::string()> m_source;
	std::unique_ptr<httplib::Server> m_http;
	std::thread m_thread;
};
