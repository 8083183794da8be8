#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/interface/IFrameInfo.h"

namespace PeltoCli {

// Raw bytes to a file or to standard output ("-"), gathered into large
// writes: a movie's frames go out one after another with no header.
class RawOutput {
public:
    explicit RawOutput(const std::string& target);
    ~RawOutput();
    RawOutput(const RawOutput&) = delete;
    RawOutput& operator=(const RawOutput&) = delete;

    void put(const uint8_t* data, size_t size);
    // The rows of one plane, `rowBytes` of each, without the padding between
    // them; a plane stored without padding goes out in one piece.
    void putPlane(const uint8_t* data, int stride, size_t rowBytes, int rows);
    // Writes what is gathered and, for a file, closes it; errors are thrown
    // (the destructor drops them).
    void finish();

    unsigned long long written() const { return m_written; }

private:
    void xFlush();
    void xWrite(const uint8_t* data, size_t size);

    std::string m_name;
    int m_fd = -1;
    bool m_ownsFd = false;
    std::vector<uint8_t> m_buffer;
    size_t m_used = 0;
    unsigned long long m_written = 0;
};

}  // namespace PeltoCli
