#include "webmap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "debug.h"
#include "filesys.h"
#include "mapdirectory.h"
#include "pngfile.h"
#include "webmappage.h"

namespace
{

// Tiles asked for beyond this many waiting to be drawn are refused (503)
// rather than queued without end.
constexpr size_t QUEUE_MAX = 1024;
// How often the player list is read from the server.
constexpr int PLAYERS_REFRESH_MS = 500;
// Node units per world unit of a player's position.
constexpr float NODES_PER_UNIT = 0.1f;

// The world as the server holds it: its loaded blocks first, then what the
// storage keeps. The sectors are those the web map knows of.
class LiveMapSource : public BlockSource
{
public:
	LiveMapSource(Server &server, BlockSource &stored, std::vector<v2s16> sectors)
		: m_server(server), m_stored(stored), m_sectors(std::move(sectors))
	{
	}

	void setSectors(std::vector<v2s16> sectors) { m_sectors = std::move(sectors); }

	std::vector<v2s16> listSectors() override { return m_sectors; }

	std::vector<s16> listBlocks(v2s16 sector) override
	{
		std::vector<s16> ys = m_server.loadedBlockYs(sector);
		try {
			std::vector<s16> stored = m_stored.listBlocks(sector);
			ys.insert(ys.end(), stored.begin(), stored.end());
		} catch (BaseException &e) {
			derr_server << "Web map: cannot list the stored blocks of sector (" << sector.X
				    << "," << sector.Y << "): " << e.what() << std::endl;
		}
		std::sort(ys.begin(), ys.end());
		ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
		return ys;
	}

	std::unique_ptr<MapBlock> readBlock(v3s16 p) override
	{
		std::unique_ptr<MapBlock> loaded = m_server.copyLoadedBlock(p);
		if (loaded)
			return loaded;
		return m_stored.readBlock(p);
	}

private:
	Server &m_server;
	BlockSource &m_stored;
	std::vector<v2s16> m_sectors;
};

// Writes damaged blocks to the error log; progress is of no interest.
class LogObserver : public RenderObserver
{
public:
	void progress(u32, u32) override {}
	void unreadableBlock(v3s16 p, const std::string &reason) override
	{
		derr_server << "Web map: block (" << p.X << "," << p.Y << "," << p.Z
			    << ") cannot be read, drawn as missing: " << reason << std::endl;
	}
};

std::string jsonString(const std::string &text)
{
	std::string out = "\"";
	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20 || c >= 0x7f) {
			char escaped[8];
			std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
			out += escaped;
		} else {
			out += (char)c;
		}
	}
	return out + "\"";
}

std::string jsonNumber(float value)
{
	char text[32];
	std::snprintf(text, sizeof(text), "%.1f", value);
	return text;
}

std::string playersJson(const std::list<PlayerInfo> &players)
{
	std::string out = "{\"players\": [";
	bool first = true;
	for (const PlayerInfo &player : players) {
		out += first ? "" : ", ";
		first = false;
		out += "{\"name\": " + jsonString(player.name) +
		       ", \"x\": " + jsonNumber(player.position.X * NODES_PER_UNIT) +
		       ", \"y\": " + jsonNumber(player.position.Y * NODES_PER_UNIT) +
		       ", \"z\": " + jsonNumber(player.position.Z * NODES_PER_UNIT) + "}";
	}
	return out + "]}";
}

bool readFile(const std::string &path, std::string &bytes)
{
	std::ifstream is(path, std::ios::binary);
	if (!is)
		return false;
	std::ostringstream os;
	os << is.rdbuf();
	bytes = os.str();
	return true;
}

// The value of name in a query "a=1&b=2"; "" when absent.
std::string queryValue(const std::string &query, const std::string &name)
{
	std::istringstream is(query);
	std::string pair;
	while (std::getline(is, pair, '&'))
		if (pair.compare(0, name.size() + 1, name + "=") == 0)
			return pair.substr(name.size() + 1);
	return "";
}

HttpResponse pngResponse(const std::string &png)
{
	HttpResponse response;
	response.content_type = "image/png";
	response.body = png;
	response.headers.emplace_back("Cache-Control", "no-cache");
	return response;
}

} // namespace

// A drawing thread and the storage connection it reads through.
class WebMap::Worker
{
public:
	std::unique_ptr<MapDatabase> database;
	std::unique_ptr<MapDirectory> directory;
	std::unique_ptr<BlockSource> stored;
	std::thread thread;
};

WebMap::WebMap(Server &server, const WebMapOptions &options)
	: m_server(server), m_options(options)
{
}

WebMap::~WebMap()
{
	m_server.setMapChangeListener(nullptr);
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = true;
	}
	m_work.notify_all();
	for (auto &worker : m_workers)
		if (worker->thread.joinable())
			worker->thread.join();
}

bool WebMap::start(HttpServer &http, std::string &error)
{
	const std::string dir = m_options.leaflet_dir;
	const std::vector<std::pair<std::string, std::string>> files = {
		{"leaflet.js", "text/javascript"},
		{"leaflet.css", "text/css"},
		{"images/layers.png", "image/png"},
		{"images/layers-2x.png", "image/png"},
		{"images/marker-icon.png", "image/png"},
		{"images/marker-icon-2x.png", "image/png"},
		{"images/marker-shadow.png", "image/png"},
	};
	for (const auto &file : files) {
		std::string bytes;
		if (!readFile(dir + "/" + file.first, bytes)) {
			error = "Leaflet's " + file.first + " is not in " + dir +
				" (install the package libjs-leaflet, or set web_map_leaflet_dir)";
			return false;
		}
		m_static_files["/leaflet/" + file.first] = {file.second, bytes};
	}
	m_static_files["/"] = {"text/html; charset=utf-8", webMapPage()};
	m_empty_tile = std::make_shared<const std::string>(encodePng(TILE_PIXELS, TILE_PIXELS,
			std::vector<Rgba>((size_t)TILE_PIXELS * TILE_PIXELS, TRANSPARENT_PIXEL)));

	try {
		for (u32 i = 0; i < std::max<u32>(1, m_options.render_threads); i++) {
			auto worker = std::make_unique<Worker>();
			if (m_options.storage.backend == "files") {
				worker->directory = std::make_unique<MapDirectory>(m_options.map_dir);
				worker->stored = std::make_unique<DirectorySource>(*worker->directory);
			} else {
				worker->database = openMapBackend(m_options.map_dir, m_options.storage, dummyout);
				worker->stored = std::make_unique<DatabaseSource>(*worker->database);
			}
			m_workers.push_back(std::move(worker));
		}
		for (const v2s16 &sector : m_workers[0]->stored->listSectors())
			m_sectors.insert(sector);
	} catch (BaseException &e) {
		error = std::string("cannot read the world's storage: ") + e.what();
		m_workers.clear();
		return false;
	}

	m_server.setMapChangeListener(this);
	for (auto &worker : m_workers) {
		Worker *w = worker.get();
		w->thread = std::thread([this, w] { workerLoop(*w); });
	}

	for (const auto &file : m_static_files) {
		const std::string content_type = file.second.first;
		const std::string body = file.second.second;
		http.route(file.first, [content_type, body](const HttpRequest &,
					       const HttpServer::Respond &respond) {
			HttpResponse response;
			response.content_type = content_type;
			response.body = body;
			respond(response);
		});
	}
	http.routePrefix("/tiles/", [this](const HttpRequest &request,
					    const HttpServer::Respond &respond) {
		serveTile(request, respond);
	});
	http.route("/players.json", [this](const HttpRequest &, const HttpServer::Respond &respond) {
		servePlayers(respond);
	});
	http.route("/changes.json", [this](const HttpRequest &request,
					    const HttpServer::Respond &respond) {
		serveChanges(request, respond);
	});
	return true;
}

void WebMap::blocksChanged(const std::vector<v3s16> &blocks)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_changed_blocks.insert(m_changed_blocks.end(), blocks.begin(), blocks.end());
	}
	m_work.notify_one();
}

WebMapFigures WebMap::figures()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	WebMapFigures figures;
	figures.tiles_cached = m_tiles.size();
	figures.tile_cache_bytes = m_tile_bytes;
	figures.tiles_drawn = m_tiles_drawn;
	figures.tile_draw_seconds = m_draw_ns / 1e9;
	figures.tiles_served = m_tiles_served;
	return figures;
}

void WebMap::serveTile(const HttpRequest &request, const HttpServer::Respond &respond)
{
	TileKey key;
	if (!parseTilePath(request.path, key)) {
		respond(notFoundResponse());
		return;
	}
	if (!tileInWorld(key)) {
		respond(pngResponse(*m_empty_tile));
		return;
	}
	std::unique_lock<std::mutex> lock(m_mutex);
	m_tiles_served++;
	auto found = m_tiles.find(key);
	if (found != m_tiles.end() && !found->second.stale) {
		found->second.last_used = ++m_use_clock;
		std::shared_ptr<const std::string> png = found->second.png;
		lock.unlock();
		respond(pngResponse(*png));
		return;
	}
	auto waiting = m_waiting.find(key);
	if (waiting != m_waiting.end()) {
		waiting->second.push_back(respond);
		return;
	}
	if (m_queue.size() >= QUEUE_MAX) {
		lock.unlock();
		HttpResponse busy;
		busy.status = 503;
		busy.body = "Too many tiles waiting to be drawn\n";
		respond(busy);
		return;
	}
	m_waiting[key].push_back(respond);
	m_queue.push_back(key);
	lock.unlock();
	m_work.notify_one();
}

void WebMap::servePlayers(const HttpServer::Respond &respond)
{
	HttpResponse response;
	response.content_type = "application/json";
	response.headers.emplace_back("Cache-Control", "no-cache");
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		response.body = m_players_json;
	}
	respond(response);
}

void WebMap::serveChanges(const HttpRequest &request, const HttpServer::Respond &respond)
{
	const u64 since = std::strtoull(queryValue(request.query, "since").c_str(), nullptr, 10);
	HttpResponse response;
	response.content_type = "application/json";
	response.headers.emplace_back("Cache-Control", "no-cache");
	std::string tiles;
	u64 seq = 0;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		takeChanges();
		seq = m_change_seq;
		if (since != 0 && since <= seq) {
			for (const auto &change : m_tile_changes) {
				if (change.second <= since)
					continue;
				const TileKey &key = change.first;
				tiles += (tiles.empty() ? "\"" : ", \"") + std::to_string(key.zoom) + "/" +
					 std::to_string(key.x) + "/" + std::to_string(key.y) + "\"";
			}
		}
	}
	// A count from before a restart: the page draws every tile again.
	const bool reload = since > seq;
	response.body = "{\"seq\": " + std::to_string(seq) + ", \"reload\": " +
			(reload ? "true" : "false") + ", \"tiles\": [" + tiles + "]}";
	respond(response);
}

void WebMap::takeChanges()
{
	if (m_changed_blocks.empty())
		return;
	std::set<v3s16, std::less<v3s16>> blocks(m_changed_blocks.begin(), m_changed_blocks.end());
	m_changed_blocks.clear();
	m_change_seq++;
	std::set<TileKey> touched;
	for (const v3s16 &p : blocks) {
		m_sectors.insert(v2s16(p.X, p.Z));
		// The block's columns, and the column east of them, which its
		// tops shade.
		NodeArea columns;
		columns.x0 = p.X * MAP_BLOCKSIZE;
		columns.x1 = p.X * MAP_BLOCKSIZE + MAP_BLOCKSIZE;
		columns.z0 = p.Z * MAP_BLOCKSIZE;
		columns.z1 = p.Z * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
		for (s32 zoom = TILE_ZOOM_MAX; zoom >= TILE_ZOOM_MIN; zoom--)
			for (const TileKey &key : tilesCovering(zoom, columns))
				touched.insert(key);
	}
	for (const TileKey &key : touched) {
		m_tile_changes[key] = m_change_seq;
		auto found = m_tiles.find(key);
		if (found != m_tiles.end())
			found->second.stale = true;
	}
}

void WebMap::keepTile(const TileKey &key, std::shared_ptr<const std::string> png, u64 drawn_at)
{
	Tile &tile = m_tiles[key];
	if (tile.png)
		m_tile_bytes -= tile.png->size();
	tile.png = std::move(png);
	m_tile_bytes += tile.png->size();
	auto change = m_tile_changes.find(key);
	tile.stale = change != m_tile_changes.end() && change->second > drawn_at;
	tile.last_used = ++m_use_clock;
	while (m_tile_bytes > m_options.cache_bytes && m_tiles.size() > 1) {
		auto oldest = m_tiles.begin();
		for (auto it = m_tiles.begin(); it != m_tiles.end(); ++it)
			if (it->second.last_used < oldest->second.last_used)
				oldest = it;
		m_tile_bytes -= oldest->second.png->size();
		m_tiles.erase(oldest);
	}
}

void WebMap::workerLoop(Worker &worker)
{
	LogObserver observer;
	LiveMapSource source(m_server, *worker.stored, {});
	const bool reads_players = &worker == m_workers[0].get();
	u64 players_read_at = 0;
	std::unique_lock<std::mutex> lock(m_mutex);
	while (!m_stopping) {
		if (reads_players && monotonicMs() >= players_read_at + PLAYERS_REFRESH_MS) {
			lock.unlock();
			std::string json = playersJson(m_server.getPlayerInfo());
			lock.lock();
			m_players_json = std::move(json);
			players_read_at = monotonicMs();
			continue;
		}
		takeChanges();
		if (m_queue.empty()) {
			m_work.wait_for(lock, std::chrono::milliseconds(reads_players ? PLAYERS_REFRESH_MS : 1000));
			continue;
		}
		// The newest request first: what a panning viewer looks at now.
		const TileKey key = m_queue.back();
		m_queue.pop_back();
		auto change = m_tile_changes.find(key);
		const u64 drawn_at = change == m_tile_changes.end() ? 0 : change->second;
		source.setSectors(std::vector<v2s16>(m_sectors.begin(), m_sectors.end()));
		lock.unlock();

		const u64 started_ns = monotonicNs();
		auto png = std::make_shared<const std::string>(
				encodePng(TILE_PIXELS, TILE_PIXELS, renderTile(source, key, observer)));
		const u64 draw_ns = monotonicNs() - started_ns;

		lock.lock();
		m_tiles_drawn++;
		m_draw_ns += draw_ns;
		takeChanges();
		keepTile(key, png, drawn_at);
		std::vector<HttpServer::Respond> waiting;
		auto found = m_waiting.find(key);
		if (found != m_waiting.end()) {
			waiting.swap(found->second);
			m_waiting.erase(found);
		}
		lock.unlock();
		for (const HttpServer::Respond &respond : waiting)
			respond(pngResponse(*png));
		lock.lock();
	}
}
