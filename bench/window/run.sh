#!/bin/sh
# The window benchmark on a private X server and session bus (the tests'
# headless.sh): the empty configuration, then the demo set-up (the substitute
# tunnel server and management service of scripts/demo.sh, one server,
# connected). Flags after the options go to window_bench, e.g. --runs 3,
# --env WEBKIT_DISABLE_DMABUF_RENDERER=1, --markdown.
# usage: bench/window/run.sh [--only empty|demo] [window_bench flags...]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build="${BUILD:-$top/build}"
only=""
if [ "${1:-}" = "--only" ]; then only=$2; shift 2; fi
if [ -z "${LUNVAR_WINDOW_BENCH_INNER:-}" ]; then
  export LUNVAR_WINDOW_BENCH_INNER=1
  exec "$top/tests/integration/platform/headless.sh" "$0" ${only:+--only "$only"} "$@"
fi

bench="$build/bench/window/window_bench"
desk="${DESK:-$build/src/lunvar-desk}"  # DESK=: another build's program, for before/after
devserver="$build/tools/devserver/lunvar-devserver"
for bin in "$bench" "$desk" "$devserver"; do
  [ -x "$bin" ] || { echo "run.sh: $bin is missing; build $build first" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/window-bench.XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
shots="${SHOTS:-$build/bench/window/screenshots}"

if [ "$only" != demo ]; then
  printf '{"servers": []}\n' > "$work/empty.json"
  "$bench" --program "$desk" --config "$work/empty.json" --label empty --shots "$shots" "$@"
  echo
fi
[ "$only" = empty ] && exit 0

token="bench-token-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
"$devserver" demo --token "$token" --env-file "$work/demo.env" > "$work/devserver.log" 2>&1 &
server=$!
i=0
until grep -q "ready:" "$work/devserver.log" 2>/dev/null; do
  i=$((i + 1))
  [ $i -le 200 ] || { echo "run.sh: the demo server did not start" >&2; cat "$work/devserver.log" >&2; exit 1; }
  sleep 0.1
done
. "$work/demo.env"
cat > "$work/demo.json" <<JSON
{"token": "$token", "autoConnect": ["demo"],
 "servers": [{"id": "demo", "name": "演示服务器", "address": "$DEMO_SERVER"}]}
JSON
LUNVAR_API_HOST="$DEMO_API_HOST" SSL_CERT_FILE="$DEMO_CA_FILE" http_proxy= https_proxy= all_proxy= \
  "$bench" --program "$desk" --config "$work/demo.json" --label demo --shots "$shots" "$@"
