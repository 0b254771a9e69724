#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

# libsqlite3-dev and libpq-dev: the world's database backends; postgresql:
# the throwaway cluster the database tests start for themselves; libpng-dev:
# the map picture (stonewickmap); libcpp-httplib-dev (found through
# pkg-config): the tests' HTTP client; dpkg-dev: the Debian package's library
# dependencies; clang and libclang-rt-14-dev: the lock-rule build and the
# fuzzers (libFuzzer and the sanitizers' runtime); libjs-leaflet: the web
# map's page (served from where the package puts it); chromium: the web
# map's test in a real browser; liblua5.4-dev: the plugins; e2fsprogs: the
# failing disk of the storage tests (mkfs.ext4).
packages=(g++ make cmake pkg-config zlib1g-dev libirrlicht-dev libgtest-dev libbenchmark-dev
	libsqlite3-dev libpq-dev postgresql libpng-dev libcpp-httplib-dev dpkg-dev
	clang libclang-rt-14-dev libjs-leaflet chromium liblua5.4-dev e2fsprogs)
missing=()
for package in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$package")
	fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
