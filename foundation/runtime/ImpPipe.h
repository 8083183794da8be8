#pragma once

#include <cstddef>
#include <memory>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Export.h"

namespace Kolm {

class Timer;

// Reads the lines a child process writes to one of its output pipes, without
// blocking the reader: the parent polls event(), calls aioPeekLine() when it
// is ready and gets each complete line as soon as it has arrived.
//
// A line ends at a line feed or at a run of carriage returns, which may be
// followed by one line feed ("\r\n", "\r\r\n" and a bare "\r" each end one
// line). The terminator is overwritten with a zero byte, so a line can be
// used as a C string; it stays valid until the next call on the pipe. A line
// longer than MaxLine bytes comes back in pieces of at most MaxLine bytes,
// cut between two characters when the text is UTF-8, so no piece becomes
// undecodable and nothing is dropped. Once the pipe is closed the
// unterminated rest comes back as the last line.
class KOLM_API ImpPipe {
public:
    static constexpr size_t Capacity = 65536;
    static constexpr size_t MaxLine = Capacity - 1;

    // Takes the parent's read end and makes it non-blocking.
    ImpPipe(const char* name, Descriptor readEnd);
    virtual ~ImpPipe();

    ImpPipe(const ImpPipe&) = delete;
    ImpPipe& operator=(const ImpPipe&) = delete;

    // "stdout" or "stderr".
    virtual const char* name() const;
    // The next line, waiting as long as it takes; null once the pipe is
    // closed and everything has been returned.
    virtual char* readLine(size_t* length);
    // The descriptor to poll for input (POLLIN); -1 once the pipe is closed.
    virtual int event() const;
    // Reads whatever is there without waiting; true when data arrived or the
    // pipe turned out closed.
    virtual bool aioResult();
    // The next complete line, reading what is there first; null when no
    // line is complete yet (or nothing is left of a closed pipe).
    virtual char* aioPeekLine(size_t* length);
    // True once the writer closed its end (or reading failed for good).
    virtual bool broken() const;

    // readLine with a deadline: null when the timer ran out first as well
    // as at the end (broken() tells the two apart).
    char* readLine(size_t* length, const Timer& timer);
    // The unterminated rest of the input as one line (null when nothing is
    // left): for a reader that knows no more input will come although the
    // pipe is still open (a grandchild kept it).
    char* takeRest(size_t* length);

    static constexpr size_t recvCapacity() { return Capacity; }

private:
    char* xNextLine(size_t* length, bool flushRest);
    void xCompact();
    void xRestoreHeld();

    const char* m_name;
    Descriptor m_fd;
    std::unique_ptr<char[]> m_buf;  // Capacity bytes plus one for a terminator
    size_t m_read = 0;               // first byte not yet returned
    size_t m_write = 0;              // end of the data read so far
    size_t m_scan = 0;               // searched for a terminator up to here
    bool m_broken = false;
    // The last line ended with carriage returns at the end of the data read
    // so far: more of them and one line feed still belong to its terminator.
    bool m_inTerminator = false;
    // A piece of a long line is terminated by a zero written over the first
    // byte of the next piece; that byte is kept here until the next call.
    size_t m_heldAt = 0;
    char m_heldByte = 0;
    bool m_holding = false;
};

}  // namespace Kolm
