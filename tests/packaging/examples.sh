#!/usr/bin/env bash
# Builds the examples outside the tree against the installed prefix, as a
# fresh CMake project (find_package) or with the plain Makefile (pkg-config),
# and runs each on media made by ffmpeg and ImageMagick, checking what they
# write with ffprobe, ImageMagick, pngcheck, djpeg and webpinfo.
# Usage: examples.sh cmake|make EXAMPLES_SOURCE WORK [address|thread]
set -euo pipefail
mode=$1 source=$2 work=$3 sanitize=${4:-}
prefix=$work/prefix media=$work/media
dir=$work/examples-$mode
rm -rf "$dir"
mkdir -p "$dir/src" "$dir/out"
cp "$source"/*.cpp "$source"/CMakeLists.txt "$source"/Makefile "$dir/src/"

# A library built with a sanitizer needs its runtime loaded first: the
# examples are then built with the same one.
flags=""
case $sanitize in
  address) flags="-fsanitize=address,undefined" ;;
  thread) flags="-fsanitize=thread" ;;
esac

if [ "$mode" = cmake ]; then
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$flags" >"$dir/configure.log"
  cmake --build "$dir/build" -j2 >"$dir/build.log" || { cat "$dir/build.log"; exit 1; }
  bin=$dir/build
  # The version file keeps a host asking for another major version away.
  mkdir -p "$dir/v2"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(v2 LANGUAGES CXX)\nfind_package(Pelto 2 QUIET)\nif(Pelto_FOUND)\n  message(FATAL_ERROR "Pelto 2 found")\nendif()\n' \
    >"$dir/v2/CMakeLists.txt"
  cmake -S "$dir/v2" -B "$dir/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
else
  pcdir=$(dirname "$(find "$prefix" -name pelto.pc | head -1)")
  PKG_CONFIG_PATH="$pcdir" make -j2 -C "$dir/src" CXXFLAGS="-O1 $flags" LDFLAGS="$flags" >"$dir/build.log" ||
    { cat "$dir/build.log"; exit 1; }
  bin=$dir/src
fi

export ALSOFT_DRIVERS=${ALSOFT_DRIVERS:-null}
out=$dir/out
im() { "$1-im6.q16hdri" "${@:2}"; }
fail=0
expect() { if [ "$2" != "$3" ]; then echo "$1: got '$2', expected '$3'"; fail=1; fi; }
# Root-mean-square difference of two pictures, 0 (same) to 1.
rmse() { im compare -metric RMSE "$1" "$2" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'; }
below() { awk -v v="$2" -v max="$3" 'BEGIN { exit !(v != "" && v < max) }' || { echo "$1: $2, not below $3"; fail=1; }; }

# Thumbnailer: frame 10 as ffmpeg decodes it, and a reduced one.
"$bin/thumbnail" "$media/clip.mp4" 10 "$out/thumb.png"
pngcheck -q "$out/thumb.png"
expect "thumbnail size" "$(im identify -format '%w %h' "$out/thumb.png")" "320 240"
ffmpeg -nostdin -loglevel error -y -i "$media/clip.mp4" -vf 'select=eq(n\,10)' -frames:v 1 "$out/ref10.png"
below "thumbnail against ffmpeg's frame 10" "$(rmse "$out/thumb.png" "$out/ref10.png")" 0.03
"$bin/thumbnail" "$media/clip.mp4" 0 "$out/small.png" 160x160
expect "reduced thumbnail size" "$(im identify -format '%w %h' "$out/small.png")" "160 120"
if "$bin/thumbnail" "$media/clip.mp4" 50 "$out/none.png" 2>/dev/null; then echo "frame 50 of 50 did not fail"; fail=1; fi

# Movie writer: 50 pictures and a tone, as ffprobe counts them.
"$bin/write_movie" "$out/generated.mp4" 2
expect "written video frames" "$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$out/generated.mp4")" 50
expect "written audio stream" "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_type,sample_rate -of csv=p=0 "$out/generated.mp4")" "audio,44100"

# Still converter: JPEG and WebP of a PNG, checked by the codecs' own tools.
"$bin/still_convert" "$media/still.png" "$out/still.jpg"
djpeg "$out/still.jpg" >/dev/null
expect "jpeg size" "$(im identify -format '%w %h' "$out/still.jpg")" "200 150"
below "jpeg against the original" "$(rmse "$out/still.jpg" "$media/still.png")" 0.03
"$bin/still_convert" "$media/still.png" "$out/still.webp"
webpinfo -quiet "$out/still.webp"
if "$bin/still_convert" "$media/clip.mp4" "$out/still.gif" 2>/dev/null; then echo "a .gif target did not fail"; fail=1; fi

# Player: two movies on one clock, then a movie and a sound file.
"$bin/sync_player" "$media/clip.mp4" "$media/other.webm" 1 >"$out/play1.txt"
expect "movies that showed frames" "$(grep -c 'frames shown' "$out/play1.txt")" 2
"$bin/sync_player" "$media/clip.mp4" "$media/tone.wav" 1 >"$out/play2.txt"
grep -q 'tone.wav: sound only' "$out/play2.txt" || { echo "tone.wav not played as sound"; fail=1; }

[ "$fail" = 0 ] && echo "examples built with $mode and run" && cat "$out"/play*.txt
exit "$fail"
