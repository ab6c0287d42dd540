// The admin log: every administrative action, oldest first (file `admin_log.db`: the array of actions in binary).
//
// An action is stored as `time` (16 bytes), `user_id` u32, `type` u8 and then only the variant of `data` that
// `type` selects (USER_RESET_PASSWORD: a u32; a type beyond BLACKLIST_REMOVE: nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Branch.h"
#include "Kez_Project.h"
#include "Kez_User.h"

enum class Kez_Admin_Action_Type : uint8_t {
    USER_ADD = 0,
    USER_EDIT = 1,
    USER_RESET_PASSWORD = 2,
    PROJECT_ADD = 3,
    PROJECT_EDIT = 4,
    BRANCH_ADD = 5,
    BRANCH_EDIT = 6,
    TAG_ADD = 7,
    TAG_REMOVE = 8,
    CL_EDITED = 9,
    WHITELIST_ADD = 10,
    WHITELIST_REMOVE = 11,
    BLACKLIST_ADD = 12,
    BLACKLIST_REMOVE = 13,
};
DV_ENUM(Kez_Admin_Action_Type, USER_ADD, USER_EDIT, USER_RESET_PASSWORD, PROJECT_ADD, PROJECT_EDIT, BRANCH_ADD,
        BRANCH_EDIT, TAG_ADD, TAG_REMOVE, CL_EDITED, WHITELIST_ADD, WHITELIST_REMOVE, BLACKLIST_ADD,
        BLACKLIST_REMOVE);

struct Kez_Project_Branch_Data {
    uint32_t project_id = 0;
    Kez_Branch_Data branch_data;

    friend bool operator==(const Kez_Project_Branch_Data &, const Kez_Project_Branch_Data &) = default;
};
DV_RECORD(Kez_Project_Branch_Data, DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_data, "dv"));

struct Kez_Project_Add_Tag {
    uint32_t project_id = 0;
    std::string tag_name;
    uint32_t cl_id_has_tag = 0;
    uint32_t cl_id_lost_tag = 0;  // 0 when no changelist lost it

    friend bool operator==(const Kez_Project_Add_Tag &, const Kez_Project_Add_Tag &) = default;
};
DV_RECORD(Kez_Project_Add_Tag, DV_MEMBER(project_id, "dv"), DV_MEMBER(tag_name, "dv"), DV_MEMBER(cl_id_has_tag, "dv"),
          DV_MEMBER(cl_id_lost_tag, "dv"));

struct Kez_Project_Remove_Tag {
    uint32_t project_id = 0;
    std::string tag_name;

    friend bool operator==(const Kez_Project_Remove_Tag &, const Kez_Project_Remove_Tag &) = default;
};
DV_RECORD(Kez_Project_Remove_Tag, DV_MEMBER(project_id, "dv"), DV_MEMBER(tag_name, "dv"));

struct Kez_Project_Cl_Edited {
    uint32_t project_id = 0;
    uint32_t cl_id = 0;

    friend bool operator==(const Kez_Project_Cl_Edited &, const Kez_Project_Cl_Edited &) = default;
};
DV_RECORD(Kez_Project_Cl_Edited, DV_MEMBER(project_id, "dv"), DV_MEMBER(cl_id, "dv"));
static_assert(sizeof(Kez_Project_Cl_Edited) == 8);

// The four address actions; an empty `ip` in a remove means every entry of the list.
struct Kez_Whitelist_Add {
    std::string ip;
    friend bool operator==(const Kez_Whitelist_Add &, const Kez_Whitelist_Add &) = default;
};
DV_RECORD(Kez_Whitelist_Add, DV_MEMBER(ip, "dv"));

struct Kez_Whitelist_Remove {
    std::string ip;
    friend bool operator==(const Kez_Whitelist_Remove &, const Kez_Whitelist_Remove &) = default;
};
DV_RECORD(Kez_Whitelist_Remove, DV_MEMBER(ip, "dv"));

struct Kez_Blacklist_Add {
    std::string ip;
    friend bool operator==(const Kez_Blacklist_Add &, const Kez_Blacklist_Add &) = default;
};
DV_RECORD(Kez_Blacklist_Add, DV_MEMBER(ip, "dv"));

struct Kez_Blacklist_Remove {
    std::string ip;
    friend bool operator==(const Kez_Blacklist_Remove &, const Kez_Blacklist_Remove &) = default;
};
DV_RECORD(Kez_Blacklist_Remove, DV_MEMBER(ip, "dv"));

// The data of an action: `type` selects the one variant that is stored; the others stay empty.
struct Kez_Admin_Action_Data {
    Kez_User_Data user_add;
    Kez_User_Data user_edit;
    uint32_t user_reset_password = 0;
    Kez_Project_Data project_add;
    Kez_Project_Data project_edit;
    Kez_Project_Branch_Data branch_add;
    Kez_Project_Branch_Data branch_edit;
    Kez_Project_Add_Tag tag_add;
    Kez_Project_Remove_Tag tag_remove;
    Kez_Project_Cl_Edited cl_edited;
    Kez_Whitelist_Add whitelist_add;
    Kez_Whitelist_Remove whitelist_remove;
    Kez_Blacklist_Add blacklist_add;
    Kez_Blacklist_Remove blacklist_remove;

    friend bool operator==(const Kez_Admin_Action_Data &, const Kez_Admin_Action_Data &) = default;
};
DV_UNION(Kez_Admin_Action_Data, DV_MEMBER(user_add), DV_MEMBER(user_edit), DV_MEMBER(user_reset_password),
         DV_MEMBER(project_add), DV_MEMBER(project_edit), DV_MEMBER(branch_add), DV_MEMBER(branch_edit),
         DV_MEMBER(tag_add), DV_MEMBER(tag_remove), DV_MEMBER(cl_edited), DV_MEMBER(whitelist_add),
         DV_MEMBER(whitelist_remove), DV_MEMBER(blacklist_add), DV_MEMBER(blacklist_remove));

// A new action is all zero: `time` 0 (not the invalid time), `type` USER_ADD.
struct Kez_Admin_Action {
    Timestamp128 time;
    uint32_t user_id = 0;  // the acting user; 0xFFFFFFFF is the bot
    Kez_Admin_Action_Type type = Kez_Admin_Action_Type::USER_ADD;
    Kez_Admin_Action_Data data;

    friend bool operator==(const Kez_Admin_Action &, const Kez_Admin_Action &) = default;
};
DV_RECORD(Kez_Admin_Action, DV_MEMBER(time, "dv"), DV_MEMBER(user_id, "dv"), DV_MEMBER(type, "dv"),
          DV_MEMBER(data, "dv,union:type"));

struct Kez_Admin_Log {
    std::vector<Kez_Admin_Action> actions;
    std::string file_path;  // set by the load
};
DV_RECORD(Kez_Admin_Log, DV_MEMBER(actions, "dv"), DV_MEMBER(file_path));
