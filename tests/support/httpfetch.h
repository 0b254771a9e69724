// An HTTP GET against a server on 127.0.0.1 for end-to-end tests, and a
// reader of the metrics text format that checks every line.
#pragma once

#include <map>
#include <string>

#include "freeport.h"

struct HttpReply {
	int status = 0; // 0 when no answer came
	std::string content_type;
	std::string body;
};

// GET path from 127.0.0.1:port, waiting at most timeout_ms.
HttpReply httpGet(unsigned short port, const std::string &path, int timeout_ms = 5000);

// The samples of a metrics text, by series ("name" or
// "name{label="value",...}" as written). False, with the first bad line in
// error, when a line is neither a "# HELP name text" or "# TYPE name kind"
// comment (kind gauge, counter or histogram) nor a sample "series value"
// whose family was typed before it, or when a series appears twice.
bool parseExposition(const std::string &text, std::map<std::string, double> &samples,
		std::map<std::string, std::string> &types, std::string &error);
