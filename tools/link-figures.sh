#!/usr/bin/env bash
# Measures what a bad link costs a server's clients, in a private network
# namespace of its own (run as root), each row on a fresh server and map:
#   tools/link-figures.sh <stonewickserver> <stonewicklink> [label] [rows]
# rows (default all): joins (200 joins at 5, 10 and 30 % loss, announcing
# once and pinging), view (the whole view at 0, 10 and 30 % loss; its size
# is what the loss-free client held after 40 s), silent (the whole view on a
# generated map alone, then beside 20 clients that never acknowledge a
# block).
set -euo pipefail
. "$(dirname "$(realpath "$0")")/netns.sh"
. "$(dirname "$(realpath "$0")")/figureserver.sh"
server="$(realpath "$1")"
link="$(realpath "$2")"
label="${3:-server}"
rows="${4:-joins view silent}"
work="$(mktemp -d)"
port=30510

netns_start stonewicklink

run=0
# Starts the server on a fresh map of its own; sets server_pid.
start_fresh_server() {
	run=$((run + 1))
	start_server "$work/$run"
}

# One row on a fresh server.
row() {
	start_fresh_server
	echo -n "$label: "
	ip netns exec "$ns" "$link" --port "$port" "$@"
	stop_server
}

for r in $rows; do
	case "$r" in
	joins)
		for loss in 0.05 0.1 0.3; do
			row --joins 200 --loss "$loss"
			row --joins 200 --loss "$loss" --pinging
		done
		;;
	view)
		start_fresh_server
		view=$(ip netns exec "$ns" "$link" --port "$port" --view --view-blocks 1000000 --limit 40 |
			sed -n 's/.*, \([0-9]*\) of 1000000 blocks.*/\1/p')
		stop_server
		echo "$label: the whole view is $view blocks"
		for loss in 0 0.1 0.3; do
			row --view --view-blocks "$view" --loss "$loss" --limit 120
		done
		;;
	silent)
		row --silent 0 --view-blocks "${view:-405}" --limit 60
		row --silent 20 --view-blocks "${view:-405}" --limit 60
		;;
	esac
done
