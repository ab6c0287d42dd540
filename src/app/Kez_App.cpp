/*
 * Runs a process's main loop at a fixed tick rate, and provides the start-up, exit, build-date and
 * memory-reading helpers around it. The loop writes each tick's start, deadline and credited time
 * into the application record before it calls the mode's update, and the tick-time queries read
 * those fields back through `app`. `app` must therefore point at the record the loop is given, and
 * kez_app_init comes first because it starts the monotonic clock. Time and waiting reach the loop
 * as function objects, so it can be driven without the system clock.
 */
#include "Kez_App.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"

Kez_App *app = nullptr;

// Defined by the executable's generated build-time file; absent (null address) in test programs.
extern const int64_t kez_build_unix_seconds __attribute__((weak));

namespace {

constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t SECONDS_PER_HOUR = 3'600;
// Builds made before this UTC hour carry the previous day's date.
constexpr int64_t KEZ_BUILD_DAY_START_HOUR = 8;

// The weak symbol's address is tested, not its value. Without a definition the result is 0, which
// the build-day rule turns into 1969-12-31 23:00:00 UTC.
int64_t build_unix_seconds() { return &kez_build_unix_seconds ? kez_build_unix_seconds : 0; }

// Exponential running average that needs no sample history: each call replaces 1/60 of the old
// value. Starting from 0, a constant sample is reached only gradually, about 64% of it after 60
// calls.
double average_with_sample(double average, double sample) {
    return average - average / AVERAGE_SAMPLE_SIZE + sample / AVERAGE_SAMPLE_SIZE;
}

// The decimal number before the next " kB" in `text`, after `*offset`; moves `*offset` past that " kB".
bool read_kb_figure(std::string_view text, size_t *offset, int64_t *bytes) {
    size_t end = text.find(" kB", *offset);
    // With no " kB" left, `*offset` stays put; on the later failures it has already moved past the
    // unit, so the caller can go on searching from there.
    if (end == std::string_view::npos) return false;
    size_t i = *offset;
    *offset = end + 3;
    while (i < end && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i == end) return false;
    int64_t kb = 0;
    for (; i < end; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Keeps kb * 10 + 9 within INT64_MAX / 1024, so neither the next digit nor the final
        // multiplication by 1024 can overflow.
        if (kb > (INT64_MAX / 1024 - 9) / 10) return false;
        kb = kb * 10 + (text[i] - '0');
    }
    *bytes = kb * 1024;
    return true;
}

} // namespace

const Timestamp128 KEZ_BUILD_TIME = kez_build_time_from_unix_seconds(build_unix_seconds());

Kez_App::Kez_App() = default;
Kez_App::~Kez_App() = default;

// Example: a build at 02:15:30 has hour 2, so 3 hours are taken off and it becomes 23:15:30 of the
// day before; one at 08:00:00 is unchanged.
Timestamp128 kez_build_time_from_unix_seconds(int64_t unix_seconds) {
    int64_t second_of_day = unix_seconds % SECONDS_PER_DAY;
    // The remainder takes the dividend's sign, so times before 1970 need the shift: -1 becomes
    // 86399, hour 23.
    if (second_of_day < 0) second_of_day += SECONDS_PER_DAY;
    int64_t hour = second_of_day / SECONDS_PER_HOUR;
    if (hour < KEZ_BUILD_DAY_START_HOUR) unix_seconds -= (hour + 1) * SECONDS_PER_HOUR;
    return timestamp_from_unix(unix_seconds);
}

// Does nothing while `app` is still null, so it may be called before the record exists.
void kez_app_note_failure(int status) {
    if (app && status > app->exit_status) app->exit_status = status;
}

void kez_app_init(Kez_App *the_app, App_Version version) {
    the_app->version = version;
    the_app->process_id = static_cast<int64_t>(getpid());
    the_app->start_time = timestamp_now();
    // The low bit is forced on so that the random state can never be all zero.
    context.random_state[0] = the_app->start_time.low | 1;
    context.random_state[1] = static_cast<uint64_t>(the_app->start_time.high);
    monotonic_seconds();  // the loop's clock counts from here
}

std::string kez_version_talloc() { return app_version_tprint(app->version); }

std::string kez_app_get_executable_path() {
    if (!app->executable_path.empty()) return app->executable_path;
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no terminator and cuts a long path silently. A result that fills the buffer
    // may be cut, so it counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    return std::string(path, static_cast<size_t>(length));
}

void kez_exit_process(int status) {
    // _exit does not flush stdio, so text still buffered would be lost without this.
    std::fflush(nullptr);
    _exit(status);
}

bool kez_assertion_failed(std::string_view file, int line, int column, std::string_view message) {
    std::string text = tprint("%:%,% Assert Failed: %\n", file, line, column, message);
    // Every sink ends a message with a line feed of its own.
    text.pop_back();
    runtime_log_message(0, text);
    return is_debugger_present();
}

Kez_Tick_Clock kez_system_tick_clock() {
    Kez_Tick_Clock clock;
    clock.now = monotonic_seconds;
    clock.sleep = [](double seconds) {
        int64_t nanoseconds = static_cast<int64_t>(seconds * 1e9);
        // tv_nsec must stay below one second, hence the split: 1.5 s becomes 1 s and 500,000,000
        // ns.
        timespec pause = {static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
        nanosleep(&pause, nullptr);
    };
    clock.wait = [](double seconds, const std::vector<Kez_Wait_Descriptor> &descriptors) {
        std::vector<pollfd> polled;
        polled.reserve(descriptors.size());
        for (const Kez_Wait_Descriptor &descriptor : descriptors) {
            short events = static_cast<short>((descriptor.read ? POLLIN : 0) | (descriptor.write ? POLLOUT : 0));
            // An entry with no requested events would still report errors and hang-ups, and so
            // could end the wait for something the mode did not ask about.
            if (descriptor.fd >= 0 && events != 0) polled.push_back({descriptor.fd, events, 0});
        }
        int64_t nanoseconds = static_cast<int64_t>(seconds * 1e9);
        timespec limit = {static_cast<time_t>(nanoseconds / 1'000'000'000),
                          static_cast<long>(nanoseconds % 1'000'000'000)};
        // A timeout gives 0 and a signal gives -1; both come back as false. With an empty list
        // this is a plain timed sleep.
        return ppoll(polled.data(), polled.size(), &limit, nullptr) > 0;
    };
    return clock;
}

void kez_run_tick_loop(Kez_App *the_app, const Kez_Mode_Update &update, const Kez_Tick_Clock &clock,
                       const Kez_Mode_Wait_Set &wait_set) {
    double previous_time = clock.now();
    if (the_app->mode == Kez_Mode::SERVER) {
        the_app->target_tick_rate = KEZ_SERVER_TICK_RATE;
        the_app->time_per_tick = 1.0 / KEZ_SERVER_TICK_RATE;
    } else if (the_app->target_tick_rate == 0) {
        the_app->target_tick_rate = KEZ_CLIENT_TICK_RATE;
        the_app->time_per_tick = 1.0 / KEZ_CLIENT_TICK_RATE;
    }

    Temp_Storage &temporary = *context.temporary_storage;
    bool was_last_frame_within_target_tick_rate = true;
    int64_t highest_water_mark = 0;
    std::vector<Kez_Wait_Descriptor> descriptors;
    bool exit = false;
    while (!exit) {
        // Everything the tick takes from temporary storage is given back at the end of the loop
        // body, so nothing an update allocates there may be kept for a later tick.
        Temp_Storage::Mark mark = temporary.mark();
        the_app->current_time = clock.now();
        // After an overrun the tick is credited with the real length of the previous one.
        the_app->delta_time = was_last_frame_within_target_tick_rate ? the_app->time_per_tick
                                                                     : the_app->current_time - previous_time;
        the_app->frame_end_time = the_app->current_time + the_app->time_per_tick;
        the_app->time_per_update = the_app->time_per_tick;
        previous_time = the_app->current_time;

        Kez_Update_Result result = update(static_cast<float>(the_app->delta_time));
        exit = result.exit;

        if (temporary.high_water_mark() > highest_water_mark) highest_water_mark = temporary.high_water_mark();
        the_app->avg_update_time = average_with_sample(the_app->avg_update_time, result.update_time);
        the_app->avg_frame_time = average_with_sample(the_app->avg_frame_time, the_app->delta_time);
        the_app->avg_render_time = average_with_sample(the_app->avg_render_time, 0);

        double elapsed = clock.now() - the_app->current_time;
        // The tick's time is used up: the next one starts without a wait, and its delta is
        // measured from this tick's start.
        if (the_app->time_per_tick <= elapsed) {
            was_last_frame_within_target_tick_rate = false;
        } else if (!wait_set || !clock.wait) {
            clock.sleep(the_app->time_per_tick - elapsed);
            was_last_frame_within_target_tick_rate = true;
        } else {
            // Until the next tick is due, whatever becomes ready is moved at once. Moving it may take the tick past
            // its end: the next one is then credited with its real length.
            was_last_frame_within_target_tick_rate = true;
            bool idle = result.idle;
            bool timed_out = false;
            while (!exit && elapsed < the_app->time_per_tick) {
                // Rebuilt before each wait, since the update just run may have opened or closed
                // descriptors.
                descriptors.clear();
                wait_set(&descriptors);
                if (!clock.wait(the_app->time_per_tick - elapsed, descriptors)) {
                    timed_out = true;
                    break;
                }
                // Released after every extra update, so a busy descriptor cannot pile up temporary
                // memory within one tick.
                Temp_Storage::Mark serve_mark = temporary.mark();
                // The tick's start and deadline stay as they were, so the extra updates share the
                // original time budget. Their durations do not enter the averages.
                Kez_Update_Result served = update(0);
                if (temporary.high_water_mark() > highest_water_mark) highest_water_mark = temporary.high_water_mark();
                temporary.release(serve_mark);
                exit = served.exit;
                idle = served.idle;
                elapsed = clock.now() - the_app->current_time;
                if (elapsed > the_app->time_per_tick) was_last_frame_within_target_tick_rate = false;
            }
            // An idle mode sleeps on: the next tick starts when something is ready, or after a while.
            if (!exit && idle && timed_out) {
                descriptors.clear();
                wait_set(&descriptors);
                clock.wait(KEZ_IDLE_WAIT_SECONDS, descriptors);
            }
        }
        temporary.release(mark);
    }

    if (the_app->mode != Kez_Mode::CLI) {
        std::string statistics = tprint(
            "Average FPS: %\nAverage Frame Time: %\nAverage Update Time: %\nAverage Render Time: %\nHighest Water Mark: %\n",
            1.0 / the_app->avg_frame_time, the_app->avg_frame_time, the_app->avg_update_time,
            the_app->avg_render_time, highest_water_mark);
        std::fwrite(statistics.data(), 1, statistics.size(), stdout);
        std::fflush(stdout);
    }
}

// The loop rereads `time_per_tick`, so a call made during an update already changes how long that
// tick waits, while `frame_end_time` keeps the old deadline until the next tick. A rate of 0 set
// before the loop counts as not chosen.
void kez_set_tick_rate(double new_tick_rate) {
    app->target_tick_rate = new_tick_rate;
    app->time_per_tick = 1.0 / new_tick_rate;
}

// Reads the system's monotonic clock directly, so the answer fits only a loop whose `now` is that
// same clock.
bool kez_has_time_left_in_tick() { return monotonic_seconds() < app->frame_end_time; }

double kez_get_elapsed_time() { return monotonic_seconds() - app->current_time; }

// Relies on VmHWM standing before VmRSS: without the first, neither is read, and the second is
// looked for only after it. A malformed peak figure does not stop the current one from being read.
void kez_ram_read_status(std::string_view status_text, Kez_Ram *ram) {
    size_t at = status_text.find("VmHWM:");
    if (at == std::string_view::npos) return;
    size_t offset = at + 6;
    int64_t bytes = 0;
    if (read_kb_figure(status_text, &offset, &bytes)) ram->peak_bytes = bytes;
    at = status_text.find("VmRSS:", offset);
    if (at == std::string_view::npos) return;
    offset = at + 6;
    if (read_kb_figure(status_text, &offset, &bytes)) ram->current_bytes = bytes;
}

Kez_Ram_Usage kez_get_ram_usage() {
    Kez_Ram &ram = app->ram;
    Timestamp128 now = timestamp_now();
    // A peak of 0 means no figure has been read yet, so the interval does not hold back further
    // attempts.
    if (ram.peak_bytes != 0 && now < ram.time_can_query) return {ram.current_bytes, ram.peak_bytes};
    // Set before the file is opened, so once a peak is known a failed read also waits out the
    // interval and the old figures are returned.
    ram.time_can_query = timestamp_add_seconds(now, KEZ_RAM_QUERY_INTERVAL_SECONDS);
    std::FILE *file = std::fopen("/proc/self/status", "rb");
    if (!file) return {ram.current_bytes, ram.peak_bytes};
    // Only the first 2048 bytes are searched; a figure beyond them counts as absent and keeps its
    // last value.
    char buffer[2048];
    size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    kez_ram_read_status(std::string_view(buffer, read), &ram);
    return {ram.current_bytes, ram.peak_bytes};
}

