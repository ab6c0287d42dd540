// Test values for the record codecs: every storage record type, and a filler that gives every stored member of a
// value a distinct non-default content (two elements per array, the first variant of a union).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Admin_Log.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Firewall.h"
#include "Kez_Hooks.h"
#include "Kez_Lock.h"
#include "Kez_Login.h"
#include "Kez_Maintenance.h"
#include "Kez_Merge.h"
#include "Kez_Preferences.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Tag.h"
#include "Kez_User.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"

using Dv_Storage_Record_Types = ::testing::Types<
    App_Version, Kez_Shelf_Id, Kez_Merge, Kez_Auth_Hash, Kez_Auth_Token, Kez_Project_Data, Kez_Build_Flag,
    Kez_Branch_Data, Kez_Branch_Info, Kez_Tag_Db, Kez_Tag, Kez_Changelist_Db, Kez_Changelist_Entry, Kez_Changelist,
    Kez_Changelist_Revision, Kez_Build_Flag_Entry, Kez_Asset_Change, Kez_Asset_Rename, Kez_Changelist_Manifest,
    Kez_Changelist_Manifest_Entry, Kez_Manifest_Db_Entry, Kez_Asset_Path_Db, Kez_Asset_Path, Kez_Asset_Db, Kez_Asset,
    Kez_Asset_Name, Kez_Asset_Revision, Kez_Lock, Kez_Lock_Request, Kez_Merge_Entry, Kez_Conflict, Kez_User_Data,
    Kez_Vault, Kez_User_Auth, Kez_Firewall, Kez_Whitelist_Entry, Kez_Blacklist_Entry, Kez_Failed_Login,
    Kez_Admin_Log, Kez_Admin_Action, Kez_Project_Branch_Data, Kez_Project_Add_Tag, Kez_Project_Remove_Tag,
    Kez_Project_Cl_Edited, Kez_Whitelist_Add, Kez_Whitelist_Remove, Kez_Blacklist_Add, Kez_Blacklist_Remove,
    Kez_Server_Config, Kez_Hook, Kez_Purge_Data, Kez_Server_Stats, Kez_Storage_Stats, Kez_Project_Storage_Stats,
    Kez_Workspace, Kez_Workspace_Changelist_Save, Kez_Workspace_File_Db_Fs_Data, Kez_Workspace_File_Fs_Data,
    Kez_App_Preferences, Kez_App_Open_With, Kez_Login_Db, Kez_Login>;

// One counter runs through the whole recursive fill, so numbers and strings in nested records,
// arrays and unions take successive values. A codec that drops a member or swaps two of them then
// no longer reproduces the input.
struct Dv_Filler {
    uint64_t next = 1;

    // The branch is chosen at compile time and the first match wins. A type that matches none is
    // left unchanged without a compile error, so a new kind of member needs its own branch here.
    template <class T>
    void fill(T &t) {
        // Tested ahead of the integral branch, which would accept bool too. No counter value is
        // used up, so two bool members cannot be told apart.
        if constexpr (std::is_same_v<T, bool>) {
            t = true;
        } else if constexpr (std::is_enum_v<T>) {
            // Yields 1 or 2 and never 0: a counter of 1 gives 2, a counter of 2 gives 1.
            t = static_cast<T>(1 + next++ % 2);
        } else if constexpr (std::is_floating_point_v<T>) {
            // The half makes a codec that goes through an integer fail: a counter of 3 gives 3.5.
            t = static_cast<T>(next++) + static_cast<T>(0.5);
        } else if constexpr (std::is_integral_v<T>) {
            // The cast keeps the low bits, so an 8-bit member is non-zero for counters up to 255.
            t = static_cast<T>(next++);
        } else if constexpr (std::is_same_v<T, App_Version>) {
            // The product spreads the counter over all four 16-bit groups: 2 gives
            // 0x0002000400060008.
            t = App_Version::from_full(next++ * 0x0001000200030004ull);
        } else if constexpr (dv::Wide<T>) {
            // The halves get different values, so writing them in the wrong order shows.
            t.low = next++;
            t.high = static_cast<decltype(t.high)>(next++);
        } else if constexpr (dv::String<T>) {
            t = "text " + std::to_string(next++);
        } else if constexpr (dv::Array<T>) {
            t.resize(2);
            for (auto &element : t) fill(element);
        } else if constexpr (dv::Fixed_Array<T>) {
            for (auto &element : t) fill(element);
        } else if constexpr (dv::Record<T>) {
            dv::for_each_member<T>([&]<class M>() {
                // Members that are not stored keep what they held before the call.
                if constexpr (dv::is_stored<T, M>()) {
                    if constexpr (dv::Union_Body<typename M::Type>) {
                        // The variant the tag (filled just before) selects.
                        dv::visit_variant<T, M>(t, true, [&]<class V>() {
                            fill(V::get(M::get(t)));
                            return true;
                        });
                    } else {
                        fill(M::get(t));
                    }
                }
            });
        }
    }
};

// Value-initialization gives the members the filler skips a defined content, and a fresh filler
// starts at 1 again, so two calls for the same type build the same value.
template <class T>
T dv_filled_value() {
    T t{};
    Dv_Filler filler;
    filler.fill(t);
    return t;
}

// Every variant of an admin action's data filled, with strings of known lengths: the variant sizes are
// user 29 + 4 + 3, project 29 + 4 + (19 + 4 + 2), branch 37 + 4, tag add 20 + 2, tag remove 12 + 2, changelist 8,
// address 8 + 8, password reset 4.
inline Kez_Admin_Action_Data dv_admin_action_data_every_variant() {
    Kez_Admin_Action_Data data;
    // The strings add 4 and 3 bytes to the fixed 29, 36 in all; changing a length here changes the
    // sizes listed above.
    data.user_add = {7, Kez_User_Role::MANAGER, "a@bc", "abc", 0x0102030405060708};
    data.user_edit = data.user_add;
    data.user_reset_password = 9;
    // 29 + 4 for the name, plus 19 + 4 + 2 for the single build flag, makes 58.
    data.project_add = {3, Kez_Project_State::INACTIVE, "game", 5, {{"flag", "ic", 1, true, false}}};
    data.project_edit = data.project_add;
    data.branch_add = {3, {2, 7, "main", 6, 11, Kez_Branch_State::INACTIVE, 0xFF00FF00}};
    data.branch_edit = data.branch_add;
    data.tag_add = {3, "v1", 12, 10};
    data.tag_remove = {3, "v1"};
    data.cl_edited = {3, 12};
    // The four addresses have 8 characters each, so these variants share one size, and the last
    // digit tells them apart.
    data.whitelist_add.ip = "10.0.0.1";
    data.whitelist_remove.ip = "10.0.0.2";
    data.blacklist_add.ip = "10.0.0.3";
    data.blacklist_remove.ip = "10.0.0.4";
    return data;
}

// Encoding starts from an empty vector, so the result holds the bytes of this one value.
template <class T>
std::vector<uint8_t> dv_encode(const T &t) {
    std::vector<uint8_t> bytes;
    write_binary(bytes, t);
    return bytes;
}
