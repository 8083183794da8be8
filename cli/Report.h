#pragma once

#include "foundation/base/Error.h"

namespace PeltoCli {

// How the host tells a person about a failure: one "pelto: <message>
// (code N)" on standard error.
class Report {
public:
    static void failure(const Kolm::Error& error);
    static void usage(const char* problem);
    static void help(bool toStdout);
};

}  // namespace PeltoCli
