#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace PeltoCli {

// "what: n/total" on standard error, rewritten in place a few times a second,
// for work that takes a while; nothing at all when standard error is not a
// terminal (a log or a pipe gets only the final lines). The line is cleared
// when the object goes.
class Progress {
public:
    Progress(const char* what, int64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void step(int64_t done);
    // A free-form state ("what: text") in place of the count.
    void show(const std::string& text);
    // Clears the line now, before a final line of the caller's.
    void finish();

private:
    std::string m_what;
    int64_t m_total;
    bool m_shown;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_next;
};

}  // namespace PeltoCli
