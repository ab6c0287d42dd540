// The client's reconcile request of a type and the cancel of a reconcile in progress.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "Kez_Client.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Holds the test clock at a fixed wall time and the given monotonic time until the scope ends.
// With time standing still, due times and elapsed times can be compared exactly, and the
// destructor gives the clock back even when an ASSERT leaves the test early.
class Clock_Scope {
public:
    explicit Clock_Scope(double monotonic) { clock_set(timestamp_from_unix(1'700'000'000), monotonic); }
    ~Clock_Scope() { clock_release(); }
};

TEST(Client_Reconcile_Request, RaisesThePendingTypeOnlyWithAWatcher) {
    Clock_Scope clock(100);
    Kez_Client client;
    kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, true, nullptr);
    EXPECT_EQ(client.reconcile_request.type, Kez_Reconcile_Type::NONE) << "no watcher: dropped";
    EXPECT_FALSE(client.reconcile_request.revert_local_changes);
    EXPECT_EQ(client.time_can_reconcile, 0);

    client.root_file_watcher = std::make_unique<File_Watcher>();
    Kez_Ignore_Cache cache;
    // The steps share one client, so `pending` is the type expected after all steps so far. The
    // type only climbs: FULL after FULL_RELOAD_IGNORE changes nothing, nor does NONE, while
    // FULL_DISCARD_CACHED still raises it. The revert flag and the cache are simply overwritten:
    // the third step sets them to false and null although its type loses.
    struct Step {
        Kez_Reconcile_Type type;
        bool revert;
        Kez_Ignore_Cache *cache;
        Kez_Reconcile_Type pending;
    } steps[] = {
        {Kez_Reconcile_Type::PATHS, false, nullptr, Kez_Reconcile_Type::PATHS},
        {Kez_Reconcile_Type::FULL_RELOAD_IGNORE, true, &cache, Kez_Reconcile_Type::FULL_RELOAD_IGNORE},
        {Kez_Reconcile_Type::FULL, false, nullptr, Kez_Reconcile_Type::FULL_RELOAD_IGNORE},
        {Kez_Reconcile_Type::NONE, true, &cache, Kez_Reconcile_Type::FULL_RELOAD_IGNORE},
        {Kez_Reconcile_Type::FULL_DISCARD_CACHED, false, nullptr, Kez_Reconcile_Type::FULL_DISCARD_CACHED},
    };
    for (const Step &step : steps) {
        // Moves time on so that the due time of the step before cannot pass for this one's: 101.3
        // after the first step, 102.3 after the second.
        clock_advance(1);
        kez_client_request_reconcile(client, step.type, step.revert, step.cache);
        EXPECT_EQ(client.reconcile_request.type, step.pending) << format_enum_name(step.type);
        EXPECT_EQ(client.reconcile_request.revert_local_changes, step.revert);
        EXPECT_EQ(client.reconcile_request.ignore_cache, step.cache);
        EXPECT_DOUBLE_EQ(client.time_can_reconcile, monotonic_seconds() + 0.3);
    }
}

TEST(Client_Reconcile_Cancel, ActsOnlyWhileReconciling) {
    Clock_Scope clock(10);
    Kez_Client client;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    // Gives every field checked below a value that differs from its reset one, so a field the
    // cancel forgets shows. The start at 7.5 against a clock held at 10 yields the 2.5s in the log
    // line.
    auto fill_run = [&] {
        run.state = Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS;
        run.time_started = 7.5;
        run.progress_index = 3;
        run.reconcile_paths.push_back({"/w/a.txt", File_Change_Event::MODIFIED});
        run.ws_files_need_checksums.push_back({4, 1});
        run.ws_files_need_lock.push_back({5, 1});
        run.checksum_bytes_read = 100;
        run.checksum_bytes_size = 200;
        run.file.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        run.file_buffer = std::make_unique<uint8_t[]>(16);
        XXH64_reset(&run.hash_data, 0xAAAAAAAA);
        XXH64_update(&run.hash_data, "abc", 3);
    };

    for (Kez_Client_State state : {Kez_Client_State::IDLE, Kez_Client_State::GETTING, Kez_Client_State::SHELVING}) {
        fill_run();
        client.state = state;
        Log_Capture log;
        kez_client_reconcile_cancel(client);
        EXPECT_EQ(client.state, state);
        EXPECT_EQ(run.state, Kez_Client_Reconcile_State::COMPUTING_CHECKSUMS);
        EXPECT_EQ(run.reconcile_paths.size(), 1u);
        EXPECT_TRUE(run.file.is_open());
        EXPECT_TRUE(log.lines.empty());
        // Empties the record for the next pass; without it `fill_run` would append to the old
        // lists and the size check of 1 would fail.
        run = {};
    }

    fill_run();
    client.state = Kez_Client_State::RECONCILING;
    Log_Capture log;
    kez_client_reconcile_cancel(client);
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Cancelling reconcile after 2.5s")) << log.text();
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
    EXPECT_EQ(run.state, Kez_Client_Reconcile_State::NONE);
    EXPECT_EQ(run.progress_index, 0);
    // Capacity, not size: the cancel has to give the lists' memory back, which a mere clear()
    // would not.
    EXPECT_EQ(run.reconcile_paths.capacity(), 0u);
    EXPECT_EQ(run.ws_files_need_checksums.capacity(), 0u);
    EXPECT_EQ(run.ws_files_need_lock.capacity(), 0u);
    EXPECT_EQ(run.checksum_bytes_read, 0);
    EXPECT_EQ(run.checksum_bytes_size, 0);
    EXPECT_FALSE(run.file.is_open());
    EXPECT_NE(run.file_buffer, nullptr) << "the read buffer is kept for the next run";
    const XXH64_state_t zero{};
    EXPECT_EQ(std::memcmp(&run.hash_data, &zero, sizeof zero), 0);
    EXPECT_EQ(log.assertions(), 0);

    // A reconciling client without a run is a broken state: reported, and the client still ends idle.
    client.state = Kez_Client_State::RECONCILING;
    // The first cancel left the run at NONE, so this call meets the mismatch. The same log goes
    // from 0 to 1 assertion.
    kez_client_reconcile_cancel(client);
    EXPECT_EQ(log.assertions(), 1);
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
}

} // namespace
