#!/usr/bin/env bash
# The plugins' figures, one run: 100 bots against a server without plugins
# and against the same server with the shipped plugins (protect and where),
# side by side (round trip, server CPU); then a chat command's round trip.
# Everything runs on 127.0.0.1 and is stopped by its process id.
#
#   tools/plugin-figures.sh SERVER BOT [BOTS] [SECONDS]
set -euo pipefail
server=${1:?the stonewickserver binary}
bot=${2:?the stonewickbot binary}
bots=${3:-100}
seconds=${4:-30}
top="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
server_pid=""
cleanup() {
	if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
	rm -rf "$work"
}
trap cleanup EXIT

# Clock ticks of user and system time of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# start NAME PLUGIN_DIR: a server of its own in $work/NAME on a free port.
start() {
	local dir="$work/$1"
	mkdir -p "$dir/run"
	port=$(( 31000 + RANDOM % 20000 ))
	printf 'port = %s\nplugin_dir = %s\n' "$port" "$2" > "$dir/stonewick.conf"
	(cd "$dir/run" && exec "$server" --config ../stonewick.conf --map-dir ../map < /dev/null > ../server.log 2>&1) &
	server_pid=$!
	for _ in $(seq 100); do
		grep -q "Server started" "$dir/server.log" 2>/dev/null && return 0
		kill -0 "$server_pid" 2>/dev/null || break
		sleep 0.1
	done
	echo "the server did not start: see $dir/server.log" >&2
	exit 1
}

stop() { kill "$server_pid"; wait "$server_pid" || true; server_pid=""; }

# load NAME: the bots against the running server, with its CPU time.
load() {
	local before after
	before=$(cpu_ticks "$server_pid")
	"$bot" --connect 127.0.0.1:"$port" --bots "$bots" --duration "$seconds" > "$work/$1.bots" || true
	after=$(cpu_ticks "$server_pid")
	echo "== $1: $bots bots for $seconds s"
	cat "$work/$1.bots"
	awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" \
		'BEGIN { printf "server CPU: %.2f s (%.1f %% of one core)\n", t / hz, 100 * t / hz / s }'
}

mkdir -p "$work/plugins"
cp -r "$top/plugins/protect" "$top/plugins/where" "$work/plugins/"

start none ""
load "no plugins"
stop

start shipped "$work/plugins"
load "protect and where"
echo "== a chat command's round trip"
"$bot" --connect 127.0.0.1:"$port" --name Asker --command /where --count 200
"$bot" --connect 127.0.0.1:"$port" --name Asker --command /help --count 200
stop
