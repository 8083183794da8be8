#pragma once

// The library is built with hidden visibility; only what carries one of these
// marks is part of libpelto's interface. Every Kolm and Pelto class a host may
// use is marked, and so are the unmangled kolm*/query* entries.
#define KOLM_API __attribute__((visibility("default")))
#define PELTO_API __attribute__((visibility("default")))
#define KOLM_EXPORT_C extern "C" __attribute__((visibility("default")))
