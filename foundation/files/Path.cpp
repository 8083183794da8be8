#include "foundation/files/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace Kolm {

namespace {

bool statOf(const Path& path, struct stat& out) {
    if (path.isEmpty()) return false;
    return ::stat(path.c_str(), &out) == 0;
}

}  // namespace

String Path::normalize(const String& text) {
    if (text.isEmpty()) return text;
    String result = text;
    if (result.contains(Char('\\'))) result.replace(String(LatinConst("\\")), String(LatinConst("/")));
    result = result.trim();
    const int length = result.length();
    if (length > 1) {
        if (length == 2 && result.at(1) == Char(':'))
            result += Char('/');
        else if (!(length == 3 && result.at(1) == Char(':')) && result.at(length - 1) == Char('/'))
            result.chop(1);
    }
    return result;
}

Path::Path(const String& text) : String(normalize(text)) {}
Path::Path(const LatinConst& text) : String(normalize(String(text))) {}
Path::Path(const char* text) : String(normalize(String(text))) {}
Path::Path(const wchar_t* text) : String(normalize(String(text))) {}

Path Path::operator/(const String& other) const {
    String joined = *this;
    if (!joined.isEmpty() && !hasTrailSlash() && !other.isEmpty() && other.at(0) != Char('/')) joined += Char('/');
    joined += other;
    return Path(joined);
}

Path& Path::operator/=(const String& other) { return *this = *this / other; }

String Path::fileName(bool withExtension) const {
    if (isEmpty()) return String();
    StringReader slash = lastIndexOf(Char('/'));
    String name = slash.cur.chars < 0 ? String(*this) : mid(slash.cur.chars + 1);
    if (withExtension) return name;
    StringReader dot = name.lastIndexOf(Char('.'));
    return dot.cur.chars < 0 ? name : name.mid(0, dot.cur.chars);
}

String Path::fileExt() const {
    String name = fileName(true);
    StringReader dot = name.lastIndexOf(Char('.'));
    return dot.cur.chars < 0 ? String() : name.mid(dot.cur.chars + 1);
}

Path Path::filePath() const {
    StringReader slash = lastIndexOf(Char('/'));
    if (slash.cur.chars < 0) return Path();
    return Path(mid(0, slash.cur.chars));
}

bool Path::hasTrailSlash() const { return !isEmpty() && at(length() - 1) == Char('/'); }

bool Path::exists() const {
    struct stat st {};
    return statOf(*this, st);
}

bool Path::isDir() const {
    struct stat st {};
    return statOf(*this, st) && S_ISDIR(st.st_mode);
}

bool Path::isFile() const {
    struct stat st {};
    return statOf(*this, st) && S_ISREG(st.st_mode);
}

Path Path::currentDir() {
    std::string buffer(4096, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return Path();
    return Path(String(buffer.c_str()));
}

Path Path::tmpDir() { return Path(LatinConst("/tmp")); }

Path Path::myselfExePath() {
    std::string buffer(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0) return Path();
    buffer.resize(static_cast<size_t>(n));
    return Path(String(buffer));
}

}  // namespace Kolm
