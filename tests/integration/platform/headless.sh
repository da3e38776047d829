#!/bin/sh
# Runs a command on a private X server (Xvfb) with a private session bus and
# a scratch HOME, so the window tests need no desktop and touch no real
# user's files.
home=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-headless-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run" "$home/tmp"
export HOME="$home" TMPDIR="$home/tmp" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
