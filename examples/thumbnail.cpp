// thumbnail MOVIE N OUT.png [WxH]: frame N of a movie (counted from 0 in
// presentation order) as a PNG image, optionally reduced to fit WxH.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/interface/IPelto.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s MOVIE N OUT.png [WxH]\n", argv[0]);
        return 2;
    }
    const int index = std::atoi(argv[2]);
    int width = 0, height = 0;
    if (argc == 5 && std::sscanf(argv[4], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "%s: the size is WxH: %s\n", argv[0], argv[4]);
        return 2;
    }
    try {
        Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
        Kolm::Ref<Pelto::IMovieFile> movie = engine->openMovieFile(Kolm::Path(argv[1]), Kolm::String());
        if (movie->mediaType() != Pelto::IMediaFile::MediaMovie) {
            std::fprintf(stderr, "%s: %s has no pictures\n", argv[0], argv[1]);
            return 1;
        }
        if (index < 0 || index >= movie->frameCount()) {
            std::fprintf(stderr, "%s: the movie has frames 0 to %lld\n", argv[0],
                         static_cast<long long>(movie->frameCount()) - 1);
            return 1;
        }
        // Movie frames arrive as packed RGBA, which the PNG writer takes as
        // it is when asked for an alpha channel.
        Kolm::Ref<Pelto::IFrame> frame =
            width > 0 ? movie->loadProxyFrame(index, width, height) : movie->loadFrame(index);
        Kolm::Ref<Pelto::IMediaWriter> png = engine->createPngWriter(frame->channelCount() == 4);
        png->appendFrame(frame);
        png->writeToFile(Kolm::Path(argv[3]));
        std::printf("%s: frame %d of %lld, %d x %d\n", argv[3], index,
                    static_cast<long long>(movie->frameCount()), frame->width(), frame->height());
    } catch (const Kolm::Error& error) {
        std::fprintf(stderr, "%s: %s (code %d)\n", argv[0], error.what(), error.code());
        return 1;
    }
    return 0;
}
