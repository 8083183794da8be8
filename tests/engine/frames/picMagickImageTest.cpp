// Still images are checked against ImageMagick's own command line on
// fixtures it (and exiftool, and a small libtiff program for camera raw)
// makes at test time: the same pixels after orientation and colour
// management, within one step of rounding.
#include "engine/frames/picMagickImage.h"
#include "engine/interface/IImageDamage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <magick/MagickCore.h>

#include "engine/frames/IImageChannels.h"
#include "engine/frames/MagickResources.h"
#include "engine/interface/IPelto.h"
#include "engine/core/MediaProviders.h"
#include "foundation/base/Error.h"
#include "foundation/log/OutLog.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/StartedLog.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;

const std::string kConvert = "MAGICK_CONFIGURE_PATH='" PELTO_DELEGATES_DIR "' convert-im6.q16hdri";
const std::string kIdentify = "MAGICK_CONFIGURE_PATH='" PELTO_DELEGATES_DIR "' identify-im6.q16hdri";
const std::string kSrgb = "/usr/share/color/icc/sRGB.icc";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class MagickImage : public testing::Test {
protected:
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;

    void make(const std::string& command) { ASSERT_EQ(tools.run(command), 0) << command << "\n" << tools.log(); }

    Kolm::Ref<IImageFile> open(const std::string& name) {
        return engine->openMagickImage(Kolm::Path(tools.path(name).c_str()), Kolm::String());
    }

    // What ImageMagick's command line makes of the file as 8-bit RGBA (or
    // another raw layout: "rgb").
    std::vector<uint8_t> oracle(const std::string& name, const std::string& options,
                                const std::string& layout = "rgba") {
        const std::string out = name + ".oracle." + layout;
        const int rc =
            tools.run(kConvert + " " + quoted(name) + " " + options + " -depth 8 " + layout + ":" + quoted(out));
        EXPECT_EQ(rc, 0) << tools.log();
        return rc == 0 ? tools.read(out) : std::vector<uint8_t>();
    }

    std::string identify(const std::string& name, const char* format) {
        EXPECT_EQ(tools.run("(" + kIdentify + " -format '" + format + "' " + quoted(name + "[0]") + " > id.txt)"), 0);
        std::string text;
        for (uint8_t c : tools.read("id.txt")) text += char(c);
        return text;
    }
};

// The frame's rows as tightly packed bytes (RGBA, or RGB for 3 channels).
std::vector<uint8_t> packed(const IFrame& frame) {
    std::vector<uint8_t> bytes;
    const int rowBytes = frame.width() * frame.channelCount();
    for (int y = 0; y < frame.height(); ++y) {
        const uint8_t* row = frame.constData(0) + size_t(y) * size_t(frame.lineStripe(0));
        bytes.insert(bytes.end(), row, row + rowBytes);
    }
    return bytes;
}

int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 1 << 20;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

using TestSupport::failure;

TEST_F(MagickImage, PixelsMatchImageMagicksCommandLine) {
    struct Case {
        const char* name;
        std::string make;      // run in the scratch directory
        std::string options;   // what the command line needs to deliver the same picture
        int width, height;     // as described at open
    } cases[] = {
        // Stored 40 x 30 with orientation right-top: described and delivered 30 x 40.
        {"turned.jpg",
         kConvert + " -size 40x30 gradient:red-blue -fill white -draw 'rectangle 0,0 9,4' turned.jpg && "
                    "exiftool -q -overwrite_original -n -Orientation=6 turned.jpg",
         "-auto-orient", 30, 40},
        {"cmyk.tif", kConvert + " -size 32x16 gradient:cyan-yellow -colorspace CMYK cmyk.tif", "", 32, 16},
        {"grey.png", kConvert + " -size 32x16 gradient:black-white -colorspace Gray grey.png", "", 32, 16},
        {"half.png", kConvert + " -size 8x8 'xc:rgba(255,64,0,0.5)' -depth 16 PNG64:half.png", "", 8, 8},
        // Pixels tagged with another colour space come out converted to sRGB.
        {"tagged.jpg",
         kConvert + " -size 32x16 gradient:lime-magenta -profile /usr/share/color/icc/compatibleWithAdobeRGB1998.icc "
                    "tagged.jpg",
         "-profile " + kSrgb, 32, 16},
        {"picture.tga", kConvert + " -size 16x8 gradient:red-blue picture.tga", "", 16, 8},
        {"picture.gif", kConvert + " -size 16x8 gradient:red-blue picture.gif", "", 16, 8},
        {"picture.bmp", kConvert + " -size 16x8 gradient:red-blue picture.bmp", "", 16, 8},
        {"picture.exr", kConvert + " -size 16x8 gradient:red-blue picture.exr", "", 16, 8},
        {"picture.dpx", kConvert + " -size 16x8 gradient:red-blue picture.dpx", "", 16, 8},
        {"picture.webp", kConvert + " -size 16x8 gradient:red-blue picture.webp", "", 16, 8},
        {"camera.nef", std::string(PELTO_MAKE_DNG) + " camera.nef", "", 64, 48},
        {"camera.cr2", std::string(PELTO_MAKE_DNG) + " camera.cr2", "", 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.make);
        Kolm::Ref<IImageFile> image = open(c.name);
        EXPECT_EQ(image->provider(), IMediaFile::ImageProvider);
        EXPECT_EQ(image->mediaType(), IMediaFile::MediaImage);
        EXPECT_EQ(image->frameCount(), 1);
        EXPECT_EQ(image->formatCode(), MediaProviders::formatCodeOf(identify(c.name, "%m").c_str()));
        Kolm::Ref<IFrameInfo> info = image->frameInfo(0);
        EXPECT_EQ(info->width(), c.width);
        EXPECT_EQ(info->height(), c.height);
        EXPECT_EQ(info->pixelFormat(), RGBA);
        EXPECT_EQ(info->channelCount(), 4);

        Kolm::Ref<IFrame> frame = image->loadFrame(0);
        ASSERT_EQ(frame->width(), c.width);
        ASSERT_EQ(frame->height(), c.height);
        EXPECT_LE(maxDifference(packed(*frame), oracle(c.name, c.options)), 1);
    }
}

TEST_F(MagickImage, FullSizePicturesAreExactlyImageMagicksDecode) {
    // Full-size pictures are ImageMagick's own decode, put upright and
    // colour managed, to the last bit, in both layouts: JPEG files (read row
    // by row) in every orientation, grey and CMYK JPEG, a JPEG carrying a
    // colour profile (applied row by row), PNG files of every 8-bit kind
    // and WebP files (read by their own libraries), and the ones those
    // leave to ImageMagick (16 bits, another gamma).
    make(kConvert + " -size 160x120 gradient:orange-navy -attenuate 0.4 +noise Gaussian -quality 92 photo.jpg");
    struct Case {
        std::string name;
        std::string make;
        std::string options;
        bool alpha = false;
    };
    std::vector<Case> cases;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const std::string name = "turned" + std::to_string(orientation) + ".jpg";
        cases.push_back({name,
                         "cp photo.jpg " + name + " && exiftool -q -overwrite_original -n -Orientation=" +
                             std::to_string(orientation) + " " + name,
                         "-auto-orient"});
    }
    cases.push_back({"grey.jpg", kConvert + " -size 160x120 gradient:gray20-white +noise Gaussian -colorspace Gray grey.jpg", ""});
    cases.push_back({"cmyk.jpg", kConvert + " -size 160x120 gradient:cyan-yellow -colorspace CMYK cmyk.jpg", ""});
    cases.push_back({"tagged.jpg",
                     kConvert + " -size 160x120 gradient:lime-magenta +noise Gaussian -profile "
                                "/usr/share/color/icc/colord/AdobeRGB1998.icc tagged.jpg",
                     "-profile " + kSrgb});
    cases.push_back({"alpha.png", kConvert + " -size 160x120 gradient:'rgba(255,0,0,0.1)'-'rgba(0,0,255,0.9)' alpha.png", "", true});
    const std::string png = kConvert + " photo.jpg ";
    cases.push_back({"rgb.png", png + "rgb.png", ""});
    cases.push_back({"plain.png", png + "-define png:exclude-chunks=gAMA,cHRM,bKGD plain.png", ""});
    cases.push_back({"alpha8.png", kConvert + " alpha.png -depth 8 alpha8.png", "", true});
    cases.push_back({"opaque.png", png + "-alpha set PNG32:opaque.png", "", true});
    cases.push_back({"grey8.png", png + "-colorspace Gray grey8.png", ""});
    cases.push_back({"grey4.png", png + "-colorspace Gray -depth 4 grey4.png", ""});
    cases.push_back({"mono.png", png + "-colorspace Gray -threshold 50% -depth 1 mono.png", ""});
    cases.push_back({"greyalpha.png", kConvert + " alpha8.png -colorspace Gray greyalpha.png", "", true});
    cases.push_back({"palette.png", png + "-colors 60 PNG8:palette.png", ""});
    cases.push_back({"holes.png", png + "-colors 60 -fill blue -draw 'rectangle 10,10 50,40' -transparent blue PNG8:holes.png", "", true});
    cases.push_back({"interlaced.png", png + "-interlace PNG interlaced.png", ""});
    cases.push_back({"deep.png", png + "-depth 16 PNG48:deep.png", ""});
    cases.push_back({"linear.png", png + "-set gamma 1.0 linear.png", ""});
    cases.push_back({"lossy.webp", png + "-quality 80 lossy.webp", ""});
    cases.push_back({"lossless.webp", png + "-define webp:lossless=true lossless.webp", ""});
    cases.push_back({"alpha.webp", kConvert + " alpha8.png -quality 80 alpha.webp", "", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.make);
        Kolm::Ref<IImageFile> image = open(c.name);
        auto channels = image.cast<IImageChannels>();
        ASSERT_TRUE(channels);
        Kolm::Ref<IFrame> rgba = image->loadFrame(0), rgb = channels->loadFrameChannels(0, 3);
        EXPECT_EQ(rgba->pixelFormat(), RGBA);
        EXPECT_EQ(rgb->pixelFormat(), RGB24);
        EXPECT_EQ(rgb->width(), rgba->width());
        EXPECT_EQ(rgba->width(), image->frameInfo(0)->width());
        EXPECT_EQ(rgba->height(), image->frameInfo(0)->height());
        EXPECT_EQ(maxDifference(packed(*rgba), oracle(c.name, c.options)), 0);
        EXPECT_EQ(maxDifference(packed(*rgb), oracle(c.name, c.options, "rgb")), 0);
        EXPECT_EQ(channels->hasAlpha(0), c.alpha);
    }
}

TEST_F(MagickImage, ProxiesKeepFlatColoursAndTurnWithThePicture) {
    // Four flat quadrants: a proxy must keep their colours within a level
    // of ImageMagick's own resize, whatever the decoder left out on the
    // way, and a picture stored on its side comes out upright.
    make(kConvert + " -size 800x600 xc:'rgb(200,30,60)' -fill 'rgb(20,180,90)' -draw 'rectangle 400,0 799,299' "
                    "-fill 'rgb(250,250,240)' -draw 'rectangle 0,300 399,599' -fill 'rgb(60,60,200)' "
                    "-draw 'rectangle 400,300 799,599' -quality 95 flat.jpg && cp flat.jpg side.jpg && "
                    "exiftool -q -overwrite_original -n -Orientation=6 side.jpg && " +
         kConvert + " flat.jpg flat.png");
    struct Case {
        const char* name;
        int width, height;  // expected proxy size in a 200 x 200 box
        std::string options;
    } cases[] = {
        {"flat.jpg", 200, 150, "-resize 200x200"},
        {"side.jpg", 150, 200, "-auto-orient -resize 200x200"},
        {"flat.png", 200, 150, "-resize 200x200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kolm::Ref<IImageFile> image = open(c.name);
        Kolm::Ref<IFrame> proxy = image->loadProxyFrame(0, 200, 200);
        ASSERT_EQ(proxy->width(), c.width);
        ASSERT_EQ(proxy->height(), c.height);
        EXPECT_EQ(proxy->pixelFormat(), RGBA);
        const std::vector<uint8_t> ours = packed(*proxy), theirs = oracle(c.name, c.options);
        ASSERT_EQ(ours.size(), theirs.size());
        // Compare the quadrants' inner parts, away from the edges between them.
        int worst = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const int dx = std::min(x % (c.width / 2), c.width / 2 - 1 - x % (c.width / 2));
                const int dy = std::min(y % (c.height / 2), c.height / 2 - 1 - y % (c.height / 2));
                if (dx < 8 || dy < 8) continue;
                for (int i = 0; i < 4; ++i) {
                    const size_t at = (size_t(y) * size_t(c.width) + size_t(x)) * 4 + size_t(i);
                    worst = std::max(worst, std::abs(int(ours[at]) - int(theirs[at])));
                }
            }
        EXPECT_LE(worst, 1);
    }
    // The three-channel proxy is the same picture without alpha.
    Kolm::Ref<IImageFile> image = open("side.jpg");
    Kolm::Ref<IFrame> rgb = image.cast<IImageChannels>()->loadProxyFrameChannels(0, 200, 200, 3);
    Kolm::Ref<IFrame> rgba = image->loadProxyFrame(0, 200, 200);
    std::vector<uint8_t> dropped;
    const std::vector<uint8_t> four = packed(*rgba);
    for (size_t i = 0; i < four.size(); ++i)
        if (i % 4 != 3) dropped.push_back(four[i]);
    EXPECT_EQ(packed(*rgb), dropped);
}

// Root mean square difference of two equally long byte pictures, in levels.
double rmse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    return std::sqrt(sum / double(a.size()));
}

TEST_F(MagickImage, ProxyOfAZonePlateDoesNotAlias) {
    // Rings whose frequency rises to just below the pixel rate at the edge.
    // Scaled to an eighth, everything past the first eighth of the radius
    // must average to grey, as ImageMagick's Lanczos resize makes it; a
    // scaler that picks or blends only nearby pixels makes new rings there
    // (shown by ImageMagick's point sampling, far from the reference).
    make(kConvert + " -size 1024x1024 radial-gradient: -negate -evaluate pow 2 -function Sinusoid 115,90 "
                    "-colorspace Gray -quality 95 zone.jpg");
    Kolm::Ref<IFrame> proxy = open("zone.jpg")->loadProxyFrame(0, 128, 128);
    ASSERT_EQ(proxy->width(), 128);
    ASSERT_EQ(proxy->height(), 128);
    const std::vector<uint8_t> ours = packed(*proxy);
    const std::vector<uint8_t> lanczos = oracle("zone.jpg", "-filter Lanczos -resize 128x128");
    const std::vector<uint8_t> sampled = oracle("zone.jpg", "-sample 128x128");
    const double error = rmse(ours, lanczos);
    EXPECT_LT(error, 6.0);
    EXPECT_GT(rmse(sampled, lanczos), 4 * error) << "the fixture must tell aliasing apart";
}

TEST_F(MagickImage, HundredMegapixelPicturesConvert) {
    // 12000 x 8400 pixels: ImageMagick's own floating-point copy of it
    // (1.6 GB) is more than any of its resource limits allow here, so only
    // a picture read by the format's own library gets through: plain JPEG,
    // JPEG with a colour profile (applied as it goes), PNG and WebP. The
    // pictures are flat; the first pixel is checked against ffmpeg's decode
    // (against ImageMagick's conversion of a small file of the same colour
    // for the profile), and every pixel must match the first. Proxies of
    // them come through too.
    const std::string flat = "ffmpeg -v error -y -f lavfi -i color=c=0xC81E3C:s=";
    const std::string tag = " && exiftool -q -overwrite_original '-icc_profile<=/usr/share/color/icc/colord/AdobeRGB1998.icc' ";
    make(flat + "12000x8400 -frames:v 1 -q:v 2 big.jpg && " + flat + "12000x8400,format=rgb24 -frames:v 1 big.png && " +
         flat + "12000x8400,format=rgb24 -frames:v 1 -c:v libwebp -lossless 1 big.webp && cp big.jpg tagged.jpg" +
         tag + "tagged.jpg && " + flat + "64x64 -frames:v 1 -q:v 2 small.jpg" + tag + "small.jpg && " +
         "ffmpeg -v error -y -i big.jpg -vf crop=4:4:0:0 -f rawvideo -pix_fmt rgb24 big.jpg.rgb");
    struct Case {
        const char* name;
        std::vector<uint8_t> first;  // the expected first pixel
        int tolerance;
    } cases[] = {
        {"big.jpg", tools.read("big.jpg.rgb"), 2},
        {"tagged.jpg", oracle("small.jpg", "-profile " + kSrgb, "rgb"), 0},
        {"big.png", {0xC8, 0x1E, 0x3C}, 0},  // made as RGB: the colour exactly
        {"big.webp", {0xC8, 0x1E, 0x3C}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kolm::Ref<IImageFile> image = open(c.name);
        ASSERT_EQ(image->frameInfo(0)->width(), 12000);
        ASSERT_EQ(image->frameInfo(0)->height(), 8400);
        Kolm::Ref<IFrame> frame = image.cast<IImageChannels>()->loadFrameChannels(0, 3);
        ASSERT_EQ(frame->width(), 12000);
        ASSERT_EQ(frame->height(), 8400);
        const uint8_t* first = frame->constData(0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(first[i], c.first.at(size_t(i)), c.tolerance) << "channel " << i;
        size_t odd = 0;
        for (int y = 0; y < frame->height(); ++y) {
            const uint8_t* row = frame->constData(0) + size_t(y) * size_t(frame->lineStripe(0));
            for (int x = 0; x < frame->width() * 3; ++x) odd += std::abs(int(row[x]) - int(first[x % 3])) > 1;
        }
        EXPECT_EQ(odd, 0u);
        const uint8_t red = first[0];
        frame = nullptr;
        Kolm::Ref<IFrame> proxy = image->loadProxyFrame(0, 320, 240);
        EXPECT_EQ(proxy->width(), 320);
        EXPECT_EQ(proxy->height(), 224);
        EXPECT_NEAR(proxy->constData(0)[0], red, 2);
    }
    // Cut short after opening, the large PNG fails naming the file.
    Kolm::Ref<IImageFile> image = open("big.png");
    make("head -c $(($(stat -c %s big.png) / 2)) big.png > cut.png && mv cut.png big.png");
    auto [code, text] = failure([&] { image->loadFrame(0); });
    EXPECT_EQ(code, 6012);
    EXPECT_NE(text.find(tools.path("big.png")), std::string::npos) << text;
}

TEST_F(MagickImage, CacheFilesStayInAPrivateDirectoryThatGoesWithTheEngine) {
    const std::string directory = MagickResources::cacheDirectory();
    ASSERT_FALSE(directory.empty());
    struct stat st {};
    ASSERT_EQ(stat(directory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    // The limits in force are the engine's budget or the system's lower ones.
    EXPECT_LE(GetMagickResourceLimit(MemoryResource), MagickResources::kMemory);
    EXPECT_LE(GetMagickResourceLimit(MapResource), MagickResources::kMap);
    EXPECT_LE(GetMagickResourceLimit(DiskResource), MagickResources::kDisk);
    EXPECT_LE(GetMagickResourceLimit(WidthResource), MagickResources::kSide);
    // A leftover of a request that was cut short goes with the directory.
    tools.write("x", {1});
    ASSERT_EQ(tools.run("cp x '" + directory + "/magick-leftover'"), 0);
    engine = Kolm::Ref<IPelto>();
    EXPECT_NE(stat(directory.c_str(), &st), 0) << "the directory outlived the engine";
}

TEST_F(MagickImage, ColourRulesHoldOnKnownPixels) {
    // Grey stays grey, a missing alpha is opaque, half alpha is 128, CMYK
    // black is black, and a picture without a profile is left as it is.
    make(kConvert + " -size 1x1 xc:gray40 -colorspace Gray grey.png");
    make(kConvert + " -size 1x1 'xc:rgba(255,0,0,0.5)' -depth 16 PNG64:half.png");
    make(kConvert + " -size 1x1 'xc:cmyk(0,0,0,255)' -colorspace CMYK black.tif");
    make(kConvert + " -size 1x1 'xc:rgb(10,200,30)' plain.png");
    struct Case {
        const char* name;
        uint8_t rgba[4];
    } cases[] = {
        {"grey.png", {102, 102, 102, 255}},
        {"half.png", {255, 0, 0, 128}},
        {"black.tif", {0, 0, 0, 255}},
        {"plain.png", {10, 200, 30, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kolm::Ref<IFrame> frame = open(c.name)->loadFrame(0);
        const uint8_t* p = frame->constData(0);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.rgba[i], 1) << "channel " << i;
    }
}

TEST_F(MagickImage, TgaComesOutUpright) {
    // Stored bottom-up, as TGA usually is: the top row must stay on top.
    make(kConvert + " -size 4x2 xc:red -size 4x2 xc:blue -append upright.tga");
    Kolm::Ref<IFrame> frame = open("upright.tga")->loadFrame(0);
    ASSERT_EQ(frame->height(), 4);
    const uint8_t* top = frame->constData(0);
    const uint8_t* bottom = top + 3 * frame->lineStripe(0);
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[2], 0);
    EXPECT_EQ(bottom[0], 0);
    EXPECT_EQ(bottom[2], 255);
}

TEST_F(MagickImage, ProxyFitsTheBox) {
    make(kConvert + " -size 400x200 gradient:red-blue wide.png");
    Kolm::Ref<IFrame> proxy = open("wide.png")->loadProxyFrame(0, 100, 100);
    EXPECT_EQ(proxy->width(), 100);
    EXPECT_EQ(proxy->height(), 50);
    EXPECT_EQ(proxy->pixelFormat(), RGBA);
}

TEST_F(MagickImage, FailuresCarryImageMagicksCodes) {
    auto failure = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (const Kolm::Error& error) {
            return std::make_pair(error.code(), std::string(error.text().c_str()));
        }
        return std::make_pair(0, std::string("no error"));
    };
    auto [missingCode, missingText] = failure([&] { open("missing.png"); });
    EXPECT_EQ(missingCode, 2);
    EXPECT_NE(missingText.find("unable to open image"), std::string::npos) << missingText;
    EXPECT_NE(missingText.find(tools.path("missing.png")), std::string::npos) << missingText;

    // A name with escape-like text is quoted as it stands.
    EXPECT_NE(failure([&] { open("gone %1 %2.png"); }).second.find(tools.path("gone %1 %2.png")), std::string::npos);

    tools.write("noise.png", MediaTools::pattern(300));
    EXPECT_EQ(failure([&] { open("noise.png"); }).first, 6012);
    ASSERT_EQ(mkdir(tools.path("folder.png").c_str(), 0755), 0);
    EXPECT_NE(failure([&] { open("folder.png"); }).first, 0);

    make(kConvert + " -size 2x2 xc:red small.png");
    Kolm::Ref<IImageFile> image = open("small.png");
    const std::string bad = "MagickImage: can't get frame info or frame index out of bounds.";
    EXPECT_EQ(failure([&] { image->frameInfo(1); }).second, bad);
    EXPECT_EQ(failure([&] { image->loadFrame(-1); }).second, bad);
    EXPECT_EQ(failure([&] { image->loadProxyFrame(1, 10, 10); }).second, bad);
    EXPECT_TRUE(image->frameInfo(0));

    // A file that vanished after opening fails the frame request; the object
    // stays usable once it is back.
    ASSERT_EQ(tools.run("mv small.png gone.png"), 0);
    EXPECT_EQ(failure([&] { image->loadFrame(0); }).first, 2);
    ASSERT_EQ(tools.run("mv gone.png small.png"), 0);
    EXPECT_EQ(image->loadFrame(0)->width(), 2);
}

TEST_F(MagickImage, DamagedFilesFailOrWarnAsImageMagickRatesThem) {
    // ImageMagick rates what it met: from ErrorException up the picture is
    // unusable and the request fails; below, it decoded what it could (a
    // cut JPEG comes out with its missing rows grey) and the picture is
    // delivered with a logged warning. Either way the file is named.
    TestSupport::StartedLog log;
    make(kConvert + " -size 200x150 -seed 5 plasma:fractal whole.jpg && " + kConvert + " whole.jpg whole.png && " +
         kConvert + " whole.jpg whole.tif && " + kConvert + " whole.jpg whole.webp && " + kConvert +
         " whole.jpg -define webp:lossless=true lossless.webp");
    struct Case {
        const char* name;
        const char* from;
        const char* bytes;  // kept from the start of the file, or "hole": 64 zero bytes in its middle
        bool fails;
        const char* reason;  // part of ImageMagick's own words, where it gives any
    } cases[] = {
        {"cut.jpg", "whole.jpg", "half", false, "Premature end of JPEG file"},
        {"stub.jpg", "whole.jpg", "200", true, "missing SOS marker"},  // an image with an error in its own record
        {"cut.png", "whole.png", "half", true, ""},                    // libpng's error dies with the image
        {"cut.tif", "whole.tif", "half", true, "TIFF directory"},
        // PNG and WebP pictures are decoded by their own libraries, which
        // refuse what they cannot decode whole.
        {"hole.png", "whole.png", "hole", true, "bad adaptive filter value"},
        {"cut.webp", "whole.webp", "half", true, "insufficient image data"},  // already at the ping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string count = c.bytes == std::string("half") ? std::string("$(($(stat -c %s ") + c.from + ") / 2))"
                                                                 : std::string(c.bytes);
        if (c.bytes == std::string("hole"))
            make(std::string("cp ") + c.from + " " + c.name + " && dd if=/dev/zero of=" + c.name +
                 " bs=1 count=64 conv=notrunc status=none seek=$(($(stat -c %s " + c.from + ") / 2))");
        else
            make("(head -c " + count + " " + c.from + " > " + c.name + ")");
        const size_t warningsBefore = log.lines(Kolm::OutLog::LogWarning).size();
        int code = 0;
        std::string text;
        Kolm::Ref<IFrame> frame;
        Kolm::Ref<IImageFile> image;
        try {
            image = open(c.name);
            frame = image->loadFrame(0);
        } catch (const Kolm::Error& error) {
            code = error.code();
            text = error.text().c_str();
        }
        const std::vector<std::string> warnings = log.lines(Kolm::OutLog::LogWarning);
        if (c.fails) {
            EXPECT_EQ(code, 6012) << text;
            EXPECT_NE(text.find(tools.path(c.name)), std::string::npos) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
            // Past the file name there is a reason, even where ImageMagick gave none.
            EXPECT_GT(text.size(), text.find(tools.path(c.name)) + tools.path(c.name).size() + 10) << text;
        } else {
            EXPECT_TRUE(frame && frame->width() == 200) << text;
            if (warnings.size() == warningsBefore) {
                ADD_FAILURE() << "no warning logged";
                continue;
            }
            EXPECT_NE(warnings.back().find(tools.path(c.name)), std::string::npos) << warnings.back();
            EXPECT_NE(warnings.back().find(c.reason), std::string::npos) << warnings.back();
            // The host learns it too, from the image itself.
            const std::string damage = image.cast<IImageDamage>()->lastLoadDamage().c_str();
            EXPECT_NE(damage.find(tools.path(c.name)), std::string::npos) << damage;
            EXPECT_NE(damage.find(c.reason), std::string::npos) << damage;
        }
    }
    // A sound file logs nothing and reports no damage, also after a damaged
    // load of the same object.
    const size_t warningsBefore = log.lines(Kolm::OutLog::LogWarning).size();
    Kolm::Ref<IImageFile> whole = open("whole.jpg");
    whole->loadFrame(0);
    EXPECT_EQ(log.lines(Kolm::OutLog::LogWarning).size(), warningsBefore);
    EXPECT_EQ(std::string(whole.cast<IImageDamage>()->lastLoadDamage().c_str()), "");
    make("cp whole.jpg swapped.jpg");
    Kolm::Ref<IImageFile> swapped = open("swapped.jpg");
    make("(head -c $(($(stat -c %s whole.jpg) / 2)) whole.jpg > swapped.jpg)");
    swapped->loadFrame(0);
    EXPECT_NE(std::string(swapped.cast<IImageDamage>()->lastLoadDamage().c_str()), "");
    make("cp whole.jpg swapped.jpg");
    swapped->loadFrame(0);
    EXPECT_EQ(std::string(swapped.cast<IImageDamage>()->lastLoadDamage().c_str()), "");
}


TEST_F(MagickImage, FilesCutShortAfterOpeningFailNamingTheFile) {
    // The header was sound when the file was opened; by the time the pixels
    // are read it has been cut short. Each decoder says so, naming the file,
    // instead of delivering a picture with rows missing.
    make(kConvert + " -size 300x200 -seed 7 plasma:fractal whole.png && " + kConvert + " whole.png whole.webp && " +
         kConvert + " whole.png -define webp:lossless=true lossless.webp && " + kConvert +
         " whole.png -interlace PNG interlaced.png");
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"whole.png", "the file ends before the picture does"},
        {"interlaced.png", "the file ends before the picture does"},
        {"whole.webp", "the file ends before the picture does"},
        {"lossless.webp", "the file ends before the picture does"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kolm::Ref<IImageFile> image = open(c.name);
        make(std::string("cp ") + c.name + " full && head -c $(($(stat -c %s full) * 2 / 3)) full > " + c.name);
        for (int channels : {3, 4}) {
            auto [code, text] = failure([&] { image.cast<IImageChannels>()->loadFrameChannels(0, channels); });
            EXPECT_EQ(code, 6012) << text;
            EXPECT_NE(text.find(tools.path(c.name)), std::string::npos) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        make(std::string("mv full ") + c.name);
        EXPECT_EQ(image->loadFrame(0)->width(), 300);
    }
}
TEST_F(MagickImage, NamesAreFilesNotInstructions) {
    // Each name means something to ImageMagick's name parser (a coder that
    // deletes what it reads, a frame selection, a pipe, a pattern). Opened
    // through the engine each is just that file, and nothing is deleted.
    make(kConvert + " -size 3x2 xc:blue y.png");
    const char* names[] = {"ephemeral:x.png", "x[1].png", "|x.png", "a%d.png", "it's $(touch pwned).nef"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        if (std::string(name).find(".nef") != std::string::npos)
            make(std::string(PELTO_MAKE_DNG) + " " + quoted(name));
        else
            make("cp y.png " + quoted(name));
        Kolm::Ref<IImageFile> image = open(name);
        EXPECT_GT(image->loadFrame(0)->width(), 0);
        struct stat st {};
        EXPECT_EQ(stat(tools.path(name).c_str(), &st), 0) << "the file must survive";
    }
    struct stat st {};
    EXPECT_NE(stat(tools.path("pwned").c_str(), &st), 0) << "no shell command may run";

    // A missing "coder:name" must not reach the file it seems to name.
    EXPECT_THROW(open("ephemeral:y.png"), Kolm::Error);
    EXPECT_EQ(stat(tools.path("y.png").c_str(), &st), 0);
}

// The camera-raw delegate ImageMagick finds: its command and the table it
// came from.
std::pair<std::string, std::string> rawDelegate() {
    ExceptionInfo* exception = AcquireExceptionInfo();
    const DelegateInfo* record = GetDelegateInfo("dng:decode", nullptr, exception);
    DestroyExceptionInfo(exception);
    if (!record) return {};
    return {record->commands ? record->commands : "", record->path ? record->path : ""};
}

TEST_F(MagickImage, RawDelegateTableIsTheLibrarysOwn) {
    // Started without a host's choice, the library puts the command of the
    // delegate table next to it in the build tree in ImageMagick's delegate
    // records, and leaves the environment alone.
    if (getenv("MAGICK_CONFIGURE_PATH")) GTEST_SKIP() << "the host chose its own ImageMagick configuration";
    char* expected = realpath(PELTO_DELEGATES_DIR, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(picMagickImage::configureDirectory(), expected);
    const auto [command, table] = rawDelegate();
    EXPECT_EQ(command, "\"dcraw\" -c -q 3 -H 5 -w \"%i\" > \"%u.ppm\"");
    EXPECT_EQ(table, std::string(expected) + "/delegates.xml");
    free(expected);
}

// A host that set ImageMagick's configuration path keeps what it chose: the
// library applies none of its own delegates over it.
TEST(MagickImageHost, OwnConfigurationPathIsKept) {
    MediaTools tools;
    const std::string table = "<delegatemap><delegate decode=\"dng:decode\" command=\"hosts-converter\"/></delegatemap>";
    tools.write("delegates.xml", std::vector<uint8_t>(table.begin(), table.end()));
    ASSERT_EQ(getenv("MAGICK_CONFIGURE_PATH"), nullptr);
    setenv("MAGICK_CONFIGURE_PATH", tools.path("").c_str(), 1);
    {
        Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
        EXPECT_EQ(picMagickImage::configureDirectory(), "");
        EXPECT_EQ(rawDelegate().first, "hosts-converter");
    }
    unsetenv("MAGICK_CONFIGURE_PATH");
}

TEST_F(MagickImage, DistinctImagesLoadOnDistinctThreads) {
    make(kConvert + " -size 300x200 gradient:red-blue a.png && " + kConvert + " -size 200x300 gradient:lime-navy b.jpg");
    Kolm::Ref<IImageFile> a = open("a.png"), b = open("b.jpg");
    const std::vector<uint8_t> wantA = packed(*a->loadFrame(0)), wantB = packed(*b->loadFrame(0));
    std::vector<uint8_t> gotA, gotB;
    std::thread first([&] {
        for (int i = 0; i < 5; ++i) gotA = packed(*a->loadFrame(0));
    });
    std::thread second([&] {
        for (int i = 0; i < 5; ++i) gotB = packed(*b->loadFrame(0));
    });
    first.join();
    second.join();
    EXPECT_EQ(gotA, wantA);
    EXPECT_EQ(gotB, wantB);
}

}  // namespace
