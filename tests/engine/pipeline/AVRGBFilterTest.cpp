#include "engine/pipeline/AVRGBFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVMedia.h"
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Pelto;
using Kolm::Ref;

namespace {

using PipelineTest::TestRoot;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Flat blocks of 16x16 pixels (chroma blocks of whole chroma samples), in
// mild colours that stay inside the RGB cube, so every conversion agrees on
// the inside of a block however it brings chroma to full resolution.
// Returned as the raw planes, one after the other, as ffmpeg reads them.
std::vector<uint8_t> blocksPicture(int width, int height, AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    std::vector<uint8_t> raw;
    for (int plane = 0; plane < 3; ++plane) {
        const int sx = plane ? desc->log2_chroma_w : 0, sy = plane ? desc->log2_chroma_h : 0;
        const int w = AV_CEIL_RSHIFT(width, sx), h = AV_CEIL_RSHIFT(height, sy);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int bx = (x << sx) / 16, by = (y << sy) / 16;
                const int value = plane == 0   ? 60 + (bx * 37 + by * 53) % 121
                                  : plane == 1 ? 108 + (bx * 71 + by * 29) % 41
                                               : 108 + (bx * 13 + by * 47) % 41;
                raw.push_back(uint8_t(value));
            }
        }
    }
    return raw;
}

enum class Holder { Engine, Decoded };

struct Case {
    const char* name;
    int width;
    int height;
    const char* format;
    Holder holder;
    AVColorSpace tag;        // set on decoded frames
    const char* matrix;      // what the oracle converts with
    bool fullRange = false;  // tagged on decoded frames, told to the oracle
};

// A picture as the engine holds it: tightly packed engine planes, or a
// decoder's FFmpeg frame with its own buffers and colour tag.
Ref<AVPictureHolder> pictureOf(const std::vector<uint8_t>& raw, const Case& c) {
    const AVPixelFormat format = av_get_pix_fmt(c.format);
    uint8_t* planes[4] = {};
    int lines[4] = {};
    if (av_image_fill_arrays(planes, lines, raw.data(), format, c.width, c.height, 1) != int(raw.size()))
        throw std::runtime_error("raw picture of the wrong size");
    const double aspect = double(c.width) / c.height;
    if (c.holder == Holder::Engine) {
        Ref<AVPictureHolder> picture = AVPictureHolder::factoryFrame(format, c.width, c.height, aspect);
        uint8_t* target[4] = {};
        int targetLines[4] = {};
        for (int p = 0; p < av_pix_fmt_count_planes(format); ++p) {
            target[p] = picture->data(p);
            targetLines[p] = picture->lineStripe(p);
        }
        av_image_copy(target, targetLines, const_cast<const uint8_t**>(planes), lines, format, c.width, c.height);
        return picture;
    }
    Ref<AVFrameHolder> picture = AVFrameHolder::factoryVideoFrame(format, c.width, c.height, aspect);
    AVFrame* frame = picture->frame();
    frame->format = format;
    frame->width = c.width;
    frame->height = c.height;
    frame->colorspace = c.tag;
    frame->color_range = c.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("av_frame_get_buffer");
    av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(planes), lines, format, c.width,
                  c.height);
    picture->ajustFrameInfo(aspect);
    return picture;
}

}  // namespace

TEST(AVRGBFilter, ConvertsToTheColoursFfmpegGivesInTheFramesOwnMatrix) {
    // One filter for all pictures, in this order: the cached scaler must be
    // rebuilt whenever the size, the layout or the matrix changes, and
    // reused (with the right result) when a picture comes back.
    const Case cases[] = {
        {"sd, engine picture", 190, 106, "yuv420p", Holder::Engine, AVCOL_SPC_UNSPECIFIED, "bt601"},
        {"sd, decoded, untagged", 190, 106, "yuv420p", Holder::Decoded, AVCOL_SPC_UNSPECIFIED, "bt601"},
        {"sd, decoded, tagged bt709", 190, 106, "yuv420p", Holder::Decoded, AVCOL_SPC_BT709, "bt709"},
        {"odd size", 75, 41, "yuv420p", Holder::Decoded, AVCOL_SPC_BT470BG, "bt601"},
        {"odd size, engine picture", 75, 41, "yuv420p", Holder::Engine, AVCOL_SPC_UNSPECIFIED, "bt601"},
        {"4:2:2 at the first size", 190, 106, "yuv422p", Holder::Decoded, AVCOL_SPC_UNSPECIFIED, "bt601"},
        {"untagged hd reads as bt709", 1280, 720, "yuv420p", Holder::Decoded, AVCOL_SPC_UNSPECIFIED, "bt709"},
        {"full range", 190, 106, "yuv420p", Holder::Decoded, AVCOL_SPC_UNSPECIFIED, "bt601", true},
        {"back to the first", 190, 106, "yuv420p", Holder::Engine, AVCOL_SPC_UNSPECIFIED, "bt601"},
    };
    ShellOracle::TempDir dir;
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* filter = new AVRGBFilter(&root);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::vector<uint8_t> raw = blocksPicture(c.width, c.height, av_get_pix_fmt(c.format));
        {
            std::ofstream file(dir / "in.raw", std::ios::binary);
            file.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
        }
        // The oracle takes the exact path of the scaler: interpolated chroma,
        // exact rounding.
        dir.sh(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + c.format + " -s " + size +
               " -i in.raw -vf scale=in_color_matrix=" + c.matrix + ":in_range=" + (c.fullRange ? "full" : "limited") +
               ":flags=area+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgba -f rawvideo expected.rgba");
        const std::vector<uint8_t> expected = readFile(dir / "expected.rgba");
        ASSERT_EQ(expected.size(), size_t(c.width) * c.height * 4);

        FrameMsg msg(pictureOf(raw, c), NodeMsg::Play, 1.0, 0.04);
        Ref<AVPictureHolder> out = filter->filterFrame(msg);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->avPixelFormat(), AV_PIX_FMT_RGBA);
        ASSERT_EQ(out->width(), c.width);
        ASSERT_EQ(out->height(), c.height);
        EXPECT_DOUBLE_EQ(out->aspect(), msg.frame->aspect());

        // Inside the blocks (3 pixels from every block edge), which also
        // takes in the last column and row of the odd size.
        int worst = 0, opaque = 0, inside = 0;
        for (int y = 0; y < c.height; ++y) {
            const uint8_t* row = out->constData(0) + size_t(y) * out->lineStripe(0);
            for (int x = 0; x < c.width; ++x) {
                opaque += row[x * 4 + 3] == 255;
                if (x % 16 < 3 || x % 16 > 12 || y % 16 < 3 || y % 16 > 12) continue;
                ++inside;
                const uint8_t* want = &expected[(size_t(y) * c.width + x) * 4];
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(row[x * 4 + k]) - int(want[k])));
            }
        }
        EXPECT_GT(inside, 0);
        EXPECT_LE(worst, 3);
        EXPECT_EQ(opaque, c.width * c.height);
    }
}

TEST(AVRGBFilter, NoFramePassesNothing) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* filter = new AVRGBFilter(&root);
    FrameMsg msg(nullptr, NodeMsg::Play, 0.0, 0.04);
    EXPECT_FALSE(filter->filterFrame(msg));
}

// Movies whose pictures are deeper than 8 bits, or in layouts the engine's
// table has no row for, come out as ffmpeg converts the same file (its
// default conversion, into the same RGBA layout: into RGB24 ffmpeg itself
// rounds 10-bit YUV up to 4 levels otherwise), frame by frame. Fast
// bilinear took 10-bit and 16-bit samples for 8-bit ones (colours tens of
// levels off, or wholly wrong), and pictures without a table row could not
// be described at all.
TEST(AVRGBFilter, MoviesOfDeepAndUnlistedLayoutsMatchFfmpegsConversion) {
    struct Movie {
        const char* name;
        const char* args;  // how ffmpeg makes it from the source
        bool alpha;        // from a source whose alpha runs from 0 to 255
    };
    const std::string source = "-f lavfi -i testsrc2=s=176x100:r=25:d=1 ";
    const std::string withAlpha =
        "-f lavfi -i \"testsrc2=s=176x100:r=25:d=1,format=yuva444p,"
        "geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='255*Y/H'\" ";
    const Movie movies[] = {
        {"deep-yuv420p10.mp4", "-pix_fmt yuv420p10le -c:v libx264 -preset veryfast", false},
        {"deep-rgb48.mov", "-pix_fmt rgb48be -c:v png", false},
        {"deep-gray10.mkv", "-pix_fmt gray10le -c:v ffv1", false},
        {"deep-gray16.mkv", "-pix_fmt gray16le -c:v ffv1", false},
        {"unlisted-bgr0.mkv", "-pix_fmt bgr0 -c:v ffv1", false},
        {"deep-yuv422p10.y4m", "-strict -1 -pix_fmt yuv422p10le", false},
        {"unlisted-ya8.mov", "-pix_fmt ya8 -c:v png", true},
    };
    ShellOracle::TempDir dir;
    for (const Movie& m : movies) {
        SCOPED_TRACE(m.name);
        const std::string path = MovieFixtures::customMovie(m.name, (m.alpha ? withAlpha : source) + m.args);
        dir.sh("ffmpeg -v error -y -i '" + path + "' -pix_fmt rgba -f rawvideo expected.rgba");
        const std::vector<uint8_t> expected = readFile(dir / "expected.rgba");
        const int width = 176, height = 100;
        const size_t frameBytes = size_t(width) * height * 4;
        ASSERT_EQ(expected.size(), 25 * frameBytes);

        const Ref<AVMedia> movie(new AVMedia(Kolm::Path(path.c_str()), Kolm::String("a_stream=none")));
        for (int n : {0, 13, 24}) {
            SCOPED_TRACE(n);
            const Ref<IFrame> frame = movie->loadFrame(n);
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->pixelFormat(), RGBA);
            ASSERT_EQ(frame->width(), width);
            ASSERT_EQ(frame->height(), height);
            const uint8_t* want = expected.data() + size_t(n) * frameBytes;
            int worst = 0, off = 0;
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = frame->constData(0) + size_t(y) * frame->lineStripe(0);
                const uint8_t* wanted = want + size_t(y) * width * 4;
                for (int k = 0; k < width * 4; ++k) {
                    const int diff = std::abs(int(row[k]) - int(wanted[k]));
                    worst = std::max(worst, diff);
                    off += diff > 1;
                }
            }
            EXPECT_LE(worst, 1) << off << " samples more than one level off";
        }
    }
}

// A layout the scaler has no reader for is refused naming the layout, not
// with the scaler's bare failure.
TEST(AVRGBFilter, RefusesALayoutItCannotReadByName) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* filter = new AVRGBFilter(&root);
    Ref<AVFrameHolder> picture = AVFrameHolder::factoryVideoFrame(AV_PIX_FMT_BGR4, 16, 16, 1.0);
    AVFrame* frame = picture->frame();
    frame->format = AV_PIX_FMT_BGR4;
    frame->width = 16;
    frame->height = 16;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    picture->ajustFrameInfo(1.0);
    FrameMsg msg(picture, NodeMsg::Play, 1.0, 0.04);
    const Kolm::Error error = TestSupport::thrown([&] { filter->filterFrame(msg); });
    EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(error.text().c_str(), "Can not convert pictures of pixel format bgr4");
}
