#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/String.h"

namespace Kolm {

class ScanDir;

// One entry of a scanned directory that is not a directory itself.
// A symbolic link is always an entry of its own: its mode is the link's
// (S_ISLNK), while size and times are those of what it points to, or the
// link's own when it leads nowhere (no target, a loop).
class KOLM_API ScanFile {
public:
    // Compare flags set by ScanDir::xorDirs on the files of a matched pair.
    enum CmpFlags : uint32_t { CmpSameTime = 1, CmpSameSize = 2, CmpNewer = 4, CmpMatched = 8 };

    int64_t aTime = 0;  // access, whole seconds since 1970
    int64_t mTime = 0;  // modification, whole seconds since 1970
    int64_t size = 0;
    String name;        // the entry name only
    uint32_t mode = 0;  // file type and permission bits
    uint32_t cmpFlags = 0;

    bool isSymLink() const { return S_ISLNK(mode); }
    Path fullName(const ScanDir& dir) const;
    Path relativeName(const ScanDir& dir) const;
};

// What a scan passes down to the directories below.
struct KOLM_API ScanParams {
    bool (*interrupt)(void*) = nullptr;
    void* userData = nullptr;
    bool ignoreErrors = false;
    bool second = false;  // kept for callers, no effect on scanning
    bool recursive = false;
    std::string pattern;  // local encoding; empty when every file is wanted
};

// A directory read into memory, optionally with its whole subtree: one node
// per directory holding its files and its subdirectories. The tree can be
// summed, searched, compared with another tree, copied, moved or removed.
//
// Symbolic links are never followed into directories: a link to a directory
// is a file entry like any other link, so a link cycle cannot make a scan
// recurse, and removing a tree deletes links, never what they point to.
class KOLM_API ScanDir {
public:
    // The interrupt callback is consulted once per directory and once per
    // 128 entries; true throws errInterrupted.
    static constexpr int InterruptEvery = 128;

    struct Stat {
        int64_t rootBytes = 0;  // files directly in the root
        int64_t files = 0;      // files in the tree
        int64_t bytes = 0;      // bytes of the files in the tree
        int64_t dirs = 0;       // directories below the root
        int64_t cmpDirs = 0;    // directories below the root with the compare flag set
    };

    // Reported by xorDirs: the user data, whether the pair is equal, then
    // this tree's parent, node and file, then the other tree's. Returning
    // false ends the comparison.
    using XorCallback = bool (*)(void* userData, bool equal, ScanDir* parent, ScanDir* node, ScanFile* file,
                                 ScanDir* otherParent, ScanDir* otherNode, ScanFile* otherFile);

    explicit ScanDir(const Path& root);
    ScanDir(const Path& root, bool recursive, const String& pattern);
    ~ScanDir();
    ScanDir(const ScanDir&) = delete;
    ScanDir& operator=(const ScanDir&) = delete;

    void scan(bool recursive, const String& pattern, bool (*interrupt)(void*) = nullptr, bool ignoreErrors = false,
              bool second = false, void* userData = nullptr);

    const String& name() const { return m_name; }
    std::vector<ScanFile>& files() { return m_files; }
    const std::vector<ScanFile>& files() const { return m_files; }
    const std::vector<ScanDir*>& subDirs() const { return m_subDirs; }
    ScanDir* parent() const { return m_parent; }
    bool cmpFlag() const { return m_cmpFlag; }
    bool isEmpty() const { return m_files.empty() && m_subDirs.empty(); }

    Path fullPath() const;
    // The path below the root; "/" for the root itself.
    Path relativeName() const;
    ScanDir* root();
    ScanDir* findChildDir(const String& name) const;
    ScanFile* findChildFile(const String& name);
    Stat stat() const;

    // Compares this tree with another (a different tree: comparing a tree
    // with itself or its own part throws errInvalidArgument). Afterwards both trees hold only their
    // differences: pairs that count as equal are dropped from both. Flags:
    // 1 modification times must agree, 2 sizes must agree. Returns false when
    // the callback ended the comparison.
    bool xorDirs(ScanDir& other, unsigned flags, XorCallback callback = nullptr, void* userData = nullptr);
    void xResetCmpFlags();

    // Copies the files (symbolic links are made again as links) into `to`,
    // overwriting files of the same name; with recursive the subdirectories
    // too. The callback is consulted on entering every directory, after
    // every block of a file and after every file.
    void copy(const Path& to, bool recursive, bool (*interrupt)(void*) = nullptr, void* userData = nullptr);
    // Deletes the tree from the disk, dropping every deleted entry from the
    // node. With force, the owner's write permission is given back to files
    // and directories that lack it. Links are deleted as links, whether they
    // lead anywhere or not: a root that is a symbolic link, and a directory
    // replaced by one while the tree is removed, too. Each directory is held
    // open while its entries are deleted, so nothing outside the tree is
    // ever touched. The callback is consulted on entering every directory
    // and after every file.
    void remove(bool force, bool (*interrupt)(void*) = nullptr, void* userData = nullptr);
    // Renames the directory, or when that is impossible (another file
    // system, or a target directory that exists already) moves its contents
    // piece by piece and removes what is left. A target inside the directory
    // itself throws errInvalidArgument.
    void move(const Path& to, bool (*interrupt)(void*) = nullptr, void* userData = nullptr);

private:
    ScanDir(ScanDir* parent, const String& name);

    void xDoScan(const ScanParams& params);
    void xClear();
    void xStat(Stat& totals) const;
    bool xCompare(ScanDir& other, unsigned flags, XorCallback callback, void* userData);
    void xDropSubDir(ScanDir* child);
    static void xConsult(bool (*interrupt)(void*), void* userData);
    static void xCopyEntry(const ScanDir& dir, const ScanFile& file, const Path& to, bool (*interrupt)(void*), void* userData);
    static void xMoveEntry(const ScanDir& dir, const ScanFile& file, const Path& to);
    static bool xTargetInside(const Path& dir, const Path& to);
    void xRemoveIn(int parentFd, const std::string& name, const Path& dir, bool force, bool (*interrupt)(void*),
                   void* userData);

    String m_name;
    std::vector<ScanFile> m_files;
    ScanDir* m_parent = nullptr;
    std::vector<ScanDir*> m_subDirs;
    bool m_cmpFlag = false;
};

}  // namespace Kolm
