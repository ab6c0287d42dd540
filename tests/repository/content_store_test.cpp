// Stored content end to end inside one process: assets stored as chunk files and a manifest the way a server's
// shelve stores them, checked, extracted byte for byte and read back by the integrity check; then every fault that
// extraction and the integrity check name, in their words.
#include <gtest/gtest.h>
#include <lz4.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <xxhash.h>

#include "Kez_Extraction.h"
#include "Kez_Workspace_File.h"
#include "content_store_fixture.h"
#include "log_capture.h"
#include "test_support.h"


namespace {

namespace fs = std::filesystem;

// Reads a file from disk into the byte type that Test_Content_File takes, so that a real file can
// be committed as content. as_string goes the other way, for comparing stored content with what
// read_file returns.
Test_Bytes bytes_of_file(const std::string &path) {
    std::string text = read_file(path);
    return Test_Bytes(text.begin(), text.end());
}

std::string as_string(const Test_Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Fixture with one project and one branch in a temporary workspace, whose store lives in its .kez/
// folder. A test commits content, may damage the chunk file or the loaded manifest, then runs the
// integrity check or an extraction and compares the result with the captured log. Committing and
// checking run in SERVER mode, set by SetUp; a test switches app_.mode to CLI before it extracts.
class Content_Store : public testing::Test {
protected:
    // Points the global app at the fixture's own app_ before the project is created. The
    // workspace's project id 1 is the id the project is created with. The out folder has to exist
    // up front, because tests write targets into it and count its files with a directory iterator,
    // which throws on a missing folder.
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.mode = Kez_Mode::SERVER;
        client_.workspace.path = workspace_.path();
        client_.workspace.project_id = 1;
        client_.workspace.branch_id = 1;
        Kez_Project *project = test_create_project(client_.project_db, metadata(), 1, "demo");
        test_create_branch(*project, "main", 0);
        fs::create_directories(out(""));
    }
    // app_ dies with the fixture, so the global pointer goes back to its earlier value; otherwise
    // it would dangle into the next test.
    void TearDown() override { app = saved_app_; }

    // The folder names are appended without a separator, here and in out(), so workspace_.path()
    // has to end in a slash. out("") gives the folder itself.
    std::string metadata() const { return workspace_.path() + ".kez/"; }
    std::string out(std::string_view name) const { return workspace_.path() + "out/" + std::string(name); }
    // Index 0 is the project that SetUp created, as it is for the branch below; a fixture that
    // creates more of either has to keep these two first.
    Kez_Project &project() { return client_.project_db.projects[0]; }
    Kez_Branch &branch() { return project().branch_db.branches[0]; }
    // The path is lowered before the lookup, so a file committed as "Mixed.dat" is found whichever
    // case the test writes it in.
    uint32_t asset_of(const std::string &path) {
        return kez_project_get_asset_id(project(), utf8_to_lower_unique(path), true);
    }
    // Revision is fixed at 1, which is what the tests commit. Chunk 0 is the default because the
    // tests that damage bytes keep their whole content in that one file.
    std::string chunk_path(uint32_t cl_id, int64_t chunk = 0) {
        return kez_project_get_manifest_chunk_path_talloc(project(), cl_id, 1, chunk);
    }
    // Returns a reference into the manifest held in memory, so a test can forge an offset, a size
    // or an asset id and the next check sees it without the manifest file being rewritten. Both
    // at() calls throw if the manifest isn't loaded or the asset has no entry.
    Kez_Changelist_Manifest_Entry &entry_of(uint32_t cl_id, uint32_t asset_id) {
        Kez_Changelist_Manifest &manifest = project().cl_db.manifests.at({cl_id, 1});
        return manifest.entries[static_cast<size_t>(manifest.asset_to_entry.at(asset_id))];
    }
    // Returns a reference so that a test can alter the recorded checksum in place. If the asset
    // has no change, the failure is recorded and the first change is returned only because a
    // reference must be returned; the revision therefore needs at least one change.
    Kez_Asset_Change &change_of(uint32_t cl_id, uint32_t asset_id) {
        for (Kez_Asset_Change &change : kez_project_get_cl(project(), cl_id)->committed_revision.changes)
            if (change.asset_id == asset_id) return change;
        ADD_FAILURE() << "no change of asset " << asset_id;
        return kez_project_get_cl(project(), cl_id)->committed_revision.changes.front();
    }
    // Builds a new check record and connection for each call, so nothing read by an earlier check
    // carries over. OneCheckRecordReadsRevisionAfterRevision calls the check directly because it
    // needs the opposite.
    Kez_Integrity_Result check(Kez_Shelf_Id shelf_id, uint64_t connection_id = 0) {
        Kez_Server_Integrity_Check integrity_check = test_integrity_check(shelf_id);
        Kez_Connection connection;
        connection.id = connection_id;
        return kez_project_check_integrity(project(), integrity_check, connection);
    }
    // The same check read a piece of at most one block at a time, each piece on a fresh copy of the reading state
    // the way the worker pool gets it.
    Kez_Integrity_Result check_in_pieces(Kez_Shelf_Id shelf_id) {
        Kez_Server_Integrity_Check integrity_check = test_integrity_check(shelf_id);
        Kez_Connection connection;
        Kez_Integrity_Content_Read read;
        Kez_Integrity_Result decided;
        // Prepare returns false when the verdict is known before any content is read, as for a
        // missing chunk-independent record such as the changelist; the verdict is then in decided
        // and there is nothing to advance or finish.
        if (!kez_integrity_content_prepare(project(), integrity_check, connection, read, decided)) return decided;
        while (!read.done) {
            // The state is moved out, advanced and moved back on each round, so it must survive a
            // move at any point between two blocks. A limit of 1 makes each piece as small as it
            // can be, which puts a boundary at as many places as possible.
            Kez_Integrity_Content_Read moved = std::move(read);
            kez_integrity_content_advance(integrity_check, moved, 1);
            read = std::move(moved);
        }
        return kez_integrity_content_finish(read);
    }
    bool extract(uint32_t asset_id, Kez_Shelf_Id shelf_id, const std::string &path) {
        return kez_copy_from_manifest_to_path(client_, asset_id, shelf_id, path);
    }
    // Relies on the order of Kez_Log_Level: levels from WARN upwards are counted. The comparison
    // gives 0 or 1, which is what gets added.
    int64_t errors_and_warnings() const {
        int64_t count = 0;
        for (Kez_Log_Level level : log_.levels) count += level >= Kez_Log_Level::WARN;
        return count;
    }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir workspace_;
    // Keeps the text and the level of each captured line at the same index in lines and levels.
    // Tests clear it between cases, so that a line logged for one case can't satisfy the
    // expectation of the next.
    Log_Capture log_;
    Kez_Client client_;
};

// ---- round trip -------------------------------------------------------------------------------------------------

TEST_F(Content_Store, AssetsComeBackByteForByteAndPassTheCheck) {
    // Compressible text with an incompressible stretch in its middle. Counted in 64 KiB blocks,
    // the random part starts on a boundary (1 MiB is 16 blocks) and ends 12,345 bytes into a
    // block, so one block holds both kinds, and the total of 4,206,649 bytes ends in a partial
    // block.
    Test_Bytes mixed = test_text_content(3 << 20, 1);
    Test_Bytes random = test_random_content((1 << 20) + 12345, 2);
    mixed.insert(mixed.begin() + (1 << 20), random.begin(), random.end());
    // The sizes sit on the edges of the 64 KiB block: nothing at all, one byte, exactly one block,
    // one byte more than a block, and many blocks. The capital in "Mixed.dat" also exercises the
    // lookup by lowered path.
    const std::vector<Test_Content_File> files = {
        {"empty.bin", {}},
        {"one.bin", {'x'}},
        {"block.txt", test_text_content(65536, 3)},
        {"block_and_one.bin", test_random_content(65537, 4)},
        {"Mixed.dat", mixed},
    };
    const uint32_t cl_id = test_commit_content(project(), branch(), files);
    ASSERT_EQ(cl_id, 1u);

    app_.mode = Kez_Mode::CLI;
    EXPECT_TRUE(kez_project_validate_manifest(project(), cl_id, 1));
    for (const Test_Content_File &file : files) {
        // An existing target makes extraction replace a file rather than create one. For
        // "empty.bin" and "one.bin" the old text is longer than the new content, so leftover bytes
        // would show in the comparison.
        write_file(out(file.path), "previous");
        ASSERT_TRUE(extract(asset_of(file.path), {cl_id, 1}, out(file.path))) << file.path << "\n" << log_.text();
        EXPECT_TRUE(read_file(out(file.path)) == as_string(file.content)) << file.path;
    }
    EXPECT_EQ(errors_and_warnings(), 0) << log_.text();
    EXPECT_EQ(std::distance(fs::directory_iterator(out("")), fs::directory_iterator()), 5);  // no temporary file left

    app_.mode = Kez_Mode::SERVER;
    const Kez_Integrity_Result result = check({cl_id, 0});
    EXPECT_EQ(result.integrity, Kez_Changelist_Integrity::PASSED);
    EXPECT_EQ(result.asset_id_with_error, 0u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "[  OK  ] [cl:1#1] passed integrity check")) << log_.text();

    // Chunk "0" is one run of block streams that a single streaming decoder reads from start to end, and each
    // entry's content hashes to its change's checksum.
    const std::string chunk = read_file(chunk_path(cl_id));
    LZ4_streamDecode_t *decoder = LZ4_createStreamDecode();
    // LZ4's streaming decoder refers back to as much as 64 KiB of earlier output, which must still
    // be in memory at the place it was written. Four times 64 KiB leaves room for that history
    // plus the block being written, also across a wrap.
    std::vector<char> ring(4 << 16);
    int64_t ring_offset = 0;
    int64_t at = 0;
    for (const Kez_Changelist_Manifest_Entry &entry : project().cl_db.manifests.at({cl_id, 1}).entries) {
        // Entries lie back to back in manifest order, each starting where the one before it ended.
        // Together with the comparison of at with the chunk's size after the loop, this shows that
        // no byte of the chunk is left unclaimed.
        ASSERT_EQ(entry.offset, at);
        XXH64_state_t *hash = XXH64_createState();
        // Each asset gets a fresh hash, because a checksum covers one asset's uncompressed bytes.
        // The seed must be the one the recorded checksums were made with, or no digest would
        // match. The decoder, in contrast, runs on from entry to entry.
        XXH64_reset(hash, 0xAAAAAAAA);
        for (const int64_t end = at + entry.size; at < end;) {
            uint32_t size = 0;
            // A block is a 4-byte size word followed by that many compressed bytes, so the step at
            // the end of the loop is 4 + size: a word of 100 at offset 0 puts the next word at
            // 104. The word is copied because it may lie at an unaligned address.
            std::memcpy(&size, chunk.data() + at, 4);
            const int n = LZ4_decompress_safe_continue(decoder, chunk.data() + at + 4, ring.data() + ring_offset,
                                                       static_cast<int>(size), 65536);
            // A negative result is LZ4's error; stopping here also keeps it from being cast to a
            // huge length for the hash below.
            ASSERT_GT(n, 0);
            XXH64_update(hash, ring.data() + ring_offset, static_cast<size_t>(n));
            ring_offset += n;
            // Wraps as soon as a full block might no longer fit. The ring has 262,144 bytes, so
            // the limit is 196,608: full blocks go to 0, 65,536 and 131,072, then to 0 again. The
            // write at 0 leaves the last 64 KiB of output, at 131,072 and above, intact for back
            // references.
            if (ring_offset >= static_cast<int64_t>(ring.size()) - 65536) ring_offset = 0;
            at += 4 + size;
        }
        EXPECT_EQ(XXH64_digest(hash), change_of(cl_id, entry.asset_id).checksum);
        XXH64_freeState(hash);
    }
    EXPECT_EQ(at, static_cast<int64_t>(chunk.size()));
    LZ4_freeStreamDecode(decoder);
}

TEST_F(Content_Store, OneCheckRecordReadsRevisionAfterRevision) {
    const uint32_t first = test_commit_content(project(), branch(), {{"a.txt", test_text_content(200000, 5)}});
    const uint32_t second = test_commit_content(project(), branch(), {{"b.bin", test_random_content(70000, 6)}});
    Kez_Server_Integrity_Check integrity_check = test_integrity_check({first, 0});
    const Kez_Connection connection;
    EXPECT_EQ(kez_project_check_integrity(project(), integrity_check, connection).integrity,
              Kez_Changelist_Integrity::PASSED);
    // Only the shelf id changes; everything else in the record is what the first check left there.
    // The second revision has its own chunk file, so state kept from the first would make this
    // check fail.
    integrity_check.current_shelf_id = {second, 1};
    EXPECT_EQ(kez_project_check_integrity(project(), integrity_check, connection).integrity,
              Kez_Changelist_Integrity::PASSED);
    EXPECT_FALSE(integrity_check.chunk_file.is_open());
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "[  OK  ] [cl:2#1] passed integrity check"));
}

TEST_F(Content_Store, EntriesReadAcrossSeveralChunks) {
    // Chunks of at most 100,000 bytes instead of 4 GiB, so that each asset starts a chunk of its own.
    const std::vector<Test_Content_File> files = {{"a.txt", test_text_content(150000, 17)},
                                                  {"b.bin", test_random_content(120000, 18)},
                                                  {"c.txt", test_text_content(50000, 19)}};
    const uint32_t cl_id = test_commit_content(project(), branch(), files, 100000);
    // Chunks count from 0, so 2 is the third file. This proves the small limit really split the
    // content; without it the reads below could pass without ever changing chunk.
    EXPECT_EQ(entry_of(cl_id, asset_of("c.txt")).chunk, 2);
    EXPECT_EQ(check({cl_id, 0}).integrity, Kez_Changelist_Integrity::PASSED) << log_.text();
    log_.clear();
    EXPECT_EQ(check_in_pieces({cl_id, 0}).integrity, Kez_Changelist_Integrity::PASSED) << log_.text();
    // Compares the whole log, not just one line, so reading in pieces over several chunks may
    // report only once. That is why the log is cleared just before.
    EXPECT_EQ(std::vector<std::string>{"[  OK  ] [cl:1#1] passed integrity check"}, log_.lines);
    app_.mode = Kez_Mode::CLI;
    for (const Test_Content_File &file : files) {
        ASSERT_TRUE(extract(asset_of(file.path), {cl_id, 1}, out(file.path))) << file.path;
        EXPECT_TRUE(read_file(out(file.path)) == as_string(file.content)) << file.path;
    }
}

// ---- the integrity check's faults --------------------------------------------------------------------------------

TEST_F(Content_Store, ADamagedByteFailsTheCheckNamingTheAsset) {
    const uint32_t cl_id = test_commit_content(
        project(), branch(), {{"a.txt", test_text_content(200000, 7)}, {"b.bin", test_random_content(100000, 8)}});
    const uint32_t b = asset_of("b.bin");
    std::string chunk = read_file(chunk_path(cl_id));
    // Skips the size word of b's first block and changes the compressed byte 100 behind it; XOR
    // with a nonzero mask is certain to change it. The block's length stays readable, so the
    // damage may surface while decompressing or only in the checksum, and the test therefore looks
    // at the start of the message and the asset, not at the reason.
    chunk[static_cast<size_t>(entry_of(cl_id, b).offset + 4 + 100)] ^= 0x5A;
    write_file(chunk_path(cl_id), chunk);

    const Kez_Integrity_Result result = check({cl_id, 0});
    EXPECT_EQ(result.integrity, Kez_Changelist_Integrity::FAILED);
    EXPECT_EQ(result.asset_id_with_error, b);
    ASSERT_FALSE(log_.lines.empty());
    const std::string &line = log_.lines.back();
    EXPECT_EQ(log_.levels.back(), Kez_Log_Level::ERROR);
    // The check was asked for revision 0, and a failure then names the changelist without a
    // revision, although a pass names the revision it found, as in "[cl:1#1]". The tests that ask
    // for revision 1 expect "#1" in failures too.
    EXPECT_TRUE(line.starts_with("[FAILED] [cl:1] failed integrity check: ")) << line;
    EXPECT_NE(line.find(kez_asset_id_tprint(b)), std::string::npos) << line;
}

// Starts each case from the same good store, damages one thing and expects the verdict, the blamed
// asset and the exact reason. The content of a.txt comes first in the chunk, so damage at the
// start of the file is a's.
TEST_F(Content_Store, TheCheckNamesEachFault) {
    const Test_Bytes a_content = test_text_content(150000, 9);
    const uint32_t cl_id = test_commit_content(project(), branch(),
                                               {{"a.txt", a_content}, {"b.txt", test_text_content(20000, 10)}});
    const uint32_t a = asset_of("a.txt");
    const uint32_t b = asset_of("b.txt");
    const std::string path = chunk_path(cl_id);
    const std::string stored = read_file(path);
    const Kez_Changelist_Manifest_Entry a_entry = entry_of(cl_id, a);
    const Kez_Changelist_Manifest_Entry b_entry = entry_of(cl_id, b);
    const uint64_t a_checksum = change_of(cl_id, a).checksum;
    uint32_t first_block = 0;
    std::memcpy(&first_block, stored.data(), 4);
    // The "block cut" case keeps 14 bytes, the size word and 10 bytes of the block, which cuts the
    // block only if it is longer than that.
    ASSERT_GT(first_block, 10u);
    const std::string A = kez_asset_id_tprint(a);
    // Starts from the stored bytes rather than from the file's present state, so the replaced word
    // is the only damage.
    const auto with_word = [&](uint32_t word) {
        std::string bytes = stored;
        std::memcpy(bytes.data(), &word, 4);
        write_file(path, bytes);
    };

    struct Case {
        const char *name;
        std::function<void()> damage;
        uint32_t asset;
        std::string reason;
    };
    // The expected texts are built here, before any damage runs, from the copied entry and
    // checksum. The word 0xFFFFFFFF is reported as -1, so it is read as signed. An entry 2 bytes
    // too long leaves 2 bytes after its last block, too few for a size word; one 10 bytes short
    // ends inside its last block. An offset of 1 << 30 can be set and fails on reading, while -5
    // already fails on setting the position.
    const Case cases[] = {
        {"size word 0", [&] { with_word(0); }, a,
         "Read corrupted compressed size block with 0 bytes for " + A + " from chunk file " + path},
        {"negative size word", [&] { with_word(0xFFFFFFFF); }, a,
         "Read corrupted compressed size block with -1 bytes for " + A + " from chunk file " + path},
        {"size word of 2 MiB", [&] { with_word(2 << 20); }, a,
         "Read corrupted compressed size block with 2097152 bytes for " + A + " from chunk file " + path},
        {"entry 2 bytes too long", [&] { entry_of(cl_id, a).size += 2; }, a,
         tprint("% was supposed to have % bytes, but we read more than that while trying to read compressed block "
                "size",
                A, a_entry.size + 2)},
        {"entry 10 bytes short", [&] { entry_of(cl_id, a).size -= 10; }, a,
         tprint("% was supposed to have % bytes, but we read more than that while trying to read compressed block",
                A, a_entry.size - 10)},
        {"entry without a change", [&] { entry_of(cl_id, a).asset_id = 999; }, 999,
         tprint("Checksum for [asset:999] failed. Computed % but couldn't find any entry for it in the changelist "
                "revision",
                a_checksum)},
        {"wrong checksum", [&] { change_of(cl_id, a).checksum += 1; }, a,
         tprint("Checksum for % failed. Expected % and computed %", A, a_checksum + 1, a_checksum)},
        {"chunk missing", [&] { fs::remove(path); }, a, "Couldn't open chunk file " + path},
        {"size word cut", [&] { write_file(path, stored.substr(0, 2)); }, a,
         "Couldn't read the compressed block size for " + A + " from chunk file " + path},
        {"block cut", [&] { write_file(path, stored.substr(0, 14)); }, a, "Couldn't read from chunk file " + path},
        {"entry past the chunk's end", [&] { entry_of(cl_id, b).offset = 1 << 30; }, b,
         "Couldn't read from chunk file " + path},
        {"negative offset", [&] { entry_of(cl_id, b).offset = -5; }, b,
         "Couldn't set position to -5 on chunk file " + path},
        {"undecodable block",
         [&] {
             std::string bytes = stored;
             // Overwrites exactly the block's first_block bytes, leaving its size word and the
             // next block alone. In LZ4's format this first byte announces a literal length
             // continued in further bytes, and each 0xFF continues it again, so the length runs on
             // to the end of the block and can't be decoded.
             std::memset(bytes.data() + 4, 0xF0, 1);
             std::memset(bytes.data() + 5, 0xFF, first_block - 1);
             write_file(path, bytes);
         },
         a, "Couldn't decompress block read for " + A + " from chunk file " + path},
    };
    for (const Case &c : cases) {
        // Undoes whatever the last case did to the file, the entries or the checksum; writing also
        // recreates a removed chunk. Restoring a's entry works even after its asset_id became 999,
        // because entry_of finds it through asset_to_entry, which no case touches.
        write_file(path, stored);
        entry_of(cl_id, a) = a_entry;
        entry_of(cl_id, b) = b_entry;
        change_of(cl_id, a).checksum = a_checksum;
        c.damage();
        log_.clear();
        const Kez_Integrity_Result result = check({cl_id, 1});
        EXPECT_EQ(result.integrity, Kez_Changelist_Integrity::FAILED) << c.name;
        EXPECT_EQ(result.asset_id_with_error, c.asset) << c.name;
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "[FAILED] [cl:1#1] failed integrity check: " + c.reason))
            << c.name << "\n"
            << log_.text();
        // Read in pieces, it finds the same fault in the same words.
        const std::vector<std::string> whole = log_.lines;
        log_.clear();
        const Kez_Integrity_Result pieces = check_in_pieces({cl_id, 1});
        EXPECT_EQ(result.integrity, pieces.integrity) << c.name;
        EXPECT_EQ(result.asset_id_with_error, pieces.asset_id_with_error) << c.name;
        EXPECT_EQ(whole, log_.lines) << c.name;
    }
}

TEST_F(Content_Store, TheCheckOfARevisionWithoutItsRecords) {
    const uint32_t cl_id = test_commit_content(project(), branch(), {{"a.txt", test_text_content(1000, 11)}});
    const uint32_t empty_cl = test_commit_content(project(), branch(), {{"empty.txt", {}}});

    // A connection's id prefixes the line; id 0 does not.
    EXPECT_EQ(check({cl_id, 0}, 7).integrity, Kez_Changelist_Integrity::PASSED);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "[conn:7] [  OK  ] [cl:1#1] passed integrity check")) << log_.text();
    // Asset id 0 means that no single asset is to blame: here the whole changelist is missing.
    EXPECT_EQ(check({99, 0}, 7).asset_id_with_error, 0u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "[conn:7] [FAILED] [cl:99] failed integrity check: Tried to check it but the changelist does "
                         "not exist"));
    EXPECT_EQ(check({cl_id, 5}).integrity, Kez_Changelist_Integrity::FAILED);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "[FAILED] [cl:1#5] failed integrity check: Couldn't load changelist revision"));

    // A server whose manifest is gone fails a revision with content and passes one without, silently.
    for (uint32_t id : {cl_id, empty_cl}) {
        fs::remove(kez_project_get_cl_revision_path_talloc(project(), id, 1, "manifest"));
        // Removing the file isn't enough, since a manifest already in memory would still be used;
        // freeing it makes the next check go to disk and find nothing.
        kez_project_free_manifest_if_loaded(project(), id, 1);
    }
    log_.clear();
    const Kez_Integrity_Result missing = check({cl_id, 0});
    EXPECT_EQ(missing.integrity, Kez_Changelist_Integrity::FAILED);
    EXPECT_EQ(missing.asset_id_with_error, 0u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "[FAILED] [cl:1] failed integrity check: Couldn't load manifest, but this changelist had "
                         "changes which should have been saved (e.g. " +
                             kez_asset_id_tprint(asset_of("a.txt")) + ")"))
        << log_.text();
    log_.clear();
    EXPECT_EQ(check({empty_cl, 0}).integrity, Kez_Changelist_Integrity::PASSED);
    // Lines at DEBUG level are allowed; any other level would break the silence expected for a
    // revision without content.
    EXPECT_EQ(std::count_if(log_.levels.begin(), log_.levels.end(),
                            [](Kez_Log_Level level) { return level != Kez_Log_Level::DEBUG; }),
              0)
        << log_.text();
}

TEST_F(Content_Store, ABlockCutAfterTheFirstBufferIsNamed) {
    // Random bytes hardly compress, so the stored chunk stays near 3 MiB and reaches well past the
    // first 2 MiB read. Text of this size might fit into it whole.
    const uint32_t cl_id = test_commit_content(project(), branch(), {{"big.bin", test_random_content(3 << 20, 16)}});
    const std::string path = chunk_path(cl_id);
    const std::string stored = read_file(path);
    // The block that straddles the end of the first 2 MiB read, cut 10 bytes past it.
    const int64_t buffer = KEZ_INTEGRITY_CHECK_BUFFER_SIZE;
    int64_t at = 0;
    uint32_t size = 0;
    // Steps from size word to size word until a block ends past the buffer. If each block took
    // 65,800 bytes with its word, 31 blocks would end at 2,039,800 and the 32nd at 2,105,600, past
    // 2,097,152, so the loop would stop with at = 2,039,800 and size still holding the word of
    // that block.
    for (;; at += 4 + size) {
        std::memcpy(&size, stored.data() + at, 4);
        if (at + 4 + size > buffer) break;
    }
    // The size word must lie wholly inside the first read; otherwise the fault would concern the
    // word and not the block.
    ASSERT_LE(at + 4, buffer);
    write_file(path, stored.substr(0, static_cast<size_t>(buffer + 10)));
    const Kez_Integrity_Result result = check({cl_id, 1});
    EXPECT_EQ(result.asset_id_with_error, asset_of("big.bin"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         tprint("[FAILED] [cl:1#1] failed integrity check: Couldn't read the compressed block with % "
                                "bytes for % from chunk file %",
                                size, kez_asset_id_tprint(asset_of("big.bin")), path)))
        << log_.text();
    const std::vector<std::string> whole = log_.lines;
    log_.clear();
    EXPECT_EQ(check_in_pieces({cl_id, 1}).asset_id_with_error, asset_of("big.bin"));
    EXPECT_EQ(whole, log_.lines);
}

// ---- extraction ----------------------------------------------------------------------------------------------------

TEST_F(Content_Store, ExtractionNamesEachFaultAndLeavesTheTargetAsItWas) {
    const uint32_t cl_id = test_commit_content(
        project(), branch(), {{"a.txt", test_text_content(3000, 12)}, {"b.txt", test_text_content(90000, 13)}});
    const uint32_t b = asset_of("b.txt");
    const std::string path = chunk_path(cl_id);
    const std::string stored = read_file(path);
    const Kez_Changelist_Manifest_Entry b_entry = entry_of(cl_id, b);
    // Start of b's first size word. Since a.txt is stored before it, this is past the start of the
    // chunk, so the cases also show that extraction goes to the entry's offset.
    const size_t b_at = static_cast<size_t>(b_entry.offset);
    uint32_t b_block = 0;
    std::memcpy(&b_block, stored.data() + b_at, 4);
    const auto with_word = [&](int32_t word) {
        std::string bytes = stored;
        std::memcpy(bytes.data() + b_at, &word, 4);
        write_file(path, bytes);
    };
    app_.mode = Kez_Mode::CLI;

    struct Case {
        const char *name;
        std::function<void()> damage;
        Kez_Shelf_Id shelf_id;
        uint32_t asset;
        std::string reason;
    };
    // Unlike the integrity check, extraction doesn't take revision 0 as the committed one: it
    // fails as a missing revision. The cut cases count from b_at, so keeping b_at + 4 + 5 bytes
    // leaves the size word and 5 bytes of the block, hence "(read 5)". The word 131073 is one more
    // than 128 KiB.
    const Case cases[] = {
        {"no branch", [&] { client_.workspace.branch_id = 0; }, {cl_id, 1}, b, "didn't have a branch set"},
        {"no changelist", [] {}, {99, 1}, b,
         "didn't have a manifest entry for it and couldn't load its changelist to check"},
        {"no revision", [] {}, {cl_id, 5}, b,
         "didn't have a manifest entry for it and couldn't load its changelist revision to check"},
        {"revision 0", [] {}, {cl_id, 0}, b,
         "didn't have a manifest entry for it and couldn't load its changelist revision to check"},
        {"no entry nor change", [] {}, {cl_id, 1}, 999, "didn't have a manifest entry for it"},
        {"chunk missing", [&] { fs::remove(path); }, {cl_id, 1}, b, "couldn't open chunk file " + path},
        {"negative offset", [&] { entry_of(cl_id, b).offset = -1; }, {cl_id, 1}, b,
         "couldn't go to offset in manifest chunk " + path},
        {"1 byte of a size word", [&] { write_file(path, stored.substr(0, b_at + 1)); }, {cl_id, 1}, b,
         "couldn't read from " + path + " the size of the next compressed block to decompress (read 1 bytes)"},
        {"2 bytes of a size word", [&] { write_file(path, stored.substr(0, b_at + 2)); }, {cl_id, 1}, b,
         "couldn't read from " + path + " the size of the next compressed block to decompress (read 2 bytes)"},
        {"3 bytes of a size word", [&] { write_file(path, stored.substr(0, b_at + 3)); }, {cl_id, 1}, b,
         "couldn't read from " + path + " the size of the next compressed block to decompress (read 3 bytes)"},
        {"a cut block", [&] { write_file(path, stored.substr(0, b_at + 4 + 5)); }, {cl_id, 1}, b,
         tprint("couldn't read from % the compressed block of size % (read 5)", path, b_block)},
        {"block size 0", [&] { with_word(0); }, {cl_id, 1}, b, "read an invalid compressed block size 0 from " + path},
        {"negative block size", [&] { with_word(-1); }, {cl_id, 1}, b,
         "read an invalid compressed block size -1 from " + path},
        {"block beyond the buffer", [&] { with_word(131073); }, {cl_id, 1}, b,
         "read an invalid compressed block size 131073 from " + path},
        {"undecodable block",
         [&] {
             std::string bytes = stored;
             std::memset(bytes.data() + b_at + 4, 0xF0, 1);
             std::memset(bytes.data() + b_at + 5, 0xFF, b_block - 1);
             write_file(path, bytes);
         },
         {cl_id, 1}, b, "couldn't decompress the block retrieved from " + path},
    };
    for (const Case &c : cases) {
        write_file(path, stored);
        entry_of(cl_id, b) = b_entry;
        client_.workspace.branch_id = 1;
        // The target is written anew for each case, so its text shows afterwards whether a failed
        // extraction touched it. The count of 1 below is this file alone: a temporary file left
        // behind would make it 2.
        write_file(out("target"), "keep");
        c.damage();
        log_.clear();
        EXPECT_FALSE(extract(c.asset, c.shelf_id, out("target"))) << c.name;
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to copy " + kez_asset_id_tprint(c.asset) + " from " +
                                                       kez_shelf_id_tprint(c.shelf_id) + " to " + out("target") +
                                                       ", " + c.reason))
            << c.name << "\n"
            << log_.text();
        EXPECT_EQ(read_file(out("target")), "keep") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(out("")), fs::directory_iterator()), 1) << c.name;
    }
}

TEST_F(Content_Store, ExtractionIntoTheMetadataFolderCountsTheSizeDifference) {
    const Test_Bytes ten(10, 'z');
    const uint32_t cl_id = test_commit_content(project(), branch(), {{"ten.bin", ten}, {"empty.bin", {}}});
    app_.mode = Kez_Mode::CLI;
    const std::string inside = metadata() + "1/1/temp/ten.bin";
    fs::create_directories(fs::path(inside).parent_path());
    write_file(inside, "four");
    ASSERT_TRUE(extract(asset_of("ten.bin"), {cl_id, 1}, inside));
    ASSERT_EQ(client_.storage_stats.project_stats.size(), 1u);
    // Ten bytes replaced the four of "four", so the figure moves by 10 - 4 = 6. It counts only
    // what extraction changed; the file written directly by the test was never added.
    EXPECT_EQ(client_.storage_stats.project_stats[0].temp_bytes, 6);
    EXPECT_EQ(read_file(inside), as_string(ten));

    // The same over an empty file: the figure moves by what replaced what; outside the folder nothing moves.
    ASSERT_TRUE(extract(asset_of("empty.bin"), {cl_id, 1}, inside));
    EXPECT_EQ(read_file(inside), "");
    // Nothing replaced ten bytes: 6 + (0 - 10) = -4. The figure is a running difference and may go
    // below zero.
    EXPECT_EQ(client_.storage_stats.project_stats[0].temp_bytes, -4);
    write_file(out("ten.bin"), "four");
    ASSERT_TRUE(extract(asset_of("ten.bin"), {cl_id, 1}, out("ten.bin")));
    // The same ten bytes over four that counted 6 inside the metadata folder leave both figures
    // alone here.
    EXPECT_EQ(client_.storage_stats.project_stats[0].temp_bytes, -4);
    EXPECT_EQ(client_.storage_stats.other_bytes, 0);
}

TEST_F(Content_Store, AnUnwritableTargetOfTheRecordedSizeIsTakenAsTheContent) {
    // A running executable cannot be opened for writing, not even by root.
    const Test_Bytes program = bytes_of_file("/bin/sleep");
    const uint32_t cl_id = test_commit_content(project(), branch(),
                                               {{"sleep", program}, {"other.bin", test_text_content(1000, 14)}});
    const std::string running = out("sleep");
    // The program has to run from the target path itself, since it is that file which can't be
    // opened for writing while it executes. It needs the execute bit to be started, and the
    // argument 60 keeps it running far longer than the extractions take.
    write_file(running, as_string(program));
    ASSERT_EQ(::chmod(running.c_str(), 0755), 0);
    std::vector<char *> argv = {const_cast<char *>(running.c_str()), const_cast<char *>("60"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, running.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    app_.mode = Kez_Mode::CLI;
    const std::string shelf = kez_shelf_id_tprint(cl_id, 1);
    const std::string sleep_asset = kez_asset_id_tprint(asset_of("sleep"));
    // The target can't be opened, and its size equal to the recorded one is enough for success
    // with a warning. From here on the test uses EXPECT only: an ASSERT would return early and
    // leave the child running.
    EXPECT_TRUE(extract(asset_of("sleep"), {cl_id, 1}, running));
    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN, "Couldn't open " + running + " to copy " + sleep_asset + " from " +
                                                  shelf + " to " + running +
                                                  ", but it does exist and has the expected size, so maybe it is the "
                                                  "asset we're looking for"))
        << log_.text();
    // Same target, but its size isn't the 1,000 bytes recorded for other.bin, so it can't pass for
    // the content and the extraction fails.
    EXPECT_FALSE(extract(asset_of("other.bin"), {cl_id, 1}, running));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to copy " + kez_asset_id_tprint(asset_of("other.bin")) +
                                                   " from " + shelf + " to " + running + ", couldn't open " + running));
    EXPECT_TRUE(read_file(running) == as_string(program));

    ::kill(pid, SIGKILL);
    // Waiting reaps the killed child, so it doesn't remain as a zombie of the test process. Its
    // exit status isn't looked at.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(Content_Store, ExtractionNeverWritesThroughALink) {
    const uint32_t cl_id = test_commit_content(project(), branch(), {{"a.txt", test_text_content(500, 15)}});
    const uint32_t a = asset_of("a.txt");
    app_.mode = Kez_Mode::CLI;
    Temp_Dir elsewhere;
    write_file(elsewhere.path() + "real", "real content");
    fs::create_symlink(elsewhere.path() + "real", out("link"));
    EXPECT_FALSE(extract(a, {cl_id, 1}, out("link")));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to copy " + kez_asset_id_tprint(a) + " from [cl:1#1] to " +
                                                   out("link") +
                                                   ", refused to write through a symbolic link on its path"));
    // Both ends are checked: the file behind the link keeps its text, and the link is still a
    // link, so it was not replaced by a regular file either.
    EXPECT_EQ(read_file(elsewhere.path() + "real"), "real content");
    EXPECT_TRUE(fs::is_symlink(out("link")));

    // Into the workspace: only below its root, through real folders.
    Kez_Workspace_File ws_file;
    ws_file.asset_id = a;
    ws_file.name = "a.txt";
    fs::create_directories(workspace_.path() + "sub");
    ws_file.relative_path = "sub/a.txt";
    EXPECT_TRUE(kez_copy_from_manifest_to_workspace(client_, ws_file, {cl_id, 1}));
    EXPECT_EQ(read_file(workspace_.path() + "sub/a.txt"), as_string(test_text_content(500, 15)));

    // Here the link is a folder in the middle of the path, while the name at its end doesn't exist
    // yet. Checking only the last component would miss it and create the file in the other folder.
    fs::create_directory_symlink(elsewhere.path(), workspace_.path() + "linked");
    ws_file.relative_path = "linked/a.txt";
    EXPECT_FALSE(kez_copy_from_manifest_to_workspace(client_, ws_file, {cl_id, 1}));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to copy " + kez_asset_id_tprint(a) + " from [cl:1#1] to " +
                                                   workspace_.path() + "linked/a.txt" +
                                                   ", refused to write through a symbolic link on its path"));
    EXPECT_FALSE(fs::exists(elsewhere.path() + "a.txt"));

    // Paths are refused by their spelling, not by where they lead: "sub/../a.txt" would end up
    // inside the workspace and is still rejected. The rest step out, are absolute, hold an empty
    // or "." component, or name no file.
    for (const char *bad : {"../a.txt", "/tmp/a.txt", "sub//a.txt", "./a.txt", "sub/../a.txt", "sub/", ""}) {
        ws_file.relative_path = bad;
        log_.clear();
        EXPECT_FALSE(kez_copy_from_manifest_to_workspace(client_, ws_file, {cl_id, 1})) << bad;
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to copy " + kez_asset_id_tprint(a) +
                                                       " from [cl:1#1] to workspace, " + bad +
                                                       " is not a path inside the workspace"))
            << bad << "\n"
            << log_.text();
    }

    // The valid path is set again so that the missing branch is the only fault. This message
    // prints the bare asset id and the shelf id field by field, unlike the "[cl:1#1]" form of the
    // other extraction errors.
    client_.workspace.branch_id = 0;
    ws_file.relative_path = "sub/a.txt";
    EXPECT_FALSE(kez_copy_from_manifest_to_workspace(client_, ws_file, {cl_id, 1}));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Failed to copy % from { cl_id: 1; cl_revision: 1; } to "
                                                      "workspace, didn't have a branch set",
                                                      a)))
        << log_.text();
}

} // namespace
