// The member notes and type rules that every codec is derived from: what they accept (checked at compile time
// below) and the build errors a broken description gives (checked by compiling small sources).
#include <gtest/gtest.h>

#include "Dv_Serialization/Dv_Serialization.h"
#include "dv_test_values.h"
#include "test_support.h"

namespace {

// A one-byte enumeration used as a member of All_Stored, so the block rule is checked with an
// enumeration next to a number, a bool and a Timestamp128.
enum class Note_Enum : uint8_t { FIRST = 0, SECOND = 1 };
DV_ENUM(Note_Enum, FIRST, SECOND);

// Each member carries a different spelling of a note. The assertions below reach the members by
// position, so a member put in the middle of the DV_RECORD list shifts every index after it.
struct Note_Cases {
    uint32_t capitals = 0;
    uint32_t capital_d = 0;
    std::vector<uint32_t> joined_csv;
    uint32_t csv_on_scalar = 0;
    uint32_t excluded = 0;
    uint32_t unnoted = 0;
};
DV_RECORD(Note_Cases, DV_MEMBER(capitals, "DV"), DV_MEMBER(capital_d, "Dv"), DV_MEMBER(joined_csv, "dvcsv"),
          DV_MEMBER(csv_on_scalar, "dv,csv"), DV_MEMBER(excluded, "dv,EXCLUDE"), DV_MEMBER(unnoted, "NoPrint"));

template <size_t I>
using Case = dv::Member_At<Note_Cases, I>;

// The letters of dv count in either case, so "DV" and "Dv" both mark a member as stored.
static_assert(dv::Dv_Note<Note_Cases, Case<0>>::has_dv && dv::Dv_Note<Note_Cases, Case<1>>::has_dv);
// The two words may be run together: "dvcsv" sets has_dv and is_csv, with no comma needed.
static_assert(dv::Dv_Note<Note_Cases, Case<2>>::has_dv && dv::Dv_Note<Note_Cases, Case<2>>::is_csv);
// A csv note on a plain number is accepted and has no effect: the member is stored, but is_csv
// stays false because there is no array to join.
static_assert(dv::Dv_Note<Note_Cases, Case<3>>::has_dv && !dv::Dv_Note<Note_Cases, Case<3>>::is_csv);
// EXCLUDE cancels a dv in the same note, and a note that holds other words but no dv leaves its
// member unstored.
static_assert(!dv::Dv_Note<Note_Cases, Case<4>>::has_dv && !dv::Dv_Note<Note_Cases, Case<5>>::has_dv);

// All members stored scalars and a Timestamp128: one block. One member left unstored: member by member.
struct All_Stored {
    uint32_t a = 0;
    bool b = false;
    Note_Enum e = Note_Enum::FIRST;
    Timestamp128 t;
};
DV_RECORD(All_Stored, DV_MEMBER(a, "dv"), DV_MEMBER(b, "dv"), DV_MEMBER(e, "dv"), DV_MEMBER(t, "dv"));
// Member b is listed without a note, which is enough to stop the record from being a block.
// Leaving b out of the list is a different thing: that is the build error checked in one of the
// cases below.
struct One_Unstored {
    uint32_t a = 0;
    bool b = false;
};
DV_RECORD(One_Unstored, DV_MEMBER(a, "dv"), DV_MEMBER(b));
// A record with no members at all is legal and counts as a block of no bytes, while a record whose
// listed members all lack dv is a build error.
struct Empty_Variant {};
DV_RECORD(Empty_Variant);

static_assert(dv::is_struct_self_contained<All_Stored>() && dv::can_bulk_copy<All_Stored>());
static_assert(!dv::is_struct_self_contained<One_Unstored>() && !dv::can_bulk_copy<One_Unstored>());
static_assert(dv::is_struct_self_contained<Empty_Variant>());
// The two traits are separate questions: App_Version can be bulk copied and yet is not
// self-contained. It would therefore fail none_blocks below, which asks can_bulk_copy, and belongs
// in neither list.
static_assert(!dv::is_struct_self_contained<App_Version>() && dv::can_bulk_copy<App_Version>());
static_assert(dv::can_bulk_copy<S128>() && dv::can_bulk_copy<Timestamp128>() && dv::is_simple_type<Timestamp128>());
static_assert(!dv::is_struct_self_contained<Kez_Admin_Action>() && dv::should_call_dv_free<Kez_Admin_Action>());
static_assert(dv::is_struct_self_contained<Kez_Conflict>() && !dv::should_call_dv_free<Kez_Conflict>());
// The member is picked by its position, 1, so a member inserted before it would make this line
// check another one.
static_assert(!dv::Dv_Note<Kez_Changelist_Db, dv::Member_At<Kez_Changelist_Db, 1>>::is_csv);
static_assert(!dv::is_struct_self_contained<Kez_Server_Config>());

// The stored records written as one memory image, and those written member by member: a member added without a
// note would silently turn a block into a member-by-member record with other bytes.
template <class... T>
constexpr bool all_blocks = (dv::is_struct_self_contained<T>() && ...);
// This asks can_bulk_copy rather than the negation of all_blocks, so a type that is bulk-copyable
// without being self-contained is refused too. One wrong type makes the whole fold false.
template <class... T>
constexpr bool none_blocks = (!dv::can_bulk_copy<T>() && ...);
static_assert(all_blocks<Kez_Shelf_Id, Kez_Merge, Kez_Auth_Hash, Kez_Auth_Token, Kez_Branch_Info, Kez_Changelist_Entry,
                         Kez_Changelist_Manifest_Entry, Kez_Manifest_Db_Entry, Kez_Asset_Revision, Kez_Lock_Request,
                         Kez_Merge_Entry, Kez_Conflict, Kez_Project_Cl_Edited, Kez_Purge_Data,
                         Kez_Project_Storage_Stats, Kez_Workspace_File_Db_Fs_Data, Kez_Workspace_File_Fs_Data>);
static_assert(none_blocks<Kez_Project_Data, Kez_Build_Flag, Kez_Branch_Data, Kez_Tag_Db, Kez_Tag, Kez_Changelist_Db,
                          Kez_Changelist, Kez_Changelist_Revision, Kez_Build_Flag_Entry, Kez_Asset_Change,
                          Kez_Asset_Rename, Kez_Changelist_Manifest, Kez_Asset_Path_Db, Kez_Asset_Path, Kez_Asset_Db,
                          Kez_Asset, Kez_Asset_Name, Kez_Lock, Kez_User_Data, Kez_Vault, Kez_User_Auth, Kez_Firewall,
                          Kez_Whitelist_Entry, Kez_Blacklist_Entry, Kez_Failed_Login, Kez_Admin_Log, Kez_Admin_Action,
                          Kez_Project_Branch_Data, Kez_Project_Add_Tag, Kez_Project_Remove_Tag, Kez_Whitelist_Add,
                          Kez_Whitelist_Remove, Kez_Blacklist_Add, Kez_Blacklist_Remove, Kez_Server_Config, Kez_Hook,
                          Kez_Server_Stats, Kez_Storage_Stats, Kez_Workspace, Kez_Workspace_Changelist_Save,
                          Kez_App_Preferences, Kez_App_Open_With, Kez_Login_Db, Kez_Login>);

TEST(Dv_Notes, StoresWhatTheNotesSay) {
    // The value is {7, true}, but only the four bytes of a are expected, lowest byte first; the
    // unnoted bool leaves no trace in the output.
    const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        write_binary(out, One_Unstored{7, true});
        return out;
    }();
    EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
    std::vector<uint8_t> empty;
    write_binary(empty, Empty_Variant{});
    EXPECT_TRUE(empty.empty());
}

// The declaration is pasted after a fixed prelude that includes the library and declares the
// enumeration E; the message is a piece of text to be found in the compiler's error output.
struct Build_Case {
    const char *declaration;
    const char *message;
};

// Each broken description must stop the build with its message.
TEST(Dv_Notes, BrokenDescriptionsStopTheBuild) {
    // Messages are matched literally, so a '%' stands in the expected text as it is. The first
    // case fails for the space after the comma, since "dv,csv" is accepted above, and "union:Type"
    // fails because the name must match type in case. The last case calls write_binary so that the
    // writer is instantiated for the record.
    const Build_Case cases[] = {
        {"struct R { std::vector<int> v; }; DV_RECORD(R, DV_MEMBER(v, \"dv, csv\"));",
         "Error processing dv note, found '%' which isn't supported"},
        {"struct U { int first; }; DV_UNION(U, DV_MEMBER(first));\n"
         "struct R { E type; U data; }; DV_RECORD(R, DV_MEMBER(type, \"dv\"), DV_MEMBER(data, \"dv,union:\"));",
         "didn't have the variable name"},
        {"struct U { int first; }; DV_UNION(U, DV_MEMBER(first));\n"
         "struct R { E type; U data; }; DV_RECORD(R, DV_MEMBER(type, \"dv\"), DV_MEMBER(data, \"dv,union:Type\"));",
         "Error processing dv note, couldn't find enum variable"},
        {"struct U { int first; }; DV_UNION(U, DV_MEMBER(first));\n"
         "struct R { int type; U data; }; DV_RECORD(R, DV_MEMBER(type, \"dv\"), DV_MEMBER(data, \"dv,union:type\"));",
         "Error processing dv note for union, found enum variable % but it is %"},
        {"struct R { int a; int b; }; DV_RECORD(R, DV_MEMBER(a), DV_MEMBER(b));",
         "Struct R doesn't have any dv members!"},
        {"struct R { int a; int b; }; DV_RECORD(R, DV_MEMBER(a, \"dv\"));",
         "every member of a self-contained record must be listed"},
        {"struct R { std::array<std::string, 2> names; }; DV_RECORD(R, DV_MEMBER(names, \"dv\"));\n"
         "void f() { std::vector<uint8_t> pool; write_binary(pool, R{}); }",
         "Fixed arrays can only be used with bulk copying"},
    };
    Temp_Dir dir;
    for (const Build_Case &c : cases) {
        // All cases share one path, so each must be compiled before the next one is written.
        const std::string source = dir.path() + "case.cpp";
        write_file(source, std::string("#include \"Dv_Serialization/Dv_Serialization.h\"\n#include <array>\n"
                                       "enum class E : uint8_t { FIRST };\nDV_ENUM(E, FIRST);\n") +
                               c.declaration + "\n");
        // With -fsyntax-only no object file is made, but static assertions are still evaluated.
        // KEZ_SOURCE_DIR has to be a string literal, because it is joined to its neighbours by the
        // preprocessor's adjacent-literal rule.
        const Run_Result r = run_program("/usr/bin/g++", {"-std=c++20", "-fsyntax-only", "-I" KEZ_SOURCE_DIR "/modules",
                                                          source});
        EXPECT_NE(r.exit_status, 0) << c.declaration;
        // A non-zero exit could also come from a missing header or a typing slip in the case, so
        // the expected message must be present as well.
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << c.declaration << "\n" << r.errors;
    }
}

} // namespace
