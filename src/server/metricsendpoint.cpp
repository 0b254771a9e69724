/*
 * Parses the listening address and serves the source function's text over HTTP. start() binds on
 * the caller's thread, then a second thread listens until the destructor stops the server and
 * joins it.
 */
#include "metricsendpoint.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

std::string MetricsAddress::text() const
{
	if (host.find(':') != std::string::npos)
		return "[" + host + "]:" + std::to_string(port);
	return host + ":" + std::to_string(port);
}

static bool parsePort(const std::string &text, u16 &port)
{
	// At most five digits keep value within 99999, so the sum cannot overflow. Leading zeros pass:
	// "00080" is 80.
	if (text.empty() || text.size() > 5)
		return false;
	u32 value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + (u32)(c - '0');
	}
	if (value == 0 || value > 65535)
		return false;
	port = (u16)value;
	return true;
}

bool parseMetricsAddress(const std::string &text, MetricsAddress &address, std::string &error)
{
	std::string host = "127.0.0.1";
	std::string port_text = text;
	// The last colon splits, so "[::1]:9100" gives "[::1]" and "9100"; the brackets come off
	// below.
	const size_t colon = text.rfind(':');
	if (colon != std::string::npos) {
		host = text.substr(0, colon);
		port_text = text.substr(colon + 1);
		if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
			host = host.substr(1, host.size() - 2);
		if (host.empty()) {
			error = "no host before the port";
			return false;
		}
	}
	if (!parsePort(port_text, address.port)) {
		error = "the port must be a number from 1 to 65535";
		return false;
	}
	address.host = host;
	return true;
}

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> source)
	: m_source(std::move(source))
{
}

MetricsEndpoint::~MetricsEndpoint()
{
	if (!m_http)
		return;
	// The listening call returns only once the server is stopped, so this must precede the join.
	m_http->stop();
	if (m_thread.joinable())
		m_thread.join();
}

bool MetricsEndpoint::start(const MetricsAddress &address, std::string &error)
{
	m_http = std::make_unique<httplib::Server>();
	// Scrapes come seldom and one at a time; two threads are plenty.
	m_http->new_task_queue = [] { return new httplib::ThreadPool(2); };
	m_http->Get("/metrics", [this](const httplib::Request &, httplib::Response &response) {
		response.set_content(m_source(), "text/plain; version=0.0.4");
	});
	// Cleared so that an older error is not reported as the reason for a failed bind.
	errno = 0;
	if (!m_http->bind_to_port(address.host, address.port)) {
		error = errno != 0 ? std::strerror(errno) : "the address cannot be bound";
		return false;
	}
	m_thread = std::thread([this] { m_http->listen_after_bind(); });
	return true;
}
