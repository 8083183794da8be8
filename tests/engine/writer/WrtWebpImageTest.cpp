// WebP files are checked by webpinfo (lossy, an alpha chunk only with alpha)
// and read back close to the picture by dwebp.
#include "engine/writer/WrtWebpImage.h"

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

// Each channel count writes the same ramp. The alpha flag given to createWebpWriter matches
// whether the frame is RGBA or RGB24.
TEST(WrtWebpImage, WritesLossyWithAlphaKept) {
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
    const int width = 64, height = 48;
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const std::vector<uint8_t> bytes = ramp(width, height, channels);
        Kolm::Ref<IMediaWriter> writer = engine->createWebpWriter(channels == 4);
        writer->appendFrame(frameOf(channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, width, height, bytes));
        const std::string name = "out" + std::to_string(channels) + ".webp";
        writer->writeToFile(Kolm::Path(tools.path(name).c_str()));

        // webpinfo's printout is kept from the log so the format and chunk checks below can read
        // it. A failed run stops this pass.
        ASSERT_EQ(tools.run("webpinfo " + name), 0) << tools.log();
        const std::string info = tools.log();
        EXPECT_NE(info.find("Format: Lossy"), std::string::npos) << info;
        // The ALPH chunk must appear exactly when the input had four channels, so an RGB file
        // carries no alpha data.
        EXPECT_EQ(info.find("ALPH") != std::string::npos, channels == 4) << info;

        // dwebp writes a PAM file whose header ends with an ENDHDR line, and everything after it
        // is pixel data.
        ASSERT_EQ(tools.run("dwebp " + name + " -pam -o out.pam"), 0) << tools.log();
        std::vector<uint8_t> pam = tools.read("out.pam");
        const std::string endHeader = "ENDHDR\n";
        const auto at = std::search(pam.begin(), pam.end(), endHeader.begin(), endHeader.end());
        ASSERT_NE(at, pam.end());
        pam.erase(pam.begin(), at + long(endHeader.size()));
        // The decoded PAM is compared as four bytes per pixel, so three-channel input is widened
        // with an opaque alpha of 255. For example, the 64 by 48 RGB ramp of 9216 bytes becomes
        // 12288 bytes.
        std::vector<uint8_t> rgba = bytes;
        if (channels == 3) {
            rgba.clear();
            for (size_t i = 0; i < bytes.size(); i += 3) rgba.insert(rgba.end(), {bytes[i], bytes[i + 1], bytes[i + 2], 255});
        }
        // Lossy coding cannot match exactly, so a mean difference below 4 per byte counts as
        // close.
        EXPECT_LT(meanDifference(pam, rgba), 4.0);
    }
}

// The frame is appended once and written twice, so the two files differ only by the quality
// setting.
TEST(WrtWebpImage, QualityOrdersFileSizes) {
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
    Kolm::Ref<IMediaWriter> writer = engine->createWebpWriter(false);
    writer->appendFrame(frameOf(AV_PIX_FMT_RGB24, 128, 96, MediaTools::pattern(128 * 96 * 3)));
    // Quality is reached by casting the writer to IImageQuality. A null result stops the test.
    Kolm::Ref<IImageQuality> lossy = writer.cast<IImageQuality>();
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->quality(), 70);
    writer->writeToFile(Kolm::Path(tools.path("q70.webp").c_str()));
    lossy->setQuality(10);
    writer->writeToFile(Kolm::Path(tools.path("q10.webp").c_str()));
    // The lower quality must give a strictly smaller file for the same 128 by 96 pattern.
    EXPECT_LT(tools.read("q10.webp").size(), tools.read("q70.webp").size());
}

}  // namespace
