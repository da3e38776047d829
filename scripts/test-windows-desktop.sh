#!/bin/sh
# The Windows program's desktop mode under Wine, in a Wine desktop on Xvfb
# (scripts/test-windows.sh runs it when xvfb-run is there): a stand-in for
# Edge is registered, so the app window is a process that records what it was
# given. Checks that the page is served with its key, closing the window
# leaves the program in the tray, a double
# click on the tray icon and a second launch open the window again, and
# "退出" in the tray menu ends the program and closes the window.
#   scripts/test-windows-desktop.sh [windows build] [linux build] [screenshot.png]
# Run it under xvfb-run (it does so itself when DISPLAY is not set).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
winbuild=$(cd "${1:-$top/build-windows}" && pwd)
build=$(cd "${2:-$top/build}" && pwd)
shot=${3:-}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$winbuild" "$build" "$shot"
fi
desk="$winbuild/src/lunvar-desk.exe"
browser="$winbuild/tests/windows/helpers/fake_browser.exe"
devserver="$build/tools/devserver/lunvar-devserver"
for bin in "$desk" "$browser" "$devserver"; do
  [ -f "$bin" ] || { echo "test-windows-desktop: $bin is missing" >&2; exit 1; }
done
for tool in xdotool import; do
  command -v "$tool" > /dev/null || { echo "test-windows-desktop: $tool is missing" >&2; exit 1; }
done
WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
server=$(dirname "$WINE")/wineserver
[ -x "$server" ] || server=$(command -v wineserver || echo true)

work=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-wine-desktop.XXXXXX")
tag=$(basename "$work")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  WINEPREFIX="$work/prefix" "$server" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "test-windows-desktop: $*" >&2
  exit 1
}
wait_until() {  # seconds, command...
  limit=$(($1 * 10))
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ "$i" -le "$limit" ] || return 1
    sleep 0.1
  done
}
winpath() { echo "Z:$1" | tr / '\\'; }
# This run's processes: their command lines name this run's folder.
pid_of() {
  ps -eo pid=,args= | grep -F "$tag" | grep -F "$1" | grep -v -e grep -e explorer |
    awk '{print $1}' | head -n 1
}
running() { [ -n "$(pid_of "$1")" ]; }
stopped() { [ -z "$(pid_of "$1")" ]; }
recorded() { [ -s "$work/window.txt" ]; }

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$WINE" cmd /c exit > "$work/prefix.log" 2>&1 || { cat "$work/prefix.log" >&2; exit 1; }
# Menus and tips in a font with Chinese characters.
for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2"; do
  "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "Noto Sans CJK SC" /f \
    > /dev/null 2>&1 || true
done
mkdir -p "$work/Edge"
cp "$browser" "$work/Edge/msedge.exe"
"$WINE" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve \
  /d "$(winpath "$work/Edge/msedge.exe")" /f > /dev/null 2>&1 || fail "cannot register the stand-in browser"

token="wine-token-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
"$devserver" demo --token "$token" --env-file "$work/demo.env" > "$work/devserver.log" 2>&1 &
pids="$pids $!"
wait_until 20 grep -q "ready:" "$work/devserver.log" || fail "the substitute servers did not start"
. "$work/demo.env"
cat > "$work/config.json" <<JSON
{"token": "$token", "autoConnect": ["demo"],
 "servers": [{"id": "demo", "name": "演示服务器", "address": "$DEMO_SERVER"}]}
JSON

# A Wine desktop of a fixed size: its taskbar's notification area holds the
# icon in the bottom right corner.
LUNVAR_FAKE_BROWSER_OUT="$(winpath "$work/window.txt")" LUNVAR_API_HOST="$DEMO_API_HOST" \
SSL_CERT_FILE="$DEMO_CA_FILE" http_proxy= https_proxy= all_proxy= \
  "$WINE" explorer /desktop=lunvar,1024x768 "$desk" --config "$(winpath "$work/config.json")" \
  > "$work/client.log" 2>&1 &
pids="$pids $!"
wait_until 60 recorded || { cat "$work/client.log" >&2; fail "no window was opened"; }
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?key=[0-9a-f]*' "$work/window.txt" | head -n 1)
[ -n "$url" ] || fail "the window was not given the page: $(cat "$work/window.txt")"
grep -qx -- "--app=$url" "$work/window.txt" || fail "no app window: $(cat "$work/window.txt")"
curl -fsS --max-time 10 "$url" | grep -qi '<html' || fail "the page is not served at $url"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "${url%%\?*}")
[ "$code" = 403 ] || fail "the page is served without its key ($code)"
sleep 2  # the tray icon shows the state of the first snapshots
[ -z "$shot" ] || import -window root "$shot"

# The user closes the window: the tray is ready, so the program goes on.
rm -f "$work/window.txt"
kill "$(pid_of msedge.exe)"
wait_until 10 stopped msedge.exe || fail "the window did not close"
sleep 2
running lunvar-desk.exe || fail "closing the window ended the program although the tray icon is up"

# A double click on the tray icon opens the window again.
xdotool mousemove 1013 757 click --repeat 2 --delay 80 1
wait_until 10 recorded || fail "a double click on the tray icon did not open the window"

# Closed again, a second launch hands over to the running program, which
# opens its window, and ends with 0.
rm -f "$work/window.txt"
kill "$(pid_of msedge.exe)"
wait_until 10 stopped msedge.exe || fail "the window did not close"
LUNVAR_FAKE_BROWSER_OUT="$(winpath "$work/second.txt")" \
  "$WINE" "$desk" --config "$(winpath "$work/config.json")" > "$work/second.log" 2>&1 ||
  fail "the second launch ended with $?: $(cat "$work/second.log")"
wait_until 10 recorded || fail "a second launch did not bring the window back"
[ ! -e "$work/second.txt" ] || fail "the second launch opened a window of its own"

# The menu's last entry, 退出, ends the program and closes its window.
xdotool mousemove 1013 757 click 3 sleep 1 mousemove 964 740 sleep 0.3 mousemove 964 749 sleep 0.5 click 1
wait_until 20 stopped lunvar-desk.exe || fail "退出 in the tray menu did not end the program"
stopped msedge.exe || fail "the window stayed open after the program ended"
echo "test-windows-desktop: desktop mode under Wine served its window, kept running in the tray, reopened it on a double click and a second launch, and quit from the tray menu"
