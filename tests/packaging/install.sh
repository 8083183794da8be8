#!/usr/bin/env bash
# Installs the built tree into WORK/prefix (a fresh one each run) and makes the
# media the examples run on, with ffmpeg and ImageMagick.
# Usage: install.sh BUILD_DIR WORK
set -euo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work/media"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"

cd "$work/media"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.mp4
ff -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -c:v libvpx-vp9 -an other.webm
ff -f lavfi -i sine=frequency=660:sample_rate=44100:duration=2 tone.wav
convert-im6.q16hdri -size 200x150 gradient:red-blue -fill white -draw 'rectangle 20,20 60,60' still.png
echo "installed into $work/prefix"
