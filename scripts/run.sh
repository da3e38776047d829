#!/bin/sh
# Starts the client: the desktop window when there is a display, otherwise
# headless mode with the web interface on loopback (its address is printed).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD:-$top/build}/src/lunvar-desk"
[ -x "$bin" ] || { echo "run.sh: $bin is missing; run 'make build' first" >&2; exit 1; }
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin" "$@"
fi
echo "没有图形显示：以无窗口模式运行，在浏览器中打开下面的网页界面地址。"
exec "$bin" --ui "${LUNVAR_UI:-127.0.0.1:0}" "$@"
