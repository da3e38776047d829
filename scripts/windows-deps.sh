#!/bin/sh
# Prepares the Windows cross build on Debian 12: the mingw-w64 toolchain and
# Wine from Debian, then OpenSSL, libcurl and yaml-cpp built as static
# libraries for x86_64-w64-mingw32 from Debian's own source packages (the
# versions of the Linux libraries installed here).
#
# The libraries go to a cache folder outside the tree,
#   ${LUNVAR_WINDOWS_DEPS:-$HOME/.cache/lunvar-windows-deps}/<versions>/
# and a complete cache (its ".complete" stamp) is reused as it is.
# Prints nothing but progress; the prefix is written to <build>/deps-prefix
# when a build folder is given as the first argument.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
TARGET=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# ---- toolchain packages (only for the Windows targets) ----
# (googletest: its sources build the Windows test executables; curl: the end-to-end test)
PACKAGES="g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 dpkg-dev googletest curl"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "windows-deps: installing$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The source version behind an installed Linux library package.
source_version() {
  dpkg-query -W -f='${source:Version}' "$1"
}
OPENSSL_V=$(source_version libssl-dev)
CURL_V=$(source_version libcurl4-openssl-dev)
YAML_V=$(source_version libyaml-cpp-dev)
key="openssl-${OPENSSL_V}_curl-${CURL_V}_yaml-cpp-${YAML_V}"
# (HOME may be unset where a service runs this: the account database has it.)
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${LUNVAR_WINDOWS_DEPS:-$home/.cache/lunvar-windows-deps}
prefix="$cache/$key"

publish() {
  if [ $# -gt 0 ] && [ -n "$1" ]; then
    mkdir -p "$1"
    printf '%s\n' "$prefix" > "$1/deps-prefix"
  fi
}

if [ -f "$prefix/.complete" ]; then
  echo "windows-deps: reusing $prefix"
  publish "${1:-}"
  exit 0
fi

# ---- sources: deb-src entries of the archive this machine already uses ----
# A copy of the deb822 entries with "Types: deb-src", in a file of its own;
# a machine with one-line lists (/etc/apt/sources.list, as the installer
# writes it) gets their "deb" lines as "deb-src" lines instead.
src_list=/etc/apt/sources.list.d/lunvar-deb-src.sources
src_lines=/etc/apt/sources.list.d/lunvar-deb-src.list
if [ ! -f "$src_list" ] && [ ! -f "$src_lines" ]; then
  tmp_list=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'deb.debian.org\|debian.org/debian' "$f" || continue
    sed -n 's/^Types: deb$/Types: deb-src/; p' "$f" >> "$tmp_list"
    printf '\n' >> "$tmp_list"
  done
  target=$src_list
  if [ ! -s "$tmp_list" ]; then
    target=$src_lines
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      grep '^deb \(\[[^]]*\] \)\?[a-z]*://[^ ]*debian.org' "$f" | sed 's/^deb /deb-src /' >> "$tmp_list" || true
    done
  fi
  if [ ! -s "$tmp_list" ]; then
    rm -f "$tmp_list"
    echo "windows-deps: no Debian archive in the apt sources to take source entries from" >&2
    exit 1
  fi
  echo "windows-deps: enabling source entries in $target"
  $SUDO install -m 0644 "$tmp_list" "$target"
  rm -f "$tmp_list"
  $SUDO apt-get update -q
fi

work="$cache/work-$key"
rm -rf "$work"
mkdir -p "$work/src"

# Fetches `package`: the version the Linux build uses when the mirror has it
# whole, else the newest version the source entries list that it has whole
# (the security suite may lack a .dsc); dpkg-source then checks every file
# against the .dsc's sizes and checksums while it unpacks. Prints the folder.
fetch() {
  package=$1 version=$2
  (
    cd "$work/src"
    for v in "$version" $(apt-cache showsrc "$package" | awk "/^Version:/ {print \$2}" | sort -r -V); do
      rm -f "$package"_*
      if apt-get source -q --download-only "$package=$v" >&2 && ls "$package"_*.dsc >/dev/null 2>&1; then
        [ "$v" = "$version" ] || echo "windows-deps: $package $version is not on the mirror whole, building $v" >&2
        echo "$package $v" >> "$prefix/VERSIONS"
        rm -rf "$package-src"
        dpkg-source -x "$(ls "$package"_*.dsc)" "$package-src" >&2
        echo "$work/src/$package-src"
        exit 0
      fi
    done
    echo "windows-deps: no complete source package of $package on the mirror" >&2
    exit 1
  )
}

rm -rf "$prefix"
mkdir -p "$prefix"
toolchain="$top/cmake/windows-toolchain.cmake"
export LUNVAR_WINDOWS_DEPS_PREFIX="$prefix"

# ---- OpenSSL ----
echo "windows-deps: OpenSSL $OPENSSL_V"
dir=$(fetch openssl "$OPENSSL_V")
(
  cd "$dir"
  ./Configure mingw64 --cross-compile-prefix=$TARGET- --prefix="$prefix" --libdir=lib \
    no-tests no-shared no-module no-legacy >/dev/null
  make -j "$JOBS" build_libs >/dev/null
  make install_dev >/dev/null
)

# ---- libcurl: OpenSSL for TLS, the Windows certificate store for trust ----
echo "windows-deps: libcurl $CURL_V"
dir=$(fetch curl "$CURL_V")
(
  cd "$dir"
  mkdir -p build-win && cd build-win
  cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >/dev/null
  cmake --build . -j "$JOBS" >/dev/null
  cmake --install . >/dev/null
)

# ---- yaml-cpp ----
echo "windows-deps: yaml-cpp $YAML_V"
dir=$(fetch yaml-cpp "$YAML_V")
(
  cd "$dir"
  mkdir -p build-win && cd build-win
  cmake .. -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF >/dev/null
  cmake --build . -j "$JOBS" >/dev/null
  cmake --install . >/dev/null
)

rm -rf "$work"
touch "$prefix/.complete"
echo "windows-deps: ready in $prefix"
publish "${1:-}"
