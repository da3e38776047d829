#!/bin/sh
# Runs the Windows build under Wine: every test executable of
# <windows build>/tests/windows, then the headless program end to end against
# the Linux substitute servers of <linux build> (a visitor's TCP round trip
# through a tunnel and the web interface's page). A private Wine prefix is
# made for the run and removed afterwards; no display is needed.
#   scripts/test-windows.sh [windows build] [linux build]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
winbuild=$(cd "${1:-$top/build-windows}" && pwd)
build=$(cd "${2:-$top/build}" && pwd)
desk="$winbuild/src/lunvar-desk.exe"
devserver="$build/tools/devserver/lunvar-devserver"
for bin in "$desk" "$devserver"; do
  [ -f "$bin" ] || { echo "test-windows: $bin is missing" >&2; exit 1; }
done

# Debian's wine64 package keeps its loader out of PATH.
WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$WINE" ] || { echo "test-windows: no Wine found (install wine64)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-wine.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  WINEPREFIX="$work/prefix" wineserver_kill
  rm -rf "$work"
}
wineserver_do() {  # option: -k ends the prefix's server, -w waits until it has ended
  server=$(dirname "$WINE")/wineserver
  [ -x "$server" ] || server=$(command -v wineserver || true)
  [ -n "$server" ] && "$server" "$1" 2>/dev/null || true
}
wineserver_kill() { wineserver_do -k; }
trap cleanup EXIT
trap 'exit 1' INT TERM

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo "test-windows: preparing a Wine prefix"
"$WINE" cmd /c exit > "$work/prefix.log" 2>&1 || { cat "$work/prefix.log" >&2; exit 1; }
# The server that made the prefix writes its registry to disk when it ends, a
# crashed one never: wait for it, so that a server crash later costs only
# that server, not the prefix (a server started on an unsaved prefix has no
# cryptographic provider, and TLS then fails for want of entropy).
wineserver_do -w

# Wine's own server crashes now and then under the engine's socket load (it
# says "wineserver crashed" on the output of the process that started it, and
# its clients hang). An executable that failed that way runs once more on a
# fresh server; a failure of the tests themselves is never run again.
wine_crashes() { cat "$work"/*.log 2>/dev/null | grep -c "wineserver crashed" || true; }
# exe, log: its exit status. One still running after 5 minutes, or when the
# wineserver has crashed under it, is killed: a hung one fails instead of
# stalling, and a crash costs no wait.
run_exe() {
  crashes_before=$(wine_crashes)
  (cd "$work" && exec "$WINE" "$1" --gtest_brief=1 > "$2" 2>&1) &
  exe_pid=$!
  i=0
  while kill -0 "$exe_pid" 2>/dev/null; do
    if [ "$i" -ge 600 ] || [ "$(wine_crashes)" -gt "$crashes_before" ]; then
      kill -9 "$exe_pid" 2>/dev/null || true
      break
    fi
    i=$((i + 1))
    sleep 0.5
  done
  wait "$exe_pid"
}

# The executables the build declares (ctest's list), not whatever an older
# build left in the folder.
declared=$(ctest --test-dir "$winbuild" -N | sed -n 's/^ *Test *#[0-9]*: *//p')
[ -n "$declared" ] || { echo "test-windows: no test executables declared in $winbuild" >&2; exit 1; }
failed=0
rerun=""  # the executables run again after a wineserver crash
for test in $declared; do
  exe="$winbuild/tests/windows/$test.exe"
  name=$(basename "$exe")
  crashes=$(wine_crashes)
  ok=0
  run_exe "$exe" "$work/$name.log" && ok=1
  if [ "$ok" -eq 0 ] && [ "$(wine_crashes)" -gt "$crashes" ]; then
    echo "test-windows: $name: the wineserver crashed, running it again" >&2
    grep -h "wineserver crashed" "$work"/*.log >&2 || true
    rerun="$rerun $name"
    wineserver_kill
    run_exe "$exe" "$work/$name.again.log" && ok=1
    mv "$work/$name.again.log" "$work/$name.log"
  fi
  if [ "$ok" -eq 1 ]; then
    echo "test-windows: $name passed ($(grep -o '[0-9]* tests\? from' "$work/$name.log" | head -n 1 | cut -d' ' -f1) tests)"
  else
    echo "test-windows: $name FAILED" >&2
    cat "$work/$name.log" >&2
    failed=1
  fi
done

# ---- the portable .zip: one folder with the program and README.txt ----
portable() {
  version=$("$WINE" "$desk" --version 2>/dev/null | head -n 1 | cut -d' ' -f2 | tr -d '\r')
  name="lunvar-desk-$version-windows-amd64"
  zip="$winbuild/$name.zip"
  [ -f "$zip" ] || { echo "test-windows: $zip is missing" >&2; return 1; }
  mkdir -p "$work/portable"
  (cd "$work/portable" && cmake -E tar xf "$zip") || return 1
  cmp -s "$work/portable/$name/lunvar-desk.exe" "$desk" || {
    echo "test-windows: $name.zip does not hold the built program" >&2
    return 1
  }
  [ -s "$work/portable/$name/README.txt" ] || { echo "test-windows: $name.zip has no README.txt" >&2; return 1; }
  "$WINE" "$work/portable/$name/lunvar-desk.exe" --version 2>/dev/null | grep -q "^lunvar-desk $version" || {
    echo "test-windows: the unpacked program does not run" >&2
    return 1
  }
  echo "test-windows: $name.zip unpacks to a program that runs"
}
if ! portable; then
  failed=1
fi

wait_for() {  # file, pattern, seconds
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt $(($3 * 10)) ]; then
      echo "test-windows: timed out waiting for '$2' in $1" >&2
      cat "$1" >&2
      return 1
    fi
    sleep 0.1
  done
}

# ---- the headless program end to end ----
end_to_end() {
  token="wine-token-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  "$devserver" demo --token "$token" --env-file "$work/demo.env" > "$work/devserver.log" 2>&1 &
  pids="$pids $!"
  wait_for "$work/devserver.log" "ready:" 20 || return 1
  . "$work/demo.env"
  # The configuration in a folder with a Chinese name, given with --config.
  mkdir -p "$work/配置"
  config="Z:$(echo "$work/配置/config.json" | tr / '\\')"
  cat > "$work/配置/config.json" <<JSON
{"token": "$token", "autoConnect": ["demo"],
 "servers": [{"id": "demo", "name": "演示服务器", "address": "$DEMO_SERVER"}]}
JSON
  LUNVAR_API_HOST="$DEMO_API_HOST" SSL_CERT_FILE="$DEMO_CA_FILE" \
  http_proxy= https_proxy= all_proxy= \
    "$WINE" "$desk" --config "$config" --ui 127.0.0.1:0 \
    > "$work/client.log" 2>&1 &
  pids="$pids $!"
  wait_for "$work/client.log" "TLS 认证成功" 60 || return 1
  answer=$("$devserver" probe tcp "$DEMO_TCP_PUBLIC" "hello-through-the-wine-tunnel") || {
    echo "test-windows: no round trip through the tunnel" >&2
    cat "$work/client.log" >&2
    return 1
  }
  echo "$answer" | grep -q "hello-through-the-wine-tunnel" || {
    echo "test-windows: the visitor got '$answer'" >&2
    return 1
  }
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?key=[0-9a-f]*' "$work/client.log" | head -n 1)
  [ -n "$url" ] || { echo "test-windows: no web interface address" >&2; cat "$work/client.log" >&2; return 1; }
  curl -fsS --max-time 10 "$url" | grep -qi '<html' || {
    echo "test-windows: the web interface did not answer at $url" >&2
    return 1
  }
  echo "test-windows: headless program under Wine relayed a visitor and served its interface"
  # While it runs, a second headless start on the same file is refused and
  # names the file as given.
  if timeout 60 "$WINE" "$desk" --config "$config" --ui 127.0.0.1:0 > "$work/second.log" 2>&1; then
    echo "test-windows: a second headless start on the same configuration ran" >&2
    return 1
  fi
  grep -qF "另一个无界面实例正在使用配置文件 $config，本次启动已退出" "$work/second.log" || {
    echo "test-windows: the second start did not say why it ended" >&2
    cat "$work/second.log" >&2
    return 1
  }
  echo "test-windows: a second headless start on the same configuration was refused"
}
if ! end_to_end; then
  failed=1
fi

# ---- an installed copy takes an offered update ----
# The client beside an uninstaller downloads the offered installer, writes the
# hand-off script beside it, starts Windows PowerShell and quits. Wine's
# powershell.exe runs no script, so the script stays for inspection.
update_hand_off() {
  token="wine-update-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  prog="$work/程序 O'Brien"
  conf="$work/更新 配置"
  mkdir -p "$prog" "$conf"
  cp "$desk" "$prog/lunvar-desk.exe"
  : > "$prog/unins000.exe"
  cp "$desk" "$work/lunvar-desk-9.0.0-setup.exe"
  "$devserver" demo --token "$token" --env-file "$work/update.env" \
    --offer-update "$work/lunvar-desk-9.0.0-setup.exe" --offer-mode auto --offer-version 9.0.0 \
    > "$work/update-devserver.log" 2>&1 &
  pids="$pids $!"
  wait_for "$work/update-devserver.log" "ready:" 20 || return 1
  . "$work/update.env"
  cat > "$conf/config.json" <<JSON
{"token": "$token", "servers": [{"id": "demo", "name": "演示服务器", "address": "$DEMO_SERVER"}]}
JSON
  LUNVAR_API_HOST="$DEMO_API_HOST" SSL_CERT_FILE="$DEMO_CA_FILE" \
  http_proxy= https_proxy= all_proxy= \
    "$WINE" "$prog/lunvar-desk.exe" --config "Z:$(echo "$conf/config.json" | tr / '\\')" --ui 127.0.0.1:0 \
    > "$work/update-client.log" 2>&1 &
  client=$!
  pids="$pids $client"
  i=0
  while kill -0 "$client" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then
      echo "test-windows: the client did not quit for the update" >&2
      cat "$work/update-client.log" >&2
      return 1
    fi
    sleep 0.1
  done
  script=$(ls "$conf/update/"updater-*.ps1 2>/dev/null | head -n 1)
  if [ -z "$script" ] || [ ! -f "$conf/update/lunvar-desk-9.0.0-setup.exe" ]; then
    echo "test-windows: no installer and hand-off script in $conf/update" >&2
    ls -la "$conf/update" >&2 || true
    cat "$work/update-client.log" >&2
    return 1
  fi
  for want in "/LNVUPDATE=1" "/UPDATEEXE=lunvar-desk.exe" "/VERYSILENT" "程序 O''Brien\"'" \
    "\$installer = 'Z:" "-config=Z:"; do
    grep -qF -- "$want" "$script" || {
      echo "test-windows: the hand-off script lacks $want" >&2
      cat "$script" >&2
      return 1
    }
  done
  echo "test-windows: an installed copy under Wine downloaded the update, started PowerShell on its hand-off script and quit"
}
if ! update_hand_off; then
  failed=1
fi

# ---- desktop mode: the tray and the app window, in a Wine desktop on Xvfb ----
if command -v xvfb-run > /dev/null && command -v xdotool > /dev/null; then
  "$top/scripts/test-windows-desktop.sh" "$winbuild" "$build" || failed=1
else
  echo "test-windows: desktop mode skipped (needs xvfb-run and xdotool)"
fi

[ -z "$rerun" ] || echo "test-windows: run again after a wineserver crash:$rerun" >&2
[ "$failed" -eq 0 ] && echo "test-windows: all passed${rerun:+ (after running$rerun again)}"
exit "$failed"
