#pragma once

#include "applet/platform/Error.h"

#include <string>

namespace Applet {

// The user's private directory for the sockets and logs of running applets:
// $PELTO_APPLET_RUNTIME_DIR when set, else "pelto-applet" inside
// $XDG_RUNTIME_DIR, else /tmp/pelto-applet-<uid>. It is created mode 0700 and
// refused when it is a link, belongs to someone else or others may enter it,
// since anyone who could put a socket there could pose as a monitor.
class RuntimeDirectory {
public:
    static bool path(std::string& out, Error* error);
    // The place of a named socket inside the directory.
    static bool socketPath(const std::string& name, std::string& out, Error* error);
};

} // namespace Applet
