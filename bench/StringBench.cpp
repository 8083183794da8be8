// Speed and allocation goals of the string: short texts never allocate,
// copies and pieces of long texts share instead of copying, appending grows
// geometrically, a(...) allocates once, search and replace stay linear.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/base/String.h"

using namespace Kolm;

namespace {

// Every shared buffer is one operator new; counting them counts allocations
// of the string's storage object.
long gl_nNewCalls = 0;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class F>
void measure(const char* what, long rounds, F f) {
    long before = gl_nNewCalls;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) f(i);
    double s = seconds(start);
    std::printf("%-44s %10.1f ns/op %10.3f allocations/op\n", what, s * 1e9 / rounds,
                static_cast<double>(gl_nNewCalls - before) / rounds);
}

}  // namespace

void* operator new(std::size_t n) {
    ++gl_nNewCalls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    const String shortText(std::string(63, 's'));
    const String longText(std::string(100000, 'l'));
    long sink = 0;  // printed at the end so nothing is optimised away

    measure("copy 63-byte text (goal: 0 allocations)", 2000000, [&](long) {
        String c = shortText;
        sink += c.byteSize();
    });
    measure("copy 100 kB text (goal: 0 allocations)", 2000000, [&](long) {
        String c = longText;
        sink += c.byteSize();
    });
    measure("mid() of 100 kB text (goal: 0 allocations)", 2000000, [&](long i) {
        String piece = longText.mid(static_cast<int>(i % 1000), 5000);
        sink += piece.byteSize();
    });
    measure("append 1 char, 1M times (goal: 1 buffer)", 1, [&](long) {
        String s;
        for (int k = 0; k < 1000000; ++k) s += 'x';
        sink += s.byteSize();
    });
    measure("a(int) + a(double) into a pattern", 500000, [&](long i) {
        String m = String("frame %1 at %2 s").a(static_cast<int>(i), "d").a(i * 0.04, ".3f");
        sink += m.byteSize();
    });
    String hay(std::string(1000000, 'a') + "needle");
    measure("indexOf in 1 MB (rolling hash)", 20, [&](long) {
        sink += hay.indexOf(String("aaab")).found() ? 1 : 0;
    });
    std::string parts;
    for (int k = 0; k < 100000; ++k) parts += "word,";
    const String csv(parts);
    measure("replace ',' by ';;' in 500 kB", 20, [&](long) {
        String r = csv;
        r.replace(String(","), String(";;"), true);
        sink += r.byteSize();
    });
    measure("split 500 kB on ','", 20, [&](long) {
        sink += static_cast<int>(csv.split(Char(',')).size());
    });
    std::printf("(checksum %ld)\n", sink);
    return 0;
}
