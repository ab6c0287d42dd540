// Crash handling; the behaviour is described in Kez_Debug.h.
//
// The handler runs inside a signal that may have interrupted anything, malloc and stdio included. It therefore
// allocates nothing, takes no lock and uses only system calls that are async-signal-safe (write, open, close, lseek,
// read, rename, renameat2, link, unlink, mkdir, rmdir, chmod, _Fork, execve, waitpid, tcsetattr, _exit). Text is
// built in fixed buffers, paths and the executable's name are prepared at installation, and the log streams of
// `all_files` are worked on through their descriptors: the bytes a stream still buffers are written out directly
// instead of through fflush, whose lock and state a crash inside stdio leaves behind. The two functions that end a
// process are built without the address sanitizer's instrumentation (KEZ_SIGNAL_SAFE): before every call that does not
// return, the sanitizer runs a hook that reads /proc/self/maps through fopen and malloc, which waits for ever on the
// allocator's lock when the signal struck inside malloc.
//
// The state below is the one process-wide record the handler works from; it must be ready before any signal arrives,
// so it lives in static storage, constant-initialised to zero, and is only filled in by the set-up calls.
#include "Kez_Debug.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Dv_Serialization/Dv_Type_Info.h"
#include "File_Journal/Durable_File.h"
#include "Kez_File_System.h"
#include "Kez_Log.h"
#include "Kez_Utils.h"

extern char **environ;

std::atomic<int> server_listen_socket{-1};

namespace {

constexpr size_t CRASH_COPY_BUFFER_SIZE = 8192;
constexpr size_t ALTERNATE_STACK_SIZE = 128 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t SANITIZER_DUMP_LIMIT = rlim_t{256} << 20;
#endif
constexpr int CAUGHT_SIGNALS[] = {SIGSEGV, SIGTRAP, SIGFPE, SIGBUS, SIGILL, SIGINT};

// Ctrl+C and, once a server asks for it, SIGTERM: someone wants the process gone. No core dump, no stack.
bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM; }

// Text built without allocation: a fixed capacity, always zero-terminated, cut silently when full.
template <size_t N>
struct Fixed_Text {
    char bytes[N] = {};
    size_t size = 0;

    void clear() {
        size = 0;
        bytes[0] = '\0';
    }
    bool fits(size_t more) const { return size + more < N; }
    void append(std::string_view s) {
        size_t n = std::min(s.size(), N - 1 - size);
        std::memcpy(bytes + size, s.data(), n);
        size += n;
        bytes[size] = '\0';
    }
    void append_decimal(uint64_t value, int min_digits = 1) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < min_digits && count < 20) digits[count++] = '0';
        while (count > 0) append(std::string_view(&digits[--count], 1));
    }
    void append_hex(uint64_t value) {
        append("0x");
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (count > 0) append(std::string_view(&digits[--count], 1));
    }
    std::string_view view() const { return {bytes, size}; }
    const char *c_str() const { return bytes; }
};

using Path_Text = Fixed_Text<PATH_MAX + 256>;

struct Crash_State {
    Fixed_Text<PATH_MAX> dump_folder;       // ends in '/'; empty: the current folder
    Fixed_Text<256> executable_name;        // file name of the executable without its extension
    Path_Text dump_file_path;               // the dump just written; empty when none was
    Path_Text scratch_path;                 // the dump's name in the dump folder; a log copy's name
    Path_Text private_folder;               // the fresh folder gcore writes into, ending in '/'
    Path_Text private_dump;                 // the dump inside it
    Path_Text program_path;                 // in gcore's child: the candidates looked up on PATH
    Fixed_Text<512> line;                   // lines printed while crashing
    void *frames[KEZ_CRASH_MAX_FRAMES + 16] = {};
    char copy_buffer[CRASH_COPY_BUFFER_SIZE] = {};
    alignas(16) char alternate_stack[ALTERNATE_STACK_SIZE] = {};
    termios terminal_settings = {};
    int terminal_fd = 0;
    std::atomic<bool> has_terminal_settings{false};
    volatile sig_atomic_t handling = 0;
    volatile sig_atomic_t stop_exit_status = KEZ_CRASH_EXIT_STATUS;  // the status a stop signal ends with
};

constinit Crash_State crash_state;

void write_all(int fd, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void write_text(int fd, std::string_view text) { write_all(fd, text.data(), text.size()); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian); pure arithmetic, as gmtime_r is not signal-safe.
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

uint64_t interrupted_instruction(void *ucontext) {
#if defined(__x86_64__)
    if (ucontext) return static_cast<uint64_t>(static_cast<ucontext_t *>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)ucontext;
#endif
    return 0;
}

void restore_terminal() {
    if (crash_state.has_terminal_settings.load()) {
        tcsetattr(crash_state.terminal_fd, TCSANOW, &crash_state.terminal_settings);
    }
}

void print_signal_line(int sig, const siginfo_t *info, void *ucontext) {
    auto &line = crash_state.line;
    line.clear();
    if (sig == SIGINT) {
        line.append("Got Ctrl+C signal");
    } else if (sig == SIGTRAP) {
        line.append("Breakpoint hit.");
    } else {
        line.append("Got signal ");
        line.append_decimal(static_cast<uint64_t>(sig));
        if (sig == SIGSEGV) {
            line.append(", faulty address is ");
            line.append_hex(reinterpret_cast<uint64_t>(info ? info->si_addr : nullptr));
            if (uint64_t from = interrupted_instruction(ucontext)) {
                line.append(", from ");
                line.append_hex(from);
            }
        }
    }
    line.append("\n");
    write_text(STDOUT_FILENO, line.view());
}

// The interrupted stack, innermost first, without the frames of the signal handling itself: the unwinder reports
// the interrupted instruction exactly for the frame below the signal trampoline, so the trace starts there.
std::span<void *const> collect_frames(void *ucontext) {
    constexpr int CAPACITY = static_cast<int>(std::size(crash_state.frames));
    int count = backtrace(crash_state.frames, CAPACITY);
    const uint64_t pc = interrupted_instruction(ucontext);
    int start = -1;
    for (int i = 0; i < count && pc != 0; i++) {
        if (reinterpret_cast<uint64_t>(crash_state.frames[i]) == pc) {
            start = i;
            break;
        }
    }
    if (start < 0) start = std::min(count, 3);  // this function, the handler and the trampoline
    int taken = std::min(count - start, KEZ_CRASH_MAX_FRAMES);
    return {crash_state.frames + start, static_cast<size_t>(taken)};
}

// fulldump-<executable>_<yyyy>_<mm>_<dd>-<hh>h_<mm>m_<ss>s.dmp in the dump folder, UTC.
void build_dump_path(Path_Text &path) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = now.tv_sec;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t of_day = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);

    path.clear();
    path.append(crash_state.dump_folder.view());
    path.append("fulldump-");
    path.append(crash_state.executable_name.view());
    path.append("_");
    path.append_decimal(static_cast<uint64_t>(year));
    path.append("_");
    path.append_decimal(month, 2);
    path.append("_");
    path.append_decimal(day, 2);
    path.append("-");
    path.append_decimal(static_cast<uint64_t>(of_day / 3600), 2);
    path.append("h_");
    path.append_decimal(static_cast<uint64_t>(of_day / 60 % 60), 2);
    path.append("m_");
    path.append_decimal(static_cast<uint64_t>(of_day % 60), 2);
    path.append("s.dmp");
}

// In the forked child: runs gcore from PATH with an argument vector (no shell). Returns only when it could not be
// started, with the errno to report.
int exec_gcore(char *const argv[]) {
    std::string_view search = "/bin:/usr/bin";
    for (char **e = environ; e && *e; e++) {
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            search = *e + 5;
            break;
        }
    }
    int error = ENOENT;
    Path_Text &candidate = crash_state.program_path;
    for (;;) {
        size_t colon = search.find(':');
        std::string_view folder = search.substr(0, colon);
        candidate.clear();
        candidate.append(folder.empty() ? std::string_view(".") : folder);
        candidate.append("/gcore");
        execve(candidate.c_str(), argv, environ);
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return error;
}

// The address sanitizer's hooks stay out of a function so marked; in a build without it the mark changes nothing.
#define KEZ_SIGNAL_SAFE __attribute__((no_sanitize("address")))

// Creates a fresh folder of this process's own (0700) in the dump folder: kez-crash-<pid>-<n>/. mkdir never follows
// a link and fails on anything already there, so nothing another user planted can receive the dump.
bool make_private_folder(Path_Text &folder, pid_t self) {
    for (uint64_t attempt = 0; attempt < 16; attempt++) {
        folder.clear();
        folder.append(crash_state.dump_folder.view());
        folder.append("kez-crash-");
        folder.append_decimal(static_cast<uint64_t>(self));
        folder.append("-");
        folder.append_decimal(attempt);
        if (mkdir(folder.c_str(), 0700) == 0) {
            folder.append("/");
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Writes a core dump with gcore and, when it was written, leaves its path in dump_file_path. gcore writes into a
// private folder; the dump then takes its name in the dump folder only if nothing stands there (a link planted under
// the predictable name is left alone), and otherwise stays in the private folder, where its log copies join it.
KEZ_SIGNAL_SAFE void write_core_dump() {
    Path_Text &dump = crash_state.scratch_path;
    build_dump_path(dump);
    const std::string_view dump_name = dump.view().substr(crash_state.dump_folder.size);

    const pid_t self = getpid();
    Path_Text &folder = crash_state.private_folder;
    if (!make_private_folder(folder, self)) {
        write_text(STDOUT_FILENO, "No core dump was written: no private folder could be made for it\n");
        return;
    }
    Path_Text &inside = crash_state.private_dump;
    inside.clear();
    inside.append(folder.view());
    inside.append(dump_name);

    Fixed_Text<24> pid_text;
    pid_text.append_decimal(static_cast<uint64_t>(self));
    char gcore_name[] = "gcore";
    char output_option[] = "-o";
    char *const argv[] = {gcore_name, output_option, inside.bytes, pid_text.bytes, nullptr};

    // The child reports a failed start through this pipe; a successful exec closes it unwritten.
    int start_pipe[2] = {-1, -1};
    if (pipe(start_pipe) != 0) {
        rmdir(folder.c_str());
        return;
    }
    fcntl(start_pipe[1], F_SETFD, FD_CLOEXEC);

    // _Fork runs no fork handlers, so a crash inside malloc cannot deadlock here.
    pid_t child = _Fork();
    if (child == 0) {
        close(start_pipe[0]);
        umask(077);  // the dump holds whatever the process held: tokens, keys
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);  // gcore must not inherit the handler's blocked signals
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer maps terabytes of shadow memory; a dump of it would fill the disk before it ends.
        rlimit limit = {SANITIZER_DUMP_LIMIT, SANITIZER_DUMP_LIMIT};
        setrlimit(RLIMIT_FSIZE, &limit);
#endif
        int error = exec_gcore(argv);
        write_all(start_pipe[1], &error, sizeof error);
        _exit(127);
    }
    close(start_pipe[1]);
    if (child < 0) {
        close(start_pipe[0]);
        rmdir(folder.c_str());
        return;
    }
    // gcore attaches to this process; let it do so where ptrace is limited to descendants' parents.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);

    int start_error = 0;
    ssize_t got;
    do {
        got = read(start_pipe[0], &start_error, sizeof start_error);
    } while (got < 0 && errno == EINTR);
    close(start_pipe[0]);

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);

    // gcore names its output <prefix>.<pid>; the dump keeps the name it was given.
    Path_Text &written = crash_state.dump_file_path;
    written.clear();
    written.append(inside.view());
    written.append(".");
    written.append(pid_text.view());
    const bool gcore_succeeded = got <= 0 && !(waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0));
    bool usable =
        gcore_succeeded && (rename(written.c_str(), inside.c_str()) == 0 || access(inside.c_str(), F_OK) == 0);
#if defined(__SANITIZE_ADDRESS__)
    struct stat st = {};
    if (usable && stat(inside.c_str(), &st) == 0 && static_cast<rlim_t>(st.st_size) >= SANITIZER_DUMP_LIMIT) {
        usable = false;  // cut short at the limit: of no use
    }
#endif
    if (!usable) {
        unlink(written.c_str());  // a dump cut short is of no use and may be large
        unlink(inside.c_str());
        written.clear();
        rmdir(folder.c_str());
        if (got > 0) {
            write_text(STDOUT_FILENO,
                       "No core dump was written: writing one needs gcore, part of the GNU debugger (gdb)\n");
        }
        return;
    }
    chmod(inside.c_str(), 0600);  // inside a folder only this user can enter: no link can be planted there
    written.clear();
    if (durable_file::rename_no_replace(inside.c_str(), dump.c_str())) {
        rmdir(folder.c_str());
        written.append(dump.view());
    } else {
        written.append(inside.view());
    }
}

KEZ_SIGNAL_SAFE void crash_signal_handler(int sig, siginfo_t *info, void *ucontext) {
    if (crash_state.handling) _exit(KEZ_CRASH_EXIT_STATUS);
    crash_state.handling = 1;

    restore_terminal();
    print_signal_line(sig, info, ucontext);
    // A stop is no crash: its report has no stack, and unwinding here could wait forever on a lock the
    // interrupted code holds.
    std::span<void *const> frames;
    if (!is_stop_signal(sig)) frames = collect_frames(ucontext);
    crash_state.dump_file_path.clear();
    if (!is_stop_signal(sig)) write_core_dump();
    kez_crash_handler(sig, frames);
    _exit(is_stop_signal(sig) ? crash_state.stop_exit_status : KEZ_CRASH_EXIT_STATUS);
}

// Hands the bytes a log stream still buffers to its file. Read from the stream's own buffer pointers (a glibc
// FILE), and only when they are consistent, since the crash may have struck in the middle of a write.
void write_pending_stream_bytes(std::FILE *stream, int fd) {
    size_t pending = __fpending(stream);
    const char *base = stream->_IO_write_base;
    if (pending == 0 || base == nullptr || stream->_IO_write_ptr != base + pending) return;
    if (stream->_IO_buf_base == nullptr || pending > static_cast<size_t>(stream->_IO_buf_end - stream->_IO_buf_base)) {
        return;
    }
    write_all(fd, base, pending);
}

void write_report(int fd, int64_t exception_code, std::span<void *const> traces) {
    auto &line = crash_state.line;
    line.clear();
    if (exception_code == SIGINT) {
        line.append("Got Ctrl+C signal\n");
        write_text(fd, line.view());
        return;
    }
    line.append("Got signal ");
    line.append_decimal(static_cast<uint64_t>(exception_code));
    line.append("\n");
    write_text(fd, line.view());
    if (exception_code == SIGTERM) return;
    // One line per frame, ended by '\n', written without allocating.
    if (!traces.empty()) backtrace_symbols_fd(traces.data(), static_cast<int>(traces.size()), fd);
}

// A crash can strike between the two halves of a line the stream handed over in pieces; the report starts on a line
// of its own all the same, so the log's last line is whole. The log is written at its end: the position is its size.
void end_partial_line(int fd) {
    const off_t size = lseek(fd, 0, SEEK_CUR);
    if (size <= 0 || lseek(fd, size - 1, SEEK_SET) != size - 1) return;
    char last = '\n';
    ssize_t got;
    do {
        got = read(fd, &last, 1);
    } while (got < 0 && errno == EINTR);
    lseek(fd, size, SEEK_SET);
    if (got == 1 && last != '\n') write_text(fd, "\n");
}

// Copies the whole log (its length is the descriptor's position: the log is written at its end) beside the dump.
void copy_log(int fd, int64_t log_index) {
    const off_t size = lseek(fd, 0, SEEK_CUR);
    if (size < 0) return;

    Path_Text &path = crash_state.scratch_path;
    path.clear();
    path.append(crash_state.dump_file_path.view());
    if (log_index == 0) {
        path.append("_log.txt");
    } else {
        path.append("_log_");
        path.append_decimal(static_cast<uint64_t>(log_index));
        path.append(".txt");
    }
    // A new file only: a link or an older file under that name is left alone and this copy skipped.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        auto &line = crash_state.line;
        line.clear();
        line.append("Failed to open file ");
        line.append(path.view());
        line.append(" for writing, error ");
        line.append_decimal(static_cast<uint64_t>(errno));
        line.append("\n");
        write_text(STDERR_FILENO, line.view());
        return;
    }
    if (lseek(fd, 0, SEEK_SET) == 0) {
        off_t remaining = size;
        while (remaining > 0) {
            size_t want = static_cast<size_t>(std::min<off_t>(remaining, CRASH_COPY_BUFFER_SIZE));
            ssize_t got = read(fd, crash_state.copy_buffer, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            write_all(out, crash_state.copy_buffer, static_cast<size_t>(got));
            remaining -= got;
        }
    }
    close(out);
}

// A removal from `all_files` moves the last entry into the gap before it shrinks the list, so a signal in between
// sees that stream twice; it is handled once, under its first place.
bool listed_earlier(size_t index) {
    for (size_t i = 0; i < index; i++) {
        if (all_files[i] == all_files[index]) return true;
    }
    return false;
}

} // namespace

void kez_crash_handler(int64_t exception_code, std::span<void *const> traces) {
    const bool copy_logs = !is_stop_signal(static_cast<int>(exception_code)) && crash_state.dump_file_path.size != 0;
    size_t open_logs = 0;
    for (size_t i = 0; i < all_files.size(); i++) {
        if (all_files[i] && !listed_earlier(i)) open_logs++;
    }

    int64_t log_index = 1;
    for (size_t i = 0; i < all_files.size(); i++) {
        std::FILE *stream = all_files[i];
        if (!stream || listed_earlier(i)) continue;
        int fd = fileno(stream);
        if (fd >= 0) {
            write_pending_stream_bytes(stream, fd);
            end_partial_line(fd);
            write_report(fd, exception_code, traces);
            if (copy_logs) copy_log(fd, open_logs == 1 ? 0 : log_index);
            close(fd);
        }
        log_index++;
    }
    // Cleared only now: a cleared entry could no longer tell a later duplicate that its stream is already closed.
    for (std::FILE *&stream : all_files) stream = nullptr;

    int socket = server_listen_socket.exchange(-1);
    if (socket >= 0) close(socket);
}

void kez_install_crash_handling() {
    // The first backtrace loads the unwinder (dlopen, malloc); do it now rather than inside a crash.
    void *warm_up[4];
    backtrace(warm_up, 4);

    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string_view name = length > 0 ? std::string_view(exe, static_cast<size_t>(length)) : "kez-cli";
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    crash_state.executable_name.clear();
    crash_state.executable_name.append(name);

    // A stack overflow faults with no stack left to run the handler on; give it its own, unless one is set already.
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t own = {};
        own.ss_sp = crash_state.alternate_stack;
        own.ss_size = sizeof crash_state.alternate_stack;
        sigaltstack(&own, nullptr);
    }

    struct sigaction action = {};
    action.sa_sigaction = crash_signal_handler;
    // SA_NODEFER lets a fault inside the handler reach it again, where it ends the process at once. Ctrl+C and a
    // closed standard output wait until the process is gone.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGPIPE);
    for (int sig : CAUGHT_SIGNALS) sigaction(sig, &action, nullptr);
}

void kez_crash_stop_signals_end_cleanly() {
    crash_state.stop_exit_status = 0;
    struct sigaction action = {};
    sigaction(SIGINT, nullptr, &action);
    // Installed like Ctrl+C's handler, so both block each other while one of them runs.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool kez_crash_set_dump_folder(std::string_view folder) {
    const bool needs_slash = folder.empty() || folder.back() != '/';
    if (!crash_state.dump_folder.fits(folder.size() + (needs_slash ? 1 : 0)) || folder.empty()) return false;

    // Keep a stop signal from seeing a half-written path.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &previous);
    crash_state.dump_folder.clear();
    crash_state.dump_folder.append(folder);
    if (needs_slash) crash_state.dump_folder.append("/");
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    const char *path = crash_state.dump_folder.c_str();
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    struct stat st = {};
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    kez_narrow_to_owner(path);
    return true;
}

void kez_crash_set_terminal_to_restore(int fd, const termios &settings) {
    crash_state.has_terminal_settings.store(false);
    crash_state.terminal_fd = fd;
    crash_state.terminal_settings = settings;
    crash_state.has_terminal_settings.store(true);
}

void kez_crash_clear_terminal_to_restore() { crash_state.has_terminal_settings.store(false); }
