// Helpers shared by the tests: temporary folders and running the real kez-cli.
#pragma once

#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it when the object ends.
class Temp_Dir {
public:
    Temp_Dir();
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir &) = delete;
    Temp_Dir &operator=(const Temp_Dir &) = delete;
    // The folder's path, ending in '/'.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Points TMPDIR at /dev/shm when the machine has it, so that Temp_Dir folders made afterwards live on tmpfs. The test
// main calls it before any test runs, for every test program alike: syncs stall for seconds on a disk shared with busy
// builds and matter to power loss only, which no test simulates, while the code path is the same on tmpfs.
void prefer_memory_file_system();

// The size of a repeated or randomized test: `quick` in a plain run (as CI runs), `soak` when the environment sets
// KEZ_TEST_SOAK (to anything but 0), for a longer search of the same faults. `quick` is the least that still shows
// each fault the test looks for.
int test_size(int quick, int soak);

struct Run_Result {
    int exit_status = -1;  // the exit code, or 128 + signal number when killed by a signal
    std::string output;    // standard output
    std::string errors;    // standard error
};

// Runs `program` with `args` (no shell), in `working_dir` when not empty, with `env_overrides` ("NAME=value") added
// to the environment and `input` on standard input (standard input is /dev/null when empty and `stdin_tty` is false).
Run_Result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &working_dir = {}, const std::vector<std::string> &env_overrides = {},
                       const std::string &input = {});

// Runs the built kez-cli.
Run_Result run_kez(const std::vector<std::string> &args, const std::string &working_dir = {},
                   const std::vector<std::string> &env_overrides = {}, const std::string &input = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
