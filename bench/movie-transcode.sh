#!/usr/bin/env bash
# Transcoding a 10 s 1080p movie with sound through pelto (engine reader and
# decoder, movie writer with H.264) against the ffmpeg command line writing
# the same codec with the same settings in the same run. Prints wall time,
# CPU seconds and peak memory of each, pelto's time over ffmpeg's, and
# whether the result's frame count and duration match the source within one
# frame. A benchmark, not a test: run it by hand on a quiet machine.
#   bench/movie-transcode.sh [path/to/pelto]
#   LENGTH=10     movie length in seconds
#   FIXTURES=dir  keep the generated movie in dir and reuse it next time
#
# Both sides write the sound as well: pelto reads it through the engine's
# sound reader, and its writer's defaults (AAC, 64 kbit/s, 44.1 kHz) are
# given to ffmpeg too.
set -euo pipefail
length=${LENGTH:-10}
# shellcheck source=bench/movie-bench-setup.sh
source "$(dirname "$0")/movie-bench-setup.sh"

movie="$fixtures/transcode-1080p-$length.mp4"
if [[ ! -s "$movie" ]]; then
  echo "making $(basename "$movie") ($length s) ..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$length" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$length" \
    -pix_fmt yuv420p -c:v libx264 -preset medium -b:v 9M -c:a aac -shortest "$fixtures/part-transcode.mp4"
  mv "$fixtures/part-transcode.mp4" "$movie"
fi

probe() {  # "frames duration" of the first video stream
  local frames duration
  frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of default=nw=1:nk=1 "$1" | sed -n 1p)
  duration=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of default=nw=1:nk=1 "$1" | sed -n 1p)
  echo "$frames $duration"
}
sound_duration() {  # duration of the first audio stream, "-" without one
  local d
  d=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of default=nw=1:nk=1 "$1" | sed -n 1p)
  echo "${d:--}"
}
measure() {  # runs the command, prints "wall cpu peak-MiB"
  /usr/bin/time -f '%e %U %S %M' -o time.txt "$@" >/dev/null 2>err.txt || {
    echo "failed: $* : $(head -n 3 err.txt)" >&2
    echo "failed failed failed"
    return
  }
  awk '{ printf "%s %.2f %.1f", $1, $2 + $3, $4 / 1024 }' time.txt
}

read -r src_frames src_duration <<<"$(probe "$movie")"
echo "source: 1920x1080 H.264 + AAC, $src_frames frames, $src_duration s"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
# The writer's settings: 10 Mbit/s, a key frame every 12 frames, no B-frames.
read -r pw pc pm <<<"$(measure "$pelto" transcode "$movie" pelto.mp4)"
read -r fw fc fm <<<"$(measure ffmpeg -nostdin -v error -y -i "$movie" -c:v libx264 -b:v 10M -g 12 -bf 0 \
  -pix_fmt yuv420p -c:a aac -b:a 64k -ar 44100 ffmpeg.mp4)"
printf '%-8s %8s %8s %10s %8s %10s %10s\n' side "wall s" "cpu s" "peak MiB" frames duration "sound s"
for side in pelto ffmpeg; do
  if [[ $side == pelto ]]; then w=$pw c=$pc m=$pm; else w=$fw c=$fc m=$fm; fi
  read -r f d <<<"$(probe "$side.mp4" 2>/dev/null || echo "- -")"
  a=$(sound_duration "$side.mp4" 2>/dev/null || echo -)
  printf '%-8s %8s %8s %10s %8s %10s %10s\n' "$side" "$w" "$c" "$m" "$f" "$d" "$a"
done
awk -v a="$pw" -v b="$fw" 'BEGIN { if (a + 0 > 0) printf "ratio (pelto wall / ffmpeg wall): %.2f\n", a / b }'
read -r f d <<<"$(probe pelto.mp4)"
a=$(sound_duration pelto.mp4)
awk -v f="$f" -v d="$d" -v a="$a" -v sf="$src_frames" -v sd="$src_duration" 'BEGIN {
  ok = (f - sf <= 1 && sf - f <= 1 && (d - sd) * 25 <= 1 && (sd - d) * 25 <= 1 && (a - d) * 25 <= 1 && (d - a) * 25 <= 1)
  printf "pelto result against the source: %s (frames %s vs %s, duration %s vs %s, sound %s s)\n", ok ? "match" : "MISMATCH", f, sf, d, sd, a
}'
