// JPEG files are checked by djpeg (they decode), by their markers (baseline)
// and by ImageMagick's quality estimate.
#include "engine/writer/wrtJpegImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "engine/writer/IImageQuality.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/writer/WriterTools.h"

namespace {

using namespace Pelto;
using namespace WriterTools;

// Looks for a 0xFF byte followed by the given marker code anywhere in the file. Stopping at size -
// 1 keeps the read of the pair inside the vector.
bool hasMarker(const std::vector<uint8_t>& bytes, uint8_t marker) {
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == marker) return true;
    return false;
}

// identify's %Q estimate goes to q.txt through a subshell and is read back byte by byte. The whole
// text is compared, so it must hold only the digits.
std::string quality(const MediaTools& tools, const std::string& name) {
    tools.run("(identify-im6.q16hdri -format %Q '" + name + "' > q.txt)");
    std::string text;
    for (uint8_t c : tools.read("q.txt")) text += char(c);
    return text;
}

TEST(wrtJpegImage, WritesBaselineQuality95ThatDjpegReads) {
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
    const int width = 64, height = 48;
    const std::vector<uint8_t> bytes = ramp(width, height, 3);
    Kolm::Ref<IMediaWriter> writer = engine->createJpegWriter();
    writer->appendFrame(frameOf(AV_PIX_FMT_RGB24, width, height, bytes));
    writer->writeToFile(Kolm::Path(tools.path("out.jpg").c_str()));

    // djpeg decodes to a binary PPM. Its fixed header for 64 by 48 with a maximum value of 255 is
    // checked and stripped, which leaves RGB bytes in the same order as the input.
    ASSERT_EQ(tools.run("djpeg -pnm -outfile out.ppm out.jpg"), 0) << tools.log();
    std::vector<uint8_t> ppm = tools.read("out.ppm");
    const std::string header = "P6\n64 48\n255\n";
    ASSERT_GT(ppm.size(), header.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + long(header.size())), header);
    ppm.erase(ppm.begin(), ppm.begin() + long(header.size()));
    // A mean difference below 3 per byte allows for lossy coding at the default quality.
    EXPECT_LT(meanDifference(ppm, bytes), 3.0);

    const std::vector<uint8_t> file = tools.read("out.jpg");
    // 0xC0 starts a baseline frame and 0xC2 a progressive one, so the file must use the first and
    // not the second.
    EXPECT_TRUE(hasMarker(file, 0xC0)) << "baseline frame header";
    EXPECT_FALSE(hasMarker(file, 0xC2)) << "no progressive frame header";
    EXPECT_EQ(quality(tools, "out.jpg"), "95");

    // A host may choose another quality through the writer's quality view.
    Kolm::Ref<IImageQuality> lossy = writer.cast<IImageQuality>();
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->quality(), 95);
    // Setting the quality to 50 and writing again reuses the frame already appended. ImageMagick
    // must then estimate 50, and the file must be smaller.
    lossy->setQuality(50);
    writer->writeToFile(Kolm::Path(tools.path("half.jpg").c_str()));
    EXPECT_EQ(quality(tools, "half.jpg"), "50");
    EXPECT_LT(tools.read("half.jpg").size(), file.size());
}

}  // namespace
