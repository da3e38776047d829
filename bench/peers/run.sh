#!/bin/sh
# The peer benchmark in one command: installs the missing peer packages
# (OpenSSH, stunnel4), builds peer_bench in a Release tree of its own and runs
# it with the given flags (peer_bench --help lists them).
#
#   bench/peers/run.sh [--size-mib 1024] [--streams 32] [--stream-mib 64] [--connections 1000] ...
#
# BUILD (default build-peers) chooses the build tree, JOBS the compile jobs.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-peers}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs=${JOBS:-$(nproc)}

"$root/bench/peers/install-peers.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target peer_bench -j "$jobs"
exec "$build/bench/peers/peer_bench" "$@"
