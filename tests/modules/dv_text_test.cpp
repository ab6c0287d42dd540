// The property text form and the CSV form: the exact texts of examples, and how records and arrays are read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

#include "File_Journal/File_Journal.h"
#include "Runtime/Context.h"
#include "dv_test_values.h"

namespace {

// Force_Csv asks for the one-line form of the elements when the value itself is an array, since no
// member note is there to ask for it. The level is the number of leading spaces on the first line,
// and nested lines go deeper from there.
template <bool Force_Csv = false, class T>
std::string text_of(const T &t, std::string_view name, int64_t level = 0) {
    String_Builder sb;
    write_text<Force_Csv>(sb, t, name, level);
    return sb.take();
}

// A true result does not mean the whole text was used; pass offset_out to learn where reading
// stopped. The target is not cleared here, so what it held before is part of what a test checks.
template <bool Force_Csv = false, class T>
bool parse(std::string_view text, T &t, int64_t *offset_out = nullptr) {
    int64_t offset = 0;
    const bool ok = read_text<Force_Csv>(text, offset, t);
    if (offset_out) *offset_out = offset;
    return ok;
}

// An array at the top level: its members sit one space in and a "-" closes each record. The
// strings of file_paths are elements without names and get no "-".
TEST(Dv_Text, WorkspaceChangelistsExample) {
    const std::vector<Kez_Workspace_Changelist_Save> cls = {
        {1, {0, 0}, "", {}, true},
        {2, {42, 3}, "fix\nshaders", {"art/a.png", "b.txt"}, false},
    };
    // String lengths count bytes, line feeds included: "fix\nshaders" is 3 + 1 + 7 = 11. Its
    // second line starts at column 0 with no indentation added, so only the length tells the
    // reader that "shaders" is not a property.
    const std::string expected = "ws_cls = 2\n"
                                 " id = 1\n"
                                 " shelf_id\n"
                                 "  cl_id = 0\n"
                                 "  cl_revision = 0\n"
                                 " comment = 0:\n"
                                 " file_paths = 0\n"
                                 " is_open = 1\n"
                                 "-\n"
                                 " id = 2\n"
                                 " shelf_id\n"
                                 "  cl_id = 42\n"
                                 "  cl_revision = 3\n"
                                 " comment = 11:fix\n"
                                 "shaders\n"
                                 " file_paths = 2\n"
                                 "  9:art/a.png\n"
                                 "  5:b.txt\n"
                                 " is_open = 0\n"
                                 "-\n";
    EXPECT_EQ(text_of(cls, "ws_cls"), expected);
    std::vector<Kez_Workspace_Changelist_Save> back;
    ASSERT_TRUE(parse(expected, back));
    EXPECT_EQ(back, cls);
}

TEST(Dv_Text, CsvExamples) {
    Kez_Tag_Db tags;
    // The middle value of each tag is not stored: the lines hold only the name and the number,
    // where a stored empty string would show as "0::".
    tags.tags = {{"release", "", 15}, {"beta", "", 22}};
    const std::string tag_text = "tag_db\n tags = 2\n  7:release:15:\n  4:beta:22:\n";
    EXPECT_EQ(text_of(tags, "tag_db"), tag_text);
    Kez_Tag_Db tags_back;
    ASSERT_TRUE(parse(tag_text, tags_back));
    ASSERT_EQ(tags_back.tags.size(), 2u);
    EXPECT_EQ(tags_back.tags[1].name, "beta");
    EXPECT_EQ(tags_back.tags[1].cl_id, 22u);

    // The level of 1 puts the count line where it would stand as a member of a record, and the
    // values line one space deeper.
    EXPECT_EQ(text_of<true>(std::vector<uint32_t>{5, 6, 7}, "committed_cl_ids", 1), " committed_cl_ids = 3\n  5:6:7:\n");
    // An empty array of numbers still gets its values line, holding nothing but the indentation.
    // The reader tells this line from a missing one, as the committed_cl_ids cases in ArrayReading
    // show.
    EXPECT_EQ(text_of<true>(std::vector<uint32_t>{}, "committed_cl_ids", 1), " committed_cl_ids = 0\n  \n");
    EXPECT_EQ(text_of(Kez_Tag_Db{}, "tag_db"), "tag_db\n tags = 0\n");  // records: the count line alone

    const std::vector<Kez_Asset> assets = {{5, {{3, "a:b.txt"}}, {{3, 1, 300, 77, Kez_Asset_Change_Type::ADD,
                                                                     Kez_Content_Type::TEXT}}}};
    // The line reads as 5, a count of 1, the number 3, then a string of 7 bytes whose own ':' is
    // covered by its length. A second count of 1 follows with the six values of its element,
    // enumerations as numbers: ADD is 1 and TEXT is 2.
    const std::string asset_text = "assets = 1\n 5:1:3:7:a:b.txt:1:3:1:300:77:1:2:\n";
    EXPECT_EQ(text_of<true>(assets, "assets"), asset_text);
    std::vector<Kez_Asset> assets_back;
    ASSERT_TRUE(parse<true>(asset_text, assets_back));
    EXPECT_EQ(assets_back, assets);

    String_Builder change;
    // An array inside a CSV record stays on the line: the count 1 comes first, then 7 and FULL,
    // which is 1.
    write_csv(change, Kez_Asset_Change{12, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, 300, 77,
                                       {{7, Kez_Merge_Type::FULL}}});
    EXPECT_EQ(change.view(), "12:2:1:300:77:1:7:1:");
}

TEST(Dv_Text, BranchInfoAndServerConfig) {
    const std::string branch_info = "branch_info\n head_cl_id = 42\n stable_head_cl_id = 40\n merged_to_cl_id = 0\n";
    EXPECT_EQ(text_of(Kez_Branch_Info{42, 40, 0}, "branch_info"), branch_info);
    Kez_Branch_Info info;
    ASSERT_TRUE(parse(branch_info, info));
    EXPECT_EQ(info, (Kez_Branch_Info{42, 40, 0}));

    Kez_Server_Config config;
    config.uid = 99;
    // A version is printed as one number made of four 16-bit parts, the first one lowest: 1 + 1 *
    // 65536 + 3 * 4294967296 = 12884967425.
    config.version = {1, 1, 3, 0};
    config.port = "9000";
    config.hooks.push_back({Kez_Hook_Type::COMMIT, "", "build.sh $cl_id", "", true});
    // The hooks array is a member, so its count stands at one space, the members of each hook at
    // two, and the "-" that closes a hook goes back to one.
    const std::string text = "config\n"
                             " uid = 99\n"
                             " version = 12884967425\n"
                             " port = 4:9000\n"
                             " check_integrity = 1\n"
                             " log_level = 1\n"
                             " firewall_enabled = 1\n"
                             " use_ipv6 = 0\n"
                             " storage_limit_bytes = 0\n"
                             " storage_warning_free_bytes = 0\n"
                             " hooks = 1\n"
                             "  type = 2\n"
                             "  conditions = 0:\n"
                             "  command = 15:build.sh $cl_id\n"
                             "  working_directory = 0:\n"
                             "  enabled = 1\n"
                             " -\n"
                             " hooks_enabled = 1\n";
    EXPECT_EQ(text_of(config, "config"), text);
    Kez_Server_Config back;
    // The default is already true, so without this line a reader that skipped firewall_enabled
    // would still pass.
    back.firewall_enabled = false;
    ASSERT_TRUE(parse(text, back));
    EXPECT_EQ(back, config);
}

// The journal's own records and its master text.
TEST(Dv_Text, JournalMasterExample) {
    Journal journal;
    journal.transactions.resize(1);
    // The first string of a move is `to` and the second is `from`; swapping them would still
    // compile.
    journal.transactions[0].file_moves = {{"", "/srv/vcs/1/cl.db_1.temp"},
                                          {"/srv/vcs/1/cl.db", "/srv/vcs/1/cl.db_2.temp"}};
    // Nested arrays each close their own elements: "-" after two spaces ends a file move, and "-"
    // after one space ends the transaction that holds the moves.
    const std::string text = "journal\n"
                             " transactions = 1\n"
                             "  file_moves = 2\n"
                             "   to = 0:\n"
                             "   from = 23:/srv/vcs/1/cl.db_1.temp\n"
                             "  -\n"
                             "   to = 16:/srv/vcs/1/cl.db\n"
                             "   from = 23:/srv/vcs/1/cl.db_2.temp\n"
                             "  -\n"
                             " -\n";
    EXPECT_EQ(text_of(journal, "journal"), text);
    Journal back;
    ASSERT_TRUE(parse(text, back));
    // The records are compared through their text, so this check covers what is stored and nothing
    // else.
    EXPECT_EQ(text_of(back, "journal"), text);
    EXPECT_EQ(text_of(Journal{}, "journal"), "journal\n transactions = 0\n");
}

TEST(Dv_Text, ValueTexts) {
    // The low half comes first, so the invalid time is 0 followed by the smallest 64-bit signed
    // number.
    EXPECT_EQ(text_of(TIMESTAMP128_INVALID, "t"), "t = 0_-9223372036854775808\n");
    EXPECT_EQ(text_of(int64_t{-1}, "v"), "v = -1\n");
    EXPECT_EQ(text_of(UINT64_MAX, "v"), "v = 18446744073709551615\n");
    // The same byte prints by the signedness of the enumeration's base: 255 when unsigned, -1 when
    // signed. Neither value needs a named enumerator.
    EXPECT_EQ(text_of(static_cast<Kez_Stable_State>(0xFF), "v"), "v = 255\n");
    EXPECT_EQ(text_of(static_cast<Kez_User_Role>(0xFF), "v"), "v = -1\n");  // the one enumeration with a signed base
    EXPECT_EQ(text_of(std::string(), "s"), "s = 0:\n");
    // The first letter takes two bytes in UTF-8, so the length is 2 + 4 = 6. The '=' and ':'
    // inside the string need no escaping because the reader goes by the length.
    EXPECT_EQ(text_of(std::string("\xC3\xA9 = :"), "s"), "s = 6:\xC3\xA9 = :\n");
    // Floats are printed without an exponent, so 1e10 is written in full and a value as small as
    // 0.0000001 becomes 0, keeping its minus sign if it had one. An empty name leaves out the name
    // and the separator.
    for (const auto &[value, printed] : std::vector<std::pair<float, std::string>>{
             {1.0f, "1"}, {0.5f, "0.5"}, {1.1f, "1.1"}, {1e10f, "10000000000"}, {-0.0000001f, "-0"},
             {0.0000001f, "0"}, {INFINITY, "Inf"}}) {
        EXPECT_EQ(text_of(value, ""), printed + "\n");
    }

    // The tag decides the form of `data`: a plain number follows on the same line, as in "data =
    // 9", while a record makes `data` a header with its members one space deeper.
    Kez_Admin_Action reset;
    reset.type = Kez_Admin_Action_Type::USER_RESET_PASSWORD;
    reset.data.user_reset_password = 9;
    EXPECT_EQ(text_of(reset, "a"), "a\n time = 0_0\n user_id = 0\n type = 2\n data = 9\n");
    Kez_Admin_Action unknown;
    // 14 is the first value with no variant behind it. The union then writes no `data` line at
    // all, instead of failing or writing an empty one.
    unknown.type = static_cast<Kez_Admin_Action_Type>(14);
    EXPECT_EQ(text_of(unknown, "a"), "a\n time = 0_0\n user_id = 0\n type = 14\n");
    Kez_Admin_Action project;
    project.type = Kez_Admin_Action_Type::PROJECT_ADD;
    project.data.project_add.name = "p";
    EXPECT_EQ(text_of(project, "a"), "a\n time = 0_0\n user_id = 0\n type = 3\n data\n  id = 0\n  state = 0\n"
                                     "  name = 1:p\n  permissions = 0\n  build_flags = 0\n");
}

// Every variant of an admin action writes under the name `data` and reads back into the variant its type selects.
TEST(Dv_Text, AdminActionEveryVariant) {
    Log_Capture log;
    // The bound is written by hand and matches the unknown type 14 tested above; a new action type
    // has to raise both.
    for (int type = 0; type < 14; ++type) {
        Kez_Admin_Action action;
        action.time = {5, 6};
        action.user_id = 2;
        action.type = static_cast<Kez_Admin_Action_Type>(type);
        // The data is the same for every type, and the tag alone selects which part is written.
        action.data = dv_admin_action_data_every_variant();
        const std::string text = text_of(action, "a");
        Kez_Admin_Action back;
        ASSERT_TRUE(parse(text, back)) << text;
        // Only the selected variant is written, so the encodings are compared: what the other
        // variants of `action` hold is not expected to come back.
        EXPECT_EQ(dv_encode(back), dv_encode(action)) << text;
        EXPECT_EQ(text_of(back, "a"), text);
    }
    EXPECT_TRUE(log.lines.empty());
}

// Records read members by name, in any order, and pass over what they do not know.
TEST(Dv_Text, RecordReading) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        const char *port;
        uint64_t uid;
        const char *log_line;
    };
    // A repeated name overwrites, so uid ends as 7, and the root name is not checked. Unknown
    // properties are logged and skipped together with their deeper lines. An empty line ends the
    // record with success, leaving the later port unread. A bad value stops at once: uid becomes 0
    // by the integer rule and the port after it stays empty. An empty buffer succeeds and changes
    // nothing.
    const Case cases[] = {
        {"reverse order and a repeat", "config\n uid = 1\n port = 2:80\n uid = 7\n", true, "80", 7, nullptr},
        {"any root name", "whatever\n port = 2:81\n", true, "81", 0, nullptr},
        {"indented root", " config\n port = 2:82\n", false, "", 0,
         "Failed to deserialize Kez_Server_Config, mismatch indentation"},
        {"unknown property, case counts", "config\n Port = 2:83\n uid = 3\n", true, "", 3,
         "Couldn't find property 'Port' in 'Kez_Server_Config'"},
        {"unknown record passed over whole", "config\n extra\n  a = 1\n  b\n   c = 2\n -\n uid = 4\n", true, "", 4,
         "Couldn't find property 'extra' in 'Kez_Server_Config'"},
        {"blank line ends the record", "config\n uid = 5\n\n port = 2:84\n", true, "", 5, nullptr},
        {"bad value fails", "config\n uid = x\n port = 2:85\n", false, "", 0, "Failed to deserialize Kez_Server_Config"},
        {"CRLF lines", "config\r\n uid = 6\r\n port = 2:86\r\n hooks = 1\r\n  command = 1:c\r\n -\r\n", true, "86", 6,
         nullptr},
        {"empty buffer", "", true, "", 0, nullptr},
    };
    for (const Case &c : cases) {
        Log_Capture log;
        Kez_Server_Config config;
        EXPECT_EQ(parse(c.text, config), c.ok) << c.name;
        EXPECT_EQ(config.port, c.port) << c.name;
        EXPECT_EQ(config.uid, c.uid) << c.name;
        // A case without a log line demands complete silence, so a property skipped by mistake
        // cannot go unnoticed.
        if (c.log_line) EXPECT_TRUE(log.has(c.log_line)) << c.name;
        else EXPECT_TRUE(log.lines.empty()) << c.name << ": " << (log.lines.empty() ? "" : log.lines[0]);
    }

    Log_Capture log;
    Kez_Manifest_Db_Entry entry;
    // The failure sits in the nested record, before cl_revision. That member must stay 0, and the
    // outer record must fail too instead of going on to time_expires.
    const std::string nested = "e\n shelf_id\n  cl_id = x\n  cl_revision = 3\n time_expires = 1_2\n";
    EXPECT_FALSE(parse(nested, entry));
    EXPECT_EQ(entry.shelf_id.cl_revision, 0u);
    // This has to be an ASSERT, since the next lines index the log. Messages come innermost first,
    // as each level reports while the failure passes up through it.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "Failed to deserialize Kez_Shelf_Id");
    EXPECT_EQ(log.lines[1], "Failed to deserialize Kez_Manifest_Db_Entry");

    // A header line in CR LF reads like one in LF: the nested record is not lost.
    Kez_Workspace_Changelist_Save save;
    ASSERT_TRUE(parse("s\r\n id = 4\r\n shelf_id\r\n  cl_id = 42\r\n  cl_revision = 3\r\n is_open = 1\r\n", save));
    // If the carriage return were kept in the header's name, shelf_id would match no member and
    // both numbers would stay 0.
    EXPECT_EQ(save.shelf_id, (Kez_Shelf_Id{42, 3}));
    EXPECT_TRUE(save.is_open);
}

TEST(Dv_Text, ArrayReading) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        std::vector<uint32_t> ids;
    };
    // The count must be a number but does not limit the elements; the lines and their "-" decide.
    // Extra separators add no empty elements, and without one the second id overwrites the first,
    // giving {2}. A line holding only a space is passed over, while an empty one ends the array.
    // When the count is unreadable the old element 9 survives; when an element fails, it stays in
    // the array with id 0.
    const Case cases[] = {
        {"count larger than the elements", "users = 5\n id = 1\n-\n id = 2\n-\n", true, {1, 2}},
        {"count smaller than the elements", "users = 1\n id = 1\n-\n id = 2\n-\n id = 3\n-\n", true, {1, 2, 3}},
        {"negative count", "users = -4\n id = 1\n-\n", true, {1}},
        {"separators anywhere", "users = 2\n-\n-\n id = 1\n-x\n-\n id = 2\n", true, {1, 2}},
        {"no separator: one element", "users = 2\n id = 1\n id = 2\n-\n", true, {2}},
        {"nameless lines are passed over", "users = 2\n id = 1\n =\n \n id = 2\n-\n", true, {1, 2}},
        {"empty line ends the array", "users = 2\n id = 1\n-\n\n id = 2\n-\n", true, {1}},
        {"deeper line ends the array", "users = 1\n  id = 1\n", true, {}},
        {"count is a word", "users = many\n id = 1\n-\n", false, {9}},
        {"element fails", "users = 2\n id = 1\n-\n id = x\n-\n", false, {1, 0}},
        {"CRLF lines", "users = 2\r\n id = 1\r\n-\r\n id = 2\r\n-\r\n", true, {1, 2}},
    };
    for (const Case &c : cases) {
        Log_Capture log;
        // The element put in beforehand shows whether the array was replaced or left alone.
        std::vector<Kez_User_Data> users(1);
        users[0].id = 9;
        EXPECT_EQ(parse(c.text, users), c.ok) << c.name;
        std::vector<uint32_t> ids;
        for (const Kez_User_Data &u : users) ids.push_back(u.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        // No case writes a role, so each new element must start from its declared defaults.
        for (const Kez_User_Data &u : users) EXPECT_EQ(u.role, Kez_User_Role::NORMAL) << c.name;
    }
    {
        Log_Capture log;
        std::vector<Kez_Hook> hooks;
        // The text leaves `enabled` out, and its default of true must survive.
        ASSERT_TRUE(parse("hooks = 1\n type = 2\n-\n", hooks));
        ASSERT_EQ(hooks.size(), 1u);
        EXPECT_TRUE(hooks[0].enabled);
        std::vector<Kez_Manifest_Db_Entry> manifests;
        // One leading space is too many for a read that starts at level 0: the array is refused
        // even though its count is 0.
        EXPECT_FALSE(parse(" manifests = 0\n", manifests));
        EXPECT_TRUE(log.has("Failed to deserialize [..] Kez_Manifest_Db_Entry, mismatch indentation"));
    }
    struct Ids_Case {
        std::string text;
        bool ok;
        std::vector<uint32_t> ids;
    };
    // Again the count of 3 is not enforced. With no deeper line after the count the old value {1}
    // is kept, while a line of indentation alone empties the array. A bad element is still added,
    // as 0, before the read fails.
    for (const Ids_Case &c : {Ids_Case{"w\n committed_cl_ids = 3\n  4:5:\n", true, {4, 5}},
                              Ids_Case{"w\n committed_cl_ids = 3\n project_id = 2\n", true, {1}},
                              Ids_Case{"w\n committed_cl_ids = 3\n  \n", true, {}},
                              Ids_Case{"w\n committed_cl_ids = 3\n  4:5:x\n", false, {4, 5, 0}}}) {
        Log_Capture log;
        Kez_Workspace workspace;
        workspace.committed_cl_ids = {1};
        EXPECT_EQ(parse(c.text, workspace), c.ok) << c.text;
        EXPECT_EQ(workspace.committed_cl_ids, c.ids) << c.text;
    }
}

// A string holding a line feed splits its CSV line; it still reads back, and so does everything after it.
TEST(Dv_Text, CsvStringsMayHoldLineFeeds) {
    Kez_Tag_Db tags;
    tags.tags = {{"two\nlines", "", 3}, {"next", "", 4}};
    Kez_Asset_Path_Db paths;
    paths.last_asset_id = 2;
    // The carriage return belongs to the string here and must come back with it; it is not
    // stripped as part of a line end.
    paths.asset_paths = {{1, 0, "a\r\nb/"}, {2, 1, "c"}};
    // Both records share one buffer, so the second reads correctly only if the first stopped at
    // exactly the right byte.
    const std::string text = text_of(tags, "tag_db") + text_of(paths, "asset_path_db");
    // The first 36 characters are the header (7), the count line (10), the first tag with its line
    // feed (17) and the indentation of the second tag (2).
    EXPECT_EQ(text.substr(0, 36), "tag_db\n tags = 2\n  9:two\nlines:3:\n  ");

    Log_Capture log;
    Kez_Tag_Db tags_back;
    Kez_Asset_Path_Db paths_back;
    int64_t offset = 0;
    ASSERT_TRUE(read_text(text, offset, tags_back));
    // The offset carries on from the first read and must not be reset.
    ASSERT_TRUE(read_text(text, offset, paths_back));
    EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
    ASSERT_EQ(tags_back.tags.size(), 2u);
    EXPECT_EQ(tags_back.tags[0].name, "two\nlines");
    EXPECT_EQ(tags_back.tags[1].name, "next");
    EXPECT_EQ(paths_back.asset_paths, paths.asset_paths);
}

TEST(Dv_Text, CsvFields) {
    struct Case {
        const char *text;
        bool ok;
        Kez_Asset_Change expected;
    };
    // This uses the ends of the ranges, -1 and the largest 64-bit number, and a merge type of 9
    // that has to be kept as a bare number.
    const Kez_Asset_Change full{12, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, -1, UINT64_MAX,
                                {{7, static_cast<Kez_Merge_Type>(9)}}};
    // Numbers follow the same rule as in property text, so " 12abc" reads as 12. A failed read
    // keeps the fields before the failure and leaves the rest at their defaults: "12:x:1:" keeps
    // only 12. A count of 99999999999 with no elements behind it fails and leaves the array empty.
    const Case cases[] = {
        {"12:2:1:-1:18446744073709551615:1:7:9:", true, full},
        {"12:2:1:-1:18446744073709551615:1:7:9", true, full},  // the last ':' is optional
        {" 12abc:2:1:-1:18446744073709551615:1:7:9:", true, full},
        {"12:2:1:-1:18446744073709551615:0:", true, {12, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, -1,
                                                    UINT64_MAX, {}}},
        {"12:2:1:-1:", false, {12, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, -1, 0, {}}},
        {"12:x:1:", false, {12, Kez_Asset_Change_Type::NONE, Kez_Content_Type::UNKNOWN, 0, 0, {}}},
        {"12:2:1:5:6:99999999999:", false, {12, Kez_Asset_Change_Type::MOD, Kez_Content_Type::BINARY, 5, 6, {}}},
    };
    for (const Case &c : cases) {
        Kez_Asset_Change change;
        int64_t offset = 0;
        EXPECT_EQ(read_csv(c.text, offset, change), c.ok) << c.text;
        EXPECT_EQ(change, c.expected) << c.text;
    }
    struct String_Case {
        const char *text;
        bool ok;
        const char *value;
    };
    // The length is stricter here than in property text: "x" fails instead of reading as 0. A
    // negative length, or one past the end of the text, fails as well, and each failure keeps the
    // old string. The closing ':' may be missing at the end.
    for (const String_Case &c : {String_Case{"7:a:b.txt:", true, "a:b.txt"}, String_Case{"0::", true, ""},
                                 String_Case{"3:abc", true, "abc"}, String_Case{"x:abc:", false, "old"},
                                 String_Case{"9:abc:", false, "old"}, String_Case{"-1:abc:", false, "old"}}) {
        std::string s = "old";
        int64_t offset = 0;
        EXPECT_EQ(read_csv(c.text, offset, s), c.ok) << c.text;
        EXPECT_EQ(s, c.value) << c.text;
    }
    // In CSV a bool is 0 or 1 only; the words that property text accepts are refused.
    for (const auto &[text, ok] : std::vector<std::pair<const char *, bool>>{{"1:", true}, {"0:", true},
                                                                             {"true:", false}, {"2:", false}}) {
        bool b = false;
        int64_t offset = 0;
        EXPECT_EQ(read_csv(text, offset, b), ok) << text;
    }
}

} // namespace
