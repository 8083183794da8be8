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
