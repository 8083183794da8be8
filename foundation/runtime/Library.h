#pragma once

#include <atomic>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/files/Path.h"

namespace Kolm {

// A shared library loaded at run time (lazy binding, global symbols), and
// its entry points resolved by name.
//
// Libraries are never looked for in the working directory or along PATH:
// a file planted there would run with the caller's rights. A plain name goes
// to the system loader (its cache and configured directories); failing
// that, and for searches, the executable's own directory and the system
// library directories are the only places tried.
class KOLM_API Library {
public:
    // Nothing loaded; findLibrary can give it a path.
    Library() = default;
    // Loads `path`: a plain name through the system loader, a path as it
    // is; then the file of that name next to the executable. A file that
    // exists but does not load throws the loader's message and the file;
    // when there is no such file, errFileNotFound "Library not loaded".
    explicit Library(const Path& path);
    virtual ~Library();

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The entry point `name`; a missing one gives null when optional, else
    // throws 6005 "Library. Resolve procedure address failed: ".
    void* proc(const char* name, bool optional) const;
    void* proc(const char* name) const { return proc(name, false); }

    bool isLoaded() const { return m_handle != nullptr; }
    const Path& path() const { return m_path; }

    // An existing file that loads (it is unloaded again).
    static bool isLibrary(const Path& path);
    // Sets path() to the first candidate found, the empty path when none:
    // for a name without '.', "lib" + name + ".so" and name + ".so" first,
    // then the name itself, each through testLibraryPath; finally a plain
    // name the system loader can load.
    void findLibrary(const String& name);
    // The first existing file among: the name itself when it is absolute;
    // its file name in the executable's directory, in its "lib64" and "lib"
    // subdirectories, and in the system library directories. Empty when
    // none exists.
    static Path testLibraryPath(const String& name);

protected:
    Path m_path;
    void* m_handle = nullptr;
};

// Identity of a library whose entry points are declared in the table; each
// entry names the tag of its library.
class KOLM_API LibraryTag {
public:
    explicit LibraryTag(const char* name) : m_name(name) {}
    LibraryTag(const LibraryTag&) = delete;
    LibraryTag& operator=(const LibraryTag&) = delete;

    const char* name() const { return m_name; }

private:
    friend class LibraryImporter;
    const char* m_name;
    // Importers alive for this tag: the entries are cleared when the last
    // one unloads, so nothing calls into a library that is gone.
    mutable std::atomic<int> m_importers{0};
};

// One declared entry point. Declared as a static object, it registers
// itself in the table; its address stays null until an importer of its tag
// binds it.
class KOLM_API LibraryProcProto {
public:
    LibraryProcProto(const char* name, const LibraryTag& tag, bool optional = false);
    LibraryProcProto(const LibraryProcProto&) = delete;
    LibraryProcProto& operator=(const LibraryProcProto&) = delete;

    void* address() const { return m_address.load(std::memory_order_acquire); }
    template <class F>
    F as() const {
        return reinterpret_cast<F>(address());
    }
    const char* name() const { return m_name; }
    const LibraryTag& tag() const { return m_tag; }
    bool optional() const { return m_optional; }

    // Throws 6007 "LibraryProc is not initiazed" for an entry that is
    // neither bound nor optional.
    void check() const;

private:
    friend class LibraryImporter;
    std::atomic<void*> m_address{nullptr};
    const char* m_name;
    const LibraryTag& m_tag;
    bool m_optional;
};

// The process-wide table of declared entry points, in registration order.
class KOLM_API LibraryMap {
public:
    // Returns the entry's index.
    static int addProc(LibraryProcProto* proc);
    static std::vector<LibraryProcProto*> procsOf(const LibraryTag& tag);
};

// A library loaded together with every table entry of its tag.
class KOLM_API LibraryImporter : public Library {
public:
    // Loads and binds; a mandatory entry that is missing unloads the
    // library again and throws.
    LibraryImporter(const Path& path, const LibraryTag& tag);
    ~LibraryImporter() override;

    // The first candidate (see findLibrary) that loads; throws "SSL: Find
    // import library <what> failed. Candidate:" and the name otherwise.
    static Path findImportLib(const String& name, const char* what);
    // The same over several names, in order; the error lists them all
    // ("Candidates:").
    static Path findImportLib(int count, const char** names, const char* what);

private:
    static void xUnbind(const LibraryTag& tag);

    const LibraryTag& m_tag;
};

}  // namespace Kolm
