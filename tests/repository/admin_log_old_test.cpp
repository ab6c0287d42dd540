// The indexed admin log of versions before 1.1.0: new logs, appends with and without growth of the index, the
// backup and its revert, forged counts and index entries, and the conversion of data-version-8 logs on open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Dv_Upgrade.h"
#include "admin_log_fixtures.h"
#include "log_capture.h"
#include "test_support.h"

// Read by the address sanitizer at start-up: an allocation out of proportion to a forged file is reported, not
// granted.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=0"; }

namespace {

using fixtures::put;

// Each address differs by its number, "10.0.0", "10.0.1" and so on, so a lost, doubled or
// reordered action shows up when a whole list is compared. The text need not be a valid address.
std::vector<Kez_Admin_Action> numbered_actions(int64_t count) {
    std::vector<Kez_Admin_Action> actions;
    for (int64_t i = 0; i < count; i++) actions.push_back(fixtures::whitelist_add("10.0." + std::to_string(i)));
    return actions;
}

// Each test gets its own folder and works on the one log in it. Tests write the file with create()
// or as forged bytes, then go through read_all() or the single open and load steps, and compare
// the raw bytes on disk with what the fixtures build.
class Admin_Log_Old : public testing::Test {
protected:
    std::string path() const { return dir_.path() + "admin_log.db"; }

    // A new indexed log of `actions` at admin_log.db, closed again.
    void create(const std::vector<Kez_Admin_Action> &actions) {
        // The number of actions is passed at creation because the room for the index is fixed
        // there. A log made with its final count therefore never has to grow during the write that
        // follows.
        Kez_Admin_Log_OLD log;
        ASSERT_TRUE(kez_admin_log_create_old(log, path(), static_cast<int64_t>(actions.size())));
        ASSERT_TRUE(kez_admin_log_write_old(log, actions));
    }

    // Opens admin_log.db and decodes every action.
    std::vector<Kez_Admin_Action> read_all(Kez_Admin_Log_OLD &log) {
        // The order is fixed: the open reads the count and the index, the second step needs the
        // index to know how many bytes to read, and the third cuts those bytes into actions. The
        // log stays open, so a caller can append to it afterwards. EXPECT is used because ASSERT
        // cannot return from a function with a result.
        std::vector<Kez_Admin_Action> actions;
        EXPECT_TRUE(kez_admin_log_open_old(log, dir_.path()));
        EXPECT_TRUE(kez_admin_log_load_action_bytes_old(log));
        EXPECT_TRUE(kez_admin_log_create_actions_from_bytes_old(log, actions));
        return actions;
    }

    Temp_Dir dir_;
};

// The sizes add up as 7 bytes of header, 8 of count and 4096 entries of 4 bytes: 7 + 8 + 16,384 =
// 16,399. The 16,392 zeros are the count and the index together.
TEST_F(Admin_Log_Old, NewLogIsItsHeaderAndAnEmptyIndexOf4096Entries) {
    create({});
    std::string expected = fixtures::header(9);
    expected.append(16'392, '\0');
    EXPECT_EQ(16'399u, expected.size());
    EXPECT_EQ(expected, read_file(path()));

    Log_Capture capture;
    Kez_Admin_Log_OLD log;
    EXPECT_TRUE(read_all(log).empty());
    EXPECT_EQ(4096, log.index_capacity);
    EXPECT_EQ(7, log.file_position_index_count);
    // With no actions, the start and the end of the action bytes are the same place, directly
    // behind the index.
    EXPECT_EQ(16'399, kez_admin_log_get_file_position_start_actions_old(log));
    EXPECT_EQ(16'399, kez_admin_log_get_file_position_end_actions_old(log));
    kez_admin_log_close_old(log);
    EXPECT_TRUE(capture.has(Kez_Log_Level::DEBUG, "Closing Admin Log"));
    // The room is a multiple of 4096 and stays larger than the count: 4095 actions still fit in
    // 4096 entries, while 4096 actions already need 8192.
    EXPECT_EQ(4096, kez_admin_log_calc_index_size_old(4095));
    EXPECT_EQ(8192, kez_admin_log_calc_index_size_old(4096));
}

// 4095 is the largest count that the first index size holds, so a single further action forces the
// move.
TEST_F(Admin_Log_Old, AppendingBeyondTheRoomMovesTheActionsBehindALargerIndex) {
    const std::vector<Kez_Admin_Action> first = numbered_actions(4095);
    create(first);
    const std::string before = read_file(path());

    Log_Capture capture;
    Kez_Admin_Log_OLD log;
    std::vector<Kez_Admin_Action> actions = read_all(log);
    ASSERT_EQ(first, actions);
    EXPECT_EQ(4096, log.index_capacity);
    // Both positions are taken before the append, because growing the index changes them. They
    // mark the block of old action bytes that has to reappear unchanged further back in the file.
    const int64_t old_start = kez_admin_log_get_file_position_start_actions_old(log);
    const int64_t old_end = kez_admin_log_get_file_position_end_actions_old(log);
    const Kez_Admin_Action last = fixtures::whitelist_add("192.168.0.1", 7);
    ASSERT_TRUE(kez_admin_log_write_old(log, {last}));
    kez_admin_log_close_old(log);

    const std::string backup_path = path() + ".bak";
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Admin log needs to grow, creating backup '" + backup_path +
                                                     "' to have a fallback in case of failure"));
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO, "Succeeded growing admin log"));
    // The backup has to equal the file as it was before the append, since a failed move is
    // restored from it.
    EXPECT_EQ(before, read_file(backup_path));
    const std::string after = read_file(path());
    // 4096 more entries of 4 bytes push the actions back by 16,384 bytes, from 16,399 to 32,783.
    // The bytes themselves are compared, so a move that overwrites its own source would be
    // noticed.
    const size_t length = static_cast<size_t>(old_end - old_start);
    EXPECT_EQ(before.substr(static_cast<size_t>(old_start), length),
              after.substr(static_cast<size_t>(old_start) + 16'384, length));
    // The count is stored with its low byte first, so 4096, or 0x1000, reads 00 10 and six zeros.
    // The explicit length keeps the zero bytes from ending the string early.
    EXPECT_EQ(after.substr(7, 8), std::string("\x00\x10\0\0\0\0\0\0", 8));  // the count, 4,096

    Kez_Admin_Log_OLD reopened;
    actions = read_all(reopened);
    EXPECT_EQ(8192, reopened.index_capacity);
    ASSERT_EQ(4096u, actions.size());
    // The last old action and the new one stand on either side of the old limit, at 4094 and 4095.
    EXPECT_EQ(first.back(), actions[4094]);
    EXPECT_EQ(last, actions[4095]);
}

// Here the larger index is there from the start: 15 + 4 * 8192 = 32,783. It is the layout that the
// growing append also has to end up with, but reached without a move, which is why no backup may
// exist at the end.
TEST_F(Admin_Log_Old, ALogOf4096ActionsStartsThemAtByte32783) {
    const std::vector<Kez_Admin_Action> all = numbered_actions(4096);
    create(all);
    const std::string file = read_file(path());
    const std::string first = fixtures::encoded(all[0]);
    EXPECT_EQ(first, file.substr(32'783, first.size()));
    // Room that no action uses reads as zeros.
    EXPECT_EQ(std::string(4 * 4096, '\0'), file.substr(15 + 4 * 4096, 4 * 4096));
    Kez_Admin_Log_OLD log;
    EXPECT_EQ(all, read_all(log));
    EXPECT_EQ(32'783, kez_admin_log_get_file_position_start_actions_old(log));
    EXPECT_FALSE(file_exists(path() + ".bak"));
}

// An append takes effect as a whole or not at all. The small action comes first, so the failure
// happens when part of the append has already been handled.
TEST_F(Admin_Log_Old, AnActionTooLargeToAppendCountsNothingOfTheAppend) {
    create(numbered_actions(2));
    const std::string before = read_file(path());
    Kez_Admin_Log_OLD log;
    read_all(log);
    // The address alone is 4096 characters long, which is more than the serialization of one
    // action accepts.
    Kez_Admin_Action huge = fixtures::whitelist_add(std::string(4096, 'x'));
    Log_Capture capture;
    EXPECT_FALSE(kez_admin_log_write_old(log, {fixtures::whitelist_add("10.9.9.9"), huge}));
    // The index in memory must still match the count on disk, or the next append would build on
    // actions that were never counted.
    EXPECT_EQ(2u, log.index.size());
    bool found = false;
    for (const std::string &line : capture.lines)
        found = found || line.starts_with("Failed to write to admin log, couldn't serialize action { time: 77_0; ");
    EXPECT_TRUE(found) << capture.text();
    kez_admin_log_close_old(log);
    // The first action's bytes may stand behind the counted ones; the count and the index name only the old two.
    EXPECT_EQ(before, read_file(path()).substr(0, before.size()));
    Kez_Admin_Log_OLD reopened;
    EXPECT_EQ(numbered_actions(2), read_all(reopened));
}

// 4095 actions plus one need the larger index, so the append starts with the backup and the move.
// The failures are placed inside that move, where the file on disk is no longer whole.
TEST_F(Admin_Log_Old, AFailedMoveIsRevertedFromTheBackup) {
    create(numbered_actions(4095));
    const std::string before = read_file(path());
    Kez_Admin_Log_OLD log;
    read_all(log);
    Log_Capture capture;
    log.fail_write_number = 1;  // the first write of the move
    EXPECT_FALSE(kez_admin_log_write_old(log, {fixtures::whitelist_add("10.9.9.9")}));
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Failed to write actions (managed to copy 0 bytes)")) << capture.text();
    EXPECT_TRUE(capture.has(Kez_Log_Level::INFO,
                            "Failed to grow admin log, trying to revert to the backup '" + path() + ".bak'"));
    // The revert also covers the log in memory: with the old index of 4095 entries and the old
    // capacity of 4096 it describes the restored file again.
    EXPECT_EQ(4095u, log.index.size());
    EXPECT_EQ(4096, log.index_capacity);
    kez_admin_log_close_old(log);
    EXPECT_EQ(before, read_file(path()));
    EXPECT_EQ(before, read_file(path() + ".bak"));

    // The move fails after its first piece was written over the old place: the revert restores every byte.
    Kez_Admin_Log_OLD again;
    read_all(again);
    // The third write fails, so the file has already changed when the revert begins. The backup of
    // the first attempt is still in the folder, so this growth also has to cope with an existing
    // one.
    again.fail_write_number = 3;
    EXPECT_FALSE(kez_admin_log_write_old(again, {fixtures::whitelist_add("10.9.9.9")}));
    kez_admin_log_close_old(again);
    EXPECT_EQ(before, read_file(path()));
}

// Counts and index entries come from the file and decide how much memory is asked for, so they
// have to be checked against the file's real size first. The allocation limit set at the top of
// the file turns a missing check into a crash of the test.
TEST_F(Admin_Log_Old, ForgedCountsAndEntriesAreRefusedBeforeAnythingIsReserved) {
    Log_Capture capture;
    // The counts cover different traps: 2^40 entries would take 4 TiB, the largest value overflows
    // when multiplied by the entry size, and -1 is negative. Even 5 is too many, as the 16 bytes
    // behind the count hold four entries.
    for (int64_t count : {int64_t{1} << 40, INT64_MAX, int64_t{-1}, int64_t{0x7FFFFFFF}, int64_t{5}}) {
        std::string forged = fixtures::header(9);
        put(forged, count);
        forged.append(16, '\0');
        write_file(path(), forged);
        capture.clear();
        Kez_Admin_Log_OLD log;
        EXPECT_FALSE(kez_admin_log_open_old(log, dir_.path())) << count;
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to read index"))
            << count << "\n" << capture.text();
    }

    // Index entries that claim 4 GiB of actions in a file of a few bytes.
    const std::string action = fixtures::encoded(fixtures::whitelist_add("1.1.1.1"));
    std::string forged = fixtures::indexed_log(9, {action});
    // Bytes 15 to 18 are the first index entry, behind 7 bytes of header and 8 of count. Set to
    // 0xff they read as 4,294,967,295.
    forged[15] = forged[16] = forged[17] = forged[18] = '\xff';
    write_file(path(), forged);
    capture.clear();
    Kez_Admin_Log_OLD log;
    // The open succeeds, because the count of 1 and the index itself are intact. The lie is
    // noticed when the action bytes are read, and nothing of them is kept.
    ASSERT_TRUE(kez_admin_log_open_old(log, dir_.path()));
    EXPECT_FALSE(kez_admin_log_load_action_bytes_old(log));
    EXPECT_TRUE(log.action_bytes.empty());
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Couldn't read admin log action bytes (wanted to read 4294967295, "
                                                  "read " + std::to_string(action.size()) +
                                                      "). Discarding the 0 B already read"))
        << capture.text();

    // Too short for a count, and no header at all.
    for (const std::string &content : {fixtures::header(9) + "abc", std::string("not a log at all")}) {
        write_file(path(), content);
        capture.clear();
        Kez_Admin_Log_OLD short_log;
        EXPECT_FALSE(kez_admin_log_open_old(short_log, dir_.path()));
        EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to deserialize index count"));
        // A refused file must be left alone. This differs from an empty file, which is turned into
        // a new log.
        EXPECT_EQ(content, read_file(path()));
    }
}

// The index is right here and the fault lies inside an action, so opening and loading pass and
// only the decoding fails.
TEST_F(Admin_Log_Old, AnActionThatDoesNotDecodeEndsTheDecodingWithAnError) {
    const std::vector<Kez_Admin_Action> actions = numbered_actions(3);
    std::string file = fixtures::indexed_log(9, fixtures::encoded_all(actions));
    const size_t first_size = fixtures::encoded(actions[0]).size();
    // An action begins with 16 bytes of time, 4 of user id and 1 of type, 21 in all, followed by
    // the 8-byte length of the address. Its last byte is the highest one, so 0x40 there adds 2^62
    // to the length.
    file[16'399 + first_size + 21 + 7] = '\x40';  // the second action's address claims more bytes than there are
    write_file(path(), file);
    Log_Capture capture;
    Kez_Admin_Log_OLD log;
    std::vector<Kez_Admin_Action> decoded;
    ASSERT_TRUE(kez_admin_log_open_old(log, dir_.path()));
    ASSERT_TRUE(kez_admin_log_load_action_bytes_old(log));
    EXPECT_FALSE(kez_admin_log_create_actions_from_bytes_old(log, decoded));
    // The action in front of the broken one stays in the result. The position in the message
    // counts from the first action, not from the start of the file.
    EXPECT_EQ(1u, decoded.size());
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR,
                            "Failed to decode admin log action 1 at byte " + std::to_string(first_size)))
        << capture.text();
}

// A missing and an empty file have to behave alike. The second round removes the log that the
// first one wrote, so it starts from an empty file again.
TEST_F(Admin_Log_Old, EmptyOrMissingFileOpensAsAnEmptyLogThatCanBeWritten) {
    for (bool missing : {true, false}) {
        std::filesystem::remove(path());
        if (!missing) write_file(path(), "");
        Log_Capture capture;
        Kez_Admin_Log_OLD log;
        EXPECT_TRUE(read_all(log).empty());
        // Opening is enough to create the file, unlike the current form, whose load leaves a
        // missing file missing.
        EXPECT_TRUE(file_exists(path()));
        ASSERT_TRUE(kez_admin_log_write_old(log, numbered_actions(2)));
        kez_admin_log_close_old(log);
        Kez_Admin_Log_OLD reopened;
        EXPECT_EQ(numbered_actions(2), read_all(reopened));
        EXPECT_EQ(4096, reopened.index_capacity);
    }
}

// The reason is passed as a plain number because the conversion depends on it: entries with reason
// 3 are kept and entries with reason 4 are dropped.
Kez_Admin_Action__dv8 dv8_blacklist(uint8_t reason, std::string ip) {
    Kez_Admin_Action__dv8 action;
    action.type = Kez_Admin_Action_Type::BLACKLIST_ADD;
    action.data.blacklist_add = {std::move(ip), {5, 0}, static_cast<Kez_Blacklist_Reason__dv8>(reason)};
    return action;
}

TEST_F(Admin_Log_Old, DataVersion8IsReplacedByItsDataVersion9FormOnOpen) {
    const std::string old = fixtures::indexed_log(8, {fixtures::encoded(dv8_blacklist(3, "1.1.1.1")),
                                                      fixtures::encoded(dv8_blacklist(4, "2.2.2.2")),
                                                      fixtures::encoded(dv8_blacklist(3, "3.3.3.3"))});
    Kez_Admin_Action kept;
    kept.type = Kez_Admin_Action_Type::BLACKLIST_ADD;
    kept.data.blacklist_add.ip = "1.1.1.1";
    Kez_Admin_Action kept_too = kept;
    kept_too.data.blacklist_add.ip = "3.3.3.3";
    const std::string converted = fixtures::indexed_log(9, fixtures::encoded_all({kept, kept_too}));

    // Without a journal: a temporary file renamed over the old one.
    write_file(path(), old);
    {
        Log_Capture capture;
        Kez_Admin_Log_OLD log;
        EXPECT_EQ((std::vector<Kez_Admin_Action>{kept, kept_too}), read_all(log));
        EXPECT_TRUE(capture.has(Kez_Log_Level::INFO,
                                "Loaded file " + path() + " and upgraded it from data version 8 to 9"));
        EXPECT_EQ(converted, read_file(path()));
        // The open goes on with the new file: an append lands in it.
        ASSERT_TRUE(kez_admin_log_write_old(log, {fixtures::whitelist_add("4.4.4.4")}));
        kez_admin_log_close_old(log);
        // Two converted actions and the appended one make three. They are counted through a fresh
        // log, so the append must have reached the file under the real name and not the replaced
        // one.
        EXPECT_EQ(3u, [&] {
            Kez_Admin_Log_OLD reopened;
            return read_all(reopened).size();
        }());
    }
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir_.path()), {}));  // no temporary file left

    // Inside a journal transaction: the old file stays until the commit.
    write_file(path(), old);
    Log_Capture capture;
    fixtures::Start_Up_Transaction start_up(dir_.path());
    ASSERT_TRUE(start_up.loaded());
    Kez_Admin_Log_OLD log;
    // The log already returns the two converted actions while the file under its real name still
    // holds the three old ones.
    EXPECT_EQ(2u, read_all(log).size());
    kez_admin_log_close_old(log);
    EXPECT_EQ(old, read_file(path()));
    // The argument tells whether the start-up failed, so false commits, and only then does the
    // converted log take the old one's place.
    ASSERT_TRUE(start_up.end(false));
    EXPECT_EQ(converted, read_file(path()));
}

TEST_F(Admin_Log_Old, DataVersion8ThatCannotBeReadStaysAsItWas) {
    std::string old = fixtures::indexed_log(8, {fixtures::encoded(dv8_blacklist(3, "1.1.1.1"))});
    // With the last byte gone, the index names one byte more than the file has. The conversion
    // must stop before it writes anything, or the only copy of the log would be replaced by a
    // shorter one.
    old.pop_back();
    write_file(path(), old);
    Log_Capture capture;
    Kez_Admin_Log_OLD log;
    EXPECT_FALSE(kez_admin_log_open_old(log, dir_.path()));
    EXPECT_TRUE(capture.has(Kez_Log_Level::ERROR, "Couldn't load admin log, failed to load action bytes"));
    EXPECT_EQ(old, read_file(path()));
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
}

} // namespace
