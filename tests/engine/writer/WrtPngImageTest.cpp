// PNG files are checked by pngcheck and their header, and read back
// exactly by ImageMagick's command line.
#include "engine/writer/WrtPngImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/writer/WriterTools.h"

namespace {

using namespace Pelto;
using namespace WriterTools;

TEST(WrtPngImage, WritesEightBitRgbOrRgbaThatReadsBackExactly) {
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
    const int width = 33, height = 17;
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const std::vector<uint8_t> bytes = ramp(width, height, channels);
        Kolm::Ref<IMediaWriter> writer = engine->createPngWriter(channels == 4);
        writer->appendFrame(frameOf(channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, width, height, bytes));
        const std::string name = "out" + std::to_string(channels) + ".png";
        writer->writeToFile(Kolm::Path(tools.path(name).c_str()));

        EXPECT_EQ(tools.run("pngcheck " + name), 0) << tools.log();
        const std::vector<uint8_t> file = tools.read(name);
        ASSERT_GT(file.size(), 26u);
        EXPECT_EQ(file[24], 8) << "bit depth";
        EXPECT_EQ(file[25], channels == 4 ? 6 : 2) << "colour type";
        EXPECT_EQ(decoded(tools, name, channels == 4 ? "rgba" : "rgb"), bytes);
    }
}

}  // namespace

namespace {

// Files no larger than ImageMagick makes with deflate level 6 and adaptive
// filters (its quality 65), within a few percent: for a grainy photograph,
// where the writer's fast run-only deflate must hold its own, and for flat
// repeating graphics, which only a full match search compresses well.
TEST(WrtPngImage, FilesAreNoLargerThanLevelSixWithAdaptiveFilters) {
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
    const int width = 480, height = 320;
    const std::pair<const char*, const char*> pictures[] = {
        {"photo", "-seed 5 gradient:orange-navy -attenuate 0.4 +noise Gaussian"},
        {"plasma", "-seed 5 plasma:fractal -blur 0x2 -attenuate 0.1 +noise Gaussian"},
        {"graphic", "pattern:hexagons -fill red -draw 'circle 200,150 260,150'"},
    };
    for (const auto& [name, source] : pictures) {
        SCOPED_TRACE(name);
        const std::string im = "convert-im6.q16hdri -size " + std::to_string(width) + "x" + std::to_string(height);
        const std::string raw = std::string(name) + ".rgb", reference = std::string(name) + "-ref.png";
        ASSERT_EQ(tools.run(im + " " + source + " -depth 8 rgb:" + raw), 0) << tools.log();
        ASSERT_EQ(tools.run(im + " -depth 8 rgb:" + raw + " -strip -quality 65 PNG24:" + reference), 0)
            << tools.log();
        const std::vector<uint8_t> bytes = tools.read(raw);
        ASSERT_EQ(bytes.size(), size_t(width) * height * 3);

        Kolm::Ref<IMediaWriter> writer = engine->createPngWriter(false);
        writer->appendFrame(frameOf(AV_PIX_FMT_RGB24, width, height, bytes));
        const std::string ours = std::string(name) + ".png";
        writer->writeToFile(Kolm::Path(tools.path(ours).c_str()));
        EXPECT_EQ(tools.run("pngcheck " + ours), 0) << tools.log();
        EXPECT_EQ(decoded(tools, ours, "rgb"), bytes);
        const size_t ourSize = tools.read(ours).size(), theirSize = tools.read(reference).size();
        EXPECT_LE(double(ourSize), double(theirSize) * 1.03) << ourSize << " against " << theirSize;
    }
}

}  // namespace
