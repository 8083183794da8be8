#!/usr/bin/env bash
# The installed Python package imports in Debian's python3 from the prefix's
# site directory, finds the installed library (not the build tree's) and
# reads a movie.
# Usage: python.sh PREFIX WORK
set -euo pipefail
prefix=$1 work=$2
site=$(echo "$prefix"/lib/python3*/dist-packages)
[ -f "$site/pelto/__init__.py" ] || { echo "no pelto package under $prefix/lib"; exit 1; }
loaded=$(ldd "$site"/pelto/_pelto*.so | awk '/libpelto\.so\.1/ { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/libpelto.so.1")" ] ||
  { echo "the extension does not load the installed libpelto:"; ldd "$site"/pelto/_pelto*.so; exit 1; }
PYTHONPATH="$site" /usr/bin/python3 - "$site" "$work/media/clip.mp4" <<'PY'
import sys
import pelto
assert pelto.__file__.startswith(sys.argv[1]), pelto.__file__
with pelto.open(sys.argv[2]) as movie:
    assert len(movie) == 50 and movie[49].shape == (240, 320, 3), (len(movie), movie[49].shape)
print("pelto imported from", pelto.__file__)
PY
