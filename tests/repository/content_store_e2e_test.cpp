// The content store tried from the outside: the content_store tool stores a folder as one revision of a server-mode
// data root, extracts it into another folder and runs the integrity check, before and after a byte of a chunk file
// is overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "content_store_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The tool runs as a separate program, so it must have been built into this folder before the test
// starts.
const std::string CONTENT_STORE_TOOL = std::string(KEZ_TOOLS_DIR) + "/content_store_tool";

// Creates the parent folders first, since the paths used below name subfolders that a new
// temporary folder lacks. Building the string from a range keeps zero bytes, and empty content
// yields an empty file.
void write_bytes(const std::string &path, const Test_Bytes &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

TEST(Content_Store_End_To_End, AFolderIsStoredExtractedAndChecked) {
    Temp_Dir root, source, target;
    // The files differ in size and kind of content. The empty one is the edge case: it has no
    // bytes to store but must still be counted and extracted.
    write_bytes(source.path() + "Art/Hero.png", test_random_content(300000, 1));
    write_bytes(source.path() + "Art/Empty.txt", {});
    write_bytes(source.path() + "Code/Big.bin", test_text_content(1500000, 2));
    write_bytes(source.path() + "Readme.md", test_text_content(700, 3));

    Run_Result stored = run_program(CONTENT_STORE_TOOL, {"store", root.path(), source.path()});
    ASSERT_EQ(stored.exit_status, 0) << stored.output << stored.errors;
    EXPECT_NE(stored.output.find("Stored 4 files as [cl:1#1]"), std::string::npos) << stored.output;
    EXPECT_TRUE(fs::exists(root.path() + "1/cls/000/1/1/manifest"));
    EXPECT_TRUE(fs::exists(root.path() + "1/cls/000/1/1/0"));

    Run_Result extracted = run_program(CONTENT_STORE_TOOL, {"extract", root.path(), "1", target.path()});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.output << extracted.errors;
    int files = 0;
    // The walk goes over the source, so a file missing from the target is found, while an extra
    // file in the target would go unnoticed.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(source.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), source.path()).generic_string();
        ASSERT_TRUE(fs::exists(target.path() + relative)) << relative;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 1.5 million bytes.
        EXPECT_TRUE(read_file(entry.path().string()) == read_file(target.path() + relative)) << relative;
        files++;
    }
    // Guards against a walk that finds no files and so passes without comparing anything.
    EXPECT_EQ(files, 4);

    Run_Result checked = run_program(CONTENT_STORE_TOOL, {"check", root.path(), "1"});
    EXPECT_EQ(checked.exit_status, 0) << checked.output;
    EXPECT_NE(checked.output.find("[  OK  ] [cl:1#1] passed integrity check"), std::string::npos) << checked.output;

    // The last byte of chunk "0" belongs to the last file stored, Readme.md.
    const std::string chunk_path = root.path() + "1/cls/000/1/1/0";
    std::string chunk = read_file(chunk_path);
    // Flipping one bit guarantees a different byte whatever its value was, and the chunk keeps its
    // length, so only the content is wrong.
    chunk.back() = static_cast<char>(chunk.back() ^ 0x20);
    write_file(chunk_path, chunk);
    checked = run_program(CONTENT_STORE_TOOL, {"check", root.path(), "1"});
    EXPECT_EQ(checked.exit_status, 1) << checked.output;
    EXPECT_NE(checked.output.find("[FAILED] [cl:1] failed integrity check: Checksum for [asset:"), std::string::npos)
        << checked.output;
    // The damaged file is reported by its lower-case path, although it was stored as Readme.md.
    EXPECT_NE(checked.output.find("Damaged: readme.md ([asset:"), std::string::npos) << checked.output;

    // The changelist number is missing. The exit status is 1, as for damage, so the usage text in
    // the error stream tells the two apart.
    Run_Result usage = run_program(CONTENT_STORE_TOOL, {"check", root.path()});
    EXPECT_EQ(usage.exit_status, 1);
    EXPECT_NE(usage.errors.find("usage: content_store_tool"), std::string::npos);
}

} // namespace
