#include "Kez_Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "File_Journal/Durable_File.h"
#include "Kez_App.h"
#include "Kez_File_System.h"

std::vector<std::FILE *> all_files;

namespace {

constexpr std::string_view LEVEL_TAGS[] = {"[DEBUG]", "[INFO ]", "[WARN ]", "[ERROR]"};
constexpr mode_t LOG_FILE_MODE = 0640;
// Room enough that registering a log never reallocates the list under a crash handler in the usual case.
constexpr size_t ALL_FILES_RESERVE = 8;
constexpr size_t COPY_CHUNK = 65'536;
// Names tried for one old-log copy, and how long the clock is awaited (steps of 100 us, 20 ms in all) for the next.
constexpr int COPY_NAME_ATTEMPTS = 64;
constexpr int CLOCK_WAIT_STEPS = 200;
constexpr long CLOCK_WAIT_STEP_NS = 100'000;

// Formats the current UTC time into `out` (at least 32 bytes) without allocating; returns the length.
size_t format_log_time(char *out, size_t capacity) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm calendar{};
    gmtime_r(&now.tv_sec, &calendar);
    int n = std::snprintf(out, capacity, "%d-%02d-%02dT%02d:%02d:%02d.%03dZ", calendar.tm_year + 1900,
                          calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                          static_cast<int>(now.tv_nsec / 1'000'000));
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity - 1);
}

// Warnings and errors go to standard error, and so does the progress of the client's machinery on the command line
// (connecting, syncing, reconciling: not what the command was asked for); everything else goes to standard output,
// so that a listing sent to a file holds only the listing. A server's console keeps its progress on standard output.
void write_console_line(std::string_view message, Kez_Log_Level level, Log_Info info) {
    const bool is_progress = (info.common_flags & LOG_FLAG_PROGRESS) && app && app->mode == Kez_Mode::CLI;
    std::FILE *stream = level >= Kez_Log_Level::WARN || is_progress ? stderr : stdout;
    // Handed over whole, its end of line included: standard error writes each call at once, and a line written in
    // two pieces could be cut by what the other stream, or another process on the same console, writes between them.
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

Kez_Log_Level level_of(Log_Info info) {
    if (info.common_flags & LOG_FLAG_ERROR) return Kez_Log_Level::ERROR;
    if (info.common_flags & (LOG_FLAG_VERBOSE_ONLY | LOG_FLAG_VERY_VERBOSE_ONLY)) return Kez_Log_Level::DEBUG;
    if (info.common_flags & LOG_FLAG_WARNING) return Kez_Log_Level::WARN;
    return static_cast<Kez_Log_Level>(std::min<uint32_t>(info.user_flags, static_cast<uint32_t>(Kez_Log_Level::ERROR)));
}

// log-<time>.txt in the logs folder, the time's ':' written as '-'.
std::string old_log_copy_path(std::string_view logs_folder_path, std::string_view time_text) {
    std::string name = tprint("%-%", KEZ_LOG_FILE_NAME, time_text);
    std::replace(name.begin(), name.end(), ':', '-');
    return kez_get_log_file_path_talloc(logs_folder_path, name);
}

// Hands `make_copy` the old-log copy name of the current time, until it makes a copy under a name nothing held yet.
// `make_copy(path)` returns true when done, false with errno EEXIST when the name is taken (a copy made earlier in
// the same millisecond, or anything else under that name): the clock is then awaited into the next millisecond for
// the next name, so no copy ever replaces another. `copy_path` is the name tried last. False on any other failure,
// or when the clock does not move on.
template <class Make_Copy>
bool make_copy_under_new_name(std::string_view logs_folder_path, std::string &copy_path, Make_Copy &&make_copy) {
    std::string time_text = kez_log_time_text();
    for (int attempt = 0; attempt < COPY_NAME_ATTEMPTS; attempt++) {
        copy_path = old_log_copy_path(logs_folder_path, time_text);
        if (make_copy(copy_path)) return true;
        if (errno != EEXIST) return false;
        std::string taken = time_text;
        for (int wait = 0; wait < CLOCK_WAIT_STEPS && time_text == taken; wait++) {
            timespec pause = {0, CLOCK_WAIT_STEP_NS};
            nanosleep(&pause, nullptr);
            time_text = kez_log_time_text();
        }
        if (time_text == taken) return false;
    }
    return false;
}

void report_open_failure(const std::string &path, int error) {
    runtime_log(LOG_FLAG_ERROR, "Could not open file %: error %, %", path, error, std::strerror(error));
}

void register_open_log(std::FILE *stream) {
    if (all_files.capacity() < ALL_FILES_RESERVE) all_files.reserve(ALL_FILES_RESERVE);
    all_files.push_back(stream);
}

// Each removal moves the last entry into the gap.
void unregister_open_log(std::FILE *stream) {
    for (size_t i = 0; i < all_files.size();) {
        if (all_files[i] == stream) {
            all_files[i] = all_files.back();
            all_files.pop_back();
        } else {
            i++;
        }
    }
}

// Opens log.txt read-write (the crash handler reads it back to copy it), closed on exec, and locks it. Returns null
// when it cannot be opened or locked, with `error` the errno that stopped it (0 when the lock is held elsewhere). A
// link at log.txt is never followed; `create_new` insists on a new file.
std::FILE *open_locked_log(const std::string &path, bool create_new, int &error) {
    error = 0;
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_EXCL : 0);
    int fd = open(path.c_str(), flags, LOG_FILE_MODE);
    if (fd < 0) {
        error = errno;
        report_open_failure(path, error);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *stream = fdopen(fd, "r+");
    if (!stream) {
        error = errno;
        close(fd);
    }
    return stream;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the first `size` bytes of `from` to a new file at `to_path`, synced to disk before it is relied on. A copy
// that fails part-way is removed, since the original keeps the content. Nothing at `to_path` is replaced or
// followed: false with errno EEXIST when the name is taken.
bool copy_log_content(int from, int64_t size, const std::string &to_path) {
    int to = open(to_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOG_FILE_MODE);
    if (to < 0) {
        if (errno != EEXIST) report_open_failure(to_path, errno);
        return false;
    }
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(COPY_CHUNK);
    bool ok = true;
    for (int64_t offset = 0; ok && offset < size;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(COPY_CHUNK)));
        ssize_t n = pread(from, buffer.get(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file got shorter; what was read is all there is
        ok = write_all(to, buffer.get(), static_cast<size_t>(n));
        offset += n;
    }
    if (ok) ok = fsync(to) == 0;
    if (close(to) != 0) ok = false;
    if (!ok) unlink(to_path.c_str());
    return ok;
}

void release_folder_lock(int *lock) {
    if (*lock >= 0) close(*lock);
    *lock = -1;
}

} // namespace

bool log_detail::app_is_in_gui_mode() { return app && app->mode == Kez_Mode::GUI; }

std::string_view format_enum_name(Kez_Logger_Output output) {
    switch (output) {
    case Kez_Logger_Output::NONE: return "NONE";
    case Kez_Logger_Output::CONSOLE: return "CONSOLE";
    case Kez_Logger_Output::MEMORY: return "MEMORY";
    }
    return {};
}

std::string kez_get_log_file_path_talloc(std::string_view logs_folder_path, std::string_view log_file_name) {
    return tprint("%0%0%", logs_folder_path, log_file_name, KEZ_LOG_FILE_EXTENSION);
}

std::string kez_log_time_text() {
    char text[64];
    return std::string(text, format_log_time(text, sizeof text));
}

namespace {

// A command that showed its user an error did not do its job: every failure a command meets, a refusal by the
// server, a failed step, a lost connection, reaches the user as an ERROR line, so this is where the command line
// learns it failed. A server's errors are about its peers, not about the command that started it.
void note_error_line(Kez_Log_Level level) {
    if (level == Kez_Log_Level::ERROR && app && app->mode != Kez_Mode::SERVER) kez_app_note_failure(1);
}

} // namespace

void cli_logger(std::string_view message, void *, Log_Info info) {
    const Kez_Log_Level level = level_of(info);
    note_error_line(level);
    write_console_line(message, level, info);
}

template <int64_t N>
void logger(std::string_view message, void *data, Log_Info info) {
    Kez_Log_Level level = level_of(info);
    note_error_line(level);
    if (info.common_flags & LOG_FLAG_ERROR) write_console_line(message, level, info);
    auto *logger_data = static_cast<Kez_Logger_Data<N> *>(data);
    if (!logger_data) return;

    bool passes_filter = level >= logger_data->filter_level;
    if (logger_data->output == Kez_Logger_Output::MEMORY && passes_filter) {
        if constexpr (N > 0) {
            if (logger_data->memory_buffer) logger_data->memory_buffer->add({level, std::string(message)});
        }
    } else if (logger_data->output == Kez_Logger_Output::CONSOLE && passes_filter) {
        write_console_line(message, level, info);
    }

    if (logger_data->file) {
        // Written piece by piece into the stream's buffer, so a line costs no allocation.
        char time_text[64];
        size_t time_length = format_log_time(time_text, sizeof time_text);
        std::string_view tag = LEVEL_TAGS[static_cast<size_t>(level)];
        std::FILE *file = logger_data->file;
        std::fwrite(time_text, 1, time_length, file);
        std::fputc(' ', file);
        std::fwrite(tag.data(), 1, tag.size(), file);
        std::fputc(' ', file);
        std::fwrite(message.data(), 1, message.size(), file);
        std::fputc('\n', file);
        if (logger_data->storage_log_bytes) {
            *logger_data->storage_log_bytes += static_cast<int64_t>(time_length + tag.size() + message.size() + 3);
        }
    } else if (logger_data->output == Kez_Logger_Output::MEMORY) {
        write_console_line(message, level, info);
    }
}

template <int64_t N>
void kez_log_init(Kez_Logger_Data<N> *logger_data, Kez_Logger_Output logger_output, Kez_Log_Level filter_level,
                  int64_t *storage_log_bytes) {
    if (!logger_data) return;
    if (logger_data->output != Kez_Logger_Output::NONE) {
        kez_log(Kez_Log_Level::DEBUG, "Trying to initialize log with % but it was already initialized with %, ignoring",
                logger_output, logger_data->output);
        return;
    }
    logger_data->output = logger_output;
    if constexpr (N > 0) {
        if (logger_output == Kez_Logger_Output::MEMORY && !logger_data->memory_buffer) {
            logger_data->memory_buffer = std::make_unique<Circular_Buffer<Kez_Log_Entry, N>>();
            logger_data->memory_buffer->reset_entry = [](Kez_Log_Entry *entry) { std::string().swap(entry->msg); };
        }
    }
    logger_data->filter_level = filter_level;
    logger_data->storage_log_bytes = storage_log_bytes;
}

template <int64_t N>
bool kez_log_open_file(Kez_Logger_Data<N> *logger_data, std::string_view log_file_path) {
    if (!logger_data) return false;
    if (logger_data->file) {
        kez_log(Kez_Log_Level::WARN, "Log file already exists, ignoring");
        return true;
    }
    logger_data->open_error = 0;
    std::string logs_folder = tprint("%0%", log_file_path, KEZ_LOGS_FOLDER);
    // Why the folder could not be made says more than the failed open of the missing folder after it.
    const int create_error = kez_create_directory_recursive(logs_folder) ? 0 : errno;
    std::string path = kez_get_log_file_path_talloc(logs_folder, KEZ_LOG_FILE_NAME);

    int folder_lock = open(logs_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_lock < 0) {
        logger_data->open_error = create_error != 0 ? create_error : errno;
        report_open_failure(logs_folder, logger_data->open_error);
    }
    if (folder_lock < 0 || flock(folder_lock, LOCK_EX | LOCK_NB) != 0) {
        release_folder_lock(&folder_lock);
        kez_log(Kez_Log_Level::ERROR, "Failed to open file for logger %", path);
        return false;
    }
    std::FILE *stream = open_locked_log(path, false, logger_data->open_error);
    if (!stream) {
        release_folder_lock(&folder_lock);
        kez_log(Kez_Log_Level::ERROR, "Failed to open file for logger %", path);
        return false;
    }
    // Positioned after the old content before the stream is listed: a crash or Ctrl+C while that content is being
    // copied appends its report instead of writing it over the start of the old log.
    std::fseek(stream, 0, SEEK_END);
    logger_data->logs_folder_lock = folder_lock;
    logger_data->file = stream;
    register_open_log(stream);

    struct stat st{};
    int fd = fileno(stream);
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return true;

    std::string copy_path;
    if (!make_copy_under_new_name(logs_folder, copy_path,
                                  [&](const std::string &path) { return copy_log_content(fd, st.st_size, path); })) {
        // Clearing now would lose the old content: keep it and write after it.
        kez_log(Kez_Log_Level::ERROR, "Failed to backup old log to %", copy_path);
        return true;
    }
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to set position to the beginning of the log file in order to clear it");
        return true;
    }
    if (ftruncate(fd, 0) != 0) kez_log(Kez_Log_Level::ERROR, "Failed to clear log file");
    return true;
}

template <int64_t N>
void kez_log_close_and_reopen(Kez_Logger_Data<N> *logger_data, std::string_view logs_folder_path) {
    if (!logger_data || !logger_data->file) return;
    std::FILE *old = logger_data->file;
    unregister_open_log(old);
    logger_data->file = nullptr;
    std::fclose(old);

    std::string path = kez_get_log_file_path_talloc(logs_folder_path, KEZ_LOG_FILE_NAME);
    std::string copy_path;
    bool renamed = make_copy_under_new_name(logs_folder_path, copy_path, [&](const std::string &to) {
        return durable_file::rename_no_replace(path.c_str(), to.c_str());
    });
    if (!renamed) kez_log(Kez_Log_Level::ERROR, "Failed to close current log file to %", copy_path);

    // When the rename failed, log.txt still holds the only copy of its lines: keep them and append.
    int open_error = 0;
    std::FILE *stream = open_locked_log(path, renamed, open_error);
    if (!stream) {
        kez_log(Kez_Log_Level::ERROR, "Failed to open new log file %", path);
        return;
    }
    if (!renamed) std::fseek(stream, 0, SEEK_END);
    logger_data->file = stream;
    register_open_log(stream);
}

template <int64_t N>
void kez_log_flush(Kez_Logger_Data<N> *logger_data) {
    if (logger_data && logger_data->file) std::fflush(logger_data->file);
}

template <int64_t N>
void kez_log_deinit(Kez_Logger_Data<N> *logger_data, bool is_exiting_app) {
    if (!logger_data) return;
    if (logger_data->file) {
        std::FILE *file = logger_data->file;
        unregister_open_log(file);
        logger_data->file = nullptr;
        std::fclose(file);
    }
    release_folder_lock(&logger_data->logs_folder_lock);
    if (!is_exiting_app && logger_data->memory_buffer) {
        logger_data->memory_buffer->reset();
        logger_data->memory_buffer.reset();
    }
}

#define KEZ_LOG_INSTANTIATE(N)                                                                                  \
    template void logger<N>(std::string_view, void *, Log_Info);                                               \
    template void kez_log_init<N>(Kez_Logger_Data<N> *, Kez_Logger_Output, Kez_Log_Level, int64_t *);         \
    template bool kez_log_open_file<N>(Kez_Logger_Data<N> *, std::string_view);                                \
    template void kez_log_close_and_reopen<N>(Kez_Logger_Data<N> *, std::string_view);                         \
    template void kez_log_flush<N>(Kez_Logger_Data<N> *);                                                      \
    template void kez_log_deinit<N>(Kez_Logger_Data<N> *, bool);

KEZ_LOG_INSTANTIATE(0)
KEZ_LOG_INSTANTIATE(KEZ_CLIENT_LOG_MEMORY_ENTRIES)
