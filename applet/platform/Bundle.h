#pragma once

#include "applet/platform/PropertyList.h"

#include <string>
#include <vector>

namespace Applet {

// An application bundle: "Name.app/Contents/" with "Info.plist", the
// executable in "MacOS/" and localizations as "Resources/<lang>.lproj".
class Bundle {
public:
    explicit Bundle(std::string path);

    // The bundle of the running executable: three levels above it when it
    // lives in "<bundle>/Contents/MacOS/", else the executable's directory.
    static const Bundle& main();

    const std::string& path() const { return path_; }
    // Info.plist as a dictionary; empty when missing or unreadable.
    const PropertyList& infoDictionary() const { return info_; }
    std::vector<std::string> localizations() const;
    // Contents/MacOS/<CFBundleExecutable>, or the bundle's name without
    // ".app" when Info.plist does not say.
    std::string executablePath() const;

private:
    std::string path_;
    PropertyList info_;
};

// Path helpers in the platform's own terms.
std::string lastPathComponent(const std::string& path);
std::string deletingPathExtension(const std::string& name);

} // namespace Applet
