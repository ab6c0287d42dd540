// The utilities of the exported C interface, the exported symbol table, and the C header under a C11 compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "Kez_Plugin.h"
#include "Kez_Plugin_C.h"
#include "test_support.h"

#include <sys/mman.h>

namespace {

// Tests the plugin's C interface from the host's side: the host functions below stand in for an
// embedding program, and each fixture test gets a freshly initialised end that is torn down
// afterwards. Messages sent to the host logger collect in this vector, which is shared by all
// tests in the process, so a test that reads it clears it first. The last two tests leave the
// fixture aside and run nm on the built library and a C compiler on the public header.
std::vector<std::pair<Kez_Plugin_Log_Level, std::string>> logged;
// malloc may return null for a size of 0, which would look like a failed allocation, so at least
// one byte is requested.
void *host_alloc(int64_t size) { return std::malloc(size_t(size > 0 ? size : 1)); }
void host_free(void *memory) { std::free(memory); }
// The unnamed last argument is not needed, as realloc keeps track of the old block's size itself.
void *host_realloc(void *memory, int64_t size, int64_t) { return std::realloc(memory, size_t(size)); }
// The message arrives as pointer and count, so it is copied by length and does not rely on a
// terminating zero.
void host_logger(Kez_Plugin_String message, Kez_Plugin_Log_Level level) {
    logged.emplace_back(level, std::string(message.data, size_t(message.count)));
}

// Makes an owned copy, so a comparison does not depend on how long the plugin's scratch memory
// lives.
std::string view(Kez_Plugin_String s) { return std::string(kez_plugin_view(s)); }

class Plugin_C_Interface_Test : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a channel,
        // since the channel name is derived from this path.
        workspace_ = "/ws_plugin_c_test_" + std::to_string(getpid()) + "/";
        end_ = kez_plugin_c_init(workspace_.c_str(), nullptr, host_alloc, host_free, host_realloc, host_logger,
                                 nullptr, nullptr);
        ASSERT_NE(nullptr, end_);
    }
    void TearDown() override {
        kez_plugin_c_deinit(end_);
        // A shared memory name outlives the process until it is unlinked, so it is removed
        // explicitly once the end is shut down.
        shm_unlink(kez_plugin_channel_name(workspace_, true).c_str());
    }
    std::string workspace_;
    // Created in SetUp and released in TearDown. Tests may change its fields directly to set up a
    // state without a connection.
    Kez_Plugin *end_ = nullptr;
};

// The path is built from the workspace, project and branch set here, then the bare file name with
// the tag placed before its last extension. "hero.tar.gz" thus becomes "hero.tar", the tag and
// ".gz"; the file's own folder is dropped.
TEST_F(Plugin_C_Interface_Test, TempFilePathOfAFileGet) {
    end_->workspace_path = "/ws/";
    end_->workspace_info.project_id = 1;
    end_->workspace_info.branch_id = 2;
    const struct {
        const char *relative_path;
        const char *expected;
    } cases[] = {
        {"Content/hero.png", "/ws/.kez/1/2/temp/hero_[remote][12_3][45].png"},
        {"Content/hero", "/ws/.kez/1/2/temp/hero_[remote][12_3][45]"},
        {"hero.tar.gz", "/ws/.kez/1/2/temp/hero.tar_[remote][12_3][45].gz"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, view(kez_plugin_c_get_temp_file_absolute_path_talloc(
                                  end_, kez_plugin_string(c.relative_path), 12, 3, 45)));
    // The override replaces the whole folder part, project and branch included, while the file
    // name is built as before.
    end_->temp_path_override = "/over/";
    EXPECT_EQ("/over/hero_[remote][12_3][45].png",
              view(kez_plugin_c_get_temp_file_absolute_path_talloc(end_, kez_plugin_string("Content/hero.png"), 12, 3,
                                                                   45)));
}

TEST_F(Plugin_C_Interface_Test, StringsAndArrays) {
    // Only a carriage return directly before a newline is removed; the lone one between b and c
    // stays.
    EXPECT_EQ("a\nb\rc\n", view(kez_plugin_c_string_talloc(end_, "a\r\nb\rc\r\n")));
    EXPECT_EQ(0, kez_plugin_c_string_talloc(end_, nullptr).count);

    Kez_Plugin_Array_String empty = kez_plugin_c_array_string_talloc(end_, 0);
    EXPECT_EQ(nullptr, empty.data);
    Kez_Plugin_Array_String array = kez_plugin_c_array_string_talloc(end_, 2);
    ASSERT_EQ(2, array.count);
    // Indexes start at 0, so 1 is the last slot of this array and 2, its count, is already out of
    // range.
    kez_plugin_c_array_string_set(&array, 1, kez_plugin_string("one"));
    kez_plugin_c_array_string_set(&array, 2, kez_plugin_string("out"));   // ignored
    kez_plugin_c_array_string_set(&array, -1, kez_plugin_string("out"));  // ignored
    EXPECT_EQ("one", view(kez_plugin_c_array_string_get(&array, 1)));
    // Reading out of range gives an empty string instead of touching memory, for negative indexes
    // as well.
    for (int64_t index : {-1, 2, 100}) EXPECT_EQ(0, kez_plugin_c_array_string_get(&array, index).count);
    // Scratch beyond the first 16 KiB area comes from overflow pages, all freed at the next update.
    kez_plugin_c_array_string_talloc(end_, 4096);
    // The 4096 strings take well over 16 KiB, since their pointers alone need 32 KiB at 8 bytes
    // each. One overflow page holds the whole request.
    EXPECT_EQ(1, end_->temp.overflow_pages());
    kez_plugin_c_update(end_);
    EXPECT_EQ(0, end_->temp.overflow_pages());
}

TEST_F(Plugin_C_Interface_Test, CalendarAndSplit) {
    // Zero is not the Unix epoch here: times count from 20:17:39 on 20 July 1969.
    const Kez_Plugin_Calendar c = kez_plugin_c_time_to_calendar(end_, {0, 0});
    EXPECT_EQ(1969, c.year);
    EXPECT_EQ(7, c.month);
    EXPECT_EQ(20, c.day);
    EXPECT_EQ(20, c.hour);
    EXPECT_EQ(17, c.minute);
    EXPECT_EQ(39, c.second);
    EXPECT_EQ(0, c.millisecond);

    // The cut falls after the last slash of either kind, ignoring one at the very end, so "a/b/"
    // splits into "a/" and "b/". Folder and name joined together always give the input back.
    const struct {
        const char *path, *folder, *name;
    } cases[] = {
        {"a/b/c.png", "a/b/", "c.png"}, {"a\\b", "a\\", "b"}, {"a/b/", "a/", "b/"}, {"plain", "", "plain"},
        {"", "", ""},                   {"/", "", "/"},
    };
    for (const auto &c : cases) {
        const Kez_Plugin_Split split = kez_plugin_split_noalloc(c.path);
        EXPECT_EQ(c.folder, split.folder) << c.path;
        EXPECT_EQ(c.name, split.name) << c.path;
    }
}

TEST_F(Plugin_C_Interface_Test, LoggerMapsFlagsToLevels) {
    logged.clear();
    // The lowest bit wins: 1 | 2 is still an error. Bits 4 and 8 both map to DEBUG, and no bits at
    // all mean INFO.
    const struct {
        uint32_t flags;
        Kez_Plugin_Log_Level level;
    } cases[] = {{1, Kez_Plugin_Log_Level::ERROR},
                 {1 | 2, Kez_Plugin_Log_Level::ERROR},
                 {2, Kez_Plugin_Log_Level::WARN},
                 {4, Kez_Plugin_Log_Level::DEBUG},
                 {8, Kez_Plugin_Log_Level::DEBUG},
                 {0, Kez_Plugin_Log_Level::INFO}};
    for (const auto &c : cases) kez_plugin_c_logger_wrapper_proc(end_, kez_plugin_string("m"), c.flags);
    // Has to stop the test on a mismatch, because the loop below uses the index of logged to read
    // cases.
    ASSERT_EQ(std::size(cases), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(cases[i].level, logged[i].first) << i;
    EXPECT_EQ(nullptr, kez_plugin_c_allocator_proc(end_, 7, 16, nullptr, 0));
    // A null end is an accepted argument and counts as not connected.
    EXPECT_FALSE(kez_plugin_c_is_connected(nullptr));
}

TEST(Plugin_C_Library, ExportsExactlyTheInterface) {
    // -D lists the dynamic symbols, which are what a host can link against, and --defined-only
    // leaves out those the library merely imports.
    const Run_Result nm = run_program("/usr/bin/nm", {"-D", "--defined-only", std::string(KEZ_TOOLS_DIR) + "/libkez_plugin.so"});
    ASSERT_EQ(0, nm.exit_status) << nm.errors;
    std::vector<std::string> names;
    std::istringstream lines(nm.output);
    // The symbol name is whatever follows the last space on an nm line, after the address and the
    // type letter.
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
    std::sort(names.begin(), names.end());
    // Must stay in the byte order that std::sort gives, as the two lists are compared element by
    // element. An extra export fails the test just as a missing one does.
    std::vector<std::string> expected = {
        "kez_plugin_c_allocator_proc", "kez_plugin_c_array_string_get", "kez_plugin_c_array_string_set",
        "kez_plugin_c_array_string_talloc", "kez_plugin_c_deinit", "kez_plugin_c_get_temp_file_absolute_path_talloc",
        "kez_plugin_c_init", "kez_plugin_c_is_connected", "kez_plugin_c_logger_wrapper_proc",
        "kez_plugin_c_notification_dismiss", "kez_plugin_c_request_file_commit", "kez_plugin_c_request_file_get",
        "kez_plugin_c_request_file_history", "kez_plugin_c_request_file_lock", "kez_plugin_c_request_file_resolve",
        "kez_plugin_c_request_file_revert", "kez_plugin_c_request_file_state", "kez_plugin_c_request_file_unlock",
        "kez_plugin_c_request_get_cl", "kez_plugin_c_request_lock_give", "kez_plugin_c_request_lock_ownership",
        "kez_plugin_c_request_ping", "kez_plugin_c_request_ws_cl_commit", "kez_plugin_c_request_ws_cl_create",
        "kez_plugin_c_request_ws_cl_delete", "kez_plugin_c_request_ws_cl_edit", "kez_plugin_c_request_ws_cl_list",
        "kez_plugin_c_request_ws_cl_move_files", "kez_plugin_c_string_talloc", "kez_plugin_c_time_to_calendar",
        "kez_plugin_c_update", "kez_plugin_c_workspace_info", "kez_plugin_deserialize_notification_talloc",
        "kez_plugin_deserialize_response_talloc"};
    EXPECT_EQ(expected, names);
}

TEST(Plugin_C_Library, HeaderCompilesAsC11WithItsLayoutAssertions) {
    Temp_Dir dir;
    write_file(dir.path() + "layout.c", "#include \"Kez_Plugin_C.h\"\nint main(void) { return sizeof(Kez_Plugin_Request) == 56 ? 0 : 1; }\n");
    // -pedantic-errors and -Werror turn every language extension and warning into a failure, so a
    // C++ construct that slips into the public header is caught. With -c the file is only
    // compiled, so nothing has to be linked.
    const Run_Result cc = run_program("/usr/bin/cc", {"-std=c11", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
                                                       "-I", std::string(KEZ_SOURCE_DIR) + "/src/plugin", "-c",
                                                       dir.path() + "layout.c", "-o", dir.path() + "layout.o"});
    EXPECT_EQ(0, cc.exit_status) << cc.output << cc.errors;
}

} // namespace
