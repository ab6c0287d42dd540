// Speed of a get's copy phase: a 200 MiB revision of mixed content (half text-like, half random, in assets from 0 B
// to 16 MiB) written from the local store into an empty workspace by kez_client_get_copy at the normal tick rate (a
// slice per tick of 1/60 s, the rest of the tick slept), beside the content store's own extraction of the same
// revision (kez_copy_from_manifest_to_path, asset by asset) in the same run. Goal: the copy reaches at least 80 % of
// the extraction's rate.
//
// Files are written on a memory file system (/dev/shm when there is one), so that the figures are the copy's and not
// the disk's. Run it pinned to one core (taskset -c 3). After the benchmark table a summary prints the ratio, and FAIL
// when it misses its goal.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "content_store_fixture.h"
#include "Kez_Client.h"
#include "Kez_Extraction.h"
#include "Kez_File_System.h"
#include "Runtime/Context.h"
#include "bench_reporter.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t MB = 1024 * 1024;
constexpr int64_t CONTENT_PER_KIND = 100 * MB;
constexpr double TICK_SECONDS = 1.0 / 60;

struct Revision {
    Kez_App the_app;
    Kez_Client client;
    std::string folder;
    uint32_t cl_id = 0;
    std::vector<std::string> paths;
    std::vector<uint32_t> asset_ids;
    int64_t total = 0;
};

// Sizes spread evenly over their logarithm from 1 KiB to 16 MiB, with empty and block-edge assets among them;
// text-like and random assets alternate until each kind has CONTENT_PER_KIND bytes.
Revision &revision() {
    static Revision *made = [] {
        auto *r = new Revision;
        app = &r->the_app;
        app->mode = Kez_Mode::CLI;
        context.logger = [](std::string_view, void *, Log_Info) {};
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "kez_client_copy_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        r->folder = pattern + "/";
        std::atexit([] { fs::remove_all(revision().folder); });
        Kez_Workspace &workspace = r->client.workspace;
        workspace.path = r->folder + "workspace/";
        workspace.project_id = 1;
        workspace.branch_id = 1;
        kez_workspace_build_derived_paths(workspace);
        Kez_Project *project = test_create_project(r->client.project_db, workspace.path + ".kez/", 1, "bench");
        Kez_Branch *branch = test_create_branch(*project, "main", 0);

        std::mt19937_64 random(36);
        const int64_t edges[] = {0, 1, 65'535, 65'536, 65'537, 262'144};
        int64_t kind_total[2] = {0, 0};
        std::vector<Test_Content_File> files;
        for (int64_t i = 0; kind_total[0] < CONTENT_PER_KIND || kind_total[1] < CONTENT_PER_KIND; i++) {
            const int kind = kind_total[0] <= kind_total[1] ? 0 : 1;
            const double log_size = 10.0 + 14.0 * static_cast<double>(random() % 10000) / 10000.0;
            const int64_t size =
                i < static_cast<int64_t>(std::size(edges)) ? edges[i] : static_cast<int64_t>(std::exp2(log_size));
            Test_Content_File file;
            file.path = "assets/" + std::to_string(i % 16) + "/asset_" + std::to_string(i) + ".bin";
            file.content = kind == 0 ? test_text_content(size, random()) : test_random_content(size, random());
            kind_total[kind] += size;
            r->total += size;
            files.push_back(std::move(file));
        }
        r->cl_id = test_commit_content(*project, *branch, files);
        if (r->cl_id == 0) std::abort();
        for (const Test_Content_File &file : files) {
            r->paths.push_back(file.path);
            r->asset_ids.push_back(kez_project_get_asset_id(*project, file.path, true));
        }
        workspace.current_cl_id = r->cl_id;
        return r;
    }();
    return *made;
}

void empty_workspace(Revision &r) {
    for (const fs::directory_entry &entry : fs::directory_iterator(r.client.workspace.path))
        if (entry.path().filename() != ".kez") fs::remove_all(entry.path());
}

void sleep_until(double monotonic) {
    if (const double left = monotonic - monotonic_seconds(); left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

void BM_Get_Copy(benchmark::State &state) {
    Revision &r = revision();
    Kez_Client &client = r.client;
    for (auto _ : state) {
        state.PauseTiming();
        empty_workspace(r);
        Kez_Changelist_Get &get = client.connection.get_in_progress;
        get = Kez_Changelist_Get();
        get.type = Kez_Changelist_Get_Type::GET_ASSETS;
        get.state = Kez_Changelist_Get_State::COPYING;
        get.shelf_id = {r.cl_id, 1};
        get.start_time = monotonic_seconds();
        for (uint32_t asset_id : r.asset_ids)
            get.assets.push_back({Kez_Get_Asset_Action::COPY, {r.cl_id, 1, asset_id}});
        // Assets without content are created, as the planning makes them.
        Kez_Project &project = client.project_db.projects[0];
        for (Kez_Get_Asset &step : get.assets)
            if (!kez_project_get_manifest_entry(project, step.shelve_asset))
                step.action = Kez_Get_Asset_Action::CREATE;
        client.state = Kez_Client_State::GETTING;
        state.ResumeTiming();
        while (client.state == Kez_Client_State::GETTING) {
            app->frame_end_time = monotonic_seconds() + TICK_SECONDS;
            kez_client_get_copy(client);
            sleep_until(app->frame_end_time);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.total);
}

void BM_Extraction(benchmark::State &state) {
    Revision &r = revision();
    for (auto _ : state) {
        state.PauseTiming();
        empty_workspace(r);
        state.ResumeTiming();
        for (size_t i = 0; i < r.asset_ids.size(); i++) {
            const std::string target = r.client.workspace.path + r.paths[i];
            kez_create_directory_recursive(std::string(fs::path(target).parent_path().string()) + "/");
            if (!kez_copy_from_manifest_to_path(r.client, r.asset_ids[i], {r.cl_id, 1}, target)) std::abort();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.total);
}

BENCHMARK(BM_Get_Copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Extraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    Revision &r = revision();
    std::printf("content: %zu assets, %.1f MiB (half text-like, half random); files in %s\n", r.asset_ids.size(),
                static_cast<double>(r.total) / MB, r.folder.c_str());
    Recording_Reporter reporter;
    if (!run_benchmarks(argc, argv, reporter)) return 1;
    const auto copy = reporter.bytes_per_second.find("BM_Get_Copy");
    const auto extraction = reporter.bytes_per_second.find("BM_Extraction");
    if (copy == reporter.bytes_per_second.end() || extraction == reporter.bytes_per_second.end()) return 0;
    const double ratio = 100.0 * copy->second / extraction->second;
    std::printf("\ncopy     %9.1f MB/s  extraction %9.1f MB/s  ratio %5.1f %%  goal >= 80 %%  %s\n",
                copy->second / 1e6, extraction->second / 1e6, ratio, verdict(ratio >= 80));
    return 0;
}
