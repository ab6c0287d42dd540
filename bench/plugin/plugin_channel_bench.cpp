// One-way throughput of the editor plug-in channel between two processes: 100 messages of 1,000,000 bytes (a
// WORKSPACE_INFO each, read and dispatched by the receiving end) from the client's end in this process to an editor's
// end in a child, pieces of at most 65,231 bytes, every piece that fits per update. Reference, in the same
// run: the same 100 MB copied through one shared-memory ring of the same size in frames of the same size, the child
// copying each frame out. Goal, checked after the run (a missed one prints FAIL): at least 25 % of the reference.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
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
    while (received_messages < MESSAGES) kez_plugin_update(end);
    kez_plugin_deinit(end);
    _exit(received_bytes == MESSAGES * MESSAGE_BYTES ? 0 : 1);
}

void BM_PluginChannel(benchmark::State &state) {
    quiet();
    const std::string path = workspace();
    const std::string text(size_t(MESSAGE_BYTES - KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES), 'p');
    Kez_Plugin_Notification info = kez_plugin_zeroed<Kez_Plugin_Notification>();
    info.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
    info.workspace_info.branch_str = kez_plugin_string(text);
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) run_receiver(path);
        Kez_Plugin end;
        kez_plugin_init(end, path);
        for (int i = 0; i < MESSAGES; ++i) kez_plugin_send(end, info);
        while (!end.outgoing.empty()) kez_plugin_update(end);
        int status = 0;
        waitpid(child, &status, 0);
        kez_plugin_deinit(end);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the receiver failed");
    }
    state.SetBytesProcessed(state.iterations() * MESSAGES * MESSAGE_BYTES);
    shm_unlink(kez_plugin_channel_name(path, true).c_str());
    shm_unlink(kez_plugin_channel_name(path, false).c_str());
}
BENCHMARK(BM_PluginChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainRing(benchmark::State &state) {
    quiet();
    const std::string name = "/kez_plugin_bench_ring_" + std::to_string(getpid());
    const int64_t total = MESSAGES * MESSAGE_BYTES;
    std::vector<uint8_t> source(size_t(KEZ_PLUGIN_MAX_PIECE_BYTES), 'r');
    for (auto _ : state) {
        Read_Channel reader;
        if (!reader_create_channel(name, KEZ_PLUGIN_CHANNEL_BYTES, reader)) std::abort();
        const pid_t child = fork();
        if (child == 0) {
            std::vector<uint8_t> sink(static_cast<size_t>(MESSAGE_BYTES));
            int64_t got = 0;
            while (got < total) {
                Read_Poll poll = reader_poll_for_message(reader);
                if (!poll.has_message) continue;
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
        while (sent < total) {
            const int64_t bytes = std::min<int64_t>(KEZ_PLUGIN_MAX_PIECE_BYTES, total - sent);
            Write_Message message;
            if (!writer_reserve_message(writer, bytes, message)) continue;
            std::memcpy(message.user_write_pointer, source.data(), size_t(bytes));
            writer_commit_message(writer, message);
            sent += bytes;
        }
        int status = 0;
        waitpid(child, &status, 0);
        writer_disconnect(writer);
        reader_release_channel(reader);
    }
    state.SetBytesProcessed(state.iterations() * total);
    shm_unlink(name.c_str());
}
BENCHMARK(BM_PlainRing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv) {
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    const double channel = reporter.bytes_per_second["BM_PluginChannel"];
    const double plain = reporter.bytes_per_second["BM_PlainRing"];
    const double ratio = plain > 0 ? channel / plain : 0;
    std::printf("plug-in channel, 100 MB in 1 MB messages between two processes: %.0f MB/s (plain copy through one "
                "shared-memory ring: %.0f MB/s), %.0f %% of it (goal >= %.0f %%) %s\n",
                channel / 1e6, plain / 1e6, ratio * 100, GOAL_RATIO * 100, verdict(ratio >= GOAL_RATIO));
    return 0;
}
