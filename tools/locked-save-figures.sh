#!/usr/bin/env bash
# The game's round trip while the server's saves fail: a server on SQLite
# that saves every 2 seconds, and a few stonewickbot clients for a while,
# first with the world's file free, then with another process (the sqlite3
# command, which must be installed) holding its write lock the whole time.
#   tools/locked-save-figures.sh <stonewickserver> <stonewickbot> <port> [seconds]
# Prints the bots' report of each run and whether the server was still
# running at its end; stops the server by its process id.
set -euo pipefail
server="$(realpath "$1")"
bot="$(realpath "$2")"
port="$3"
seconds="${4:-20}"
work="$(mktemp -d)"
cleanup() {
	[ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
	[ -n "${lock_pid:-}" ] && kill "$lock_pid" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
printf 'map_backend = sqlite3\nserver_map_save_interval = 2\n' >"$work/stonewick.conf"

run() {
	local label="$1"
	mkdir -p "$work/run"
	(cd "$work/run" && exec "$server" --config "$work/stonewick.conf" --port "$port" \
		--map-dir "$work/map" >"$work/server-$label.txt" 2>&1) &
	server_pid=$!
	for _ in $(seq 300); do
		grep -q "Server started on port" "$work/server-$label.txt" 2>/dev/null && break
		sleep 0.1
	done
	if [ "$label" = locked ]; then
		# The lock is held until its input ends, after the bots.
		(sleep "$((seconds + 5))" | sqlite3 "$work/map/map.sqlite" "BEGIN IMMEDIATE;" \
			".read /dev/stdin") &
		lock_pid=$!
		sleep 1
	fi
	echo "== $label: $seconds s of 5 bots"
	"$bot" --connect "127.0.0.1:$port" --bots 5 --duration "$seconds" || true
	# A server that has ended but is not yet waited for still answers kill -0.
	if [ "$(ps -o stat= -p "$server_pid" | cut -c1)" != Z ] && kill -0 "$server_pid" 2>/dev/null; then
		echo "server still running at the end of the bots' run"
		kill "$server_pid"
	fi
	wait "$server_pid" && status=0 || status=$?
	echo "server exit status $status; save failures reported: $(grep -c "saving again" \
		"$work/server-$label.txt" || true); ended by a failure: $(grep -c \
		"An unhandled exception" "$work/server-$label.txt" || true)"
	server_pid=""
	[ -n "${lock_pid:-}" ] && kill "$lock_pid" 2>/dev/null || true
	lock_pid=""
}
run free
run locked
