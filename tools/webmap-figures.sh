#!/usr/bin/env bash
# The web map's figures from one run of a real server on 127.0.0.1:
#   tools/webmap-figures.sh <stonewickserver> <stonewickbot> <stonewickping> [chromium]
# - the tile cache after headless Chromium has shown the page's default
#   view while 10 bots play (the metrics of the web map);
# - tiles per second the tile endpoint answers from its cache (wrk, 4
#   connections, 10 s, on the tiles that view showed);
# - a player's round trip (stonewickping, 300 chat lines) with no map
#   viewer, then while 20 viewers pan: each fetches, once a second for
#   35 s, the 15 tiles of a view of 1280 x 800
#   at a zoom from 0 to -4 around a random place of the explored area, the
#   player list and the changed tiles, over one kept-alive connection.
# The server starts on a fresh map with its defaults; everything it and the
# helpers start is stopped by process id at the end.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/figureserver.sh"
server="$(realpath "$1")"
bot="$(realpath "$2")"
ping="$(realpath "$3")"
chromium="${4:-$(command -v chromium || true)}"
work="$(mktemp -d)"
port=30610
http_port=30611
url="http://127.0.0.1:$http_port"
pids=()
cleanup() {
	for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	[ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

printf 'web_map_address = %s\nmetrics_address = %s\n' "$http_port" "$http_port" >"$work/stonewick.conf"
start_server "$work" "$work/stonewick.conf"

metric() { curl -s "$url/metrics" | awk -v name="$1" '$1 == name {print $2}'; }

# Ten players, and the page's default view in a browser.
"$bot" --connect "127.0.0.1:$port" --bots 10 --duration 40 >"$work/bots10.txt" 2>&1 &
pids+=($!)
sleep 30
if [ -n "$chromium" ]; then
	sandbox=()
	[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
	timeout 60 "$chromium" --headless --disable-gpu --disable-quic --no-first-run \
		--disable-background-networking --disable-component-update --disable-sync \
		--user-data-dir="$work/profile" "${sandbox[@]}" --window-size=1280,800 \
		--virtual-time-budget=10000 --dump-dom "$url/" >/dev/null 2>&1 || true
fi
echo "tile cache, default view of 10 players: $(metric stonewick_web_map_tiles_cached) tiles," \
	"$(metric stonewick_web_map_tile_cache_bytes) bytes"
echo "tiles drawn: $(metric stonewick_web_map_tiles_drawn_total)," \
	"$(metric stonewick_web_map_tile_draw_seconds_total) s drawing"

if command -v wrk >/dev/null; then
	for tile in 0/0/0 0/-1/-1; do
		curl -s -o /dev/null "$url/tiles/$tile.png"
		echo "cached tile $tile: $(wrk -t2 -c4 -d10s "$url/tiles/$tile.png" | awk '/Requests\/sec/ {print $2}') requests/s"
	done
fi

rtt() { "$ping" --port "$port" --count 300; }
echo "round trip, 0 viewers:"
rtt

# One viewer: a view of 5 x 3 tiles at a random zoom and place, each second.
viewer() {
	for _ in $(seq 35); do
		local zoom=$(( -(RANDOM % 5) ))
		local cx=$(( RANDOM % 3 - 2 )) cy=$(( RANDOM % 3 - 2 ))
		local urls=("$url/players.json" "$url/changes.json?since=1")
		for dx in -2 -1 0 1 2; do
			for dy in -1 0 1; do
				urls+=("$url/tiles/$zoom/$((cx + dx))/$((cy + dy)).png")
			done
		done
		curl -s "${urls[@]}" >/dev/null || true
		sleep 1
	done
}
viewers=()
for _ in $(seq 20); do
	viewer &
	viewers+=($!)
	pids+=($!)
done
echo "round trip, 20 viewers:"
rtt
for pid in "${viewers[@]}"; do kill "$pid" 2>/dev/null || true; done
echo "tiles served: $(metric stonewick_web_map_tiles_served_total), drawn: $(metric stonewick_web_map_tiles_drawn_total)," \
	"$(metric stonewick_web_map_tile_draw_seconds_total) s drawing"
