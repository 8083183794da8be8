#include "foundation/config/xmlRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Environ.h"
#include "foundation/config/ConfigParser.h"
#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlValue.h"
#include "foundation/files/File.h"
#include "foundation/log/OutLog.h"
#include "foundation/runtime/Kolm.h"

namespace Kolm {

namespace {

const char* const Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

String envValue(const String& name) {
    if (name.isEmpty()) return String();
    return Environ(true).value(name);
}

Path absolutePath(const Path& path) {
    if (path.isEmpty() || path.startsWith(String("/"))) return path;
    return Path::currentDir() / path;
}

// The directory a path lies in ("/" for "/x", "." for a bare name).
Path directoryOf(const Path& path) {
    Path dir = path.filePath();
    if (dir.isEmpty()) return path.startsWith(String("/")) ? Path::root() : Path(".");
    return dir;
}

Error sysError(const String& context, int err = 0) {
    Error error;
    error.lastSysErr(context, err);
    return error;
}

// A name beside the target no other store is using: the process id and a
// random part, since two processes may store the same file at once.
std::string tempNameFor(const std::string& target) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::string name = target + ".$$$";
    for (int i = 0; i < 8; ++i) name += alphabet[random() % (sizeof alphabet - 1)];
    return name;
}

// Removes the temporary file unless the store went through.
class TempFile {
public:
    explicit TempFile(std::string path) : m_path(std::move(path)) {}
    ~TempFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

void writeAll(int fd, const char* data, size_t size, const Path& where) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw sysError(String("xmlConfig. write %1").a(where));
        }
        if (n == 0) throw Error(Error::EndOfFile, "xmlConfig. write made no progress") << where;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Replaces `target` by a file holding `text` such that, whatever happens,
// the target is either the old file or the complete new one:
// write a new file in the same directory (a rename cannot cross file
// systems), flush it, read it back, rename it over the target, flush the
// directory. A new file holding a secret is readable by its owner only; a
// replaced file keeps its permission bits.
void replaceFile(const Path& requested, const String& text, bool secret) {
    std::string target = requested.localName();
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Storing through a link updates the file it points to and keeps
        // the link.
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const Path targetPath = Path(String(target));
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) throw Error(Error::AccessDenied, "xmlConfig. Target is not a regular file") << targetPath;

    // A new file gets the usual bits less the umask (open applies it); a
    // replaced one its old bits, set once the contents are complete.
    const mode_t createMode = exists || secret ? 0600 : 0666;
    Descriptor fd;
    std::string tempName;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        tempName = tempNameFor(target);
        fd.reset(::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
        if (fd.get() < 0 && errno != EEXIST) throw sysError(String("xmlConfig. create %1").a(String(tempName)));
    }
    if (fd.get() < 0) throw sysError(String("xmlConfig. create %1").a(String(tempName)), EEXIST);
    TempFile temp(tempName);
    const Path tempPath = Path(String(tempName));

    writeAll(fd.get(), text.constData(), static_cast<size_t>(text.byteSize()), tempPath);
    if (exists) {
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0) throw sysError(String("xmlConfig. chmod %1").a(tempPath));
        // Only a privileged store can hand the file back to its owner.
        if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
            if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) throw sysError(String("xmlConfig. chown %1").a(tempPath));
        }
    }
    if (::fsync(fd.get()) != 0) throw sysError(String("xmlConfig. flush %1").a(tempPath));
    if (const int err = fd.close()) throw sysError(String("xmlConfig. close %1").a(tempPath), err);

    // What reached the disk must read back, or the old file stays.
    try {
        xmlRoot check;
        check.zLoadData(tempPath, false);
    } catch (const Error& e) {
        throw Error(e.code(), String("xmlConfig. Stored text does not load back, %1 is unchanged").a(targetPath))
            << e.text();
    }

    if (::rename(tempName.c_str(), target.c_str()) != 0) throw sysError(String("xmlConfig. rename to %1").a(targetPath));
    temp.keep();

    // The rename itself is made durable by flushing the directory; the new
    // file is in place already, so a failure here is not worth a throw.
    Descriptor dir(::open(directoryOf(targetPath).localName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

// The places a configuration variable may point at. Without a program name
// there is no subdirectory: "." + "" would name the variable's own
// directory's parent entries instead.
std::vector<Path> variableCandidates(const Path& place, const String& file, const String& subdir) {
    std::vector<Path> candidates = {place, place / file};
    if (!subdir.isEmpty()) {
        candidates.push_back(place / (String(".") + subdir) / file);
        candidates.push_back(place / subdir / file);
    }
    candidates.push_back(place / "etc" / file);
    return candidates;
}

bool holdsSecret(const xmlNode* node) {
    switch (node->xNodeType()) {
        case xmlNode::ValueNode: {
            const auto* value = static_cast<const xmlProtoValue*>(node);
            return value->xIsSecret() && !value->zToStr().isEmpty();
        }
        case xmlNode::StructNode:
            for (const xmlNode* child : static_cast<const xmlStruct*>(node)->xChildren())
                if (holdsSecret(child)) return true;
            return false;
        case xmlNode::ArrayNode: {
            const auto* array = static_cast<const xmlProtoArray*>(node);
            for (int i = 0; i < array->xSize(); ++i)
                if (const xmlStruct* element = array->zConstElement(i); element && holdsSecret(element)) return true;
            return false;
        }
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------------ xmlRoot

xmlRoot::xmlRoot() : xmlStruct(nullptr, String("config")) {}

xmlRoot::xmlRoot(const Path& path) : xmlStruct(nullptr, String("config")), m_path(path) {}

void xmlRoot::xSetRootNodeName(const String& name) {
    zCheckName(name);
    m_name = name;
}

bool xmlRoot::zHoldsSecret() const { return holdsSecret(this); }

String xmlRoot::xStoreToString() const {
    zCheckValued();
    String out(Declaration);
    zStoreNode(0, out, false, false);
    return out;
}

String xmlRoot::xSchema(const String& header) const {
    String out(Declaration);
    out += header;
    zStoreNode(0, out, true, false);
    return out;
}

void xmlRoot::xStore(const Path& path) const {
    const Path target = path.isEmpty() ? m_path : path;
    if (target.isEmpty()) throw Error(Error::InvalidArgument, "xmlConfig. Target to save not specified");
    replaceFile(target, xStoreToString(), zHoldsSecret());
}

void xmlRoot::xLoadFromString(const String& text) { zLoadData(text, true); }

void xmlRoot::zLoadData(const String& source, bool isText) {
    xReset();
    try {
        zLoadXMLData(source, isText, 1);
        zCheckValued();
    } catch (const Error& e) {
        xReset();
        throw Error(e.code(), e.text());
    } catch (...) {
        xReset();
        throw;
    }
    if (!isText) m_path = Path(source);
}

void xmlRoot::zLoadXMLData(const String& source, bool isText, int level) {
    ConfigParser parser;
    bool ok = false;
    try {
        if (isText) {
            ok = parser.parse(this, source.constData(), source.byteSize(), level);
        } else {
            const Path path(source);
            File file(path, File::Read);
            const long long size = file.size();
            if (size > MaxFileSize) throw errBufferTooSmall("zLoadXMLData. fileSize too big") << path;
            int filled = 0;
            char* buffer = size > 0 ? parser.allocBuffer(static_cast<int>(size)) : nullptr;
            if (size > 0 && !buffer) throw errMemAllocFailed("zLoadXMLData. no parser buffer") << path;
            // The file may shrink while it is read; whatever was read is
            // parsed (and found incomplete if it is).
            while (filled < size) {
                const unsigned long n = file.read(buffer + filled, static_cast<unsigned long>(size - filled));
                if (n == 0) break;
                filled += static_cast<int>(n);
            }
            ok = buffer ? parser.parse(this, filled, level) : parser.parse(this, "", 0, level);
        }
    } catch (Error& e) {
        // A value that failed names its file and line besides its path.
        if (parser.errorLine() > 0) e << String("%1 line: %2").a(isText ? String("-") : source).a(parser.errorLine());
        throw;
    }
    if (!ok) throw Error(Error::XmlCfgParseError, parser.errMsg(isText ? String("-") : source));
}

// Places are tried in order; the first regular file wins. E is the
// directory of the running program; in an application bundle E is
// Contents/MacOS, so its parents cover the bundle and the folder holding it.
// The working directory is searched only for a name the caller gave: a
// file dropped there must not become a configuration by accident.
Path xmlRoot::zFindConfigFile(const String& name, bool asGiven) {
    if (name.isEmpty()) return Path();
    const Path n(name);
    if ((asGiven || n.startsWith(String("/"))) && n.isFile()) return n;
    Path exeDir;
    try {
        exeDir = directoryOf(Path::myselfExePath());
    } catch (const Error&) {
        return Path();
    }
    const Path up1 = directoryOf(exeDir);
    const Path up3 = directoryOf(directoryOf(up1));
    const Path candidates[] = {up3 / n, up3 / "etc" / n, up1 / "etc" / n, up1 / "SharedSupport" / "etc" / n,
                               exeDir / n, exeDir / "etc" / n};
    for (const Path& candidate : candidates)
        if (candidate.isFile()) return candidate;
    return Path();
}

void xmlRoot::xLoad(const Path& path, const String& envVar) {
    const Path target = path.isEmpty() ? m_path : path;
    const String v = envValue(envVar);
    if (!v.isEmpty()) {
        const Path place(v);
        if (place.isFile()) {
            zLoadData(place, false);
            return;
        }
        if (place.isDir()) {
            zLoadData(place / target.fileName(), false);
            return;
        }
    }
    Path found = zFindConfigFile(target, true);
    if (found.isEmpty() && target.startsWith(String(".")))
        // ".name" as the hidden file of a home directory is "name" in the
        // program's own places; that form is not one the caller named, so
        // the working directory is left out.
        found = zFindConfigFile(target.mid(1), false);
    if (found.isEmpty())
        throw Error(Error::FileNotFound, String("xmlConfig. %1. Can't find config file to load").a(target));
    zLoadData(found, false);
}

// ------------------------------------------------------------ xmlDoubleRoot

xmlDoubleRoot::xmlDoubleRoot(const String& name, bool macSuffix, const String& globalEnvVar, const String& personalEnvVar)
    : m_globalEnv(globalEnvVar), m_personalEnv(personalEnvVar), m_macSuffix(macSuffix) {
    try {
        m_prompt = out().prompt(OutLog::LogSource);
    } catch (const Error&) {
        // The foundation is not started: there is no program name to use.
    }
    const String base = name.isEmpty() ? m_prompt : name;
    if (base.isEmpty()) throw errInvalidArgument("xmlDoubleRoot: no configuration name");
    m_globalName = base + String(m_macSuffix ? ".mac.conf" : ".conf");
    m_personalName = base + String(".personal.conf");
}

Path xmlDoubleRoot::xFindGlobalCfg(const String& name, const String& envVar, const String& subdir) {
    const String v = envValue(envVar);
    if (!v.isEmpty()) {
        const Path place(v);
        const String file = Path(name).fileName();
        for (const Path& candidate : variableCandidates(place, file, subdir))
            if (candidate.isFile()) return candidate;
    }
    // The global file is the administrator's: it comes from a place named
    // by the variable or from the program's own places, never from
    // whatever directory the program happens to run in.
    return zFindConfigFile(name, false);
}

Path xmlDoubleRoot::xFindPersonalCfg(const String& name, const String& envVar, const String& subdir, const String& dir) {
    const auto usable = [](const Path& p) { return p.isFile() && p.fileSize() > 0; };
    const String file = Path(name).fileName();
    const String v = envValue(envVar);
    if (!v.isEmpty()) {
        const Path place(v);
        for (const Path& candidate : variableCandidates(place, file, subdir))
            if (usable(candidate)) return candidate;
        return Path();
    }
    const Path base = dir.isEmpty() ? Path::userLocalConfigDir() : absolutePath(Path(dir));
    if (usable(base / file)) return base / file;
    if (subdir.isEmpty()) return Path();
    const Path hidden = directoryOf(base) / (String(".") + subdir) / file;
    if (usable(hidden)) return hidden;
    return Path();
}

Path xmlDoubleRoot::xFindGlobalCfg(bool orDefault) const {
    Path found = xFindGlobalCfg(m_globalName, m_globalEnv, m_prompt);
    if (found.isEmpty() && orDefault) return Path(m_globalName);
    return found;
}

Path xmlDoubleRoot::zPersonalBase() const {
    return m_personalDir.isEmpty() ? Path::userLocalConfigDir() : absolutePath(m_personalDir);
}

Path xmlDoubleRoot::xFindPersonalCfg(bool orDefault) const {
    Path found;
    try {
        found = xFindPersonalCfg(m_personalName, m_personalEnv, m_prompt, m_personalDir);
    } catch (const Error&) {
        found = Path();
    }
    // A new personal file goes where the personal directory says, so that a
    // program that chose one never writes elsewhere.
    if (found.isEmpty() && orDefault) return zPersonalBase() / m_personalName;
    return found;
}

void xmlDoubleRoot::xLoad(const String& defaults) {
    xReset();
    try {
        m_globalPath = xFindGlobalCfg(false);
        m_path = xFindPersonalCfg(false);
        if (!defaults.isEmpty()) zLoadXMLData(defaults, true, 0);
        if (!m_globalPath.isEmpty()) zLoadXMLData(m_globalPath, false, defaults.isEmpty() ? 0 : -1);
        if (!m_path.isEmpty()) zLoadXMLData(m_path, false, 1);
        zCheckValued();
    } catch (const Error& e) {
        xReset();
        throw Error(e.code(), e.text());
    } catch (...) {
        xReset();
        throw;
    }
}

void xmlDoubleRoot::xLoadDefaults(const String& defaults) {
    xReset();
    try {
        zLoadXMLData(defaults, true, 0);
        zCheckValued();
    } catch (const Error& e) {
        xReset();
        throw Error(e.code(), e.text());
    } catch (...) {
        xReset();
        throw;
    }
}

void xmlDoubleRoot::xStore() const {
    const Path target = m_path.isEmpty() ? xFindPersonalCfg(true) : m_path;
    directoryOf(target).mkDirTree();
    xmlRoot::xStore(target);
}

}  // namespace Kolm
