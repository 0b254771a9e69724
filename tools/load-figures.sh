#!/usr/bin/env bash
# One load run of a server and a crowd of stonewickbot clients, in a private
# network namespace of its own (run as root), with what it cost:
#   tools/load-figures.sh <stonewickserver> <stonewickbot> <label> [bot options]
# for example
#   tools/load-figures.sh build/release/stonewickserver \
#       build/release/tools/stonewickbot spread -- --bots 1000 --spread 200 \
#       --walk 4 --ramp 60 --duration 600
# The server starts on a fresh map with its defaults (and the metrics
# endpoint), the bots run with the options given, and then it prints the
# bots' report, the server's CPU and peak memory, its loaded blocks, the
# datagrams the kernel dropped at its socket, the bots' own CPU, the
# server's CPU once they left and the memory it kept then. With
# PERF_OUT=file the server is recorded with perf meanwhile, from PERF_DELAY
# seconds into the run on (threads started later, such as the emerge
# thread, are recorded only if they exist by then).
set -euo pipefail
. "$(dirname "$(realpath "$0")")/netns.sh"
. "$(dirname "$(realpath "$0")")/figureserver.sh"
server="$(realpath "$1")"
bot="$(realpath "$2")"
label="$3"
shift 3
[ "${1:-}" = "--" ] && shift
work="$(mktemp -d)"
port=30600
metrics_port=30601

netns_start stonewickload
# The default datagram queue limit; the server asks for more itself.
ip netns exec "$ns" sysctl -q net.core.rmem_max=4194304 >/dev/null 2>&1 || true

echo "metrics_address = $metrics_port" >"$work/stonewick.conf"
start_server "$work" "$work/stonewick.conf"

# Clock ticks of user and system time of a process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)
server_ticks_start=$(cpu_ticks "$server_pid")
start_ns=$(date +%s%N)

echo "== $label: stonewickbot $*"
# With PERF_OUT set, the server's run is recorded for perf report.
if [ -n "${PERF_OUT:-}" ]; then
	(sleep "${PERF_DELAY:-0}" && exec perf record -F 499 -g -p "$server_pid" -o "$PERF_OUT") \
		>/dev/null 2>&1 &
	perf_pid=$!
fi
/usr/bin/time -f "bot cpu: %U s user, %S s system, %M KB peak" \
	ip netns exec "$ns" "$bot" --connect "127.0.0.1:$port" "$@" 2>"$work/bot-time.txt" \
	| tee "$work/bot.txt" || true
grep "bot cpu" "$work/bot-time.txt" || true
if [ -n "${perf_pid:-}" ]; then
	kill -INT "$perf_pid"
	wait "$perf_pid" || true
fi

end_ns=$(date +%s%N)
server_ticks_end=$(cpu_ticks "$server_pid")
seconds=$(((end_ns - start_ns) / 1000000000))
echo "server cpu: $(((server_ticks_end - server_ticks_start) / ticks_per_s)) s over ${seconds} s"
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
echo "server memory now: $(awk '/VmRSS/ {print $2, $3}' "/proc/$server_pid/status")"
ip netns exec "$ns" curl -s "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt" || true
grep -E '^stonewick_(blocks_loaded|players|peers|datagrams_received_total|datagrams_sent_total|reliable_resends_total|messages_queued|peers_held) ' \
	"$work/metrics.txt" || true
# The drops column of the server's socket (port in hex).
hexport=$(printf '%04X' "$port")
ip netns exec "$ns" awk -v p=":$hexport" '$2 ~ p"$" {print "kernel receive drops: " $NF}' /proc/net/udp

# An idle second after the crowd left: the server's CPU over 10 s.
idle_start=$(cpu_ticks "$server_pid")
sleep 10
idle_end=$(cpu_ticks "$server_pid")
echo "idle server cpu after the run: $(((idle_end - idle_start) * 1000 / ticks_per_s / 10)) ms per s"
# What memory the server keeps once the crowd has gone: every peer left (a
# peer whose goodbye was lost times out within 30 s), then 12 s more.
for _ in $(seq 60); do
	peers=$(ip netns exec "$ns" curl -s "http://127.0.0.1:$metrics_port/metrics" |
		awk '/^stonewick_peers / {print $2}')
	[ "$peers" = "0" ] && break
	sleep 1
done
sleep 12
echo "server memory once every peer left: $(awk '/VmRSS/ {print $2, $3}' "/proc/$server_pid/status") (peers ${peers:-?})"
stop_server
