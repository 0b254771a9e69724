# The private network namespace the figure scripts run a server and its
# clients in (as root), sourced by them:
#   . "$(dirname "$(realpath "$0")")/netns.sh"
#   netns_start stonewickload
# netns_start makes the namespace <prefix><pid of the script>, names it in
# $ns and brings its loopback up. On exit the script's server ($server_pid,
# when set) is stopped, the namespace deleted and the scratch folder ($work,
# when set) removed.

netns_start() {
	ns="$1$$"
	ip netns add "$ns"
	trap netns_cleanup EXIT
	ip netns exec "$ns" ip link set lo up
}

netns_cleanup() {
	[ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
	ip netns del "$ns" 2>/dev/null || true
	[ -n "${work:-}" ] && rm -rf "$work" || true
}
