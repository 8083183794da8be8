#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/AbstractMediaFile.h"
#include "engine/frames/IImageChannels.h"
#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IImageDamage.h"
#include "engine/interface/IMediaFile.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"

struct _Image;  // ImageMagick's image record

namespace Pelto {

class MagickRecords;

// A still image read through ImageMagick. Opening reads only the header;
// every frame request decodes the file again, turns embedded colour
// profiles into sRGB, puts the picture upright and hands it out as 8-bit
// RGBA (or RGB through IImageChannels). The image library is started by the
// first live engine and released by the last one.
//
// Full-size JPEG, PNG and WebP pictures are decoded straight into their
// final layout (JpegRowReader, PngRowReader, WebpRowReader) with the pixels
// ImageMagick would deliver; proxies are decoded at reduced size where the
// format allows it and scaled down by ImageMagick with a Lanczos filter
// before their colours are converted. See MagickResources for the memory
// budget.
//
// A header can declare a picture far larger than the file could hold; such
// a file is refused with that reason, naming it, instead of making the
// request allocate the declared picture (see JpegRowReader for JPEG, and
// the constructor for the formats with a hard bound). A picture that comes
// through damaged is handed out, and IImageDamage says what was wrong.
class PELTO_API picMagickImage : public virtual AbstractMediaFile,
                                 public virtual IImageFile,
                                 public IImageChannels,
                                 public IImageDamage {
public:
    // Pings the file; any failure is thrown from here.
    explicit picMagickImage(const Kolm::Path& path);
    ~picMagickImage() override;

    Provider provider() override { return ImageProvider; }
    int64_t frameCount() const override { return int64_t(m_frameInfos.size()); }
    MediaType mediaType() override { return MediaImage; }
    std::vector<Kolm::Ref<IVideoStreamInfo>> videoStreamInfo() override { return {}; }
    std::vector<Kolm::Ref<IAudioStreamInfo>> audioStreamInfo() override { return {}; }

    Kolm::Ref<IFrameInfo> frameInfo(int index) override;
    Kolm::Ref<IFrame> loadFrame(int index) override;
    // The frame scaled to fit inside a width x height box.
    Kolm::Ref<IFrame> loadProxyFrame(int index, int width, int height) override;
    int formatCode() override { return m_formatCode; }

    bool hasAlpha(int index) override;
    Kolm::String lastLoadDamage() override;
    Kolm::Ref<IFrame> loadFrameChannels(int index, int channels) override;
    Kolm::Ref<IFrame> loadProxyFrameChannels(int index, int width, int height, int channels) override;

    static void initImageMagick();
    static void releaseImageMagick();
    // Whether the image library is started in this process (for diagnostics).
    static bool isImageMagickStarted();
    // Where the library's own ImageMagick configuration (the camera-raw
    // delegate) was found; empty when it was not found or the host chose
    // its own configuration directory.
    static std::string configureDirectory();

private:
    // The name handed to ImageMagick: the absolute path of a plain file.
    std::string xMagickFileName();
    void xCheckIndex(int index) const;
    static void xCheckChannels(int channels);
    Kolm::Ref<IFrame> xExport(MagickRecords& records, _Image* image, int index, int channels);
    // A request's outcome for lastLoadDamage().
    void xSetDamage(const Kolm::String& damage);
    // Words an allocation that failed for the declared size as what it is.
    [[noreturn]] void xThrowTooLarge(const std::string& fileName, const Kolm::Error& error) const;

    std::vector<Kolm::Ref<IFrameInfo>> m_frameInfos;
    int32_t m_formatCode = 0;
    // From the ping: what the frame requests need to choose their route.
    std::string m_magick;
    // How full-size pictures are read: by ImageMagick, or straight into
    // their final layout by the format's own library (the RowReader
    // classes), which fall back to ImageMagick for files they do not take.
    enum class Route { Magick, Jpeg, Png, Webp };
    Route m_route = Route::Magick;
    size_t m_storedWidth = 0, m_storedHeight = 0;
    int m_orientation = 0;      // how the stored picture is put upright (ImageMagick's OrientationType)
    bool m_transposed = false;  // stored width and height are swapped when put upright
    bool m_hasAlpha = false;
    // Requests may come from several host threads.
    std::mutex m_damageMutex;
    Kolm::String m_lastDamage;
};

}  // namespace Pelto
