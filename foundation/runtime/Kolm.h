#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/log/OutLog.h"
#include "foundation/threads/SyncEvent.h"

namespace Kolm {

class SignalThread;
class String;

// A piece of the process-wide state that a layer above this one defines
// (the network layer's address cache): Internals owns it and deletes it
// with itself, without knowing its type.
class KOLM_API InternalsPart {
public:
    virtual ~InternalsPart() = default;
};

// Process-wide state of the foundation library. Every module (shared library
// or program) that carries the foundation keeps a pointer to it, and all
// modules of a process share the object made by the first loaded module that
// exports kolmModuleInternalsVer. Subsystems that arrive later (the log, the
// term and hang-up events, the name cache, the signal thread, the TLS context)
// take their places here.
class KOLM_API Internals {
public:
    // init calls not yet matched by done, summed over all modules.
    std::atomic<int32_t> users{0};
    // Set when the process is asked to terminate; manual reset.
    SyncEvent termEvent{false};
    // Set when the process is asked to hang up; manual reset.
    SyncEvent hupEvent{false};
    // The process log, on the console until a host redirects it.
    OutLog out;
    // True once the term signal is caught by the signal thread.
    std::atomic<bool> signalsCaught{false};
    // The thread that receives the term and hang-up signals, once caught;
    // owned, and ended before the events it sets go.
    std::atomic<SignalThread*> signalThread{nullptr};
    // The name-resolution cache, made by the network layer on first use.
    std::atomic<InternalsPart*> addressCache{nullptr};
    // The TLS context, made by the network layer's sslInit.
    std::atomic<InternalsPart*> sslContext{nullptr};

    // This module's view of the shared object; null while this module is not
    // started. Hidden on purpose: a default-visible static would be
    // interposed across modules and become one pointer for all of them.
    __attribute__((visibility("hidden"))) static Internals* internals;

    static Internals* query(bool setLocale);
    static Internals* construct(bool setLocale);
    static void free(Internals* object);
    // The object of a started module; reports "Kolm internals empty" and
    // aborts the process when this module has none.
    static Internals& get();

    // Starts catching the term and hang-up signals for this object (see
    // catchTermSignal).
    void cauchSigTerm();

    // Decrement-and-free without dropping the TLS context.
    void release();
    void freeSSLContex();

    Internals(const Internals&) = delete;
    Internals& operator=(const Internals&) = delete;

private:
    Internals() = default;
    ~Internals();
};

// The interface number a module is built for; init refuses any other.
constexpr unsigned long InterfaceVersion = 20144;
// The foundation's build number, compared by kolmModuleInternalsVer.
constexpr unsigned BuildNumber = 24102;

KOLM_API void init(bool keepLocale, unsigned long interfaceVersion);
KOLM_API void done();
KOLM_API const char* build();
// The process log of this module's Internals; throws errObjectIsClosed
// "!Internals::internals" while the module is not started.
KOLM_API OutLog& out();
// The term and hang-up events of this module's Internals; the same failure
// as out() while the module is not started.
KOLM_API SyncEvent& termEvent();
KOLM_API SyncEvent& hupEvent();
KOLM_API void DebugMemoryLeaking();

// Diagnostic report: a debug message (debugOnly) or an assertion with its
// source position. Returns debugOnly; never aborts by itself.
KOLM_API bool kolmDbgReport(bool debugOnly, const char* file, int line, const String& message, const char* extra);

}  // namespace Kolm

extern "C" {
KOLM_API Kolm::Internals* kolmModuleInternalsVer(unsigned version, bool setLocale);
KOLM_API void kolmModuleInternalsFree(Kolm::Internals* object);
KOLM_API bool kolmDbgReport(bool debugOnly, const char* file, int line, const char* message, const char* extra);
}

namespace Kolm {
using ::kolmDbgReport;
}
