// The application record, the build time, the tick loop, resident memory and the assertion path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"
#include "log_capture.h"

namespace {

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

// A fresh application record installed as `app` for one test.
class App_Fixture : public testing::Test {
protected:
    void SetUp() override {
        saved_ = app;
        app = &app_;
    }
    void TearDown() override { app = saved_; }

    Kez_App app_;
    Kez_App *saved_ = nullptr;
};

// A clock that only moves when the loop sleeps or an update says it took time.
struct Fake_Clock {
    double now = 0;
    std::vector<double> sleeps;
    Kez_Tick_Clock clock() {
        return {[this] { return now; },
                [this](double seconds) {
                    sleeps.push_back(seconds);
                    now += seconds;
                },
                {}};
    }
};

struct Tick_Record {
    double current_time;
    double delta_time;
    float delta_argument;
    double frame_end_time;
};

// An update that takes the given times, one per tick, and asks to exit after the last.
Kez_Mode_Update scripted_update(Fake_Clock &clock, std::vector<double> durations, std::vector<Tick_Record> &ticks) {
    return [&clock, durations, &ticks](float delta) {
        size_t i = ticks.size();
        ticks.push_back({app->current_time, app->delta_time, delta, app->frame_end_time});
        clock.now += durations[i];
        return Kez_Update_Result{durations[i], i + 1 == durations.size()};
    };
}

TEST(Build_Time, EarlyMorningBuildsCarryThePreviousDay) {
    struct Case {
        int64_t built;
        int64_t carried;
    };
    const Case cases[] = {
        {utc_seconds(2024, 3, 5, 3, 15, 0), utc_seconds(2024, 3, 4, 23, 15, 0)},
        {utc_seconds(2024, 3, 5, 5, 30, 10), utc_seconds(2024, 3, 4, 23, 30, 10)},
        {utc_seconds(2024, 3, 5, 7, 59, 59), utc_seconds(2024, 3, 4, 23, 59, 59)},
        {utc_seconds(2024, 3, 1, 0, 0, 0), utc_seconds(2024, 2, 29, 23, 0, 0)},
        {utc_seconds(2025, 1, 1, 6, 0, 0), utc_seconds(2024, 12, 31, 23, 0, 0)},
        {utc_seconds(2024, 3, 5, 8, 0, 0), utc_seconds(2024, 3, 5, 8, 0, 0)},
        {utc_seconds(2024, 3, 5, 23, 59, 59), utc_seconds(2024, 3, 5, 23, 59, 59)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.built);
        EXPECT_EQ(timestamp_from_unix(c.carried), kez_build_time_from_unix_seconds(c.built));
    }
}

TEST_F(App_Fixture, InitFillsTheStartUpFields) {
    Context_Scope scope;
    Timestamp128 before = timestamp_now();
    kez_app_init(&app_, KEZ_VERSION);
    EXPECT_EQ(KEZ_VERSION, app_.version);
    EXPECT_EQ("1.1.3", kez_version_talloc());
    EXPECT_EQ(getpid(), app_.process_id);
    EXPECT_LE(before, app_.start_time);
    EXPECT_LE(app_.start_time, timestamp_now());
    EXPECT_EQ(app_.start_time.low | 1, context.random_state[0]);
    EXPECT_EQ(static_cast<uint64_t>(app_.start_time.high), context.random_state[1]);
    // A new record is zero but for what the dispatcher and the loop choose later.
    Kez_App fresh;
    EXPECT_EQ(Kez_Mode::CLI, fresh.mode);
    EXPECT_EQ(0, fresh.target_tick_rate);
    EXPECT_EQ(nullptr, fresh.cli);
    EXPECT_EQ(nullptr, fresh.server);
}

TEST_F(App_Fixture, TicksAtTheClientRateAndSleepsWhatIsLeft) {
    Fake_Clock fake;
    std::vector<Tick_Record> ticks;
    kez_run_tick_loop(&app_, scripted_update(fake, {0.005, 0.002, 0.004}, ticks), fake.clock());

    const double tick = 1.0 / KEZ_CLIENT_TICK_RATE;
    EXPECT_EQ(KEZ_CLIENT_TICK_RATE, app_.target_tick_rate);
    ASSERT_EQ(3u, ticks.size());
    ASSERT_EQ(3u, fake.sleeps.size());
    for (size_t i = 0; i < ticks.size(); i++) {
        EXPECT_DOUBLE_EQ(tick, ticks[i].delta_time);
        EXPECT_FLOAT_EQ(static_cast<float>(tick), ticks[i].delta_argument);
        EXPECT_DOUBLE_EQ(ticks[i].current_time + tick, ticks[i].frame_end_time);
        if (i > 0) {
            EXPECT_NEAR(ticks[i - 1].current_time + tick, ticks[i].current_time, 1e-12);
        }
    }
    EXPECT_NEAR(tick - 0.005, fake.sleeps[0], 1e-12);
    EXPECT_NEAR(tick - 0.002, fake.sleeps[1], 1e-12);
    EXPECT_EQ(tick, app_.time_per_update);

    // Running averages over 60 ticks, starting from 0.
    double frame = 0, update = 0;
    for (double u : {0.005, 0.002, 0.004}) {
        frame = frame - frame / 60 + tick / 60;
        update = update - update / 60 + u / 60;
    }
    EXPECT_DOUBLE_EQ(frame, app_.avg_frame_time);
    EXPECT_DOUBLE_EQ(update, app_.avg_update_time);
    EXPECT_EQ(0, app_.avg_render_time);
}

TEST_F(App_Fixture, OverrunningTickIsNotFollowedBySleepAndCreditsItsRealLength) {
    Fake_Clock fake;
    std::vector<Tick_Record> ticks;
    const double tick = 1.0 / KEZ_CLIENT_TICK_RATE;
    kez_run_tick_loop(&app_, scripted_update(fake, {0.001, 0.05, 0.001, 0.001}, ticks), fake.clock());

    ASSERT_EQ(4u, ticks.size());
    EXPECT_DOUBLE_EQ(tick, ticks[0].delta_time);
    EXPECT_DOUBLE_EQ(tick, ticks[1].delta_time);
    // The second tick overran: no sleep after it, and the third is credited with its measured length.
    ASSERT_EQ(3u, fake.sleeps.size());
    EXPECT_DOUBLE_EQ(ticks[1].current_time + 0.05, ticks[2].current_time);
    EXPECT_NEAR(0.05, ticks[2].delta_time, 1e-12);
    EXPECT_DOUBLE_EQ(tick, ticks[3].delta_time);
}

// A wait that, call after call, finds a descriptor ready after the scripted time, or (a negative time) lets the
// whole time given pass with nothing ready.
struct Fake_Wait {
    Fake_Clock *clock;
    std::vector<double> ready_after;
    std::vector<double> given;
    std::vector<std::vector<Kez_Wait_Descriptor>> descriptors;
    Kez_Tick_Clock with_wait() {
        Kez_Tick_Clock result = clock->clock();
        result.wait = [this](double seconds, const std::vector<Kez_Wait_Descriptor> &waited) {
            given.push_back(seconds);
            descriptors.push_back(waited);
            size_t i = given.size() - 1;
            bool ready = i < ready_after.size() && ready_after[i] >= 0;
            clock->now += ready ? ready_after[i] : seconds;
            return ready;
        };
        return result;
    }
};

TEST_F(App_Fixture, BetweenTicksTheLoopWaitsOnTheModesDescriptorsAndMovesWhatIsReady) {
    Fake_Clock fake;
    Fake_Wait wait{&fake, {0.002, 0.003, -1, 0.001}, {}, {}};
    const double tick = 1.0 / KEZ_CLIENT_TICK_RATE;
    struct Call {
        double current_time;
        float delta;
    };
    std::vector<Call> calls;
    // Ticks take 1 ms; what is moved between them 2 ms, the third time 20 ms.
    Kez_Mode_Update update = [&](float delta) {
        calls.push_back({app->current_time, delta});
        int moves = 0;
        for (const Call &call : calls) moves += call.delta == 0;
        fake.now += delta != 0 ? 0.001 : moves == 3 ? 0.02 : 0.002;
        return Kez_Update_Result{0.001, calls.size() == 6};
    };
    int wait_sets = 0;
    Kez_Mode_Wait_Set wait_set = [&](std::vector<Kez_Wait_Descriptor> *descriptors) {
        EXPECT_TRUE(descriptors->empty());
        wait_sets++;
        descriptors->push_back({7, true, wait_sets % 2 == 0});
    };
    kez_run_tick_loop(&app_, update, wait.with_wait(), wait_set);

    // Tick 1 at 0 (ends at 0.001); ready at 0.003 and 0.008, each moved at once with delta 0 within the tick; nothing
    // more before the next tick is due. Tick 2 on time; ready 1 ms after it, moved for 20 ms, past its end: tick 3
    // starts at once, credited with the real length of tick 2 (22 ms), and ends the run.
    ASSERT_EQ(6u, calls.size());
    const double expected_deltas[] = {tick, 0, 0, tick, 0, 0.022};
    for (size_t i = 0; i < calls.size(); i++) EXPECT_NEAR(expected_deltas[i], calls[i].delta, 1e-6) << i;
    EXPECT_EQ(0, calls[1].current_time);
    EXPECT_EQ(0, calls[2].current_time);
    EXPECT_NEAR(tick, calls[3].current_time, 1e-12);
    EXPECT_NEAR(tick, calls[4].current_time, 1e-12);
    EXPECT_NEAR(tick + 0.022, calls[5].current_time, 1e-12);
    // Each wait is given what is left of the tick, with the descriptors the mode names at that moment.
    ASSERT_EQ(4u, wait.given.size());
    EXPECT_NEAR(tick - 0.001, wait.given[0], 1e-12);
    EXPECT_NEAR(tick - 0.005, wait.given[1], 1e-12);
    EXPECT_NEAR(tick - 0.010, wait.given[2], 1e-12);
    EXPECT_NEAR(tick - 0.001, wait.given[3], 1e-12);
    EXPECT_EQ(7, wait.descriptors[1][0].fd);
    EXPECT_FALSE(wait.descriptors[0][0].write);
    EXPECT_TRUE(wait.descriptors[1][0].write);
    EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(App_Fixture, AnIdleModeSleepsPastTheTickUntilADescriptorIsReady) {
    Fake_Clock fake;
    const double tick = 1.0 / KEZ_CLIENT_TICK_RATE;
    // Idle: the tick's wait times out, the idle wait finds a descriptor ready 0.3 s later. Then the same again, but
    // nothing comes: the idle wait ends after its longest time.
    Fake_Wait wait{&fake, {-1, 0.3, -1, -1}, {}, {}};
    std::vector<Tick_Record> ticks;
    Kez_Mode_Update update = [&](float delta) {
        ticks.push_back({app->current_time, app->delta_time, delta, app->frame_end_time});
        fake.now += 0.001;
        return Kez_Update_Result{0.001, ticks.size() == 3, true};
    };
    kez_run_tick_loop(&app_, update, wait.with_wait(), [](std::vector<Kez_Wait_Descriptor> *descriptors) {
        descriptors->push_back({3, true, false});
    });
    ASSERT_EQ(3u, ticks.size());
    ASSERT_EQ(4u, wait.given.size());
    EXPECT_NEAR(tick - 0.001, wait.given[0], 1e-12);
    EXPECT_EQ(KEZ_IDLE_WAIT_SECONDS, wait.given[1]);
    EXPECT_EQ(KEZ_IDLE_WAIT_SECONDS, wait.given[3]);
    EXPECT_NEAR(tick + 0.3, ticks[1].current_time, 1e-12);
    EXPECT_NEAR(tick + 0.3 + tick + KEZ_IDLE_WAIT_SECONDS, ticks[2].current_time, 1e-12);
    // The sleep is no overrun: each tick is credited with one tick's time.
    for (const Tick_Record &record : ticks) EXPECT_DOUBLE_EQ(tick, record.delta_time);
}

TEST(Tick_Clock, SystemWaitEndsWhenADescriptorIsReadyOrTheTimeIsUp) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const Kez_Tick_Clock clock = kez_system_tick_clock();
    struct Case {
        std::vector<Kez_Wait_Descriptor> descriptors;
        bool written;
        bool ready;
    };
    const Case cases[] = {
        {{{ends[0], true, false}}, false, false},
        {{}, false, false},
        {{{ends[1], true, false}}, false, false},  // the writing end is never readable
        {{{ends[1], false, true}}, false, true},
        {{{ends[1], true, false}, {ends[0], true, false}}, true, true},
        {{{ends[0], false, false}}, true, false},  // asked for nothing
        {{{-1, true, true}}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(&c - cases);
        if (c.written) {
            ASSERT_EQ(1, write(ends[1], "x", 1));
        }
        const double start = monotonic_seconds();
        EXPECT_EQ(c.ready, clock.wait(c.ready ? 10 : 0.02, c.descriptors));
        // Ready at once, or only once the time given has passed.
        EXPECT_EQ(c.ready, monotonic_seconds() - start < 0.019);
        char byte;
        if (c.written) {
            ASSERT_EQ(1, read(ends[0], &byte, 1));
        }
    }
    close(ends[0]);
    close(ends[1]);
}

TEST_F(App_Fixture, ChosenRateHoldsForClientsButServersRunAt100) {
    struct Case {
        Kez_Mode mode;
        double chosen_rate;
        double expected_rate;
        bool prints_statistics;
    };
    const Case cases[] = {
        {Kez_Mode::CLI, 0, KEZ_CLIENT_TICK_RATE, false},
        {Kez_Mode::CLI, 30, 30, false},
        {Kez_Mode::SERVER, 0, KEZ_SERVER_TICK_RATE, true},
        {Kez_Mode::SERVER, 30, KEZ_SERVER_TICK_RATE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 1000 + c.chosen_rate);
        Kez_App run;
        app = &run;
        run.mode = c.mode;
        if (c.chosen_rate != 0) kez_set_tick_rate(c.chosen_rate);
        Fake_Clock fake;
        std::vector<Tick_Record> ticks;
        testing::internal::CaptureStdout();
        kez_run_tick_loop(&run, scripted_update(fake, {0.001, 0.001}, ticks), fake.clock());
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.expected_rate, run.target_tick_rate);
        EXPECT_DOUBLE_EQ(1.0 / c.expected_rate, ticks[0].delta_time);
        EXPECT_EQ(c.prints_statistics, !printed.empty());
        app = &app_;
    }
}

TEST_F(App_Fixture, ServerRunEndsWithStatisticsAndTickStorageIsReleased) {
    app_.mode = Kez_Mode::SERVER;
    Temp_Storage storage(4096);
    Context_Scope scope;
    context.temporary_storage = &storage;
    storage.allocate(100);  // taken before the loop: lives through it
    int64_t before = storage.bytes_in_use();

    Fake_Clock fake;
    int tick_count = 0;
    Kez_Mode_Update update = [&](float) {
        // Each tick starts from the same position: what the previous tick took is gone.
        EXPECT_EQ(before, storage.bytes_in_use());
        storage.allocate(tick_count == 1 ? 10000 : 64);
        tick_count++;
        return Kez_Update_Result{0.002, tick_count == 3};
    };
    testing::internal::CaptureStdout();
    kez_run_tick_loop(&app_, update, fake.clock());
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(3, tick_count);
    EXPECT_EQ(before, storage.bytes_in_use());
    std::string expected = tprint(
        "Average FPS: %\nAverage Frame Time: %\nAverage Update Time: %\nAverage Render Time: %\nHighest Water Mark: %\n",
        1.0 / app_.avg_frame_time, app_.avg_frame_time, app_.avg_update_time, 0.0, storage.high_water_mark());
    EXPECT_EQ(expected, printed);
    EXPECT_GE(storage.high_water_mark(), before + 10000);
}

TEST_F(App_Fixture, CommandWithoutClientEndsAfterOneTick) {
    app_.cli = std::make_unique<Kez_Cli>();
    Fake_Clock fake;
    int ticks = 0;
    Kez_Update_Result last;
    kez_run_tick_loop(&app_, [&](float delta) {
        ticks++;
        last = kez_cli_update(delta);
        return last;
    }, fake.clock());
    EXPECT_EQ(1, ticks);
    EXPECT_TRUE(last.exit);
    EXPECT_EQ(0, last.update_time);
}

TEST_F(App_Fixture, DeadlineQueries) {
    app_.frame_end_time = monotonic_seconds() + 3600;
    EXPECT_TRUE(kez_has_time_left_in_tick());
    app_.frame_end_time = monotonic_seconds();
    EXPECT_FALSE(kez_has_time_left_in_tick());
    app_.current_time = monotonic_seconds() - 2;
    EXPECT_GE(kez_get_elapsed_time(), 2);
    EXPECT_LT(kez_get_elapsed_time(), 60);
}

TEST(Ram_Usage, ReadsPeakThenCurrentFromStatusText) {
    struct Case {
        std::string text;
        int64_t current;
        int64_t peak;
    };
    const Case cases[] = {
        {"Name:\tkez\nVmPeak:\t  9000 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n", 1024 * 1024, 2048 * 1024},
        {"VmHWM: 7 kB\n", -1, 7 * 1024},
        {"VmRSS: 5 kB\nVmHWM: 7 kB\n", -1, 7 * 1024},  // a VmRSS before VmHWM is not looked at
        {"VmRSS: 5 kB\n", -1, -1},                     // without VmHWM nothing is read
        {"VmHWM: x kB\nVmRSS: 3 kB\n", 3 * 1024, -1},
        {"", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Kez_Ram ram;
        ram.current_bytes = -1;
        ram.peak_bytes = -1;
        kez_ram_read_status(c.text, &ram);
        EXPECT_EQ(c.current, ram.current_bytes);
        EXPECT_EQ(c.peak, ram.peak_bytes);
    }
}

TEST_F(App_Fixture, RamUsageIsReadAtMostEveryTenSeconds) {
    Kez_Ram_Usage first = kez_get_ram_usage();
    EXPECT_GT(first.current_bytes, 0);
    EXPECT_GE(first.peak_bytes, first.current_bytes);
    EXPECT_GT(app_.ram.time_can_query, timestamp_add_seconds(timestamp_now(), 9));

    app_.ram.current_bytes = 1;  // a marker that only a new read would replace
    EXPECT_EQ(1, kez_get_ram_usage().current_bytes);

    app_.ram.peak_bytes = 0;  // as after a read that found nothing: read again at once
    EXPECT_GT(kez_get_ram_usage().current_bytes, 1);
}

TEST(Assertions, HandlerLogsOneLineAndBreaksOnlyUnderADebugger) {
    Log_Capture captured;
    EXPECT_FALSE(kez_assertion_failed("src/x.cpp", 12, 5, "bad 7"));
    EXPECT_EQ(std::vector<std::string>{"src/x.cpp:12,5 Assert Failed: bad 7"}, captured.lines);
}

TEST(Assertions, FailureRaisedWhileReportingIsNotReported) {
    static int reports;
    reports = 0;
    Context_Scope scope;
    context.assertion_failed = [](std::string_view, int, int, std::string_view) {
        reports++;
        debug_report_assertion("inner.cpp", 1, 1, "from the handler");
        return false;
    };
    debug_report_assertion("outer.cpp", 1, 1, "first");
    EXPECT_EQ(1, reports);
    EXPECT_FALSE(context.handling_assertion_failure);
    debug_report_assertion("outer.cpp", 2, 1, "second");
    EXPECT_EQ(2, reports);
}

TEST(Assertions, AssertAndBreakReportsLocationAndMessageThenGoesOn) {
    Log_Capture captured;
    context.assertion_failed = kez_assertion_failed;
    assert_and_break(1 + 1 == 2, "never %", "shown");
    EXPECT_TRUE(captured.lines.empty());

    // Without a debugger this waits about a second for one to attach, then reports and returns.
    const int line = __LINE__ + 1;
    assert_and_break(1 + 1 == 3, "got % and %", 3, "x");
    ASSERT_EQ(1u, captured.lines.size());
    const std::string &reported = captured.lines[0];
    EXPECT_TRUE(reported.starts_with(tprint("%:%,", __FILE__, line))) << reported;
    EXPECT_TRUE(reported.ends_with(" Assert Failed: got 3 and x")) << reported;
}

TEST(Assertions, TracerPidFromStatusText) {
    struct Case {
        std::string text;
        int64_t pid;
    };
    const Case cases[] = {
        {"Name:\tkez\nTracerPid:\t0\nUid:\t0\n", 0},
        {"Name:\tkez\nTracerPid:\t4242\nUid:\t0\n", 4242},
        {"TracerPid: 17", 17},
        {"Name:\tkez\n", 0},
        {"TracerPid:\tx\n", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.pid, debug_tracer_pid_from_status(c.text)) << c.text;
    EXPECT_FALSE(is_debugger_present());
    EXPECT_FALSE(launch_process("gdb", 0));
}

} // namespace
