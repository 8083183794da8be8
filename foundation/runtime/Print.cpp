/*
 * Forwards every print call to the log of this module's Internals. Each call looks the pointer up
 * again, so a print made while the module is not started is dropped silently instead of throwing
 * errObjectIsClosed as Kolm::out() does. Overloads map one to one onto the log's operations of the
 * same shape.
 */
#include "foundation/runtime/Print.h"

#include "foundation/runtime/Kolm.h"

namespace Kolm {

namespace {

// The log of this module's Internals, or null while the module is not
// started; the print functions then do nothing.
OutLog* processLog() { return Internals::internals ? &Internals::internals->out : nullptr; }

}  // namespace

// Error overloads: text alone, with a place, or with a place and line; an Error value carries its
// own text, and `extra` is passed along, empty by default.
void printError(const String& msg) { if (OutLog* log = processLog()) log->printError(msg); }
// The wide-character text is handed to the log unconverted.
void printError(const wchar_t* msg) { if (OutLog* log = processLog()) log->printError(msg); }
void printError(const String& where, const String& msg) { if (OutLog* log = processLog()) log->printError(where, msg); }
void printError(const String& where, int line, const String& msg) {
    if (OutLog* log = processLog()) log->printError(where, line, msg);
}
void printError(const Error& error, const String& extra) { if (OutLog* log = processLog()) log->printError(error, extra); }
void printError(const String& where, const Error& error, const String& extra) {
    if (OutLog* log = processLog()) log->printError(where, error, extra);
}
void printError(const String& where, int line, const Error& error, const String& extra) {
    if (OutLog* log = processLog()) log->printError(where, line, error, extra);
}

// Warning overloads mirror the error ones argument for argument.
void printWarning(const String& msg) { if (OutLog* log = processLog()) log->printWarning(msg); }
void printWarning(const wchar_t* msg) { if (OutLog* log = processLog()) log->printWarning(msg); }
void printWarning(const String& where, const String& msg) {
    if (OutLog* log = processLog()) log->printWarning(where, msg);
}
void printWarning(const String& where, int line, const String& msg) {
    if (OutLog* log = processLog()) log->printWarning(where, line, msg);
}
void printWarning(const Error& error, const String& extra) {
    if (OutLog* log = processLog()) log->printWarning(error, extra);
}
void printWarning(const String& where, const Error& error, const String& extra) {
    if (OutLog* log = processLog()) log->printWarning(where, error, extra);
}
void printWarning(const String& where, int line, const Error& error, const String& extra) {
    if (OutLog* log = processLog()) log->printWarning(where, line, error, extra);
}

// Info has no Error forms; only text with an optional place and line.
void printInfo(const String& msg) { if (OutLog* log = processLog()) log->printInfo(msg); }
void printInfo(const String& where, const String& msg) { if (OutLog* log = processLog()) log->printInfo(where, msg); }
void printInfo(const String& where, int line, const String& msg) {
    if (OutLog* log = processLog()) log->printInfo(where, line, msg);
}

// The level is passed unchanged to the log, which decides whether the message is shown.
void printDebug(int level, const String& msg) { if (OutLog* log = processLog()) log->printDebug(level, msg); }
void printDebug(int level, const String& where, const String& msg) {
    if (OutLog* log = processLog()) log->printDebug(level, where, msg);
}
void printDebug(int level, const String& where, int line, const String& msg) {
    if (OutLog* log = processLog()) log->printDebug(level, where, line, msg);
}

}  // namespace Kolm
