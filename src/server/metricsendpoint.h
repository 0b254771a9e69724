// The page that monitoring systems scrape: GET /metrics answers the text of
// a source function, content type "text/plain; version=0.0.4". The source
// is called on the HTTP server's thread, so it must not take the server's
// environment or connection lock for long.
#pragma once

#include <functional>
#include <string>

#include "httpserver.h"

void serveMetrics(HttpServer &http, std::function<std::string()> source);
