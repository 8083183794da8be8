# Shared start of the movie benchmarks (sourced, not run): finds or builds
# `pelto` (first argument, else the plain build), makes a scratch directory
# that goes away at exit, and the fixture directory (FIXTURES, else the
# scratch one), then works in the scratch directory.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pelto=${1:-}
if [[ -z "$pelto" ]]; then
  build=$("$root/scripts/build" | tail -n 1)
  pelto="$build/cli/pelto"
fi
pelto=$(realpath "$pelto")
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
fixtures=${FIXTURES:-$work}
mkdir -p "$fixtures"
fixtures=$(realpath "$fixtures")
cd "$work"
export ALSOFT_DRIVERS=${ALSOFT_DRIVERS:-null}
