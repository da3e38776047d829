#!/bin/sh
# Writes an icon file in the Windows icon format that holds the given PNG
# images as they are (PNG-compressed entries, 32-bit), their sizes read from
# each PNG's header. The build runs it for the tray icons and the program's
# own icon.
#   make-ico.sh <output.ico> <image.png>...
set -eu
[ $# -ge 2 ] || { echo "usage: $0 <output.ico> <image.png>..." >&2; exit 2; }
out=$1
shift

# Bytes as octal escapes for printf, little-endian.
byte() { printf "\\$(printf %03o "$(($1 & 255))")"; }
le16() { byte "$1"; byte "$(($1 >> 8))"; }
le32() { le16 "$(($1 & 65535))"; le16 "$(($1 >> 16))"; }
u32be() {  # file, offset
  set -- $(od -An -tu1 -j "$2" -N 4 "$1")
  echo $(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4))
}

tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
count=$#
offset=$((6 + 16 * count))
{
  le16 0
  le16 1  # an icon, not a cursor
  le16 "$count"
  for png in "$@"; do
    [ "$(od -An -tx1 -N 8 "$png" | tr -d ' \n')" = 89504e470d0a1a0a ] || {
      echo "make-ico: $png is not a PNG image" >&2
      exit 1
    }
    width=$(u32be "$png" 16)
    height=$(u32be "$png" 20)
    if [ "$width" -gt 256 ] || [ "$height" -gt 256 ]; then
      echo "make-ico: $png is larger than 256 pixels" >&2
      exit 1
    fi
    size=$(wc -c < "$png")
    byte "$width"   # 256 is written as 0
    byte "$height"
    byte 0          # no palette
    byte 0
    le16 1          # planes
    le16 32         # bits per pixel
    le32 "$size"
    le32 "$offset"
    offset=$((offset + size))
  done
  cat "$@"
} > "$tmp"
mv "$tmp" "$out"
trap - EXIT
