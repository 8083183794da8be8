#!/usr/bin/env bash
# Decoding speed of a 1080p H.264 movie through pelto's whole pipeline
# (reader, decoder, RGB filter, cache) against the ffmpeg command line on the
# same file and the same two decoding threads, and prints frames per second
# of each and pelto's fps over ffmpeg's (the goal is 1 or more). A
# benchmark, not a test: run it by hand on a quiet machine.
#   bench/movie-decode.sh [path/to/pelto]
#   RUNS=3        best of RUNS
#   LENGTH=20     movie length in seconds
#   FIXTURES=dir  keep the generated movie in dir and reuse it next time
#
# The two cases:
# - rgba: `pelto decode --format rgba` against `ffmpeg -pix_fmt rgba -f null`:
#   both decode and convert every picture to RGBA and throw it away.
# - native: `pelto decode --format native` against `ffmpeg -f null` with no
#   pixel format: ffmpeg's null output wraps each decoded frame by reference
#   (the wrapped_avframe codec), so that run is demuxing and decoding and
#   nothing else, the least work that still decodes every frame. Forcing
#   `-c:v rawvideo` instead would add a copy of every picture into a packet
#   to ffmpeg's side and make pelto look better than it is.
# - rgba10: the rgba case on the same pictures in 10-bit 4:2:0: deeper
#   samples take the scaler's exact path (the one ffmpeg takes), which costs
#   more than the 8-bit shortcut; the ratio shows what that leaves.
# Both sides also report CPU seconds (user + system, best run), which move
# less than wall-clock time when other work shares the machine.
set -euo pipefail
runs=${RUNS:-3}
length=${LENGTH:-20}
# shellcheck source=bench/movie-bench-setup.sh
source "$(dirname "$0")/movie-bench-setup.sh"

# A camera-like source: moving test pattern with fine grain on every frame,
# encoded the way a delivery file is (x264 medium, ~9 Mbit/s, a keyframe
# every 10 s, B-frames).
movie="$fixtures/decode-1080p-h264.mp4"
if [[ ! -s "$movie" ]]; then
  echo "making $(basename "$movie") ($length s) ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$length,noise=alls=14:allf=t" \
    -pix_fmt yuv420p -c:v libx264 -preset medium -b:v 9M -maxrate 12M -bufsize 18M -g 250 \
    "$fixtures/part-decode.mp4"
  mv "$fixtures/part-decode.mp4" "$movie"
fi
deep="$fixtures/decode-1080p-h264-10bit.mp4"
if [[ ! -s "$deep" ]]; then
  echo "making $(basename "$deep") ($length s) ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$length,noise=alls=14:allf=t" \
    -pix_fmt yuv420p10le -c:v libx264 -preset medium -b:v 9M -maxrate 12M -bufsize 18M -g 250 \
    "$fixtures/part-decode-10bit.mp4"
  mv "$fixtures/part-decode-10bit.mp4" "$deep"
fi
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
  -of default=nw=1:nk=1 "$movie" | sed -n 1p | tr -dc 0-9)
bitrate=$(ffprobe -v error -show_entries format=bit_rate -of default=nw=1:nk=1 "$movie")

# best_of COMMAND...: "WALL CPU", the shortest wall-clock and the shortest
# user+system seconds of $runs runs.
best_of() {
  local wall="" cpu=""
  for ((i = 0; i < runs; i++)); do
    local TIMEFORMAT='%R %U %S' times w c
    if ! times=$({ time "$@" >/dev/null 2>err.txt; } 2>&1); then
      echo "failed: $* : $(head -n 3 err.txt)" >&2
      echo "failed failed"
      return
    fi
    read -r w u s <<<"$times"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", u + s }')
    if [[ -z "$wall" ]] || awk -v t="$w" -v b="$wall" 'BEGIN { exit !(t < b) }'; then wall=$w; fi
    if [[ -z "$cpu" ]] || awk -v t="$c" -v b="$cpu" 'BEGIN { exit !(t < b) }'; then cpu=$c; fi
  done
  echo "$wall $cpu"
}

echo "movie: 1920x1080 H.264, $frames frames, $((bitrate / 1000)) kbit/s"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $runs; ratio = pelto fps / ffmpeg fps (goal >= 1)"
printf '%-8s %10s %10s %8s %12s %12s\n' case "pelto fps" "ffmpeg fps" ratio "pelto cpu s" "ffmpeg cpu s"
row() {
  local name=$1 ours=$2 theirs=$3
  local ow oc tw tc
  read -r ow oc <<<"$ours"
  read -r tw tc <<<"$theirs"
  # fps WALL: frames per second, or "failed".
  fps() {
    if [[ $1 == failed ]]; then echo failed; else awk -v f="$frames" -v w="$1" 'BEGIN { printf "%.1f", f / w }'; fi
  }
  local ratio=-
  if [[ $ow != failed && $tw != failed ]]; then
    ratio=$(awk -v a="$ow" -v b="$tw" 'BEGIN { printf "%.2f", b / a }')
  fi
  printf '%-8s %10s %10s %8s %12s %12s\n' "$name" "$(fps "$ow")" "$(fps "$tw")" "$ratio" "$oc" "$tc"
}

row rgba \
  "$(best_of "$pelto" decode "$movie" --format rgba -o /dev/null)" \
  "$(best_of ffmpeg -nostdin -v error -threads 2 -i "$movie" -pix_fmt rgba -f null -)"
row native \
  "$(best_of "$pelto" decode "$movie" --format native -o /dev/null)" \
  "$(best_of ffmpeg -nostdin -v error -threads 2 -i "$movie" -f null -)"
row rgba10 \
  "$(best_of "$pelto" decode "$deep" --format rgba -o /dev/null)" \
  "$(best_of ffmpeg -nostdin -v error -threads 2 -i "$deep" -pix_fmt rgba -f null -)"

# A fast decoder that skips frames is no faster: every frame must come out.
if bytes=$("$pelto" decode "$movie" --format rgba -o - 2>/dev/null | wc -c); then
  want=$((frames * 1920 * 1080 * 4))
  if [[ $bytes -eq $want ]]; then
    echo "pelto decode wrote all $frames frames"
  else
    echo "pelto decode wrote $bytes bytes, $frames frames of 1920x1080 RGBA are $want" >&2
  fi
else
  echo "pelto decode failed" >&2
fi
