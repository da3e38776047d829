#!/bin/sh
# The demo: substitute tunnel server and management service on loopback, a
# sample web page and UDP echo service, and the client in headless mode with
# its web interface, connected through one TCP and one UDP tunnel. Proves a
# round trip through each tunnel, prints the interface's address, and runs
# until Ctrl-C, then stops everything it started. LUNVAR_PROXY (for example
# socks5://127.0.0.1:1080) sets the client's proxy setting.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD:-$top/build}"
desk="$build/src/lunvar-desk"
devserver="$build/tools/devserver/lunvar-devserver"
for bin in "$desk" "$devserver"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; run 'make build' first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lunvar-demo.XXXXXX")
pids=""
cleanup() {
  trap - INT TERM EXIT
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "演示已结束，已停止全部进程。"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

wait_for() {  # file, pattern, seconds
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -le $(($3 * 10)) ] || { echo "demo: timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.1
  done
}

token="demo-token-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
"$devserver" demo --token "$token" --env-file "$work/demo.env" > "$work/devserver.log" 2>&1 &
pids="$pids $!"
wait_for "$work/devserver.log" "ready:" 20
. "$work/demo.env"

cat > "$work/config.json" <<JSON
{"token": "$token", "autoConnect": ["demo"], "proxy": "${LUNVAR_PROXY:-}",
 "servers": [{"id": "demo", "name": "演示服务器", "address": "$DEMO_SERVER"}]}
JSON

# The client trusts the demo management service's own CA, and finds it on loopback.
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
LUNVAR_API_HOST="$DEMO_API_HOST" SSL_CERT_FILE="$DEMO_CA_FILE" \
http_proxy= https_proxy= all_proxy= \
  "$desk" --config "$work/config.json" --ui "${LUNVAR_UI:-127.0.0.1:0}" > "$work/client.log" 2>&1 &
pids="$pids $!"
wait_for "$work/client.log" "TLS 认证成功" 20
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?key=[0-9a-f]*' "$work/client.log" | head -n 1)

echo "== 客户端日志"
cat "$work/client.log"
echo
echo "== TCP 隧道 $DEMO_TCP_PUBLIC -> 本地网页服务 $DEMO_WEB_LOCAL"
"$devserver" probe tcp "$DEMO_TCP_PUBLIC" "hello-through-the-tunnel"
echo
echo "== UDP 隧道 $DEMO_UDP_PUBLIC -> 本地回声服务 $DEMO_UDP_LOCAL"
"$devserver" probe udp "$DEMO_UDP_PUBLIC" "ping-through-the-tunnel"
echo
echo "网页界面: $url"
echo "在浏览器中打开上面的地址查看仪表盘；按 Ctrl-C 结束演示。"
while :; do sleep 1; done
