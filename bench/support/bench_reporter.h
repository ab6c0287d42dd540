// The console reporter of the benchmark programs, which also keeps each benchmark's speed so that the program can
// print its summary (each figure beside its reference, and FAIL for a missed goal) after the usual table.
#pragma once

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class Recording_Reporter : public benchmark::ConsoleReporter {
public:
    Recording_Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> bytes_per_second;  // by benchmark function name

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) bytes_per_second[run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the benchmarks the command line selects (all by default) through `reporter`; false when an argument is not
// one of the benchmark library's.
inline bool run_benchmarks(int &argc, char **argv, Recording_Reporter &reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

inline const char *verdict(bool met) { return met ? "OK" : "FAIL"; }

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
