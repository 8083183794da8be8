#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/config/xmlNode.h"
#include "foundation/files/Path.h"

namespace Kolm {

// The root structure of a configuration read from one XML file (or text)
// and stored back to it.
//
// A load starts from a reset tree and resets it again when anything fails,
// so a tree is either completely loaded or at its defaults. A store replaces
// the file in one step: the text goes to a new file beside it, is flushed to
// disk and read back, and only then renamed over the old file; a failure at
// any step leaves the old file as it was and is thrown.
class KOLM_API xmlRoot : public xmlStruct {
public:
    // Files larger than this are refused.
    static constexpr int64_t MaxFileSize = 134217727;

    xmlRoot();
    explicit xmlRoot(const Path& path);

    bool xIsDoubleRoot() const override { return false; }

    void xSetRootNodeName(const String& name);
    // Where the tree was loaded from, or will be stored to.
    const Path& xPath() const { return m_path; }
    void xSetPath(const Path& path) { m_path = path; }

    // Finds the file (an empty path: the stored one) and loads it. When the
    // environment variable is set, it names the file or the directory that
    // holds it. Nothing found throws code 2.
    void xLoad(const Path& path, const String& envVar = String());
    void xLoadFromString(const String& text);
    // An empty path stores to the stored path.
    void xStore(const Path& path) const;
    String xStoreToString() const;
    String xSchema(const String& header) const;

    // Resets, loads a single file (or text) as the personal layer and
    // checks the mandatory values; a file's path becomes the stored path.
    void zLoadData(const String& source, bool isText);
    // Reads one document into the tree at a layer level, without reset.
    void zLoadXMLData(const String& source, bool isText, int level);

    // The configuration file search for a name: the name itself (when
    // `asGiven` allows: a relative name is then read from the working
    // directory), then the places next to the running program. Empty when
    // no regular file is found.
    static Path zFindConfigFile(const String& name, bool asGiven);
    // True when the tree holds a secret value with text in it.
    bool zHoldsSecret() const;

protected:
    Path m_path;
};

// A configuration of three layers: built-in defaults text, a global file an
// administrator maintains, and a personal file. Only the personal layer is
// ever written, and only with what differs from the layers below; what the
// global layer locks the personal layer cannot change.
//
// With base name N (the name given, else the log's program name) the global
// file is "N.conf" ("N.mac.conf" with the suffix flag) and the personal one
// "N.personal.conf".
class KOLM_API xmlDoubleRoot : public xmlRoot {
public:
    xmlDoubleRoot(const String& name, bool macSuffix, const String& globalEnvVar, const String& personalEnvVar);

    bool xIsDoubleRoot() const override { return true; }

    // Resets, then loads the defaults text (when not empty), the global
    // file and the personal file, and checks the mandatory values. Any
    // failure leaves the tree reset and is thrown.
    void xLoad(const String& defaults);
    void xLoadDefaults(const String& defaults);
    // Stores the personal differences to the personal file found by the
    // last load, or to the personal directory.
    void xStore() const;
    using xmlRoot::xStore;

    Path xFindGlobalCfg(bool orDefault) const;
    Path xFindPersonalCfg(bool orDefault) const;
    static Path xFindGlobalCfg(const String& name, const String& envVar, const String& subdir);
    static Path xFindPersonalCfg(const String& name, const String& envVar, const String& subdir, const String& dir);

    // The directory of the personal file; empty means the per-user
    // configuration directory.
    void xSetPersonalDir(const Path& dir) { m_personalDir = dir; }
    const Path& xPersonalDir() const { return m_personalDir; }
    const String& xGlobalFileName() const { return m_globalName; }
    const String& xPersonalFileName() const { return m_personalName; }
    // The global file found by the last load (empty when there was none).
    const Path& xGlobalPath() const { return m_globalPath; }

private:
    // The personal directory made absolute, or the per-user one.
    Path zPersonalBase() const;

    String m_globalName;
    String m_personalName;
    String m_prompt;
    Path m_personalDir;
    String m_globalEnv;
    String m_personalEnv;
    Path m_globalPath;
    bool m_macSuffix;
};

}  // namespace Kolm
