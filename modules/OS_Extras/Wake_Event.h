// Waking a thread that waits with poll, and starting background threads that leave the process's signals alone.
//
// A wake event is a non-blocking eventfd: signalling it makes it readable until the waiter drains it. Its counter
// cannot overflow, since the waiter drains it every time it wakes.
//
// A background thread (a worker, a connection's TLS thread) starts with the signals sent to the whole process
// blocked (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2), so that a stop is handled
// by the thread that runs the program's loop. A fault a thread makes itself still reaches the crash handler there.
#pragma once

#include <signal.h>

#include "File_Descriptor.h"

// A new wake event; not open when the system refuses one.
File_Descriptor wake_event_create();
void wake_event_signal(const File_Descriptor &event);
// Makes the event unreadable again.
void wake_event_drain(const File_Descriptor &event);

// The signals sent to the whole process, which background threads keep blocked.
sigset_t process_signals();

// Runs `start`, which starts threads, with the process signals blocked, so that every thread it starts inherits the
// block; the caller's own mask is back when this returns (also when `start` throws).
template <class Start>
void start_threads_with_process_signals_blocked(Start &&start) {
    const sigset_t blocked = process_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    start();
}
