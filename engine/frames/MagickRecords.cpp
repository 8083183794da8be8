#include "engine/frames/MagickRecords.h"

#include "foundation/base/String.h"

namespace Pelto {

namespace {

// ImageMagick reports an unopenable file with this severity (its name in the
// headers is BlobError; the "file open" severity is never used for it).
constexpr ExceptionType kUnopenableFile = BlobError;

}  // namespace

MagickRecords::MagickRecords(const std::string& fileName) {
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
    MagickImagePtr image(PingImage(m_info, m_exception));
    if (!image) throw toError(m_exception);
    return image;
}

MagickImagePtr MagickRecords::read() {
    MagickImagePtr image(ReadImage(m_info, m_exception));
    if (!image) throw toError(m_exception);
    return image;
}

Kolm::Error MagickRecords::toError(const ExceptionInfo* exception) {
    Kolm::Error error(Kolm::Error::NotSupported, Kolm::String::empty());
    if (!exception || exception->severity == UndefinedException || !exception->exceptions) return error;
    if (exception->severity == kUnopenableFile) error.setCode(Kolm::Error::FileNotFound);
    // Gathered as raw bytes under the lock and decoded afterwards, so a text
    // that fails to decode can't leave the record locked.
    std::string raw;
    LockSemaphoreInfo(exception->semaphore);
    auto* list = static_cast<LinkedListInfo*>(exception->exceptions);
    ResetLinkedListIterator(list);
    for (auto* entry = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)); entry;
         entry = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list))) {
        if (!raw.empty()) raw += '\n';
        if (entry->reason) raw += entry->reason;
        if (entry->description && *entry->description) {
            raw += ": ";
            raw += entry->description;
        }
    }
    UnlockSemaphoreInfo(exception->semaphore);
    const Kolm::String message = Kolm::String::fromLocalMultiByte(raw.c_str(), int(raw.size()));
    return Kolm::Error(error.code(), message);
}

}  // namespace Pelto
