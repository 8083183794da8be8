#pragma once

// The print entries of the process log: each goes to the log of this
// module's started foundation (Kolm::out()).
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// The process log's print operations; they do nothing while this module is
// not started.
KOLM_API void printError(const String& msg);
KOLM_API void printError(const wchar_t* msg);
KOLM_API void printError(const String& where, const String& msg);
KOLM_API void printError(const String& where, int line, const String& msg);
KOLM_API void printError(const Error& error, const String& extra = String());
KOLM_API void printError(const String& where, const Error& error, const String& extra = String());
KOLM_API void printError(const String& where, int line, const Error& error, const String& extra = String());

KOLM_API void printWarning(const String& msg);
KOLM_API void printWarning(const wchar_t* msg);
KOLM_API void printWarning(const String& where, const String& msg);
KOLM_API void printWarning(const String& where, int line, const String& msg);
KOLM_API void printWarning(const Error& error, const String& extra = String());
KOLM_API void printWarning(const String& where, const Error& error, const String& extra = String());
KOLM_API void printWarning(const String& where, int line, const Error& error, const String& extra = String());

KOLM_API void printInfo(const String& msg);
KOLM_API void printInfo(const String& where, const String& msg);
KOLM_API void printInfo(const String& where, int line, const String& msg);

KOLM_API void printDebug(int level, const String& msg);
KOLM_API void printDebug(int level, const String& where, const String& msg);
KOLM_API void printDebug(int level, const String& where, int line, const String& msg);

}  // namespace Kolm
