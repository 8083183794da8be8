#!/usr/bin/env bash
# Frame-exact random access: fetches 10 frames picked at random (fixed seed)
# from a 1080p movie with `pelto frame F out%d.rgba --index i1,...,i10` and
# with FFMS2 (bench/ffms2-peer.c), per container, and checks each written
# picture against the frame number coded into the movie itself. Both times
# are totals for a cold start: pelto's frame-table scan and FFMS2's indexing
# are part of the price of an exact frame. A benchmark, not a test: run it by
# hand on a quiet machine.
#   bench/movie-seek.sh [path/to/pelto]
#   RUNS=3        best of RUNS per tool and container
#   LENGTH=30     movie length in seconds (one keyframe every 250 frames)
#   FIXTURES=dir  keep the generated movies in dir and reuse them next time
#   ONLY=mkv,avi  run only the named rows
# Every movie shows a picture with moving detail and grain, across which runs
# a band of 12 blocks: block b (from the left) is white when bit b of the
# frame's number is set. Encoding keeps such large flat blocks intact, so the
# number read back from a written picture says which frame it really is.
set -euo pipefail
runs=${RUNS:-3}
length=${LENGTH:-30}
# shellcheck source=bench/movie-bench-setup.sh
source "$(dirname "$0")/movie-bench-setup.sh"

# The peer needs FFMS2's headers; Debian ships them as libffms2-dev.
if ! pkg-config --exists ffms2; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "FFMS2 is missing: apt-get install libffms2-dev" >&2
    exit 1
  fi
  echo "installing libffms2-dev ..."
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q libffms2-dev >apt.txt 2>&1; then
    apt-get update -q >>apt.txt 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q libffms2-dev >>apt.txt 2>&1 || { cat apt.txt >&2; exit 1; }
  fi
fi
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -o ffms2-peer "$root/bench/ffms2-peer.c" $(pkg-config --cflags --libs ffms2)
peer="$work/ffms2-peer"

# graph RATE [RETIME]: the filter graph of an index-coded 1080p movie.
graph() {
  local rate=$1 retime=${2:-}
  local picture="testsrc2=s=1920x1080:r=$rate:d=$length,noise=alls=14:allf=t"
  local band="color=c=black:s=12x1:r=$rate:d=$length,format=gray,geq=lum='255*mod(floor(N/pow(2,X)),2)'"
  band+=",scale=1920:216:flags=neighbor"
  echo "${picture}[bg];${band}[band];[bg][band]overlay=0:432:shortest=1,format=yuv420p$retime"
}
h264=(-c:v libx264 -preset medium -b:v 9M -maxrate 12M -bufsize 18M -bf 3 -g 250 -keyint_min 250 -sc_threshold 0)
mpeg2=(-c:v mpeg2video -b:v 12M -maxrate 15M -bufsize 9M -bf 2 -g 250 -sc_threshold 1000000000)

# make NAME ARGS...: the movie NAME in the fixture folder, made once.
make_movie() {
  local name=$1
  shift
  [[ -s "$fixtures/$name" ]] && return 0
  echo "making $name ..." >&2
  local part="$fixtures/part-$name"
  if ! ffmpeg -nostdin -v error -y "$@" "$part"; then
    echo "could not make $name" >&2
    exit 1
  fi
  mv "$part" "$fixtures/$name"
}

# Each row: label, file, nominal frame count.
rows=()
add_row() { rows+=("$1|$2|$3"); }
selected() { [[ -z "${ONLY:-}" ]] || [[ ",$ONLY," == *",$1,"* ]]; }

half=$((length * 25 / 2))
if selected mp4; then
  make_movie h264.mp4 -filter_complex "$(graph 25)" "${h264[@]}"
  add_row mp4 h264.mp4 $((length * 25))
fi
if selected mkv; then
  make_movie h264.mp4 -filter_complex "$(graph 25)" "${h264[@]}"
  make_movie h264.mkv -i "$fixtures/h264.mp4" -c copy
  add_row mkv h264.mkv $((length * 25))
fi
if selected mpg; then
  make_movie mpeg2.mpg -filter_complex "$(graph 25)" "${mpeg2[@]}" -flags +cgop -f mpeg
  add_row "mpg (MPEG-PS)" mpeg2.mpg $((length * 25))
fi
if selected ts; then
  # Without +cgop the encoder makes open GOPs: the B-frames after each
  # keyframe refer to the GOP before it.
  make_movie mpeg2.ts -filter_complex "$(graph 25)" "${mpeg2[@]}" -f mpegts
  add_row "ts (open GOP)" mpeg2.ts $((length * 25))
fi
if selected webm; then
  make_movie vp9.webm -filter_complex "$(graph 25)" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 \
    -b:v 9M -g 250 -keyint_min 250
  add_row "webm (VP9)" vp9.webm $((length * 25))
fi
if selected avi; then
  make_movie mpeg4.avi -filter_complex "$(graph 25)" -c:v mpeg4 -b:v 12M -bf 2 -g 250 -sc_threshold 1000000000
  add_row "avi (MPEG-4)" mpeg4.avi $((length * 25))
fi
if selected vfr; then
  # The first half at 25 fps, the second at 12.5 fps.
  make_movie vfr.mkv -filter_complex "$(graph 25 ",setpts='if(lt(N,$half),N*0.04,$half*0.04+(N-$half)*0.08)/TB'")" \
    -fps_mode vfr "${h264[@]}"
  add_row "mkv (variable rate)" vfr.mkv $((length * 25))
fi
if selected ntsc; then
  make_movie ntsc.mp4 -filter_complex "$(graph 30000/1001)" "${h264[@]}"
  add_row "mp4 (29.97 fps)" ntsc.mp4 $((length * 30000 / 1001))
fi

# picks COUNT: 10 distinct frame numbers below COUNT, the same every run.
picks() {
  python3 -c "import random,sys; n=int(sys.argv[1]); print(','.join(map(str, sorted(random.Random(20261214).sample(range(n), 10)))))" "$1"
}

# exact DIR LIST: how many of the frames in LIST were written to
# DIR/out<N>.rgba as 1920x1080 RGBA pictures carrying the number N.
exact() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
folder, wanted = sys.argv[1], [int(n) for n in sys.argv[2].split(",")]
width, height = 1920, 1080
good = 0
for n in wanted:
    path = os.path.join(folder, "out%d.rgba" % n)
    if not os.path.exists(path) or os.path.getsize(path) != width * height * 4:
        continue
    with open(path, "rb") as f:
        f.seek((height // 2) * width * 4)
        row = f.read(width * 4)
    coded = 0
    for b in range(12):
        x = int((b + 0.5) * width / 12)
        luma = sum(row[4 * x:4 * x + 3]) / 3
        if luma > 160:
            coded |= 1 << b
        elif luma >= 96:
            coded = -1
            break
    if coded == n:
        good += 1
    else:
        print("  frame %d: %s shows %d" % (n, os.path.basename(path), coded), file=sys.stderr)
print(good)
EOF
}

# wall COMMAND...: wall-clock seconds of one run (output and errors in
# err.txt), or "failed".
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>err.txt || { echo failed; return; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

# timed_fetch TOOL FILE LIST: "BEST GOOD INDEXING": the best wall-clock
# seconds of $runs cold fetches, the fewest exact frames over the runs and,
# for FFMS2, its shortest indexing time as it reports it; "failed" when a
# run fails.
timed_fetch() {
  local tool=$1 file=$2 list=$3 best="" worst=10 indexing=-
  for ((i = 0; i < runs; i++)); do
    rm -rf out && mkdir out
    local t good
    if [[ $tool == pelto ]]; then
      t=$(wall "$pelto" frame "$file" out/out%d.rgba --index "$list")
    else
      t=$(wall "$peer" "$file" out/out%d.rgba "$list")
    fi
    if [[ $t == failed ]]; then echo failed; return; fi
    if [[ -z "$best" ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    good=$(exact out "$list")
    ((good < worst)) && worst=$good
    if [[ $tool == ffms2 ]]; then
      local x
      x=$(sed -n 's/.*indexing \([0-9.]*\) s.*/\1/p' err.txt)
      if [[ -n "$x" ]] && { [[ $indexing == - ]] || awk -v t="$x" -v b="$indexing" 'BEGIN { exit !(t < b) }'; }; then
        indexing=$x
      fi
    fi
  done
  echo "$best $worst $indexing"
}

fmt() { [[ $1 == failed || $1 == - ]] && echo "$1" || printf '%.3f' "$1"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $runs"
echo "ratio = pelto s / ffms2 s (below 1: pelto is faster); exact = frames that show their own number"
echo "frame 0 = one run of pelto frame --index 0 (open, frame table, first picture); index = FFMS2's indexing"
printf '%-20s %6s %9s %9s %6s %6s %6s %9s %9s\n' container frames "pelto s" "ffms2 s" ratio pelto ffms2 \
  "frame 0 s" "index s"
for row in "${rows[@]}"; do
  IFS='|' read -r label name nominal <<<"$row"
  file="$fixtures/$name"
  # The coded count, in case the container holds fewer frames than asked.
  count=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$file" | sed -n 1p | tr -dc 0-9)
  ((count > nominal)) && count=$nominal
  list=$(picks "$count")
  read -r ps pgood _ <<<"$(timed_fetch pelto "$file" "$list")"
  if [[ $ps == failed ]]; then echo "pelto failed on $name: $(head -n 3 err.txt)" >&2; fi
  rm -rf out && mkdir out
  p0=$(wall "$pelto" frame "$file" out/out%d.rgba --index 0)
  read -r fs fgood findex <<<"$(timed_fetch ffms2 "$file" "$list")"
  if [[ $fs == failed ]]; then echo "ffms2 failed on $name: $(head -n 3 err.txt)" >&2; fi
  ratio="-"
  if [[ $ps != failed && $fs != failed ]]; then ratio=$(awk -v a="$ps" -v b="$fs" 'BEGIN { printf "%.2f", a / b }'); fi
  printf '%-20s %6s %9s %9s %6s %6s %6s %9s %9s\n' "$label" "$count" "$(fmt "$ps")" "$(fmt "$fs")" "$ratio" \
    "${pgood:-0}/10" "${fgood:-0}/10" "$(fmt "$p0")" "$(fmt "${findex:--}")"
done
