#pragma once

#include "applet/platform/PropertyList.h"

#include <map>
#include <mutex>
#include <string>

namespace Applet {

// Settings looked up first among the process arguments ("-Key value"), then
// among registered defaults. Nothing is stored on disk.
class UserDefaults {
public:
    static UserDefaults& standard();

    bool boolForKey(const std::string& key) const;
    // The value given for key, or null.
    const PropertyList* objectForKey(const std::string& key) const;
    void registerDefaults(const std::map<std::string, PropertyList>& defaults);

private:
    UserDefaults();

    mutable std::mutex mutex_;
    std::map<std::string, PropertyList> arguments_;
    std::map<std::string, PropertyList> registered_;
};

} // namespace Applet
