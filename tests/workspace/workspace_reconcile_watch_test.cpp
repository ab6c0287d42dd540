// The reconcile walk kept in step with the disk by the real file watcher: path updates for everyday changes, files
// changing at the exact moment a walk lists a folder, and a writer thread churning a sub-folder while walks run.
// After the watcher's changes are applied the tree must hold what a fresh walk of a new workspace record sees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "reconcile_fixture.h"
#include "test_support.h"

namespace {

using Event = File_Change_Event;
using Type = Kez_Reconcile_Type;

// Turns each change the watcher delivers into a reconcile path as the client's watcher callback does (a folder's
// path gets its "/", a folder event with MODIFIED alone is dropped, the root or lost events ask for a full walk) and
// applies them as one reconcile run does (shortest first, equal paths merged, paths below a queued folder dropped; a
// failed path restarts the run as a full walk).
class Watch_Adapter {
public:
    // The watcher hands this pointer back with each change, so an adapter must stay at its address
    // while it is in use. It also keeps a reference to the client, which has to outlive it.
    explicit Watch_Adapter(Kez_Client &client) : client_(client) {
        root_ = client.workspace.path;
        // Removes exactly one character, so the workspace path must end in "/"; without it the
        // last letter of the folder name would be lost and take() would not recognise the root.
        root_.pop_back();
        init(watcher_, &Watch_Adapter::on_change, this, Event::ALL_EVENTS, 0.0f, true, false, 16384);
        const std::string_view roots[] = {root_};
        add_directories(watcher_, roots);
    }

    // Delivers every change the kernel has queued so far (each file operation queues its events before it returns).
    void drain() {
        // Ends only after two quiet passes in a row. Passes that report change, quiet, change,
        // quiet, quiet set the counter to 0, 1, 0, 1, 2; a pass that asks to wait counts as not
        // quiet.
        for (int quiet = 0; quiet < 2;) {
            const File_Watcher_Result result = process_changes(watcher_);
            quiet = result.changed || result.needs_wait ? 0 : quiet + 1;
        }
    }

    struct Applied {
        // Counts the paths tried, including one that failed. It stays 0 when the watcher asked for
        // a full walk from the start.
        int paths = 0;
        int full_walks = 0;
        // Also true when no full walk ran. A failed path alone does not clear it, since the full
        // walk that follows makes up for it.
        bool full_walks_succeeded = true;
    };
    // Drains the watcher and applies what it delivered.
    Applied apply() {
        drain();
        Applied applied;
        // A full walk covers whatever single paths are queued, so they are thrown away with the
        // flag; left in place they would be applied again by the next call.
        if (full_) {
            full_ = false;
            pending_.clear();
            full_walk(applied);
            return applied;
        }
        // The merged list is a copy, so the queue can be emptied before the run and the next call
        // starts clean even if this run stops at a failed path.
        std::vector<Kez_Reconcile_Path> run_paths = merged_paths();
        pending_.clear();
        for (const Kez_Reconcile_Path &path : run_paths) {
            test_prepare_run(client_, Type::PATHS, run_paths);
            applied.paths++;
            // Paths after a failed one are not tried, the full walk takes their place. If the
            // second of three fails, paths is 2 and full_walks is 1.
            if (!kez_workspace_reconcile(client_.workspace, path)) {
                full_walk(applied);
                break;
            }
        }
        return applied;
    }

private:
    void full_walk(Applied &applied) {
        applied.full_walks++;
        if (!test_walk_full(client_)) applied.full_walks_succeeded = false;
    }

    // The watcher takes a plain function and a data pointer, so this static function turns the
    // pointer given to init() back into the adapter.
    static void on_change(File_Watcher &, const File_Change &change, void *data) {
        static_cast<Watch_Adapter *>(data)->take(change);
    }

    void take(const File_Change &change) {
        Kez_Workspace &workspace = client_.workspace;
        const std::string full_path(change.full_path);
        const Event events = change.events;
        // The root has to be caught before the path is cut below: without its "/" it is one
        // character shorter than the workspace path, and substr() throws when it starts past the
        // end.
        if (full_path == root_ || has_any(events, Event::SCAN_CHILDREN)) {
            full_ = true;
            return;
        }
        const std::string_view relative_path = std::string_view(full_path).substr(workspace.path.size());
        // The client's own folder never reaches the queue. Both tests are needed to match the
        // folder and its content but not a neighbour such as ".kezfoo".
        if (relative_path == ".kez" || relative_path.starts_with(".kez/")) return;
        bool is_folder = false;
        // What has gone from the disk cannot be asked for its type, so the record in the tree
        // decides, looked up as a file first and then with "/". Without a record the tree has
        // nothing to remove.
        if (has_any(events, Event::REMOVED | Event::MOVED_FROM)) {
            const Kez_Workspace_File *record = kez_workspace_get_with_full_path(workspace, full_path);
            if (!record) record = kez_workspace_get_with_full_path(workspace, full_path + "/");
            if (!record) return;
            is_folder = record->is_directory;
        } else {
            struct stat st {};
            // A path that vanished again before this call fails stat() and is queued as a file,
            // without "/". The mode is read only after a successful call.
            is_folder = ::stat(full_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        std::string path = full_path;
        if (is_folder) {
            // Only these three bits count. MODIFIED together with ADDED is kept, while MODIFIED
            // with a bit outside the mask is still dropped.
            if ((events & (Event::ADDED | Event::MODIFIED | Event::MOVED_TO)) == Event::MODIFIED) return;
            path += "/";
        }
        if (kez_workspace_get_ignore_full_path(workspace, path) == Kez_Ignore::IGNORED) return;
        pending_.push_back({path, events});
    }

    // Queued "/w/d/e/b", "/w/x" and "/w/d/e/" are first ordered by length to "/w/x", "/w/d/e/",
    // "/w/d/e/b"; then the last is dropped, as the update of its folder covers it.
    std::vector<Kez_Reconcile_Path> merged_paths() const {
        std::vector<Kez_Reconcile_Path> paths;
        for (const Kez_Reconcile_Path &path : pending_) {
            // Points at the first strictly longer path. Inserting there keeps the list sorted by
            // length, with paths of equal length in order of arrival.
            auto longer = std::find_if(paths.begin(), paths.end(),
                                       [&](const Kez_Reconcile_Path &p) { return p.full_path.size() > path.full_path.size(); });
            // Equal paths have equal length, so the search can stop at the first longer one;
            // getting that position back means the path is new.
            auto same = std::find_if(paths.begin(), longer, [&](const Kez_Reconcile_Path &p) { return p.full_path == path.full_path; });
            if (same != longer) same->events |= path.events;
            else paths.insert(longer, path);
        }
        // Written as i + 1 < size() because size() - 1 would wrap around on an empty list. The
        // size is read again each time, as the inner loop shrinks the list.
        for (size_t i = 0; i + 1 < paths.size(); i++) {
            // The closing "/" keeps a match on whole folder names: "/w/d/" covers "/w/d/a" but not
            // "/w/data".
            if (!paths[i].full_path.ends_with('/')) continue;
            for (size_t j = i + 1; j < paths.size();) {
                if (utf8_begins_with_nocase_unique(paths[j].full_path, paths[i].full_path)) {
                    // The sort makes the later path at least as long. At the same length it is the
                    // same folder, differing at most in case, so its events are kept; those of a
                    // longer path are dropped with it.
                    if (paths[j].full_path.size() == paths[i].full_path.size()) paths[i].events |= paths[j].events;
                    // Erasing moves the next path into position j, so j advances only when nothing
                    // was erased.
                    paths.erase(paths.begin() + static_cast<ptrdiff_t>(j));
                } else {
                    j++;
                }
            }
        }
        return paths;
    }

    Kez_Client &client_;
    std::string root_;  // without its "/", as the watcher reports it
    File_Watcher watcher_;
    std::vector<Kez_Reconcile_Path> pending_;
    // Stays set until the next apply(), however many single paths arrive after it.
    bool full_ = false;
};

class Reconcile_Watch_Test : public testing::Test {
public:
    void SetUp() override {
        ws_.create();
        client_ = ws_.open();
    }

    std::string path(std::string_view relative_path) const { return ws_.path(relative_path); }
    void write(std::string_view relative_path, std::string_view content) { test_write(path(relative_path), content); }

    // The tree against what a new workspace record's first walk of the same folder sees.
    void expect_matches_fresh_walk(const std::string &when) {
        EXPECT_EQ(test_check_tree(*client_), "") << when;
        std::unique_ptr<Kez_Client> fresh = ws_.open();
        // ASSERT leaves only this helper, not the calling test, so a failed fresh walk skips the
        // comparison and the test goes on.
        ASSERT_TRUE(test_walk_full(*fresh)) << when;
        const std::vector<Test_Tree_Row> expected = test_tree_rows(fresh->workspace);
        const std::vector<Test_Tree_Row> actual = test_tree_rows(client_->workspace);
        EXPECT_EQ(actual, expected) << when << "\nupdated:\n"
                                    << test_rows_text(actual) << "fresh walk:\n"
                                    << test_rows_text(expected);
    }

    Test_Cli_App app_;
    Temp_Dir dir_;
    // Built from dir_, which must therefore be declared before it. Members are destroyed in
    // reverse order, so the client goes first and the temporary folder after the workspace.
    Test_Reconcile_Workspace ws_{dir_.path() + "ws/"};
    Log_Capture log_;
    std::unique_ptr<Kez_Client> client_;
};

TEST_F(Reconcile_Watch_Test, EverydayChangesKeepTheTreeAsAFreshWalkSeesIt) {
    write("keep.txt", "keep");
    write("d/a.txt", "a");
    write("d/e/b.txt", "bb");
    write("x", "a file that becomes a folder");
    ASSERT_TRUE(test_walk_full(*client_));
    Watch_Adapter watch(*client_);
    // Changes delivered here are not discarded; they stay queued and are applied with the first
    // step.
    watch.drain();

    struct Step {
        const char *name;
        std::function<void()> change;
    };
    // The steps share one tree and build on each other: the delete needs new.txt from the first
    // step, and the folder move needs p from the mkdir step. Reordering them would leave some
    // without effect.
    const Step steps[] = {
        {"create files", [&] { write("new.txt", "new"); write("d/e/c.txt", "ccc"); }},
        {"edit a file", [&] { write("d/a.txt", "a longer content"); }},
        {"rename a file", [&] { std::rename(path("d/a.txt").c_str(), path("d/renamed.txt").c_str()); }},
        {"delete a file", [&] { ::unlink(path("new.txt").c_str()); }},
        {"mkdir -p with files",
         [&] {
             std::filesystem::create_directories(path("p/q/r"));
             write("p/q/r/deep.txt", "deep");
             write("p/top.txt", "top");
         }},
        {"remove a folder with content", [&] { std::filesystem::remove_all(path("d/e")); }},
        {"move a folder within the workspace", [&] { std::rename(path("p").c_str(), path("d/moved").c_str()); }},
        {"replace a file by a folder", [&] {
             ::unlink(path("x").c_str());
             ::mkdir(path("x").c_str(), 0755);
             // The tree still holds a file record "x" while the disk has a folder "x/". The update
             // has to swap one for the other and also find the file inside.
             write("x/inside.txt", "inside");
         }},
    };
    for (const Step &step : steps) {
        step.change();
        const Watch_Adapter::Applied applied = watch.apply();
        EXPECT_TRUE(applied.full_walks_succeeded) << step.name;
        // Shows that the change went through path updates. A full walk requested by the watcher
        // returns with paths at 0 and fails here.
        EXPECT_GT(applied.paths, 0) << step.name;
        expect_matches_fresh_walk(step.name);
    }
}

TEST_F(Reconcile_Watch_Test, ChangesAtTheMomentAFolderIsListed) {
    struct Case {
        const char *name;
        std::function<void(Reconcile_Watch_Test &)> change;
    };
    const Case cases[] = {
        {"delete a file", [](Reconcile_Watch_Test &t) { ::unlink(t.path("d/f1").c_str()); }},
        {"delete a sub-folder", [](Reconcile_Watch_Test &t) { std::filesystem::remove_all(t.path("d/sub")); }},
        {"replace a file by a folder",
         [](Reconcile_Watch_Test &t) {
             ::unlink(t.path("d/f2").c_str());
             ::mkdir(t.path("d/f2").c_str(), 0755);
             t.write("d/f2/inner", "inner");
         }},
        {"create a file", [](Reconcile_Watch_Test &t) { t.write("d/created", "created"); }},
        {"rename a file", [](Reconcile_Watch_Test &t) { std::rename(t.path("d/f3").c_str(), t.path("d/f3.moved").c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("d"));
        for (const char *f : {"d/f1", "d/f2", "d/f3", "d/sub/x", "d/keep"}) write(f, f);
        // Each case gets a new client, and the adapter is made after it because it refers to that
        // client and registers its folder.
        client_ = ws_.open();
        Watch_Adapter watch(*client_);
        watch.drain();
        bool changed = false;
        client_->workspace.ws_file_db.on_folder_listed = [&](std::string_view folder) {
            // The change is made once, at the first listing of d/. Later listings, such as those
            // in a repeated walk, see the disk as the change left it.
            if (changed || folder != path("d/")) return;
            changed = true;
            c.change(*this);
        };
        EXPECT_TRUE(test_walk_full(*client_));
        EXPECT_TRUE(changed);
        // Only the tree's inner consistency is checked at this point. It may still differ from the
        // disk until the watcher's changes are applied.
        EXPECT_EQ(test_check_tree(*client_), "");
        EXPECT_NE(kez_workspace_get_with_relative_path(client_->workspace, "d/keep"), nullptr);
        // The callback refers to locals of this iteration and has to be gone before they are; the
        // walks that follow run without it.
        client_->workspace.ws_file_db.on_folder_listed = nullptr;
        EXPECT_TRUE(watch.apply().full_walks_succeeded);
        expect_matches_fresh_walk(c.name);
    }
    // Counts over all cases: an entry that disappears or changes type between listing and reading
    // is no reason for a warning.
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::WARN), 0) << log_.text();
}

// A writer thread churns files and folders in one sub-folder of a 5,000-file workspace while the main thread walks
// the whole tree and applies the watcher's changes in turn.
TEST_F(Reconcile_Watch_Test, WalksStaySoundWhileAWriterChurnsAFolder) {
    for (int folder = 0; folder < 100; folder++)
        for (int file = 0; file < 50; file++)
            write(tprint("src/m%/f%.txt", folder, file), tprint("module % file %", folder, file));
    std::filesystem::create_directories(path("churn"));
    ASSERT_TRUE(test_walk_full(*client_));
    Watch_Adapter watch(*client_);
    watch.drain();

    // The writer does its operations in batches, each once the main thread has begun its next round, so that every
    // round's walk or update runs while a batch is being written.
    constexpr int OPERATIONS = 2'000;
    constexpr int BATCH = 40;
    std::atomic<bool> done{false};
    std::atomic<int> performed{0};
    std::atomic<int> rounds_begun{0};
    std::thread writer([&] {
        // A fixed seed repeats the sequence of choices from run to run; only the timing against
        // the main thread varies.
        std::mt19937 random(28);
        // The writer's own record of what is on disk, as relative paths with "/" after folders.
        // Each operation must update both lists, or later ones would pick paths that no longer
        // exist.
        std::vector<std::string> files, folders = {"churn/"};
        int next_name = 0;
        auto pick = [&](std::vector<std::string> &list) -> std::string & {
            // The list must not be empty, as size() - 1 would wrap around. "churn/" is never
            // removed from folders, and an empty file list forces a create before files are picked
            // from.
            return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
        };
        auto erase = [](std::vector<std::string> &list, const std::string &value) {
            list.erase(std::find(list.begin(), list.end(), value));
        };
        for (int op = 0; op < OPERATIONS; op++) {
            // Operations 0 to 39 wait for round 1, 40 to 79 for round 2, and the last batch for
            // round 50. wait() returns only once the value differs from the one just read, so a
            // round begun in between is not missed.
            for (int begun = rounds_begun.load(); begun <= op / BATCH; begun = rounds_begun.load())
                rounds_begun.wait(begun);
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            const std::string name = std::to_string(next_name++);
            if (kind <= 2 || files.empty()) {  // create a file
                const std::string file = pick(folders) + "f" + name;
                test_write(path(file), std::string(static_cast<size_t>(random() % 300), 'x'));
                files.push_back(file);
            } else if (kind == 3) {  // append to a file
                FILE *out = std::fopen(path(pick(files)).c_str(), "a");
                if (out) std::fputs("more", out), std::fclose(out);
            } else if (kind == 4) {  // rename a file within its folder
                // A reference, so that the assignment below renames the entry in the list as well.
                // With name 9, "churn/d3/f5" becomes "churn/d3/r9".
                std::string &file = pick(files);
                const std::string renamed = std::string(kez_path_get_directory_noalloc(file)) + "/r" + name;
                std::rename(path(file).c_str(), path(renamed).c_str());
                file = renamed;
            } else if (kind == 5) {  // delete a file
                // A copy, because erase() destroys the list's own string while the value is still
                // being compared.
                const std::string file = pick(files);
                ::unlink(path(file).c_str());
                erase(files, file);
            } else if (kind <= 7 || folders.size() < 3) {  // create a folder with content
                // Kinds 8 and 9 also land here while there are fewer than three folders, so that
                // there is something to rename or remove later.
                const std::string folder = pick(folders) + "d" + name + "/";
                std::filesystem::create_directories(path(folder));
                test_write(path(folder + "content"), "content");
                folders.push_back(folder);
                files.push_back(folder + "content");
            } else {  // rename or remove a folder with everything in it
                const std::string folder = pick(folders);
                if (folder == "churn/") continue;
                auto below = [&](std::vector<std::string> &list) {
                    // Matches are collected before erasing, since erasing inside the first loop
                    // would invalidate its iterator. The folder's own entry starts with itself and
                    // is taken too.
                    std::vector<std::string> taken;
                    for (const std::string &p : list)
                        if (p.starts_with(folder)) taken.push_back(p);
                    for (const std::string &p : taken) erase(list, p);
                    return taken;
                };
                std::vector<std::string> moved_files = below(files), moved_folders = below(folders);
                if (kind == 8) {
                    // The target lies directly in churn/, never inside the folder being moved,
                    // which rename() would reject. Moving "churn/d3/" as name 9 turns
                    // "churn/d3/content" into "churn/m9/content" and the folder's own entry into
                    // "churn/m9/".
                    const std::string renamed = "churn/m" + name + "/";
                    std::rename(path(folder).c_str(), path(renamed).c_str());
                    for (std::string &p : moved_files) files.push_back(renamed + p.substr(folder.size()));
                    for (std::string &p : moved_folders) folders.push_back(renamed + p.substr(folder.size()));
                } else {
                    std::filesystem::remove_all(path(folder));
                }
            }
            performed++;
        }
        done = true;
    });

    int full_walks = 0, updates = 0;
    for (int round = 0; !done; round++) {
        // Raised before the walk or update starts, which releases the next batch to run alongside
        // it.
        rounds_begun++;
        rounds_begun.notify_all();
        if (round % 2 == 0) {
            full_walks++;
            EXPECT_TRUE(test_walk_full(*client_)) << "round " << round;
        } else {
            const Watch_Adapter::Applied applied = watch.apply();
            updates += applied.paths;
            EXPECT_TRUE(applied.full_walks_succeeded) << "round " << round;
        }
        // While the writer runs, the disk can change between two walks, so a round checks only the
        // tree itself; the comparison with a fresh walk waits until the writer has been joined.
        const std::string problems = test_check_tree(*client_);
        EXPECT_EQ(problems, "") << "round " << round;
        if (!problems.empty()) break;
    }
    writer.join();
    EXPECT_GE(performed.load(), OPERATIONS - 100);  // folder picks of churn/ itself are skipped
    EXPECT_GT(full_walks, 0);
    // Picks up what was written after the last update round; without it the tree could lag behind
    // the final state of the disk.
    watch.apply();
    expect_matches_fresh_walk("after the writer stopped");
    std::printf("%d operations, %d full walks, %d path updates\n", performed.load(), full_walks, updates);
}

} // namespace
