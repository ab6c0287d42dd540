// Speed of the repository store: loading a project's cl.db of 1,000,000 entries (one 48 MB block) beside reading the
// same file whole into fresh memory, and asset-path look-ups in both directions over 100,000 paths.
//
// Goals, checked after the run (a missed one prints FAIL):
//   kez_project_load_cl_db takes at most 2.5 times as long as reading the file into fresh memory (on small virtual
//   machines the first touch of the memory dominates both);
//   a look-up of a path's id and of an id's path takes 1 us or less on average.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Project.h"
#include "Runtime/Context.h"

namespace {

constexpr uint32_t CL_ENTRY_COUNT = 1'000'000;
constexpr uint32_t ASSET_PATH_COUNT = 100'000;
constexpr double CL_DB_LOAD_GOAL_RATIO = 2.5;
constexpr double LOOK_UP_GOAL_NS = 1000;

using Clock = std::chrono::steady_clock;

// Mean seconds per iteration of each measured body, filled by the benchmarks and judged in main.
struct Figures {
    double read_whole_seconds = 0;
    double read_dv_seconds = 0;
    double load_cl_db_seconds = 0;
    double path_to_id_ns = 0;
    double id_to_path_ns = 0;
} figures;

// A temporary project folder holding a cl.db of CL_ENTRY_COUNT entries.
struct Cl_Db_Fixture {
    std::string folder;
    std::string path;

    Cl_Db_Fixture() {
        folder = (std::filesystem::temp_directory_path() / ("kez_repository_bench_" + std::to_string(getpid())))
                     .string() +
                 "/";
        std::filesystem::create_directories(folder);
        path = folder + "cl.db";
        Kez_Project project;
        project.path = folder;
        project.cl_db.cl_entries.resize(CL_ENTRY_COUNT);
        for (uint32_t i = 0; i < CL_ENTRY_COUNT; i++) {
            Kez_Changelist_Entry &e = project.cl_db.cl_entries[i];
            e.cl_id = i + 1;
            e.branch_id = 1 + i % 5;
            e.owner_id = 1 + i % 17;
            e.prev_committed_cl_id = i;
            e.commit_id = i + 1;
            e.project_prev_committed_cl_id = i;
            e.project_commit_id = i + 1;
        }
        project.cl_db.head_cl_id = CL_ENTRY_COUNT;
        project.cl_db.last_synced_cl_id = CL_ENTRY_COUNT;
        if (!kez_project_save_cl_db(project)) std::abort();
    }
    ~Cl_Db_Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Cl_Db_Fixture &cl_db_fixture() {
    static Cl_Db_Fixture fixture;
    return fixture;
}

// The reference: one read of the whole file into memory that was never touched before (a new mapping per run).
void BM_Read_Cl_Db_Whole(benchmark::State &state) {
    const std::string &path = cl_db_fixture().path;
    double total = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        ::fstat(fd, &st);
        const size_t size = static_cast<size_t>(st.st_size);
        std::unique_ptr<char[]> bytes(new char[size]);
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, bytes.get() + got, size - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(bytes.get());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        bytes.reset();
        state.ResumeTiming();
    }
    figures.read_whole_seconds = total / static_cast<double>(state.iterations());
}

// The storage layer's whole-file read alone (the first half of a load), to show where a load's time goes.
void BM_Read_Cl_Db_Storage_File(benchmark::State &state) {
    const std::string &path = cl_db_fixture().path;
    double total = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false);
        benchmark::DoNotOptimize(file.buffer.data());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        file = Dv_File{};
        state.ResumeTiming();
    }
    figures.read_dv_seconds = total / static_cast<double>(state.iterations());
}

void BM_Load_Cl_Db(benchmark::State &state) {
    const std::string &folder = cl_db_fixture().folder;
    double total = 0;
    for (auto _ : state) {
        auto project = std::make_unique<Kez_Project>();
        project->path = folder;
        Clock::time_point start = Clock::now();
        bool loaded = kez_project_load_cl_db(*project);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!loaded || project->cl_db.cl_entries.size() != CL_ENTRY_COUNT) state.SkipWithError("cl.db did not load");
        state.PauseTiming();
        project.reset();
        state.ResumeTiming();
    }
    figures.load_cl_db_seconds = total / static_cast<double>(state.iterations());
}

// A project of ASSET_PATH_COUNT asset paths: 1,000 folders of 99 files each, and every path in a shuffled order.
struct Asset_Path_Fixture {
    Kez_Project project;
    std::vector<std::string> paths;
    std::vector<uint32_t> ids;

    Asset_Path_Fixture() {
        for (uint32_t folder = 0; project.asset_path_db.last_asset_id < ASSET_PATH_COUNT; folder++) {
            for (uint32_t file = 0; file < 99 && project.asset_path_db.last_asset_id < ASSET_PATH_COUNT; file++) {
                std::string path = "content/folder_" + std::to_string(folder) + "/texture_" + std::to_string(file) +
                                   "_diffuse.png";
                kez_project_assign_asset_path(project, path);
            }
        }
        for (uint32_t id = 1; id <= project.asset_path_db.last_asset_id; id++) {
            ids.push_back(id);
            paths.emplace_back(kez_project_get_relative_path(project, id));
        }
        std::mt19937 rng(12345);
        std::shuffle(paths.begin(), paths.end(), rng);
        std::shuffle(ids.begin(), ids.end(), rng);
    }
};

Asset_Path_Fixture &asset_path_fixture() {
    static Asset_Path_Fixture fixture;
    return fixture;
}

// Runs `look_up` over every item per iteration and stores the mean nanoseconds per look-up in `figure`.
template <class Items, class Look_Up>
void time_look_ups(benchmark::State &state, const Items &items, Look_Up &&look_up, double &figure) {
    double total = 0;
    int64_t count = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        uint64_t sum = 0;
        for (const auto &item : items) sum += look_up(item);
        benchmark::DoNotOptimize(sum);
        total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        count += static_cast<int64_t>(items.size());
    }
    figure = total / static_cast<double>(count);
    state.SetItemsProcessed(count);
}

void BM_Asset_Path_To_Id(benchmark::State &state) {
    Asset_Path_Fixture &fixture = asset_path_fixture();
    time_look_ups(
        state, fixture.paths,
        [&](const std::string &path) { return kez_project_get_asset_id(fixture.project, path, true); },
        figures.path_to_id_ns);
}

void BM_Asset_Id_To_Path(benchmark::State &state) {
    Asset_Path_Fixture &fixture = asset_path_fixture();
    time_look_ups(
        state, fixture.ids, [&](uint32_t id) { return kez_project_get_relative_path(fixture.project, id).size(); },
        figures.id_to_path_ns);
}

BENCHMARK(BM_Read_Cl_Db_Whole)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Read_Cl_Db_Storage_File)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Load_Cl_Db)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Asset_Path_To_Id)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Asset_Id_To_Path)->Unit(benchmark::kMillisecond);

const char *verdict(bool met) { return met ? "OK" : "FAIL"; }

} // namespace

int main(int argc, char **argv) {
    static Kez_App bench_app;
    app = &bench_app;
    app->mode = Kez_Mode::SERVER;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (figures.read_whole_seconds > 0 && figures.load_cl_db_seconds > 0) {
        const double ratio = figures.load_cl_db_seconds / figures.read_whole_seconds;
        std::printf("cl.db of %u entries: kez_project_load_cl_db %.2f ms, reading the file whole %.2f ms, ratio %.2f "
                    "(goal <= %.1f) %s\n",
                    CL_ENTRY_COUNT, figures.load_cl_db_seconds * 1e3, figures.read_whole_seconds * 1e3, ratio,
                    CL_DB_LOAD_GOAL_RATIO, verdict(ratio <= CL_DB_LOAD_GOAL_RATIO));
        if (figures.read_dv_seconds > 0) {
            std::printf("  of which kez_read_dv's whole-file read: %.2f ms (%.2f times the plain read)\n",
                        figures.read_dv_seconds * 1e3, figures.read_dv_seconds / figures.read_whole_seconds);
        }
    }
    if (figures.path_to_id_ns > 0) {
        std::printf("asset path -> id over %u paths: %.1f ns per look-up (goal <= %.0f ns) %s\n", ASSET_PATH_COUNT,
                    figures.path_to_id_ns, LOOK_UP_GOAL_NS, verdict(figures.path_to_id_ns <= LOOK_UP_GOAL_NS));
    }
    if (figures.id_to_path_ns > 0) {
        std::printf("asset id -> path over %u paths: %.1f ns per look-up (goal <= %.0f ns) %s\n", ASSET_PATH_COUNT,
                    figures.id_to_path_ns, LOOK_UP_GOAL_NS, verdict(figures.id_to_path_ns <= LOOK_UP_GOAL_NS));
    }
    return 0;
}
