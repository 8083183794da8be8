#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// A file-system path: a String kept in one normal form, which on this system
// only drops a trailing slash (except for "/"): names are taken byte for
// byte, so blanks around a name and backslashes belong to it. A name that is
// not UTF-8 is kept with its stray bytes escaped (String::fromLocalMultiByte)
// and handed to the system as the same bytes by localName().
// Copying keeps the text as it is; every other construction normalizes.
// Repeated slashes, "." and ".." are left alone: the text names what the
// caller wrote, resolveAbsolute() gives the real place.
//
// Failing system calls throw the system's error number as code, with the
// system message, the path and the operation in the text. Boolean queries
// answer false for a null or empty path instead of failing.
class KOLM_API Path : public String {
public:
    // Bits kept from the source by copyFile: permissions, without set-user
    // and set-group: a copy belongs to whoever made it.
    static constexpr unsigned CopiedModeBits = 0777;
    // Bytes moved per read/write pair by copyFile.
    static constexpr int CopyBlockSize = 65536;

    Path() = default;
    Path(const String& text);        // NOLINT: any text names a path
    Path(const LatinConst& text);    // NOLINT
    Path(const char* text);          // NOLINT
    Path(const wchar_t* text);       // NOLINT
    Path(const Path&) = default;
    Path& operator=(const Path&) = default;

    static const String& slash();
    static const String& backSlash();
    static const String& dot();
    static const String& colon();
    // Separator of path lists.
    static const String& devider();
    static const Path& root();

    Path operator/(const String& other) const;
    Path& operator/=(const String& other);

    // Parts of the text; nothing here touches the file system.
    String fileName(bool withExtension = true) const;
    String fileExt() const;
    Path filePath() const;
    bool hasTrailSlash() const;

    // Forms.
    Path resolveAbsolute() const;
    String toWinSlashes() const;
    String toUNC(bool, bool) const { return *this; }
    // '%', '*', ':', ';', '<', '>', '?' and '|' replaced by ch.
    static String replaceSpecChars(const String& text, char ch);

    // Queries.
    bool exists() const;
    bool isDir() const;
    bool isFile() const;
    bool isSymLink() const;
    int64_t fileSize() const;
    // Access and modification times in whole seconds since 1970 (either
    // pointer may be null).
    void getTime(long* access, long* modification) const;
    bool isReadOnly() const;
    bool isExecutable() const;
    int64_t spaceTotal() const;
    int64_t spaceFree() const;
    // True when both name the same real place (or both are empty).
    static bool compareRealPath(const Path& a, const Path& b);

    // Changes.
    void mkDir(bool ignoreExisting) const;
    void mkDirTree() const;
    void delFile() const;
    // A symbolic link is removed itself, never the directory it points to.
    void delDir() const;
    void move(const Path& to) const;
    // Copies the contents and the permission bits. Without overwrite an
    // existing target throws 6006 (the target is created exclusively, so a
    // file appearing meanwhile is never overwritten). The target is readable
    // by its owner only until the copy is complete; the source's bits are
    // set last. The interrupt callback is asked after each block; true
    // throws errInterrupted and leaves the partial (owner-only) target. Any
    // other failure removes the partial target.
    void copyFile(const Path& to, bool overwrite, bool (*interrupt)(void*) = nullptr, void* data = nullptr) const;
    // Creates the symbolic link `link` pointing to this path.
    void symLink(const Path& link) const;
    // 0 keeps that time.
    void setTime(long access, long modification) const;
    // Read-only clears every write bit; writable again adds the write bits
    // the umask allows (what `chmod +w` does).
    void setReadOnly(bool readOnly) const;
    void setExecutable(bool executable) const;
    void setCurrentDir() const;

    // Places.
    static Path currentDir();
    static Path homeDir();
    static const Path& tmpDir();
    static Path myselfExePath();
    static Path userLocalConfigDir();
    // Meant to be called before threads start.
    static void setUserLocalConfigDir(const String& dir);
    // The name userLocalConfigDir() appends under HOME comes from here when
    // set and not empty (the foundation's start-up sets it to the log's
    // source name).
    using ProgramNameSource = String (*)();
    static void setProgramNameSource(ProgramNameSource source);

    // fnmatch without flags: case-sensitive, '/' is an ordinary character.
    static bool isWildcardMatch(const String& text, const String& pattern);

    // Brings a text into the normal form.
    static String normalize(const String& text);

    // The zero-terminated local form handed to system calls. A text with a
    // zero byte inside throws errInvalidArgument: the system would silently
    // act on the part before it.
    std::string localName() const;
};

// Status of the path (following / not following a final symbolic link);
// true when it was obtained. Never throws.
KOLM_API bool fileStat(struct stat& out, const Path* path);
KOLM_API bool fileLStat(struct stat& out, const Path* path);

}  // namespace Kolm
