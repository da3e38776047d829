#!/bin/sh
# Installs what this project needs on Debian 12 and nothing more: only the
# packages that are missing, with one `apt-get update` when something is.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
libssl-dev openssl libcurl4-openssl-dev libyaml-cpp-dev
libgtest-dev libgmock-dev libbenchmark-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libglib2.0-dev-bin libegl-dev libx11-dev
xvfb xauth imagemagick xdotool x11-utils dbus dbus-x11 chromium fonts-noto-cjk
nodejs npm
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node may come from elsewhere than Debian (it does on the development images).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=$(printf '%s\n' $missing | grep -v -x -e nodejs -e npm | tr '\n' ' ' || true)
fi

missing=$(echo $missing)
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "install-deps: installing $missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
else
  echo "install-deps: system packages present"
fi

# Front-end packages, when the interface project is present.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$top/frontend/package-lock.json" ]; then
  # The locked tool chain needs Node 20.19 or later (22.13 or later on the 22 line);
  # Debian 12's own nodejs is 18, too old for it.
  if ! node -e '
    const [a, b] = process.versions.node.split(".").map(Number);
    process.exit((a === 20 && b >= 19) || (a === 22 && b >= 13) || a > 22 ? 0 : 1);'; then
    echo "install-deps: Node $(node --version) is too old for the interface; install Node 20.19+ or 22.13+ (e.g. from the Node project's Debian packages) and run again" >&2
    exit 1
  fi
  lock="$top/frontend/package-lock.json"
  stamp="$top/frontend/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    (cd "$top/frontend" && npm ci --no-audit --no-fund)
    cp "$lock" "$stamp"
  fi
fi
