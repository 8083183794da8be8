#include "foundation/runtime/Library.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "foundation/base/Error.h"

namespace Kolm {

namespace {

constexpr int OpenFlags = RTLD_LAZY | RTLD_GLOBAL;

// Where the system keeps its libraries. The working directory and PATH are
// deliberately absent.
constexpr const char* gl_arrSystemLibDirs[] = {
    "/lib",         "/usr/lib",          "/usr/local/lib",        "/lib64",
    "/usr/lib64",   "/usr/local/lib64",  "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
};

constexpr const char* LibrarySuffix = ".so";

std::string loaderMessage() {
    const char* message = dlerror();
    return message ? message : "unknown loader error";
}

// The loader's report says the file was not there (as opposed to a file
// that is there but cannot be loaded). It words the reason with strerror,
// in the current locale, so the comparison is made the same way.
bool meansNotFound(const std::string& message) {
    char buffer[256];
    const char* text = strerror_r(ENOENT, buffer, sizeof buffer);
    return message.find(text) != std::string::npos;
}

void* openCandidate(const Path& candidate) {
    void* handle = dlopen(candidate.localName().c_str(), OpenFlags);
    if (!handle) throw Error(String::fromLocalMultiByte(loaderMessage().c_str())) << String(candidate);
    return handle;
}

Path exeDir() { return Path::myselfExePath().filePath(); }

std::mutex& tableMutex() {
    // Constant-initialized: usable by registrations that run before any
    // other static of this file.
    static std::mutex mutex;
    return mutex;
}

std::vector<LibraryProcProto*>& table() {
    // Built on first use: declarations of other files register during
    // static initialization, in an order nobody controls. Held by value,
    // so a library that carries this code and is unloaded again frees it.
    static std::vector<LibraryProcProto*> entries;
    return entries;
}

// True when the candidate (a file or a name for the loader) loads.
bool loads(const Path& candidate) {
    void* handle = dlopen(candidate.localName().c_str(), OpenFlags);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

Path firstThatLoads(const String& name) {
    Library probe;
    probe.findLibrary(name);
    return !probe.path().isEmpty() && loads(probe.path()) ? probe.path() : Path();
}

}  // namespace

Library::Library(const Path& path) {
    const std::string local = path.localName();
    if (local.find('/') == std::string::npos) {
        if ((m_handle = dlopen(local.c_str(), OpenFlags))) {
            m_path = path;
            return;
        }
        const std::string message = loaderMessage();
        if (!meansNotFound(message)) throw Error(String::fromLocalMultiByte(message.c_str())) << String(path);
    } else if (path.isFile()) {
        m_handle = openCandidate(path);
        m_path = path;
        return;
    }
    const Path besideExe = exeDir() / path.fileName();
    if (besideExe.isFile()) {
        m_handle = openCandidate(besideExe);
        m_path = besideExe;
        return;
    }
    throw errFileNotFound("Library not loaded") << String(path);
}

Library::~Library() {
    if (m_handle) dlclose(m_handle);
}

void* Library::proc(const char* name, bool optional) const {
    void* address = m_handle ? dlsym(m_handle, name) : nullptr;
    if (address || optional) return address;
    throw errInvalidArgument("Library. Resolve procedure address failed: ") << String(m_path) << name;
}

bool Library::isLibrary(const Path& path) {
    if (!path.isFile()) return false;
    void* handle = dlopen(path.localName().c_str(), OpenFlags);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

Path Library::testLibraryPath(const String& name) {
    if (name.isEmpty()) return Path();
    const Path given(name);
    if (given.startsWith(Path::slash()) && given.isFile()) return given;
    const String file = given.fileName();
    const Path dir = exeDir();
    for (const Path& candidate : {dir / file, dir / String("lib64") / file, dir / String("lib") / file})
        if (candidate.isFile()) return candidate;
    for (const char* system : gl_arrSystemLibDirs) {
        const Path candidate = Path(system) / file;
        if (candidate.isFile()) return candidate;
    }
    return Path();
}

void Library::findLibrary(const String& name) {
    m_path = Path();
    StringList candidates;
    if (!name.contains(Char('.'))) {
        candidates.push_back(String("lib") + name + LibrarySuffix);
        candidates.push_back(name + LibrarySuffix);
    }
    candidates.push_back(name);
    for (const String& candidate : candidates) {
        const Path found = testLibraryPath(candidate);
        if (!found.isEmpty()) {
            m_path = found;
            return;
        }
    }
    // Libraries in directories only the loader's configuration names: a
    // plain name it can load (it never searches the working directory).
    for (const String& candidate : candidates) {
        if (candidate.isEmpty() || candidate.contains(Char('/'))) continue;
        void* handle = dlopen(Path(candidate).localName().c_str(), OpenFlags);
        if (!handle) continue;
        dlclose(handle);
        m_path = candidate;
        return;
    }
}

LibraryProcProto::LibraryProcProto(const char* name, const LibraryTag& tag, bool optional)
    : m_name(name), m_tag(tag), m_optional(optional) {
    LibraryMap::addProc(this);
}

void LibraryProcProto::check() const {
    if (!address() && !m_optional) throw errObjectIsClosed("LibraryProc is not initiazed") << m_name;
}

int LibraryMap::addProc(LibraryProcProto* proc) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table().push_back(proc);
    return static_cast<int>(table().size()) - 1;
}

std::vector<LibraryProcProto*> LibraryMap::procsOf(const LibraryTag& tag) {
    std::lock_guard<std::mutex> lock(tableMutex());
    std::vector<LibraryProcProto*> result;
    for (LibraryProcProto* proc : table())
        if (&proc->tag() == &tag) result.push_back(proc);
    return result;
}

LibraryImporter::LibraryImporter(const Path& path, const LibraryTag& tag) : Library(path), m_tag(tag) {
    try {
        for (LibraryProcProto* entry : LibraryMap::procsOf(tag))
            entry->m_address.store(proc(entry->name(), entry->optional()), std::memory_order_release);
    } catch (...) {
        // The library is unloaded as this constructor fails: no entry may
        // keep an address inside it.
        if (m_tag.m_importers.load() == 0) xUnbind(tag);
        throw;
    }
    m_tag.m_importers.fetch_add(1);
}

LibraryImporter::~LibraryImporter() {
    if (m_tag.m_importers.fetch_sub(1) == 1) xUnbind(m_tag);
}

void LibraryImporter::xUnbind(const LibraryTag& tag) {
    for (LibraryProcProto* entry : LibraryMap::procsOf(tag)) entry->m_address.store(nullptr, std::memory_order_release);
}

Path LibraryImporter::findImportLib(const String& name, const char* what) {
    const Path found = firstThatLoads(name);
    if (!found.isEmpty()) return found;
    throw Error(String("SSL: Find import library <%1> failed. Candidate:").a(what)) << name;
}

Path LibraryImporter::findImportLib(int count, const char** names, const char* what) {
    Error failure(String("SSL: Find import library <%1> failed. Candidates:").a(what));
    for (int i = 0; i < count; ++i) {
        const Path found = firstThatLoads(String(names[i]));
        if (!found.isEmpty()) return found;
        failure.appendText(String(names[i]), 1);
    }
    throw failure;
}

}  // namespace Kolm
