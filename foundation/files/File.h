#pragma once

#include <cstdint>

#include "foundation/base/Export.h"
#include "foundation/files/Path.h"
#include "foundation/base/Buffer.h"
#include "foundation/base/String.h"

namespace Kolm {

class Error;

// The owner of one open file descriptor: reading, writing, seeking,
// byte-range locks and a small binary record format for strings and errors.
// Descriptors are close-on-exec from the moment they exist, so a child
// process started meanwhile on another thread never inherits one.
//
// Records (little-endian, no padding): a String is its byte count and its
// character count as signed 32-bit numbers followed by the UTF-8 bytes (a
// negative byte count is the null string); an Error is its signed 32-bit
// code followed by the String record of its text.
class KOLM_API File {
public:
    static constexpr int InvalidHandle = -1;
    // File times ("FTime") are whole seconds since 1970-01-01 00:00 UTC.
    static constexpr long ftimeTicksPerSec = 1;

    // Open mode bits; Read | Write opens for both.
    enum OpenMode : int { Create = 2, Read = 4, Write = 8, Truncate = 16 };
    enum SeekMode : int { FromStart = 0, FromEnd = 1, FromCurrent = 2 };

    File() = default;
    File(const Path& path, int mode) { open(path, mode); }
    // Copies own a duplicate of the other's descriptor.
    File(const File& other);
    File& operator=(const File& other);
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    // Opens with permission bits 0664 for a new file; an open file is closed
    // first.
    void open(const Path& path, int mode);
    // Creates a new file for writing with the given permission bits (less
    // the umask); an existing one fails with EEXIST, and so does a symbolic
    // link, which is never followed.
    void openExclusive(const Path& path, int permissions = 0664);
    void close();
    bool isOpen() const { return m_fd != InvalidHandle; }
    int handle() const { return m_fd; }

    // Closes fd; 0 and -1 are left alone. A File holds only -1 for "none":
    // descriptor 0 is a file like any other to it.
    static void close(int fd);
    // A duplicate that is close-on-exec unless inheritable; 0 and -1 are
    // returned unchanged.
    static int dup(int fd, bool inheritable);

    // One transfer, repeated when a signal interrupts it; returns the count.
    unsigned long read(void* to, unsigned long n);
    unsigned long write(const void* from, unsigned long n);
    // Up to n bytes read by one transfer.
    Buffer<char, 2048> readBuffer(unsigned long n);
    // The whole file from its start, up to the end of its data (which for
    // files of /proc and for pipes is not what their size says).
    Buffer<char, 2048> readAll();
    // Writes everything; a write that makes no progress throws errEOF.
    void writeBuffer(const Buffer<char, 2048>& buffer);
    // The file split at every separator byte (not kept); the bytes after the
    // last separator make a last line when there are any.
    StringList readAsText(bool utf8, char separator);

    long long seek(long long offset, SeekMode mode);
    long long tell();
    long long size();
    void resize(long long size);
    void flush();

    // Exclusive, non-blocking lock of a byte range counted from the start of
    // the file; a length of -1 runs to the end of the file, however long it
    // grows. A range held elsewhere throws the system error. The lock belongs
    // to this open file (and its duplicates): closing some other descriptor
    // of the same file does not drop it, and two File objects of one process
    // exclude each other like two processes do.
    void lock(long long start, long long length);
    void unlock(long long start, long long length);

    void ftimes(long* access, long* modification);
    long ftWrite();
    long ftAccess();
    static long fromFTime(long t) { return t; }
    static long toFTime(long t) { return t; }
    static long ftimeToLocal(long t);
    static long ftimeNow(bool utc);

    File& operator<<(const String& text);
    File& operator<<(const Error& error);
    File& operator>>(String& text);
    File& operator>>(Error& error);

private:
    void xReadExact(void* to, unsigned long n);
    void xWriteExact(const void* from, unsigned long n);
    void xLock(short type, long long start, long long length);
    // close and dup for a File's own descriptor: only -1 means none.
    static void xClose(int fd);
    static int xDuplicate(int fd, bool inheritable = false);

    int32_t m_fd = InvalidHandle;
};

}  // namespace Kolm
