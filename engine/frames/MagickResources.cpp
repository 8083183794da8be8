#include "engine/frames/MagickResources.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <magick/MagickCore.h>

#include "foundation/base/String.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

// Written only at start and stop, under the engine's start-up lock.
std::string g_cacheDirectory;

const char* const kRegistryKey = "temporary-path";

void warn(const std::string& text) { Kolm::printWarning(Kolm::String(("ImageMagick: " + text).c_str())); }

std::string temporaryRoot() {
    const char* root = ::getenv("TMPDIR");
    struct stat st {};
    if (root && *root == '/' && ::stat(root, &st) == 0 && S_ISDIR(st.st_mode)) return root;
    return "/tmp";
}

// Removes the plain entries of a directory the engine made, then the
// directory. ImageMagick removes its own files as it goes; what is left
// belongs to a request that was cut short.
void removeCacheDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = ::fdopendir(fd)) {
            while (struct dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
            ::closedir(dir);  // closes fd
        } else {
            ::close(fd);
        }
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        warn("can't remove the cache directory " + path + ": " + std::strerror(errno));
}

}  // namespace

void MagickResources::start() {
    // Each call can only lower what the system's policy allows; the limits
    // in force are what ImageMagick reports afterwards.
    SetMagickResourceLimit(MemoryResource, kMemory);
    SetMagickResourceLimit(MapResource, kMap);
    SetMagickResourceLimit(DiskResource, kDisk);
    SetMagickResourceLimit(WidthResource, kSide);
    SetMagickResourceLimit(HeightResource, kSide);

    // ImageMagick names its cache files itself (mode 0600) in a shared
    // temporary directory unless told otherwise; a directory of our own
    // keeps them out of reach of other users and lets stop() clear up after
    // a request that was cut short. The registry entry is ImageMagick's own
    // setting for it, so the process environment stays untouched.
    g_cacheDirectory.clear();
    std::string pattern = temporaryRoot() + "/pelto-magick-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        warn("can't make a private cache directory under " + temporaryRoot() + ": " + std::strerror(errno));
        return;
    }
    ExceptionInfo* exception = AcquireExceptionInfo();
    const bool set = SetImageRegistry(StringRegistryType, kRegistryKey, pattern.c_str(), exception) != MagickFalse;
    DestroyExceptionInfo(exception);
    if (!set) {
        warn("can't point the pixel cache at " + pattern);
        removeCacheDirectory(pattern);
        return;
    }
    g_cacheDirectory = pattern;
}

void MagickResources::stop() {
    if (g_cacheDirectory.empty()) return;
    DeleteImageRegistry(kRegistryKey);
    removeCacheDirectory(g_cacheDirectory);
    g_cacheDirectory.clear();
}

std::string MagickResources::cacheDirectory() { return g_cacheDirectory; }

}  // namespace Pelto
