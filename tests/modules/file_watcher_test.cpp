// The file watcher on real inotify over real temporary folders, and its decoder fed exact records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "File_Watcher_Hotfix/File_Watcher.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using enum File_Change_Event;

// Every line logged and every failed assertion while it lives, with the runtime's flags of each line.
class Watcher_Log {
public:
    // scope_ is constructed before this body runs, so the hooks are set with the scope already in
    // place. As the last member declared, it is also destroyed before the two vectors that the
    // logger fills.
    Watcher_Log() {
        // The lambda captures nothing and finds its object through data. Each call appends to both
        // vectors, so lines[i] and flags[i] always describe the same message.
        context.logger = [](std::string_view message, void *data, Log_Info info) {
            auto *log = static_cast<Watcher_Log *>(data);
            log->lines.emplace_back(message);
            log->flags.push_back(info.common_flags);
        };
        // The logger keeps this object's address, so the log must stay where it was built while
        // the hook is set.
        context.logger_data = this;
        // The list is static and outlives any one log, so messages left by an earlier log are
        // dropped here.
        assertions().clear();
        context.assertion_failed = [](std::string_view, int, int, std::string_view message) {
            assertions().emplace_back(message);
            return false;
        };
    }
    // The same text may be logged more than once with different flags. The search goes on past a
    // match without the error flag, so one later error line is enough.
    bool has_error(std::string_view line) const {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == line && (flags[i] & LOG_FLAG_ERROR)) return true;
        return false;
    }
    bool has(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // The assertion hook receives no user pointer, unlike the logger, so its messages go to a list
    // shared by the whole process.
    static std::vector<std::string> &assertions() {
        static std::vector<std::string> messages;
        return messages;
    }

    std::vector<std::string> lines;
    std::vector<uint32_t> flags;

private:
    Context_Scope scope_;
};

// A copy of one delivered change. The defaulted equality lets whole vectors be compared, which
// checks paths, event bits, order and count in one step.
struct Seen {
    std::string path;
    File_Change_Event events;
    bool operator==(const Seen &) const = default;
};

// GoogleTest finds this by argument lookup and uses it in failure messages. The events appear as
// the number of their combined bits.
void PrintTo(const Seen &seen, std::ostream *out) {
    *out << "{" << seen.path << ", " << static_cast<uint64_t>(seen.events) << "}";
}

// The callback handed to init(), whose data is the address of the fixture's seen. The path is
// copied into a string, so a record does not depend on storage that belongs to the change.
void collect(File_Watcher &, const File_Change &change, void *data) {
    static_cast<std::vector<Seen> *>(data)->push_back({std::string(change.full_path), change.events});
}

// Writes without truncating, as an editor saving in place does.
void append_to(const std::string &path, std::string_view text) {
    // Without O_CREAT a missing file fails here, rather than being created and adding an ADDED bit
    // to what the caller expects.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
}

// Holds the test clock for the life of the object.
struct Clock_Guard {
    // Wall time stays at the present and monotonic time starts at the given seconds, to be moved
    // on by clock_advance(). The destructor releases the clock even when an assertion leaves the
    // test early.
    explicit Clock_Guard(double monotonic) { clock_set(timestamp_now(), monotonic); }
    ~Clock_Guard() { clock_release(); }
};

class File_Watcher_Test : public testing::Test {
protected:
    void SetUp() override {
        // The watched folder sits one level below the temporary one, so a test can rename it or
        // place files beside it that are outside the watched tree.
        root = dir.path() + "w";
        fs::create_directory(root);
    }

    // Watches `root` (recursively unless told otherwise) with every event kind.
    void start(float merge_window = 0, bool recursive = true, bool verbose = false) {
        // init() has to come first, because add_directories() fails on a watcher without it. A
        // failed ASSERT here leaves just this helper, and the calling test runs on.
        ASSERT_TRUE(init(watcher, collect, &seen, ALL_EVENTS, merge_window, recursive, verbose, 16384));
        std::string_view path = root;
        ASSERT_TRUE(add_directories(watcher, {&path, 1}));
    }

    // Polls until a call delivers nothing; the kernel queues an event before the call that caused it returns.
    void drain() {
        // A change still held by a merge window also gives changed == false, so this empties the
        // watcher only when the window is 0.
        while (process_changes(watcher).changed) {
        }
    }

    bool watches(const std::string &path) const {
        // The map is keyed by watch descriptor, so a path is found by scanning the values. The
        // comparison is textual: another spelling of the same folder does not match.
        return std::any_of(watcher.watch_paths.begin(), watcher.watch_paths.end(),
                           [&](const auto &entry) { return entry.second == path; });
    }

    Temp_Dir dir;
    std::string root;  // the watched folder, without a trailing "/"
    File_Watcher watcher;
    std::vector<Seen> seen;
};

TEST_F(File_Watcher_Test, WriteAndRenameGiveTheirChanges) {
    // Written before the watch exists, so the file's creation is not among the changes expected
    // below.
    write_file(root + "/f.txt", "1");
    start();

    append_to(root + "/f.txt", "2");
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/f.txt", MODIFIED}}), seen);

    seen.clear();
    // A rename within one watched folder gives two changes, one per path, with the old name first.
    // They are not merged, since merging goes by path.
    ASSERT_EQ(0, rename((root + "/f.txt").c_str(), (root + "/g.txt").c_str()));
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/f.txt", MOVED | MOVED_FROM}, {root + "/g.txt", MOVED | MOVED_TO}}), seen);
}

TEST_F(File_Watcher_Test, FolderTreeMadeBeforeTheFirstPollIsWatchedWhole) {
    start();
    fs::create_directories(root + "/a/b/c");
    write_file(root + "/a/b/c/early.txt", "x");
    drain();
    EXPECT_TRUE(watches(root + "/a"));
    EXPECT_TRUE(watches(root + "/a/b"));
    EXPECT_TRUE(watches(root + "/a/b/c"));
    // The watch on the root sees just "/a" being created; the deeper folders appeared before "/a"
    // had a watch of its own. They gain watches but no changes, so a receiver of this ADDED must
    // look inside the folder itself to find early.txt.
    EXPECT_EQ((std::vector<Seen>{{root + "/a", ADDED}}), seen);

    seen.clear();
    write_file(root + "/a/b/c/later.txt", "y");
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/a/b/c/later.txt", ADDED | MODIFIED}}), seen);

    // A link to a folder is reported but neither watched nor walked.
    seen.clear();
    fs::create_directory_symlink(root + "/a", root + "/link");
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/link", ADDED}}), seen);
    EXPECT_FALSE(watches(root + "/link"));
}

// An owner's own busy folder: nothing in it or below it is watched, now or when made later, so its writes neither
// cost a change each nor fill the kernel's queue; the rest of the tree is watched as always.
TEST_F(File_Watcher_Test, UnwatchedFolderAndEverythingBelowItGiveNoChanges) {
    fs::create_directories(root + "/own/sub");
    fs::create_directories(root + "/user");
    ASSERT_TRUE(init(watcher, collect, &seen, ALL_EVENTS, 0, true, false, 16384));
    // The exclusion must be in place before add_directories(), which walks the existing tree and
    // adds its watches during that call.
    watcher.unwatched_paths.push_back(root + "/own");
    std::string_view path = root;
    ASSERT_TRUE(add_directories(watcher, {&path, 1}));
    EXPECT_TRUE(watches(root));
    EXPECT_TRUE(watches(root + "/user"));
    EXPECT_FALSE(watches(root + "/own"));
    EXPECT_FALSE(watches(root + "/own/sub"));

    write_file(root + "/own/log.txt", "1");
    write_file(root + "/own/sub/chunk", "2");
    fs::create_directories(root + "/own/later/deeper");
    write_file(root + "/own/later/deeper/temp", "3");
    write_file(root + "/user/edit.txt", "4");
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/user/edit.txt", ADDED | MODIFIED}}), seen);
    EXPECT_FALSE(watches(root + "/own/later"));
    EXPECT_FALSE(watches(root + "/own/later/deeper"));
}

TEST_F(File_Watcher_Test, LinksOutOfTheTreeThereAtTheStartAreNotWatched) {
    fs::create_directories(dir.path() + "outside/sub");
    fs::create_directory_symlink(dir.path() + "outside", root + "/ext");
    // This link leads to the parent of the root, which contains the root again. Following it would
    // walk back into the same tree.
    fs::create_directory_symlink("..", root + "/up");
    start();
    EXPECT_EQ(watcher.watch_paths.size(), 1u);
    write_file(dir.path() + "outside/new.txt", "x");
    write_file(dir.path() + "outside/sub/new.txt", "x");
    drain();
    EXPECT_EQ((std::vector<Seen>{}), seen);
}

TEST_F(File_Watcher_Test, MergeWindowDeliversOnceAfterThePathIsQuiet) {
    Clock_Guard clock(100);
    write_file(root + "/busy.txt", "");
    start(0.5f);

    // The 20 writes span 2 s, four times the window. Each one restarts the quiet period of the
    // path, so the wait is back at 0.5 s on each poll and nothing is delivered.
    for (int i = 0; i < 20; i++) {
        append_to(root + "/busy.txt", "x");
        File_Watcher_Result result = process_changes(watcher);
        EXPECT_FALSE(result.changed);
        EXPECT_TRUE(result.needs_wait);
        EXPECT_NEAR(0.5, result.wait_seconds, 1e-4);
        clock_advance(0.1);
    }
    EXPECT_TRUE(seen.empty());

    // The last write was read 0.1 s ago: the wait falls towards 0, then the change arrives once.
    double quiet = 0.1, last_wait = 1;
    // Polls at 0.1, 0.2, 0.3 and 0.4 s of quiet should report about 0.4, 0.3, 0.2 and 0.1 s left,
    // with delivery at 0.5. The bound of 2 s ends the loop if the change never comes.
    while (seen.empty() && quiet < 2) {
        File_Watcher_Result result = process_changes(watcher);
        if (result.changed) break;
        EXPECT_TRUE(result.needs_wait);
        EXPECT_LT(result.wait_seconds, last_wait);
        last_wait = result.wait_seconds;
        clock_advance(0.1);
        quiet += 0.1;
    }
    // Repeated steps of 0.1 are inexact and can fall just short of 0.5, so delivery one step
    // later, at 0.6, is accepted too.
    EXPECT_NEAR(0.5, quiet, 0.11);
    EXPECT_EQ((std::vector<Seen>{{root + "/busy.txt", MODIFIED}}), seen);
    File_Watcher_Result after = process_changes(watcher);
    EXPECT_FALSE(after.changed);
    EXPECT_FALSE(after.needs_wait);
    EXPECT_EQ(1u, seen.size());
}

TEST_F(File_Watcher_Test, ChangesOfOneReadArriveInSwapRemoveOrder) {
    start();
    for (const char *name : {"/A", "/B", "/C"}) write_file(root + name, "1");
    File_Watcher_Result result = process_changes(watcher);
    EXPECT_TRUE(result.changed);
    EXPECT_FALSE(result.needs_wait);
    ASSERT_EQ(3u, seen.size());
    // The pending list starts as A, B, C. Delivering A moves the last entry into its place,
    // leaving C, B, so C goes out before B.
    EXPECT_EQ(root + "/A", seen[0].path);
    EXPECT_EQ(root + "/C", seen[1].path);
    EXPECT_EQ(root + "/B", seen[2].path);
    // The list emptied: its pool was released with it.
    EXPECT_TRUE(watcher.changes.empty());
    EXPECT_EQ(0u, watcher.changes.capacity());
}

TEST_F(File_Watcher_Test, WindowOfZeroDeliversAtOnceLateInTheProcessLife) {
    // 194 days after start: a time kept in a float would round up past now and hold the change back.
    Clock_Guard clock(16'777'219.0);
    // Above 2^24 = 16,777,216 neighbouring floats are 2 apart, so 16,777,219 would be stored as
    // 16,777,220. That is one second ahead of a clock that stands still here, and the change would
    // never fall due.
    start();
    write_file(root + "/f", "1");
    File_Watcher_Result result = process_changes(watcher);
    EXPECT_TRUE(result.changed);
    EXPECT_FALSE(result.needs_wait);
    EXPECT_EQ((std::vector<Seen>{{root + "/f", ADDED | MODIFIED}}), seen);
}

TEST_F(File_Watcher_Test, WatchedFolderMovedOrDeletedReportsUnderItsOwnPath) {
    start();
    std::string moved = dir.path() + "moved";
    // An inotify watch follows the folder rather than its name, so it survives this rename. The
    // parent is not watched, so the event comes from the folder's own watch, whose stored path is
    // still the old one.
    ASSERT_EQ(0, rename(root.c_str(), moved.c_str()));
    drain();
    EXPECT_EQ((std::vector<Seen>{{root, MOVED | MOVED_TO}}), seen);

    seen.clear();
    // The folder is deleted under its new name but reported under the path it was added with,
    // because the rename did not update the map.
    ASSERT_EQ(0, rmdir(moved.c_str()));
    drain();
    EXPECT_EQ((std::vector<Seen>{{root, REMOVED}}), seen);
}

TEST_F(File_Watcher_Test, SameFolderTwiceKeepsOneEntryAndAnotherPathReplacesIt) {
    Watcher_Log log;
    ASSERT_TRUE(init(watcher, collect, &seen, ALL_EVENTS, 0, false, true, 16384));
    std::string_view paths[] = {root, root};
    ASSERT_TRUE(add_directories(watcher, paths));
    ASSERT_EQ(1u, watcher.watch_paths.size());
    // The kernel returns the same descriptor when a folder that is already watched is added again.
    // The later additions therefore meet this entry instead of making a second one.
    const int32_t wd = watcher.watch_paths.begin()->first;
    EXPECT_EQ(root, watcher.watch_paths.begin()->second);

    // The trailing "/." names the same folder with different text, so the descriptor stays and its
    // stored path is replaced.
    std::string other = root + "/.";
    std::string_view other_path = other;
    ASSERT_TRUE(add_directories(watcher, {&other_path, 1}));
    ASSERT_EQ(1u, watcher.watch_paths.size());
    EXPECT_EQ(other, watcher.watch_paths.at(wd));

    const std::string id = std::to_string(wd);
    EXPECT_TRUE(log.has("Adding watch " + id + " for \"" + root + "\"")) << testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("Watch " + id + " for \"" + root + "\" already exists"));
    EXPECT_TRUE(log.has("Replacing path for watch " + id + ": \"" + root + "\" -> \"" + other + "\""));
    // Only the first path given is the root that an overflow is reported under.
    EXPECT_EQ((std::vector<std::string>{root, other}), watcher.root_paths);
}

TEST_F(File_Watcher_Test, EmptyReadLogsNothingAndStillDeliversDueChanges) {
    Clock_Guard clock(5);
    start(0.5f);
    write_file(root + "/f", "1");
    // This poll takes the event out of the kernel's queue and holds it for the window, so the poll
    // after the clock moves has nothing to read.
    EXPECT_TRUE(process_changes(watcher).needs_wait);
    EXPECT_TRUE(seen.empty());

    Watcher_Log log;
    clock_advance(0.6);
    File_Watcher_Result result = process_changes(watcher);
    EXPECT_TRUE(result.changed);
    EXPECT_FALSE(result.needs_wait);
    EXPECT_EQ((std::vector<Seen>{{root + "/f", ADDED | MODIFIED}}), seen);
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.lines);
}

TEST_F(File_Watcher_Test, QueueOverflowArrivesAsOneRescanOfTheRoot) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    int64_t limit = 0;
    ASSERT_TRUE(limit_file >> limit);
    if (limit > 200'000) GTEST_SKIP() << "max_queued_events is " << limit << ": too many files to create";

    start();
    // Drained before the flood so that the folder has its own watch; otherwise the files made in
    // it would raise no events.
    fs::create_directory(root + "/flood");
    drain();
    seen.clear();
    // One file more than the limit is made with no poll in between. Creating and closing a file
    // raises separate events, so the queue is certain to fill.
    for (int64_t i = 0; i <= limit; i++) {
        int fd = open((root + "/flood/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Made while events are being lost: only the rescan after the overflow can find it.
    fs::create_directory(root + "/late");

    drain();
    std::vector<Seen> rescans;
    // Changes that were queued before the overflow are delivered as usual, so the rescan is picked
    // out by its bit.
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(rescans),
                 [](const Seen &s) { return static_cast<uint64_t>(s.events & SCAN_CHILDREN) != 0; });
    EXPECT_EQ((std::vector<Seen>{{root, SCAN_CHILDREN}}), rescans);
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const Seen &s) { return s.path == root + "/late"; }));

    seen.clear();
    // The rescan gave no change for "/late" itself. A change from inside it proves that the rescan
    // did add a watch there.
    write_file(root + "/late/file", "1");
    drain();
    EXPECT_EQ((std::vector<Seen>{{root + "/late/file", ADDED | MODIFIED}}), seen);
}

// One inotify record; `len` defaults to the name's size rounded up to 16 bytes, NUL-padded.
void append_record(std::vector<uint8_t> &buffer, int32_t wd, uint32_t mask, std::string_view name, int64_t len = -1) {
    // Adding 16 before the division leaves room for at least one NUL: a name of 1 or 15 characters
    // gives 16 bytes, and one of 16 gives 32.
    if (len < 0) len = name.empty() ? 0 : static_cast<int64_t>((name.size() + 16) / 16 * 16);
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    header.len = static_cast<uint32_t>(len);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&header);
    buffer.insert(buffer.end(), bytes, bytes + sizeof header);
    std::string padded(name);
    // The header may claim far more bytes than are stored. "two" with a length of 4096 is followed
    // by 67 bytes, and the huge length by 65, so the record runs past the buffer without gigabytes
    // being allocated. A length of 3 for "abc" leaves no NUL.
    padded.resize(static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(name.size()) + 64)), '\0');
    buffer.insert(buffer.end(), padded.begin(), padded.end());
}

TEST_F(File_Watcher_Test, DecoderTakesExactRecordsAndStopsAtTruncatedOnes) {
    start(0, false);
    const int32_t wd = watcher.watch_paths.begin()->first;
    Watcher_Log log;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<Seen> expected;
        std::string error;
    };
    // Joins the parts in the order given; the comma fold calls each one on the same buffer.
    auto records = [](auto... parts) {
        std::vector<uint8_t> buffer;
        (parts(buffer), ...);
        return buffer;
    };
    // The name is taken as a std::string and captured by value, so the returned closure owns its
    // text until records() calls it.
    auto record = [](int32_t wd_, uint32_t mask, std::string name, int64_t len = -1) {
        return [=](std::vector<uint8_t> &buffer) { append_record(buffer, wd_, mask, name, len); };
    };
    auto raw = [](std::vector<uint8_t> bytes) {
        return [=](std::vector<uint8_t> &buffer) { buffer.insert(buffer.end(), bytes.begin(), bytes.end()); };
    };
    // Where a good record stands beside a bad one, its change must still arrive: an unknown
    // descriptor is skipped, while a truncated record ends decoding but keeps what came before.
    // For the huge length, 0xFFFFFFF0 plus the 16-byte header is 2^32, which would wrap to 0 in
    // 32-bit arithmetic and seem to fit.
    const Case cases[] = {
        {"create and write merge", records(record(wd, IN_CREATE, "a"), record(wd, IN_CLOSE_WRITE, "a")),
         {{root + "/a", ADDED | MODIFIED}}, ""},
        {"name without NUL", records(record(wd, IN_ATTRIB, "abc", 3)), {{root + "/abc", ATTRIBUTES_CHANGED}}, ""},
        {"event on the folder itself", records(record(wd, IN_DELETE_SELF, "")), {{root, REMOVED}}, ""},
        {"bits that add nothing", records(record(wd, IN_IGNORED | IN_OPEN, "x")), {}, ""},
        {"unknown descriptor dropped", records(record(wd + 1000, IN_CREATE, "lost"), record(wd, IN_CREATE, "kept")),
         {{root + "/kept", ADDED}}, "Could not assemble full name for \"lost\" from event " + std::to_string(wd + 1000)},
        {"overflow", records(record(-1, IN_Q_OVERFLOW, "")), {{root, SCAN_CHILDREN}}, ""},
        {"name past the end", records(record(wd, IN_CREATE, "one"), record(wd, IN_CREATE, "two", 4096)),
         {{root + "/one", ADDED}}, ""},
        {"header past the end", records(record(wd, IN_CREATE, "one"), raw({1, 0, 0, 0, 0, 1, 0})),
         {{root + "/one", ADDED}}, ""},
        {"huge length", records(record(wd, IN_CREATE, "x", 0xFFFFFFF0u)), {}, ""},
        {"empty", {}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        log.lines.clear();
        log.flags.clear();
        // The bytes go straight to the decoder, which queues changes without delivering them. With
        // a window of 0 the next call hands them to collect, and as the cases touch no files,
        // nothing real is mixed in.
        decode_inotify_events(watcher, c.bytes);
        process_changes(watcher);
        EXPECT_EQ(c.expected, seen);
        // A case without an error text demands an empty log, so stopping at a truncated record has
        // to be silent.
        if (!c.error.empty()) EXPECT_TRUE(log.has_error(c.error)) << testing::PrintToString(log.lines);
        else EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.lines);
    }
}

TEST_F(File_Watcher_Test, FailuresAndCallsBeforeInitAreReported) {
    Watcher_Log log;
    std::string_view path = root;
    EXPECT_FALSE(add_directories(watcher, {&path, 1}));
    File_Watcher_Result result = process_changes(watcher);
    EXPECT_FALSE(result.changed);
    // A reference to the shared list rather than a copy. Both calls above return normally after
    // their failed assertion, so one look finds both messages.
    const std::vector<std::string> &assertions = Watcher_Log::assertions();
    EXPECT_NE(assertions.end(), std::find(assertions.begin(), assertions.end(),
                                          "You must call init() on the File_Watcher before add_directories()!"));
    EXPECT_NE(assertions.end(), std::find(assertions.begin(), assertions.end(),
                                          "You must call init() on the File_Watcher before process_changes()!"));

    // The rejected calls leave the watcher usable: the same object can still be initialised.
    ASSERT_TRUE(init(watcher, collect, &seen, ALL_EVENTS, 0, true, false, 16384));
    std::string missing = root + "/missing";
    std::string_view missing_path = missing;
    EXPECT_FALSE(add_directories(watcher, {&missing_path, 1}));
    EXPECT_TRUE(log.has_error("Could not watch path \"" + missing + "\": " + std::to_string(ENOENT)));
    // An empty list of folders counts as success, unlike a list holding a missing one.
    EXPECT_TRUE(add_directories(watcher, {}));
}

} // namespace
