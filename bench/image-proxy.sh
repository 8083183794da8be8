#!/usr/bin/env bash
# Still images, reading side: times pelto against libvips and ImageMagick on
# the same files, in the same run, and prints pelto's figure over the peer's
# (below 1: pelto is faster or smaller). Times are best of RUNS wall-clock
# seconds, memory the peak resident size of that run (/usr/bin/time -v).
#   bench/image-proxy.sh [path/to/pelto]     RUNS=3
# Run it on a quiet machine, or in a top-priority group on a shared one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pelto=${1:-}
if [[ -z "$pelto" ]]; then
  build=$("$root/scripts/build" | tail -n 1)
  pelto="$build/cli/pelto"
fi
pelto=$(realpath "$pelto")
runs=${RUNS:-3}
im=convert-im6.q16hdri
for tool in vipsthumbnail identify-im6.q16hdri ffmpeg exiftool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making fixtures in $work ..."
# A 24-megapixel photograph-like JPEG: smooth ramps with grain.
$im -size 6000x4000 gradient:orange-navy -attenuate 0.4 +noise Gaussian -quality 92 photo24mp.jpg
# The same with an embedded Adobe RGB profile, and stored on its side.
$im photo24mp.jpg -profile /usr/share/color/icc/colord/AdobeRGB1998.icc -quality 92 tagged24mp.jpg
cp photo24mp.jpg turned24mp.jpg
exiftool -q -overwrite_original -n -Orientation=6 turned24mp.jpg
# 100 megapixels (ImageMagick's own command line can't hold it under
# Debian's policy, so ffmpeg makes it).
ffmpeg -v error -y -f lavfi -i testsrc2=s=12000x8400 -frames:v 1 -q:v 3 photo100mp.jpg

# measure COMMAND...: "seconds kilobytes" of the fastest of $runs runs.
measure() {
  local best="" mem=""
  for ((i = 0; i < runs; i++)); do
    if ! /usr/bin/time -f '%e %M' -o m.txt "$@" >/dev/null 2>err.txt; then
      echo "failed: $* : $(cat err.txt)" >&2
      exit 1
    fi
    read -r t m < m.txt
    if [[ -z "$best" ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; mem=$m; fi
  done
  echo "$best $mem"
}

printf '%-34s %8s %8s %7s %9s %9s %7s\n' case "pelto s" "peer s" ratio "pelto MB" "peer MB" ratio
row() {
  local name=$1 ours=($2) theirs=($3)
  printf '%-34s %8.3f %8.3f %7.2f %9.1f %9.1f %7.2f\n' "$name" "${ours[0]}" "${theirs[0]}" \
    "$(awk -v a="${ours[0]}" -v b="${theirs[0]}" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(awk -v a="${ours[1]}" 'BEGIN { print a / 1024 }')" "$(awk -v a="${theirs[1]}" 'BEGIN { print a / 1024 }')" \
    "$(awk -v a="${ours[1]}" -v b="${theirs[1]}" 'BEGIN { print a / b }')"
}

row "24 MP -> 320x240 WebP vs vipsthumb" \
  "$(measure "$pelto" convert photo24mp.jpg proxy-p.webp --size 320x240)" \
  "$(measure vipsthumbnail photo24mp.jpg -s 320x240 -o proxy-v.webp)"
row "  with ICC profile" \
  "$(measure "$pelto" convert tagged24mp.jpg tproxy-p.webp --size 320x240)" \
  "$(measure vipsthumbnail tagged24mp.jpg -s 320x240 -o tproxy-v.webp)"
row "  stored on its side (EXIF 6)" \
  "$(measure "$pelto" convert turned24mp.jpg rproxy-p.webp --size 320x240)" \
  "$(measure vipsthumbnail turned24mp.jpg -s 320x240 -o rproxy-v.webp)"
row "info 24 MP vs identify" \
  "$(measure "$pelto" info photo24mp.jpg)" \
  "$(measure identify-im6.q16hdri photo24mp.jpg)"
# Full-size conversions. To JPEG the writer takes the rows as they are, so
# the memory figure is mostly the reading side's: the decoded picture, 3
# bytes a pixel, held once (302 MB at 100 MP).
row "100 MP JPEG -> JPEG vs vips copy" \
  "$(measure "$pelto" convert photo100mp.jpg big-p.jpg)" \
  "$(measure vips copy photo100mp.jpg big-v.jpg)"
row "24 MP JPEG -> PNG vs vips copy" \
  "$(measure "$pelto" convert photo24mp.jpg full-p.png)" \
  "$(measure vips copy photo24mp.jpg full-v.png)"
# The start of the process alone (loading the library and its
# dependencies), which most of the info figure above is.
row "process start (pelto --help)" \
  "$(measure "$pelto" --help)" \
  "$(measure identify-im6.q16hdri -version)"
