// Speed of the picture paths every frame of a movie takes: each conversion
// builds and frees its own scaler (no cache), so the scaler's set-up must
// stay small next to the scaling itself; host pictures are copied once; the
// format table is walked linearly, which must cost next to nothing per frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "engine/frames/ImageConvert.h"
#include "engine/frames/PixelFormatInfo.h"

using namespace Pelto;

namespace {

template <class F>
double microsecondsPerCall(int calls, F f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

void report(const char* what, double us) { std::printf("%-58s %12.1f us/call\n", what, us); }

}  // namespace

int main() {
    const int width = 1920, height = 1080;
    Kolm::Ref<AVPictureHolder> source = AVPictureHolder::factoryFrame(AV_PIX_FMT_YUV420P, width, height, 1.0);
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    std::memset(source->data(0), 0x80, size_t(size));
    const FrameInfo rgba = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
    const FrameInfo small = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, 320, 180, 1.0, AVCOL_SPC_UNSPECIFIED);

    report("imageConvert 1080p yuv420p -> rgba (own scaler)", microsecondsPerCall(50, [&] { imageConvert(*source, rgba); }));
    report("imageConvert 1080p yuv420p -> 320x180 rgba", microsecondsPerCall(50, [&] { imageConvert(*source, small); }));
    report("createSwsContext alone (1080p yuv420p -> rgba)", microsecondsPerCall(200, [&] {
               createSwsContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR,
                                AVCOL_SPC_RGB);
           }));

    std::vector<uint8_t> host(size_t(width) * height * 4, 0x40);
    report("fillVideoFrame-style copy of a 1080p rgba picture", microsecondsPerCall(200, [&] {
               AVFrameHolder::fromHostPicture(0, host.data(), width, height, RGBA);
           }));
    std::vector<uint8_t> deep(size_t(width) * height * 8, 0x40);
    report("fillVideoFrame-style copy of a 1080p rgba64be picture (swap)", microsecondsPerCall(50, [&] {
               AVFrameHolder::fromHostPicture(0, deep.data(), width, height, RGBA64BE);
           }));
    volatile int sink = 0;
    report("FrameInfo::avPixelFormat, last row of the table", microsecondsPerCall(100000, [&] {
               const FrameInfo p416 =
                   FrameInfo::fromAVPixelFormat(AV_PIX_FMT_P416LE, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
               sink = sink + int(p416.avPixelFormat());
           }));
    return 0;
}
