// Logging of the program: the sinks `cli_logger` and `logger`, log files, their rotation and the list of open logs.
//
// `kez_log` (Runtime/Log.h) formats a message, cuts it into lines and hands each line with its level to the sink the
// context carries. `cli_logger` prints every line on the console. `logger` with a `Kez_Logger_Data` filters by
// level for the console (or an in-memory ring of recent entries), and writes every line to its log file.
//
// Console streams: WARN and ERROR lines go to standard error. In CLI mode so do the lines logged with
// `kez_log_progress` (LOG_FLAG_PROGRESS): the client's machinery telling how it gets on (connecting, logging in, the
// admin-log and project syncs, reconciling, the request queue's steps) for whatever command runs, which is not that
// command's result. Every other line, the command's result among them, goes to standard output, so `kez-cli
// lock-list > locks.txt` writes only the list. The log file takes every line alike, progress or not.
//
// Log file: <root>logs/log.txt, where the root is a server folder or a workspace's ".kez/" folder. Each line is
//     <UTC time> <level tag> <message>\n      e.g. "2024-03-05T14:07:09.123Z [INFO ] Server started"
// with the time as year-month-day "T" hh:mm:ss "." milliseconds "Z" and the tags "[DEBUG]", "[INFO ]", "[WARN ]",
// "[ERROR]". Apart from such lines the file receives only the crash handler's report lines. Opening a log that
// already holds content first copies that content to "log-<time>.txt" in the same folder (the time of the copy, with
// ':' written as '-', e.g. log-2024-03-05T14-07-09.123Z.txt); rotation renames log.txt to such a name and starts a
// fresh one. Log files are created readable by their owner and group only (0640). A link at log.txt is never
// followed, and copies are always new files: a copy never replaces anything under its name (a second copy in the
// same millisecond waits for the next one and takes its name), and the log.txt after a rotation is created new.
//
// One process per root: the logs folder itself is locked (flock, exclusive, non-blocking) from opening to
// `kez_log_deinit`. The lock is held on the folder rather than on log.txt because log.txt is renamed and replaced by
// rotation; a lock on it would be absent for a moment and a second server could start on the same folder then.
// log.txt is locked as well. Both descriptors are closed on exec, so started processes never inherit the lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Circular_Buffer/Circular_Buffer.h"
#include "Runtime/Log.h"

// The open log file streams of the process. Kept exactly in step with what is open, since the crash handler reads
// it from inside a signal handler to write its report into every log.
extern std::vector<std::FILE *> all_files;

constexpr std::string_view KEZ_LOGS_FOLDER = "logs/";
constexpr std::string_view KEZ_LOG_FILE_NAME = "log";
constexpr std::string_view KEZ_LOG_FILE_EXTENSION = ".txt";

// Entries a client's logger keeps in memory when set up with MEMORY output; a server's logger keeps none.
constexpr int64_t KEZ_CLIENT_LOG_MEMORY_ENTRIES = 2048;

// The logger's output besides its file; one value, not a set of bits.
enum class Kez_Logger_Output : uint8_t {
    NONE = 0,     // file only; also marks a logger that kez_log_init has not set up
    CONSOLE = 1,  // the console, filtered by level, on the streams the top of this file gives
    MEMORY = 2,   // the ring of recent entries, filtered by level; the console shows everything while no file is open
};
std::string_view format_enum_name(Kez_Logger_Output output);

struct Kez_Log_Entry {
    Kez_Log_Level level = Kez_Log_Level::DEBUG;
    std::string msg;
};

// A logger's state. N is the capacity of its memory ring: KEZ_CLIENT_LOG_MEMORY_ENTRIES for a client, 0 for a
// server (no room for entries). The procedures below exist for exactly these two capacities. Install the sink with
// `context.logger = logger<N>` and `context.logger_data` = the address of this record, which must stay put while
// installed. Destroying the record closes its log as `kez_log_deinit(.., true)` does.
template <int64_t N>
struct Kez_Logger_Data {
    Kez_Logger_Output output = Kez_Logger_Output::NONE;
    Kez_Log_Level filter_level = Kez_Log_Level::DEBUG;  // lowest level the console and memory outputs take
    std::unique_ptr<Circular_Buffer<Kez_Log_Entry, N>> memory_buffer;  // MEMORY output only
    std::FILE *file = nullptr;                                          // the open log file
    int64_t *storage_log_bytes = nullptr;  // grows by the byte length of every line written to the file
    int logs_folder_lock = -1;             // descriptor of the locked logs folder while a log is open
    int open_error = 0;  // errno that made the last kez_log_open_file fail; 0 when another process holds the lock

    Kez_Logger_Data() = default;
    ~Kez_Logger_Data();
    Kez_Logger_Data(const Kez_Logger_Data &) = delete;
    Kez_Logger_Data &operator=(const Kez_Logger_Data &) = delete;
};

using Kez_Client_Logger_Data = Kez_Logger_Data<KEZ_CLIENT_LOG_MEMORY_ENTRIES>;
using Kez_Server_Logger_Data = Kez_Logger_Data<0>;

// The sink of a logger set up by kez_log_init; `data` is its Kez_Logger_Data<N>. A runtime error is printed on
// standard error first and then handled as ERROR; runtime verbose messages count as DEBUG, warnings as WARN. Console
// lines go out as cli_logger's do, and an ERROR line raises the exit status the same way.
template <int64_t N>
void logger(std::string_view message, void *data, Log_Info info);

// The command line's sink before any logger is set up: every line and a newline on the console. On the console,
// WARN and ERROR lines go to standard error, and so do progress lines in CLI mode; the others go to standard output.
// Outside SERVER mode an ERROR line raises the exit status to 1 (kez_app_note_failure).
void cli_logger(std::string_view message, void *data, Log_Info info);

// Sets a logger up once: its output (MEMORY creates the ring), console filter level and byte counter. A second call
// changes nothing and logs a DEBUG message.
template <int64_t N>
void kez_log_init(Kez_Logger_Data<N> *logger_data, Kez_Logger_Output logger_output, Kez_Log_Level filter_level,
                  int64_t *storage_log_bytes);

// Opens <log_file_path>logs/log.txt (the root ends in '/'), creating the folder, and takes the root's log lock.
// Previous content is copied to its time-stamped file and log.txt emptied; if the copy fails, log.txt keeps its
// content and new lines follow it. False only when the file cannot be opened or the lock is held elsewhere
// ("Failed to open file for logger <path>"); `open_error` then tells which (an errno, or 0 for the lock). A logger
// that already has a file keeps it (WARN) and gets true.
template <int64_t N>
bool kez_log_open_file(Kez_Logger_Data<N> *logger_data, std::string_view log_file_path);

// Rotates the open log: log.txt in `logs_folder_path` (root + "logs/") is renamed to its time-stamped name and a new
// log.txt is opened; if the rename fails, log.txt is reopened with its content kept. The root's lock stays held
// throughout. A logger without a file is left alone; a reopen that fails leaves it without a file.
template <int64_t N>
void kez_log_close_and_reopen(Kez_Logger_Data<N> *logger_data, std::string_view logs_folder_path);

// Hands buffered lines to the file, when one is open.
template <int64_t N>
void kez_log_flush(Kez_Logger_Data<N> *logger_data);

// Closes the file and releases the root's lock; unless the process is exiting, also empties and frees the ring.
template <int64_t N>
void kez_log_deinit(Kez_Logger_Data<N> *logger_data, bool is_exiting_app);

namespace log_detail {
bool app_is_in_gui_mode();
} // namespace log_detail

// Like kez_log, except that it logs nothing while the application runs in GUI mode.
template <class... Args>
void kez_log_to_all(Kez_Log_Level level, std::string_view format, const Args &...args) {
    if (log_detail::app_is_in_gui_mode()) return;
    kez_log(level, format, args...);
}

// folder + name + ".txt"; the folder ends in '/'.
std::string kez_get_log_file_path_talloc(std::string_view logs_folder_path, std::string_view log_file_name);

// The UTC time as written at the start of a log line: 2024-03-05T14:07:09.123Z.
std::string kez_log_time_text();

template <int64_t N>
Kez_Logger_Data<N>::~Kez_Logger_Data() {
    kez_log_deinit(this, true);
}
