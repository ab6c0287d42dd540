// A process for the crash-handling tests: installs the crash handling, opens logs, then crashes or waits to be
// signalled.
//
//   crash_victim <log folder> <dump folder | -> <log count> <bytes per log> <mode> [terminal path]
//
// Log i (from 1) is <log folder>log_<i>.txt, a stream in `all_files` holding <bytes per log> bytes (none, or at least
// its last line "last line of log <i>"): all but that last line are flushed to the file, the last line stays in the
// stream's buffer. Modes:
//   wait      print "ready" and wait for a signal;
//   segv      write through a null pointer;
//   locked    like wait, with another thread holding the lock of every log stream and of standard output, as a
//             crash in the middle of a write would leave them;
//   terminal  open [terminal path], switch echo off as a password prompt does, then like wait;
//   listed-twice  like wait, with the last log listed once more, as a removal from `all_files` leaves it for a
//             moment;
//   rotated   like wait, with a real log under <log folder>logs/ instead of the numbered ones: a line, a rotation,
//             and a line that stays in the new stream's buffer.
//   allocating  print "ready", then allocate and free without end, so that a signal lands inside the allocator, often
//             where it holds its own locks.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Kez_Debug.h"
#include "Kez_Log.h"

namespace {

void report_ready() {
    const char text[] = "ready\n";
    ssize_t written = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)written;
}

[[noreturn]] void wait_for_signal() {
    for (;;) pause();
}

// Holds the stdio locks forever from a thread that never takes the crash signals.
void hold_stdio_locks(int *ready_pipe_write) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (std::FILE *stream : all_files) flockfile(stream);
    flockfile(stdout);
    char done = 1;
    ssize_t written = write(*ready_pipe_write, &done, 1);
    (void)written;
    wait_for_signal();
}

// Keeps the allocator on its slow path, where it refills and maps fresh memory under its own locks: blocks of the
// size a stream opened with fopen takes, none freed until there are a million.
[[noreturn]] void allocate_until_signalled() {
    std::vector<void *> held;
    for (;;) {
        void *block = std::malloc(472);
        if (block) static_cast<volatile char *>(block)[0] = 1;
        held.push_back(block);
        if (held.size() >= 1'000'000) {
            for (void *each : held) std::free(each);
            held.clear();
        }
    }
}

} // namespace

// A real fault, out of the sanitizers' sight so that the fault itself, not their report, ends the process.
// The address comes from a volatile so that no optimiser can see that it is null. Not in the anonymous namespace:
// the crash report names exported procedures, and the test looks for this one in the first frame.
volatile uintptr_t null_address = 0;
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through_null_pointer() {
    *reinterpret_cast<volatile int *>(null_address) = 1;
}

int main(int argc, char **argv) {
    kez_install_crash_handling();
    if (argc < 6) {
        std::fprintf(stderr, "usage: crash_victim <log folder> <dump folder | -> <log count> <bytes per log> <mode>\n");
        return 2;
    }
    const std::string log_folder = argv[1];
    const std::string_view dump_folder = argv[2];
    const int log_count = std::atoi(argv[3]);
    const long bytes_per_log = std::atol(argv[4]);
    const std::string_view mode = argv[5];

    if (dump_folder != "-" && !kez_crash_set_dump_folder(dump_folder)) return 3;

    for (int i = 1; i <= log_count; i++) {
        std::string path = log_folder + "log_" + std::to_string(i) + ".txt";
        std::FILE *stream = std::fopen(path.c_str(), "w+");
        if (!stream) return 3;
        all_files.push_back(stream);
        if (bytes_per_log <= 0) continue;
        std::string last_line = "last line of log " + std::to_string(i) + "\n";
        long filler = bytes_per_log - static_cast<long>(last_line.size());
        for (long written = 0; written < filler; written += 64) {
            std::string line(static_cast<size_t>(std::min(64L, filler - written)) - 1, static_cast<char>('a' + i));
            std::fputs((line + "\n").c_str(), stream);
        }
        std::fflush(stream);
        std::fputs(last_line.c_str(), stream);
    }

    Kez_Server_Logger_Data rotated_log;  // lives until the signal ends the process
    if (mode == "segv") {
        write_through_null_pointer();
        return 0;
    }
    if (mode == "locked") {
        int ready[2];
        if (pipe(ready) != 0) return 3;
        std::thread(hold_stdio_locks, &ready[1]).detach();
        char done = 0;
        if (read(ready[0], &done, 1) != 1) return 3;
    } else if (mode == "terminal") {
        if (argc < 7) return 2;
        int fd = open(argv[6], O_RDWR | O_NOCTTY);
        termios saved = {};
        if (fd < 0 || tcgetattr(fd, &saved) != 0) return 3;
        kez_crash_set_terminal_to_restore(fd, saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd, TCSANOW, &silent) != 0) return 3;
    } else if (mode == "listed-twice") {
        if (all_files.empty()) return 2;
        all_files.push_back(all_files.back());
    } else if (mode == "rotated") {
        kez_log_init(&rotated_log, Kez_Logger_Output::NONE, Kez_Log_Level::DEBUG, nullptr);
        if (!kez_log_open_file(&rotated_log, log_folder)) return 3;
        context.logger = logger<0>;
        context.logger_data = &rotated_log;
        context.log_level = 1;
        kez_log(Kez_Log_Level::INFO, "before rotation");
        kez_log_close_and_reopen(&rotated_log, log_folder + std::string(KEZ_LOGS_FOLDER));
        kez_log(Kez_Log_Level::INFO, "after rotation");
    } else if (mode == "allocating") {
        report_ready();
        allocate_until_signalled();
    } else if (mode != "wait") {
        return 2;
    }
    report_ready();
    wait_for_signal();
}
