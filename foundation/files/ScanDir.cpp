#include "foundation/files/ScanDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/base/Error.h"

namespace Kolm {

namespace {

// The system error of the calling thread with the scan step and the place.
Error scanError(const char* step, const Path& where, int errNo = 0) {
    Error e;
    e.lastSysErr(String(step), errNo);
    e.appendText(where, 2);
    return e;
}

struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

// The text a symbolic link holds, as bytes of the local encoding.
std::string readLink(const Path& link) {
    const std::string name = link.localName();
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
        if (n < 0) {
            Error e;
            e.lastSysErr(link);
            e.appendText(String("readlink"), 2);
            throw e;
        }
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Makes the link `to` hold the same text as `from`, replacing an entry that
// is not a directory.
void copyLink(const Path& from, const Path& to) {
    const std::string text = readLink(from);
    struct stat st {};
    if (fileLStat(st, &to) && !S_ISDIR(st.st_mode)) to.delFile();
    if (::symlink(text.c_str(), to.localName().c_str()) != 0) {
        Error e;
        e.lastSysErr(from);
        e.appendText(String("->"), 2);
        e.appendText(to, 2);
        e.appendText(String("symLink"), 2);
        throw e;
    }
}

// An open descriptor, closed with its owner; AT_FDCWD and -1 are no
// descriptors of their own.
struct Descriptor {
    int fd;
    ~Descriptor() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// An entry name in the local encoding, exactly as it is: not a Path, whose
// normal form would trim a name that begins or ends with blanks.
std::string localName(const String& name) {
    Buffer<char, 256> bytes;
    name.toLocalMultiByte(bytes);
    return std::string(bytes.size() ? bytes.constData() : "", static_cast<size_t>(bytes.size()));
}

Error removeError(const Path& path, const char* operation, int errNo = 0) {
    Error e;
    e.lastSysErr(path, errNo);
    e.appendText(String(operation), 2);
    return e;
}

// Adds the owner's write bit to the directory fd (name null) or to its
// entry `name`, which is all that deleting needs; nothing is ever made
// writable for others, even for the moment before it is deleted. A link is
// never followed, and a failure only means the deletion will report it.
void ownerWritable(int fd, const char* name) {
    struct stat st {};
    const int got = name ? ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) : ::fstat(fd, &st);
    if (got != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return;
    const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
    [[maybe_unused]] const int changed = name ? ::fchmodat(fd, name, mode, AT_SYMLINK_NOFOLLOW) : ::fchmod(fd, mode);
}

struct Entry {
    std::string local;
    String name;
    struct stat status;
};

}  // namespace

Path ScanFile::fullName(const ScanDir& dir) const { return dir.fullPath() / name; }
Path ScanFile::relativeName(const ScanDir& dir) const { return dir.relativeName() / name; }

ScanDir::ScanDir(const Path& root) : m_name(root) {}

ScanDir::ScanDir(const Path& root, bool recursive, const String& pattern) : m_name(root) { scan(recursive, pattern); }

ScanDir::ScanDir(ScanDir* parent, const String& name) : m_name(name), m_parent(parent) {}

ScanDir::~ScanDir() { xClear(); }

void ScanDir::xClear() {
    for (ScanDir* child : m_subDirs) delete child;
    m_subDirs.clear();
    m_files.clear();
}

void ScanDir::xConsult(bool (*interrupt)(void*), void* userData) {
    if (interrupt && interrupt(userData)) throw errInterrupted();
}

void ScanDir::scan(bool recursive, const String& pattern, bool (*interrupt)(void*), bool ignoreErrors, bool second,
                   void* userData) {
    ScanParams params;
    params.interrupt = interrupt;
    params.userData = userData;
    params.ignoreErrors = ignoreErrors;
    params.second = second;
    params.recursive = recursive;
    const std::string all = pattern.toStdString();
    if (!(all.empty() || all == "*" || all == "*.*")) {
        Buffer<char, 256> local;
        pattern.toLocalMultiByte(local);
        params.pattern.assign(local.size() ? local.constData() : "", static_cast<size_t>(local.size()));
    }
    xDoScan(params);
}

// The entries are read and the directory closed before any subdirectory is
// scanned, so a deep tree holds one directory descriptor at a time.
void ScanDir::xDoScan(const ScanParams& params) {
    xClear();
    xConsult(params.interrupt, params.userData);
    const Path dir = fullPath();
    if (dir.isEmpty()) throw errObjectIsClosed("scan dir is empty");

    std::vector<Entry> entries;
    {
        const int fd = ::open(dir.localName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw scanError("scan.opendir", dir);
        DirCloser guard{::fdopendir(fd)};
        if (!guard.dir) {
            const int saved = errno;
            ::close(fd);
            throw scanError("scan.opendir", dir, saved);
        }
        int count = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(guard.dir);
            if (!entry) {
                if (errno != 0 && !params.ignoreErrors) throw scanError("scan.readdir", dir);
                break;
            }
            const char* local = entry->d_name;
            if (std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0) continue;
            if (++count % InterruptEvery == 0) xConsult(params.interrupt, params.userData);

            Entry e;
            e.local = local;
            // The link itself first: a link to a directory stays an entry of
            // this directory and is never descended into.
            struct stat linkStatus {};
            int failed = ::fstatat(::dirfd(guard.dir), local, &linkStatus, AT_SYMLINK_NOFOLLOW);
            e.status = linkStatus;
            if (failed == 0 && S_ISLNK(linkStatus.st_mode)) {
                // Type of the link, permissions, size and times of its
                // target. A link that leads nowhere (no target, a loop, a
                // place out of reach) is an entry all the same, with its own
                // status: it is part of the tree, to be copied or removed.
                struct stat target {};
                if (::fstatat(::dirfd(guard.dir), local, &target, 0) == 0) {
                    e.status = target;
                    e.status.st_mode = (linkStatus.st_mode & S_IFMT) | (target.st_mode & 07777);
                }
            }
            if (failed != 0) {
                if (params.ignoreErrors) continue;
                throw scanError("scan.statDir", dir / String::fromLocalMultiByte(local));
            }
            // A name that is not UTF-8 keeps its bytes (escaped in the
            // String), so it is listed and reached like any other.
            e.name = String::fromLocalMultiByte(local);
            entries.push_back(std::move(e));
        }
    }

    for (const Entry& e : entries) {
        if (S_ISDIR(e.status.st_mode)) {
            m_subDirs.push_back(new ScanDir(this, e.name));
            continue;
        }
        if (!params.pattern.empty() && ::fnmatch(params.pattern.c_str(), e.local.c_str(), 0) != 0) continue;
        ScanFile file;
        file.aTime = static_cast<int64_t>(e.status.st_atime);
        file.mTime = static_cast<int64_t>(e.status.st_mtime);
        file.size = static_cast<int64_t>(e.status.st_size);
        file.name = e.name;
        file.mode = static_cast<uint32_t>(e.status.st_mode);
        m_files.push_back(file);
    }

    if (!params.recursive) return;
    for (ScanDir* child : m_subDirs) {
        try {
            child->xDoScan(params);
        } catch (const Error& e) {
            // An unreadable subdirectory is skipped (kept, empty) when errors
            // are ignored; a request to stop never is.
            if (!params.ignoreErrors || e.code() == Error::Interrupted) throw;
        }
    }
}

Path ScanDir::fullPath() const { return m_parent ? m_parent->fullPath() / m_name : Path(m_name); }

Path ScanDir::relativeName() const { return m_parent ? m_parent->relativeName() / m_name : Path::root(); }

ScanDir* ScanDir::root() {
    ScanDir* node = this;
    while (node->m_parent) node = node->m_parent;
    return node;
}

ScanDir* ScanDir::findChildDir(const String& name) const {
    for (ScanDir* child : m_subDirs)
        if (child->m_name.compare(name) == 0) return child;
    return nullptr;
}

ScanFile* ScanDir::findChildFile(const String& name) {
    for (ScanFile& file : m_files)
        if (file.name.compare(name) == 0) return &file;
    return nullptr;
}

ScanDir::Stat ScanDir::stat() const {
    Stat totals;
    for (const ScanFile& file : m_files) totals.rootBytes += file.size;
    xStat(totals);
    return totals;
}

void ScanDir::xStat(Stat& totals) const {
    for (const ScanDir* child : m_subDirs) {
        child->xStat(totals);
        ++totals.dirs;
        if (child->m_cmpFlag) ++totals.cmpDirs;
    }
    for (const ScanFile& file : m_files) {
        ++totals.files;
        totals.bytes += file.size;
    }
}

void ScanDir::xDropSubDir(ScanDir* child) {
    auto it = std::find(m_subDirs.begin(), m_subDirs.end(), child);
    if (it == m_subDirs.end()) return;
    m_subDirs.erase(it);
    delete child;
}

bool ScanDir::xorDirs(ScanDir& other, unsigned flags, XorCallback callback, void* userData) {
    // Both trees lose their equal parts while they are walked: one tree, or
    // a tree and a part of itself, would be cut up under the comparison.
    if (other.root() == root()) throw errInvalidArgument("ScanDir::xorDirs: a tree compared with itself");
    return xCompare(other, flags, callback, userData);
}

bool ScanDir::xCompare(ScanDir& other, unsigned flags, XorCallback callback, void* userData) {
    auto report = [&](bool equal, ScanDir* parent, ScanDir* node, ScanFile* file, ScanDir* otherParent,
                      ScanDir* otherNode, ScanFile* otherFile) {
        return !callback || callback(userData, equal, parent, node, file, otherParent, otherNode, otherFile);
    };
    for (ScanFile& file : m_files) file.cmpFlags = 0;
    for (ScanFile& file : other.m_files) file.cmpFlags = 0;

    // Pairs by exact name, each subdirectory of the other side used once.
    std::vector<std::pair<ScanDir*, ScanDir*>> pairs;
    std::vector<bool> taken(other.m_subDirs.size(), false);
    std::vector<ScanDir*> onlyHere;
    for (ScanDir* mine : m_subDirs) {
        bool paired = false;
        for (size_t j = 0; j < other.m_subDirs.size() && !paired; ++j) {
            if (taken[j] || other.m_subDirs[j]->m_name.compare(mine->m_name) != 0) continue;
            taken[j] = true;
            pairs.emplace_back(mine, other.m_subDirs[j]);
            paired = true;
        }
        if (!paired) onlyHere.push_back(mine);
    }
    for (ScanDir* mine : onlyHere)
        if (!report(false, this, mine, nullptr, nullptr, nullptr, nullptr)) return false;
    for (size_t j = 0; j < other.m_subDirs.size(); ++j)
        if (!taken[j] && !report(false, nullptr, nullptr, nullptr, &other, other.m_subDirs[j], nullptr)) return false;

    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
        ScanDir* mine = pair->first;
        ScanDir* theirs = pair->second;
        mine->m_cmpFlag = theirs->m_cmpFlag = true;
        if (!report(true, this, mine, nullptr, &other, theirs, nullptr)) return false;
        if (!(mine->isEmpty() && theirs->isEmpty()) && !mine->xCompare(*theirs, flags, callback, userData)) return false;
        if (mine->isEmpty()) xDropSubDir(mine);
        if (theirs->isEmpty()) other.xDropSubDir(theirs);
    }

    for (int i = static_cast<int>(m_files.size()) - 1; i >= 0; --i) {
        ScanFile& mine = m_files[static_cast<size_t>(i)];
        for (int j = static_cast<int>(other.m_files.size()) - 1; j >= 0; --j) {
            ScanFile& theirs = other.m_files[static_cast<size_t>(j)];
            if ((theirs.cmpFlags & ScanFile::CmpMatched) || theirs.name.compare(mine.name) != 0) continue;
            mine.cmpFlags = theirs.cmpFlags = ScanFile::CmpMatched;
            const bool sameTime = mine.mTime == theirs.mTime;
            const bool sameSize = mine.size == theirs.size;
            if (sameTime) {
                mine.cmpFlags |= ScanFile::CmpSameTime;
                theirs.cmpFlags |= ScanFile::CmpSameTime;
            } else {
                (mine.mTime > theirs.mTime ? mine : theirs).cmpFlags |= ScanFile::CmpNewer;
            }
            if (sameSize) {
                mine.cmpFlags |= ScanFile::CmpSameSize;
                theirs.cmpFlags |= ScanFile::CmpSameSize;
            }
            const bool equal = !(((flags & 2) && !sameSize) || ((flags & 1) && !sameTime));
            if (!report(equal, m_parent, this, &mine, other.m_parent, &other, &theirs)) return false;
            if (equal) {
                other.m_files.erase(other.m_files.begin() + j);
                m_files.erase(m_files.begin() + i);
            }
            break;
        }
    }

    for (ScanFile& mine : m_files)
        if (!(mine.cmpFlags & ScanFile::CmpMatched) && !report(false, m_parent, this, &mine, nullptr, nullptr, nullptr))
            return false;
    for (ScanFile& theirs : other.m_files)
        if (!(theirs.cmpFlags & ScanFile::CmpMatched) &&
            !report(false, nullptr, nullptr, nullptr, other.m_parent, &other, &theirs))
            return false;
    return true;
}

void ScanDir::xResetCmpFlags() {
    m_cmpFlag = false;
    for (ScanFile& file : m_files) file.cmpFlags = 0;
    for (ScanDir* child : m_subDirs) child->xResetCmpFlags();
}

void ScanDir::xCopyEntry(const ScanDir& dir, const ScanFile& file, const Path& to, bool (*interrupt)(void*),
                         void* userData) {
    const Path from = file.fullName(dir);
    if (file.isSymLink())
        copyLink(from, to);
    else
        from.copyFile(to, true, interrupt, userData);
}

void ScanDir::copy(const Path& to, bool recursive, bool (*interrupt)(void*), void* userData) {
    to.mkDir(true);
    xConsult(interrupt, userData);
    for (const ScanFile& file : m_files) {
        xCopyEntry(*this, file, to / file.name, interrupt, userData);
        xConsult(interrupt, userData);
    }
    if (!recursive) return;
    for (ScanDir* child : m_subDirs) child->copy(to / child->m_name, true, interrupt, userData);
}

void ScanDir::remove(bool force, bool (*interrupt)(void*), void* userData) {
    const Path dir = fullPath();
    const std::string name = localName(dir.fileName());
    if (name.empty()) throw removeError(dir, "rmdir", EINVAL);
    // The place the caller named is taken as it is; from there on every
    // level is opened relative to the one above it.
    Path parent = dir.filePath();
    if (!parent.isNull() && parent.isEmpty()) parent = Path::root();
    Descriptor parentFd{AT_FDCWD};
    if (!parent.isNull()) {
        parentFd.fd = ::open(parent.localName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd.fd < 0) throw removeError(parent, "open");
    }
    xRemoveIn(parentFd.fd, name, dir, force, interrupt, userData);
}

// The directory is held open, without following a link, while its entries
// are deleted relative to it: a directory replaced by a link meanwhile can
// never lead the removal out of the tree. Only the final removal of the
// directory goes by name, and removing a directory never follows a link.
void ScanDir::xRemoveIn(int parentFd, const std::string& name, const Path& dir, bool force, bool (*interrupt)(void*),
                        void* userData) {
    xConsult(interrupt, userData);
    Descriptor self{::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (self.fd < 0) {
        const int openErr = errno;
        // A link (a root named through one, or a directory replaced by one)
        // is removed as a link; what it leads to is no part of this tree.
        struct stat st {};
        if ((openErr == ELOOP || openErr == ENOTDIR) && ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            if (::unlinkat(parentFd, name.c_str(), 0) != 0) throw removeError(dir, "unlink");
            xClear();
            return;
        }
        throw removeError(dir, "open", openErr);
    }
    // On POSIX the directory's own write permission is what guards its
    // entries, so force lifts that too.
    if (force) ownerWritable(self.fd, nullptr);
    while (!m_files.empty()) {
        const ScanFile& file = m_files.back();
        const std::string local = localName(file.name);
        // A link's own permissions mean nothing; it is never followed.
        if (force && !file.isSymLink()) ownerWritable(self.fd, local.c_str());
        if (::unlinkat(self.fd, local.c_str(), 0) != 0) throw removeError(dir / file.name, "unlink");
        m_files.pop_back();
        xConsult(interrupt, userData);
    }
    while (!m_subDirs.empty()) {
        ScanDir* child = m_subDirs.back();
        child->xRemoveIn(self.fd, localName(child->m_name), dir / child->m_name, force, interrupt, userData);
        m_subDirs.pop_back();
        delete child;
    }
    self.close();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) throw removeError(dir, "rmdir");
}

void ScanDir::xMoveEntry(const ScanDir& dir, const ScanFile& file, const Path& to) {
    const Path from = file.fullName(dir);
    try {
        from.move(to);
        return;
    } catch (const Error& e) {
        if (e.code() != EXDEV) throw;
    }
    // Across file systems: copy, keep the times, then delete the original.
    if (file.isSymLink()) {
        copyLink(from, to);
    } else {
        from.copyFile(to, true);
        to.setTime(static_cast<long>(file.aTime), static_cast<long>(file.mTime));
    }
    from.delFile();
}

// True when `to` would lie inside `dir` (or be it): moving a tree into
// itself piece by piece would delete what it had just moved.
bool ScanDir::xTargetInside(const Path& dir, const Path& to) {
    Path parent = to.filePath();
    if (parent.isNull()) parent = Path::currentDir();
    if (parent.isEmpty()) parent = Path::root();
    if (!parent.exists()) return false;
    const std::string base = dir.resolveAbsolute().toStdString();
    const std::string where = (parent.resolveAbsolute() / to.fileName()).toStdString();
    return where == base || (where.size() > base.size() && where.compare(0, base.size(), base) == 0 &&
                             (base == "/" || where[base.size()] == '/'));
}

void ScanDir::move(const Path& to, bool (*interrupt)(void*), void* userData) {
    const Path from = fullPath();
    if (::rename(from.localName().c_str(), to.localName().c_str()) == 0) {
        // The nodes below follow their root to the new place.
        if (!m_parent) m_name = to;
        return;
    }
    const int renameErr = errno;
    // A root that is a link moves as a link.
    if (renameErr == EXDEV && from.isSymLink()) {
        copyLink(from, to);
        from.delFile();
        if (!m_parent) m_name = to;
        return;
    }
    // Piece by piece only where that can succeed where renaming did not:
    // another file system, or a target directory that already exists and
    // receives the contents.
    if (renameErr != EXDEV && renameErr != ENOTEMPTY && renameErr != EEXIST) {
        Error e;
        e.lastSysErr(String("rename"), renameErr);
        e.appendText(String(":"), 2);
        e.appendText(from, 2);
        e.appendText(String("->"), 2);
        e.appendText(to, 2);
        throw e;
    }
    if (xTargetInside(from, to)) throw errInvalidArgument("ScanDir::move: target lies inside the moved directory") << to;
    to.mkDir(true);
    while (!m_subDirs.empty()) {
        ScanDir* child = m_subDirs.front();
        child->move(to / child->m_name, interrupt, userData);
        m_subDirs.erase(m_subDirs.begin());
        delete child;
        xConsult(interrupt, userData);
    }
    while (!m_files.empty()) {
        xMoveEntry(*this, m_files.back(), to / m_files.back().name);
        m_files.pop_back();
        xConsult(interrupt, userData);
    }
    remove(false, nullptr, nullptr);
}

}  // namespace Kolm
