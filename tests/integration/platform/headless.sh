#!/bin/sh
# Runs a command on a private X server (Xvfb) with a private session bus and
# a scratch HOME, so the window tests need no desktop and touch no real
# user's files. Xvfb picks a free display itself (-displayfd), so many of
# these can start at once (ctest -j).
home=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-headless-XXXXXX") || exit 1
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$home/run" "$home/tmp"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$home/display" 2>"$home/xvfb.log" &
xvfb=$!
tries=0
until [ -s "$home/display" ]; do
  tries=$((tries + 1))
  if [ $tries -gt 400 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "headless.sh: Xvfb did not start" >&2
    cat "$home/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done

export DISPLAY=":$(cat "$home/display")"
export HOME="$home" TMPDIR="$home/tmp" XDG_CONFIG_HOME="$home/.config" \
       XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
       XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$@"
