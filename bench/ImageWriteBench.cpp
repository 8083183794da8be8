// Encoding speed of the still-image writers alone: a binary PPM is read
// into an engine picture once, then written as PNG, JPEG and WebP; the best
// of three runs per format is printed in seconds, with the file's size.
//   ImageWriteBench in.ppm outdir [runs]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "engine/frames/AVPictureHolder.h"
#include "engine/writer/WrtPngImage.h"
#include "engine/writer/WrtWebpImage.h"
#include "engine/writer/wrtJpegImage.h"

using namespace Pelto;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s in.ppm outdir [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    std::FILE* in = std::fopen(argv[1], "rb");
    int width = 0, height = 0, max = 0;
    if (!in || std::fscanf(in, "P6 %d %d %d", &width, &height, &max) != 3 || max != 255) {
        std::fprintf(stderr, "not an 8-bit binary PPM: %s\n", argv[1]);
        return 2;
    }
    std::fgetc(in);
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryFrame(AV_PIX_FMT_RGB24, width, height, 1.0);
    for (int y = 0; y < height; ++y)
        if (std::fread(picture->data(0) + size_t(y) * size_t(picture->lineStripe(0)), 3, size_t(width), in) !=
            size_t(width))
            return 2;
    std::fclose(in);

    struct Case {
        const char* name;
        Kolm::Ref<IMediaWriter> writer;
    } cases[] = {{"png", Kolm::Ref<IMediaWriter>(new WrtPngImage(false))},
                 {"jpg", Kolm::Ref<IMediaWriter>(new wrtJpegImage())},
                 {"webp", Kolm::Ref<IMediaWriter>(new WrtWebpImage(false))}};
    for (Case& c : cases) {
        c.writer->appendFrame(Kolm::Ref<IFrame>(picture));
        const std::string path = std::string(argv[2]) + "/encode-only." + c.name;
        double best = 1e9;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            c.writer->writeToFile(Kolm::Path(path.c_str()));
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        struct stat st {};
        stat(path.c_str(), &st);
        std::printf("%s %.3f %lld\n", c.name, best, static_cast<long long>(st.st_size));
    }
    return 0;
}
