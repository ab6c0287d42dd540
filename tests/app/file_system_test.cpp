// Path splitting and recursive folder creation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_File_System.h"
#include "Runtime/Context.h"
#include "test_support.h"

namespace {

// Checks path splitting on plain strings and folder creation on a real temporary folder. The
// splitting table runs each path through several functions, so their differing treatment of
// slashes can be compared row by row. The creation table shares one folder among its rows, so
// earlier rows prepare the ground for later ones. The last test swaps the assertion handler and
// measures time to tell a plain assertion from one that waits for a debugger.
bool is_directory(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int failed_assertions = 0;
bool count_assertion(std::string_view, int, int, std::string_view) {
    failed_assertions++;
    return false;
}

} // namespace

TEST(File_System, PathsSplitWithoutCopying) {
    struct Case {
        std::string path;
        const char *chunk, *remainder;
        const char *directory, *name;
        const char *parent;
    };
    // A slash at the end belongs to the name: "a/b/" splits into "a/" and "b/". The parent is
    // instead what stands before the last slash, here "a/b", and for "/abc" it is empty.
    const Case cases[] = {
        {"", "", "", "", "", ""},
        {"abc", "abc", "", "", "abc", ""},
        {"a/b/c", "a/", "b/c", "a/b/", "c", "a/b"},
        {"a/b/", "a/", "b/", "a/", "b/", "a/b"},
        {"/abc", "/", "abc", "/", "abc", ""},
        {"/", "/", "", "", "/", ""},
        {"abc/", "abc/", "", "", "abc/", "abc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        Kez_Path_Traverse traverse = kez_path_traverse_noalloc(c.path);
        EXPECT_EQ(traverse.path_chunk, c.chunk);
        EXPECT_EQ(traverse.path_remainder, c.remainder);
        Kez_Path_Split split = kez_path_split_noalloc(c.path);
        EXPECT_EQ(split.directory, c.directory);
        EXPECT_EQ(split.name, c.name);
        EXPECT_EQ(kez_path_get_directory_noalloc(c.path), c.parent);
        Kez_Path_Split_Copy copy = kez_path_split_alloc(c.path);
        EXPECT_EQ(copy.directory, c.directory);
        EXPECT_EQ(copy.asset, c.name);
        // Views point into the argument.
        if (!split.name.empty()) {
            // Comparing addresses shows that the name lies within the original string; a copy with
            // the same text would fail.
            EXPECT_GE(split.name.data(), c.path.data());
            EXPECT_LE(split.name.data() + split.name.size(), c.path.data() + c.path.size());
        }
    }
}

TEST(File_System, CreatesMissingParents) {
    Temp_Dir dir;
    write_file(dir.path() + "file", "x");
    struct Case {
        std::string path;
        bool expected;
        std::string must_be_folder;
    };
    // Order matters: the third row repeats the first to meet a folder that now exists.
    const Case cases[] = {
        {dir.path() + "x/y/z", true, dir.path() + "x/y/z"},
        {dir.path() + "p/q/", true, dir.path() + "p/q"},
        {dir.path() + "x/y/z", true, dir.path() + "x/y/z"},  // exists already
        {dir.path(), true, dir.path()},
        {"/", true, "/"},
        {dir.path() + "file", true, ""},                 // an existing file counts as existing
        {dir.path() + "file/sub/deeper", false, ""},     // a parent is a file
        {std::string(300, 'n'), false, ""},              // no parent to climb to, and too long to create
        {"", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kez_create_directory_recursive(c.path), c.expected);
        if (!c.must_be_folder.empty()) {
            EXPECT_TRUE(is_directory(c.must_be_folder));
        }
    }
}

// Their assertions are plain ones: reported, without the break hook that gives a debugger a second to attach.
TEST(File_System, UnavailableHelpersFailAPlainAssertion) {
    Context_Scope scope;
    context.assertion_failed = count_assertion;
    failed_assertions = 0;
    // Turned on so that an assertion going through the break hook would take about a second and
    // exceed the 500 ms limit below.
    debug_set_attach_wait(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(kez_path_exists("/"));
    EXPECT_FALSE(kez_move_file("a", "b"));
    const auto took = std::chrono::steady_clock::now() - started;
    // Reset before the checks on count and time, so the setting does not leak into later tests.
    debug_set_attach_wait(false);
    // One failed assertion from each of the two calls.
    EXPECT_EQ(failed_assertions, 2);
    EXPECT_LT(took, std::chrono::milliseconds(500));
}
