#pragma once

#include <atomic>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Export.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

class Internals;

// Turns the hang-up, interrupt and terminate signals into the hang-up and
// term events of the process's Internals, so any thread can wait for a
// reload or stop request with the ordinary event waits.
//
// Nothing runs inside a signal handler that is not safe there. The three
// signals are blocked in the thread that calls catchTermSignal and in every
// foundation thread, and this thread reads them from a signalfd; its log
// line and the events are then ordinary code. A thread that still has them
// unblocked (one a host or another library started before
// catchTermSignal) can still receive one: the handler installed for that
// case only writes the signal number to a pipe that this thread also
// reads. Call catchTermSignal early, from the main thread, so that later
// threads inherit the blocked mask.
class KOLM_API SignalThread : public Thread {
public:
    // Starts the thread for `owner`, whose events it sets; it is running
    // when the constructor returns.
    explicit SignalThread(Internals& owner);
    // Sets the term event and waits for the thread to end.
    ~SignalThread() override;

    // The signals this thread turns into events.
    static const int Signals[3];

protected:
    int main() override;

private:
    // What a received signal does, in this thread.
    void xDispatch(int signal);

    Internals& m_owner;
    Descriptor m_signalFd;
};

// Starts catching the signals (once per process): blocks them in the
// calling thread and starts the signal thread. errObjectIsClosed
// "!Internals::internals" while the foundation is not started.
KOLM_API void catchTermSignal();

// The work for a caught interrupt or terminate signal: logs "recv
// TERM_SIGNAL" at debug level 1 and sets the term event when the signal
// thread exists. Called by the signal thread, never from a handler.
KOLM_API void termSignal(int signal);
// The work for a caught hang-up: sets the hang-up event when the signal
// thread exists.
KOLM_API void hupSignal(int signal);

}  // namespace Kolm
