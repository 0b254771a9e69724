// The live map in the browser: a page that shows the world from above with
// Leaflet, its tiles drawn from the server's own map as it changes, and the
// players on it. Served on an HttpServer:
//   GET /                          the page
//   GET /leaflet/...               Leaflet's script, style and images, read
//                                  at the start from the directory the
//                                  system's package puts them in
//   GET /tiles/{z}/{x}/{y}.png     a tile (maptile.h), zoom 0 to -6
//   GET /players.json              {"players": [{"name", "x", "y", "z"}]}
//                                  of the joined players, in nodes
//   GET /changes.json?since=N      the tiles changed after change N, for
//                                  the page to fetch again
//
// Tiles are drawn by threads of the web map's own, never by the server or
// emerge thread: from the loaded blocks (each copied under the
// environment lock, one block at a time) and, for the rest, from the
// world's storage through a connection of their own. A drawn tile is kept
// until a block under it changes (the server tells of every change through
// MapChangeListener); then it is drawn again when next asked for. The kept
// tiles are bounded in memory: the least recently asked for go first.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocksource.h"
#include "httpserver.h"
#include "mapdatabase.h"
#include "metrics.h"
#include "maptile.h"
#include "server.h"

// Where Debian's libjs-leaflet puts Leaflet.
constexpr const char *DEFAULT_LEAFLET_DIR = "/usr/share/javascript/leaflet";

struct WebMapOptions {
	// The map directory and storage the server runs on.
	std::string map_dir;
	MapStorageSettings storage;
	// Where leaflet.js, leaflet.css and images/ are.
	std::string leaflet_dir = DEFAULT_LEAFLET_DIR;
	// The most bytes of PNG the kept tiles take.
	size_t cache_bytes = 64u << 20;
	u32 render_threads = 2;
};

class WebMap : public MapChangeListener
{
public:
	// Nothing runs until start().
	WebMap(Server &server, const WebMapOptions &options);
	// Stops the drawing threads and stops listening to the server.
	~WebMap() override;
	WebMap(const WebMap &) = delete;
	WebMap &operator=(const WebMap &) = delete;

	// Reads Leaflet's files, opens the storage for the drawing threads,
	// starts them and routes the pages on http. False, with the reason in
	// error, when Leaflet's files or the storage cannot be read.
	bool start(HttpServer &http, std::string &error);

	// MapChangeListener: only takes note, under a lock of its own.
	void blocksChanged(const std::vector<v3s16> &blocks) override;

	// The figures of the metrics endpoint.
	WebMapFigures figures();

private:
	struct Tile {
		std::shared_ptr<const std::string> png;
		// A block under it changed since it was drawn.
		bool stale = false;
		u64 last_used = 0;
	};
	class Worker;

	void serveTile(const HttpRequest &request, const HttpServer::Respond &respond);
	void servePlayers(const HttpServer::Respond &respond);
	void serveChanges(const HttpRequest &request, const HttpServer::Respond &respond);
	// Caller holds m_mutex.
	void takeChanges();
	void keepTile(const TileKey &key, std::shared_ptr<const std::string> png, u64 drawn_at);
	void workerLoop(Worker &worker);

	Server &m_server;
	WebMapOptions m_options;
	std::map<std::string, std::pair<std::string, std::string>> m_static_files;
	std::shared_ptr<const std::string> m_empty_tile;

	std::mutex m_mutex;
	std::condition_variable m_work;
	// Guarded by m_mutex.
	bool m_stopping = false;
	std::map<TileKey, Tile> m_tiles;
	size_t m_tile_bytes = 0;
	u64 m_tiles_drawn = 0;
	u64 m_draw_ns = 0;
	u64 m_tiles_served = 0;
	u64 m_use_clock = 0;
	// Tiles asked for and not kept fresh, newest last, with who waits.
	std::vector<TileKey> m_queue;
	std::map<TileKey, std::vector<HttpServer::Respond>> m_waiting;
	// Blocks the server said changed, not yet turned into stale tiles.
	std::vector<v3s16> m_changed_blocks;
	// The change count, and the count at each tile's last change.
	u64 m_change_seq = 0;
	std::map<TileKey, u64> m_tile_changes;
	// The answer of /players.json, read by the first drawing thread.
	std::string m_players_json = "{\"players\": []}";
	// Every sector that may hold blocks: stored at the start or changed
	// since.
	std::set<v2s16, std::less<v2s16>> m_sectors;

	std::vector<std::unique_ptr<Worker>> m_workers;
};
