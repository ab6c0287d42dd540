// One-way throughput of the editor plug-in channel between two processes: 100 messages of 1,000,000 bytes (a
// WORKSPACE_INFO each, read and dispatched by the receiving end) from the client's end in this process to an editor's
// end in a child, pieces of at most 65,231 bytes, every piece that fits per update. Reference: the same 100 MB copied
// through one shared-memory ring of the same size in frames of the same size, the child copying each frame out.
//
// Two producers: a steady one that queues the next message while fewer than 4 wait (as the client queues its answers
// and notifications tick by tick), and a burst that queues all 100 before the first update, so that the sender holds
// 100 MB of messages at once. Goal, checked after the run on the steady producer (a missed one prints FAIL): at least
// 25 % of the reference; the burst is printed beside it.
//
// The machine is shared, so each round runs the reference and both producers one after the other, and the figures
// are the best round of each (every round is printed too, with the page faults of both processes). Every loop that made no progress yields its core, the
// reference's as the channel's, so that on two busy cores a spinning side does not keep its peer from running.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Kez_Plugin.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "bench_reporter.h"

namespace {

constexpr int MESSAGES = 100;
constexpr int64_t MESSAGE_BYTES = 1'000'000;
constexpr int64_t TOTAL_BYTES = MESSAGES * MESSAGE_BYTES;
constexpr size_t STEADY_WAITING = 4;
constexpr int ROUNDS = 9;
constexpr double GOAL_RATIO = 0.25;

std::string workspace() { return "/kez_plugin_bench_" + std::to_string(getpid()) + "/"; }

void quiet() {
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.logger_data = nullptr;
}

int64_t received_bytes = 0;
int received_messages = 0;

// The child: an editor's end that reads until every message has been dispatched.
[[noreturn]] void run_receiver(const std::string &path) {
    quiet();
    Kez_Plugin end;
    end.is_c_interface = true;
    end.c_notification_callback = [](Kez_Plugin_Notification *n) {
        received_bytes += n->workspace_info.branch_str.count + KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES;
        ++received_messages;
    };
    kez_plugin_init(end, path);
    while (received_messages < MESSAGES) {
        const int64_t read_cursor = end.shm_reader.read_cursor;
        kez_plugin_update(end);
        if (end.shm_reader.read_cursor == read_cursor) sched_yield();
    }
    kez_plugin_deinit(end);
    _exit(received_bytes == TOTAL_BYTES ? 0 : 1);
}

int64_t bytes_waiting(const Kez_Plugin &end) {
    int64_t bytes = 0;
    for (const Kez_Plugin_Owned_Data &entry : end.outgoing) bytes += entry.data.count - entry.data.cursor;
    return bytes;
}

struct Round {
    double seconds = -1;  // negative when the child failed
    long page_faults = 0;  // minor faults of both processes
};

long own_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Waits for the child; the round's time and faults.
Round finish_round(pid_t child, Clock::time_point start, long faults_before) {
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Round round;
    round.seconds = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(start) : -1;
    round.page_faults = own_page_faults() - faults_before + usage.ru_minflt;
    return round;
}

// Moves the 100 messages with at most `waiting` of them queued at a time.
Round run_channel(const Kez_Plugin_Notification &info, size_t waiting) {
    const std::string path = workspace();
    const long faults = own_page_faults();
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) run_receiver(path);
    Kez_Plugin end;
    kez_plugin_init(end, path);
    int queued = 0;
    while (queued < MESSAGES || !end.outgoing.empty()) {
        for (; queued < MESSAGES && end.outgoing.size() < waiting; ++queued) kez_plugin_send(end, info);
        const int64_t before = bytes_waiting(end);
        kez_plugin_update(end);
        if (bytes_waiting(end) == before) sched_yield();
    }
    const Round round = finish_round(child, start, faults);
    kez_plugin_deinit(end);
    shm_unlink(kez_plugin_channel_name(path, true).c_str());
    shm_unlink(kez_plugin_channel_name(path, false).c_str());
    return round;
}

// Copies the same bytes through one plain ring, in frames of the channel's largest piece.
Round run_ring() {
    const std::string name = "/kez_plugin_bench_ring_" + std::to_string(getpid());
    std::vector<uint8_t> source(size_t(KEZ_PLUGIN_MAX_PIECE_BYTES), 'r');
    const long faults = own_page_faults();
    const Clock::time_point start = Clock::now();
    Read_Channel reader;
    if (!reader_create_channel(name, KEZ_PLUGIN_CHANNEL_BYTES, reader)) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        std::vector<uint8_t> sink(static_cast<size_t>(MESSAGE_BYTES));
        int64_t got = 0;
        while (got < TOTAL_BYTES) {
            Read_Poll poll = reader_poll_for_message(reader);
            if (!poll.has_message) {
                sched_yield();
                continue;
            }
            const int64_t bytes = poll.message.user_read_bytes;
            std::memcpy(sink.data(), poll.message.user_read_pointer, size_t(bytes));
            got += bytes;
            reader_done_with_message(poll.message);
        }
        _exit(0);
    }
    Write_Channel writer;
    if (!writer_connect(name, writer)) std::abort();
    int64_t sent = 0;
    while (sent < TOTAL_BYTES) {
        const int64_t bytes = std::min<int64_t>(KEZ_PLUGIN_MAX_PIECE_BYTES, TOTAL_BYTES - sent);
        Write_Message message;
        if (!writer_reserve_message(writer, bytes, message)) {
            sched_yield();
            continue;
        }
        std::memcpy(message.user_write_pointer, source.data(), size_t(bytes));
        writer_commit_message(writer, message);
        sent += bytes;
    }
    const Round round = finish_round(child, start, faults);
    writer_disconnect(writer);
    reader_release_channel(reader);
    shm_unlink(name.c_str());
    return round;
}

struct Rounds {
    std::vector<Round> ring, steady, burst;
};
Rounds rounds;

double best(const std::vector<Round> &all) {
    double result = 0;
    for (const Round &round : all)
        if (round.seconds > 0 && (result == 0 || round.seconds < result)) result = round.seconds;
    return result;
}

void BM_PluginChannelBesideRing(benchmark::State &state) {
    quiet();
    const std::string text(size_t(MESSAGE_BYTES - KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES), 'p');
    Kez_Plugin_Notification info = kez_plugin_zeroed<Kez_Plugin_Notification>();
    info.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
    info.workspace_info.branch_str = kez_plugin_string(text);
    for (auto _ : state) {
        rounds.ring.push_back(run_ring());
        rounds.steady.push_back(run_channel(info, STEADY_WAITING));
        rounds.burst.push_back(run_channel(info, MESSAGES));
        if (rounds.ring.back().seconds < 0 || rounds.steady.back().seconds < 0 || rounds.burst.back().seconds < 0)
            state.SkipWithError("the receiver failed");
    }
    state.SetBytesProcessed(state.iterations() * TOTAL_BYTES * 3);
}
BENCHMARK(BM_PluginChannelBesideRing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ROUNDS);

double mb_per_second(double seconds) { return seconds > 0 ? TOTAL_BYTES / seconds / 1e6 : 0; }

} // namespace

int main(int argc, char **argv) {
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    if (rounds.ring.empty()) return 0;
    for (size_t i = 0; i < rounds.ring.size(); ++i)
        std::printf("round %zu: plain ring %.0f MB/s (%ld page faults), channel %.0f MB/s steady (%ld), %.0f MB/s "
                    "burst (%ld)\n",
                    i + 1, mb_per_second(rounds.ring[i].seconds), rounds.ring[i].page_faults,
                    mb_per_second(rounds.steady[i].seconds), rounds.steady[i].page_faults,
                    mb_per_second(rounds.burst[i].seconds), rounds.burst[i].page_faults);
    const double plain = mb_per_second(best(rounds.ring));
    const double steady = mb_per_second(best(rounds.steady));
    const double burst = mb_per_second(best(rounds.burst));
    const double ratio = plain > 0 ? steady / plain : 0;
    std::printf("plug-in channel, 100 MB in 1 MB messages between two processes, best of %zu rounds: %.0f MB/s with a "
                "steady producer (plain copy through one shared-memory ring: %.0f MB/s), %.0f %% of it (goal >= "
                "%.0f %%) %s; all 100 queued at once: %.0f MB/s, %.0f %%\n",
                rounds.ring.size(), steady, plain, ratio * 100, GOAL_RATIO * 100, verdict(ratio >= GOAL_RATIO), burst,
                plain > 0 ? burst / plain * 100 : 0);
    return 0;
}
