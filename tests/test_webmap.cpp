// The web map: tile coordinates, and a real server whose page, tiles and
// player list are fetched over HTTP on 127.0.0.1 while a client plays, the
// tiles compared with stonewickmap's picture of the saved world.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "childprocess.h"
#include "headlesschromium.h"
#include "httpfetch.h"
#include "maptile.h"
#include "pngpicture.h"
#include "scratchdir.h"
#include "servertestclient.h"
#include "servertestinprocess.h"
#include "servertestserver.h"

TEST(TileCoordinates, AreaOfATile)
{
	struct Case {
		TileKey key;
		s32 x0, z0, x1, z1;
	};
	const Case cases[] = {
		{{0, 0, 0}, 0, -255, 255, 0},
		{{0, 1, 0}, 256, -255, 511, 0},
		{{0, 0, 1}, 0, -511, 255, -256},
		{{0, -1, -1}, -256, 1, -1, 256},
		{{-1, 0, 0}, 0, -511, 511, 0},
		{{-4, -1, 2}, -4096, -12287, -1, -8192},
		{{-6, 1, -2}, 16384, 16385, 32767, 32768},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.key.zoom) + "/" + std::to_string(c.key.x) + "/" +
			     std::to_string(c.key.y));
		NodeArea area = tileArea(c.key);
		EXPECT_EQ(area.x0, c.x0);
		EXPECT_EQ(area.z0, c.z0);
		EXPECT_EQ(area.x1, c.x1);
		EXPECT_EQ(area.z1, c.z1);
		// Every column of the area is in exactly the tile itself.
		std::vector<TileKey> covering = tilesCovering(c.key.zoom, area);
		ASSERT_EQ(covering.size(), 1u);
		EXPECT_TRUE(covering[0] == c.key);
	}
	EXPECT_TRUE(tileInWorld({0, 127, -128}));
	EXPECT_FALSE(tileInWorld({0, 128, 0}));
	EXPECT_FALSE(tileInWorld({0, 0, 129}));
	EXPECT_TRUE(tileInWorld({-6, -2, 1}));
	EXPECT_FALSE(tileInWorld({-6, 2, 0}));
	EXPECT_FALSE(tileInWorld({0, 2000000000, 0}));
}

TEST(TileCoordinates, TilePaths)
{
	struct Case {
		const char *path;
		bool ok;
		TileKey key;
	};
	const Case cases[] = {
		{"/tiles/0/0/0.png", true, {0, 0, 0}},
		{"/tiles/-4/-12/7.png", true, {-4, -12, 7}},
		{"/tiles/-6/1/-2.png", true, {-6, 1, -2}},
		{"/tiles/1/0/0.png", false, {}},
		{"/tiles/-7/0/0.png", false, {}},
		{"/tiles/0/0/0.jpg", false, {}},
		{"/tiles/0/0.png", false, {}},
		{"/tiles/0/0/0/0.png", false, {}},
		{"/tiles/0/x/0.png", false, {}},
		{"/tiles/0/-/0.png", false, {}},
		{"/tiles/0/1e3/0.png", false, {}},
		{"/tiles/0/99999999/0.png", false, {}},
		{"/tiles//0/0.png", false, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		TileKey key;
		EXPECT_EQ(parseTilePath(c.path, key), c.ok);
		if (c.ok) {
			EXPECT_TRUE(key == c.key);
		}
	}
}

namespace
{

std::string mapBinary()
{
	std::string server = STONEWICK_SERVER_BINARY;
	return server.substr(0, server.rfind('/')) + "/tools/stonewickmap";
}

PngPicture decodeTile(const std::string &bytes, const std::string &scratch)
{
	{
		std::ofstream os(scratch, std::ios::binary);
		os << bytes;
	}
	PngPicture picture;
	std::string error;
	EXPECT_TRUE(readPng(scratch, picture, error)) << error;
	EXPECT_EQ(picture.width, 256u);
	EXPECT_EQ(picture.height, 256u);
	return picture;
}


class WebMapTest : public testing::Test
{
protected:
	void startServer(std::map<std::string, std::string> settings)
	{
		m_http_port = findFreeTcpPort();
		ASSERT_NE(m_http_port, 0);
		settings["web_map_address"] = std::to_string(m_http_port);
		settings["creative_mode"] = "true";
		settings["max_block_send_distance"] = "2";
		settings["max_block_generate_distance"] = "2";
		settings["server_map_save_interval"] = "1";
		m_server = std::make_unique<TestServerProcess>(STONEWICK_SERVER_BINARY, settings);
		ASSERT_TRUE(m_server->start()) << m_server->output();
		ASSERT_TRUE(m_server->waitForOutput(
				"Web map served on http://127.0.0.1:" + std::to_string(m_http_port) + "/", 2000));
	}

	// Joins client as Mapper, standing at node (9, 12, -9) (world units are
	// tenths of a node, sent times 100), once the blocks around it have come.
	void joinAsMapper(TestClient &client)
	{
		ASSERT_TRUE(client.connect(m_server->port()));
		ASSERT_TRUE(client.join("Mapper"));
		client.send(makePlayerPos(v3s32(9000, 12000, -9000), v3s32(0, 0, 0), 0, 0));
		settle({&client});
		ASSERT_TRUE(client.blocks.count(v3s16(0, 0, -1)));
	}

	std::unique_ptr<TestServerProcess> m_server;
	unsigned short m_http_port = 0;
	ScratchDir m_dir;
};

} // namespace

// A joined player on the map: the page and Leaflet's files are served, the
// player list names it at its place, the tile under it shows what
// stonewickmap draws of the saved world, and a dig shows on the tile.
TEST_F(WebMapTest, ThePageTheTilesAndThePlayers)
{
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["metrics_address"] = "";
	startServer(settings);

	for (const char *path : {"/", "/leaflet/leaflet.js", "/leaflet/leaflet.css",
			     "/leaflet/images/marker-icon.png"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(httpGet(m_http_port, path).status, 200);
	}
	EXPECT_NE(httpGet(m_http_port, "/").body.find("/leaflet/leaflet.js"), std::string::npos);
	for (const char *path : {"/index.html", "/tiles/1/0/0.png", "/tiles/0/0/0", "/leaflet/",
			     "/metrics", "/players"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(httpGet(m_http_port, path).status, 404);
	}

	TestClient client;
	ASSERT_NO_FATAL_FAILURE(joinAsMapper(client));

	const std::string player =
			"{\"players\": [{\"name\": \"Mapper\", \"x\": 9.0, \"y\": 12.0, \"z\": -9.0}]}";
	std::string players;
	for (int i = 0; i < 50 && players != player; i++) {
		client.pump(100);
		players = httpGet(m_http_port, "/players.json").body;
	}
	EXPECT_EQ(players, player);

	// The saved world, as stonewickmap draws the area of tile 0/0/0.
	client.pump(2500);
	const std::string picture_path = m_dir.path() + "/picture.png";
	ChildProcess tool(mapBinary(),
			{"--map-dir", m_server->mapDir(), "--output", picture_path, "--area", "0,-255,255,0"},
			m_dir.path() + "/tool");
	ASSERT_TRUE(tool.wait(60000));
	ASSERT_EQ(tool.exitStatus(), 0) << tool.stderrText();
	PngPicture picture;
	std::string error;
	ASSERT_TRUE(readPng(picture_path, picture, error)) << error;

	const HttpReply tile_reply = httpGet(m_http_port, "/tiles/0/0/0.png");
	ASSERT_EQ(tile_reply.status, 200);
	EXPECT_EQ(tile_reply.content_type, "image/png");
	const PngPicture tile = decodeTile(tile_reply.body, m_dir.path() + "/tile.png");
	u32 columns = 0;
	for (u32 y = 0; y < 256; y++)
		for (u32 x = 0; x < 256; x++) {
			if (picture.at(x, y).a == 0)
				continue;
			columns++;
			ASSERT_EQ(tile.at(x, y), picture.at(x, y)) << x << "," << y;
		}
	EXPECT_GT(columns, 1000u);
	// Far from the player nothing is known.
	EXPECT_EQ(tile.at(255, 255).a, 0);

	// A dig of the top node of column (9, -9) shows on its tile, pixel
	// (9, 9), within 5 s.
	std::unique_ptr<MapBlock> block = decodeReceivedBlock(v3s16(0, 0, -1), client.blocks[v3s16(0, 0, -1)]);
	const v3s16 top = groundAt(*block, 9, 7) + v3s16(0, 0, -16);
	const Rgba before = tile.at(9, 9);
	client.send(makeClickGround(toserver::GROUND_DIGGING_COMPLETED, top, top + v3s16(0, 1, 0), 0));
	Rgba after = before;
	u32 deadline = getTimeMs() + 5000;
	while (after == before && getTimeMs() < deadline) {
		client.pump(200);
		after = decodeTile(httpGet(m_http_port, "/tiles/0/0/0.png").body, m_dir.path() + "/tile.png")
				.at(9, 9);
	}
	EXPECT_NE(after, before);
	EXPECT_EQ(after.a, 255);

	// Lower zooms: the same column seen from -4, and the tiles beyond the
	// world empty.
	const PngPicture far_tile =
			decodeTile(httpGet(m_http_port, "/tiles/-4/0/0.png").body, m_dir.path() + "/tile.png");
	EXPECT_EQ(far_tile.at(0, 0).a, 255);
	EXPECT_EQ(far_tile.at(200, 200).a, 0);
	const PngPicture outside =
			decodeTile(httpGet(m_http_port, "/tiles/0/500/0.png").body, m_dir.path() + "/tile.png");
	EXPECT_EQ(outside.at(0, 0).a, 0);

	client.disconnect();
	ASSERT_TRUE(m_server->stop());
	EXPECT_EQ(m_server->process().exitStatus(), 0);
}

// The web map and the metrics on one address share one HTTP server.
TEST_F(WebMapTest, SharesAnAddressWithTheMetrics)
{
	const unsigned short port = findFreeTcpPort();
	std::map<std::string, std::string> settings = flatWorldSettings();
	settings["metrics_address"] = "127.0.0.1:" + std::to_string(port);
	m_http_port = port;
	settings["web_map_address"] = std::to_string(port);
	TestServerProcess server(STONEWICK_SERVER_BINARY, settings);
	ASSERT_TRUE(server.start()) << server.output();
	EXPECT_EQ(httpGet(port, "/").status, 200);
	EXPECT_EQ(httpGet(port, "/players.json").body, "{\"players\": []}");
	// The web map's own figures follow the server's.
	EXPECT_EQ(httpGet(port, "/tiles/0/0/0.png").status, 200);
	EXPECT_EQ(httpGet(port, "/tiles/0/0/0.png").status, 200);
	const HttpReply metrics = httpGet(port, "/metrics");
	EXPECT_EQ(metrics.status, 200);
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
	std::string error;
	ASSERT_TRUE(parseExposition(metrics.body, samples, types, error)) << error;
	EXPECT_EQ(samples["stonewick_players"], 0);
	EXPECT_EQ(samples["stonewick_web_map_tiles_served_total"], 2);
	EXPECT_EQ(samples["stonewick_web_map_tiles_drawn_total"], 1);
	EXPECT_EQ(samples["stonewick_web_map_tiles_cached"], 1);
	EXPECT_GT(samples["stonewick_web_map_tile_cache_bytes"], 0);
	EXPECT_GT(samples["stonewick_web_map_tile_draw_seconds_total"], 0);
	ASSERT_TRUE(server.stop());
}

namespace
{

// Evaluates expression in the page every 200 ms until it gives a string
// that done accepts, at most timeout_ms; returns the last string.
std::string pollPage(HeadlessChromium &browser, const std::string &expression,
		const std::function<bool(const std::string &)> &done, int timeout_ms)
{
	std::string value;
	u32 deadline = getTimeMs() + timeout_ms;
	do {
		if (browser.evaluate(expression, value) && done(value))
			break;
		usleep(200000);
	} while (getTimeMs() < deadline);
	return value;
}

} // namespace

// What a person sees in a real browser: the tiles on screen all loaded, no
// request failed or went anywhere but the server, the player's marker at
// its column, and a dug node changing its tile's pixel without a reload.
TEST_F(WebMapTest, InABrowser)
{
	const std::string chromium = HeadlessChromium::find();
	if (chromium.empty())
		GTEST_SKIP() << "no chromium on PATH and STONEWICK_CHROMIUM not set (the package chromium)";
	startServer(flatWorldSettings());
	TestClient client;
	ASSERT_NO_FATAL_FAILURE(joinAsMapper(client));

	HeadlessChromium browser;
	std::string error;
	const std::string origin = "http://127.0.0.1:" + std::to_string(m_http_port);
	ASSERT_TRUE(browser.open(chromium, origin + "/", 800, 600, error)) << error;

	// Tiles loaded and failed, the marker's place, and every resource the
	// page fetched that is not from the server or did not answer 200.
	const std::string look =
			"(() => { if (!window.stonewickMap) return 'loading';"
			" const s = stonewickMap.state, m = s.markers['Mapper'];"
			" const bad = performance.getEntriesByType('resource').filter(e =>"
			"   !e.name.startsWith('" + origin + "/') || (e.responseStatus && e.responseStatus != 200))"
			"   .map(e => e.name + ' ' + e.responseStatus);"
			" const pending = Object.values(stonewickMap.tiles._tiles).filter(t => !t.loaded).length;"
			" return [s.tilesLoaded, s.tilesFailed, pending,"
			"   m ? m.getLatLng().lng + ',' + m.getLatLng().lat : 'none', bad.join(';')].join(' '); })()";
	const std::string seen = pollPage(browser, look, [](const std::string &v) {
		std::istringstream is(v);
		int loaded = 0, failed = 0, pending = -1;
		std::string marker;
		is >> loaded >> failed >> pending >> marker;
		return loaded > 0 && pending == 0 && marker != "none";
	}, 20000);
	std::istringstream is(seen);
	int loaded = 0, failed = -1, pending = -1;
	std::string marker, bad;
	is >> loaded >> failed >> pending >> marker;
	std::getline(is, bad);
	EXPECT_GT(loaded, 0) << seen;
	EXPECT_EQ(failed, 0) << seen;
	EXPECT_EQ(pending, 0) << seen;
	// Node (9, -9) is the column X 9 to 10, Z -10 to -9 on the map.
	EXPECT_EQ(marker, "9.5,-9.5") << seen;
	EXPECT_EQ(bad, " ") << seen;

	const char *shot = std::getenv("STONEWICK_WEB_MAP_SCREENSHOT");
	if (shot != nullptr) {
		EXPECT_TRUE(browser.screenshot(shot));
	}

	// The dug node shows in the page's own picture of the column.
	const std::string pixel = "stonewickMap.pixelAt(9, -9)";
	const std::string before =
			pollPage(browser, pixel, [](const std::string &v) { return !v.empty(); }, 5000);
	ASSERT_FALSE(before.empty());
	std::unique_ptr<MapBlock> block = decodeReceivedBlock(v3s16(0, 0, -1), client.blocks[v3s16(0, 0, -1)]);
	const v3s16 top = groundAt(*block, 9, 7) + v3s16(0, 0, -16);
	client.send(makeClickGround(toserver::GROUND_DIGGING_COMPLETED, top, top + v3s16(0, 1, 0), 0));
	const std::string after = pollPage(browser, pixel, [&](const std::string &v) {
		client.pump(1);
		return !v.empty() && v != before;
	}, 8000);
	EXPECT_NE(after, before);
	EXPECT_FALSE(after.empty());

	client.disconnect();
	ASSERT_TRUE(m_server->stop());
}
