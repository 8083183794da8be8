/*
 * Draws a one-line progress report on standard error, rewritten in place with a carriage return
 * and erase-to-end-of-line, at most once per 100 ms. finish() erases the line, and after finish()
 * nothing more is drawn; the destructor calls it too, which is harmless when it already ran.
 */
#include "cli/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace PeltoCli {

Progress::Progress(const char* what, int64_t total)
    : m_what(what), m_total(total), m_shown(isatty(STDERR_FILENO) == 1), m_next(std::chrono::steady_clock::now()) {}

Progress::~Progress() { finish(); }

void Progress::finish() {
    if (m_drawn) std::fprintf(stderr, "\r\033[K");
    m_drawn = false;
    m_shown = false;
}

void Progress::step(int64_t done) {
    if (!m_shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next) return;
    m_next = now + std::chrono::milliseconds(100);
    // With total 200 and done 50 the line reads "what: 50/200 (25%)"; a total of 0 or less shows
    // the bare count and never divides.
    if (m_total > 0)
        std::fprintf(stderr, "\r%s: %lld/%lld (%d%%)\033[K", m_what.c_str(), (long long)done, (long long)m_total,
                     int(done * 100 / m_total));
    else
        std::fprintf(stderr, "\r%s: %lld\033[K", m_what.c_str(), (long long)done);
    m_drawn = true;
}

void Progress::show(const std::string& text) {
    if (!m_shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next) return;
    m_next = now + std::chrono::milliseconds(100);
    std::fprintf(stderr, "\r%s: %s\033[K", m_what.c_str(), text.c_str());
    m_drawn = true;
}

}  // namespace PeltoCli
