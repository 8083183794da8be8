#pragma once

// What a library must leave as its host set it: the environment, the limit
// on open descriptors and the C library's locale. A snapshot before and one
// after a call, and the differences between them in words.

#include <sys/resource.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

struct ProcessState {
    std::vector<std::string> environment;  // sorted "NAME=value" entries
    rlimit files{};
    std::string locale;  // all categories, as setlocale names them together

    static ProcessState now() {
        ProcessState state;
        for (char** entry = environ; entry && *entry; ++entry) state.environment.emplace_back(*entry);
        std::sort(state.environment.begin(), state.environment.end());
        if (getrlimit(RLIMIT_NOFILE, &state.files) != 0) throw std::runtime_error("getrlimit failed");
        const char* name = std::setlocale(LC_ALL, nullptr);
        state.locale = name ? name : "";
        return state;
    }
};

// Empty when nothing changed; otherwise one line per change.
inline std::string changesBetween(const ProcessState& before, const ProcessState& after) {
    std::string changes;
    std::vector<std::string> gone, added;
    std::set_difference(before.environment.begin(), before.environment.end(), after.environment.begin(),
                        after.environment.end(), std::back_inserter(gone));
    std::set_difference(after.environment.begin(), after.environment.end(), before.environment.begin(),
                        before.environment.end(), std::back_inserter(added));
    for (const std::string& entry : gone) changes += "environment lost " + entry + "\n";
    for (const std::string& entry : added) changes += "environment gained " + entry + "\n";
    if (before.files.rlim_cur != after.files.rlim_cur || before.files.rlim_max != after.files.rlim_max)
        changes += "descriptor limit " + std::to_string(before.files.rlim_cur) + "/" +
                   std::to_string(before.files.rlim_max) + " became " + std::to_string(after.files.rlim_cur) + "/" +
                   std::to_string(after.files.rlim_max) + "\n";
    if (before.locale != after.locale) changes += "locale " + before.locale + " became " + after.locale + "\n";
    return changes;
}

// Lowers this process's soft descriptor limit for the life of the object, so
// that a library raising it behind the host's back can be seen.
class LoweredDescriptorLimit {
public:
    LoweredDescriptorLimit() {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) throw std::runtime_error("getrlimit failed");
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_max, 256);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    rlimit m_saved{};
};

}  // namespace TestSupport
