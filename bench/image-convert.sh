#!/usr/bin/env bash
# Times `pelto convert` against ImageMagick's own command line on the same
# files and prints pelto's time over ImageMagick's per case (below 1: pelto
# is faster). A benchmark, not a test: run it by hand on a quiet machine.
#   bench/image-convert.sh [path/to/pelto]     RUNS=3 (best of RUNS)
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
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making fixtures in $work ..."
# A 24-megapixel photo-like JPEG (smooth ramps with grain) and a 16-bit PNG.
$im -size 6000x4000 gradient:orange-navy -attenuate 0.4 +noise Gaussian -quality 92 photo24mp.jpg
$im -size 3000x2000 gradient:red-blue -attenuate 0.2 +noise Gaussian -depth 16 PNG48:deep16.png

# best_of COMMAND...: the shortest wall-clock time of $runs runs, in seconds.
best_of() {
  local best=""
  for ((i = 0; i < runs; i++)); do
    local start end t
    start=$(date +%s.%N)
    if ! "$@" >/dev/null 2>err.txt; then
      echo "failed: $* : $(cat err.txt)" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [[ -z "$best" ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

printf '%-28s %10s %10s %8s\n' case "pelto s" "IM s" ratio
row() {
  local name=$1 ours=$2 theirs=$3
  printf '%-28s %10.3f %10.3f %8.2f\n' "$name" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
}

row "24 MP JPEG -> PNG" \
  "$(best_of "$pelto" convert photo24mp.jpg out-p.png)" \
  "$(best_of $im photo24mp.jpg out-i.png)"
row "24 MP JPEG -> WebP" \
  "$(best_of "$pelto" convert photo24mp.jpg out-p.webp)" \
  "$(best_of $im photo24mp.jpg -quality 70 out-i.webp)"
row "24 MP JPEG -> 320x240 proxy" \
  "$(best_of "$pelto" convert photo24mp.jpg proxy-p.jpg --size 320x240)" \
  "$(best_of $im photo24mp.jpg -resize 320x240 -quality 95 proxy-i.jpg)"
row "16-bit PNG -> JPEG" \
  "$(best_of "$pelto" convert deep16.png deep-p.jpg)" \
  "$(best_of $im deep16.png -quality 95 deep-i.jpg)"
