// Helpers for the server hook tests: the hook_recorder tool that stands in for a hook's program, reading back what it
// recorded, waiting for it, and counting the zombie children a process has left.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server_process.h"
#include "test_support.h"

// The recorder: writes its argument list, NUL after each, to the file its first argument names; exits with the
// number in "<file>.status" when that file exists.
inline std::string hook_recorder_path() { return std::string(KEZ_TOOLS_DIR) + "/hook_recorder"; }

// The argument list a recorder wrote, its program first.
inline std::vector<std::string> recorded_arguments(const std::string &path) {
    std::vector<std::string> arguments;
    const std::string bytes = read_file(path);
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != '\0') continue;
        arguments.push_back(bytes.substr(start, i - start));
        start = i + 1;
    }
    return arguments;
}

// Waits until the recorder has written `path`; false after `seconds`.
inline bool await_recording(const std::string &path, double seconds = 20) {
    return wait_until([&] { return file_exists(path); }, seconds);
}

// The children of `parent` that have ended and wait to be reaped.
inline int zombie_children_of(pid_t parent) {
    int zombies = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent *entry = readdir(proc)) {
        const char *name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        const std::string stat = read_file(std::string("/proc/") + name + "/stat");
        // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const char state = stat[close + 2];
        const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == parent && state == 'Z') zombies++;
    }
    closedir(proc);
    return zombies;
}
