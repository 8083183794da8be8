/*
 * Tests the library's exported queryPeltoInterface entry and the Pelto3 engine behind it. It
 * covers which interface versions are served, and how a refusal is reported: through an optional
 * error place, or by a throw from the one-argument form. It also covers how engines are counted,
 * how ImageMagick is started with the first engine and stopped after the last, and that engines
 * leave the host's process state as they found it. FakeMovie and FakeImage implement the media
 * views directly, so the engine's cast operations can be checked without real files. errorText
 * turns each expected failure into its text for comparison.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>

#include "engine/interface/IPelto.h"
#include "engine/core/Pelto3.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/DynamicLibrary.h"
#include "tests/support/ProcessState.h"

namespace {

// ImageMagick's own answer to "are you started?", asked of the copy the
// loaded library uses, which is the process's only copy.
bool imageLibraryStarted() {
    using Fn = int (*)();
    // RTLD_DEFAULT searches the process's global symbols. If the symbol is not found, fn is null
    // and the function answers false.
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "IsMagickCoreInstantiated"));
    return fn && fn() != 0;
}

// library is declared before query, and members initialize in declaration order. So the library is
// loaded before its entry is looked up.
class PeltoEntry : public testing::Test {
protected:
    DynamicLibrary library{PELTO_LIBRARY_PATH};
    QueryPeltoInterfaceFn query = library.entry<QueryPeltoInterfaceFn>("queryPeltoInterface");
};

// Versions 12 down to large negative numbers all yield an engine. The error is preset to code 77
// so that any write to it on success is caught.
TEST_F(PeltoEntry, VersionsUpTo12AreServed) {
    for (int version : {12, 1, 0, -1, -1000}) {
        Kolm::Ref<Pelto::IPelto> engine;
        Kolm::Error error(77, "untouched");
        query(&engine, &error, version);
        EXPECT_TRUE(engine) << version;
        EXPECT_EQ(error.code(), 77) << "a success leaves the error as it was";
    }
}

// Every version above 12, up to 1 << 30, leaves the handle empty and fills the error with code
// 6005 and this fixed text.
TEST_F(PeltoEntry, NewerVersionsAreRefusedWith6005) {
    for (int version : {13, 14, 1 << 30}) {
        Kolm::Ref<Pelto::IPelto> engine;
        Kolm::Error error;
        query(&engine, &error, version);
        EXPECT_FALSE(engine) << version;
        EXPECT_EQ(error.code(), 6005);
        EXPECT_EQ(error.text(), Kolm::String(Kolm::LatinConst("Unsupported iPelto interface version requested")));
    }
}

// A null error place is allowed.
TEST_F(PeltoEntry, PlainFormWithoutErrorPlaceStaysQuiet) {
    Kolm::Ref<Pelto::IPelto> engine;
    query(&engine, nullptr, 12);
    ASSERT_TRUE(engine);
    // A refused version still writes the result place: an engine the handle held before is
    // dropped, not kept.
    query(&engine, nullptr, 13);  // replaces the engine with a null handle
    EXPECT_FALSE(engine);
    // Passes if the call returns without crashing.
    query(nullptr, nullptr, 12);  // no place for the result: nothing happens
}

// ImageMagick is started once for any number of engines and stopped only after the last one is
// released.
TEST_F(PeltoEntry, ImageLibraryLivesWithTheEngines) {
    // Precondition: no engine has started ImageMagick yet in this process.
    ASSERT_FALSE(imageLibraryStarted());
    Kolm::Ref<Pelto::IPelto> first;
    Kolm::Ref<Pelto::IPelto> second;
    query(&first, nullptr, 12);
    ASSERT_TRUE(first);
    EXPECT_TRUE(imageLibraryStarted());
    query(&second, nullptr, 12);
    // The first engine is released while the second still holds ImageMagick.
    first.release();
    EXPECT_TRUE(imageLibraryStarted()) << "the second engine still needs it";
    second.release();
    // ImageMagick stops once both engines have been released.
    EXPECT_FALSE(imageLibraryStarted());
    // And again: the count went back to 0, so the next engine starts it anew.
    query(&first, nullptr, 12);
    EXPECT_TRUE(imageLibraryStarted());
}

// The engine is a guest in its host's process: starting and stopping it
// (and the image library with it) leaves the environment, the descriptor
// limit and the locale as the host set them, and camera raw files still
// decode through the library's own delegate table.
TEST(Pelto3, EngineLeavesTheHostProcessAlone) {
    TestSupport::LoweredDescriptorLimit lowered;
    MediaTools tools;
    // Creates camera.nef in the tools' directory with the configured tool. A nonzero exit stops
    // the test and prints the tool's log.
    ASSERT_EQ(tools.run(std::string(PELTO_MAKE_DNG) + " camera.nef"), 0) << tools.log();
    // The snapshot is taken after the fixture file is made and before any engine exists. Later
    // comparisons then see only what the engine changed.
    const TestSupport::ProcessState before = TestSupport::ProcessState::now();
    {
        Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
        // An empty text from changesBetween is the expected result; any other text is shown as the
        // failure message.
        EXPECT_EQ(TestSupport::changesBetween(before, TestSupport::ProcessState::now()), "") << "while started";
        Kolm::Ref<Pelto::IImageFile> raw =
            engine->openMagickImage(Kolm::Path(tools.path("camera.nef").c_str()), Kolm::String());
        // Frame 0 of the raw file must decode at the size the fixture tool wrote.
        Kolm::Ref<Pelto::IFrame> frame = raw->loadFrame(0);
        EXPECT_EQ(frame->width(), 64);
        EXPECT_EQ(frame->height(), 48);
        EXPECT_EQ(TestSupport::changesBetween(before, TestSupport::ProcessState::now()), "") << "after a raw read";
    }
    // The inner block's close drops both the engine and the raw image, so the count must be back
    // to 0 before the last comparison.
    EXPECT_EQ(Pelto::Pelto3::instanceCount(), 0);
    EXPECT_EQ(TestSupport::changesBetween(before, TestSupport::ProcessState::now()), "") << "after the last engine";
}

TEST(Pelto3, MovieWriterOpensThroughTheEngine) {
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(12);
    try {
        // The directory does not exist, so opening must throw a Kolm::Error. FAIL ends the test if
        // the call returns instead.
        engine->openAVMediaWriter(Kolm::Path("/nonexistent-dir-for-pelto/never-written.mp4"), Kolm::String());
        FAIL() << "expected an error";
    } catch (const Kolm::Error& error) {
        EXPECT_TRUE(error.text().contains(Kolm::String(Kolm::LatinConst("Can't open the output file")), true))
            << error.text().toStdString();
    }
}

TEST(Pelto3, CountsInstancesAndRefusesVersion13) {
    EXPECT_EQ(Pelto::Pelto3::instanceCount(), 0);
    {
        Kolm::Ref<Pelto::IPelto> a = queryPeltoInterface(0);
        Kolm::Ref<Pelto::IPelto> b = queryPeltoInterface(-1);
        // Each query makes its own engine; version 0 and version -1 do not share one.
        EXPECT_EQ(Pelto::Pelto3::instanceCount(), 2);
    }
    EXPECT_EQ(Pelto::Pelto3::instanceCount(), 0);
    // The one-argument form throws on a refused version instead of returning an empty handle.
    EXPECT_THROW(queryPeltoInterface(13), Kolm::Error);
    EXPECT_EQ(Kolm::Internals::internals, nullptr) << "a refused version leaves the foundation count unchanged";
}

// A media object of a chosen type, built from the interface views alone.
class FakeMovie : public virtual Pelto::IMovieFile {
public:
    // The caller picks the media type. The object implements every view through IMovieFile, so
    // only mediaType decides which casts the engine allows.
    explicit FakeMovie(MediaType type) : m_type(type) {}
    const Kolm::Path& path() override { return m_path; }
    Provider provider() override { return MediaProvider; }
    int64_t frameCount() const override { return 0; }
    MediaType mediaType() override { return m_type; }
    std::vector<Kolm::Ref<Pelto::IVideoStreamInfo>> videoStreamInfo() override { return {}; }
    std::vector<Kolm::Ref<Pelto::IAudioStreamInfo>> audioStreamInfo() override { return {}; }
    Kolm::Ref<Pelto::IFrameInfo> frameInfo(int) override { return {}; }
    Kolm::Ref<Pelto::IFrame> loadFrame(int) override { return {}; }
    Kolm::Ref<Pelto::IFrame> loadProxyFrame(int, int, int) override { return {}; }
    int formatCode() override { return 1000; }
    void setController(Kolm::Ref<Pelto::IController>) override {}
    Kolm::Ref<Pelto::IController> controller() override { return {}; }
    void setSoundVolume(double) override {}
    double soundVolume() override { return 1; }
    Kolm::Timer nextFrameTime() override { return Kolm::Timer(); }
    bool transferBegin() override { return false; }
    Kolm::Ref<Pelto::IFrame> transferFrame() override { return {}; }
    void transferEnd() override {}

private:
    MediaType m_type;
    Kolm::Path m_path;
};

// An image that is only an image: no sound or movie view exists.
class FakeImage : public virtual Pelto::IImageFile {
public:
    const Kolm::Path& path() override { return m_path; }
    Provider provider() override { return ImageProvider; }
    int64_t frameCount() const override { return 1; }
    MediaType mediaType() override { return m_type; }
    std::vector<Kolm::Ref<Pelto::IVideoStreamInfo>> videoStreamInfo() override { return {}; }
    std::vector<Kolm::Ref<Pelto::IAudioStreamInfo>> audioStreamInfo() override { return {}; }
    Kolm::Ref<Pelto::IFrameInfo> frameInfo(int) override { return {}; }
    Kolm::Ref<Pelto::IFrame> loadFrame(int) override { return {}; }
    Kolm::Ref<Pelto::IFrame> loadProxyFrame(int, int, int) override { return {}; }
    int formatCode() override { return 0; }
    // Public, so a test can make a plain image claim to be sound or movie. That passes the
    // engine's type check but leaves the cast with no view to find.
    MediaType m_type = MediaImage;

private:
    Kolm::Path m_path;
};

// Runs call and, if it throws a Kolm::Error, checks the code and returns the text. If nothing is
// thrown, it records a failure and returns an empty string, which then also mismatches the
// expected text.
std::string errorText(const std::function<void()>& call, int expectedCode) {
    try {
        call();
    } catch (const Kolm::Error& error) {
        EXPECT_EQ(error.code(), expectedCode);
        Kolm::String text = error.text();
        return std::string(text.c_str());
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(Pelto3, CastsShareTheObjectOrSayWhyNot) {
    Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(12);
    using MT = Pelto::IMediaFile::MediaType;

    Kolm::Ref<Pelto::IMediaFile> movie(new FakeMovie(MT::MediaMovie));
    // A movie-type object casts to image and sound as well as movie.
    Kolm::Ref<Pelto::IImageFile> image = engine->castToImageFile(movie);
    Kolm::Ref<Pelto::ISoundFile> sound = engine->castToSoundFile(movie);
    Kolm::Ref<Pelto::IMovieFile> again = engine->castToMovieFile(movie);
    EXPECT_TRUE(image.sameObject(movie));
    EXPECT_TRUE(sound.sameObject(movie));
    EXPECT_TRUE(again.sameObject(movie));
    // movie, image, sound and again all point at one object, so its single count reaches 4. A cast
    // that copied the object would leave movie's count lower.
    EXPECT_EQ(movie.useCount(), 4) << "casts share one count, they never copy";

    Kolm::Ref<Pelto::IMediaFile> soundOnly(new FakeMovie(MT::MediaSound));
    Kolm::Ref<Pelto::IMediaFile> stillImage(new FakeMovie(MT::MediaImage));
    Kolm::Ref<Pelto::IMediaFile> imageOnly(new FakeImage());
    auto badSound = new FakeImage();
    badSound->m_type = MT::MediaSound;
    Kolm::Ref<Pelto::IMediaFile> imageCalledSound(badSound);
    auto badMovie = new FakeImage();
    badMovie->m_type = MT::MediaMovie;
    Kolm::Ref<Pelto::IMediaFile> imageCalledMovie(badMovie);
    Kolm::Ref<Pelto::IMediaFile> none;

    // Three kinds of failure are checked. A null media gives 6007 with the method's name. A type
    // that does not allow the cast gives 6012 "is not". A type that allows it on an object lacking
    // the view gives 6012 "cast ... failed".
    struct Case {
        std::function<void()> call;
        int code;
        const char* text;
    } cases[] = {
        {[&] { engine->castToImageFile(none); }, 6007, "Pelto3::castToImageFile() !media"},
        {[&] { engine->castToSoundFile(none); }, 6007, "Pelto3::castToSoundFile() !media"},
        {[&] { engine->castToMovieFile(none); }, 6007, "Pelto3::castToMovieFile() !media"},
        {[&] { engine->castToImageFile(soundOnly); }, 6012, "media is not Image file"},
        {[&] { engine->castToSoundFile(stillImage); }, 6012, "media is not Sound file"},
        {[&] { engine->castToMovieFile(soundOnly); }, 6012, "media is not Movie file"},
        {[&] { engine->castToMovieFile(stillImage); }, 6012, "media is not Movie file"},
        {[&] { engine->castToSoundFile(imageCalledSound); }, 6012, "cast to Sound file failed"},
        {[&] { engine->castToMovieFile(imageCalledMovie); }, 6012, "cast to Movie file failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorText(c.call, c.code), c.text);

    // An object that is only an image still casts to image and shares the caller's object.
    EXPECT_TRUE(engine->castToImageFile(imageOnly).sameObject(imageOnly));
}

}  // namespace
