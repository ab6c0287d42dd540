// Wake events and the process signals of background threads (see Wake_Event.h).
#include "Wake_Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

File_Descriptor wake_event_create() { return File_Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void wake_event_signal(const File_Descriptor &event) {
    // An eventfd takes exactly eight bytes and adds them to its counter.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event.get(), &one, sizeof one);
}

void wake_event_drain(const File_Descriptor &event) {
    // One read takes the whole counter and sets it to 0, so several signals collapse into one
    // wake; with nothing pending the non-blocking read fails at once.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t taken = ::read(event.get(), &count, sizeof count);
}

sigset_t process_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&signals, sig);
    return signals;
}
