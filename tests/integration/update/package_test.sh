#!/bin/sh
# The Debian package of a build tree, as a packager would check it: the files
# it must hold, a stripped program, Depends without duplicates, the unit and
# the manual page, and no lintian error (when lintian is installed).
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/lunvar-desk_*_amd64.deb) || fail "no package"
dpkg-deb -c "$deb" >"$work/contents"
for f in usr/bin/lunvar-desk usr/share/man/man1/lunvar-desk.1.gz usr/share/doc/lunvar-desk/copyright \
         usr/share/doc/lunvar-desk/changelog.Debian.gz usr/lib/systemd/user/lunvar-desk.service \
         usr/share/applications/lunvar-desk.desktop usr/share/icons/hicolor/48x48/apps/lunvar-desk.png; do
  grep -q " \./$f\$" "$work/contents" || fail "the package lacks /$f"
done

dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort >"$work/depends"
[ -s "$work/depends" ] || fail "no Depends"
dups=$(uniq -d "$work/depends")
[ -z "$dups" ] || fail "Depends names twice: $dups"

dpkg-deb -x "$deb" "$work/root"
readelf -S "$work/root/usr/bin/lunvar-desk" | grep -q -e '\.symtab' -e '\.debug_' && fail "the program is not stripped"
grep -qx 'ExecStart=/usr/bin/lunvar-desk --headless' "$work/root/usr/lib/systemd/user/lunvar-desk.service" ||
  fail "the user unit does not start the installed program headless"
gzip -dc "$work/root/usr/share/man/man1/lunvar-desk.1.gz" | grep -q -- 'ui\\-allow\\-remote' ||
  fail "the manual page lacks an option"

if command -v lintian >/dev/null 2>&1; then
  lintian "$deb" >"$work/lintian" 2>&1
  if grep -q '^E:' "$work/lintian"; then cat "$work/lintian"; fail "lintian reports errors"; fi
fi
echo ok
