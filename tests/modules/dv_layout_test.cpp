// Stored layouts: which records are written as one block and the exact encoded size of every record that is not.
//
// A record written member by member has no padding: its size is the sum of its stored members' widths (a string or
// an array is its 8-byte count when empty). The sizes below are those of each record's declared defaults, counted
// from its layout by hand, so that a member gaining or losing a note, or a record turning into a block, shows here.
#include <gtest/gtest.h>

#include <span>

#include "File_Journal/File_Journal.h"
#include "Kez_Dv_Upgrade.h"
#include "dv_test_values.h"

namespace {

enum class Layout_Login_Type : uint8_t { TOKEN = 0, PASSWORD = 1 };

// Plain numbers and a 128-bit integer: member by member, no padding (its memory image is 40 bytes).
struct Numbers_And_U128 {
    uint8_t a = 0;
    U128 b;
    uint32_t c = 0;
};
DV_RECORD(Numbers_And_U128, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"), DV_MEMBER(c, "dv"));

struct Numbers_And_S128 {
    uint32_t a = 0;
    S128 b;
};
DV_RECORD(Numbers_And_S128, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"));

// The shape of a login-start answer: numbers, three versions and a one-byte enumeration; 41 bytes, not 48.
struct Numbers_And_Versions {
    uint32_t user_id = 0;
    uint64_t server_uid = 0;
    App_Version app_version;
    uint32_t net_version = 0;
    App_Version min_app_version;
    App_Version max_app_version;
    Layout_Login_Type login_type = Layout_Login_Type::TOKEN;
};
DV_RECORD(Numbers_And_Versions, DV_MEMBER(user_id, "dv"), DV_MEMBER(server_uid, "dv"),
          DV_MEMBER(app_version, "dv"), DV_MEMBER(net_version, "dv"), DV_MEMBER(min_app_version, "dv"),
          DV_MEMBER(max_app_version, "dv"), DV_MEMBER(login_type, "dv"));

// A Timestamp128 is a distinct type: it keeps a record of numbers a block.
struct Numbers_And_Time {
    uint32_t a = 0;
    Timestamp128 t;
};
DV_RECORD(Numbers_And_Time, DV_MEMBER(a, "dv"), DV_MEMBER(t, "dv"));

// A fixed array of 128-bit integers is bulk-copyable, so it keeps a record a block as well.
struct Numbers_And_U128_Array {
    uint64_t a = 0;
    std::array<U128, 2> b{};
};
DV_RECORD(Numbers_And_U128_Array, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"));

static_assert(!dv::is_struct_self_contained<Numbers_And_U128>() && !dv::can_bulk_copy<Numbers_And_U128>());
static_assert(!dv::is_struct_self_contained<Numbers_And_S128>());
static_assert(!dv::is_struct_self_contained<Numbers_And_Versions>());
static_assert(dv::is_struct_self_contained<Numbers_And_Time>());
static_assert(dv::is_struct_self_contained<Numbers_And_U128_Array>());

std::vector<uint8_t> encoded(const auto &value) {
    std::vector<uint8_t> out;
    write_binary(out, value);
    return out;
}

TEST(Dv_Layout, WideMembersAreStoredMemberByMember) {
    const Numbers_And_U128 value{0x11, U128{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull}, 0x14131211};
    const std::vector<uint8_t> bytes = encoded(value);
    ASSERT_EQ(21u, bytes.size());
    EXPECT_EQ(21, dv_bytes_needed(value));
    const std::vector<uint8_t> expected = {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           0x11, 0x12, 0x13, 0x14};
    EXPECT_EQ(expected, bytes);
    Numbers_And_U128 back;
    int64_t offset = 0;
    ASSERT_TRUE(read_binary(std::span<const uint8_t>(bytes), offset, back));
    EXPECT_EQ(21, offset);
    EXPECT_EQ(value.a, back.a);
    EXPECT_EQ(value.b, back.b);
    EXPECT_EQ(value.c, back.c);
    // One byte short fails at the last member.
    Numbers_And_U128 cut;
    offset = 0;
    EXPECT_FALSE(read_binary(std::span<const uint8_t>(bytes.data(), 20), offset, cut));
    EXPECT_EQ(17, offset);

    EXPECT_EQ(20u, encoded(Numbers_And_S128{}).size());

    Numbers_And_Versions versions;
    versions.user_id = 7;
    versions.app_version = {1, 1, 3, 0};
    versions.login_type = Layout_Login_Type::PASSWORD;
    const std::vector<uint8_t> version_bytes = encoded(versions);
    ASSERT_EQ(41u, version_bytes.size());
    EXPECT_EQ(41, dv_bytes_needed(versions));
    EXPECT_EQ(1, version_bytes[40]);  // the enumeration directly after the last version, no padding before it
    EXPECT_EQ(1, version_bytes[12]);  // app_version.full right after user_id (4) and server_uid (8)
    EXPECT_EQ(3, version_bytes[16]);

    EXPECT_EQ(sizeof(Numbers_And_Time), encoded(Numbers_And_Time{}).size());
    EXPECT_EQ(sizeof(Numbers_And_U128_Array), encoded(Numbers_And_U128_Array{}).size());
}

template <class T>
void expect_size(int64_t expected) {
    static_assert(!dv::is_struct_self_contained<T>(), "a block record has no member-by-member size to pin");
    const T value{};
    EXPECT_EQ(expected, dv_bytes_needed(value)) << dv::type_name<T>();
    EXPECT_EQ(static_cast<size_t>(expected), encoded(value).size()) << dv::type_name<T>();
}

// Every stored record that is not a block, with its defaults: empty strings and arrays, and for a union the
// variant its default tag selects.
TEST(Dv_Layout, EncodedSizeOfEveryRecordThatIsNotABlock) {
    expect_size<App_Version>(8);
    expect_size<Kez_Project_Data>(29);
    expect_size<Kez_Build_Flag>(19);
    expect_size<Kez_Branch_Data>(33);
    expect_size<Kez_Tag_Db>(8);
    expect_size<Kez_Tag>(12);
    expect_size<Kez_Changelist_Db>(16);
    expect_size<Kez_Changelist>(105);
    expect_size<Kez_Changelist_Revision>(64);
    expect_size<Kez_Build_Flag_Entry>(10);
    expect_size<Kez_Asset_Change>(30);
    expect_size<Kez_Asset_Rename>(12);
    expect_size<Kez_Changelist_Manifest>(16);
    expect_size<Kez_Asset_Path_Db>(12);
    expect_size<Kez_Asset_Path>(16);
    expect_size<Kez_Asset_Db>(4);
    expect_size<Kez_Asset>(20);
    expect_size<Kez_Asset_Name>(12);
    expect_size<Kez_Lock>(16);
    expect_size<Kez_User_Data>(29);
    expect_size<Kez_Vault>(16);
    expect_size<Kez_User_Auth>(44);
    expect_size<Kez_Firewall>(16);
    expect_size<Kez_Whitelist_Entry>(8);
    expect_size<Kez_Blacklist_Entry>(25);
    expect_size<Kez_Failed_Login>(28);
    expect_size<Kez_Admin_Log>(8);
    expect_size<Kez_Admin_Action>(21 + 29);  // USER_ADD: a Kez_User_Data
    expect_size<Kez_Project_Branch_Data>(37);
    expect_size<Kez_Project_Add_Tag>(20);
    expect_size<Kez_Project_Remove_Tag>(12);
    expect_size<Kez_Whitelist_Add>(8);
    expect_size<Kez_Whitelist_Remove>(8);
    expect_size<Kez_Blacklist_Add>(8);
    expect_size<Kez_Blacklist_Remove>(8);
    expect_size<Kez_Server_Config>(53);
    expect_size<Kez_Hook>(26);
    expect_size<Kez_Server_Stats>(160);
    expect_size<Kez_Storage_Stats>(40);
    expect_size<Kez_Workspace>(46);
    expect_size<Kez_Workspace_Changelist_Save>(29);
    expect_size<Kez_App_Preferences>(64);
    expect_size<Kez_App_Open_With>(32);
    expect_size<Kez_Login_Db>(8);
    expect_size<Kez_Login>(56);
    expect_size<Journal>(8);
    expect_size<Journal_Transaction>(8);
    expect_size<Journal_File_Move>(16);

    // Older layouts still read.
    expect_size<Kez_Changelist__dv7>(4 * 4 + 1 + 4 + 56 + 16);
    expect_size<Kez_Changelist__dv8>(4 * 4 + 1 + 4 + 56 + 16);
    expect_size<Kez_Changelist_Revision__dv7>(56);
    expect_size<Kez_Changelist_Revision__dv8>(56);
    expect_size<Kez_Asset_Change__dv7>(33);
    expect_size<Kez_Asset_Change__dv8>(34);
    expect_size<Kez_Changelist_Db__dv8>(16);
    expect_size<Kez_Project_Data__dv8>(21);
    expect_size<Kez_User_Data__dv8>(29);
    expect_size<Kez_Firewall__dv8>(24);
    expect_size<Kez_Whitelist_Entry__dv8>(8);
    expect_size<Kez_Blacklist_Entry__dv8>(25);
    expect_size<Kez_Blacklist_Add__dv8>(25);
    expect_size<Kez_Admin_Action__dv8>(21 + 29);  // USER_ADD: a Kez_User_Data__dv8
}

} // namespace
