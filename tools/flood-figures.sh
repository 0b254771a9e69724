#!/usr/bin/env bash
# Measures what connection floods cost a server, beside a real client, in a
# private network namespace of its own (run as root):
#   tools/flood-figures.sh <stonewickserver> <stonewickflood> [label]
# Four runs on a fresh map each: no flood, 2,000 sockets each sending one
# connect attempt, forged addresses at 200 a second for 30 s, and the forged
# flood again with SIGTERM 20 s into it (the time until the server ended).
# In the floods the real client connects 2 s in, when the flood is there.
# The real client's view counts as full at the number of blocks it had
# without a flood.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/netns.sh"
. "$(dirname "$(realpath "$0")")/figureserver.sh"
server="$(realpath "$1")"
flood="$(realpath "$2")"
label="${3:-server}"
work="$(mktemp -d)"
port=30500

netns_start stonewickfigures

run_flood() {
	local run="$1"
	shift
	start_server "$work/$run"
	echo "== $label: $run"
	ip netns exec "$ns" "$flood" --port "$port" --server-pid "$server_pid" \
		--debug-file "$work/$run/run/debug.txt" --client "$@" | tee "$work/$run/figures.txt"
}

run_flood no-flood --sockets 0 --settle 30
stop_server
view=$(sed -n 's/^real client .*, \([0-9]*\) blocks,.*/\1/p' "$work/no-flood/figures.txt")

run_flood sockets-2000 --sockets 2000 --client-delay 2 --settle 60 --view-blocks "$view"
stop_server

run_flood forged-200 --forged 200 --duration 30 --client-delay 2 --settle 30 --view-blocks "$view"
stop_server

start_server "$work/forged-sigterm"
echo "== $label: forged-sigterm"
ip netns exec "$ns" "$flood" --port "$port" --forged 200 --duration 30 --settle 0 >/dev/null &
flood_pid=$!
sleep 20
start_ns=$(date +%s%N)
kill -TERM "$server_pid"
# At most 150 s; then the server is killed and that is reported.
for _ in $(seq 1500); do
	kill -0 "$server_pid" 2>/dev/null || break
	sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
	kill -KILL "$server_pid"
	echo "SIGTERM 20 s into the forged flood: still running after 150 s, killed"
fi
wait "$server_pid" && status=0 || status=$?
end_ns=$(date +%s%N)
server_pid=""
echo "SIGTERM 20 s into the forged flood: exit status $status after $(((end_ns - start_ns) / 1000000)) ms"
grep -c "" "$work/forged-sigterm/server.txt" | sed 's/^/console lines: /'
ls "$work/forged-sigterm/map/sectors" >/dev/null 2>&1 && echo "map saved: sectors present"
wait "$flood_pid" || true
