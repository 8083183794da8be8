/*
 * Collects "-Key value" pairs from the command line once, when the shared instance is first used;
 * registered defaults can be added later. Every lookup takes mutex_ and prefers arguments over
 * registered values.
 */
#include "applet/platform/UserDefaults.h"

#include "applet/platform/ProcessInfo.h"

namespace Applet {

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults;
    return defaults;
}

UserDefaults::UserDefaults() {
    const auto& args = ProcessInfo::arguments();
    // Example: "-Verbose YES" stores "YES" under Verbose and skips both words. A final "-Key" with
    // no value after it is ignored, because i + 1 must still be in range. Words that do not start
    // with a dash, and "--", are skipped one at a time.
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
            arguments_[args[i].substr(1)] = PropertyList::string(args[i + 1]);
            ++i;
        }
}

const PropertyList* UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = arguments_.find(key); it != arguments_.end())
        return &it->second;
    if (auto it = registered_.find(key); it != registered_.end())
        return &it->second;
    return nullptr;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    const PropertyList* value = objectForKey(key);
    return value && value->boolValue();
}

void UserDefaults::registerDefaults(const std::map<std::string, PropertyList>& defaults) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering a key again replaces its earlier value.
    for (const auto& [key, value] : defaults)
        registered_[key] = value;
}

} // namespace Applet
