/*
 * Runs programs for the tests and captures what they print, and handles temporary folders and
 * whole files. The folder choice travels through TMPDIR: prefer_memory_file_system sets it and the
 * Temp_Dir constructor reads it through temp_directory_path, so a later call does not move
 * existing folders. run_kez only supplies the program path to run_program, which forks, feeds the
 * input, drains both outputs and then reaps the child.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

extern char **environ;

void prefer_memory_file_system() {
    struct stat st {};
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
}

int test_size(int quick, int soak) {
    const char *set = std::getenv("KEZ_TEST_SOAK");
    // Unset, empty and exactly "0" give `quick`; any other text, even "00", gives `soak`.
    return set && *set && std::string_view(set) != "0" ? soak : quick;
}

Temp_Dir::Temp_Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kez_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. On failure
    // path_ stays empty and the destructor removes nothing.
    char *made = mkdtemp(pattern.data());
    path_ = made ? std::string(made) + "/" : std::string();
}

Temp_Dir::~Temp_Dir() {
    // With an error code, a file system error does not throw out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Run_Result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &working_dir, const std::vector<std::string> &env_overrides,
                       const std::string &input) {
    Run_Result result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) return result;

    std::vector<std::string> env;
    for (char **e = environ; *e; e++) env.emplace_back(*e);
    for (const std::string &o : env_overrides) {
        std::string name = o.substr(0, o.find('='));
        // The "=" is part of the match: "HOME=/x" replaces an inherited "HOME=/y" but keeps
        // "HOMEDIR=/z".
        std::erase_if(env, [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
        env.push_back(o);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must not keep in_pipe[1], or its own standard input would never reach end of
        // file.
        close(in_pipe[0]); close(in_pipe[1]);
        close(out_pipe[0]); close(out_pipe[1]);
        close(err_pipe[0]); close(err_pipe[1]);
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the test program.
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held a write end, the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!input.empty()) {
        ssize_t written = write(in_pipe[1], input.data(), input.size());
        (void)written;
    }
    close(in_pipe[1]);

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_status = 128 + WTERMSIG(status);
    return result;
}

Run_Result run_kez(const std::vector<std::string> &args, const std::string &working_dir,
                   const std::vector<std::string> &env_overrides, const std::string &input) {
    return run_program(KEZ_CLI_PATH, args, working_dir, env_overrides, input);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
