#!/bin/sh
# Draws the product icon (a tunnel arch with a passing dot on an accent tile)
# in the four sizes the program embeds. Run once by hand when the artwork
# changes; the PNGs are committed.
set -eu
cd "$(dirname "$0")"
C=${CONVERT:-/usr/bin/convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

$C -size 256x256 xc:none -fill white -draw "roundrectangle 8,8 247,247 58,58" "$tmp/mask.png"
$C -size 256x256 -define gradient:angle=135 gradient:'#86a5ff-#3a5ce0' "$tmp/grad.png"
$C "$tmp/grad.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite "$tmp/base.png"

# $1 stroke width, $2 top of the dot, $3 output
draw() {
  $C "$tmp/base.png" -stroke white -strokewidth "$1" -fill none \
    -draw "stroke-linecap round stroke-linejoin round path 'M 78,188 L 78,128 A 50,50 0 1,1 178,128 L 178,188'" \
    -stroke none -fill '#51caa7' -draw "circle 128,160 128,$2" "PNG32:$3"
}
draw 24 141 "$tmp/regular.png"
draw 34 136 "$tmp/bold.png"   # heavier lines survive the small sizes

$C "$tmp/regular.png" -strip PNG32:lunvar-256.png
$C "$tmp/regular.png" -strip -filter Lanczos -resize 48x48 PNG32:lunvar-48.png
$C "$tmp/bold.png" -strip -filter Lanczos -resize 32x32 PNG32:lunvar-32.png
$C "$tmp/bold.png" -strip -filter Lanczos -resize 16x16 PNG32:lunvar-16.png

# The tray's state variants: the product icon with a badge in the corner, in
# the hicolor sizes. all online: a mint badge; some online: half mint, half
# grey; connecting: the warning colour with a ring; offline or error: the
# whole icon in grey with a grey badge.
mkdir -p status
# $1 source, $2 output, then the badge's fill and, for some, an inner mark
badge() {
  src=$1 out=$2 fill=$3 mark=${4:-none}
  set -- -stroke '#0f1115' -strokewidth 16 -fill "$fill" -draw "circle 194,194 194,144"
  case "$mark" in
    half) set -- "$@" -stroke none -fill '#51caa7' -draw "path 'M 194,144 A 50,50 0 0,0 194,244 Z'" ;;
    ring) set -- "$@" -stroke none -fill '#0f1115' -draw "circle 194,194 194,172" ;;
  esac
  $C "$src" "$@" "PNG32:$out"
}
for weight in regular bold; do
  $C "$tmp/$weight.png" -modulate 100,0 "$tmp/$weight-grey.png"
  badge "$tmp/$weight.png" "$tmp/online-$weight.png" '#51caa7'
  badge "$tmp/$weight.png" "$tmp/partial-$weight.png" '#7e899b' half
  badge "$tmp/$weight.png" "$tmp/connecting-$weight.png" '#e8b268' ring
  badge "$tmp/$weight-grey.png" "$tmp/offline-$weight.png" '#7e899b'
done
for state in online partial connecting offline; do
  for size in 16 22 24 32 48 64 128 256; do
    weight=regular
    [ "$size" -le 32 ] && weight=bold
    $C "$tmp/$state-$weight.png" -strip -filter Lanczos -resize "${size}x${size}" \
      "PNG32:status/lunvar-$state-$size.png"
  done
done
