/*
 * Checks how an xmlDoubleRoot layers an optional defaults text, a global file found through an
 * environment variable and a personal file, and what a store writes back. Layers gives each test a
 * temporary directory with a global and a personal subdirectory, points GlobalVar at the first and
 * hands the second to a root through prepare, which has to come before xLoad. The table test
 * writes both files per case, loads a Layered root, runs the case's check, stores, inspects the
 * personal file and reloads it to compare the trees. Further tests cover the file names, the
 * search order and a failed personal load.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/config/xmlValue.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using ShellOracle::TempDir;
using ShellOracle::readFile;
using ShellOracle::writeFile;
using TestSupport::thrown;

namespace {

std::string str(const String& s) { return s.toStdString(); }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Array element type: name is given no default value, port defaults to 80.
struct Entry : xmlStruct {
    xmlString name{this, "name"};
    xmlInt port{this, "port", 80};
    Entry(xmlContainer* parent, const String& elementName) : xmlStruct(parent, elementName) {}
};

// Structure read from a net element; the lock cases use it to show a Lock on the structure
// reaching its members.
struct Net : xmlStruct {
    xmlInt port{this, "port", 80};
    xmlBool open{this, "open", false};
    explicit Net(xmlContainer* parent) : xmlStruct(parent, "net") {}
};

const char* const GlobalVar = "PELTO_TEST_GLOBAL_CFG";
const char* const PersonalVar = "PELTO_TEST_PERSONAL_CFG";

// The false flag keeps the file names free of the suffix that true adds. GlobalVar names the
// global directory and PersonalVar the personal file. hosts is a plain array; extra, with the
// third argument true, is an accumulative one whose personal elements follow the global ones.
struct Layered : xmlDoubleRoot {
    xmlInt max{this, "max", 1};
    xmlString title{this, "title", String("t")};
    Net net{this};
    xmlArray<Entry> hosts{this, "hosts/entry"};
    xmlArray<Entry> extra{this, "extra/entry", true};
    Layered() : xmlDoubleRoot("app", false, String(GlobalVar), String(PersonalVar)) {}
};

// The global file lies in a directory named by the variable, the personal
// one in the personal directory; both are written per case.
class Layers {
public:
    // Clears PersonalVar so that the personal directory given through prepare is searched instead
    // of a file named by the variable.
    Layers() {
        mkdir((m_dir / "global").c_str(), 0755);
        mkdir((m_dir / "personal").c_str(), 0755);
        setenv(GlobalVar, (m_dir / "global").c_str(), 1);
        unsetenv(PersonalVar);
    }
    // Only GlobalVar is cleared here; the tests that set PersonalVar clear it themselves.
    ~Layers() { unsetenv(GlobalVar); }
    std::string globalFile() const { return m_dir / "global/app.conf"; }
    std::string personalFile() const { return m_dir / "personal/app.personal.conf"; }
    // Deletes both files first so that no case sees the previous case's files; an empty string
    // leaves that file absent rather than empty.
    void write(const std::string& global, const std::string& personal) const {
        unlink(globalFile().c_str());
        unlink(personalFile().c_str());
        if (!global.empty()) writeFile(globalFile(), global);
        if (!personal.empty()) writeFile(personalFile(), personal);
    }
    // Must be called before xLoad, since the personal file is searched for in this directory.
    void prepare(Layered& root) const { root.xSetPersonalDir(Path(String(m_dir / "personal"))); }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
};

// Wraps element text in an XML declaration and a config root, e.g. doc("<max>5</max>") gives a
// complete document with one max element.
std::string doc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<config>" + body + "</config>\n"; }

}  // namespace

// Global and personal files with locked and unlocked values, plain and
// accumulative arrays: what the tree shows after loading, and what a store
// writes back to the personal file.
TEST(xmlDoubleRootTest, LayeringTable) {
    // One table row: defaults is the text handed to xLoad, and global and personal are the file
    // contents, where an empty string means no file.
    struct Case {
        const char* what;
        std::string defaults, global, personal;
        std::function<void(Layered&)> check;  // may also change values before the store
        std::vector<std::string> written;     // fragments the personal file must hold
        std::vector<std::string> absent;      // fragments it must not hold
    };
    const std::vector<Case> cases = {
        {"same value in both layers is not written back", "", doc("<max>5</max>"), doc("<max>5</max>"),
         [](Layered& r) { EXPECT_EQ(r.max.xValue(), 5); }, {}, {"<max>"}},
        {"a changed value is written", "", doc("<max>5</max>"), doc("<max>5</max>"),
         [](Layered& r) { r.max = 6; }, {"<max>6</max>"}, {}},
        {"personal value over global", "", doc("<max>5</max>"), doc("<max>6</max>"),
         [](Layered& r) { EXPECT_EQ(r.max.xValue(), 6); }, {"<max>6</max>"}, {}},
        {"global lock wins and is never written", "", doc("<max Lock=\"true\">5</max>"), doc("<max>6</max>"),
         [](Layered& r) {
             EXPECT_EQ(r.max.xValue(), 5);
             EXPECT_TRUE(r.max.xIsLocked());
             r.max = 7;  // a program may still change it; the file gets nothing
         },
         {}, {"<max>"}},
        {"a locked structure locks its values", "", doc("<net Lock=\"1\"><port>81</port></net>"),
         doc("<net><port>99</port><open>true</open></net>"),
         [](Layered& r) {
             EXPECT_EQ(r.net.port.xValue(), 81);
             EXPECT_FALSE(r.net.open.xValue());
         },
         {}, {"<net>"}},
        {"an unlocked value inside a locked structure", "",
         doc("<net Lock=\"true\"><port>81</port><open Lock=\"false\">false</open></net>"),
         doc("<net><port>99</port><open>true</open></net>"),
         [](Layered& r) {
             EXPECT_EQ(r.net.port.xValue(), 81);
             EXPECT_TRUE(r.net.open.xValue());
         },
         {"<open>true</open>"}, {"<port>"}},
        {"a personal file cannot unlock", "", doc("<max Lock=\"true\">5</max>"), doc("<max Lock=\"false\">6</max>"),
         [](Layered& r) {
             EXPECT_EQ(r.max.xValue(), 5);
             EXPECT_TRUE(r.max.xIsLocked());
         },
         {}, {"<max>"}},
        {"a personal file cannot lock", "", doc("<max>5</max>"), doc("<max Lock=\"true\">6</max>"),
         [](Layered& r) {
             EXPECT_EQ(r.max.xValue(), 6);
             EXPECT_FALSE(r.max.xIsLocked());
         },
         {"<max>6</max>"}, {"Lock"}},
        {"a personal empty element cannot clear a locked text", "", doc("<title Lock=\"true\">admin</title>"),
         doc("<title/>"), [](Layered& r) { EXPECT_EQ(str(r.title.xValue()), "admin"); }, {}, {"<title"}},
        {"plain array: the personal list replaces the global one", "",
         doc("<hosts><entry><name>g0</name></entry><entry><name>g1</name></entry></hosts>"),
         doc("<hosts><entry><name>p0</name></entry></hosts>"),
         [](Layered& r) {
             ASSERT_EQ(r.hosts.xSize(), 1);
             EXPECT_EQ(str(r.hosts[0].name.xValue()), "p0");
         },
         {"<name>p0</name>"}, {"g0", "g1"}},
        {"plain array: an unchanged copy of the global list is not written", "",
         doc("<hosts><entry><name>g0</name></entry></hosts>"), "",
         [](Layered& r) {
             // Inserting and then erasing an element leaves the list equal to the global one, so
             // the store must still write no hosts element.
             r.hosts.xInsert(1);
             r.hosts[1].name = String("tmp");
             r.hosts.xErase(1);
         },
         {}, {"<hosts>"}},
        {"plain array: a global lock keeps the global elements", "",
         doc("<hosts Lock=\"true\"><entry><name>g0</name></entry><entry><name>g1</name></entry></hosts>"),
         doc("<hosts><entry><name>p0</name></entry></hosts>"),
         [](Layered& r) {
             ASSERT_EQ(r.hosts.xSize(), 2);
             EXPECT_EQ(str(r.hosts[1].name.xValue()), "g1");
         },
         {}, {"<hosts>"}},
        {"accumulative array: personal elements follow the global ones", "",
         doc("<extra><entry><name>x0</name></entry><entry><name>x1</name></entry></extra>"),
         doc("<extra><entry><name>mine</name><port>81</port></entry></extra>"),
         [](Layered& r) {
             // The two global elements followed by the one personal element give three, and only
             // the personal one is written back.
             ASSERT_EQ(r.extra.xSize(), 3);
             EXPECT_EQ(r.extra.xGlobalElementCount(), 2);
             EXPECT_EQ(str(r.extra[2].name.xValue()), "mine");
         },
         {"<name>mine</name>", "<port>81</port>"}, {"x0", "x1"}},
        {"accumulative array: locked, the personal elements are ignored", "",
         doc("<extra Lock=\"true\"><entry><name>x0</name></entry></extra>"),
         doc("<extra><entry><name>mine</name></entry></extra>"),
         [](Layered& r) { EXPECT_EQ(r.extra.xSize(), 1); }, {}, {"<extra>"}},
        {"defaults text, then the global file over it", doc("<max>2</max><title>d</title>"),
         doc("<max>3</max>"), "",
         [](Layered& r) {
             EXPECT_EQ(r.max.xValue(), 3);
             EXPECT_EQ(str(r.title.xValue()), "d");
         },
         {}, {"<max>", "<title>"}},
        {"a lock in the defaults text holds against the global file", doc("<max Lock=\"true\">2</max>"),
         doc("<max>3</max>"), doc("<max>4</max>"), [](Layered& r) { EXPECT_EQ(r.max.xValue(), 2); }, {}, {"<max>"}},
        {"an empty personal file counts as absent", "", doc("<max>5</max>"), "",
         [](Layered& r) { EXPECT_EQ(r.max.xValue(), 5); }, {}, {"<max>"}},
    };
    // One Layers serves all rows; write replaces both files for each row.
    Layers layers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        layers.write(c.global, c.personal);
        // write leaves the personal file absent for an empty string, so this row creates it
        // explicitly with no content.
        if (std::string(c.what) == "an empty personal file counts as absent") writeFile(layers.personalFile(), "");
        Layered root;
        layers.prepare(root);
        ASSERT_NO_THROW(root.xLoad(String(c.defaults.c_str())));
        // The global path stays empty when the row wrote no global file.
        EXPECT_EQ(str(root.xGlobalPath()), c.global.empty() ? "" : layers.globalFile());
        c.check(root);
        // The store goes to the personal file and writes only what differs from the lower layers
        // or is not locked there.
        root.xStore();
        const std::string written = readFile(layers.personalFile());
        for (const std::string& part : c.written) EXPECT_TRUE(has(written, part)) << part << " in\n" << written;
        for (const std::string& part : c.absent) EXPECT_FALSE(has(written, part)) << part << " in\n" << written;

        // What was written reads back to the same tree.
        Layered again;
        layers.prepare(again);
        ASSERT_NO_THROW(again.xLoad(String(c.defaults.c_str())));
        // A locked value may differ: in the lock row the program sets max to 7, but nothing is
        // written, so the reload yields the global 5.
        EXPECT_TRUE(again.max == root.max || root.max.xIsLocked());
        EXPECT_TRUE(again.hosts == root.hosts);
        EXPECT_TRUE(again.extra == root.extra);
    }
}

// A configuration lying in the working directory is read only when the
// caller names its path.
TEST(xmlDoubleRootTest, WorkingDirectoryIsNotSearched) {
    // The working directory holds both app.conf and app.personal.conf, yet with both variables
    // unset the layered load must not pick either of them up.
    TempDir dir;
    writeFile(dir / "app.conf", doc("<max>9</max>"));
    writeFile(dir / "app.personal.conf", doc("<max>8</max>"));
    mkdir((dir / "sub").c_str(), 0755);
    mkdir((dir / "personal").c_str(), 0755);
    // The working directory is saved and restored at the end, since chdir changes it for the whole
    // test process.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    unsetenv(GlobalVar);
    unsetenv(PersonalVar);

    Layered root;
    root.xSetPersonalDir(Path(String(dir / "personal")));
    root.xLoad(String());
    EXPECT_EQ(root.max.xValue(), 1);
    EXPECT_TRUE(root.xGlobalPath().isEmpty());

    struct Plain : xmlRoot {
        xmlInt max{this, "max", 1};
    } plain;
    // A relative path named by the caller resolves against the working directory, so max becomes
    // 9.
    plain.xLoad(Path("app.conf"));  // named by the caller
    EXPECT_EQ(plain.max.xValue(), 9);
    // sub/app.conf does not exist; the load throws code 2 with a message naming the path as given.
    const Error e = thrown([&] { plain.xLoad(Path("sub/app.conf")); });
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(str(e.text()), "xmlConfig. sub/app.conf. Can't find config file to load");
    EXPECT_EQ(plain.max.xValue(), 9);  // a failed search leaves the tree alone

    // A variable naming a directory points at the file inside it.
    setenv("PELTO_TEST_PLAIN_CFG", (dir / "sub").c_str(), 1);
    writeFile(dir / "sub/other.conf", doc("<max>4</max>"));
    Plain viaVar;
    // The directory comes from the variable and only the file name from the path, so
    // sub/other.conf is read and max becomes 4.
    viaVar.xLoad(Path("/nowhere/other.conf"), String("PELTO_TEST_PLAIN_CFG"));
    EXPECT_EQ(viaVar.max.xValue(), 4);
    unsetenv("PELTO_TEST_PLAIN_CFG");
    ASSERT_EQ(chdir(saved), 0);
}

TEST(xmlDoubleRootTest, PersonalSearchAndStoreTarget) {
    Layers layers;
    Layered root;
    // Both names derive from the root name app; the true flag in MacRoot inserts .mac before
    // .conf.
    EXPECT_EQ(str(root.xGlobalFileName()), "app.conf");
    EXPECT_EQ(str(root.xPersonalFileName()), "app.personal.conf");
    struct MacRoot : xmlDoubleRoot {
        MacRoot() : xmlDoubleRoot("app", true, String(), String()) {}
    } withSuffix;
    EXPECT_EQ(str(withSuffix.xGlobalFileName()), "app.mac.conf");

    layers.prepare(root);
    layers.write(doc("<max>5</max>"), "");
    root.xLoad(String());
    // Only the global file was loaded, so the root has no path of its own.
    EXPECT_TRUE(root.xPath().isEmpty());
    // With true, the personal path is reported although the file does not exist yet; the store
    // then creates the file there.
    EXPECT_EQ(str(root.xFindPersonalCfg(true)), layers.personalFile());
    root.max = 6;
    root.xStore();
    EXPECT_TRUE(has(readFile(layers.personalFile()), "<max>6</max>"));
    // After the store, the search with false finds the file that now exists.
    EXPECT_EQ(str(root.xFindPersonalCfg(false)), layers.personalFile());

    // The personal variable takes precedence over the personal directory.
    writeFile(layers.dir() / "elsewhere.conf", doc("<max>11</max>"));
    setenv(PersonalVar, (layers.dir() / "elsewhere.conf").c_str(), 1);
    Layered viaVar;
    layers.prepare(viaVar);
    viaVar.xLoad(String());
    EXPECT_EQ(viaVar.max.xValue(), 11);
    // xPath follows the file actually loaded, here the one the variable names.
    EXPECT_EQ(str(viaVar.xPath()), layers.dir() / "elsewhere.conf");
    unsetenv(PersonalVar);

    // A bad personal file: the error, and every layer gone back to defaults.
    writeFile(layers.personalFile(), doc("<max>x</max>"));
    Layered broken;
    layers.prepare(broken);
    const Error e = thrown([&] { broken.xLoad(String()); });
    // A value that cannot be converted gives 6203 with the personal file in the message, and max
    // falls to 1 rather than the global 5, because the whole load is undone.
    EXPECT_EQ(e.code(), 6203);
    EXPECT_TRUE(has(str(e.text()), layers.personalFile())) << str(e.text());
    EXPECT_EQ(broken.max.xValue(), 1);
}
