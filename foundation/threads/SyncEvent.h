#pragma once

#include <pthread.h>

#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Kolm {

class Timer;

// A manual-reset event that can be polled together with other descriptors:
// it is set exactly when its pipe holds a token (one 32-bit zero). The read
// end is the wait handle; Set writes the token only when none is there, so
// the pipe never holds more than one. Both ends are close-on-exec and
// non-blocking.
class KOLM_API syncEventData {
public:
    explicit syncEventData(bool set = false);
    ~syncEventData();

    syncEventData(const syncEventData&) = delete;
    syncEventData& operator=(const syncEventData&) = delete;

    void Set();
    void Reset();
    // True when the event is (or becomes) set before the deadline; the token
    // is not consumed. Throws Thread::Stop when the calling thread is asked
    // to stop.
    bool Wait(const Timer& timer);
    bool msgsInPipe();  // set right now

    int WH() const { return m_read; }
    int writeEnd() const { return m_write; }
    // Closes the write end (after it was handed to a child process) and
    // marks it as no descriptor; Set then throws errObjectIsClosed.
    void closeWriteEnd();

    // Close-on-exec, non-blocking, no asynchronous notification; true when
    // all four descriptor calls succeeded.
    static bool setPipeFlags(int fd);

private:
    bool xIsSet();

    pthread_mutex_t m_mutex;
    int m_read = -1;
    int m_write = -1;
};

// Shared handle to a pollable event: copies share one event.
class KOLM_API SyncEvent : public Ref<syncEventData> {
public:
    explicit SyncEvent(bool set = false) : Ref<syncEventData>(new syncEventData(set)) {}
    SyncEvent(std::nullptr_t) {}  // NOLINT: an empty handle
    SyncEvent(const Ref<syncEventData>& other) : Ref<syncEventData>(other) {}  // NOLINT

    void Set() const { xData().Set(); }
    void Reset() const { xData().Reset(); }
    bool Wait(const Timer& timer) const { return xData().Wait(timer); }
    bool msgsInPipe() const { return xData().msgsInPipe(); }
    int WH() const { return xData().WH(); }
    int writeEnd() const { return xData().writeEnd(); }
    void closeWriteEnd() const { xData().closeWriteEnd(); }

private:
    syncEventData& xData() const;
};

}  // namespace Kolm
