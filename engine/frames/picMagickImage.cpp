#include "engine/frames/picMagickImage.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <magick/MagickCore.h>

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "engine/frames/ImageFile.h"
#include "engine/frames/ImageConvert.h"
#include "engine/frames/JpegRowReader.h"
#include "engine/frames/MagickPixels.h"
#include "engine/frames/MagickRecords.h"
#include "engine/frames/MagickResources.h"
#include "engine/frames/PngRowReader.h"
#include "engine/frames/SrgbProfile.h"
#include "engine/frames/WebpRowReader.h"
#include "engine/core/MediaProviders.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

const char* const kBadIndex = "MagickImage: can't get frame info or frame index out of bounds.";

// The directory of the library's own delegate table applied at start-up
// (empty when the host set its own configuration path, or the table was not
// found or not applied). Written under the engine's start-up lock.
std::string g_configureDirectory;

// ImageMagick describes bottom-up TGA storage as a bottom-left orientation
// although the pixels it delivers are already upright; honouring it would
// turn every such file upside down.
bool orientationApplies(const Image& image) { return std::strcmp(image.magick, "TGA") != 0; }

OrientationType effectiveOrientation(const Image& image) {
    return orientationApplies(image) ? image.orientation : UndefinedOrientation;
}

// Names ImageMagick hands to its camera-raw delegate.
bool isCameraRawName(const std::string& fileName) {
    static const char* const kRaw[] = {"arw", "cr2", "crw", "dcr", "dng", "mrw", "nef", "orf", "pef", "raf", "x3f"};
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos) return false;
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* raw : kRaw)
        if (ext == raw) return true;
    return false;
}

std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The file this code was loaded from: libpelto.so, or the executable that
// links the library statically.
std::string moduleFile() {
    Dl_info info{};
    std::string file;
    if (dladdr(reinterpret_cast<void*>(&moduleFile), &info) && info.dli_fname && std::strchr(info.dli_fname, '/'))
        file = info.dli_fname;
    else
        file = "/proc/self/exe";
    char* real = ::realpath(file.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

// Where an installed library finds its data directory, relative to itself.
#ifndef PELTO_DATA_FROM_LIB
#define PELTO_DATA_FROM_LIB "../share/pelto"
#endif

// The directory holding the library's delegates.xml: next to the module in
// the build tree (<build>/share/pelto, or one level up for executables in a
// subdirectory) and the data directory of an installed library.
std::string findConfigureDirectory() {
    const std::string module = moduleFile();
    if (module.empty()) return {};
    const std::string dir = directoryOf(module);
    for (const std::string& candidate : {dir + "/share/pelto", dir + "/../share/pelto", dir + "/" PELTO_DATA_FROM_LIB}) {
        struct stat st {};
        if (::stat((candidate + "/delegates.xml").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            char* real = ::realpath(candidate.c_str(), nullptr);
            if (!real) continue;
            std::string result(real);
            std::free(real);
            return result;
        }
    }
    return {};
}

// Owners for ImageMagick's records used at start-up.
struct ExceptionRecord {
    ExceptionInfo* info = AcquireExceptionInfo();
    ~ExceptionRecord() { DestroyExceptionInfo(info); }
};

struct XmlTreeDeleter {
    void operator()(XMLTreeInfo* tree) const { DestroyXMLTree(tree); }
};

bool sameName(const char* a, const char* b) { return (!a && !b) || (a && b && LocaleCompare(a, b) == 0); }

// Replaces a string of an ImageMagick record with a copy of `value`, both
// allocated by ImageMagick, which frees the record's strings itself.
void replaceRecordString(char*& field, const char* value) {
    char* old = field;
    field = AcquireString(value);
    if (old) DestroyString(old);
}

// Puts the commands of the library's delegate table in place of the system's
// for the same conversions, and returns what could not be applied (empty on
// success).
//
// ImageMagick reads delegate tables from its configuration path only, and the
// one way to put a directory ahead of the system's is the environment
// variable MAGICK_CONFIGURE_PATH. Setting it would change the host's
// environment while the host's threads may read it, so the table is read
// here and applied to the records ImageMagick loaded, through the delegate
// record its public header describes. This runs right after the image
// library starts, under the engine's start-up lock, before any engine object
// reads an image.
std::string applyDelegateTable(const std::string& file) {
    ExceptionRecord exception;
    char* text = FileToString(file.c_str(), ~size_t(0), exception.info);
    if (!text) return "can't read " + file;
    std::unique_ptr<XMLTreeInfo, XmlTreeDeleter> tree(NewXMLTree(text, exception.info));
    DestroyString(text);
    if (!tree) return "can't parse " + file;
    std::string problems;
    for (XMLTreeInfo* node = GetXMLTreeChild(tree.get(), "delegate"); node; node = GetNextXMLTreeTag(node)) {
        const char* decode = GetXMLTreeAttribute(node, "decode");
        const char* encode = GetXMLTreeAttribute(node, "encode");
        const char* command = GetXMLTreeAttribute(node, "command");
        const std::string name = std::string(decode ? decode : "") + (encode ? std::string("=>") + encode : "");
        if (!command || (!decode && !encode)) {
            problems += (problems.empty() ? "" : "; ") + file + ": incomplete delegate " + name;
            continue;
        }
        // The record the coders will find for this conversion. ImageMagick
        // has no call to add one, only the system's records to change.
        auto* record = const_cast<DelegateInfo*>(GetDelegateInfo(decode, encode, exception.info));
        if (!record || !sameName(record->decode, decode) || !sameName(record->encode, encode)) {
            problems += (problems.empty() ? "" : "; ") + std::string("no system delegate ") + name +
                        " to take the command of " + file;
            continue;
        }
        replaceRecordString(record->commands, command);
        replaceRecordString(record->path, file.c_str());
    }
    return problems;
}

}  // namespace

void picMagickImage::initImageMagick() {
    // The program path only tells ImageMagick where to look for its own
    // configuration; the working directory is as good as any. Its signal
    // handlers stay off: the host owns the process's signals.
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size())) cwd = ".";
    MagickCoreGenesis(cwd.c_str(), MagickFalse);
    MagickResources::start();

    // Camera raw files decode through a delegate program, and the system's
    // table names one that is not packaged. The library ships its own table;
    // a host that chose its own configuration directory keeps it.
    g_configureDirectory.clear();
    if (::getenv("MAGICK_CONFIGURE_PATH")) return;
    const std::string directory = findConfigureDirectory();
    if (directory.empty()) {
        Kolm::printWarning(Kolm::String("ImageMagick: the library's delegates.xml was not found; camera raw files "
                                        "decode only as the system's delegate table allows"));
        return;
    }
    const std::string problems = applyDelegateTable(directory + "/delegates.xml");
    if (problems.empty())
        g_configureDirectory = directory;
    else
        Kolm::printWarning(Kolm::String("ImageMagick: ") + Kolm::String(problems.c_str()));
}

void picMagickImage::releaseImageMagick() {
    MagickResources::stop();
    MagickCoreTerminus();
}

bool picMagickImage::isImageMagickStarted() { return IsMagickCoreInstantiated() != MagickFalse; }

std::string picMagickImage::configureDirectory() { return g_configureDirectory; }

picMagickImage::picMagickImage(const Kolm::Path& path) : AbstractMediaFile(path) {
    const std::string fileName = xMagickFileName();
    // ImageMagick's look at a WebP file decodes the whole picture (four
    // bytes a pixel): the header of a plain still one is read here instead.
    size_t columns = 0, rows = 0;
    bool alpha = false;
    if (!isCameraRawName(fileName) && WebpRowReader::describe(fileName, columns, rows, alpha)) {
        m_formatCode = MediaProviders::formatCodeOf("WEBP");
        m_magick = "WEBP";
        m_route = Route::Webp;
        m_storedWidth = columns;
        m_storedHeight = rows;
        m_hasAlpha = alpha;
        FrameInfo info = FrameInfo::fromColorspace(IFrameInfo::RGB, 4, 1, 8, int(columns), int(rows), 1.0);
        m_frameInfos.push_back(Kolm::Ref<IFrameInfo>(new FrameInfo(info)));
        return;
    }
    MagickRecords records(fileName);
    // The camera-raw coder decodes the whole file through its delegate even
    // for a ping, and the ping of the decoded picture leaks inside
    // ImageMagick; a full read costs the same and releases everything.
    MagickImagePtr image;
    try {
        image = isCameraRawName(fileName) ? records.read() : records.ping();
    } catch (const Kolm::Error& error) {
        // ImageMagick often has no reason for a damaged PNG; libpng has.
        const std::string problem = PngRowReader::problem(fileName);
        if (problem.empty()) throw;
        throw Kolm::Error(error.code(), namedImageError(fileName, "unable to read image `", problem.c_str()));
    }
    m_formatCode = MediaProviders::formatCodeOf(image->magick);
    m_magick = image->magick;
    // Plain JPEG pictures are decoded by libjpeg directly (JpegRowReader),
    // colour pictures with their colour profile applied on the way. Upright
    // PNG and WebP pictures without a profile go to their own libraries,
    // which hand anything else back to ImageMagick.
    const bool upright = image->orientation == UndefinedOrientation || image->orientation == TopLeftOrientation;
    const bool profiled = GetImageProfile(image.get(), "icc") != nullptr;
    if (isCameraRawName(fileName))
        m_route = Route::Magick;
    else if (std::strcmp(image->magick, "JPEG") == 0 &&
             (image->colorspace == sRGBColorspace || (image->colorspace == GRAYColorspace && !profiled)))
        m_route = Route::Jpeg;
    else if (std::strcmp(image->magick, "PNG") == 0 && upright && !profiled &&
             (image->colorspace == sRGBColorspace || image->colorspace == GRAYColorspace))
        m_route = Route::Png;
    else if (std::strcmp(image->magick, "WEBP") == 0 && upright && !profiled && image->colorspace == sRGBColorspace)
        m_route = Route::Webp;
    m_storedWidth = image->columns;
    m_storedHeight = image->rows;
    struct stat st {};
    if (m_magick == "PNG" && ::stat(fileName.c_str(), &st) == 0) {
        const std::string tooLarge = PngRowReader::sizeProblem(m_storedWidth, m_storedHeight, uint64_t(st.st_size));
        if (!tooLarge.empty())
            throw Kolm::Error(Kolm::Error::NotSupported,
                              namedImageError(fileName, "unable to read image `", tooLarge.c_str()));
    }
    m_orientation = int(effectiveOrientation(*image));
    m_transposed = MagickPixels::isTransposing(effectiveOrientation(*image));
    m_hasAlpha = image->matte != MagickFalse;

    // The description already has the size the picture will have once it is
    // put upright. Nothing is allocated for it here: the header is all an
    // open reads, and a picture too large for memory fails at the request
    // that needs its pixels.
    int width = int(image->columns), height = int(image->rows);
    if (m_transposed) std::swap(width, height);
    FrameInfo info = FrameInfo::fromColorspace(IFrameInfo::RGB, 4, 1, 8, width, height, 1.0);
    m_frameInfos.push_back(Kolm::Ref<IFrameInfo>(new FrameInfo(info)));
}

picMagickImage::~picMagickImage() = default;

std::string picMagickImage::xMagickFileName() {
    // ImageMagick reads meaning into a name: "coder:name" picks a coder (some
    // delete or write files), "name[2]" picks frames, "|cmd" runs a command.
    // It takes a name literally only when the name is an existing plain file,
    // so it gets the absolute path of one, or nothing at all.
    std::string name = path().localName();
    if (name.empty()) throw Kolm::Error(Kolm::Error::FileNotFound, "unable to open image `': empty path");
    if (name[0] != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (!getcwd(cwd.data(), cwd.size())) throw Kolm::Error().lastSysErr("getcwd");
        name = std::string(cwd.c_str()) + "/" + name;
    }
    // Built by concatenation: a name may itself contain "%1"-like text.
    const Kolm::String shown = Kolm::String("unable to open image `") + Kolm::String::fromLocalMultiByte(name.c_str()) +
                               Kolm::String("': ");
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        const int error = errno;
        Kolm::Error system;
        system.lastSysErr(Kolm::String(), error);
        const int code = (error == ENOENT || error == ENOTDIR) ? int(Kolm::Error::FileNotFound) : error;
        throw Kolm::Error(code, shown + system.text());
    }
    if (!S_ISREG(st.st_mode)) throw Kolm::Error(Kolm::Error::NotSupported, shown + Kolm::String("not a plain file"));
    return name;
}

void picMagickImage::xCheckIndex(int index) const {
    if (index < 0 || size_t(index) >= m_frameInfos.size()) throw Kolm::Error(kBadIndex);
}

Kolm::Ref<IFrameInfo> picMagickImage::frameInfo(int index) {
    xCheckIndex(index);
    return m_frameInfos[size_t(index)];
}

void picMagickImage::xCheckChannels(int channels) {
    if (channels != 3 && channels != 4)
        throw Kolm::errInvalidArgument("MagickImage: pictures are delivered with 3 or 4 channels");
}

namespace {

// Embedded colour profiles are applied, and pictures in other colour
// spaces are brought to sRGB, as ImageMagick itself would write them; CMYK
// has its own formula (MagickPixels).
void toSrgb(MagickRecords& records, Image* image) {
    if (GetImageProfile(image, "icc")) {
        // The old profile is freed by this call. A profile ImageMagick
        // could not apply with only a warning leaves the pixels as they
        // were, which is still a picture.
        ProfileImage(image, "icc", SrgbProfile::data(), SrgbProfile::size(), MagickFalse);
        records.check(image);
    }
    const ColorspaceType space = image->colorspace;
    if (space != sRGBColorspace && space != GRAYColorspace && space != CMYKColorspace &&
        space != UndefinedColorspace) {
        if (!TransformImageColorspace(image, sRGBColorspace))
            records.fail(image, "converting its colours to sRGB failed");
        records.check(image);
    }
}

// Rows fetched from ImageMagick's cache per call: about 4 MB of its pixels.
size_t bandRows(size_t columns) { return std::max<size_t>(1, (size_t(4) << 20) / (columns * sizeof(PixelPacket))); }

}  // namespace

Kolm::Ref<IFrame> picMagickImage::xExport(MagickRecords& records, Image* image, int index, int channels) {
    const OrientationType orientation = effectiveOrientation(*image);
    const size_t columns = image->columns, rows = image->rows;
    int width = int(columns), height = int(rows);
    if (MagickPixels::isTransposing(orientation)) std::swap(width, height);
    const bool cmyk = image->colorspace == CMYKColorspace;
    const bool hasAlpha = image->matte != MagickFalse;

    FrameInfo target = FrameInfo::fromColorspace(IFrameInfo::RGB, 3, 1, 8, width, height, 1.0);
    if (channels == 4) {
        target = FrameInfo(*m_frameInfos[size_t(index)]);
        target.setSize(width, height);
    }
    // Every pixel is written below, so the picture is not cleared first.
    Kolm::Ref<AVPictureHolder> picture;
    try {
        picture = AVPictureHolder::factoryForOverwrite(target);
    } catch (const Kolm::Error& error) {
        Kolm::printWarning(error);
        const int fallback = (cmyk ? 4 : 3) + (hasAlpha ? 1 : 0);
        picture = AVPictureHolder::factoryForOverwrite(
            FrameInfo::fromColorspace(IFrameInfo::RGB, fallback, 1, 8, width, height, 1.0));
    }

    MagickPixels out(*picture, orientation, columns, rows, cmyk, hasAlpha);
    const size_t band = bandRows(columns);
    for (size_t y = 0; y < rows; y += band) {
        const size_t count = std::min(band, rows - y);
        const PixelPacket* pixels = GetVirtualPixels(image, 0, ssize_t(y), columns, count, records.exception());
        if (!pixels) records.fail(image, "ImageMagick failed to read image pixels");
        out.putRows(y, count, pixels, cmyk ? GetVirtualIndexQueue(image) : nullptr);
    }
    return Kolm::Ref<IFrame>(picture);
}

Kolm::Ref<IFrame> picMagickImage::loadFrame(int index) { return loadFrameChannels(index, 4); }

Kolm::Ref<IFrame> picMagickImage::loadFrameChannels(int index, int channels) {
    xCheckIndex(index);
    xCheckChannels(channels);
    xSetDamage(Kolm::String());
    std::string fileName;
    try {
        fileName = xMagickFileName();
        Kolm::Ref<AVPictureHolder> picture;
        Kolm::String damage;
        switch (m_route) {
            case Route::Jpeg:
                picture = JpegRowReader::read(fileName, channels, OrientationType(m_orientation), m_storedWidth,
                                              m_storedHeight, damage);
                break;
            case Route::Png: picture = PngRowReader::read(fileName, channels, m_storedWidth, m_storedHeight); break;
            case Route::Webp: picture = WebpRowReader::read(fileName, channels, m_storedWidth, m_storedHeight); break;
            case Route::Magick: break;
        }
        if (picture) {
            xSetDamage(damage);
            return Kolm::Ref<IFrame>(picture);
        }
        MagickRecords records(fileName);
        MagickImagePtr image = records.read();
        toSrgb(records, image.get());
        Kolm::Ref<IFrame> frame = xExport(records, image.get(), index, channels);
        xSetDamage(records.firstWarning());
        return frame;
    } catch (const Kolm::Error& error) {
        if (error.code() == Kolm::Error::MemAllocFailed) xThrowTooLarge(fileName, error);
        // Every record is already released by its owner; the caller gets a
        // plain error with the same code and message.
        throw Kolm::Error(error.code(), error.text());
    }
}

void picMagickImage::xSetDamage(const Kolm::String& damage) {
    std::lock_guard lock(m_damageMutex);
    m_lastDamage = damage;
}

Kolm::String picMagickImage::lastLoadDamage() {
    std::lock_guard lock(m_damageMutex);
    return m_lastDamage;
}

void picMagickImage::xThrowTooLarge(const std::string& fileName, const Kolm::Error& error) const {
    if (fileName.empty()) throw Kolm::Error(error.code(), error.text());
    const double megabytes = double(m_storedWidth) * double(m_storedHeight) * 4 / double(1 << 20);
    char why[200];
    std::snprintf(why, sizeof why,
                  "the %zux%zu picture its header declares needs %.0f MB, more than could be allocated",
                  m_storedWidth, m_storedHeight, megabytes);
    throw Kolm::Error(error.code(), Kolm::String("unable to read image `") +
                                        Kolm::String::fromLocalMultiByte(fileName.c_str()) + Kolm::String("': ") +
                                        Kolm::String::fromLocalMultiByte(why));
}

Kolm::Ref<IFrame> picMagickImage::loadProxyFrame(int index, int width, int height) {
    return loadProxyFrameChannels(index, width, height, 4);
}

Kolm::Ref<IFrame> picMagickImage::loadProxyFrameChannels(int index, int width, int height, int channels) {
    xCheckIndex(index);
    xCheckChannels(channels);
    // The upright size: the picture fitted inside the box.
    FrameInfo box(*m_frameInfos[size_t(index)]);
    box.resizeWithAspect(width, height, true);
    // The same box around the stored picture, before it is put upright.
    const size_t storedWidth = size_t(m_transposed ? box.height() : box.width());
    const size_t storedHeight = size_t(m_transposed ? box.width() : box.height());
    xSetDamage(Kolm::String());
    std::string fileName;
    try {
        fileName = xMagickFileName();
        // PNG and WebP decoders cannot leave out detail, and ImageMagick
        // would hold the whole picture in its floating-point cache first.
        // Beyond what that cache keeps in memory, the picture is decoded in
        // its final layout instead and scaled down by area averaging.
        if ((m_route == Route::Png || m_route == Route::Webp) &&
            uint64_t(m_storedWidth) * uint64_t(m_storedHeight) > MagickResources::kMemory / sizeof(PixelPacket)) {
            Kolm::Ref<AVPictureHolder> full =
                m_route == Route::Png ? PngRowReader::read(fileName, channels, m_storedWidth, m_storedHeight)
                                      : WebpRowReader::read(fileName, channels, m_storedWidth, m_storedHeight);
            if (full)
                return Kolm::Ref<IFrame>(imageConvert(
                    *full, FrameInfo::fromColorspace(IFrameInfo::RGB, channels, 1, 8, box.width(), box.height(), 1.0)));
        }
        MagickRecords records(fileName);
        // The JPEG decoder can leave out detail while decoding (in steps of
        // 1/8 down to 1/8 of the size), which is both the fastest and an
        // averaging downscale; it is asked for at least twice the box so
        // that the filter below still has the detail to make it sharp.
        if (m_magick == "JPEG")
            records.setOption("jpeg:size", std::to_string(2 * storedWidth) + "x" + std::to_string(2 * storedHeight));
        MagickImagePtr image = records.read();
        xSetDamage(records.firstWarning());
        if (image->columns != storedWidth || image->rows != storedHeight) {
            // ImageMagick's Lanczos filter widens with the reduction, so it
            // averages everything it drops instead of aliasing.
            MagickImagePtr scaled(
                ResizeImage(image.get(), storedWidth, storedHeight, LanczosFilter, 1.0, records.exception()));
            if (!scaled) records.fail(image.get(), "scaling it down failed");
            image = std::move(scaled);
            records.check(image.get());
        }
        // Colours are converted on the few pixels left.
        toSrgb(records, image.get());
        return xExport(records, image.get(), index, channels);
    } catch (const Kolm::Error& error) {
        if (error.code() == Kolm::Error::MemAllocFailed) xThrowTooLarge(fileName, error);
        throw Kolm::Error(error.code(), error.text());
    }
}

bool picMagickImage::hasAlpha(int index) {
    xCheckIndex(index);
    return m_hasAlpha;
}

}  // namespace Pelto
