// What one journal transaction saves over separate writes on a real disk: 2,000 storage files of about 1 KB, each
// in a folder of its own (a project sync's changelist files), written in one transaction, their temporary files
// forced to the device as one batch at the commit, beside the same files written outside any transaction, each forced
// on its own. The files go to a folder under the working directory (not the temporary folder, which may be memory):
// run it from a folder on the disk that matters. The summary prints both rates and their ratio.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "bench_reporter.h"

namespace {

constexpr int FILES = 2'000;

std::string bench_folder(const char *kind) {
    return (std::filesystem::current_path() / ("kez_journal_bench_" + std::to_string(getpid()) + "_" + kind))
               .string() +
           "/";
}

void quiet() {
    context.logger = [](std::string_view, void *, Log_Info) {};
    context.logger_data = nullptr;
}

void write_files(const std::string &folder, int round) {
    for (int i = 0; i < FILES; i++) {
        String_Builder sb;
        sb.append("cl\n id = " + std::to_string(i) + "\n round = " + std::to_string(round) + "\n" +
                  std::string(1'000, 'c') + "\n");
        // A folder of its own for each file, as a changelist has.
        const std::string cl_folder = folder + std::to_string(i) + "/";
        std::filesystem::create_directory(cl_folder);
        if (!kez_write_dv(cl_folder + "cl", sb)) std::abort();
    }
}

// `in_transaction`: all files in one transaction; otherwise each written on its own (one fsync per file).
void run(benchmark::State &state, bool in_transaction) {
    quiet();
    const std::string folder = bench_folder(in_transaction ? "batch" : "single");
    std::filesystem::create_directories(folder);
    Journal journal;
    if (!journal_load(journal, folder, KEZ_DATA_VERSION).success) std::abort();
    context.journal = &journal;
    int round = 0;
    for (auto _ : state) {
        if (in_transaction) journal_push(journal, JOURNAL_TRANSACTION_PROJECT_SYNC);
        write_files(folder, ++round);
        if (in_transaction && !journal_pop(journal, false)) std::abort();
    }
    context.journal = nullptr;
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(state.iterations() * FILES);  // one "byte" per file: the reporter records the rate
}

void BM_OneTransaction(benchmark::State &state) { run(state, true); }
void BM_EachFileAlone(benchmark::State &state) { run(state, false); }
BENCHMARK(BM_OneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EachFileAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    const double batch = reporter.bytes_per_second["BM_OneTransaction"];
    const double single = reporter.bytes_per_second["BM_EachFileAlone"];
    if (batch > 0 && single > 0) {
        std::printf("%d storage files in one journal transaction: %.0f files/s; each written alone: %.0f files/s; "
                    "%.1f times as fast\n",
                    FILES, batch, single, batch / single);
    }
    return 0;
}
