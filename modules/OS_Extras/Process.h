// Child processes started from an argument vector, never through a shell.
//
// The first argument names the program, looked up through the search path (PATH) when it holds no '/'; every
// argument reaches the program as it is, so no text in it can change what runs. The child starts in the given
// working folder (the current one when empty), with only its standard streams open: descriptors of the parent
// (sockets, locked log files) are not inherited. Standard streams that are not piped are shared with the parent.
//
// A started process is not awaited: its owner asks for its result when it wants to. A detached process is started
// through an intermediate child that exits at once, so that nothing is left to reap when the owner never asks;
// its process id is then unknown (0).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum Process_Pipes : uint8_t {
    PROCESS_PIPE_INPUT = 1 << 0,   // the parent writes the child's standard input through `input`
    PROCESS_PIPE_OUTPUT = 1 << 1,  // the parent reads the child's standard output from `output`
    PROCESS_PIPE_ERROR = 1 << 2,   // the parent reads the child's standard error from `error`
};

enum class Process_State : uint8_t { STILL_RUNNING = 0, EXITED = 1, SIGNALLED = 2, FAILED_TO_LAUNCH = 3 };

struct Process_Result {
    Process_State state = Process_State::STILL_RUNNING;
    int exit_code = 0;  // EXITED
    int signal = 0;     // SIGNALLED
};

struct Process_Options {
    std::string_view working_folder;  // empty: the parent's
    uint8_t pipes = 0;                // Process_Pipes
    bool detached = false;
};

// A started child. Closing the object closes the parent's ends of the pipes; it neither waits for the child nor
// stops it.
class Process {
public:
    Process() = default;
    ~Process() { close_pipes(); }
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    int input = -1;
    int output = -1;
    int error = -1;
    pid_t pid = 0;
    // Known once the child has been reaped (or failed to start).
    Process_Result result;

    void close_pipes();
};

// Starts `argv` (at least one argument). False when the program cannot be started (not found, not executable, the
// working folder is missing, no process could be made); `process` then holds no child and no pipes.
bool process_start(Process *process, std::span<const std::string> argv, const Process_Options &options = {});

// The child's state, waiting at most `wait_ms` milliseconds for it to end (negative: until it ends). A detached or
// never started process reads as EXITED with code 0, or FAILED_TO_LAUNCH when its start failed.
Process_Result process_get_result(Process *process, int64_t wait_ms);

// Sends `signal` to a child that has not been reaped yet; false when there is none or the signal was refused.
bool process_send_signal(Process *process, int signal);

struct Command_Output {
    Process_Result result;
    std::string output;  // everything the command wrote to its standard output
};

// Runs `argv` in `working_folder`, captures its standard output and waits for it to end (no time limit).
Command_Output process_run_command(std::span<const std::string> argv, std::string_view working_folder = {});
