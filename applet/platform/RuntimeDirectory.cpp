/*
 * Resolves the runtime directory from the environment, creates it and checks it before any caller
 * gets its path. socketPath() goes through path(), so every socket path passes the same check.
 */
#include "applet/platform/RuntimeDirectory.h"

#include "applet/platform/ProcessInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Applet {

namespace {

bool makePrivateDirectory(const std::string& dir, Error* error) {
    // EEXIST is accepted so that an existing directory is checked below instead of being refused.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = Error(kFileErrorDomain, errno,
                           {{kErrorDescriptionKey, "Cannot create the runtime directory \u201C" + dir +
                                                       "\u201D: " + std::strerror(errno)}});
        return false;
    }
    struct stat st{};
    // lstat reports a symlink as a link, so S_ISDIR fails for it. Example: mode 0755 & 077 gives
    // 055, so the directory is refused; 0700 gives 0.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        if (error)
            *error = Error(kFileErrorDomain, EACCES,
                           {{kErrorDescriptionKey,
                             "The runtime directory \u201C" + dir + "\u201D is not private to this user."}});
        return false;
    }
    return true;
}

} // namespace

bool RuntimeDirectory::path(std::string& out, Error* error) {
    std::string dir = ProcessInfo::environment("PELTO_APPLET_RUNTIME_DIR");
    if (dir.empty()) {
        std::string base = ProcessInfo::environment("XDG_RUNTIME_DIR");
        // Example: uid 1000 with neither variable set gives /tmp/pelto-applet-1000.
        dir = base.empty() ? "/tmp/pelto-applet-" + std::to_string(getuid()) : base + "/pelto-applet";
    }
    if (!makePrivateDirectory(dir, error))
        return false;
    out = dir;
    return true;
}

bool RuntimeDirectory::socketPath(const std::string& name, std::string& out, Error* error) {
    std::string dir;
    if (!path(dir, error))
        return false;
    // Example: name "monitor" gives <dir>/monitor.sock.
    out = dir + "/" + name + ".sock";
    return true;
}

} // namespace Applet
