// Providers, file-name extensions and format detection through the engine
// interface a host holds, and the open-options lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "engine/core/MediaProviders.h"
#include "engine/core/OpenMode.h"
#include "foundation/base/Error.h"

namespace {

using Pelto::IMediaFile;

class Providers : public testing::Test {
protected:
    // The one-argument query throws if version 12 were refused, so each test starts with a live
    // engine.
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(12);
};

// Converts to std::string so that mismatched lists print readably in the failure message.
std::vector<std::string> texts(const std::vector<Kolm::String>& list) {
    std::vector<std::string> out;
    for (const Kolm::String& s : list) out.emplace_back(s.c_str());
    return out;
}

// Providers are listed image first, then media.
TEST_F(Providers, ListNamesAndExtensions) {
    EXPECT_EQ(engine->providerList(), (std::vector<IMediaFile::Provider>{IMediaFile::ImageProvider,
                                                                         IMediaFile::MediaProvider}));
    struct Name {
        int provider;
        const char* name;
    } names[] = {{200, "Generic Media file"}, {100, "Generic Image file"}, {0, "Unknown media format"},
                 {300, ""},                   {-1, ""},                    {7, ""}};
    // Only codes 200, 100 and 0 have names. Any other code gives an empty name rather than an
    // error.
    for (const Name& n : names)
        EXPECT_STREQ(engine->providerName(IMediaFile::Provider(n.provider)).c_str(), n.name) << n.provider;

    EXPECT_EQ(texts(engine->formatExtensions(IMediaFile::ImageProvider)),
              (std::vector<std::string>{"tif", "tiff", "jpg", "jpeg", "png", "tga", "gif", "bmp", "exr", "dpx", "arw",
                                        "cin", "cr2", "crw", "raf", "dcr", "mrw", "nef", "orf", "pef", "x3f",
                                        "webp"}));
    // "mkv" stands twice; elementary and transport streams come after the
    // older entries.
    EXPECT_EQ(texts(engine->formatExtensions(IMediaFile::MediaProvider)),
              (std::vector<std::string>{"mov", "avi", "wmv",  "mp4",  "mkv", "flv", "m4v",  "m2v", "mpg",
                                        "mpeg", "mxf", "asf", "mkv",  "webm", "wav", "aif", "aiff", "mp3",
                                        "ogg", "h264", "264", "h265", "hevc", "ts",  "m2ts", "mts", "y4m"}));
    // UnknownProvider gives an empty list, while the other unknown codes below throw.
    EXPECT_TRUE(engine->formatExtensions(IMediaFile::UnknownProvider).empty());

    // Each unknown code throws code 1, with the code itself at the end of the text.
    for (int bad : {7, -1, 101, 300}) {
        try {
            engine->formatExtensions(IMediaFile::Provider(bad));
            ADD_FAILURE() << bad;
        } catch (const Kolm::Error& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(std::string(error.text().c_str()), "Incorrect media format code: " + std::to_string(bad));
        }
    }
}

// The format is guessed from the name alone. Matching is case-insensitive, uses the part after the
// last dot of the final path component, and never needs the file to exist.
TEST_F(Providers, GuessMediaFormatByNameOnly) {
    struct Case {
        const char* path;
        int provider;  // 0: refused
    } cases[] = {
        {"clip.mov", 200},
        {"clip.MOV", 200},
        {"/no/such/dir/photo.JPEG", 100},  // never opened: it need not exist
        {"song.Mp3", 200},
        {"raw.arw", 100},
        {"a.b.webm", 200},
        {"dir.png/film.mkv", 200},
        {"camera.264", 200},
        {"clip.HEVC", 200},
        {"recording.m2ts", 200},
        {"broadcast.ts", 200},
        {"raw.y4m", 200},
        {"archive.tar", 0},
        {"README", 0},
        {"movies.mp4/readme", 0},  // the extension is the file's, not the directory's
        {"trailing.", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        const Kolm::Path path(c.path);
        // A nonzero expectation means the guess must succeed with that provider; zero means it
        // must throw.
        if (c.provider) {
            EXPECT_EQ(engine->guessMediaFormat(path), c.provider) << c.path;
            continue;
        }
        try {
            engine->guessMediaFormat(path);
            ADD_FAILURE() << c.path;
        } catch (const Kolm::Error& error) {
            EXPECT_EQ(error.code(), 6012) << c.path;
            // The expected text is the template with the path applied to its %1.
            EXPECT_EQ(error.text(), Kolm::String("Can't guess file format for: %1").a(Kolm::String(path)));
        }
    }
}

// ImageMagick format names map to codes, and variants share one: TIF and TIFF64 both give 1, PNG32
// and PNG8 both give 3. Matching is case-sensitive, so "png" gives 0. ARW, WEBP, the empty name
// and a null pointer also give 0.
TEST(MediaProviders, FormatCodesByImageMagickName) {
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"TIF", 1},  {"TIFF64", 1}, {"JPEG", 2}, {"PNG32", 3}, {"PNG8", 3}, {"TGA", 5},
                 {"GIF87", 6}, {"BMP3", 7},  {"EXR", 8},  {"DPX", 9},   {"CIN", 13}, {"CR2", 15},
                 {"X3F", 23}, {"ARW", 0},   {"png", 0},  {"WEBP", 0},  {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(Pelto::MediaProviders::formatCodeOf(c.name), c.code) << c.name;
    EXPECT_EQ(Pelto::MediaProviders::formatCodeOf(nullptr), 0);
}

TEST(OpenMode, StreamSelectors) {
    // The space after the first ';' is part of the text, yet a_stream is still found as 2.
    const Pelto::OpenMode mode(
        Kolm::String("v_stream=none; a_stream=2;x=best;y=Best;z=abc;e=;n=-3"));
    struct Case {
        const char* key;
        int expected;
    } cases[] = {
        {"missing", -1}, {"x", -1}, {"v_stream", -2}, {"a_stream", 2}, {"n", -3},
        {"y", 0},   // only the exact word: "Best" is read as a number, which it is not
        {"z", 0},   // no number: what the conversion gives
        {"e", -1},  // an empty entry is no entry, not stream 0
    };
    // Missing key or "best" gives -1, "none" gives -2, and a number is taken as written, negative
    // included.
    for (const Case& c : cases) EXPECT_EQ(Pelto::parseStreamIndex(mode, c.key), c.expected) << c.key;
}

TEST(OpenMode, NumberAndIntegerLookups) {
    // Each entry tests one lookup rule: a plain value, an empty value, non-numeric text, and a
    // number too large for an int.
    const Pelto::OpenMode mode(Kolm::String("cacheMin=0.25;cacheMax=3;count=12;empty=;bad=x1;huge=99999999999"));
    EXPECT_EQ(mode.numberValue("cacheMin", 1.0), 0.25);
    EXPECT_EQ(mode.numberValue("cacheMax", 1.0), 3.0);
    EXPECT_EQ(mode.numberValue("missing", 1.5), 1.5);
    EXPECT_EQ(mode.numberValue("empty", 1.5), 1.5);
    // Text that is present but not numeric gives 0, not the default.
    EXPECT_EQ(mode.numberValue("bad", 1.5), 0.0);
    EXPECT_EQ(mode.intValue("count", 4), 12);
    EXPECT_EQ(mode.intValue("missing", 4), 4);
    EXPECT_EQ(mode.intValue("empty", 4), 4);
    // intValue does not round "0.25"; it gives 0.
    EXPECT_EQ(mode.intValue("cacheMin", 4), 0) << "not an integer";
    EXPECT_EQ(mode.intValue("huge", 4), 0) << "out of range";
    // An empty option string holds no entries.
    EXPECT_EQ(Pelto::OpenMode(Kolm::String()).count(), 0);
}

}  // namespace
