#include "foundation/runtime/Library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/base/Error.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

namespace {

using Kolm::Library;
using Kolm::LibraryImporter;
using Kolm::Path;
using Kolm::String;
using TestSupport::thrown;

using AnswerFn = int (*)();

const std::string PluginPath = PELTO_TEST_PLUGIN;

std::string text(const String& s) { return s.toStdString(); }

// Entry points declared the way a client of a run-time library declares
// them: static objects that register themselves.
Kolm::LibraryTag gl_pluginTag("test plugin");
Kolm::LibraryProcProto gl_answer("peltoPluginAnswer", gl_pluginTag);
Kolm::LibraryProcProto gl_optionalMissing("peltoPluginNotThere", gl_pluginTag, true);
Kolm::LibraryTag gl_brokenTag("test plugin with a missing entry");
Kolm::LibraryProcProto gl_brokenAnswer("peltoPluginAnswer", gl_brokenTag);
Kolm::LibraryProcProto gl_brokenMissing("peltoPluginNotThere", gl_brokenTag);

// For the life of the object the process works in another directory and
// has `extraPath` in front of its PATH; both are restored afterwards.
class Elsewhere {
public:
    Elsewhere(const std::string& dir, const std::string& extraPath) {
        char* cwd = getcwd(nullptr, 0);
        m_cwd = cwd;
        free(cwd);
        const char* path = getenv("PATH");
        m_hadPath = path != nullptr;
        if (path) m_path = path;
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
        setenv("PATH", (extraPath + ":" + m_path).c_str(), 1);
    }
    ~Elsewhere() {
        if (chdir(m_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_cwd;
        if (m_hadPath)
            setenv("PATH", m_path.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    std::string m_cwd;
    std::string m_path;
    bool m_hadPath = false;
};

bool mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(file) != std::string::npos) return true;
    return false;
}

TEST(Library, LoadsByPathAndBySystemName) {
    Library byPath{Path(PluginPath.c_str())};
    EXPECT_EQ(reinterpret_cast<AnswerFn>(byPath.proc("peltoPluginAnswer"))(), 42);
    EXPECT_TRUE(Library::isLibrary(Path(PluginPath.c_str())));

    // The system loader knows the name; the oracle is its own cache.
    Library crypto{Path("libcrypto.so.3")};
    EXPECT_NE(crypto.proc("OpenSSL_version_num"), nullptr);
    EXPECT_EQ(text(crypto.path()), "libcrypto.so.3");

}

// Found only next to the executable, with the working directory elsewhere
// (and the library not loaded yet, else the loader knows it by name).
TEST(Library, PlainNameLoadsFromBesideTheExecutable) {
    ASSERT_FALSE(mapped(PluginPath));
    ShellOracle::TempDir dir;
    Elsewhere away(dir.path(), dir.path());
    const std::string name = ShellOracle::out("basename " + ShellOracle::q(PluginPath));
    Library beside{Path(name.c_str())};
    EXPECT_EQ(text(beside.path()), PluginPath);
    EXPECT_EQ(reinterpret_cast<AnswerFn>(beside.proc("peltoPluginAnswer"))(), 42);
}

TEST(Library, MissingLibrariesSymbolsAndBrokenFilesGiveTheirErrors) {
    Library plugin{Path(PluginPath.c_str())};
    const Kolm::Error symbol = thrown([&] { plugin.proc("peltoPluginNotThere"); });
    EXPECT_EQ(symbol.code(), 6005);
    EXPECT_EQ(text(symbol.text()), "Library. Resolve procedure address failed: " + PluginPath + " : peltoPluginNotThere");
    EXPECT_EQ(plugin.proc("peltoPluginNotThere", true), nullptr);

    for (const char* missing : {"libpelto-no-such-library.so", "/nonexistent/libpelto-x.so"}) {
        const Kolm::Error e = thrown([&] { Library lib{Path(missing)}; });
        EXPECT_EQ(e.code(), Kolm::Error::FileNotFound) << missing;
        EXPECT_EQ(text(e.text()).rfind("Library not loaded", 0), 0u) << text(e.text());
        EXPECT_TRUE(text(e.text()).ends_with(missing)) << text(e.text());
    }

    // A file that is there but is no library: the loader's own words.
    ShellOracle::TempDir dir;
    const std::string fake = dir / "libfake.so";
    ShellOracle::out("yes 'not a library' | head -n 20 > " + ShellOracle::q(fake));
    const Kolm::Error broken = thrown([&] { Library lib{Path(fake.c_str())}; });
    EXPECT_EQ(broken.code(), 1);
    EXPECT_NE(text(broken.text()).find("libfake.so"), std::string::npos);
    EXPECT_NE(text(broken.text()).find("invalid ELF header"), std::string::npos) << text(broken.text());
    EXPECT_FALSE(Library::isLibrary(Path(fake.c_str())));
    EXPECT_FALSE(Library::isLibrary(Path("/nonexistent/lib.so")));
}

// A library planted in the working directory and on PATH is never picked
// up by a name: not by loading, not by any search. The same file loads
// fine by its full path, so only the search keeps it out.
TEST(Library, PlantedLibraryInWorkingDirectoryOrPathIsNotPickedUp) {
    ShellOracle::TempDir cwdDir, pathDir;
    for (const ShellOracle::TempDir* d : {&cwdDir, &pathDir})
        ShellOracle::out("cp " + ShellOracle::q(PluginPath) + " " + ShellOracle::q(*d / "libpeltoplanted.so"));
    {
        Elsewhere away(cwdDir.path(), pathDir.path());
        const Kolm::Error e = thrown([] { Library lib{Path("libpeltoplanted.so")}; });
        EXPECT_EQ(e.code(), Kolm::Error::FileNotFound);
        EXPECT_TRUE(Library::testLibraryPath(String("libpeltoplanted.so")).isEmpty());
        Library search;
        search.findLibrary(String("peltoplanted"));
        EXPECT_TRUE(search.path().isEmpty()) << text(search.path());
        const Kolm::Error import = thrown([] { LibraryImporter::findImportLib(String("peltoplanted"), "planted"); });
        EXPECT_EQ(text(import.text()), "SSL: Find import library <planted> failed. Candidate: peltoplanted");
        EXPECT_FALSE(mapped("libpeltoplanted.so"));
    }
    Library direct{Path((cwdDir / "libpeltoplanted.so").c_str())};
    EXPECT_EQ(reinterpret_cast<AnswerFn>(direct.proc("peltoPluginAnswer"))(), 42);
}

TEST(Library, SearchTriesTheLibraryNamesInOrder) {
    // "lib" + name + ".so", found beside the executable.
    Library search;
    search.findLibrary(String("pelto_test_plugin"));
    EXPECT_EQ(text(search.path()), PluginPath);

    // The first name that loads wins; the loader's cache is the oracle for
    // where the system keeps it.
    const char* names[] = {"libpelto-none.so", "libcrypto.so.3", "libcrypto.so.1.1"};
    const Path found = LibraryImporter::findImportLib(3, names, "crypto");
    const std::string cached =
        ShellOracle::out("/sbin/ldconfig -p | awk '$1 == \"libcrypto.so.3\" && /x86-64/ {print $NF; exit}'");
    EXPECT_EQ(ShellOracle::out("realpath " + ShellOracle::q(text(found))), ShellOracle::out("realpath " + ShellOracle::q(cached)));

    const char* none[] = {"libpelto-none-a.so", "libpelto-none-b.so"};
    const Kolm::Error e = thrown([&] { LibraryImporter::findImportLib(2, none, "crypto"); });
    EXPECT_EQ(text(e.text()), "SSL: Find import library <crypto> failed. Candidates: libpelto-none-a.so libpelto-none-b.so");
}

// Declared entries are bound with their library and cleared when it goes;
// an importer that misses a mandatory entry leaves none bound.
TEST(Library, ImporterBindsTheTableEntriesOfItsTag) {
    ASSERT_EQ(Kolm::LibraryMap::procsOf(gl_pluginTag).size(), 2u);
    EXPECT_EQ(Kolm::LibraryMap::procsOf(gl_pluginTag)[0], &gl_answer);
    EXPECT_EQ(gl_answer.address(), nullptr);
    EXPECT_EQ(thrown([] { gl_answer.check(); }).code(), 6007);
    EXPECT_EQ(text(thrown([] { gl_answer.check(); }).text()), "LibraryProc is not initiazed : peltoPluginAnswer");
    {
        LibraryImporter plugin(Path(PluginPath.c_str()), gl_pluginTag);
        ASSERT_NE(gl_answer.address(), nullptr);
        EXPECT_EQ(gl_answer.as<AnswerFn>()(), 42);
        EXPECT_EQ(gl_optionalMissing.address(), nullptr);
        gl_answer.check();
        gl_optionalMissing.check();
    }
    EXPECT_EQ(gl_answer.address(), nullptr);

    const Kolm::Error e = thrown([] { LibraryImporter broken(Path(PluginPath.c_str()), gl_brokenTag); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(gl_brokenAnswer.address(), nullptr);
    EXPECT_EQ(gl_brokenMissing.address(), nullptr);
}

}  // namespace
