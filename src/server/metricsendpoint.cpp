#include "metricsendpoint.h"

void serveMetrics(HttpServer &http, std::function<std::string()> source)
{
	http.route("/metrics", [source](const HttpRequest &, const HttpServer::Respond &respond) {
		HttpResponse response;
		response.content_type = "text/plain; version=0.0.4";
		response.body = source();
		respond(std::move(response));
	});
}
