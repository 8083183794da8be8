/*
 * Checks that RuntimeDirectory::path takes the directory named by PELTO_APPLET_RUNTIME_DIR. It
 * makes the directory when it is missing and accepts a private 0700 directory. It refuses one that
 * others can read, a symlink and a plain file.
 */
#include "applet/platform/RuntimeDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

TEST(RuntimeDirectoryTest, IsMadeWhenMissingAndRefusedUnlessPrivate) {
    std::string pattern = (fs::temp_directory_path() / "applet-runtime-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the unique root.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string root = pattern;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool accepted;
    };
    const Case cases[] = {
        {"made when missing", [](const std::string&) {}, true},
        {"private", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true},
        {"open to others", [](const std::string& p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0755); }, false},
        {"a link", [&](const std::string& p) { mkdir((p + ".real").c_str(), 0700); ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0); }, false},
        {"a file", [](const std::string& p) { close(creat(p.c_str(), 0600)); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh path (run0, run1, …), so no case sees another's leftovers.
        std::string path = root + "/run" + std::to_string(n++);
        c.prepare(path);
        setenv("PELTO_APPLET_RUNTIME_DIR", path.c_str(), 1);
        std::string found;
        Applet::Error error;
        EXPECT_EQ(Applet::RuntimeDirectory::path(found, &error), c.accepted) << error.localizedDescription();
        if (c.accepted) {
            EXPECT_EQ(found, path);
        }
    }
    unsetenv("PELTO_APPLET_RUNTIME_DIR");
    // The error_code overload keeps a cleanup failure from throwing.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
