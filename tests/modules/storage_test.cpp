// Storage files: the data-version header, whole-file reads and writes, the upgrade line, and the version tables.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Branch.h"
#include "Kez_File_Serialization.h"
#include "Kez_Lock.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Checks how versioned files are parsed, written and replaced, by comparing exact bytes, offsets,
// inodes, modes and log lines. Tests that touch the disk work under a Temp_Dir; a write callback
// supplies only the body and the writer puts the version 9 header in front of it. Pointing
// context.journal at a loaded journal sends the same write calls through that journal, which uses
// other temporary names and can hold the result back until a commit. The version table tests need
// no files and check the lookups between data versions, protocol versions and app releases.
ino_t inode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// The mask drops the file type bits that st_mode also carries, so the result compares directly
// with a plain permission value such as 0600.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Each row gives the input, the parsed header and where the offset ends up. Version 0 doubles as
// "no header": an explicit zero, in either form, is treated like a failed parse and consumes
// nothing.
TEST(DataVersionHeader, ReadDv) {
    struct Case {
        std::string bytes;
        uint32_t dv;
        // Says which form was recognised, not whether parsing succeeded: the binary magic gives
        // BINARY even when the number after it is cut off or zero, and everything else gives TEXT.
        Dv_Type type;
        // The first byte after the header on success, 0 on failure. A binary header always takes 7
        // bytes, 3 of magic and 4 of number; a text header takes its whole line with the line
        // ending.
        int64_t offset_after;
    };
    using std::string_literals::operator""s;
    // The s suffix keeps the zero bytes inside a literal, which would otherwise end the string
    // early. The binary number is little-endian, so 04 03 02 01 reads as 0x01020304. In text, any
    // run of spaces and equals signs may stand before the digits, and the rest of the line is
    // dropped: "dv = 9 and more" is 15 characters plus the newline, hence 16. 4294967305 is 2^32 +
    // 9, which leaves 9.
    const Case cases[] = {
        {"dvb\x09\0\0\0"s, 9, Dv_Type::BINARY, 7},
        {"dvb\x09\0\0\0\x01\x02"s, 9, Dv_Type::BINARY, 7},
        {"dvb\x04\x03\x02\x01"s, 0x01020304, Dv_Type::BINARY, 7},
        {"dvb\0\0\0\0"s, 0, Dv_Type::BINARY, 0},
        {"dvb", 0, Dv_Type::TEXT, 0},                  // fewer than 4 bytes never get past the first test
        {"dvb\x09\0\0"s, 0, Dv_Type::BINARY, 0},       // magic but no room for the number
        {"dv = 9\nconfig\n", 9, Dv_Type::TEXT, 7},
        {"dv = 9\r\nconfig\n", 9, Dv_Type::TEXT, 8},
        {"dv = 9", 9, Dv_Type::TEXT, 6},
        {"dv = 09\n", 9, Dv_Type::TEXT, 8},
        {"dv = 9 and more\n", 9, Dv_Type::TEXT, 16},
        {"dv=9\n", 9, Dv_Type::TEXT, 5},
        {"dv9\n", 9, Dv_Type::TEXT, 4},
        {"dv == =  9\n", 9, Dv_Type::TEXT, 11},
        {"dv = 4294967305\n", 9, Dv_Type::TEXT, 16},  // wraps in u32
        {"DV = 9\n", 0, Dv_Type::TEXT, 0},
        {"dv : 9\n", 0, Dv_Type::TEXT, 0},
        {"dv\t= 9\n", 0, Dv_Type::TEXT, 0},
        {"dv = 0\n", 0, Dv_Type::TEXT, 0},
        {"dv = \nx", 0, Dv_Type::TEXT, 0},
        {"dv = x\n", 0, Dv_Type::TEXT, 0},
        {"", 0, Dv_Type::TEXT, 0},
        {"xyz = 9\n", 0, Dv_Type::TEXT, 0},
    };
    for (const Case &c : cases) {
        // read_dv takes the offset as both input and output, so every case needs a fresh one.
        int64_t offset = 0;
        Dv_Header header = read_dv(c.bytes, offset);
        EXPECT_EQ(c.dv, header.dv) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.type, header.dv_type) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.offset_after, offset) << testing::PrintToString(c.bytes);
    }
    // A header further into a buffer is parsed from the given offset; a failure puts the offset back.
    int64_t offset = 2;
    // The two dots are skipped by the starting offset, and the 7 header bytes move it from 2 to 9.
    // The offset stays relative to the whole buffer.
    EXPECT_EQ(9u, read_dv("..dv = 9\nrest", offset).dv);
    EXPECT_EQ(9, offset);
    offset = 2;
    EXPECT_EQ(0u, read_dv("..dvb\0\0\0\0", offset).dv);
    EXPECT_EQ(2, offset);
}

// Pins the exact bytes of both forms for version 9, then checks that the reader undoes the writer
// for other versions.
TEST(DataVersionHeader, WriteDvRoundTrips) {
    using std::string_literals::operator""s;
    EXPECT_EQ("dvb\x09\0\0\0"s, write_dv_talloc(9, Dv_Type::BINARY));
    EXPECT_EQ("dv = 9\n", write_dv_talloc(9, Dv_Type::TEXT));
    // 300 needs more than one byte and 0xFFFFFFFF fills all four, so byte order and width both
    // matter here. 0 is left out because the reader takes it for a missing header.
    for (uint32_t dv : {1u, 8u, 9u, 300u, 0xFFFFFFFFu}) {
        for (Dv_Type type : {Dv_Type::TEXT, Dv_Type::BINARY}) {
            std::string header = write_dv_talloc(dv, type);
            int64_t offset = 0;
            Dv_Header parsed = read_dv(header, offset);
            EXPECT_EQ(dv, parsed.dv);
            EXPECT_EQ(type, parsed.dv_type);
            // The reader must consume exactly what the writer produced; otherwise a body placed
            // after the header would be read from the wrong byte.
            EXPECT_EQ(static_cast<int64_t>(header.size()), offset);
        }
    }
}

TEST(StorageFiles, ReadDvOfFiles) {
    Temp_Dir dir;
    Log_Capture log;
    write_file(dir.path() + "empty", "");
    write_file(dir.path() + "config", "dv = 9\nconfig\n port = 4:9000\n");

    // An empty file is a successful read with version 0, unlike a missing file below, which
    // reports the current version 9. A loader can therefore tell the two apart by dv.
    Dv_File empty = kez_read_dv(dir.path() + "empty", false);
    EXPECT_TRUE(empty.success);
    EXPECT_EQ(0u, empty.dv);
    EXPECT_TRUE(empty.buffer.empty());
    EXPECT_EQ(0, empty.offset);

    Dv_File config = kez_read_dv(dir.path() + "config", false);
    EXPECT_TRUE(config.success);
    EXPECT_EQ(9u, config.dv);
    EXPECT_EQ(Dv_Type::TEXT, config.dv_type);
    // The buffer keeps the header, and offset marks where the body starts, so a body parser has to
    // be given both.
    EXPECT_EQ("config\n port = 4:9000\n", config.buffer.substr(config.offset));

    // A missing file: the loader's choice decides, nothing is logged, and it looks like an empty current file.
    for (bool when_missing : {false, true}) {
        Dv_File missing = kez_read_dv(dir.path() + "missing", when_missing);
        EXPECT_EQ(when_missing, missing.success);
        EXPECT_EQ(9u, missing.dv);
        EXPECT_EQ(Dv_Type::TEXT, missing.dv_type);
        EXPECT_TRUE(missing.buffer.empty());
    }
    EXPECT_TRUE(log.lines.empty());

    // Something that exists but cannot be read as a file.
    Dv_File folder = kez_read_dv(dir.path(), true);
    // Passing true only excuses a file that is absent. A path that exists but cannot be read fails
    // regardless, and is logged.
    EXPECT_FALSE(folder.success);
    EXPECT_EQ(9u, folder.dv);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to read " + dir.path()));

    // A file larger than the loader's bound is refused before it is read; one of exactly the bound is read.
    log.clear();
    // The file is 29 bytes: 7 for the header line, 7 for "config" with its newline and 15 for the
    // port line. The bound counts the header too.
    Dv_File too_large = kez_read_dv(dir.path() + "config", false, 21);
    EXPECT_FALSE(too_large.success);
    EXPECT_TRUE(too_large.buffer.empty());
    // Compares the whole log, so the order counts as well: first the reason with both sizes, then
    // the general failure line.
    EXPECT_EQ((std::vector<std::string>{dir.path() + "config holds 29 bytes, more than the 21 bytes such a file "
                                                       "may hold",
                                        "Failed to read " + dir.path() + "config"}),
              log.lines);
    EXPECT_TRUE(kez_read_dv(dir.path() + "config", false, 29).success);
}

// With no journal set, the new contents go to a temporary file named after the process id, which
// is then renamed over the destination. A reader of the path sees either the old file or the new
// one, never a partly written one.
TEST(StorageFiles, WriteWithoutJournalReplacesTheFileWhole) {
    Temp_Dir dir;
    Log_Capture log;
    const std::string path = dir.path() + "tag.db";
    write_file(path, "old contents");
    // The old file still exists while its replacement is created, so the two cannot share an inode
    // number. An in-place write would keep this number and fail the check below.
    ino_t old_inode = inode_of(path);

    ASSERT_TRUE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("config\n port = 4:9000\n"); }));
    EXPECT_EQ("dv = 9\nconfig\n port = 4:9000\n", read_file(path));
    // Written beside and renamed over: the old file was never opened for writing, and nothing is left behind.
    const std::string temp_path = path + "." + std::to_string(getpid()) + ".temp";
    EXPECT_NE(old_inode, inode_of(path));
    EXPECT_FALSE(file_exists(temp_path));
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the expected mode is 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0666u & ~mask, mode_of(path));

    // A file that holds secrets keeps 0600, also when it replaces a file that had a wider mode.
    auto one_byte = [](std::vector<uint8_t> &pool) {
        pool.push_back(1);
        return true;
    };
    // The mode comes from this call and not from the file being replaced, which has the wider
    // default mode at this point.
    ASSERT_TRUE(kez_write_dv_binary(path, one_byte, KEZ_FILE_MODE_SECRET));
    EXPECT_EQ(0600u, mode_of(path));

    // Another process writing the same file at the same moment has a temporary file of its own, which this write
    // leaves alone: sharing one, each could rename the other's half-written file over the destination.
    write_file(path + ".temp", "another writer's");
    // Same shape as the writer's own temporary name, but with another process id in it.
    write_file(path + ".1.temp", "another writer's");
    ASSERT_TRUE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("mine\n"); }));
    EXPECT_EQ("dv = 9\nmine\n", read_file(path));
    EXPECT_EQ("another writer's", read_file(path + ".temp"));
    EXPECT_EQ("another writer's", read_file(path + ".1.temp"));

    // A write that cannot be made leaves the destination as it was.
    std::filesystem::create_directories(temp_path + "/blocker");
    std::string before = read_file(path);
    // The folder at the temporary path makes the write fail before any rename. Its "blocker" entry
    // keeps it non-empty, so a plain unlink or rmdir could not clear the way either.
    EXPECT_FALSE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("x\n"); }));
    EXPECT_EQ(before, read_file(path));
    // The system's reason is named: a folder is in the way of the temporary file.
    const std::string cause = std::strerror(EISDIR);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to write " + path + " (not journaled; " + cause + ")"));
    // The callback reports success with an empty body, so the failure can only come from the file.
    // The binary writer words its message differently from the text writer.
    EXPECT_FALSE(kez_write_dv_binary(path, [](std::vector<uint8_t> &) { return true; }));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "failed to write to " + path + " (not journaled; " + cause + ")"));
    EXPECT_EQ(before, read_file(path));
}

// Drives the callback writers with hand-made bodies and checks complete files, so a change in the
// header or in the order of the parts shows up here.
TEST(StorageFiles, TypedFormsBuildTheWholeFile) {
    Temp_Dir dir;
    Log_Capture log;
    using std::string_literals::operator""s;

    // An empty array in binary: the header and an s64 count of 0.
    const std::string lock_db = dir.path() + "lock.db";
    ASSERT_TRUE(kez_write_dv_binary(lock_db, [](std::vector<uint8_t> &pool) {
        // Eight zero bytes are the s64 count of an empty array. The callback adds only the body;
        // with the 7 header bytes the file comes to 15.
        pool.insert(pool.end(), 8, 0);
        return true;
    }));
    EXPECT_EQ("dvb\x09\0\0\0\0\0\0\0\0\0\0\0"s, read_file(lock_db));

    const std::string branch_info = dir.path() + "branch_info";
    ASSERT_TRUE(kez_write_dv_text(branch_info, [](String_Builder &sb) {
        sb.append("branch_info\n head_cl_id = 42\n stable_head_cl_id = 40\n merged_to_cl_id = 0\n");
    }));
    EXPECT_EQ("dv = 9\nbranch_info\n head_cl_id = 42\n stable_head_cl_id = 40\n merged_to_cl_id = 0\n",
              read_file(branch_info));

    // A failed encoding touches nothing.
    EXPECT_FALSE(kez_write_dv_binary(lock_db, [](std::vector<uint8_t> &pool) {
        // A byte is added before the callback reports failure, to show that a partly built body is
        // thrown away and not written.
        pool.push_back(7);
        return false;
    }));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to serialized data to be written to " + lock_db));
    // Still the 7 + 8 bytes of the first write.
    EXPECT_EQ(15u, read_file(lock_db).size());
}

// Writes typed values instead of hand-built bodies, reads them back through kez_read_dv and the
// matching parser, and compares the values.
TEST(StorageFiles, TypedFormsOfRecordsReadBack) {
    Temp_Dir dir;
    Log_Capture log;
    using std::string_literals::operator""s;

    // Text: one root under its name.
    const std::string branch_info = dir.path() + "branch_info";
    const Kez_Branch_Info info{42, 40, 0};
    ASSERT_TRUE(kez_write_dv(branch_info, info, "branch_info"));
    EXPECT_EQ("dv = 9\nbranch_info\n head_cl_id = 42\n stable_head_cl_id = 40\n merged_to_cl_id = 0\n",
              read_file(branch_info));
    Dv_File text = kez_read_dv(branch_info, false);
    ASSERT_TRUE(text.success);
    EXPECT_EQ(9u, text.dv);
    EXPECT_EQ(Dv_Type::TEXT, text.dv_type);
    Kez_Branch_Info info_back;
    // Parsing starts at text.offset, just past the header line that kez_read_dv has already
    // consumed.
    ASSERT_TRUE(read_text(text.buffer, text.offset, info_back));
    EXPECT_EQ(info, info_back);

    // Binary: the header, then the value's encoding and nothing else.
    const std::string lock_db = dir.path() + "lock.db";
    // One lock has a request and the other has none, so the nested array is covered both filled
    // and empty.
    const std::vector<Kez_Lock> locks = {{7, 3, {{5, Kez_Lock_Request_Type::MANUAL}}}, {8, 4, {}}};
    ASSERT_TRUE(kez_write_dv(lock_db, locks, KEZ_FILE_MODE_SECRET));
    EXPECT_EQ(0600u, mode_of(lock_db));
    const std::string bytes = read_file(lock_db);
    EXPECT_EQ("dvb\x09\0\0\0"s, bytes.substr(0, 7));
    // dv_bytes_needed counts the value alone; the 7 is the binary header in front of it.
    EXPECT_EQ(7 + dv_bytes_needed(locks), static_cast<int64_t>(bytes.size()));
    Dv_File binary = kez_read_dv(lock_db, false);
    ASSERT_TRUE(binary.success);
    EXPECT_EQ(9u, binary.dv);
    EXPECT_EQ(Dv_Type::BINARY, binary.dv_type);
    std::vector<Kez_Lock> locks_back;
    // The span covers the whole buffer, header included, because binary.offset counts from the
    // buffer's start. Cutting the header off here would skip those 7 bytes twice.
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t *>(binary.buffer.data()), binary.buffer.size());
    ASSERT_TRUE(read_binary(body, binary.offset, locks_back));
    EXPECT_EQ(locks, locks_back);
    // read_binary has moved the offset to the end of the file, so no bytes are left over after the
    // value.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), binary.offset);

    // An empty array: the header and an s64 count of 0.
    ASSERT_TRUE(kez_write_dv(lock_db, std::vector<Kez_Lock>{}));
    EXPECT_EQ("dvb\x09\0\0\0\0\0\0\0\0\0\0\0"s, read_file(lock_db));
    EXPECT_TRUE(log.lines.empty());
}

// Follows one path through a write outside a transaction, two writes inside one, and a write that
// fails. The number in the journal's temporary names goes up with each write, and the names
// expected below depend on that order: 1 outside, 2 and 3 inside, 4 for the failure.
TEST(StorageFiles, WriteThroughJournal) {
    Temp_Dir dir;
    Log_Capture log;
    Journal journal;
    ASSERT_TRUE(journal_load(journal, dir.path(), KEZ_DATA_VERSION).success);
    context.journal = &journal;
    const std::string path = dir.path() + "cl";
    write_file(path, "old");

    // Outside a transaction: in place at once, through the journal's temporary name.
    ASSERT_TRUE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("cl\n"); }));
    EXPECT_EQ("dv = 9\ncl\n", read_file(path));
    EXPECT_FALSE(file_exists(path + "_1.temp"));

    // Inside one: the destination keeps its bytes until the commit; the second save supersedes the first.
    journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
    ASSERT_TRUE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("first\n"); }));
    ASSERT_TRUE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("second\n"); }));
    // Both saves have succeeded by now, yet a reader still sees the bytes from before the
    // transaction; the new contents exist only in the two temporary files.
    EXPECT_EQ("dv = 9\ncl\n", read_file(path));
    EXPECT_TRUE(file_exists(path + "_2.temp"));
    EXPECT_TRUE(file_exists(path + "_3.temp"));
    // Ends the transaction and puts the second save in place. The superseded first temporary file
    // has to go as well, or it would stay on disk.
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("dv = 9\nsecond\n", read_file(path));
    EXPECT_FALSE(file_exists(path + "_2.temp"));
    EXPECT_FALSE(file_exists(path + "_3.temp"));

    // The temporary file cannot be written: nothing is recorded and the destination stays.
    std::filesystem::create_directories(path + "_4.temp/blocker");
    journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
    EXPECT_FALSE(kez_write_dv_text(path, [](String_Builder &sb) { sb.append("third\n"); }));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to write " + path + "_4.temp (" + std::strerror(EISDIR) + ")"));
    // The failed write must not leave a move behind, since the commit would then try to rename a
    // file that was never written.
    EXPECT_TRUE(journal.transactions.back().file_moves.empty());
    // A transaction without any moves still commits successfully.
    EXPECT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("dv = 9\nsecond\n", read_file(path));
}

// Covers both writers against both points of failure. A blocked temporary file is reported under
// its own path with the system's reason; a refused move is reported under the destination.
TEST(StorageFiles, JournaledWriteFailuresNameTheFailingPath) {
    Temp_Dir dir;
    Log_Capture log;
    Journal journal;
    ASSERT_TRUE(journal_load(journal, dir.path(), KEZ_DATA_VERSION).success);
    context.journal = &journal;
    // A folder full of entries where the file should be: no rename can replace it.
    const std::string occupied = dir.path() + "occupied";
    std::filesystem::create_directories(occupied + "/entry");
    const std::string free = dir.path() + "free";
    auto text = [](const std::string &path) {
        return kez_write_dv_text(path, [](String_Builder &sb) { sb.append("x\n"); });
    };
    // As in the text helper, the callback itself succeeds, so each failure comes from the file
    // system.
    auto binary = [](const std::string &path) {
        return kez_write_dv_binary(path, [](std::vector<uint8_t> &) { return true; });
    };
    struct Case {
        bool binary;
        bool temp_blocked;  // else the move is refused
        std::string path;
        std::string message;
    };
    // The numbers in the first two messages follow the position in this table, so moving or
    // inserting a row means renumbering them.
    const Case cases[] = {
        {false, true, free, "Failed to write " + free + "_1.temp (" + std::strerror(EISDIR) + ")"},
        {true, true, free, "failed to write to " + free + "_2.temp (" + std::strerror(EISDIR) + ")"},
        {false, false, occupied, "Failed to write " + occupied},
        {true, false, occupied, "failed to write to " + occupied},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        // Predicts the journal's next temporary name. Every attempt uses up a number, failed ones
        // included, so the case at index 0 gets _1.temp and the one at index 3 gets _4.temp.
        std::string temp = c.path + "_" + std::to_string(i + 1) + ".temp";
        if (c.temp_blocked) std::filesystem::create_directories(temp + "/blocker");
        EXPECT_FALSE(c.binary ? binary(c.path) : text(c.path)) << c.message;
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, c.message)) << c.message;
        // A refused move leaves no temporary file behind.
        if (!c.temp_blocked) {
            EXPECT_FALSE(file_exists(temp)) << temp;
        }
    }
    // Neither blocked write may have created the destination.
    EXPECT_FALSE(file_exists(free));
}

TEST(StorageFiles, UpgradeLineAndReadLine) {
    Log_Capture log;
    kez_log_file_upgrade("/srv/vcs/1/cls/000/5/cl", 7);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO,
                        "Loaded file /srv/vcs/1/cls/000/5/cl and upgraded it from data version 7 to 9"));

    // Mixes the line endings that matter: a plain newline, a carriage return with newline, an
    // empty line, and a last line with no ending.
    const std::string buffer = "dv = 9\n/a/ws1\r\n\n/b/ws2";
    int64_t offset = 0;
    std::vector<std::string> lines;
    while (offset < static_cast<int64_t>(buffer.size())) lines.emplace_back(read_line_no_alloc(buffer, offset));
    EXPECT_EQ((std::vector<std::string>{"dv = 9", "/a/ws1", "", "/b/ws2"}), lines);
    EXPECT_EQ(static_cast<int64_t>(buffer.size()), offset);
    // At the end the result is empty and the offset stays put. An empty line gives the same
    // result, so a caller has to test the offset to know when to stop, as the loop above does.
    EXPECT_EQ("", read_line_no_alloc(buffer, offset));
    EXPECT_EQ(static_cast<int64_t>(buffer.size()), offset);
}

// Looks files up by name. The flag separates files whose absence is acceptable, such as lock.db,
// from those whose absence is an error, such as firewall.db.
TEST(StorageFiles, TableNamesEveryFileOnce) {
    EXPECT_EQ(Dv_Type::BINARY, kez_find_storage_file("vault.db")->form);
    EXPECT_FALSE(kez_find_storage_file("firewall.db")->success_when_doesnt_exist);
    EXPECT_TRUE(kez_find_storage_file("lock.db")->success_when_doesnt_exist);
    EXPECT_EQ(nullptr, kez_find_storage_file("nothing.db"));
    // Compares addresses, not contents: if two entries shared a name, the lookup could return only
    // one of them and the other would fail here.
    for (const Kez_Storage_File &file : KEZ_STORAGE_FILES) EXPECT_EQ(&file, kez_find_storage_file(file.name));
}

// Shortens the tables below. An rc of 0 means the finished release, not a candidate numbered zero.
App_Version v(uint16_t major, uint16_t minor, uint16_t patch, uint16_t rc = 0) { return {major, minor, patch, rc}; }

TEST(VersionTables, NetVersionOfAppVersion) {
    struct Case {
        App_Version version;
        uint32_t nv;
    };
    // A finished release ranks after its candidates: protocol 6 starts at 1.1.0.rc-1, and 1.1.0
    // itself still gives 6. Versions before the first known protocol give 0, and versions beyond
    // the newest start, such as 2.0.0, keep the newest protocol.
    const Case cases[] = {
        {v(1, 1, 0, 1), 6}, {v(1, 1, 0), 6},  {v(1, 1, 3), 6},     {v(2, 0, 0), 6},     {v(1, 0, 9), 5},
        {v(1, 0, 0, 1), 5}, {v(0, 99, 0), 4}, {v(0, 13, 2), 4},    {v(0, 13, 2, 1), 4}, {v(0, 13, 1), 3},
        {v(0, 13, 0, 1), 3}, {v(0, 12, 5), 2}, {v(0, 11, 0, 2), 1}, {v(0, 11, 5), 1},    {v(0, 11, 0), 1},
        {v(0, 10, 9), 0},   {v(0, 0, 0), 0},  {v(1, 0, 0, 2), 5},  {v(1, 1, 0, 65535), 6},
    };
    for (const Case &c : cases) EXPECT_EQ(c.nv, kez_get_net_version(c.version)) << app_version_tprint(c.version);
}

TEST(VersionTables, UpgradeReleasesAndProtocolRanges) {
    Log_Capture log;
    EXPECT_EQ(v(0, 10, 0, 1), kez_get_app_version_can_upgrade_from_dv(7));
    EXPECT_EQ(v(0, 5, 1), kez_get_app_version_can_upgrade_from_dv(1));
    EXPECT_EQ(v(1, 0, 0, 1), kez_get_app_version_can_upgrade_from_dv(8));
    EXPECT_EQ(0, log.assertions());
    // Neither the current version 9 nor 0 has a release to upgrade through. Each lookup returns
    // 0.0.0 and raises an assertion, which makes the 2 counted below.
    EXPECT_EQ(v(0, 0, 0), kez_get_app_version_can_upgrade_from_dv(9));
    EXPECT_EQ(v(0, 0, 0), kez_get_app_version_can_upgrade_from_dv(0));
    EXPECT_EQ(2, log.assertions());

    Kez_App_Version_Range six = kez_get_app_versions_for_nv(6);
    EXPECT_EQ(v(1, 1, 0, 1), six.min);
    // A maximum of 0.0.0 means the range is still open, as for the newest protocol, and must not
    // be compared as a real version.
    EXPECT_EQ(v(0, 0, 0), six.max);
    Kez_App_Version_Range three = kez_get_app_versions_for_nv(3);
    EXPECT_EQ(v(0, 13, 0, 1), three.min);
    // The range ends at 0.13.1 because 0.13.2.rc-1 already belongs to protocol 4.
    EXPECT_EQ(v(0, 13, 1), three.max);
    // Just outside the known protocols 1 to 6. Here the minimum is 0.0.0 too, which is what tells
    // an unknown protocol from an open range.
    for (uint32_t nv : {0u, 7u}) {
        EXPECT_EQ(v(0, 0, 0), kez_get_app_versions_for_nv(nv).min);
        EXPECT_EQ(v(0, 0, 0), kez_get_app_versions_for_nv(nv).max);
    }
    // Every protocol's first version maps back to that protocol.
    for (uint32_t nv = 1; nv <= 6; nv++) EXPECT_EQ(nv, kez_get_net_version(kez_get_app_versions_for_nv(nv).min));
}

// Checks the logged table line by line: one line for each older data version with its upgrade
// release, followed by a closing message.
TEST(VersionTables, GateListsDataVersionsTwoToEight) {
    Log_Capture log;
    kez_log_data_version_upgrade_table();
    std::vector<std::string> expected = {
        "  data version 2: 0.5.1", "  data version 3: 0.6.0", "  data version 4: 0.7.0",
        "  data version 5: 0.9.8", "  data version 6: 0.9.9", "  data version 7: 0.10.0.rc-1",
        "  data version 8: 1.0.0.rc-1",
    };
    // The extra line is the closing error message. This has to be an ASSERT, because the loop
    // below indexes the captured lines without checking.
    ASSERT_EQ(expected.size() + 1, log.lines.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(Kez_Log_Level::DEBUG, log.levels[i]);
        EXPECT_EQ(expected[i], log.lines[i]);
    }
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Sorry for the inconvenience but we don't want to keep legacy data "
                                              "formats poluting the core for too long."));
}

} // namespace
