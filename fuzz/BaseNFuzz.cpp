// Importing arbitrary text in every base: it must either throw a Kolm::Error
// or return bytes that export and import back to themselves, never read past
// the text or write past the capacity it was given.
// fuzz-layer: base
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/base/BinExport.h"
#include "foundation/base/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    // First byte: the base; second: how much room the output gets.
    const auto base = static_cast<Kolm::BinBase>(data[0] % 6);  // 5: unknown
    const int text = static_cast<int>(size - 2);
    const int capacity = data[1] == 0xFF ? text : (data[1] * text) / 255;
    // Exactly sized copies, so ASan sees any access outside either of them.
    std::vector<char> input(data + 2, data + size);
    std::vector<unsigned char> out(static_cast<size_t>(capacity));
    int n = 0;
    try {
        n = Kolm::binImport(base, out.data(), capacity, input.data(), text);
    } catch (const Kolm::Error&) {
        return 0;
    }
    if (n < 0 || n > capacity) std::abort();

    const int needed = Kolm::binExportNeededLen(base, n);
    std::vector<char> again(static_cast<size_t>(needed));
    const int chars = Kolm::binExport(base, again.data(), needed, out.data(), n);
    if (chars > needed) std::abort();
    std::vector<unsigned char> back(static_cast<size_t>(n));
    if (Kolm::binImport(base, back.data(), n, again.data(), chars) != n) std::abort();
    if (n && std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) std::abort();
    return 0;
}
