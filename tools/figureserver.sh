# The server of a figure script, sourced by it after it has set $server
# (the program) and $port:
#   . "$(dirname "$(realpath "$0")")/figureserver.sh"
#   start_server DIR [CONFIG]
# starts the server on a fresh map in DIR/map, from the folder DIR/run, with
# the configuration file CONFIG (an empty DIR/empty.conf when none is
# given), inside the namespace $ns when netns_start made one; its console
# goes to DIR/server.txt. It sets server_pid (inside a namespace too the
# server's own pid: ip netns exec execs it) once the server said it started;
# when it has not within 30 s, the script ends with the server's last lines.
# stop_server ends it with SIGTERM and waits for it.

start_server() {
	local dir="$1" config="${2:-$1/empty.conf}"
	local in_namespace=()
	[ -n "${ns:-}" ] && in_namespace=(ip netns exec "$ns")
	mkdir -p "$dir/run"
	[ -n "${2:-}" ] || : >"$config"
	(cd "$dir/run" && exec "${in_namespace[@]}" "$server" --config "$config" \
		--port "$port" --map-dir "$dir/map" >"$dir/server.txt" 2>&1) &
	server_pid=$!
	for _ in $(seq 300); do
		grep -q "Server started on port" "$dir/server.txt" 2>/dev/null && return 0
		sleep 0.1
	done
	echo "server did not start:" >&2
	tail -5 "$dir/server.txt" >&2
	exit 1
}

stop_server() {
	kill -TERM "$server_pid"
	wait "$server_pid" || true
	server_pid=""
}
