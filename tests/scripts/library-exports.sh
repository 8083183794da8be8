#!/usr/bin/env bash
# The library's dynamic interface: its soname, the unmangled entries a host
# binds by name, and nothing of the libraries it is built on exported as its
# own. Usage: library-exports.sh path/to/libpelto.so
set -euo pipefail
lib="$1"
fail=0

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libpelto.so.1" ]; then
  echo "soname is '$soname', expected libpelto.so.1"; fail=1
fi

raw=$(nm -D --defined-only "$lib" | awk '{print $3}')
for entry in queryPeltoInterface kolmModuleInternalsVer kolmModuleInternalsFree kolmDbgReport; do
  if ! grep -qx "$entry" <<<"$raw"; then
    echo "unmangled entry '$entry' is not exported"; fail=1
  fi
done

# Everything exported must be the library's own: its namespaces, the
# statistics front PerfStat (a class outside them), the C entries, or the
# standard library's template instances that its interface instantiates.
strays=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- |
  grep -vE '^(Kolm::|Pelto::|AL::|PerfStat::|(virtual|non-virtual) thunk to (Kolm::|Pelto::|AL::)|__odr_asan\.|__bss_start$|_edata$|_end$|(vtable|typeinfo|typeinfo name|VTT|construction vtable) for (Kolm::|Pelto::|AL::)|([A-Za-z_*&]+ )*std::|([A-Za-z_*&]+ )*__gnu_cxx::|(vtable|typeinfo|typeinfo name) for std::|guard variable for |queryPeltoInterface|kolm[A-Z])' || true)
if [ -n "$strays" ]; then
  echo "exported symbols that are not the library's own:"; echo "$strays" | head -40; fail=1
fi

# The libraries underneath keep their symbols to themselves.
leaks=$(grep -E '^(av_|avcodec_|avformat_|avio_|sws_|swr_|Magick|Acquire|Destroy|al[A-Z]|alc[A-Z]|jpeg_|png_|WebP|XML_|SSL_|EVP_)' <<<"$raw" || true)
if [ -n "$leaks" ]; then
  echo "symbols of underlying libraries exported as the library's own:"; echo "$leaks" | head -20; fail=1
fi

if [ "$fail" = 0 ]; then echo "library interface ok: $(wc -l <<<"$raw") symbols"; fi
exit "$fail"
