// The binary form: golden bytes, padding, admin-action sizes, copy and release, decoding limits and the bounded writer.
#include <cstring>
#include <new>
#include <span>

#include <gtest/gtest.h>

#include "dv_test_values.h"

namespace {

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

void append_s64(std::vector<uint8_t> &out, int64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

TEST(Dv_Binary, LockDbGoldenBytes) {
    std::vector<Kez_Lock> locks = {{5, 2, {{3, Kez_Lock_Request_Type::MANUAL}}}};
    std::vector<uint8_t> file = bytes_of({0x64, 0x76, 0x62, 0x09, 0, 0, 0});
    ASSERT_TRUE(write_binary(file, locks));
    EXPECT_EQ(file, bytes_of({0x64, 0x76, 0x62, 0x09, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0,
                              1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(file.size(), 39u);

    std::vector<Kez_Lock> back;
    int64_t offset = 7;
    ASSERT_TRUE(read_binary(std::span<const uint8_t>(file), offset, back));
    EXPECT_EQ(back, locks);
}

TEST(Dv_Binary, GoldenScalarsAndSmallRecords) {
    EXPECT_EQ(dv_encode(App_Version{1, 1, 3, 0}), bytes_of({1, 0, 1, 0, 3, 0, 0, 0}));
    EXPECT_EQ(dv_encode(TIMESTAMP128_INVALID), bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(dv_encode(true), bytes_of({1}));
    EXPECT_EQ(dv_encode(false), bytes_of({0}));
    EXPECT_EQ(dv_encode(std::string()), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dv_encode(std::vector<Kez_Lock>()), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dv_encode(std::vector<Kez_Lock_Request>(3)).size(), 8u + 24u);
    EXPECT_EQ(dv_encode(Kez_Lock{1, 2, {{}, {}}}).size(), 32u);
    EXPECT_EQ(dv_encode(Kez_Changelist_Entry{}).size(), 48u);
    EXPECT_EQ(dv_encode(Kez_Workspace_File_Db_Fs_Data{}).size(), 48u);
}

// Padding is never leftover memory: a record whose padding holds garbage is written with zeros there.
TEST(Dv_Binary, PaddingBytesAreWrittenAsZeros) {
    alignas(Kez_Workspace_File_Db_Fs_Data) unsigned char raw[sizeof(Kez_Workspace_File_Db_Fs_Data)];
    std::memset(raw, 0xAB, sizeof raw);
    auto *record = new (raw) Kez_Workspace_File_Db_Fs_Data;
    record->asset_id = 7;
    record->fs_data.size = 9;
    const std::vector<uint8_t> bytes = dv_encode(*record);
    for (int i : {4, 5, 6, 7, 42, 43, 44, 45, 46, 47}) EXPECT_EQ(bytes[static_cast<size_t>(i)], 0) << i;
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[24], 9);
    record->~Kez_Workspace_File_Db_Fs_Data();

    alignas(Kez_Lock_Request) unsigned char raw_request[8];
    std::memset(raw_request, 0xCD, sizeof raw_request);
    auto *request = new (raw_request) Kez_Lock_Request{3, Kez_Lock_Request_Type::GIVE};
    EXPECT_EQ(dv_encode(*request), bytes_of({3, 0, 0, 0, 2, 0, 0, 0}));
}

// The size of every admin action is what the writer appends, for every type and for a type naming no variant.
TEST(Dv_Binary, AdminActionSizeMatchesEncodingForEveryType) {
    for (int type = 0; type <= 14; ++type) {
        Kez_Admin_Action action;
        action.type = static_cast<Kez_Admin_Action_Type>(type);
        Dv_Filler filler;
        filler.fill(action.data.user_add);
        filler.fill(action.data.user_edit);
        filler.fill(action.data.project_add);
        filler.fill(action.data.project_edit);
        filler.fill(action.data.branch_add);
        filler.fill(action.data.tag_add);
        filler.fill(action.data.tag_remove);
        filler.fill(action.data.whitelist_remove);
        filler.fill(action.data.blacklist_add);
        action.data.user_reset_password = 77;
        const std::vector<uint8_t> bytes = dv_encode(action);
        EXPECT_EQ(dv_bytes_needed(action), static_cast<int64_t>(bytes.size())) << type;

        Kez_Admin_Action back;
        int64_t offset = 0;
        ASSERT_TRUE(read_binary(std::span<const uint8_t>(bytes), offset, back)) << type;
        EXPECT_EQ(dv_encode(back), bytes) << type;
    }
    Kez_Admin_Action reset;
    reset.type = Kez_Admin_Action_Type::USER_RESET_PASSWORD;
    reset.data.user_reset_password = 0x01020304;
    const std::vector<uint8_t> bytes = dv_encode(reset);
    ASSERT_EQ(bytes.size(), 25u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()), bytes_of({2, 4, 3, 2, 1}));

    Kez_Admin_Action unknown;
    unknown.type = static_cast<Kez_Admin_Action_Type>(200);
    unknown.data.user_add.email = "x";
    EXPECT_EQ(dv_bytes_needed(unknown), 21);
    EXPECT_EQ(dv_encode(unknown).size(), 21u);
    EXPECT_EQ(dv_copy(unknown).data, Kez_Admin_Action_Data{});
}

// An action is 21 bytes (time, user, type) and then exactly its variant, each variant laid out field by field.
TEST(Dv_Binary, AdminActionVariantSizes) {
    const int64_t variant_sizes[] = {36, 36, 4, 58, 58, 41, 41, 22, 14, 8, 16, 16, 16, 16};
    for (int type = 0; type < 14; ++type) {
        Kez_Admin_Action action;
        action.type = static_cast<Kez_Admin_Action_Type>(type);
        action.data = dv_admin_action_data_every_variant();
        EXPECT_EQ(dv_bytes_needed(action), 21 + variant_sizes[type]) << type;
        EXPECT_EQ(static_cast<int64_t>(dv_encode(action).size()), 21 + variant_sizes[type]) << type;
    }
    Kez_Admin_Action user;
    user.user_id = 0xFFFFFFFF;
    user.data.user_add = dv_admin_action_data_every_variant().user_add;
    std::vector<uint8_t> expected(16, 0);
    for (int b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 7, 0, 0, 0, 4}) expected.push_back(static_cast<uint8_t>(b));
    append_s64(expected, 4);
    for (char c : std::string("a@bc")) expected.push_back(static_cast<uint8_t>(c));
    append_s64(expected, 3);
    for (char c : std::string("abc")) expected.push_back(static_cast<uint8_t>(c));
    for (int b : {8, 7, 6, 5, 4, 3, 2, 1}) expected.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(dv_encode(user), expected);
}

TEST(Dv_Binary, CopyAndReleaseOwnTheirMemory) {
    Kez_Admin_Action action;
    action.type = Kez_Admin_Action_Type::USER_ADD;
    action.data.user_add.email = "someone@example.com";
    action.data.user_edit.email = "not selected";
    Kez_Admin_Action copy = dv_copy(action);
    EXPECT_EQ(copy.data.user_add, action.data.user_add);
    EXPECT_NE(copy.data.user_add.email.data(), action.data.user_add.email.data());
    EXPECT_TRUE(copy.data.user_edit.email.empty());
    dv_free(copy);
    EXPECT_TRUE(copy.data.user_add.email.empty());
    EXPECT_EQ(copy.type, Kez_Admin_Action_Type::USER_ADD);
    EXPECT_EQ(action.data.user_add.email, "someone@example.com");

    Kez_Project_Data project;
    project.name = "game";
    project.build_flags = {{"build", "icon", 1, true, false}, {"test", "icon2", 2, false, true}};
    Kez_Project_Data project_copy = dv_copy(project);
    EXPECT_EQ(project_copy, project);
    EXPECT_EQ(project_copy.build_flags.capacity(), 2u);
    dv_free(project);
    EXPECT_TRUE(project.name.empty());
    EXPECT_TRUE(project.build_flags.empty());
}

// Decoding failures: only lengths and counts can fail, and what was read whole stays.
TEST(Dv_Binary, DecodingLimits) {
    {  // An empty buffer reads as true and changes nothing.
        Kez_Hook hook;
        hook.command = "keep";
        int64_t offset = 0;
        EXPECT_TRUE(read_binary(std::span<const uint8_t>(), offset, hook));
        EXPECT_EQ(hook.command, "keep");
        EXPECT_EQ(offset, 0);
    }
    {  // Input that ends exactly at the offset fails at the first value.
        const std::vector<uint8_t> header = bytes_of({0x64, 0x76, 0x62, 9, 0, 0, 0});
        std::vector<Kez_Lock> locks;
        int64_t offset = 7;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(header), offset, locks));
        offset = 100;  // beyond the end
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(header), offset, locks));
    }
    struct String_Case {
        int64_t count;
        size_t bytes_after;
        bool ok;
        const char *expected;
    };
    for (const String_Case &c : {String_Case{0, 0, true, ""}, String_Case{-1, 4, false, "old"},
                                 String_Case{5, 4, false, "old"}, String_Case{4, 4, true, "abcd"}}) {
        std::vector<uint8_t> input;
        append_s64(input, c.count);
        for (size_t i = 0; i < c.bytes_after; ++i) input.push_back(static_cast<uint8_t>('a' + i));
        std::string s = "old";
        int64_t offset = 0;
        EXPECT_EQ(read_binary(std::span<const uint8_t>(input), offset, s), c.ok) << c.count;
        EXPECT_EQ(s, c.expected) << c.count;
        EXPECT_EQ(offset, c.ok ? static_cast<int64_t>(8 + std::max<int64_t>(c.count, 0)) : 8) << c.count;
    }
    for (int64_t count : {0, -5}) {  // a count of 0 or below leaves the array as it was
        std::vector<uint8_t> input;
        append_s64(input, count);
        std::vector<uint32_t> values = {9};
        int64_t offset = 0;
        EXPECT_TRUE(read_binary(std::span<const uint8_t>(input), offset, values));
        EXPECT_EQ(values, std::vector<uint32_t>{9});
        EXPECT_EQ(offset, 8);
    }
    {  // count x size beyond 64 bits fails before anything is allocated
        std::vector<uint8_t> input;
        append_s64(input, int64_t{1} << 61);
        input.resize(64, 0);
        std::vector<uint64_t> values;
        int64_t offset = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(input), offset, values));
        EXPECT_EQ(values.capacity(), 0u);
        std::vector<std::string> strings;  // element by element: every element needs a byte at least
        offset = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(input), offset, strings));
        EXPECT_EQ(strings.capacity(), 0u);
    }
    {  // a bool reads any non-zero byte as true; an enumeration keeps a value naming no enumerator
        const std::vector<uint8_t> input = bytes_of({2, 200});
        bool b = false;
        Kez_Stable_State state = Kez_Stable_State::UNKNOWN;
        int64_t offset = 0;
        EXPECT_TRUE(read_binary(std::span<const uint8_t>(input), offset, b));
        EXPECT_TRUE(read_binary(std::span<const uint8_t>(input), offset, state));
        EXPECT_TRUE(b);
        EXPECT_EQ(static_cast<int>(state), 200);
    }
    {  // a bool byte inside a block is a valid bool after the read, and padding bytes do not matter
        std::vector<uint8_t> input = dv_encode(Kez_Conflict{4, {1, 2}, {3, 4}, Kez_Conflict_State::RESOLVED_OURS});
        input[21] = 2;
        input[23] = 0x5A;
        Kez_Conflict conflict;
        int64_t offset = 0;
        ASSERT_TRUE(read_binary(std::span<const uint8_t>(input), offset, conflict));
        EXPECT_EQ(conflict, (Kez_Conflict{4, {1, 2}, {3, 4}, Kez_Conflict_State::RESOLVED_OURS, true, false}));
    }
    {  // three locks announced, two present: the array has three, the third at its defaults
        std::vector<uint8_t> input = dv_encode(std::vector<Kez_Lock>{{1, 2, {}}, {3, 4, {}}});
        input[0] = 3;
        std::vector<Kez_Lock> locks;
        int64_t offset = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(input), offset, locks));
        ASSERT_EQ(locks.size(), 3u);
        EXPECT_EQ(locks[1], (Kez_Lock{3, 4, {}}));
        EXPECT_EQ(locks[2], Kez_Lock{});
        EXPECT_EQ(offset, static_cast<int64_t>(input.size()));
    }
    {  // new elements start at their declared defaults: a hook is enabled until its own byte is read
        std::vector<uint8_t> input = dv_encode(std::vector<Kez_Hook>{Kez_Hook{}});
        input[0] = 2;
        std::vector<Kez_Hook> hooks;
        int64_t offset = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(input), offset, hooks));
        ASSERT_EQ(hooks.size(), 2u);
        EXPECT_TRUE(hooks[1].enabled);
    }
    {  // bytes after the root are not read; an App_Version needs 8 bytes
        const std::vector<uint8_t> input = bytes_of({1, 0, 1, 0, 3, 0, 0, 0, 0xFF});
        App_Version version;
        int64_t offset = 0;
        EXPECT_TRUE(read_binary(std::span<const uint8_t>(input), offset, version));
        EXPECT_EQ(offset, 8);
        EXPECT_EQ(version, (App_Version{1, 1, 3, 0}));
        offset = 0;
        EXPECT_FALSE(read_binary(std::span<const uint8_t>(input.data(), 7), offset, version));
        EXPECT_EQ(offset, 0);
    }
}

TEST(Dv_Binary, ForgedCountIsRefusedBeforeTheArrayIsSized) {
    // 200 MB of input announcing as many admin actions as it has bytes: each needs at least 9 encoded bytes but
    // hundreds in memory, so sizing the array first would ask for tens of gigabytes.
    const int64_t count = 200'000'000;
    std::vector<uint8_t> input;
    append_s64(input, count);
    input.resize(static_cast<size_t>(count) + 8);
    std::vector<Kez_Admin_Action> actions;
    int64_t offset = 0;
    EXPECT_FALSE(read_binary(std::span<const uint8_t>(input), offset, actions));
    EXPECT_TRUE(actions.empty());
}

TEST(Dv_Binary, BoundedWriterStopsAtTheFirstItemThatDoesNotFit) {
    std::vector<uint8_t> buffer(64, 0xEE);
    {  // the count fits, the elements do not: the count stays written
        int64_t offset = 0;
        EXPECT_FALSE(write_binary(std::span<uint8_t>(buffer.data(), 20), offset,
                                  std::vector<Kez_Lock_Request>(2)));
        EXPECT_EQ(offset, 8);
        EXPECT_EQ(buffer[0], 2);
    }
    {  // the third member of a record does not fit: the first two are written
        Kez_Asset_Path path{1, 2, "a long enough name"};
        int64_t offset = 0;
        EXPECT_FALSE(write_binary(std::span<uint8_t>(buffer.data(), 20), offset, path));
        EXPECT_EQ(offset, 8);
    }
    {  // an empty array needs only its count
        int64_t offset = 56;
        EXPECT_TRUE(write_binary(std::span<uint8_t>(buffer), offset, std::vector<Kez_Lock>()));
        EXPECT_EQ(offset, 64);
    }
}

} // namespace
