// What the fuzz targets share: a quiet context, per-input clean-up, a scratch folder for the targets that read files,
// and the checks every decoded value must pass.
//
// Every target begins its LLVMFuzzerTestOneInput with a `fuzz::Input_Scope`: the first one makes the context quiet
// (log lines and failed assertions are dropped, and the debugger wait of a failed assertion is off, since damaged
// input legitimately fails assertions), and each one hands the temporary storage back when its input is done.
// A broken invariant is a finding: FUZZ_CHECK prints it and aborts, which libFuzzer records with the input.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Serialization.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"

#define FUZZ_CHECK(condition)                                                                                      \
    do {                                                                                                           \
        if (!(condition)) {                                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                \
            std::abort();                                                                                          \
        }                                                                                                          \
    } while (0)

namespace fuzz {

inline void quiet_sink(std::string_view, void *, Log_Info) {}
inline bool ignore_assertion(std::string_view, int, int, std::string_view) { return false; }

class Input_Scope {
public:
    Input_Scope() : mark_(process_temporary_storage().mark()) {
        static const bool quiet = [] {
            context.logger = quiet_sink;
            context.logger_data = nullptr;
            context.log_level = 1;  // DEBUG lines are formatted too: their arguments come from the input
            context.assertion_failed = ignore_assertion;
            debug_set_attach_wait(false);
            return true;
        }();
        (void)quiet;
    }
    ~Input_Scope() { process_temporary_storage().release(mark_); }
    Input_Scope(const Input_Scope &) = delete;
    Input_Scope &operator=(const Input_Scope &) = delete;

private:
    Temp_Storage::Mark mark_;
};

// A folder of this process (on /dev/shm when it can, where file operations cost little), ending in '/'; removed with
// everything in it when the process exits normally.
inline const std::string &scratch_folder() {
    static const std::string folder = [] {
        std::error_code ec;
        std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/kez_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern + "/";
    }();
    // Registered after the string is made, so it runs before the string is destroyed.
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }) == 0;
    (void)removed_at_exit;
    return folder;
}

// Makes `folder` the current folder while it lives.
class Working_Folder {
public:
    explicit Working_Folder(const std::string &folder) {
        if (!getcwd(previous_, sizeof previous_) || chdir(folder.c_str()) != 0) std::abort();
    }
    ~Working_Folder() {
        if (chdir(previous_) != 0) std::abort();
    }
    Working_Folder(const Working_Folder &) = delete;
    Working_Folder &operator=(const Working_Folder &) = delete;

private:
    char previous_[PATH_MAX];
};

// A fresh empty folder `name` inside the scratch folder, ending in '/'.
inline std::string fresh_folder(std::string_view name) {
    std::string folder = scratch_folder() + std::string(name) + "/";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    return folder;
}

inline void write_file(const std::string &path, std::string_view bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

inline std::string_view as_text(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

template <class T>
std::vector<uint8_t> encoded(const T &t) {
    std::vector<uint8_t> bytes;
    write_binary(bytes, t);
    return bytes;
}

// What any value a decoder produced must allow: its size is known before it is written, its encoding reads back
// whole into the same encoding, a deep copy encodes the same, and releasing the copy leaves the value alone.
template <class T>
void check_decoded(const T &t) {
    const std::vector<uint8_t> bytes = encoded(t);
    FUZZ_CHECK(dv_bytes_needed(t) == static_cast<int64_t>(bytes.size()));
    T back{};
    int64_t offset = 0;
    FUZZ_CHECK(read_binary(std::span<const uint8_t>(bytes), offset, back));
    FUZZ_CHECK(offset == static_cast<int64_t>(bytes.size()));
    FUZZ_CHECK(encoded(back) == bytes);
    T copy = dv_copy(t);
    FUZZ_CHECK(encoded(copy) == bytes);
    dv_free(copy);
    FUZZ_CHECK(encoded(t) == bytes);
}

} // namespace fuzz
