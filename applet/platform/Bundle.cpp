/*
 * Locates the application bundle and reads its Info.plist. main() derives the bundle from the
 * executable: one inside Contents/MacOS makes the bundle the directory holding Contents, otherwise
 * the executable's own directory is used. The constructor trims trailing slashes and keeps an
 * empty dictionary when Info.plist is missing or not a dictionary, so lookups always have a
 * dictionary to search. The executable's file is CFBundleExecutable, or the bundle's name without
 * its extension.
 */
#include "applet/platform/Bundle.h"

#include "applet/platform/ProcessInfo.h"

#include <dirent.h>

#include <memory>

namespace Applet {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// "/x/App.app/" gives "App.app"; "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    auto slash = p.find_last_of('/');
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::string deletingPathExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    // A dot at index 0 keeps names such as ".profile" whole; "App.app" gives "App".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

Bundle::Bundle(std::string path) : path_(std::move(path)) {
    while (path_.size() > 1 && path_.back() == '/')
        path_.pop_back();
    auto info = PropertyList::readFile(path_ + "/Contents/Info.plist");
    info_ = info && info->isDictionary() ? std::move(*info) : PropertyList::dictionary();
}

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        std::string dir = parentOf(ProcessInfo::executablePath());
        // /Apps/Tool.app/Contents/MacOS/tool gives the bundle /Apps/Tool.app.
        if (lastPathComponent(dir) == "MacOS" && lastPathComponent(parentOf(dir)) == "Contents")
            return Bundle(parentOf(parentOf(dir)));
        return Bundle(dir);
    }();
    return bundle;
}

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> found;
    // The unique_ptr closes the directory on every return.
    std::unique_ptr<DIR, DirCloser> dir(opendir((path_ + "/Contents/Resources").c_str()));
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        // The size check excludes a bare ".lproj"; "en.lproj" gives "en".
        if (name.size() > 6 && name.ends_with(".lproj"))
            found.push_back(name.substr(0, name.size() - 6));
    }
    return found;
}

std::string Bundle::executablePath() const {
    const PropertyList* name = info_.find("CFBundleExecutable");
    // With no usable key, the bundle /x/Tool.app gives /x/Tool.app/Contents/MacOS/Tool.
    std::string file = name && name->isString() && !name->text().empty()
                           ? name->text()
                           : deletingPathExtension(lastPathComponent(path_));
    return path_ + "/Contents/MacOS/" + file;
}

} // namespace Applet
