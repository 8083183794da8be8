#!/usr/bin/env bash
# Times `pelto convert` against libvips (`vips copy`, default settings, the
# same lossy quality as pelto's writers) on the same files, with peak memory
# and file sizes, and prints pelto's figure over the peer's per case (below
# 1: pelto is faster, smaller, leaner). "encode only" rows time the writers
# alone (bench/ImageWriteBench from pixels in memory) against vips writing
# from its own uncompressed format. IM=1 adds rows against ImageMagick's
# command line. BIG=1 adds 100-megapixel files (a photograph-like JPEG, the
# same with an Adobe RGB colour profile, PNG, WebP) against vips, and
# BEFORE=path/to/older/pelto puts an older build beside the current one on
# them (a failure shows as "failed"). A benchmark, not a test: run it by hand
# on a quiet machine.
#   bench/image-convert.sh [path/to/pelto]     RUNS=3 (best of RUNS)  IM=0  BIG=0  BEFORE=
# Also 24 MP files of the other kinds the engine reads itself: JPEG with a
# colour profile, PNG, PNG with an unused alpha channel, WebP.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pelto=${1:-}
if [[ -z "$pelto" ]]; then
  build=$("$root/scripts/build" | tail -n 1)
  pelto="$build/cli/pelto"
fi
pelto=$(realpath "$pelto")
writebench=$(dirname "$pelto")/../bench/ImageWriteBench
runs=${RUNS:-3}
im=convert-im6.q16hdri
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making fixtures in $work ..."
# A 24-megapixel photo-like JPEG (smooth ramps with grain), the same pixels
# uncompressed for the encode-only rows, and a 16-bit PNG.
$im -size 6000x4000 gradient:orange-navy -attenuate 0.4 +noise Gaussian -quality 92 photo24mp.jpg
djpeg -pnm -outfile photo24mp.ppm photo24mp.jpg
vips copy photo24mp.jpg photo24mp.v
$im -size 3000x2000 gradient:red-blue -attenuate 0.2 +noise Gaussian -depth 16 PNG48:deep16.png
profile=/usr/share/color/icc/colord/AdobeRGB1998.icc
cp photo24mp.jpg tagged24mp.jpg
exiftool -q -overwrite_original "-icc_profile<=$profile" tagged24mp.jpg
ffmpeg -v error -y -i photo24mp.jpg -pix_fmt rgb24 photo24mp.png
ffmpeg -v error -y -i photo24mp.jpg -pix_fmt rgba opaque24mp.png
ffmpeg -v error -y -i photo24mp.jpg -c:v libwebp -quality 80 photo24mp.webp
if [[ "${BIG:-0}" != 0 ]]; then
  # 12000 x 8400: ramps and grain, as a photograph has.
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=12000x8400,noise=alls=12:allf=t" -frames:v 1 -q:v 3 photo100mp.jpg
  cp photo100mp.jpg tagged100mp.jpg
  exiftool -q -overwrite_original "-icc_profile<=$profile" tagged100mp.jpg
  ffmpeg -v error -y -i photo100mp.jpg -pix_fmt rgb24 photo100mp.png
  ffmpeg -v error -y -i photo100mp.jpg -c:v libwebp -quality 80 photo100mp.webp
fi

# measure OUT COMMAND...: the shortest wall-clock time of $runs runs in
# seconds, the largest peak resident size in MB, and OUT's size in MB; with
# MAYFAIL=1 a failing command gives "failed" instead of ending the run.
measure() {
  local out=$1 best="" peak=0
  shift
  for ((i = 0; i < runs; i++)); do
    if ! /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt; then
      if [[ "${MAYFAIL:-0}" != 0 ]]; then
        echo "failed: $(tail -n 1 err.txt | cut -c1-100)" >&2
        echo "failed"
        return
      fi
      echo "failed: $* : $(cat err.txt)" >&2
      exit 1
    fi
    read -r t kb <time.txt
    if [[ -z "$best" ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    ((kb > peak)) && peak=$kb
  done
  echo "$best $((peak / 1024)) $(awk -v s="$(stat -c %s "$out")" 'BEGIN { printf "%.2f", s / 1048576 }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-30s %8s %8s %6s | %7s %7s %6s | %7s %7s %6s\n' case "pelto s" "peer s" ratio "pelto MB" "peer MB" ratio \
  "file MB" "peer MB" ratio
row() {
  local name=$1
  if [[ "$2" == failed || "$3" == failed ]]; then
    printf '%-30s %8s %8s\n' "$name" "${2%% *}" "${3%% *}"
    return
  fi
  read -r t1 m1 s1 <<<"$2"
  read -r t2 m2 s2 <<<"$3"
  printf '%-30s %8.2f %8.2f %6.2f | %7d %7d %6.2f | %7.2f %7.2f %6.2f\n' "$name" "$t1" "$t2" "$(ratio "$t1" "$t2")" \
    "$m1" "$m2" "$(ratio "$m1" "$m2")" "$s1" "$s2" "$(ratio "$s1" "$s2")"
}

echo "-- against vips"
row "24 MP JPEG -> PNG" \
  "$(measure out-p.png "$pelto" convert photo24mp.jpg out-p.png)" \
  "$(measure out-v.png vips copy photo24mp.jpg out-v.png)"
row "24 MP JPEG -> JPEG q95" \
  "$(measure out-p.jpg "$pelto" convert photo24mp.jpg out-p.jpg)" \
  "$(measure out-v.jpg vips copy photo24mp.jpg 'out-v.jpg[Q=95]')"
row "24 MP JPEG -> WebP q70" \
  "$(measure out-p.webp "$pelto" convert photo24mp.jpg out-p.webp)" \
  "$(measure out-v.webp vips copy photo24mp.jpg 'out-v.webp[Q=70]')"
# vips keeps an embedded profile as it is; pelto converts to sRGB.
row "24 MP tagged JPEG -> PNG" \
  "$(measure out-p.png "$pelto" convert tagged24mp.jpg out-p.png)" \
  "$(measure out-v.png vips copy tagged24mp.jpg out-v.png)"
row "24 MP PNG -> PNG" \
  "$(measure out-p.png "$pelto" convert photo24mp.png out-p.png)" \
  "$(measure out-v.png vips copy photo24mp.png out-v.png)"
# An alpha channel with every pixel opaque: pelto writes RGB, vips RGBA.
row "24 MP opaque RGBA PNG -> PNG" \
  "$(measure out-p.png "$pelto" convert opaque24mp.png out-p.png)" \
  "$(measure out-v.png vips copy opaque24mp.png out-v.png)"
row "24 MP WebP -> PNG" \
  "$(measure out-p.png "$pelto" convert photo24mp.webp out-p.png)" \
  "$(measure out-v.png vips copy photo24mp.webp out-v.png)"

if [[ -x "$writebench" ]]; then
  # The writers alone: ImageWriteBench prints "<format> <best seconds> <bytes>".
  "$writebench" photo24mp.ppm . "$runs" >encode.txt
  for f in png jpg webp; do
    read -r _ ours bytes < <(grep "^$f " encode.txt)
    case $f in png) target=enc-v.png ;; jpg) target='enc-v.jpg[Q=95]' ;; webp) target='enc-v.webp[Q=70]' ;; esac
    read -r theirs _ vsize <<<"$(measure "enc-v.$f" vips copy photo24mp.v "$target")"
    row "24 MP encode only -> $f" "$ours 0 $(awk -v s="$bytes" 'BEGIN { printf "%.2f", s / 1048576 }')" \
      "$theirs 0 $vsize"
  done
fi

if [[ "${IM:-0}" != 0 ]]; then
  echo "-- against ImageMagick's convert"
  row "24 MP JPEG -> PNG" \
    "$(measure out-p.png "$pelto" convert photo24mp.jpg out-p.png)" \
    "$(measure out-i.png $im photo24mp.jpg out-i.png)"
  row "24 MP JPEG -> WebP" \
    "$(measure out-p.webp "$pelto" convert photo24mp.jpg out-p.webp)" \
    "$(measure out-i.webp $im photo24mp.jpg -quality 70 out-i.webp)"
  row "24 MP JPEG -> 320x240 proxy" \
    "$(measure proxy-p.jpg "$pelto" convert photo24mp.jpg proxy-p.jpg --size 320x240)" \
    "$(measure proxy-i.jpg $im photo24mp.jpg -resize 320x240 -quality 95 proxy-i.jpg)"
  row "16-bit PNG -> JPEG" \
    "$(measure deep-p.jpg "$pelto" convert deep16.png deep-p.jpg)" \
    "$(measure deep-i.jpg $im deep16.png -quality 95 deep-i.jpg)"
fi

if [[ "${BIG:-0}" != 0 ]]; then
  echo "-- 100 MP (12000 x 8400) against vips"
  for f in photo100mp.jpg tagged100mp.jpg photo100mp.png photo100mp.webp; do
    row "$f -> PNG" \
      "$(MAYFAIL=1 measure big-p.png "$pelto" convert "$f" big-p.png)" \
      "$(measure big-v.png vips copy "$f" big-v.png)"
  done
  if [[ -n "${BEFORE:-}" ]]; then
    echo "-- 100 MP: this build against BEFORE ($BEFORE)"
    for f in photo100mp.jpg tagged100mp.jpg photo100mp.png photo100mp.webp; do
      row "$f -> PNG" \
        "$(MAYFAIL=1 measure big-p.png "$pelto" convert "$f" big-p.png)" \
        "$(MAYFAIL=1 measure big-b.png "$BEFORE" convert "$f" big-b.png)"
    done
  fi
fi
