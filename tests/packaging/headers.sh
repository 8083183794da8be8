#!/usr/bin/env bash
# Every installed header compiles on its own, with nothing but the installed
# include directory, and none of them reaches for the headers of the libraries
# underneath (FFmpeg, ImageMagick, OpenAL, expat, the image codecs).
# Usage: headers.sh PREFIX
set -euo pipefail
prefix=$1
inc="$prefix/include/pelto"
[ -f "$inc/engine/interface/IPelto.h" ] || { echo "no IPelto.h under $inc"; exit 1; }
fail=0
# One compilation per header, as many at once as there are processors.
compile_alone() {
  local inc=$1 header=$2 rel=${2#"$1"/} log
  if ! log=$(echo "#include \"$rel\"" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$inc" -x c++ - 2>&1); then
    echo "$rel does not compile alone:"; head -20 <<<"$log"; return 1
  fi
}
export -f compile_alone
headers=$(find "$inc" -name '*.h' | sort)
count=$(wc -l <<<"$headers")
xargs -P "$(nproc)" -I{} bash -c 'compile_alone "$0" "$1"' "$inc" {} <<<"$headers" || fail=1
while IFS= read -r header; do
  if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(libav|libsw|magick/|MagickCore|wand/|AL/|OpenAL/|expat|jpeglib|png\.h|webp/|openssl/)' "$header"; then
    echo "${header#"$inc"/} includes a header of a library underneath"; fail=1
  fi
done <<<"$headers"
# Only headers: nothing private of the engine (its pipeline, decoders, ...).
strays=$(find "$inc" -type f ! -name '*.h')
[ -z "$strays" ] || { echo "not headers: $strays"; fail=1; }
for private in engine/pipeline engine/audio engine/frames engine/core; do
  [ ! -e "$inc/$private" ] || { echo "private folder $private installed"; fail=1; }
done
[ "$fail" = 0 ] && echo "$count installed headers compile alone"
exit "$fail"
