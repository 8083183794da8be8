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
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/support/ShellOracle.h"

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
