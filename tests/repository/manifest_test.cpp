// Manifests: the table with its expiry, the "manifest" file, the check against chunk files (4 GiB cases on sparse
// files), the client's expiry list and its walk, the removal of cached revisions, a changelist's assets, and the
// repository's joins (memory estimate, the client's purge during the cl.db upgrade, the server's manifest load before
// an older revision).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Command.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Manifest.h"
#include "Kez_Utils.h"
#include "repository_test_fixture.h"

namespace {

namespace fs = std::filesystem;

// Fixed clock value set before the test body runs. Expiry times are computed from it, so tests
// compare them exactly rather than within a tolerance.
constexpr Timestamp128 START_TIME = {0, 1'000'000};

// Sets four fields and leaves the rest at the entry type's defaults. The 55-byte file test relies
// on this when it expects a zero storage byte.
Kez_Changelist_Manifest_Entry entry_of(uint32_t asset_id, int32_t chunk, int64_t offset, int64_t size) {
    Kez_Changelist_Manifest_Entry entry;
    entry.asset_id = asset_id;
    entry.chunk = chunk;
    entry.offset = offset;
    entry.size = size;
    return entry;
}

// Leaves time_expires unset. The expiry checked in these tests comes from loading a manifest, not
// from the value built here.
Kez_Changelist_Manifest manifest_of(Kez_Shelf_Id shelf_id, std::vector<Kez_Changelist_Manifest_Entry> entries) {
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = shelf_id;
    manifest.entries = std::move(entries);
    return manifest;
}

// A file of `size` bytes that takes no room on the disk.
void make_sparse_file(const std::string &path, int64_t size) {
    // The revision folder may not exist yet, and write_file comes next, so the parents are made
    // first.
    fs::create_directories(fs::path(path).parent_path());
    // truncate() only resizes an existing file, so an empty one is created before it is stretched
    // to `size`.
    write_file(path, "");
    // A fatal assertion needs a void function and returns only from this helper. The calling test
    // goes on after a failure here.
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// Builds the bytes of a "manifest" file by hand, so a test can store a version or content that
// kez_project_add_manifest would not write. `dv` goes into the header only and the body is
// serialized the same way for any version, so a version 8 file made here differs from a version 9
// one just in its version number.
std::string manifest_file_bytes(uint32_t dv, const Kez_Changelist_Manifest &manifest) {
    std::vector<uint8_t> pool;
    std::string header = write_dv_talloc(dv, Dv_Type::BINARY);
    pool.assign(header.begin(), header.end());
    write_binary(pool, manifest);
    return std::string(pool.begin(), pool.end());
}

// Runs the manifest functions on the project of Repository_Test with a fixed clock. Tests call
// set_client() or set app_.mode where the mode matters, because a missing file, the dirty flag and
// the deletion of revisions behave differently in a client and on a server.
class Manifest : public Repository_Test {
protected:
    // The clock is set after the base set-up, so START_TIME is in force when the test body begins,
    // whatever the base did before.
    void SetUp() override {
        Repository_Test::SetUp();
        clock_set(START_TIME);
    }
    // An empty name gives the revision folder with a trailing slash. Tests that need the folder's
    // own name, for example to put a link there, therefore take parent_path() of the result, which
    // strips only the slash.
    std::string revision_path(uint32_t cl_id, uint32_t revision, std::string_view name) {
        return kez_project_get_cl_revision_path_talloc(project(), cl_id, revision, name);
    }
    // The expiry a manifest gets when it is loaded this many seconds after START_TIME. With 0 it
    // is the expiry of a load right now; with -KEZ_MANIFEST_EXPIRY_SECONDS the two terms cancel
    // and the result is START_TIME itself, a manifest expiring at this moment.
    Timestamp128 expiry_after(double seconds_from_start) {
        return timestamp_add_seconds(START_TIME, seconds_from_start + KEZ_MANIFEST_EXPIRY_SECONDS);
    }
};

// ---- the table and the file -------------------------------------------------------------------------------------

TEST_F(Manifest, AMissingFileIsAnEmptyManifestInAClientAndNoneOnAServer) {
    set_client();
    Kez_Changelist_Manifest *empty = kez_project_load_manifest(project(), 1, 2);
    ASSERT_NE(empty, nullptr);
    // The placeholder carries the id that was asked for and a normal expiry, so it takes part in
    // the expiry list like a manifest read from disk.
    EXPECT_EQ(empty->shelf_id, (Kez_Shelf_Id{1, 2}));
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_EQ(empty->time_expires, expiry_after(0));
    // A new table entry means the expiry list on disk is out of date, and this flag makes the next
    // save write it.
    EXPECT_TRUE(project().cl_db.manifests_dirty);
    // The empty one stays: the real one cannot be added over it in a client (its download extends the empty one).
    EXPECT_EQ(kez_project_add_manifest(project(), manifest_of({1, 2}, {entry_of(4, 0, 0, 10)})), nullptr);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Trying to add a manifest to cl 1 revision 2 but there's already one, ignoring"));

    // A server remembers nothing for a missing file, so the real manifest can still be added.
    app_.mode = Kez_Mode::SERVER;
    // Cleared because the client part above set it. The two later checks then show that neither a
    // failed load nor an add on a server raises it.
    project().cl_db.manifests_dirty = false;
    EXPECT_EQ(kez_project_load_manifest(project(), 1, 3), nullptr);
    // With no table entry left behind, the add below succeeds, where the same add over the
    // client's empty manifest was refused.
    EXPECT_FALSE(project().cl_db.manifests.contains({1, 3}));
    EXPECT_FALSE(project().cl_db.manifests_dirty);
    const Kez_Changelist_Manifest added = manifest_of({1, 3}, {entry_of(4, 0, 0, 10), entry_of(6, 0, 10, 5)});
    ASSERT_NE(kez_project_add_manifest(project(), added), nullptr);
    EXPECT_FALSE(project().cl_db.manifests_dirty);
    // Drops the copy in memory but leaves the file, so the next load has to read what the add
    // wrote and the comparison covers the round trip through disk.
    kez_project_free_manifest_if_loaded(project(), 1, 3);
    const Kez_Changelist_Manifest *loaded = kez_project_load_manifest(project(), 1, 3);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->entries, added.entries);
}

TEST_F(Manifest, LoadingAgainRenewsTheExpiryWithoutReadingTheFile) {
    // Adding writes the file and freeing empties the table, so the first load below has to read
    // from disk. The debug line confirms that it does.
    kez_project_add_manifest(project(), manifest_of({2, 1}, {entry_of(4, 0, 0, 10)}));
    kez_project_free_manifest_if_loaded(project(), 2, 1);
    const std::string path = revision_path(2, 1, "manifest");

    Kez_Changelist_Manifest *first = kez_project_load_manifest(project(), 2, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Loading Manifest: " + path));
    log_.clear();
    // With the file gone, a second read could not produce the one entry, so the size check below
    // proves that the table answered.
    fs::remove(path);
    clock_advance(100);
    Kez_Changelist_Manifest *second = kez_project_load_manifest(project(), 2, 1);
    // The same pointer comes back: renewing changes the loaded manifest in place and does not
    // replace it.
    EXPECT_EQ(second, first);
    // The expiry counts from the latest load, 100 seconds after the first one, so a manifest in
    // regular use keeps moving its expiry forward.
    EXPECT_EQ(second->time_expires, expiry_after(100));
    EXPECT_EQ(second->entries.size(), 1u);
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Manifest, AFileOfOneEntryIs55Bytes) {
    // The size adds up as 7 bytes of header, 8 of shelf id, 8 of entry count and 32 for the single
    // entry: 7 + 8 + 8 + 32 = 55.
    ASSERT_NE(kez_project_add_manifest(project(), manifest_of({7, 2}, {entry_of(5, 1, 300, 40)})), nullptr);
    const std::string bytes = read_file(revision_path(7, 2, "manifest"));
    ASSERT_EQ(bytes.size(), 55u);
    // The lengths are passed explicitly because the literals contain zero bytes, and a std::string
    // built from a plain literal would stop at the first. Numbers are stored with the low byte
    // first, so version 9 is 09 00 00 00.
    std::string expected("dvb\x09\0\0\0", 7);
    expected += std::string("\x07\0\0\0\x02\0\0\0", 8);                     // shelf id
    expected += std::string("\x01\0\0\0\0\0\0\0", 8);                       // entry count
    expected += std::string("\x05\0\0\0\x01\0\0\0", 8);                     // asset id, chunk
    // 300 is 0x12c, which gives the bytes 2c 01 followed by zeros.
    expected += std::string("\x2c\x01\0\0\0\0\0\0", 8);                     // offset 300
    expected += std::string("\x28\0\0\0\0\0\0\0", 8);                       // size 40
    EXPECT_EQ(bytes.substr(0, 47), expected);
    // Offset 47 is 7 + 8 + 8 for header, id and count, plus 24 for the entry's asset id, chunk,
    // offset and size. Of the 8 bytes that remain, only this first one is checked.
    EXPECT_EQ(bytes[47], '\0');  // storage COMPRESSED
}

TEST_F(Manifest, AVersion8FileIsUpgradedAndAFaultyOneGivesNone) {
    // Both modes run the same steps because a faulty file, unlike a missing one, gives null in a
    // client too. It must not be mistaken for a revision without a manifest.
    for (bool server : {false, true}) {
        app_.mode = server ? Kez_Mode::SERVER : Kez_Mode::CLI;
        // Separate changelists keep the second round from meeting the files and table entries of
        // the first.
        const uint32_t cl_id = server ? 2 : 1;
        const Kez_Changelist_Manifest old = manifest_of({cl_id, 1}, {entry_of(4, 0, 0, 10)});
        const std::string path = revision_path(cl_id, 1, "manifest");
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, manifest_file_bytes(8, old));
        const Kez_Changelist_Manifest *loaded = kez_project_load_manifest(project(), cl_id, 1);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->entries, old.entries);
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + path + " and upgraded it from data version 8 to 9"));
        // The upgrade happens on disk as well as in memory, so a later load finds the current
        // version and has nothing to convert.
        EXPECT_EQ(dv_of(path), KEZ_DATA_VERSION);

        // Cut short, or naming another revision: none, and the table is unchanged.
        const std::string cut = revision_path(cl_id, 2, "manifest");
        fs::create_directories(fs::path(cut).parent_path());
        // 20 bytes hold the 7-byte header, the 8-byte shelf id and 5 of the 8 bytes of the entry
        // count, so reading breaks off before any entry.
        write_file(cut, manifest_file_bytes(9, old).substr(0, 20));
        EXPECT_EQ(kez_project_load_manifest(project(), cl_id, 2), nullptr);
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load " + cut));
        // This file is complete and current, but it names revision 1 while lying in the folder of
        // revision 2. The load compares the stored id with the requested one and rejects it.
        write_file(cut, manifest_file_bytes(9, old));
        EXPECT_EQ(kez_project_load_manifest(project(), cl_id, 2), nullptr);
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                             "Failed to load " + cut + ": it holds the manifest of " + kez_shelf_id_tprint(cl_id, 1)));
        // Neither failure leaves an entry, not even the empty one a client creates for a missing
        // file, so a good file could still be loaded later.
        EXPECT_FALSE(project().cl_db.manifests.contains({cl_id, 2}));
    }
}

TEST_F(Manifest, EntriesAreFoundByAsset) {
    // The ids 3, 9, 4 are out of order, so a lookup that relied on sorted entries could miss asset
    // 4.
    kez_project_add_manifest(project(), manifest_of({1, 1}, {entry_of(3, 0, 0, 10), entry_of(9, 0, 10, 20),
                                                             entry_of(4, 0, 30, 5)}));
    const Kez_Changelist_Manifest &manifest = project().cl_db.manifests.at({1, 1});
    ASSERT_NE(kez_manifest_get_entry(manifest, 9), nullptr);
    EXPECT_EQ(kez_manifest_get_entry(manifest, 9)->offset, 10);
    // An asset that the manifest does not hold gives null, so callers have to test the pointer
    // before using it.
    EXPECT_EQ(kez_manifest_get_entry(manifest, 5), nullptr);
    ASSERT_NE(kez_project_get_manifest_entry(project(), 1, 1, 4), nullptr);
    EXPECT_EQ(kez_project_get_manifest_entry(project(), 1, 1, 4)->size, 5);
    // The overload taking a Kez_Shelve_Asset finds the same entry as the one taking three separate
    // numbers.
    ASSERT_NE(kez_project_get_manifest_entry(project(), Kez_Shelve_Asset{1, 1, 3}), nullptr);
    EXPECT_EQ(kez_project_get_manifest_entry(project(), Kez_Shelve_Asset{1, 1, 3})->offset, 0);
    EXPECT_EQ(kez_project_get_manifest_entry(project(), 1, 2, 3), nullptr);  // a server without that manifest
}

TEST_F(Manifest, MemoryFiguresFreeingAndThePurgeByAge) {
    kez_project_add_manifest(project(), manifest_of({1, 1}, {entry_of(3, 0, 0, 10), entry_of(9, 0, 10, 20)}));
    Kez_Changelist_Manifest &manifest = project().cl_db.manifests.at({1, 1});
    const int64_t estimate = kez_manifest_estimate_memory_usage(manifest);
    // Two entries count 32 bytes each, and the asset_to_entry index counts 16 bytes per hash
    // bucket. The bucket count is read from the map because the standard library chooses it.
    EXPECT_EQ(estimate, 2 * 32 + 16 * static_cast<int64_t>(manifest.asset_to_entry.bucket_count()));

    // The project's figure counts loaded changelists and manifests.
    put_commit(1, 1, 0, revision_of({}, {3}));
    // Loading the changelist puts it in memory next to the manifest, which makes the two items
    // counted below.
    Kez_Changelist *cl = kez_project_get_cl(project(), 1);
    ASSERT_NE(cl, nullptr);
    const Kez_Memory_Estimate project_estimate = kez_project_estimate_memory_usage(project());
    EXPECT_EQ(project_estimate.items, 2);
    EXPECT_EQ(project_estimate.bytes, estimate + kez_cl_estimate_memory_usage(*cl));

    // Returns the bytes released, equal to the estimate taken before. The manifest stays in the
    // table, which is why the reference can still be used on the next lines.
    EXPECT_EQ(kez_manifest_free(manifest), estimate);
    EXPECT_TRUE(manifest.entries.empty());
    EXPECT_EQ(kez_manifest_estimate_memory_usage(manifest), 0);
    // This call, unlike the one above, takes the manifest out of the table, and it marks the
    // expiry list as changed.
    kez_project_free_manifest_if_loaded(project(), 1, 1);
    EXPECT_TRUE(project().cl_db.manifests.empty());
    EXPECT_TRUE(project().cl_db.manifests_dirty);

    // A positive age frees the manifests last loaded longer ago than that; 0 frees every one.
    set_client();
    kez_project_load_manifest(project(), 1, 1);
    clock_advance(1000);
    // Revision 2 has no file, so the client creates an empty manifest for it at 1000 seconds.
    // Revision 1, loaded at 0 seconds, is by then exactly 1000 seconds old.
    kez_project_load_manifest(project(), 1, 2);
    Kez_Freed_Manifests freed = kez_project_free_old_manifests(project(), 1000);
    // The limit is exclusive: an age of 1000 is not more than 1000, so nothing goes. With a limit
    // of 999 below, revision 1 is freed and revision 2, with age 0, stays.
    EXPECT_EQ(freed.count, 0);
    freed = kez_project_free_old_manifests(project(), 999);
    EXPECT_EQ(freed.count, 1);
    EXPECT_TRUE(project().cl_db.manifests.contains({1, 2}));
    // Revision 2 was loaded at this very moment, so a plain age comparison would keep it. Zero has
    // to be handled as a case of its own.
    freed = kez_project_free_old_manifests(project(), 0);
    EXPECT_EQ(freed.count, 1);
    // The manifest just freed was the empty placeholder, so one manifest is counted but no bytes.
    EXPECT_EQ(freed.bytes, 0);
    EXPECT_TRUE(project().cl_db.manifests.empty());
    // A client's expiry list is written again, here empty.
    EXPECT_EQ(dv_of(project().path + "manifest.db"), KEZ_DATA_VERSION);
    std::vector<Kez_Manifest_Db_Entry> entries;
    kez_project_load_manifest_db(project(), entries);
    EXPECT_TRUE(entries.empty());
}

TEST_F(Manifest, ChunkPathsLieInTheRevisionFolder) {
    // A chunk is a file named by its number, placed directly in the folder of its revision.
    EXPECT_EQ(kez_project_get_manifest_chunk_path_talloc(project(), 300, 2, 3), project().path + "cls/001/300/2/3");
    EXPECT_EQ(log_.assertions(), 0);
    // Revision 0 with chunk 0 raises one assertion, yet the call still returns, so the test can go
    // on and read the counter. The returned path is not examined.
    kez_project_get_manifest_chunk_path_talloc(project(), 300, 0, 0);
    EXPECT_EQ(log_.assertions(), 1);
}

// ---- the check against the chunk files --------------------------------------------------------------------------

TEST_F(Manifest, TheCheckFollowsTheChunkLayout) {
    // One row describes a manifest, the chunk files to put beside it and the outcome of the check.
    // The position in chunk_lengths is the chunk number.
    struct Case {
        const char *name;
        std::vector<Kez_Changelist_Manifest_Entry> entries;
        std::vector<int64_t> chunk_lengths;  // -1: no file
        std::string message;                 // empty: passes
        // Whether the failure also raises an assertion besides its logged error. Among the failing
        // rows, only the one whose first chunk has 40 bytes instead of 50, with another chunk
        // following, logs without asserting.
        bool asserts;
    };
    // tprint fills the % with the row's revision, as the changelist is 1 in the whole table.
    const std::string prefix = "[DATA CHECK FAIL] Manifest for shelve {1,%} ";
    // The check walks the entries in order and keeps a running chunk and offset. In the gap row
    // the first entry ends at 0 + 90, so the entry at index 1 should start at 90 but starts at
    // 100. In the skipped row the running chunk is 0 and the first entry already names chunk 2,
    // which is a step of two.
    const Case cases[] = {
        {"no entries, no chunk", {}, {-1}, "", false},
        {"no entries, empty chunk", {}, {0}, "", false},
        {"two entries", {entry_of(1, 0, 0, 50), entry_of(2, 0, 50, 40)}, {90}, "", false},
        {"a gap", {entry_of(1, 0, 0, 90), entry_of(2, 0, 100, 10)}, {110},
         "expected offset 90 but found 100 on entry index 1", true},
        {"chunk longer than its entries", {entry_of(1, 0, 0, 90)}, {80},
         "expected chunk 0 with size 90 but the file system is reporting 80", true},
        {"chunk left short", {entry_of(1, 0, 0, 50), entry_of(2, 1, 0, 10)}, {40, 10},
         "expected chunk 0 with size 50 but the file system is reporting 40", false},
        {"a chunk skipped", {entry_of(1, 2, 0, 50)}, {-1}, "went from chunk 0 to chunk 2", true},
        {"a chunk bumped early", {entry_of(1, 0, 0, 50), entry_of(2, 1, 0, 50)}, {50, 50},
         "bumped chunk to 1 but offset + size was still smaller than max chunk size (50 < 4294967296)", true},
    };
    // A revision of its own for each row keeps the manifests and chunk files apart. Adding a
    // second manifest to the same revision would be ignored.
    uint32_t revision = 0;
    for (const Case &c : cases) {
        revision++;
        kez_project_add_manifest(project(), manifest_of({1, revision}, c.entries));
        for (size_t chunk = 0; chunk < c.chunk_lengths.size(); chunk++) {
            // A length of -1 writes nothing, while 0 creates an empty file. The first two rows
            // show that a manifest without entries passes with either.
            if (c.chunk_lengths[chunk] >= 0)
                write_file(kez_project_get_manifest_chunk_path_talloc(project(), 1, revision, int64_t(chunk)),
                           std::string(static_cast<size_t>(c.chunk_lengths[chunk]), 'x'));
        }
        // Cleared after the files are in place, so the messages found below come from the check
        // alone.
        log_.clear();
        // Assertions are compared as a difference from this count, which keeps the result
        // independent of earlier rows.
        const int assertions = log_.assertions();
        // The check returns true exactly for the rows that expect no message.
        EXPECT_EQ(kez_project_validate_manifest(project(), 1, revision), c.message.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint(prefix, revision) + c.message)) << c.name << "\n"
                                                                                               << log_.text();
        }
        EXPECT_EQ(log_.assertions() - assertions, c.asserts ? 1 : 0) << c.name;
    }

    // A manifest that does not load.
    const std::string path = revision_path(1, 99, "manifest");
    fs::create_directories(fs::path(path).parent_path());
    // These three bytes are just the start of the 7-byte header, without a version number. The
    // load fails, and the check must report that instead of going on to the chunks.
    write_file(path, "dvb");
    EXPECT_FALSE(kez_project_validate_manifest(project(), 1, 99));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "[DATA CHECK FAIL] Manifest for shelve {1,99} coudln't be loaded"));
}

TEST_F(Manifest, ANewChunkStartsOnlyPast4GiB) {
    // 1 is made 64 bits wide before the shift, because shifting a 32-bit int by 32 is undefined.
    constexpr int64_t FOUR_GIB = int64_t{1} << 32;
    // The two sizes lie on either side of the limit. The first entry ends at 4 GiB - 296, so 296
    // more bytes would reach exactly 4 GiB and may start a new chunk, while 295 would end at 4 GiB
    // - 1, still fit into chunk 0, and make the new chunk an error.
    for (const int64_t second : {int64_t{296}, int64_t{295}}) {
        const uint32_t revision = second == 296 ? 1 : 2;
        kez_project_add_manifest(
            project(), manifest_of({3, revision}, {entry_of(1, 0, 0, FOUR_GIB - 296), entry_of(2, 1, 0, second)}));
        // The check compares file sizes, so a sparse file of nearly 4 GiB serves as well as one
        // filled with data.
        make_sparse_file(kez_project_get_manifest_chunk_path_talloc(project(), 3, revision, 0), FOUR_GIB - 296);
        make_sparse_file(kez_project_get_manifest_chunk_path_talloc(project(), 3, revision, 1), second);
        EXPECT_EQ(kez_project_validate_manifest(project(), 3, revision), second == 296) << second;
    }
    // The 295 printed is the offset plus size of the second entry within its new chunk, 0 + 295.
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "[DATA CHECK FAIL] Manifest for shelve {3,2} bumped chunk to 1 but offset + size was still "
                         "smaller than max chunk size (295 < 4294967296)"))
        << log_.text();
}

// ---- the client's expiry list ------------------------------------------------------------------------------------

TEST_F(Manifest, TheExpiryListRoundTripsAndAnOlderOneIsRebuilt) {
    set_client();
    // One expiry lies 7 seconds earlier than that of a load made now, and neither revision is
    // loaded. This overload writes the entries it is given without consulting the table.
    const std::vector<Kez_Manifest_Db_Entry> written = {{{1, 1}, expiry_after(5)}, {{4, 2}, expiry_after(-7)}};
    ASSERT_TRUE(kez_project_save_manifest_db(project(), written));
    std::vector<Kez_Manifest_Db_Entry> read;
    kez_project_load_manifest_db(project(), read);
    EXPECT_EQ(read, written);

    // The dirty flag writes the loaded manifests, once.
    kez_project_load_manifest(project(), 9, 1);
    // Without a list, the save takes its entries from the loaded manifests and replaces the file.
    // The two entries written before are gone afterwards, and only 9/1 remains.
    kez_project_save_manifest_db(project());
    EXPECT_FALSE(project().cl_db.manifests_dirty);
    read.clear();
    kez_project_load_manifest_db(project(), read);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].shelf_id, (Kez_Shelf_Id{9, 1}));

    // An older list is not read: the loaded manifests replace it.
    write_old_text(project().path + "manifest.db", 8, written, "manifests");
    // Emptied before the load, so whatever it holds afterwards came from that call.
    read.clear();
    kez_project_load_manifest_db(project(), read);
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                         "Loaded file " + project().path + "manifest.db and upgraded it from data version 8 to 9"));
    // The load above returned nothing but rewrote the file from the table. This second load reads
    // the result and finds the one loaded manifest.
    kez_project_load_manifest_db(project(), read);
    ASSERT_EQ(read.size(), 1u);

    // The version is current, so no upgrade applies, but the value is a word where a list belongs.
    // That is reported as a failed load.
    write_file(project().path + "manifest.db", "dv = 9\nmanifests = many\n");
    read.clear();
    kez_project_load_manifest_db(project(), read);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load manifest db entries"));

    // A damaged list (emptied, cut, overwritten) gives no entry, none of which could be trusted to delete a revision,
    // and is written anew from the manifests loaded now.
    const std::string path = project().path + "manifest.db";
    // Puts back a valid list of two entries, so there is something intact to damage below.
    ASSERT_TRUE(kez_project_save_manifest_db(project(), written));
    const std::string whole = read_file(path);
    // Three kinds of damage: nothing left at all, the last 9 bytes missing, and one byte in the
    // middle replaced by 0x9e while the length stays the same.
    for (const std::string &damaged : {std::string(), whole.substr(0, whole.size() - 9),
                                       whole.substr(0, whole.size() / 2) + "\x9e" + whole.substr(whole.size() / 2 + 1)}) {
        SCOPED_TRACE(damaged);
        // Written anew for each kind, because the load in the previous round has already replaced
        // the damaged file with a good one.
        write_file(path, damaged);
        log_.clear();
        read.clear();
        kez_project_load_manifest_db(project(), read);
        EXPECT_TRUE(read.empty());
        EXPECT_NE(log_.text().find(path + " is damaged at byte "), std::string::npos) << log_.text();
        // Only 9/1 is loaded, so the rebuilt list has one entry although the damaged file had been
        // made from two.
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Rebuilt " + path + " from the 1 manifests loaded now"))
            << log_.text();
        kez_project_load_manifest_db(project(), read);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].shelf_id, (Kez_Shelf_Id{9, 1}));
    }
}

TEST_F(Manifest, AStartingClientDeletesTheRevisionsThatExpired) {
    set_client();
    // Expired exactly now, expired a day ago (last used two days ago), and one still in use tomorrow.
    const std::vector<Kez_Manifest_Db_Entry> entries = {
        {{1, 1}, expiry_after(-KEZ_MANIFEST_EXPIRY_SECONDS)},
        {{2, 1}, expiry_after(-2 * KEZ_MANIFEST_EXPIRY_SECONDS)},
        {{3, 1}, expiry_after(0)},
        {{4, 1}, expiry_after(-KEZ_MANIFEST_EXPIRY_SECONDS)},
    };
    for (uint32_t cl_id = 1; cl_id <= 3; cl_id++) {
        make_sparse_file(revision_path(cl_id, 1, "0"), 10);
        // "m" is no valid manifest, so the deletion must manage without reading the file it
        // removes.
        write_file(revision_path(cl_id, 1, "manifest"), "m");
    }
    // Revision 4/1 is a link to a folder elsewhere: the link goes, what it points to stays.
    Temp_Dir elsewhere;
    write_file(elsewhere.path() + "0", "keep");
    // Creates the parent folders as well. The empty revision folder itself is then removed to free
    // its name for the link, whose path is taken without the trailing slash.
    fs::create_directories(revision_path(4, 1, ""));
    fs::remove(revision_path(4, 1, ""));
    fs::create_directory_symlink(elsewhere.path(), fs::path(revision_path(4, 1, "")).parent_path());
    // The list alone decides what expires. None of these manifests is loaded in the table.
    ASSERT_TRUE(kez_project_save_manifest_db(project(), entries));

    Kez_Client client;
    // The client needs a workspace naming the project and the project in its project_db before its
    // revisions can be walked.
    client.workspace.project_id = 1;
    kez_project_db_add(client.project_db, project());
    // Revisions 1/1, 2/1 and 4/1 are counted. An expiry equal to the current time already counts
    // as expired, and removing a link counts like removing a folder.
    EXPECT_EQ(kez_client_delete_expired_revisions(client), 3);
    EXPECT_FALSE(fs::exists(revision_path(1, 1, "")));
    EXPECT_FALSE(fs::exists(revision_path(2, 1, "")));
    EXPECT_TRUE(fs::exists(revision_path(3, 1, "0")));
    // symlink_status looks at the link itself, where a plain exists() would follow it to its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(revision_path(4, 1, "")).parent_path())));
    EXPECT_EQ(read_file(elsewhere.path() + "0"), "keep");
    std::vector<Kez_Manifest_Db_Entry> left;
    // The list was rewritten without the deleted revisions, so the next start does not try them
    // again.
    kez_project_load_manifest_db(project(), left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].shelf_id, (Kez_Shelf_Id{3, 1}));

    // Nothing expired: nothing written.
    const auto written_at = fs::last_write_time(project().path + "manifest.db");
    // The second run returns 0, and the unchanged modification time shows that the list was left
    // alone.
    EXPECT_EQ(kez_client_delete_expired_revisions(client), 0);
    EXPECT_EQ(fs::last_write_time(project().path + "manifest.db"), written_at);
}

// ---- cached revisions and assets ---------------------------------------------------------------------------------

TEST_F(Manifest, DeletingACachedRevisionRemovesItsFilesAndLowersTheFigures) {
    // Chunks 0, 1 and 2 add up to 600 data bytes, and "manifest" and "cl_revision" to 30 bytes of
    // metadata. The 7 bytes of "other" enter neither sum, so the reported total is 630.
    const std::pair<const char *, int64_t> files[] = {{"manifest", 10}, {"0", 100}, {"1", 200}, {"2", 300},
                                                      {"cl_revision", 20}, {"other", 7}};
    for (const auto &[name, size] : files) make_sparse_file(revision_path(5, 2, name), size);

    Kez_Storage_Stats stats;
    // On a server the call reports nothing found and leaves the files in place, even though the
    // revision exists.
    EXPECT_EQ(kez_project_delete_cl_revision(project(), 5, 2, &stats, root()).found, false);  // a server
    EXPECT_TRUE(fs::exists(revision_path(5, 2, "0")));

    set_client();
    Kez_Deleted_Revision deleted = kez_project_delete_cl_revision(project(), 5, 2, &stats, root());
    EXPECT_TRUE(deleted.found);
    EXPECT_EQ(deleted.bytes, 630);
    // The whole folder goes, including "other", whose size was not counted.
    EXPECT_FALSE(fs::exists(revision_path(5, 2, "")));
    ASSERT_EQ(stats.project_stats.size(), 1u);
    // The stats began empty, so the figures show the plain subtraction: deleting lowers the data
    // and metadata sums by what was removed.
    EXPECT_EQ(stats.project_stats[0].data_bytes, -600);
    EXPECT_EQ(stats.project_stats[0].metadata_bytes, -30);

    // Repeating the deletion is harmless: a missing revision is reported as not found, with 0
    // bytes.
    deleted = kez_project_delete_cl_revision(project(), 5, 2, &stats, root());
    EXPECT_FALSE(deleted.found);
    EXPECT_EQ(deleted.bytes, 0);

    // A chunk that is a link: the link is removed and counts nothing, its target stays.
    Temp_Dir elsewhere;
    write_file(elsewhere.path() + "target", "keep");
    make_sparse_file(revision_path(5, 3, "0"), 5);
    fs::create_symlink(elsewhere.path() + "target", revision_path(5, 3, "1"));
    // Passing null for the stats is allowed and skips the figures. Of the two chunks, only the 5
    // bytes of chunk 0 are counted.
    deleted = kez_project_delete_cl_revision(project(), 5, 3, nullptr, root());
    EXPECT_EQ(deleted.bytes, 5);
    EXPECT_FALSE(fs::exists(revision_path(5, 3, "")));
    EXPECT_EQ(read_file(elsewhere.path() + "target"), "keep");
}

TEST_F(Manifest, AChangelistsAssetsAreTheBranchsAssetsAsOfIt) {
    Kez_Branch *branch = test_create_branch(project(), "main", 0);
    ASSERT_NE(branch, nullptr);
    const uint32_t first = test_commit(project(), *branch, 1, {{"a.txt", 5}, {"b.txt", 7}});
    const uint32_t second = test_commit(project(), *branch, 1, {{"a.txt", 6}});
    const uint32_t a = kez_project_get_asset_id(project(), "a.txt", true);
    const uint32_t b = kez_project_get_asset_id(project(), "b.txt", true);
    // The test_commit calls above take names and sizes, so the removal of b.txt is built by hand
    // as a DEL change.
    Kez_Changelist_Revision deletion;
    deletion.revision = 1;
    deletion.changes.push_back({b, Kez_Asset_Change_Type::DEL, Kez_Content_Type::UNKNOWN, 0, 0, {}});
    const uint32_t third = test_commit_revision(project(), *branch, 1, deletion);
    // Unloads the branch, so the first query below has to load it again by itself. The load_state
    // check after that query confirms it.
    kez_branch_deinit(*branch);

    // Reduces the result to which changelist last set each asset, so that the comparisons do not
    // depend on the order of the returned list.
    const auto assets_at = [&](uint32_t cl_id) {
        std::map<uint32_t, uint32_t> revision_cl;  // asset -> changelist of its revision
        for (const Kez_Changelist_Asset_Revision &asset : kez_project_get_cl_assets_talloc(project(), cl_id))
            revision_cl[asset.asset_id] = asset.revision.cl_id;
        return revision_cl;
    };
    EXPECT_EQ(assets_at(first), (std::map<uint32_t, uint32_t>{{a, first}, {b, first}}));
    EXPECT_EQ(branch->load_state, Kez_Branch_Load_State::LOADED);
    // The second commit touched only a.txt, so b still points to the first one. After the third, b
    // is missing entirely, as a deleted asset is left out.
    EXPECT_EQ(assets_at(second), (std::map<uint32_t, uint32_t>{{a, second}, {b, first}}));
    EXPECT_EQ(assets_at(third), (std::map<uint32_t, uint32_t>{{a, second}}));
    // Changelist 0 and the number after the last commit name nothing, and both give an empty list
    // instead of failing.
    EXPECT_TRUE(assets_at(0).empty());
    EXPECT_TRUE(assets_at(third + 1).empty());
}

// ---- the repository's joins ------------------------------------------------------------------------------------

TEST_F(Manifest, AClientUpgradingClDbPurgesItsCachedRevisions) {
    set_client();
    // The old database is built from the version 8 struct and stored behind a version 8 header, so
    // that loading it takes the upgrade path, where the purge happens.
    Kez_Changelist_Db__dv8 old_db;
    old_db.head_cl_id = 1;
    old_db.last_synced_cl_id = 2;
    old_db.cl_entries.push_back({1, 1, 2, 0, 1, 0, 1});
    old_db.cl_entries.push_back({2, 1, 2, 0, 0, 0, 0});
    std::vector<uint8_t> pool;
    std::string header = write_dv_talloc(8, Dv_Type::BINARY);
    pool.assign(header.begin(), header.end());
    write_binary(pool, old_db);
    write_file(project().path + "cl.db", std::string(pool.begin(), pool.end()));

    put_commit(1, 1, 0);
    Kez_Changelist shelved;
    shelved.id = 2;
    shelved.state = Kez_Changelist_State::SHELVED;
    // Two revisions are declared, but files are created only for the first. Revision 2 thus covers
    // the case with nothing cached.
    shelved.num_revisions = 2;
    ASSERT_TRUE(kez_project_save_cl(project(), shelved));
    // Together with chunk 0 below, this makes 1000 + 1048 = 2048 bytes for revision 1/1.
    make_sparse_file(revision_path(1, 1, "manifest"), 1000);
    make_sparse_file(revision_path(1, 1, "0"), 1048);
    make_sparse_file(revision_path(2, 1, "0"), 10);

    ASSERT_TRUE(kez_project_load_cl_db(project()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Purged cached [cl:1#1] during upgrade (" + kez_size_tprint(2048) + ")"))
        << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Purged cached [cl:2#1] during upgrade (" + kez_size_tprint(10) + ")"));
    // index_of gives -1 when a line is absent: a revision that freed no bytes is not mentioned.
    EXPECT_EQ(log_.index_of(Kez_Log_Level::INFO, "Purged cached [cl:2#2] during upgrade (0 B)"), -1);
    // The total is 2048 bytes from changelist 1 plus 10 from changelist 2.
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                         "Purged a total of " + kez_size_tprint(2058) + " from cached changelist revisions"));
    EXPECT_FALSE(fs::exists(revision_path(1, 1, "")));
    EXPECT_FALSE(fs::exists(revision_path(2, 1, "")));
    // Only the cached revision folders go. The changelist's own "cl" file stays, so the changelist
    // is still known after the purge.
    EXPECT_TRUE(fs::exists(kez_project_get_cl_path_talloc(project(), 1, "cl")));
    EXPECT_EQ(dv_of(project().path + "cl.db"), KEZ_DATA_VERSION);
}

TEST_F(Manifest, AServerUpgradesTheManifestBeforeAnOlderRevision) {
    Kez_Changelist cl;
    cl.id = 1;
    cl.num_revisions = 1;
    Kez_Changelist_Revision__dv8 old_revision;
    old_revision.revision = 1;
    const std::string revision_file = revision_path(1, 1, "cl_revision");
    fs::create_directories(fs::path(revision_file).parent_path());
    write_old_text(revision_file, 8, old_revision, "cl_revision");
    const std::string manifest_file = revision_path(1, 1, "manifest");
    // Both files of the revision are at version 8, so each one logs an upgrade line and the order
    // of the lines can be compared.
    write_file(manifest_file, manifest_file_bytes(8, manifest_of({1, 1}, {entry_of(4, 0, 0, 10)})));

    // Only the revision is asked for. The manifest load is a side effect of this call on a server.
    ASSERT_NE(kez_project_get_cl_revision(project(), cl, 1), nullptr);
    const int64_t manifest_line = log_.index_of(
        Kez_Log_Level::INFO, "Loaded file " + manifest_file + " and upgraded it from data version 8 to 9");
    const int64_t revision_line = log_.index_of(
        Kez_Log_Level::INFO, "Loaded file " + revision_file + " and upgraded it from data version 8 to 9");
    // An absent line gives -1, which would also be less than the revision's line, so the
    // comparison below means something only after this check.
    ASSERT_GE(manifest_line, 0) << log_.text();
    EXPECT_LT(manifest_line, revision_line);
    EXPECT_EQ(dv_of(manifest_file), KEZ_DATA_VERSION);
    // The manifest stays in the table after the upgrade, ready for later lookups.
    EXPECT_TRUE(project().cl_db.manifests.contains({1, 1}));
}

} // namespace
