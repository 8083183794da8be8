// Start-up and shut-down of the foundation inside a process.
#include "foundation/runtime/Kolm.h"

#include <dlfcn.h>
#include <link.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/base/String.h"
#include "foundation/files/Path.h"
#include "foundation/runtime/SignalThread.h"

namespace Kolm {

Internals* Internals::internals = nullptr;

namespace {

// Start-up and shut-down of this module, and the state it serves to other
// modules, happen one at a time: init and done may be called from any
// thread. Recursive, because a module's own init reaches its own
// kolmModuleInternalsVer when it is the first to export it, and its last done
// its own kolmModuleInternalsFree. Holding its lock, a module calls into no
// other module but the first exporting one, which calls into none: two
// modules' locks are always taken in the same order. Never destroyed, so a
// done run by a static destructor at exit still finds it; built in static
// storage rather than on the heap, so a module that is unloaded leaves no
// allocation behind.
std::recursive_mutex& moduleLock() {
    alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
    static auto* lock = new (storage) std::recursive_mutex;
    return *lock;
}

// This module's own share of the users count. The shared count alone can't
// tell a module when its own last done has come, and a module that kept its
// pointer after another module freed the object would use freed memory.
std::atomic<int32_t> s_moduleUsers{0};

// The object this module allocated for the process (through
// kolmModuleInternalsVer or construct), until it is freed here.
Internals* s_owned = nullptr;


// Every loaded object in load order. The loader's lock is held while the
// callback runs, so nothing is opened here: names are collected first.
std::vector<std::string> loadedObjectNames() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &names);
    return names;
}

// The entry `symbol` of the first loaded module that exports it itself, even
// when that module was loaded RTLD_LOCAL (which a lookup through the program
// handle would miss). Returns null when no module exports it.
void* findFirstExport(const char* symbol) {
    std::vector<std::string> names = loadedObjectNames();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        void* handle = (i == 0 || name.empty()) ? dlopen(nullptr, RTLD_LAZY)
                                                : dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        void* entry = dlsym(handle, symbol);
        bool own = false;
        if (entry) {
            // dlsym searches the object's dependencies too; only the object's
            // own definition counts, so the load order decides.
            link_map* handleMap = nullptr;
            link_map* entryMap = nullptr;
            Dl_info info{};
            if (dlinfo(handle, RTLD_DI_LINKMAP, &handleMap) == 0 &&
                dladdr1(entry, &info, reinterpret_cast<void**>(&entryMap), RTLD_DL_LINKMAP) != 0)
                own = handleMap == entryMap;
        }
        dlclose(handle);
        if (own) return entry;
    }
    return nullptr;
}

// Only a host that asked for it (init with keepLocale false) gets this: the
// C library's character-type category, for its multibyte conversions. The
// environment stays as the host made it, since other threads of the host
// may read it at any time and setenv can't be made safe against them.
void setProcessLocale() {
    // en_US.UTF-8 is what the foundation asks for; C.UTF-8 always exists on
    // Linux and gives the same UTF-8 multibyte conversion.
    if (std::setlocale(LC_CTYPE, "en_US.UTF-8") || std::setlocale(LC_CTYPE, "C.UTF-8")) return;
    kolmDbgReport(true, __FILE__, __LINE__, "no UTF-8 locale available; the character-type locale stays",
                  std::setlocale(LC_CTYPE, nullptr));
}

// The program's name as the host gave it to the log; empty before start-up.
String logSourceName() {
    Internals* state = Internals::internals;
    return state ? state->out.prompt(OutLog::LogSource) : String();
}

[[noreturn]] void fatal(const char* file, int line, const String& message) {
    kolmDbgReport(false, file, line, message, nullptr);
    std::abort();
}

}  // namespace

// The descriptor limit is the host's to set: the foundation waits with poll,
// so it has no FD_SETSIZE ceiling to escape, and a program that needs more
// descriptors raises its own limit (the pelto program does, at its start).
Internals* Internals::construct(bool setLocale) {
    if (setLocale) setProcessLocale();
    return new Internals();
}

Internals* Internals::query(bool setLocale) {
    using QueryFn = Internals* (*)(unsigned, bool);
    Internals* object = nullptr;
    if (auto query = reinterpret_cast<QueryFn>(findFirstExport("kolmModuleInternalsVer"))) {
        object = query(BuildNumber, setLocale);
        if (!object) std::abort();
    } else {
        object = construct(setLocale);
        s_owned = object;
    }
    object->users.fetch_add(1, std::memory_order_acq_rel);
    return object;
}

void Internals::free(Internals* object) { delete object; }

// The signal thread sets the events and writes to the log: it ends first.
// The TLS context goes before the address cache its sessions may name.
Internals::~Internals() {
    delete signalThread.exchange(nullptr, std::memory_order_acq_rel);
    delete sslContext.load(std::memory_order_acquire);
    delete addressCache.load(std::memory_order_acquire);
}

Internals& Internals::get() {
    if (!internals) fatal(__FILE__, __LINE__, String(LatinConst("Kolm internals empty")));
    return *internals;
}

// Shut-down calls this on every done; it does nothing until the process can
// hold a TLS context, which arrives with the network layer.
void Internals::freeSSLContex() {}

void Internals::release() {
    std::lock_guard<std::recursive_mutex> guard(moduleLock());
    if (!internals) return;
    Internals* object = internals;
    if (s_moduleUsers.fetch_sub(1, std::memory_order_acq_rel) == 1) internals = nullptr;
    if (object->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    using FreeFn = void (*)(Internals*);
    if (auto freeFn = reinterpret_cast<FreeFn>(findFirstExport("kolmModuleInternalsFree")))
        freeFn(object);
    else
        kolmModuleInternalsFree(object);
}

void init(bool keepLocale, unsigned long interfaceVersion) {
    Path::setProgramNameSource(&logSourceName);
    if (interfaceVersion != InterfaceVersion) {
        fatal(__FILE__, __LINE__, String(LatinConst("Inconsistent Interface (or STL-lib) version! Panic! Abort! Use compatible Kolm "
                                     "version. Current Version is "))
                       + String(LatinConst(build())));
    }
    std::lock_guard<std::recursive_mutex> guard(moduleLock());
    if (Internals::internals) {
        Internals::internals->users.fetch_add(1, std::memory_order_acq_rel);
        s_moduleUsers.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    Internals::internals = Internals::query(!keepLocale);
    s_moduleUsers.fetch_add(1, std::memory_order_acq_rel);
}

void done() {
    std::lock_guard<std::recursive_mutex> guard(moduleLock());
    if (!Internals::internals) return;
    Internals::internals->freeSSLContex();
    Internals::internals->release();
}

OutLog& out() {
    if (!Internals::internals) throw errObjectIsClosed("!Internals::internals");
    return Internals::internals->out;
}

SyncEvent& termEvent() {
    if (!Internals::internals) throw errObjectIsClosed("!Internals::internals");
    return Internals::internals->termEvent;
}

SyncEvent& hupEvent() {
    if (!Internals::internals) throw errObjectIsClosed("!Internals::internals");
    return Internals::internals->hupEvent;
}

const char* build() { return "release. version: 3.0.2 build: ^/libs/kolm/trunk:24102"; }

// Kept for hosts that call it around their own leak checks: this build has no
// allocation tracking of its own, so there is nothing to report.
void DebugMemoryLeaking() {}

bool kolmDbgReport(bool debugOnly, const char* file, int line, const String& message, const char* extra) {
    String text(message);
    return ::kolmDbgReport(debugOnly, file, line, text.c_str(), extra);
}

}  // namespace Kolm

using Kolm::Internals;

Internals* kolmModuleInternalsVer(unsigned version, bool setLocale) {
    if (version > Kolm::BuildNumber) {
        Kolm::kolmDbgReport(false, __FILE__, __LINE__,
                            Kolm::String(Kolm::LatinConst("Incorrect KOLM version requested! My version %1, requested %2"))
                                .a(Kolm::BuildNumber, "d")
                                .a(version, "d"),
                            nullptr);
        return nullptr;
    }
    // The object is kept apart from this module's own started state, so a
    // module can serve it to others without being started itself.
    std::lock_guard<std::recursive_mutex> guard(Kolm::moduleLock());
    if (!Kolm::s_owned) Kolm::s_owned = Internals::construct(setLocale);
    return Kolm::s_owned;
}

void kolmModuleInternalsFree(Internals* object) {
    if (!object) return;
    std::lock_guard<std::recursive_mutex> guard(Kolm::moduleLock());
    // Another module may have taken the object from kolmModuleInternalsVer
    // and counted itself in after the count reached 0: it stays for that one.
    if (object->users.load(std::memory_order_acquire) != 0) return;
    if (object == Kolm::s_owned) Kolm::s_owned = nullptr;
    if (object == Internals::internals && Kolm::s_moduleUsers.load() == 0) Internals::internals = nullptr;
    Internals::free(object);
}

bool kolmDbgReport(bool debugOnly, const char* file, int line, const char* message, const char* extra) {
    if (!message) message = "";
    if (!extra) extra = "";
    // A started module reports through the process log, so reports land
    // wherever the host sent the log.
    if (Internals* state = Internals::internals) {
        try {
            Kolm::String text = Kolm::String(message) + Kolm::String(extra);
            if (debugOnly)
                state->out.printDebug(-1, text);
            else
                state->out.printDebug(-2, Kolm::String(file ? file : ""), line, text);
            return debugOnly;
        } catch (...) {
            // A text the log cannot take still reaches standard error below.
        }
    }
    if (debugOnly)
        std::fprintf(stderr, "// %s %s\n", message, extra);
    else
        std::fprintf(stderr, "+ASSERT %s(%i): %s %s\n", file ? file : "", line, message, extra);
    std::fflush(stderr);
    return debugOnly;
}
