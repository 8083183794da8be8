#!/usr/bin/env bash
# pelto.pc as pkg-config reads it from the installed prefix: version, flags,
# and for --static every library that libpelto.so itself needs (the NEEDED
# entries readelf shows), so a static link is not left short.
# Usage: pkgconfig.sh PREFIX VERSION
set -euo pipefail
prefix=$(cd "$1" && pwd) version=$2
pc=$(find "$prefix" -name pelto.pc | head -1)
[ -n "$pc" ] || { echo "no pelto.pc under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
lib=$(find "$prefix" -name 'libpelto.so.1' | head -1)
libdir=$(dirname "$lib")
fail=0
check() { if [ "$2" != "$3" ]; then echo "$1: '$2', expected '$3'"; fail=1; fi; }

pkg-config --validate pelto
check "version" "$(pkg-config --modversion pelto)" "$version"
# The installed headers need nothing of what the library is built on: a host
# gets pelto's include directory and no other compile flag.
check "cflags" "$(echo $(pkg-config --cflags pelto))" "-I$prefix/include/pelto"
check "static cflags" "$(echo $(pkg-config --static --cflags pelto))" "-I$prefix/include/pelto"
check "libs" "$(echo $(pkg-config --libs pelto))" "-L$libdir -lpelto"
check "libdir" "$(pkg-config --variable=libdir pelto)" "$libdir"
[ -L "$libdir/libpelto.so" ] && [ "$(readlink "$libdir/libpelto.so")" = libpelto.so.1 ] ||
  { echo "libpelto.so is not a link to libpelto.so.1"; fail=1; }

static=" $(pkg-config --static --libs pelto) "
for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  name=${needed%%.so*}; name=${name#lib}
  case $name in
    c | m | stdc++ | gcc_s | pthread | dl | rt | asan | ubsan | tsan | ld-linux-x86-64) continue ;;
  esac
  if [[ $static != *" -l$name "* ]]; then
    echo "libpelto.so needs $needed, but 'pkg-config --static --libs pelto' does not name -l$name"; fail=1
  fi
done
# The dynamic link names libpelto alone: what it is built on stays private.
for private in avformat MagickCore openal expat; do
  if pkg-config --libs pelto | grep -q "$private"; then echo "--libs names $private"; fail=1; fi
done
[ "$fail" = 0 ] && echo "pelto.pc ok; --static: $static"
exit "$fail"
