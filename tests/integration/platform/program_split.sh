#!/bin/sh
# The core program and the window program: headless mode maps no GTK or
# WebKit library; desktop mode (under headless.sh's X server) hands the same
# process over to the window program, which does.
# usage: program_split.sh CORE WINDOW
set -u
core=$1
window=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-split-XXXXXX") || exit 1
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "program_split: $*" >&2; exit 1; }

printf '{"servers": []}\n' > "$work/config.json"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"

# Waits until process $pid runs `exe` with its network threads started.
running() {
  tries=0
  while :; do
    [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$1")" ] &&
      [ "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")" -ge 3 ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -le 400 ] || return 1
    sleep 0.05
  done
}

"$core" --headless --config "$work/config.json" > "$work/headless.log" 2>&1 &
pid=$!
running "$core" || { cat "$work/headless.log" >&2; fail "headless mode did not start"; }
if grep -qiE 'libgtk|libgdk-|libwebkit|libjavascriptcore' "/proc/$pid/maps"; then
  fail "headless mode maps window libraries: $(grep -oiE '[^/]*(gtk|gdk-|webkit|javascriptcore)[^/]*$' "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
fi
kill "$pid"; wait "$pid" 2>/dev/null; pid=""

[ -n "${DISPLAY:-}" ] || { echo "program_split: no display, desktop mode not checked"; exit 0; }
"$core" --config "$work/config.json" > "$work/desktop.log" 2>&1 &
pid=$!
running "$window" || { cat "$work/desktop.log" >&2; fail "desktop mode did not run the window program"; }
grep -qi 'libgtk-3' "/proc/$pid/maps" || fail "the window program maps no GTK"
kill "$pid"; wait "$pid" 2>/dev/null; pid=""

# GTK's start sets and puts back environment variables: it must come before
# the application object, whose network threads could read the environment.
LUNVAR_STARTUP_MARKS="$work/marks" "$core" --config "$work/config.json" > "$work/marks.log" 2>&1 &
pid=$!
tries=0
until grep -q '^window program: app created ' "$work/marks" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -le 400 ] && kill -0 "$pid" 2>/dev/null || { cat "$work/marks.log" >&2; fail "desktop mode did not start with marks"; }
  sleep 0.05
done
order=$(awk '$0 ~ /^window: gtk_init / {print "gtk"} $0 ~ /^window program: app created / {print "app"}' "$work/marks" | tr '\n' ' ')
[ "$order" = "gtk app " ] || fail "GTK started after the application's threads (marks: $order)"
echo "program_split: ok"
