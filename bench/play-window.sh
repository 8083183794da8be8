#!/usr/bin/env bash
# CPU per shown frame of `pelto play --window` on a 1080p H.264 movie at
# rate 1, with the engine handing out YUV pictures (uploaded as they are, the
# renderer converts) and RGBA pictures (converted by the engine's RGB
# filter), against ffplay, FFmpeg's own SDL player, on the same file in the
# same window size, all on one virtual X server. Prints CPU milliseconds per
# frame of each and the ratio ours / ffplay's (the goal is 1 or less). A
# benchmark, not a test: run it by hand on a quiet machine.
#   bench/play-window.sh [path/to/pelto]
#   RUNS=3        best of RUNS
#   LENGTH=10     movie length in seconds
#   FIXTURES=dir  keep the generated movie in dir and reuse it next time
#   SDL_RENDER_DRIVER=software|opengl|...  the renderer both players use
#
# The X server draws in software (Xvfb, and llvmpipe when the renderer is
# OpenGL), so scaling and presenting cost CPU here that a GPU would take:
# the figures compare the two formats and the two players, not absolutes.
set -euo pipefail
runs=${RUNS:-3}
length=${LENGTH:-10}
# shellcheck source=bench/movie-bench-setup.sh
source "$(dirname "$0")/movie-bench-setup.sh"

movie="$fixtures/play-1080p-h264.mp4"
if [[ ! -s "$movie" ]]; then
  echo "making $(basename "$movie") ($length s) ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$length,noise=alls=14:allf=t" \
    -pix_fmt yuv420p -c:v libx264 -preset medium -b:v 9M -maxrate 12M -bufsize 18M -g 250 -an \
    "$fixtures/part-play.mp4"
  mv "$fixtures/part-play.mp4" "$movie"
fi
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
  -of default=nw=1:nk=1 "$movie" | sed -n 1p | tr -dc 0-9)

# A virtual X server of its own, on a display number it picks itself.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>display.txt >xvfb.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for ((i = 0; i < 100; i++)); do
  [[ -s display.txt ]] && break
  sleep 0.1
done
[[ -s display.txt ]] || { echo "Xvfb did not start: $(cat xvfb.log)" >&2; exit 1; }
export DISPLAY=":$(head -n 1 display.txt)"

# cpu_per_frame SHOWN_FROM COMMAND...: CPU milliseconds (user + system) per
# shown frame, best of $runs runs, and the frames shown in that run. pelto
# says how many frames it showed; ffplay is taken to show every frame.
cpu_per_frame() {
  local from=$1 best="" shown=""
  shift
  for ((i = 0; i < runs; i++)); do
    local TIMEFORMAT='%U %S' times u s n ms
    if ! times=$({ time "$@" >/dev/null 2>err.txt; } 2>&1); then
      echo "failed: $* : $(head -n 3 err.txt)" >&2
      echo "failed -"
      return
    fi
    read -r u s <<<"$(tail -n 1 <<<"$times")"
    if [[ $from == pelto ]]; then
      n=$(sed -n 's/.*: \([0-9]*\) frames shown.*/\1/p' err.txt | tail -n 1)
    else
      n=$frames
    fi
    [[ -n "$n" && "$n" -gt 0 ]] || { echo "no frames shown: $(head -n 3 err.txt)" >&2; echo "failed -"; return; }
    ms=$(awk -v u="$u" -v s="$s" -v n="$n" 'BEGIN { printf "%.2f", (u + s) * 1000 / n }')
    if [[ -z "$best" ]] || awk -v t="$ms" -v b="$best" 'BEGIN { exit !(t < b) }'; then
      best=$ms
      shown=$n
    fi
  done
  echo "$best $shown"
}

echo "movie: 1920x1080 H.264, $frames frames at 25 fps, played at rate 1 in a 1600x900 window"
echo "renderer: ${SDL_RENDER_DRIVER:-chosen by SDL}; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $runs"
read -r peer _ <<<"$(cpu_per_frame ffplay ffplay -v error -autoexit -an -x 1600 -y 900 "$movie")"
printf '%-20s %14s %8s %12s\n' player "cpu ms/frame" shown "vs ffplay"
printf '%-20s %14s %8s %12s\n' ffplay "$peer" "$frames" 1
# The same play without a window tells what the window itself costs.
for run in "yuv --window" "rgba --window" "yuv --no-window" "rgba --no-window"; do
  read -r format mode <<<"$run"
  read -r ours shown <<<"$(cpu_per_frame pelto "$pelto" play "$movie" "$mode" --format "$format")"
  ratio=-
  if [[ $ours != failed && $peer != failed ]]; then
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  fi
  label="pelto $format"
  [[ $mode == --no-window ]] && label+=" no window"
  printf '%-20s %14s %8s %12s\n' "$label" "$ours" "$shown" "$ratio"
done
