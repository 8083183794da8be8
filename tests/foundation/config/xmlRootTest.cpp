/*
 * Tests xmlRoot reading and writing a single configuration file or string: the exact stored text,
 * texts that need escaping, reader edge cases, failure messages, a corpus of malformed and hostile
 * documents, schema output, file permissions and a store interrupted by SIGKILL. Shape builds one
 * tree over either root class, and Single is the form the tests use. Python's
 * xml.etree.ElementTree, run through PythonOracle, checks independently that a written file reads
 * as intended and that the syntax cases are not well-formed. Each failing load is checked to leave
 * the tree at its defaults.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/config/xmlValue.h"
#include "tests/support/PythonOracle.h"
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

// Lists the names in dir without . and ..; a directory that cannot be opened gives an empty list.
// The store tests use it to show that no temporary file remains.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct Entry : xmlStruct {
    xmlString name{this, "name"};
    xmlInt port{this, "port", 80};
    Entry(xmlContainer* parent, const String& elementName) : xmlStruct(parent, elementName) {}
};

struct Net : xmlStruct {
    xmlInt port{this, "port", 80};
    xmlBool open{this, "open", false};
    explicit Net(xmlContainer* parent) : xmlStruct(parent, "net") {}
};

// The tree most tests use: plain values, a structure, a plain and an
// accumulative array.
template <class Root>
struct Shape : Root {
    xmlInt max{this, "max", 1};
    xmlString title{this, "title", String("t")};
    Net net{this};
    xmlArray<Entry> hosts{this, "hosts/entry"};
    xmlArray<Entry> extra{this, "extra/entry", true};
    using Root::Root;
};
using Single = Shape<xmlRoot>;

struct Layered : Shape<xmlDoubleRoot> {
    Layered() : Shape<xmlDoubleRoot>("app", false, String("PELTO_TEST_GLOBAL_CFG"), String()) {}
};

// Python's own XML reader as the oracle for what a stored file says: every
// leaf element as "path=text", in document order.
std::vector<std::string> pythonLeaves(const std::string& file) {
    // Leaf text passes through unicode_escape so that a newline or tab inside it cannot split one
    // leaf across output lines; a newline prints as the two characters backslash and n.
    return PythonOracle::run(
        "import xml.etree.ElementTree as E\n"
        "def walk(e, p):\n"
        "    kids = list(e)\n"
        "    if not kids:\n"
        "        print((p + '=' + (e.text or '')).encode('unicode_escape').decode())\n"
        "    for k in kids: walk(k, p + '/' + k.tag)\n"
        "r = E.parse('" + file + "').getroot()\n"
        "walk(r, r.tag)\n");
}

}  // namespace

TEST(xmlRootTest, StoreWritesTheDocumentFormat) {
    Single root;
    root.max = 5;
    root.title = String("a&b ]]> c");
    root.net.open = true;
    root.hosts.xResize(2);
    root.hosts[0].name = String("one");
    root.hosts[1].name = String("two");
    root.hosts[1].port = 8080;
    // The title's ]]> cannot stand inside one CDATA section, so it is split: the first section
    // ends after ]] and the second begins with >. The net port, still at its default, is left out,
    // while each array element writes its port, 80 included.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<config>\n"
        "\t<max>5</max>\n"
        "\t<title><![CDATA[a&b ]]]]><![CDATA[> c]]></title>\n"
        "\t<net>\n"
        "\t\t<open>true</open>\n"
        "\t</net>\n"
        "\t<hosts>\n"
        "\t\t<entry>\n"
        "\t\t\t<name>one</name>\n"
        "\t\t\t<port>80</port>\n"
        "\t\t</entry>\n"
        "\t\t<entry>\n"
        "\t\t\t<name>two</name>\n"
        "\t\t\t<port>8080</port>\n"
        "\t\t</entry>\n"
        "\t</hosts>\n"
        "</config>\n";
    EXPECT_EQ(str(root.xStoreToString()), expected);

    TempDir dir;
    root.xStore(Path(String(dir / "single.conf")));
    EXPECT_EQ(readFile(dir / "single.conf"), expected);
    // Python must read the same leaves, with the two CDATA sections joined back into the original
    // title.
    const std::vector<std::string> leaves = pythonLeaves(dir / "single.conf");
    const std::vector<std::string> want = {"config/max=5", "config/title=a&b ]]> c", "config/net/open=true",
                                           "config/hosts/entry/name=one", "config/hosts/entry/port=80",
                                           "config/hosts/entry/name=two", "config/hosts/entry/port=8080"};
    EXPECT_EQ(leaves, want);

    Single back;
    back.xLoad(Path(String(dir / "single.conf")));
    EXPECT_TRUE(back == root);
    EXPECT_EQ(str(back.title.xValue()), "a&b ]]> c");
    // Loading from a file sets the root's path to that file.
    EXPECT_EQ(str(back.xPath()), dir / "single.conf");
}

// Texts that need care in XML, written by us and read by Python and by us.
TEST(xmlRootTest, TrickyTextsRoundTrip) {
    // Covers empty text, CDATA terminators, surrounding spaces, carriage returns, multibyte UTF-8
    // and text that looks like markup or an entity.
    const std::vector<std::string> texts = {
        "plain", "", "  spaced  ", "a<b>c", "quote \" and ' apostrophe", "]]>", "x]]>y]]>z", "]]",
        "tab\there", "line\nfeed", "cr\r\nlf\r", "\r", "unicode \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
        "<![CDATA[nested]]>", "&amp;",
    };
    TempDir dir;
    // One Python run reads every file and compares its title with the
    // original text, handed over in hexadecimal.
    std::string script = "import xml.etree.ElementTree as E\ncases = [\n";
    for (size_t i = 0; i < texts.size(); ++i) {
        Single root;
        root.title = String(texts[i].c_str());
        const std::string file = dir / ("t" + std::to_string(i) + ".conf");
        root.xStore(Path(String(file)));
        Single back;
        back.xLoad(Path(String(file)));
        EXPECT_EQ(str(back.title.xValue()), texts[i]);
        // The text enters the script as hexadecimal, two digits per byte, so quotes, backslashes
        // and control bytes need no escaping in Python source; b holds two digits plus the
        // terminating zero.
        std::string hex;
        char b[3];
        for (unsigned char c : texts[i]) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        script += "  ('" + file + "', '" + hex + "'),\n";
    }
    script +=
        "]\nfor f, h in cases:\n"
        "    got = E.parse(f).getroot().find('title').text or ''\n"
        "    want = bytes.fromhex(h).decode()\n"
        "    print('ok' if got == want else 'differs: ' + repr(got) + ' ' + repr(want))\n";
    const std::vector<std::string> verdicts = PythonOracle::run(script);
    // The script prints one verdict line per file, in the order the files were written.
    ASSERT_EQ(verdicts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << i;
}

TEST(xmlRootTest, ReaderEdgeCases) {
    struct Case {
        const char* document;
        std::function<void(const Single&)> check;
    };
    // Each document must load through xLoadFromString without error. The root element's name is
    // not checked. In the second row, the Value attribute and the element text both feed the
    // value, and the check expects 12 from 1 and 2.
    const std::vector<Case> cases = {
        {"<anything><max>7</max></anything>", [](const Single& r) { EXPECT_EQ(r.max.xValue(), 7); }},
        {"<config><max Value=\"1\">2</max></config>", [](const Single& r) { EXPECT_EQ(r.max.xValue(), 12); }},
        {"<config><max Value=\"3\"/></config>", [](const Single& r) { EXPECT_EQ(r.max.xValue(), 3); }},
        {"<config><title/><max/></config>",
         [](const Single& r) {
             // An empty element marks a string as valued with empty text, while an empty int stays
             // unvalued at its default 1.
             EXPECT_TRUE(r.title.xIsValued());
             EXPECT_EQ(str(r.title.xValue()), "");
             EXPECT_FALSE(r.max.xIsValued());
             EXPECT_EQ(r.max.xValue(), 1);
         }},
        {"<config><unknown><max>9</max><net><port>1</port></net></unknown><max>4</max></config>",
         [](const Single& r) {
             // Elements under an unknown parent are skipped even where their names match known
             // ones.
             EXPECT_EQ(r.max.xValue(), 4);
             EXPECT_EQ(r.net.port.xValue(), 80);
         }},
        {"<config><!-- <max>9</max> --><title><![CDATA[a&b]]></title></config>",
         [](const Single& r) {
             EXPECT_EQ(r.max.xValue(), 1);
             EXPECT_EQ(str(r.title.xValue()), "a&b");
         }},
        {"<config><title>a &amp; b &#x263A;</title><net><port> 0x50 </port></net></config>",
         [](const Single& r) {
             // The entity and the character reference are both decoded, the reference into its
             // UTF-8 bytes.
             EXPECT_EQ(str(r.title.xValue()), "a & b \xe2\x98\xba");
             EXPECT_EQ(r.net.port.xValue(), 80);
         }},
        {"<config><hosts><entry><name>a</name></entry><other/><entry><name>b</name><port>1</port></entry></hosts></config>",
         [](const Single& r) {
             // The other element between the entries is skipped, so exactly two entries load.
             ASSERT_EQ(r.hosts.xSize(), 2);
             EXPECT_EQ(str(r.hosts[1].name.xValue()), "b");
             EXPECT_EQ(r.hosts[1].port.xValue(), 1);
         }},
        // A single file cannot lock anything.
        {"<config><max Lock=\"true\">6</max></config>",
         [](const Single& r) {
             // Lock has no effect on a single root.
             EXPECT_EQ(r.max.xValue(), 6);
             EXPECT_FALSE(r.max.xIsLocked());
         }},
        {"<!DOCTYPE config []><config><max>2</max></config>", [](const Single& r) { EXPECT_EQ(r.max.xValue(), 2); }},
    };
    for (const Case& c : cases) {
        Single root;
        SCOPED_TRACE(c.document);
        ASSERT_NO_THROW(root.xLoadFromString(String(c.document)));
        c.check(root);
    }
}

// Mandatory values missing from an element make the whole load fail, and
// the tree goes back to its defaults.
TEST(xmlRootTest, LoadFailureLeavesDefaults) {
    // Entry's name has no default, so an entry without it fails the load. The message gives the
    // element path with its index, and max, already read as 3, returns to 1.
    Single root;
    const Error e = thrown([&] {
        root.xLoadFromString(String("<config><max>3</max><hosts><entry><port>1</port></entry></hosts></config>"));
    });
    EXPECT_EQ(e.code(), 6201);
    EXPECT_TRUE(has(str(e.text()), "/config/hosts/entry[0]/name")) << str(e.text());
    EXPECT_EQ(root.max.xValue(), 1);
    EXPECT_EQ(root.hosts.xSize(), 0);
}

TEST(xmlRootTest, BadValueNamesFileElementAndValueAndKeepsDefaults) {
    TempDir dir;
    const std::string file = dir / "bad.conf";
    writeFile(file, "<config>\n\t<title>changed</title>\n\t<net>\n\t\t<port>12abc</port>\n\t</net>\n</config>\n");
    Single root;
    const Error e = thrown([&] { root.xLoad(Path(String(file))); });
    EXPECT_EQ(e.code(), 6203);
    const std::string text = str(e.text());
    EXPECT_TRUE(has(text, "Convert data to <int32> failed")) << text;
    EXPECT_TRUE(has(text, "/config/net/port")) << text;
    EXPECT_TRUE(has(text, "\"12abc\"")) << text;
    EXPECT_TRUE(has(text, file + " line: 4")) << text;
    EXPECT_EQ(str(root.title.xValue()), "t");
    EXPECT_EQ(root.net.port.xValue(), 80);

    // A secret's text stays out of the message.
    struct WithSecret : xmlRoot {
        xmlInt pin{this, "pin", 0};
    } secret;
    // Once marked secret, the value's text is kept out of the error message.
    secret.pin.xSetSecret(true);
    const Error s = thrown([&] { secret.xLoadFromString(String("<config><pin>hunter2</pin></config>")); });
    EXPECT_EQ(s.code(), 6203);
    EXPECT_FALSE(has(str(s.text()), "hunter2")) << str(s.text());
}

// Malformed and hostile documents: each is refused with 6202 (or the
// value's own error), the tree stays at its defaults, and nothing crashes.
// Python's reader confirms that the syntax cases are not well-formed.
TEST(xmlRootTest, MalformedCorpusIsRefused) {
    struct Case {
        const char* what;
        std::string document;
        int code;
        const char* message;
        bool pythonRefuses;
    };
    // Ten levels of entities, each ten times the one before, which must be refused with the entity
    // declaration message instead of being expanded.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
        "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
        "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
        "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
        "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
        "]><config><title>&lol9;</title></config>";
    // 100000 nested opening tags, enough to reach the reader's depth limit.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // 8 << 20 gives 8388608 digits in a document that does parse, so the failure is the int32
    // conversion, 6203, not a syntax error.
    std::string wide = "<config><max Value=\"" + std::string(8 << 20, '7') + "\"/></config>";
    // pythonRefuses marks the rows that Python's reader must also reject; only those rows go into
    // the final Python check.
    const std::vector<Case> cases = {
        {"empty", "", 6202, "no element found\nline: 1\n-", true},
        {"truncated", "<config><max>5</max><net><port>1", 6202, "no element found", true},
        {"wrong nesting", "<config><net><max>1</net></max></config>", 6202, "mismatched tag\nline: 1\n-", true},
        {"two roots", "<config/><config/>", 6202, "junk after document element", true},
        {"unclosed attribute", "<config><max Value=\"1></max></config>", 6202, "not well-formed", true},
        {"deep nesting", "<config>" + deep, 6202, "Elements nested too deep", false},
        {"huge attribute", wide, 6203, "Convert data to <int32> failed", false},
        {"billion laughs", laughs, 6202, "Entity declarations are not allowed", false},
        {"external entity",
         "<!DOCTYPE config [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><config><title>&x;</title></config>", 6202,
         "Entity declarations are not allowed", false},
        {"parameter entity", "<!DOCTYPE config [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><config/>", 6202,
         "Entity declarations are not allowed", false},
        {"external subset", "<!DOCTYPE config SYSTEM \"file:///etc/passwd\"><config><title>&x;</title></config>", 6202,
         "External document types are not allowed", false},
        {"undefined entity", "<config><title>&nope;</title></config>", 6202, "undefined entity", true},
        {"lone continuation byte", "<config><title>\x80</title></config>", 6202, "not well-formed", true},
        {"overlong slash", "<config><title>\xc0\xaf</title></config>", 6202, "not well-formed", true},
        {"surrogate", "<config><title>\xed\xa0\x80</title></config>", 6202, "not well-formed", true},
        {"beyond U+10FFFF", "<config><title>\xf4\x90\x80\x80</title></config>", 6202, "not well-formed", true},
        {"cut sequence", "<config><title>\xe2\x82</title></config>", 6202, "", true},
        {"bad byte in a name", "<config><m\xff>1</m\xff></config>", 6202, "not well-formed", true},
        {"zero byte", std::string("<config><title>a\0b</title></config>", 35), 6202, "", true},
        {"control character", "<config><title>\x01</title></config>", 6202, "not well-formed", true},
    };
    TempDir dir;
    std::vector<std::string> refusedByPython;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Single root;
        // The String is built with an explicit length so that the zero byte row, 35 bytes long,
        // keeps everything after its zero.
        const Error e = thrown([&] { root.xLoadFromString(String(c.document.data(), static_cast<int>(c.document.size()))); });
        // Invalid UTF-8 may already be refused where the text becomes a
        // String; either way it is an error, never a crash or a load.
        if (e.code() != c.code) {
            EXPECT_TRUE(c.code == 6202 && e.code() == 1) << e.code() << " " << str(e.text());
        } else {
            EXPECT_TRUE(has(str(e.text()), c.message)) << str(e.text());
        }
        EXPECT_EQ(root.max.xValue(), 1);
        EXPECT_EQ(str(root.title.xValue()), "t");

        // The same bytes as a file, where no String stands in between.
        const std::string file = dir / ("corpus" + std::to_string(&c - cases.data()) + ".conf");
        writeFile(file, c.document);
        Single fromFile;
        const Error f = thrown([&] { fromFile.xLoad(Path(String(file))); });
        // From a file the exact code is required, since no String conversion can fail first.
        EXPECT_EQ(f.code(), c.code) << str(f.text());
        if (c.code == 6202) {
            // Syntax errors read from a file carry the file path on a line of its own.
            EXPECT_TRUE(has(str(f.text()), "\n" + file)) << str(f.text());
        }
        EXPECT_EQ(fromFile.max.xValue(), 1);
        if (c.pythonRefuses) refusedByPython.push_back(file);
    }
    std::string script = "import xml.etree.ElementTree as E\nfor f in [";
    for (const std::string& file : refusedByPython) script += "'" + file + "',";
    // Each file prints one line, either parsed plus its name or refused, so the number of lines
    // equals the number of files.
    script += "]:\n    try:\n        E.parse(f)\n        print('parsed ' + f)\n    except E.ParseError:\n        print('refused')\n";
    const std::vector<std::string> verdicts = PythonOracle::run(script);
    ASSERT_EQ(verdicts.size(), refusedByPython.size());
    for (const std::string& verdict : verdicts) EXPECT_EQ(verdict, "refused");
}

TEST(xmlRootTest, SchemaDescribesEveryNode) {
    struct Small : xmlRoot {
        xmlInt max{this, "max", 1};
        xmlString need{this, "need"};
        xmlArray<Entry> hosts{this, "hosts/entry"};
    } root;
    // Each leaf carries its type, a default appears as a comment, a value without a default
    // appears as an empty element, and an array shows one example element wrapped in
    // array_element_example.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- header -->\n"
        "<config>\n"
        "\t<max type=\"int32\"><!--1--></max>\n"
        "\t<need type=\"string\" />\n"
        "\t<hosts type=\"array\">\n"
        "\t\t<array_element_example> <!-- remove <element_example> node to use example element-->\n\n"
        "\t\t<entry>\n"
        "\t\t\t<name type=\"string\" />\n"
        "\t\t\t<port type=\"int32\"><!--80--></port>\n"
        "\t\t</entry>\n"
        "\n"
        "\t\t</array_element_example>\n"
        "\t</hosts>\n"
        "</config>\n";
    EXPECT_EQ(str(root.xSchema(String("<!-- header -->\n"))), expected);
    // Writing the example element does not add it to the array.
    EXPECT_EQ(root.hosts.xSize(), 0);
}

TEST(xmlRootTest, StoreTwiceKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string file = dir / "perm.conf";
    Single root;
    root.max = 2;
    // umask can only be read by setting it, so the old mask is set back at once.
    const mode_t mask = umask(022);
    umask(mask);
    root.xStore(Path(String(file)));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // A new file gets 0666 minus the umask, e.g. 0644 with a mask of 022.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // After a manual chmod, later stores, whether by explicit path or through xSetPath with an
    // empty Path, must keep 0640 and leave only perm.conf in the directory.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    root.max = 3;
    root.xStore(Path(String(file)));
    root.max = 4;
    root.xSetPath(Path(String(file)));
    root.xStore(Path());  // the root's own path
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"perm.conf"});
    EXPECT_TRUE(has(readFile(file), "<max>4</max>"));

    // A new file holding a secret is its owner's alone.
    struct WithSecret : xmlRoot {
        xmlString password{this, "password", String()};
    } secret;
    secret.password.xSetSecret(true);
    secret.password = String("pa55");
    secret.xStore(Path(String(dir / "secret.conf")));
    ASSERT_EQ(stat((dir / "secret.conf").c_str(), &st), 0);
    // A new file holding a secret gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Storing through a link updates the file it points to.
    ASSERT_EQ(symlink(file.c_str(), (dir / "link.conf").c_str()), 0);
    root.max = 5;
    // The link itself must remain a link, and the file it points to receives the new content.
    root.xStore(Path(String(dir / "link.conf")));
    struct stat lst {};
    ASSERT_EQ(lstat((dir / "link.conf").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_TRUE(has(readFile(file), "<max>5</max>"));
}

TEST(xmlRootTest, FailedStoreIsReportedAndLeavesTheOriginal) {
    TempDir dir;
    const std::string file = dir / "keep.conf";
    Single root;
    root.max = 2;
    root.xStore(Path(String(file)));
    const std::string before = readFile(file);

    // A control character cannot be written as XML: the text written does
    // not read back, so the old file must stay.
    root.title = String("bell\x07");
    const Error e = thrown([&] { root.xStore(Path(String(file))); });
    EXPECT_EQ(e.code(), 6202);
    EXPECT_TRUE(has(str(e.text()), "is unchanged")) << str(e.text());
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"keep.conf"});

    root.title = String("fine");
    // A missing directory reports ENOENT, a directory as the target some nonzero code, and an
    // empty Path with no root path 6005; none of these touches keep.conf.
    EXPECT_EQ(thrown([&] { root.xStore(Path(String(dir / "missing/x.conf"))); }).code(), ENOENT);
    ASSERT_EQ(mkdir((dir / "adir").c_str(), 0755), 0);
    EXPECT_NE(thrown([&] { root.xStore(Path(String(dir / "adir"))); }).code(), 0);
    EXPECT_EQ(thrown([&] { root.xStore(Path()); }).code(), 6005);
    EXPECT_EQ(readFile(file), before);
}

// A store killed at any moment leaves either the old or the new file, never
// a mix or a torn one. The child stores generation after generation, each
// one a large array whose every element carries the generation number, and
// is killed after a random delay.
TEST(xmlRootTest, KilledStoreLeavesOldOrNewFile) {
    TempDir dir;
    const std::string file = dir / "killed.conf";
    // The kill window scales with how long one full store takes here, so a
    // slow machine (or a sanitizer build) still kills stores in the middle.
    std::chrono::steady_clock::duration storeTime;
    {
        Single seed;
        seed.hosts.xResize(400);
        for (int i = 0; i < 400; ++i) seed.hosts[i].name = String("h%1").a(i);
        const auto start = std::chrono::steady_clock::now();
        seed.xStore(Path(String(file)));
        storeTime = std::chrono::steady_clock::now() - start;
        // The file is reset to generation 0 with no hosts, the state the first round compares
        // against.
        seed.max = 0;
        seed.hosts.xResize(0);
        seed.xStore(Path(String(file)));
    }
    // The child gets a random delay below windowMicros, which is at least 60 ms or six times the
    // measured store, e.g. a 20 ms store gives 120 ms.
    const long windowMicros =
        std::max(60000L, long(std::chrono::duration_cast<std::chrono::microseconds>(storeTime).count() * 6));
    // Fixed seed, so the sequence of delays repeats from run to run.
    std::mt19937 random(12345);
    int lastSeen = 0;
    int changes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    // At most 200 rounds, and no new round after 40 seconds.
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child resumes from the generation on disk and stores until it is killed. Each
        // element's port equals the generation, so a file mixing two stores would show mismatched
        // ports.
        if (child == 0) {
            try {
                Single root;
                root.xLoad(Path(String(file)));
                for (int generation = root.max.xValue() + 1;; ++generation) {
                    root.max = generation;
                    root.hosts.xResize(400);
                    for (int i = 0; i < 400; ++i) {
                        root.hosts[i].name = String("h%1").a(i);
                        root.hosts[i].port = generation;
                    }
                    root.xStore(Path(String(file)));
                }
            } catch (const Error& e) {
                fprintf(stderr, "storing child: %s\n", e.what());
                // _exit skips the exit handlers of gtest and the process; the nonzero status makes
                // the parent's WIFSIGNALED assertion fail.
                _exit(3);
            } catch (...) {
                _exit(4);
            }
        }
        usleep(static_cast<useconds_t>(random() % windowMicros));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must have died from SIGKILL; if it ended by itself, a store failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the storing child ended by itself, status " << status;

        Single check;
        ASSERT_NO_THROW(check.xLoad(Path(String(file)))) << "round " << round;
        const int generation = check.max.xValue();
        // Generations never go back, since a killed store leaves either the old or the new file.
        EXPECT_GE(generation, lastSeen);
        // Generation 0 is the reset seed, which has no hosts.
        if (generation > 0) {
            ASSERT_EQ(check.hosts.xSize(), 400) << "round " << round;
            for (int i = 0; i < 400; ++i) ASSERT_EQ(check.hosts[i].port.xValue(), generation) << "round " << round;
        }
        if (generation != lastSeen) ++changes;
        lastSeen = generation;
    }
    // More than ten rounds must have changed the file, so the kills do not all land before any
    // store completes.
    EXPECT_GT(changes, 10);
    printf("%d of the killed stores changed the file\n", changes);
    // Only temporary files of killed stores may lie beside the file.
    for (const std::string& name : listDir(dir.path()))
        EXPECT_TRUE(name == "killed.conf" || name.rfind("killed.conf.$$$", 0) == 0) << name;
}
