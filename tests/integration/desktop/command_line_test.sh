#!/bin/sh
# The program's --help and --version print to standard output and exit 0; a
# malformed command line prints the usage to standard error and exits 2.
set -u
desk=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for opt in --help --version; do
  "$desk" "$opt" >"$work/out" 2>"$work/err"; code=$?
  [ "$code" -eq 0 ] || fail "$opt exits $code"
  [ -s "$work/out" ] || fail "$opt prints nothing on standard output"
  [ ! -s "$work/err" ] || fail "$opt writes to standard error: $(cat "$work/err")"
done
"$desk" --help >"$work/out"
for spelled in "--config PATH" "--headless" "--ui HOST:PORT" "--ui-allow-remote" "--version" "--help"; do
  grep -q -- "^  $spelled\$" "$work/out" || fail "--help does not list '$spelled'"
done
"$desk" --version | head -n 1 | grep -q '^lunvar-desk [0-9]' || fail "--version does not name the version"

"$desk" --bogus >"$work/out" 2>"$work/err"; code=$?
[ "$code" -eq 2 ] || fail "--bogus exits $code"
[ ! -s "$work/out" ] || fail "--bogus writes to standard output"
grep -q -- "--config PATH" "$work/err" || fail "--bogus does not print the usage"
echo ok
