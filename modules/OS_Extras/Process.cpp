/*
 * Starts programs with fork and exec, and collects their output and exit state. process_start
 * forks a child that wires its streams and executes the program, then blocks on a report pipe
 * until the exec closes it or an errno arrives, so its return value already covers a failed exec.
 * process_get_result reaps the child, stores the result and sets pid to 0; from then on the stored
 * result is returned and signals are refused. process_run_command chains these steps and reads the
 * output in between.
 */
#include "OS_Extras/Process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Closes whatever ends it still holds, so every early return of process_start cleans up; the ends
// to be kept are swapped out first.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(&read);
        close_fd(&write);
    }
    bool open(bool close_on_exec) {
        int fds[2];
        if (pipe2(fds, close_on_exec ? O_CLOEXEC : 0) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

// Closes every descriptor from `first` up, except `keep`. Only system calls: this runs between fork and exec.
void close_descriptors_from(int first, int keep) {
    // With first 3 and keep 7 this closes 3 to 6, then goes on from 8; with keep 3 there is no
    // lower range and it goes on from 4.
    if (keep >= first) {
        if (keep > first && syscall(SYS_close_range, first, keep - 1, 0) != 0) {
            for (int fd = first; fd < keep; fd++) close(fd);
        }
        first = keep + 1;
    }
    // close_range fails on kernels that lack it, so single closes take over, capped because the
    // limit can be unknown or huge.
    if (syscall(SYS_close_range, first, UINT_MAX, 0) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = first; fd < max; fd++) close(fd);
    }
}

// Runs in the child after a failed step: hands errno to the parent and ends the child.
[[noreturn]] void report_errno_and_exit(int report) {
    int error = errno;
    ssize_t written = write(report, &error, sizeof error);
    (void)written;
    // _exit skips the exit handlers and the flushing of stdio buffers, both copied from the parent
    // by fork.
    _exit(127);
}

// Runs in the child: wires the streams, enters the folder and executes the program. Reports errno through
// `report` (close-on-exec, so a successful exec closes it without a word) and ends the child on failure.
[[noreturn]] void exec_child(char *const argv[], const char *working_folder, int stdin_fd, int stdout_fd,
                             int stderr_fd, int report) {
    if (stdin_fd >= 0 && dup2(stdin_fd, 0) < 0) report_errno_and_exit(report);
    if (stdout_fd >= 0 && dup2(stdout_fd, 1) < 0) report_errno_and_exit(report);
    if (stderr_fd >= 0 && dup2(stderr_fd, 2) < 0) report_errno_and_exit(report);
    // Must follow the dup2 calls, since it closes the pipe ends they copy from; report is spared
    // so that later failures can still be told.
    close_descriptors_from(3, report);
    // Comes before the exec, so a relative program path containing '/' is resolved from the new
    // folder.
    if (working_folder && chdir(working_folder) != 0) report_errno_and_exit(report);
    execvp(argv[0], argv);
    report_errno_and_exit(report);
}

Process_Result result_from_status(int status) {
    Process_Result result;
    if (WIFEXITED(status)) {
        result.state = Process_State::EXITED;
        result.exit_code = WEXITSTATUS(status);
    } else {
        result.state = Process_State::SIGNALLED;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

// Returns the child's id once reaped, 0 when WNOHANG finds it still running, and a negative value
// on an error other than EINTR.
int wait_for(pid_t pid, int *status, int options) {
    int got;
    do {
        got = waitpid(pid, status, options);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

// The member initialisers run first, so the assignment finds only -1 in the pipe fields and closes
// nothing.
Process::Process(Process &&other) noexcept { *this = std::move(other); }

Process &Process::operator=(Process &&other) noexcept {
    if (this == &other) return *this;
    close_pipes();
    input = other.input;
    output = other.output;
    error = other.error;
    pid = other.pid;
    result = other.result;
    // Leaves one owner: the source's destructor must not close these pipes, nor may the source
    // reap or signal the child.
    other.input = other.output = other.error = -1;
    other.pid = 0;
    return *this;
}

void Process::close_pipes() {
    close_fd(&input);
    close_fd(&output);
    close_fd(&error);
}

bool process_start(Process *process, std::span<const std::string> argv, const Process_Options &options) {
    process->close_pipes();
    process->pid = 0;
    // Set up front so that each early return below already leaves the failure recorded.
    process->result = {Process_State::FAILED_TO_LAUNCH, 0, 0};
    if (argv.empty() || argv[0].empty()) return false;

    // Everything the child needs is prepared before fork: it only makes system calls.
    std::vector<char *> exec_argv;
    for (const std::string &arg : argv) exec_argv.push_back(const_cast<char *>(arg.c_str()));
    exec_argv.push_back(nullptr);
    std::string folder(options.working_folder);
    const char *folder_cstr = folder.empty() ? nullptr : folder.c_str();

    Pipe in, out, err, report;
    if ((options.pipes & PROCESS_PIPE_INPUT) && !in.open(true)) return false;
    if ((options.pipes & PROCESS_PIPE_OUTPUT) && !out.open(true)) return false;
    if ((options.pipes & PROCESS_PIPE_ERROR) && !err.open(true)) return false;
    if (!report.open(true)) return false;

    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (options.detached) {
            pid_t grandchild = fork();
            if (grandchild < 0) report_errno_and_exit(report.write);
            if (grandchild > 0) _exit(0);
        }
        exec_child(exec_argv.data(), folder_cstr, in.read, out.write, err.write, report.write);
    }

    // The parent's copies of the write ends have to go: while one is open, reading report or the
    // child's output would never reach end of file.
    close_fd(&report.write);
    close_fd(&in.read);
    close_fd(&out.write);
    close_fd(&err.write);

    if (options.detached) {
        // Reaps only the intermediate child, which exits right after its own fork; the program
        // runs on in the grandchild.
        int status = 0;
        wait_for(child, &status, 0);
        child = 0;
    }
    // Ends with the exec (close-on-exec) or carries the errno of the failed step.
    int child_error = 0;
    ssize_t got;
    do {
        got = read(report.read, &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    // Zero bytes mean the pipe closed without a report; any bytes mean a step failed, and a direct
    // child is reaped here so that no zombie stays.
    if (got > 0) {
        if (child > 0) {
            int status = 0;
            wait_for(child, &status, 0);
        }
        return false;
    }

    process->pid = child;
    process->result = {};
    if (options.detached) process->result = {Process_State::EXITED, 0, 0};
    // The swap leaves -1 in the local pipes, so their destructors do not close the ends now owned
    // by process.
    std::swap(process->input, in.write);
    std::swap(process->output, out.read);
    std::swap(process->error, err.read);
    return true;
}

Process_Result process_get_result(Process *process, int64_t wait_ms) {
    if (process->pid <= 0) {
        if (process->result.state == Process_State::STILL_RUNNING) return {Process_State::EXITED, 0, 0};
        return process->result;
    }
    int status = 0;
    int got;
    if (wait_ms < 0) {
        got = wait_for(process->pid, &status, 0);
    } else {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            // Checked before the time, so a wait_ms of 0 still polls once.
            got = wait_for(process->pid, &status, WNOHANG);
            if (got != 0) break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
            int64_t elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
            if (elapsed_ms >= wait_ms) return {Process_State::STILL_RUNNING, 0, 0};
            timespec pause = {0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    if (got < 0) {
        // Reaped elsewhere or not our child: nothing more can be learnt.
        process->pid = 0;
        process->result = {Process_State::EXITED, 0, 0};
        return process->result;
    }
    // Once reaped, the id may be reused by the system for another process, so it must not be kept.
    process->pid = 0;
    process->result = result_from_status(status);
    return process->result;
}

bool process_send_signal(Process *process, int signal) {
    // Besides having no child, an id of 0 would make kill signal the caller's whole process group.
    if (process->pid <= 0) return false;
    return kill(process->pid, signal) == 0;
}

Command_Output process_run_command(std::span<const std::string> argv, std::string_view working_folder) {
    Command_Output result;
    Process process;
    Process_Options options;
    options.working_folder = working_folder;
    options.pipes = PROCESS_PIPE_OUTPUT;
    if (!process_start(&process, argv, options)) {
        result.result = {Process_State::FAILED_TO_LAUNCH, 0, 0};
        return result;
    }
    char buffer[16384];
    // Reads to end of file before waiting: a child blocked on a full pipe would never exit. A
    // descendant that inherited the write end delays that end too.
    for (;;) {
        ssize_t got = read(process.output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    process.close_pipes();
    result.result = process_get_result(&process, -1);
    return result;
}
