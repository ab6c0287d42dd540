// Older data versions: hand-made data-version-7 and -8 files read in their older layouts and turned into the current
// records by `convert`.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Dv_Upgrade.h"

namespace {

// Little-endian bytes of a hand-made binary file (the host is little-endian, as every supported platform is).
struct Bytes {
    // A std::string holds embedded zero bytes without trouble, so its size() gives the file length
    // and nothing relies on a terminator.
    std::string data;
    // Appends the value's in-memory bytes, and the width comes from T: an int literal would add
    // four bytes whatever field was meant. The fixed-width wrappers below therefore choose T by
    // name, and returning *this lets one chain spell out a record in file order.
    template <class T>
    Bytes &num(T value) {
        char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        data.append(raw, sizeof value);
        return *this;
    }
    Bytes &u8(uint8_t v) { return num(v); }
    Bytes &u32(uint32_t v) { return num(v); }
    Bytes &s64(int64_t v) { return num(v); }
    Bytes &u64(uint64_t v) { return num(v); }
    // Sixteen bytes, low half first and then the signed high half, the same order as the arguments
    // of `ts` and the "low_high" text form.
    Bytes &time(uint64_t low, int64_t high) { return u64(low).s64(high); }
    // Strings carry a signed 64-bit byte count and no terminator, so "bo" takes 8 + 2 = 10 bytes.
    Bytes &str(std::string_view s) {
        s64(static_cast<int64_t>(s.size()));
        data += s;
        return *this;
    }
    // Adds the bytes with no count in front, as needed for the "dvb" that opens a binary file.
    Bytes &raw(std::string_view s) {
        data += s;
        return *this;
    }
};

// The span only borrows the string's buffer: the string has to outlive it, and appending to the
// string may leave it dangling.
std::span<const uint8_t> as_bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Reads one older record from a whole text file, checking the header's data version first.
template <class Old>
Old read_old_text(std::string_view file, uint32_t expected_dv) {
    // One offset runs through both reads: the header read moves it to the start of the record, and
    // the record read continues from there.
    int64_t offset = 0;
    Dv_Header header = read_dv(file, offset);
    // gtest's ASSERT macros need a function returning void, so the checks here are EXPECTs. After
    // a mismatch the test goes on with whatever was read, and later comparisons may fail as well.
    EXPECT_EQ(expected_dv, header.dv);
    EXPECT_EQ(Dv_Type::TEXT, header.dv_type);
    Old old{};
    EXPECT_TRUE(read_text(file, offset, old));
    // A reader that stops a field too early can still report success; only the final offset
    // reveals that bytes were left over.
    EXPECT_EQ(static_cast<int64_t>(file.size()), offset) << "the whole file was read";
    return old;
}

Timestamp128 ts(uint64_t low, int64_t high = 0) { return {low, high}; }

// ---- changelists and revisions (text files `cl` and `cl_revision`) --------------------------------------------

TEST(DvUpgrade, RevisionOfDataVersion7ConvertsEveryChangeInOrder) {
    // A change line starts with its type, asset and revision. "2:11:3:64:222:1:40:1:" is a MOD of
    // asset 11 with revision 3, then 64 and 222, then one merge: 40 of kind 1, FULL. The revision
    // 3 is the number that does not survive. Strings are "length:text", so the 11 must equal the
    // length of "fix the sky".
    const std::string file = "dv = 7\n"
                             "cl_revision\n"
                             " revision = 2\n"
                             " owner = 5\n"
                             " comment = 11:fix the sky\n"
                             " shelve_time = 1000_0\n"
                             " renames = 1\n"
                             "  10:7:sky.png:\n"
                             " changes = 3\n"
                             "  1:10:1:2048:111:0:\n"
                             "  2:11:3:64:222:1:40:1:\n"
                             "  3:12:2:0:0:0:\n"
                             " merges = 1\n"
                             "  40:0:\n";
    Kez_Changelist_Revision revision = convert(read_old_text<Kez_Changelist_Revision__dv7>(file, 7));

    Kez_Changelist_Revision expected;
    expected.revision = 2;
    expected.owner = 5;
    expected.comment = "fix the sky";
    expected.shelve_time = ts(1000);
    expected.renames = {{10, "sky.png"}};
    // The revision each change carried is gone and the content kind is unknown.
    expected.changes = {
        {10, Kez_Asset_Change_Type::ADD, Kez_Content_Type::UNKNOWN, 2048, 111, {}},
        {11, Kez_Asset_Change_Type::MOD, Kez_Content_Type::UNKNOWN, 64, 222, {{40, Kez_Merge_Type::FULL}}},
        {12, Kez_Asset_Change_Type::DEL, Kez_Content_Type::UNKNOWN, 0, 0, {}},
    };
    // Merge kind 0 is CHERRY_PICK, where the merge inside the second change has kind 1, so both
    // kinds are covered.
    expected.merges = {{40, Kez_Merge_Type::CHERRY_PICK}};
    EXPECT_EQ(expected, revision);
    // Nothing in the older text supplies build flags, so the converted revision has to come out
    // with none.
    EXPECT_TRUE(revision.build_flags.empty());
}

TEST(DvUpgrade, ChangelistsOfDataVersions7And8ConvertTheirCommittedRevision) {
    // State 3 is expected to become COMMITTED_LATER. The commit time 9_1 has a nonzero high half,
    // so a conversion that lost that half would be noticed.
    const std::string dv7 = "dv = 7\n"
                            "cl\n"
                            " id = 4\n"
                            " branch_id = 2\n"
                            " linked_id = 9\n"
                            " owner = 6\n"
                            " state = 3\n"
                            " num_revisions = 2\n"
                            " committed_revision\n"
                            "  revision = 0\n"
                            "  owner = 6\n"
                            "  comment = 0:\n"
                            "  shelve_time = 7_0\n"
                            "  renames = 0\n"
                            "  changes = 1\n"
                            "   1:20:3:4096:333:0:\n"
                            "  merges = 0\n"
                            " commit_time = 9_1\n";
    // The same changelist in data version 8, whose changes also say what their content is (2: text).
    std::string dv8 = dv7;
    // The first match is the header at the very start, and the replacement has the same length, so
    // the rest of the text stays put.
    dv8.replace(dv8.find("dv = 7"), 6, "dv = 8");
    // The content kind goes in second place, after the type: "1:20:3:" becomes "1:2:20:3:", still
    // an ADD of asset 20 with revision 3. The 10 counts the three leading spaces too. If the dv7
    // text is edited so that the pattern is missing, find returns npos and replace throws, instead
    // of quietly testing an unchanged line.
    dv8.replace(dv8.find("   1:20:3:"), 10, "   1:2:20:3:");

    Kez_Changelist expected;
    expected.id = 4;
    expected.branch_id = 2;
    expected.linked_id = 9;
    expected.owner = 6;
    expected.state = Kez_Changelist_State::COMMITTED_LATER;
    expected.num_revisions = 2;
    // The revision number and comment are left at their defaults, which stand for the 0 and the
    // empty string in the text.
    expected.committed_revision.owner = 6;
    expected.committed_revision.shelve_time = ts(7);
    expected.committed_revision.changes = {
        {20, Kez_Asset_Change_Type::ADD, Kez_Content_Type::UNKNOWN, 4096, 333, {}}};
    expected.commit_time = ts(9, 1);

    // `expected` is captured by reference, so a change made to it between two calls applies to the
    // second one.
    auto check = [&](const Kez_Changelist &cl) {
        EXPECT_EQ(expected.id, cl.id);
        EXPECT_EQ(expected.branch_id, cl.branch_id);
        EXPECT_EQ(expected.linked_id, cl.linked_id);
        EXPECT_EQ(expected.owner, cl.owner);
        EXPECT_EQ(expected.state, cl.state);
        EXPECT_EQ(expected.num_revisions, cl.num_revisions);
        EXPECT_EQ(expected.committed_revision, cl.committed_revision);
        EXPECT_EQ(expected.commit_time, cl.commit_time);
        // Neither the editing user nor the list of revisions has a source in the older text, so
        // both must come out empty.
        EXPECT_EQ(0u, cl.edit_user_id);
        EXPECT_TRUE(cl.revisions.empty());
    };
    check(convert(read_old_text<Kez_Changelist__dv7>(dv7, 7)));
    // Has to come after the dv7 check, which expects UNKNOWN; only data version 8 states the
    // content kind.
    expected.committed_revision.changes[0].content = Kez_Content_Type::TEXT;
    check(convert(read_old_text<Kez_Changelist__dv8>(dv8, 8)));
}

TEST(DvUpgrade, ConvertersMoveStringsAndArraysInsteadOfCopyingThem) {
    Kez_Changelist_Revision__dv8 old;
    // Long enough to need a heap buffer. A short string may keep its characters inside the object,
    // and then data() would change even on a real move.
    old.comment = std::string(200, 'c');
    old.renames = {{1, "a"}, {2, "b"}};
    old.merges = {{3, Kez_Merge_Type::FULL}};
    // Only the second change gets merges, so the check also covers a vector nested in an element
    // past the first.
    old.changes.resize(2);
    old.changes[1].merges = {{4, Kez_Merge_Type::FULL}};
    // The addresses are taken before the conversion, since `old` is moved from afterwards and its
    // members can no longer be relied on.
    const char *comment = old.comment.data();
    const Kez_Asset_Rename *renames = old.renames.data();
    const Kez_Merge *merges = old.merges.data();
    const Kez_Merge *change_merges = old.changes[1].merges.data();

    Kez_Changelist_Revision revision = convert(std::move(old));
    // Equal addresses show that the buffer itself was handed over: a copy made while the old
    // buffer still exists has to live elsewhere.
    EXPECT_EQ(comment, revision.comment.data());
    EXPECT_EQ(renames, revision.renames.data());
    EXPECT_EQ(merges, revision.merges.data());
    EXPECT_EQ(change_merges, revision.changes[1].merges.data());
}

// ---- the changelist index (binary `cl.db`) --------------------------------------------------------------------

TEST(DvUpgrade, ChangelistIndexOfDataVersion8AppendsEntriesWithUnknownStableState) {
    Bytes file;
    // After the seven header bytes come the head changelist, 12, and a signed 64-bit entry count,
    // 2.
    file.raw("dvb").u32(8).u32(12).s64(2);
    file.u32(1).u32(1).u32(5).u32(0).u32(1).u32(0).u32(1);  // seven u32 per entry, 28 bytes
    file.u32(2).u32(1).u32(6).u32(1).u32(2).u32(1).u32(2);
    // The last synced changelist follows the entries, so it is read correctly only if each entry
    // takes exactly 28 bytes.
    file.u32(2);
    // 7 + 4 + 8 + 56 + 4 = 79 bytes. Checking the hand-made file first keeps a slip in its layout
    // from looking like a reader fault.
    ASSERT_EQ(7u + 4 + 8 + 2 * 28 + 4, file.data.size());

    int64_t offset = 0;
    ASSERT_EQ(8u, read_dv(file.data, offset).dv);
    Kez_Changelist_Db__dv8 old;
    ASSERT_TRUE(read_binary(as_bytes(file.data), offset, old));
    EXPECT_EQ(static_cast<int64_t>(file.data.size()), offset);

    // The seven stored numbers keep their order; the stable state and its time are inserted after
    // the third and have no stored value.
    const Kez_Changelist_Entry first{1, 1, 5, Kez_Stable_State::UNKNOWN, {}, 0, 1, 0, 1};
    const Kez_Changelist_Entry second{2, 1, 6, Kez_Stable_State::UNKNOWN, {}, 1, 2, 1, 2};
    // Distinctive values, and a STABLE state the older layout cannot produce, make it visible if
    // the conversion touches an entry that was already there.
    const Kez_Changelist_Entry held{7, 7, 7, Kez_Stable_State::STABLE, ts(3), 7, 7, 7, 7};
    struct Case {
        const char *name;
        std::vector<Kez_Changelist_Entry> before;
        std::vector<Kez_Changelist_Entry> after;
    };
    const Case cases[] = {
        {"empty destination", {}, {first, second}},
        {"entries already held stay first", {held}, {held, first, second}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kez_Changelist_Db db;
        db.cl_entries = c.before;
        // The conversion consumes its argument, so each case works on its own copy and `old` stays
        // whole for the next one.
        Kez_Changelist_Db__dv8 copy = old;
        // This overload fills an existing index: the two changelist numbers are set, while the
        // entries are added behind those already held.
        convert(std::move(copy), db);
        EXPECT_EQ(12u, db.head_cl_id);
        EXPECT_EQ(2u, db.last_synced_cl_id);
        EXPECT_EQ(c.after, db.cl_entries);
    }
}

TEST(DvUpgrade, ChangelistIndexWhoseEntryCountExceedsTheFileFailsToDecode) {
    Bytes file;
    // A count of 10^12 would need 28 * 10^12 bytes of entries, yet only four bytes follow it.
    file.raw("dvb").u32(8).u32(12).s64(1'000'000'000'000).u32(1);
    // Starts just past "dvb" and the 32-bit version, 3 + 4 bytes, because this test does not call
    // read_dv.
    int64_t offset = 7;
    Kez_Changelist_Db__dv8 old;
    EXPECT_FALSE(read_binary(as_bytes(file.data), offset, old));
    // The failed read must leave no entries behind, neither partly read nor merely allocated ones.
    EXPECT_TRUE(old.cl_entries.empty());
}

// ---- branch, projects, users (text files) ---------------------------------------------------------------------

TEST(DvUpgrade, BranchInfoOfDataVersion8GetsNoStableHead) {
    const std::string file = "dv = 8\n"
                             "branch_info\n"
                             " head_cl_id = 120\n"
                             " merged_to_cl_id = 0\n";
    Kez_Branch_Info info = convert(read_old_text<Kez_Branch_Info__dv8>(file, 8));
    // The third number has no line in the older text and becomes 0. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ((Kez_Branch_Info{120, 0, 0}), info);
}

TEST(DvUpgrade, ProjectsOfDataVersion8GetNoBuildFlags) {
    // The count comes first and a "-" line closes each record, the last one included.
    const std::string file = "dv = 8\n"
                             "projects = 2\n"
                             " id = 1\n"
                             " state = 0\n"
                             " name = 4:game\n"
                             " permissions = 0\n"
                             "-\n"
                             " id = 2\n"
                             " state = 1\n"
                             " name = 5:tools\n"
                             " permissions = 3\n"
                             "-\n";
    std::vector<Kez_Project_Data> projects;
    // The returned vector lives until the loop ends, and the non-const reference allows each
    // element to be moved into the conversion.
    for (Kez_Project_Data__dv8 &old : read_old_text<std::vector<Kez_Project_Data__dv8>>(file, 8))
        projects.push_back(convert(std::move(old)));
    const std::vector<Kez_Project_Data> expected = {
        {1, Kez_Project_State::ACTIVE, "game", 0, {}},
        {2, Kez_Project_State::INACTIVE, "tools", 3, {}},
    };
    EXPECT_EQ(expected, projects);
}

TEST(DvUpgrade, UserRolesAreRenumbered) {
    // The old role is a raw byte, so the table can hold numbers beyond the ordinary roles. 3, 4
    // and 7 all end as INACTIVE; none is carried over as a bare number.
    const struct {
        uint8_t old_role;
        Kez_User_Role role;
    } cases[] = {
        {0, Kez_User_Role::NORMAL},   {1, Kez_User_Role::MANAGER},  {2, Kez_User_Role::ADMIN},
        {3, Kez_User_Role::INACTIVE}, {4, Kez_User_Role::INACTIVE}, {7, Kez_User_Role::INACTIVE},
    };
    for (const auto &c : cases) {
        // Cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.old_role));
        EXPECT_EQ(c.role, convert(static_cast<Kez_User_Role__dv8>(c.old_role)));
    }
}

TEST(DvUpgrade, UsersOfDataVersion8KeepEverythingButTheirRoleNumber) {
    // Covers a known role for two users, an unfamiliar role 7 that becomes INACTIVE, and an empty
    // username written as "0:".
    const std::string file = "dv = 8\n"
                             "users = 3\n"
                             " id = 1\n"
                             " role = 2\n"
                             " email = 13:ann@kez.local\n"
                             " username = 3:ann\n"
                             " permissions = 0\n"
                             "-\n"
                             " id = 2\n"
                             " role = 0\n"
                             " email = 5:b@k.l\n"
                             " username = 0:\n"
                             " permissions = 9\n"
                             "-\n"
                             " id = 3\n"
                             " role = 7\n"
                             " email = 5:c@k.l\n"
                             " username = 1:c\n"
                             " permissions = 0\n"
                             "-\n";
    std::vector<Kez_User_Data> users;
    for (Kez_User_Data__dv8 &old : read_old_text<std::vector<Kez_User_Data__dv8>>(file, 8))
        users.push_back(convert(std::move(old)));
    const std::vector<Kez_User_Data> expected = {
        {1, Kez_User_Role::ADMIN, "ann@kez.local", "ann", 0},
        {2, Kez_User_Role::NORMAL, "b@k.l", "", 9},
        {3, Kez_User_Role::INACTIVE, "c@k.l", "c", 0},
    };
    EXPECT_EQ(expected, users);
}

// ---- firewall (text `firewall.db`) ----------------------------------------------------------------------------

TEST(DvUpgrade, FirewallOfDataVersion8ReadsItsOlderEntries) {
    const std::string file = "dv = 8\n"
                             "firewall\n"
                             " whitelist = 1\n"
                             "  ip = 8:10.0.0.1\n"
                             " -\n"
                             " blacklist = 2\n"
                             "  ip = 8:10.0.0.2\n"
                             "  time_expires = 50_0\n"
                             "  reason = 4\n"
                             " -\n"
                             "  ip = 8:10.0.0.3\n"
                             "  time_expires = 60_0\n"
                             "  reason = 0\n"
                             " -\n"
                             " built_from_admin_log_index_count = 17\n";
    Kez_Firewall__dv8 old = read_old_text<Kez_Firewall__dv8>(file, 8);
    EXPECT_EQ(17, old.built_from_admin_log_index_count);
    // ASSERT rather than EXPECT, since the next line indexes the vector and must not run on an
    // empty one.
    ASSERT_EQ(1u, old.whitelist.size());
    EXPECT_EQ((Kez_Whitelist_Entry{"10.0.0.1"}), convert(std::move(old.whitelist[0])));
    ASSERT_EQ(2u, old.blacklist.size());
    // A blacklist conversion can reject its entry, so it returns a keep flag beside the value; the
    // whitelist conversion above returns the entry directly.
    Kez_Dv_Converted<Kez_Blacklist_Entry> login = convert(std::move(old.blacklist[0]));
    EXPECT_TRUE(login.keep);
    EXPECT_EQ((Kez_Blacklist_Entry{"10.0.0.2", ts(50), Kez_Blacklist_Reason::LOGIN_FAILED}), login.value);
    // Reason 0 marks an entry that is not carried over, so a caller has to test keep before using
    // the value.
    EXPECT_FALSE(convert(std::move(old.blacklist[1])).keep);
}

TEST(DvUpgrade, BlacklistReasonsAreRenumberedAndRetiredOnesDropped) {
    // Reason 0 is the only row dropped, and its reason column is never compared. The unfamiliar 9
    // is kept as MANUALLY_ADDED, so an address is not unblocked merely because its reason is
    // unknown.
    const struct {
        uint8_t old_reason;
        bool keep;
        Kez_Blacklist_Reason reason;
    } cases[] = {
        {0, false, Kez_Blacklist_Reason::MANUALLY_ADDED},
        {1, true, Kez_Blacklist_Reason::MESSAGE_TYPE_INVALID},
        {2, true, Kez_Blacklist_Reason::MESSAGE_SIZE_INVALID},
        {3, true, Kez_Blacklist_Reason::MANUALLY_ADDED},
        {4, true, Kez_Blacklist_Reason::LOGIN_FAILED},
        {9, true, Kez_Blacklist_Reason::MANUALLY_ADDED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.old_reason));
        Kez_Dv_Converted<Kez_Blacklist_Entry> entry =
            convert(Kez_Blacklist_Entry__dv8{"1.2.3.4", ts(5), static_cast<Kez_Blacklist_Reason__dv8>(c.old_reason)});
        EXPECT_EQ(c.keep, entry.keep);
        // Address and expiry pass through unchanged for a kept entry; a dropped one must leave a
        // default value, with nothing of the old entry in it.
        if (c.keep) EXPECT_EQ((Kez_Blacklist_Entry{"1.2.3.4", ts(5), c.reason}), entry.value);
        else EXPECT_EQ(Kez_Blacklist_Entry{}, entry.value);
    }
}

// ---- admin actions (binary, back to back) ---------------------------------------------------------------------

TEST(DvUpgrade, AdminActionsOfDataVersion8ConvertTheirVariants) {
    Bytes actions;
    // Writes the 21 bytes common to each action: time 16, user 4, type 1. The explicit reference
    // return matters: a plain deduced return would copy the buffer, and the chained payload would
    // land in the copy.
    auto head = [&](uint64_t time, uint32_t user_id, Kez_Admin_Action_Type type) -> Bytes & {
        return actions.time(time, 0).u32(user_id).u8(static_cast<uint8_t>(type));
    };
    // No length or separator stands between actions, so a payload read one byte wrong would shift
    // everything after it. Role and state bytes use the older numbering.
    head(1, 1, Kez_Admin_Action_Type::USER_ADD).u32(2).u8(2).str("bo@k.l").str("bo").u64(0);  // older ADMIN
    head(2, 1, Kez_Admin_Action_Type::PROJECT_EDIT).u32(1).u8(1).str("game").u64(7);
    head(3, 0, Kez_Admin_Action_Type::BLACKLIST_ADD).str("10.0.0.8").time(99, 0).u8(4);  // LOGIN_FAILED
    head(4, 1, Kez_Admin_Action_Type::BLACKLIST_ADD).str("10.0.0.9").time(99, 0).u8(3);  // MANUALLY_ADDED
    head(5, 1, Kez_Admin_Action_Type::CL_EDITED).u32(1).u32(44);
    head(6, 1, Kez_Admin_Action_Type::USER_RESET_PASSWORD).u32(7);
    head(7, 1, Kez_Admin_Action_Type::TAG_ADD).u32(1).str("v1").u32(44).u32(0);
    head(8, 1, Kez_Admin_Action_Type::USER_EDIT).u32(2).u8(0).str("bo@k.l").str("bo").u64(1);  // older NORMAL
    head(9, 1, Kez_Admin_Action_Type::PROJECT_ADD).u32(3).u8(0).str("art").u64(0);
    head(10, 1, Kez_Admin_Action_Type::WHITELIST_ADD).str("10.0.0.7");
    head(11, 1, static_cast<Kez_Admin_Action_Type>(99));  // a type this build does not know: no data follows

    std::vector<Kez_Admin_Action> kept;
    int64_t offset = 0;
    // Eleven actions are written and ten are kept, as the one of time 3 is dropped.
    while (offset < static_cast<int64_t>(actions.data.size())) {
        Kez_Admin_Action__dv8 old;
        const int64_t before = offset;
        // Must be an ASSERT: after a failed read the offset cannot be trusted to find the next
        // action.
        ASSERT_TRUE(read_binary(as_bytes(actions.data), offset, old));
        // A read that succeeds without consuming anything would otherwise keep this loop running
        // forever.
        ASSERT_GT(offset, before);
        Kez_Dv_Converted<Kez_Admin_Action> converted = convert(std::move(old));
        if (converted.keep) kept.push_back(std::move(converted.value));
    }

    // Sets only the common fields; the payload for the type is filled in through back() right
    // after each push, before another action is added.
    auto action = [](uint64_t time, uint32_t user_id, Kez_Admin_Action_Type type) {
        Kez_Admin_Action a;
        a.time = ts(time);
        a.user_id = user_id;
        a.type = type;
        return a;
    };
    std::vector<Kez_Admin_Action> expected;
    expected.push_back(action(1, 1, Kez_Admin_Action_Type::USER_ADD));
    // Role byte 2 turns into ADMIN here, so the renumbering used for the users file has to reach
    // roles stored inside actions too.
    expected.back().data.user_add = {2, Kez_User_Role::ADMIN, "bo@k.l", "bo", 0};
    expected.push_back(action(2, 1, Kez_Admin_Action_Type::PROJECT_EDIT));
    // State byte 1 becomes INACTIVE, and the final {} stands for build flags that the older action
    // does not have.
    expected.back().data.project_edit = {1, Kez_Project_State::INACTIVE, "game", 7, {}};
    // The automatic block of time 3 is gone; the manual one keeps only its address.
    expected.push_back(action(4, 1, Kez_Admin_Action_Type::BLACKLIST_ADD));
    expected.back().data.blacklist_add = {"10.0.0.9"};
    expected.push_back(action(5, 1, Kez_Admin_Action_Type::CL_EDITED));
    expected.back().data.cl_edited = {1, 44};
    expected.push_back(action(6, 1, Kez_Admin_Action_Type::USER_RESET_PASSWORD));
    expected.back().data.user_reset_password = 7;
    expected.push_back(action(7, 1, Kez_Admin_Action_Type::TAG_ADD));
    expected.back().data.tag_add = {1, "v1", 44, 0};
    expected.push_back(action(8, 1, Kez_Admin_Action_Type::USER_EDIT));
    expected.back().data.user_edit = {2, Kez_User_Role::NORMAL, "bo@k.l", "bo", 1};
    expected.push_back(action(9, 1, Kez_Admin_Action_Type::PROJECT_ADD));
    expected.back().data.project_add = {3, Kez_Project_State::ACTIVE, "art", 0, {}};
    expected.push_back(action(10, 1, Kez_Admin_Action_Type::WHITELIST_ADD));
    expected.back().data.whitelist_add = {"10.0.0.7"};
    // An unknown type is kept with its number 99 and default data, rather than dropped like the
    // automatic block.
    expected.push_back(action(11, 1, static_cast<Kez_Admin_Action_Type>(99)));
    // Comparing whole vectors also checks that the kept actions stay in file order.
    EXPECT_EQ(expected, kept);
}

} // namespace
