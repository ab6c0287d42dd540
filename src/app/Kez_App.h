// The application record, start-up, exit and the tick loop.
//
// There is one Kez_App per process, reached through the global `app`: `main` sets it before anything else runs and
// never replaces it. Its mode is chosen once by the command dispatcher. In SERVER mode `server` points to the server
// record (owned by the server's start-up); in the other modes `cli` holds the command-line record. Only one of the
// two is ever set.
//
// The tick loop runs at a fixed rate (100 ticks a second for a server, 60 otherwise) and never blocks except in its
// own wait between ticks, on the mode's sockets and watcher until the next tick is due: long jobs compare the clock
// with the tick's deadline (`kez_has_time_left_in_tick`) and continue on the next tick. All loop times are f64
// seconds on the monotonic clock, counted from start-up.
//
// Exit statuses: when `main` returns, 0 for a command that did its job, 1 for one whose job failed (an ERROR line
// was shown, or a command error of that kind), 2 for a wrong command line (`exit_status`); 1 from the place that
// found one of the fatal start-up problems (`kez_exit_process`), without clean-up; 4 after a caught signal (crash
// handling). A server that returns from its loop, or is stopped by SIGINT or SIGTERM, ends with 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App_Version/App_Version.h"
#include "Kez_Entity.h"
#include "Kez_Login.h"
#include "Kez_Network_State.h"
#include "Kez_Preferences.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

struct Kez_Cli;
struct Kez_Server;

// The executable's name as the command-line texts print it.
constexpr std::string_view KEZ_EXECUTABLE_NAME = "kez-cli";
constexpr App_Version KEZ_VERSION = {1, 1, 3, 0};

constexpr double KEZ_CLIENT_TICK_RATE = 60;
constexpr double KEZ_SERVER_TICK_RATE = 100;
// Number of ticks the running averages of the loop are taken over.
constexpr double AVERAGE_SAMPLE_SIZE = 60;
// The resident-memory figures are read from the system at most this often.
constexpr double KEZ_RAM_QUERY_INTERVAL_SECONDS = 10;

enum class Kez_Mode : uint8_t { CLI = 0, GUI = 1, SERVER = 2 };

// An installation's time and version; nothing in this program sets it.
struct Kez_App_Install {
    Timestamp128 time;
    App_Version version;
};

// Resident memory of the process, as last read (see kez_get_ram_usage).
struct Kez_Ram {
    Timestamp128 time_can_query;  // earliest wall-clock time of the next read
    int64_t current_bytes = 0;
    int64_t peak_bytes = 0;
};

struct Kez_App {
    Kez_App();
    ~Kez_App();
    Kez_App(const Kez_App &) = delete;
    Kez_App &operator=(const Kez_App &) = delete;

    App_Version version;
    uint64_t machine_id = 0;
    std::string app_data_path;  // the per-user application folder, ending in '/'
    Kez_App_Preferences preferences;  // the record's defaults until the folder is set up
    Kez_App_Install install;
    Kez_Mode mode = Kez_Mode::CLI;
    bool is_upgrading_from_dv6 = false;
    // What `main` returns: 0, or what `kez_app_note_failure` raised it to (1: a command's job failed, 2: its command
    // line was wrong).
    int exit_status = 0;

    double target_tick_rate = 0;  // 0: not chosen yet
    double time_per_tick = 0;
    double time_per_update = 0;
    Timestamp128 start_time;      // wall clock at start-up
    double current_time = 0;      // start of the current tick
    double delta_time = 0;        // time credited to the current tick
    double frame_end_time = 0;    // the current tick's deadline
    double avg_frame_time = 0;
    double avg_update_time = 0;
    double avg_render_time = 0;

    Kez_Entity_Manager entity_manager;  // entities of the graphical client; unused here
    Kez_Login_Db login_db;              // saved logins of a command-line run

    int64_t process_id = 0;
    Kez_Ram ram;
    // The process's command line, the program path first; a restarting server starts it again.
    std::vector<std::string> arguments;
    // The program a workspace's built-in server runs; empty: the running executable (/proc/self/exe). Set by a test
    // whose own process is not kez-cli.
    std::string executable_path;

    Kez_Network network;  // the process's TLS state, shared by the server and the client

    Kez_Server *server = nullptr;  // SERVER mode
    // The other modes, created by the command dispatcher. Shared only so that this record can own it without knowing
    // its type: the deleter comes from where it is made.
    std::shared_ptr<Kez_Cli> cli;
};

extern Kez_App *app;

// The build's UTC time, moved back to 23:mm:ss of the previous day for a build made between 00:00 and 07:59 UTC.
extern const Timestamp128 KEZ_BUILD_TIME;
// The rule above, from the build's Unix time in seconds.
Timestamp128 kez_build_time_from_unix_seconds(int64_t unix_seconds);

// Fills the start-up fields: version, process id, start time; seeds the context's random state with the start time
// and starts the loop's monotonic clock.
void kez_app_init(Kez_App *app, App_Version version);

// Raises the process's exit status to `status` (1: the command's job failed, 2: its command line was wrong); a lower
// status never replaces a higher one.
void kez_app_note_failure(int status);
// `app->executable_path`, or the running executable's path when that is empty (empty when the system cannot say).
std::string kez_app_get_executable_path();
// The program's version as app_version_tprint prints it.
std::string kez_version_talloc();

// Ends the process at once with `status`, after handing what was printed to the system; nothing is released or
// saved first.
[[noreturn]] void kez_exit_process(int status);

// The assertion handler that start-up installs: logs "%:%,% Assert Failed: %" through the context's sink and asks
// for a breakpoint exactly when a debugger traces the process.
bool kez_assertion_failed(std::string_view file, int line, int column, std::string_view message);

// What one tick of a mode's update reports: its own duration and whether the run is over.
struct Kez_Update_Result {
    double update_time = 0;
    bool exit = false;
    // Nothing is due before one of the mode's descriptors is ready: between ticks the loop may wait on them for up to
    // KEZ_IDLE_WAIT_SECONDS instead of ticking on.
    bool idle = false;
};
constexpr double KEZ_IDLE_WAIT_SECONDS = 1;
using Kez_Mode_Update = std::function<Kez_Update_Result(float delta_time)>;

// A descriptor the loop waits on between ticks: ready when it is readable (`read`) or writable (`write`).
struct Kez_Wait_Descriptor {
    int32_t fd = -1;
    bool read = true;
    bool write = false;
};
// Fills the list (given empty) with the descriptors a mode waits on: its sockets, its file watcher's.
using Kez_Mode_Wait_Set = std::function<void(std::vector<Kez_Wait_Descriptor> *descriptors)>;

// The loop's view of time: the monotonic clock in seconds, a sleep of a number of seconds, and a wait of at most a
// number of seconds for one of the descriptors to be ready (true when one is; false when the time ran out or a signal
// came). Without a wait the loop sleeps between ticks.
struct Kez_Tick_Clock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
    std::function<bool(double seconds, const std::vector<Kez_Wait_Descriptor> &descriptors)> wait;
};
// The process's monotonic clock, one nanosleep and one ppoll (an interrupted sleep or wait is not resumed).
Kez_Tick_Clock kez_system_tick_clock();

// The loop itself, with the update and the clock given. With a wait set (and a clock that can wait), the time left
// of a tick is spent waiting on the mode's descriptors instead of asleep: whenever one is ready before the next tick is
// due, the update runs again with a delta time of 0 to move what can move (the tick's periodic work, counted in delta
// time, does not advance), and the wait goes on. When the last update said the mode is idle, the wait goes on past the
// tick's end until a descriptor is ready or KEZ_IDLE_WAIT_SECONDS have passed, and the next tick starts then (credited
// with one tick's time). Without a wait set the loop sleeps the time left.
void kez_run_tick_loop(Kez_App *app, const Kez_Mode_Update &update, const Kez_Tick_Clock &clock,
                       const Kez_Mode_Wait_Set &wait_set = {});

// Chooses the rate for every mode but SERVER, which always runs at 100; takes effect when set before the loop.
void kez_set_tick_rate(double new_tick_rate);
// True while the clock is strictly before the current tick's deadline.
bool kez_has_time_left_in_tick();
// Seconds spent so far in the current tick.
double kez_get_elapsed_time();

struct Kez_Ram_Usage {
    int64_t current_bytes = 0;
    int64_t peak_bytes = 0;
};
// The process's resident memory now and at its peak, read from /proc/self/status at most every 10 s.
Kez_Ram_Usage kez_get_ram_usage();
// Reads VmHWM and then VmRSS (in kB) from the text of a process status file into `ram`; a figure that is absent
// stays as it was.
void kez_ram_read_status(std::string_view status_text, Kez_Ram *ram);
