#include "engine/moviewriter/AVFrameWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/frames/AVPictureHolder.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/engine/writer/WriterTools.h"

namespace {

using namespace Pelto;

// Every frame that reaches the node becomes the next numbered JPEG, which
// djpeg reads at the frame's size; nothing travels on. A frame the JPEG
// writer does not take is refused with its error.
TEST(AVFrameWriter, StoresEachFrameAsTheNextNumberedJpeg) {
    MediaTools tools;
    PipelineTest::TestRoot root(Kolm::Ref<Controller>(new Controller));
    auto* writer = new AVFrameWriter(&root, Kolm::String(tools.path("").c_str()));
    for (int i = 0; i < 2; ++i) {
        Kolm::Ref<IFrame> frame = WriterTools::frameOf(AV_PIX_FMT_RGB24, 8, 6, WriterTools::ramp(8, 6, 3));
        FrameMsg msg(frame.cast<AVPictureHolder>(), NodeMsg::Play, 0.0, 0.04);
        msg.wantResult = true;
        writer->onMessage(msg);
        EXPECT_EQ(msg.result.code(), 0);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tools.path(""))) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        EXPECT_EQ(name.rfind("frame", 0), 0u) << name;
        EXPECT_EQ(tools.run("djpeg -pnm '" + name + "' > '" + name + ".pnm' && head -c 20 '" + name +
                            ".pnm' | grep -q '^8 6'"),
                  0)
            << tools.log();
    }

    Kolm::Ref<IFrame> yuv = WriterTools::filledFrame(AV_PIX_FMT_YUV420P, 8, 6, 100);
    FrameMsg refused(yuv.cast<AVPictureHolder>(), NodeMsg::Play, 0.0, 0.04);
    EXPECT_THROW(writer->onMessage(refused), Kolm::Error);
    root.shutdown();
}

}  // namespace
