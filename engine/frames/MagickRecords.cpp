#include "engine/frames/MagickRecords.h"

#include "foundation/base/String.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

// ImageMagick reports an unopenable file with this severity (its name in the
// headers is BlobError; the "file open" severity is never used for it).
constexpr ExceptionType kUnopenableFile = BlobError;

// What ImageMagick reported in one or more records, as one line.
struct Reports {
    ExceptionType worst = UndefinedException;
    bool unopenable = false;
    std::string text;  // local multibyte, as ImageMagick wrote it
};

// ImageMagick ends each reason with the place in its own sources that
// raised it (" @ error/tiff.c/TIFFErrors/603"), which says nothing to a
// person reading the message.
std::string withoutSourcePlace(const char* reason) {
    std::string text(reason);
    const size_t at = text.rfind(" @ ");
    if (at == std::string::npos) return text;
    const std::string place = text.substr(at + 3);
    int slashes = 0;
    for (char c : place) {
        if (c == ' ') return text;
        if (c == '/') ++slashes;
    }
    return slashes == 3 ? text.substr(0, at) : text;
}

// Gathered as raw bytes under the record's lock and decoded afterwards, so a
// text that fails to decode can't leave the record locked.
void gather(const ExceptionInfo* exception, Reports& reports) {
    if (!exception) return;
    if (exception->severity > reports.worst) reports.worst = exception->severity;
    if (exception->severity == kUnopenableFile) reports.unopenable = true;
    if (!exception->exceptions) return;
    LockSemaphoreInfo(exception->semaphore);
    auto* list = static_cast<LinkedListInfo*>(exception->exceptions);
    ResetLinkedListIterator(list);
    for (auto* entry = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)); entry;
         entry = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list))) {
        if (entry->severity > reports.worst) reports.worst = entry->severity;
        if (!entry->reason && !entry->description) continue;
        if (!reports.text.empty()) reports.text += "; ";
        if (entry->reason) reports.text += withoutSourcePlace(entry->reason);
        if (entry->description && *entry->description) {
            reports.text += ": ";
            reports.text += entry->description;
        }
    }
    UnlockSemaphoreInfo(exception->semaphore);
}

Kolm::String named(const std::string& fileName, const char* what, const std::string& text) {
    // Built by concatenation: a name may itself contain "%1"-like text.
    return Kolm::String(what) + Kolm::String::fromLocalMultiByte(fileName.c_str()) + Kolm::String("': ") +
           Kolm::String::fromLocalMultiByte(text.c_str(), int(text.size()));
}

}  // namespace

MagickRecords::MagickRecords(const std::string& fileName) : m_fileName(fileName) {
    m_exception = AcquireExceptionInfo();
    m_info = AcquireImageInfo();
    if (!m_exception || !m_info) {
        if (m_info) DestroyImageInfo(m_info);
        if (m_exception) DestroyExceptionInfo(m_exception);
        throw Kolm::errMemAllocFailed("ImageMagick records");
    }
    if (fileName.size() >= MaxTextExtent) {
        DestroyImageInfo(m_info);
        DestroyExceptionInfo(m_exception);
        throw Kolm::errInvalidArgument("ImageMagick: file name too long");
    }
    CopyMagickString(m_info->filename, fileName.c_str(), MaxTextExtent);
    // Further pages or frames are never offered, so they need not be decoded.
    m_info->scene = 0;
    m_info->number_scenes = 1;
}

MagickRecords::~MagickRecords() {
    DestroyImageInfo(m_info);
    DestroyExceptionInfo(m_exception);
}

MagickImagePtr MagickRecords::ping() {
    return xChecked(PingImage(m_info, m_exception), "reading its header gave no image");
}

MagickImagePtr MagickRecords::read() {
    // Some coders (PNG) keep the reason in the image's own record and lose
    // it with the image when they give up; all that is left then is that
    // no image came back.
    return xChecked(ReadImage(m_info, m_exception),
                    "no image came out and ImageMagick gave no reason (the file may be damaged or cut short)");
}

void MagickRecords::setOption(const char* key, const std::string& value) {
    if (!SetImageOption(m_info, key, value.c_str())) throw Kolm::errMemAllocFailed("ImageMagick option");
}

MagickImagePtr MagickRecords::xChecked(Image* result, const char* what) {
    MagickImagePtr image(result);
    if (!image) fail(nullptr, what);
    check(image.get());
    return image;
}

void MagickRecords::check(Image* image) {
    Reports reports;
    gather(m_exception, reports);
    if (image) gather(&image->exception, reports);
    if (reports.worst == UndefinedException) return;
    if (reports.worst >= ErrorException) {
        throw Kolm::Error(reports.unopenable ? int(Kolm::Error::FileNotFound) : int(Kolm::Error::NotSupported),
                          named(m_fileName, "unable to read image `", reports.text));
    }
    const Kolm::String warning = named(m_fileName, "reading image `", reports.text);
    Kolm::printWarning(warning);
    if (m_firstWarning.isEmpty()) m_firstWarning = warning;
    // Logged once: the records are looked at again after later steps.
    ClearMagickException(m_exception);
    if (image) ClearMagickException(&image->exception);
}

void MagickRecords::fail(Image* image, const char* what) {
    check(image);
    throw Kolm::Error(Kolm::Error::NotSupported, named(m_fileName, "unable to read image `", what));
}

}  // namespace Pelto
