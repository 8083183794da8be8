#!/usr/bin/env bash
# The damaged-media corpus at full size: thousands of seeded damaged inputs
# (tests/corpus/damaged_media.py makes and judges them) through every command
# of the built pelto, printing the failures with the command that repeats
# each, and the count per command and outcome. The suite runs a small slice
# of the same corpus; this is the run to make before trusting a change to
# the readers. Not a test: it takes a long while, run it by hand.
#   bench/damaged-corpus.sh [--seed N] [--count N] [--jobs N] [path/to/pelto]
#   WORK=dir   keep sources, inputs and failed inputs in dir (default: a
#              folder under the temporary directory, kept for the next run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=1
count=3000
jobs=$(nproc)
pelto="$root/build/plain/cli/pelto"
while (($#)); do
  case $1 in
    --seed) seed=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -*) echo "usage: bench/damaged-corpus.sh [--seed N] [--count N] [--jobs N] [path/to/pelto]" >&2; exit 2 ;;
    *) pelto=$1; shift ;;
  esac
done
work=${WORK:-${TMPDIR:-/tmp}/pelto-damaged-corpus}
extra=()
for dir in "$root/../shared/media/damaged" "$root/../../shared/media/damaged"; do
  if [[ -d $dir ]]; then extra=(--extra "$dir"); break; fi
done
# The silent OpenAL driver: play's sound goes nowhere, as in the suite.
export ALSOFT_DRIVERS=${ALSOFT_DRIVERS:-null}
exec /usr/bin/python3 "$root/tests/corpus/damaged_media.py" --pelto "$pelto" --work "$work" \
  --seed "$seed" --count "$count" --jobs "$jobs" --quiet "${extra[@]}"
