// The admin log: every administrative action, oldest first, and its older indexed form.
//
// `admin_log.db` (binary storage file, written whole on every append): "dvb", the u32 data version 9, then the
// Kez_Admin_Log record: the s64 number of actions N and the N actions back to back. An action is stored as `time`
// (16 bytes), `user_id` u32, `type` u8 and then only the variant of `data` that `type` selects (USER_RESET_PASSWORD:
// a u32; a type beyond BLACKLIST_REMOVE: nothing). A log of no actions is the 15 bytes "dvb" 09 00 00 00 and eight
// zero bytes. The log is never shortened: actions are appended, never changed or removed.
//
// The indexed form, written by versions before 1.1.0 and still read when a server folder or a workspace is upgraded
// and by the `convert` command (all numbers little-endian; N actions, index room C = N / 4096 * 4096 + 4096):
//     0            "dvb"
//     3            u32 data version: 9, or 8 when the actions are in the data-version-8 layout (Kez_Dv_Upgrade.h)
//     7            s64 N
//     15           C u32 index entries: entry i is the end of action i, counted from the first action byte; entries
//                  from N on are spare room
//     15 + 4C      the N actions back to back; the last used entry L is their total length
// A new indexed log is 16,399 bytes (C = 4,096, N = 0). Appending writes the actions, then their index entries, then
// the count, so a stop in the middle leaves a count that still describes the old actions. When the room runs out the
// action bytes move behind a larger index, with a copy of the whole file in "<log>.bak" to revert to.
//
// Upgrades: a folder last used by a version before 1.0 holds the indexed form at data version 8, one last used by a
// 1.0.x version the indexed form at data version 9. The server's configuration load and the workspace load set one
// of the two flags below when that is so; the load then reads the indexed form and rewrites the log in the current
// form through the caller's journal transaction, so that the old file stays as it was until the transaction commits
// and wholly when the upgrade fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

constexpr std::string_view KEZ_ADMIN_LOG_FILE_NAME = "admin_log.db";

// Process-wide, false at start: set by the server's configuration load and by the workspace load when the folder was
// last used by a version before 1.0.0 (stored major 0), or by one from 1.0.0-rc1 up to, not including, 1.1.0. At
// most one is set; kez_admin_log_load reads them.
extern bool HACK_IS_UPGRADING_FROM_PRE_1_0_0_TO_1_1_0;
extern bool HACK_IS_UPGRADING_FROM_1_0_x_TO_1_1_0;

// ---- the current log ---------------------------------------------------------------------------------------------

// An action made now by `user_id`, with all-zero data; the caller fills the variant `type` selects.
Kez_Admin_Action kez_admin_action(uint32_t user_id, Kez_Admin_Action_Type type);

// Appends the actions (the log takes them over) and rewrites the file whole through the context's journal when it
// has one. When the write fails (logged) the actions are taken off again, so that nothing the caller reports as
// failed is kept or sent to clients.
bool kez_admin_log_write(Kez_Admin_Log &log, std::vector<Kez_Admin_Action> actions);
// Rewrites the file whole.
bool kez_admin_log_save(const Kez_Admin_Log &log);

// Sets `file_path` to the folder (ending in '/') followed by "admin_log.db" and reads it; a missing file is an empty
// log and is not written. With one of the upgrade flags set, reads the older indexed form instead and rewrites the
// log in the current form (see the top of this file); under the 1.0.x flag a file already in the current form is
// loaded as it is (WARN, not written), and one in neither form is refused. A file of the current layout and an
// older data version is rewritten at once. False on failure, logged: "Failed to read %", "Failed to deserialize from %", "Failed to
// upgrade admin log, aborting", "Failed to convert admin log to the 1.1.0 format, aborting".
bool kez_admin_log_load(Kez_Admin_Log &log, std::string_view folder_path);

// An action on one line: "{ time: %; user_id: %; type: %; data: { ... }; }", the variant `type` selects as `data`
// (a user record in its print form), every text escaped.
std::string kez_admin_action_tprint(const Kez_Admin_Action &action);
void format_append(String_Builder &sb, const Kez_Admin_Action &action);

// Writes the log in the text form, root "admin_log", to `path`.
bool kez_admin_log_export(const Kez_Admin_Log &log, std::string_view path);
// Logs the actions at DEBUG (nothing for an empty log).
void kez_admin_log_print(const Kez_Admin_Log &log);

// The repair of user roles that were never renumbered from the numbering before 1.0 (NORMAL 0, MANAGER 1, ADMIN 2,
// INACTIVE 3). A log whose USER_ADD actions before the bot user's add hold a current ADMIN (5) is left alone; in any
// other, every USER_ADD and every USER_EDIT of a user other than the bot, up to the bot user's USER_ADD, gets its role
// renumbered (0 -> 2, 1 -> 4, 2 -> 5, 3 -> 0, others unchanged).
struct Kez_Admin_Log_Role_Fix {
    bool renumbered = false;   // the roles were renumbered
    bool grants_admin = false;  // a user action looked at holds the role ADMIN afterwards
};
Kez_Admin_Log_Role_Fix kez_admin_log_fix_user_roles(std::vector<Kez_Admin_Action> &actions);

// ---- the indexed form --------------------------------------------------------------------------------------------

// An open file of the indexed form, closed when the object ends.
class Kez_Admin_Log_File {
public:
    Kez_Admin_Log_File() = default;
    explicit Kez_Admin_Log_File(int fd) : fd_(fd) {}
    ~Kez_Admin_Log_File() { close(); }
    Kez_Admin_Log_File(Kez_Admin_Log_File &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Kez_Admin_Log_File &operator=(Kez_Admin_Log_File &&other) noexcept;
    Kez_Admin_Log_File(const Kez_Admin_Log_File &) = delete;
    Kez_Admin_Log_File &operator=(const Kez_Admin_Log_File &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// The state of one indexed log (data version 9) from open to close. `index` holds the N used entries and
// `index_capacity` the room C the file has for them.
struct Kez_Admin_Log_OLD {
    std::vector<uint32_t> index;
    int64_t index_capacity = 0;
    std::vector<uint8_t> action_bytes;  // once loaded
    std::string file_path;
    Kez_Admin_Log_File file;
    int64_t file_position_index_count = 0;  // right after the data-version header
    // Test seam: when above 0, the write to the file with this number (counted from 1, from when it was set) fails.
    int64_t fail_write_number = 0;
};

// The same state for the data-version-8 upgrade.
struct Kez_Admin_Log__dv8 : Kez_Admin_Log_OLD {
    bool actions_loaded = false;  // not used by the upgrade
};

struct Kez_Admin_Action__dv8;

// C for n entries: n / 4096 * 4096 + 4096.
int64_t kez_admin_log_calc_index_size_old(int64_t n);
// The first action byte for an index room of `capacity` entries (0: the log's own room).
int64_t kez_admin_log_get_file_position_start_actions_old(const Kez_Admin_Log_OLD &log, int64_t capacity = 0);
// The end of the actions: their start plus the last index entry.
int64_t kez_admin_log_get_file_position_end_actions_old(const Kez_Admin_Log_OLD &log, int64_t capacity = 0);

// Opens the folder's admin_log.db for reading and writing, creating it when missing and never truncating it, and
// reads its header and index; an empty file is an empty log. A data-version-8 file is converted to a new
// data-version-9 indexed file that replaces it (through the context's journal when it has one, else by a temporary
// file and a rename; a stop leaves the old file or the new one), and the open continues on the new file. A count or
// index that the file cannot hold is refused before anything is reserved. False on failure, logged.
bool kez_admin_log_open_old(Kez_Admin_Log_OLD &log, std::string_view folder_path);
// Reads the N actions' bytes into `action_bytes` (nothing when loaded already). A file that ends before the last
// action is refused: logged, `action_bytes` emptied, false.
bool kez_admin_log_load_action_bytes_old(Kez_Admin_Log_OLD &log);
// Decodes `action_bytes` back to back into `actions`. Stops at the first action that does not decode: logs ERROR
// "Failed to decode admin log action % at byte %" and returns false.
bool kez_admin_log_create_actions_from_bytes_old(const Kez_Admin_Log_OLD &log, std::vector<Kez_Admin_Action> &actions);
// Appends the actions to the file: their bytes, their index entries, then the count, growing the index room first
// when needed. An action whose encoding exceeds 4,096 bytes is refused. On failure nothing of the append is counted.
bool kez_admin_log_write_old(Kez_Admin_Log_OLD &log, const std::vector<Kez_Admin_Action> &actions);
// Logs "Closing Admin Log" at DEBUG and closes the file when it is open.
void kez_admin_log_close_old(Kez_Admin_Log_OLD &log);
// Creates (or replaces) an indexed log of no action at `file_path`: the 16,399-byte start, with room for
// `num_actions_to_write` entries prepared in `log`, so that writing that many needs no growth. False (logged) when
// the file cannot be created or its start written.
bool kez_admin_log_create_old(Kez_Admin_Log_OLD &log, std::string_view file_path, int64_t num_actions_to_write);

// ---- the upgrades from the indexed forms -------------------------------------------------------------------------

int64_t kez_admin_log_calc_index_size_dv8(int64_t n);
int64_t kez_admin_log_get_file_position_start_actions_old_dv8(const Kez_Admin_Log__dv8 &log);
bool kez_admin_log_load_action_bytes_old_dv8(Kez_Admin_Log__dv8 &log);
bool kez_admin_log_create_actions_from_bytes_old_dv8(const Kez_Admin_Log__dv8 &log,
                                                     std::vector<Kez_Admin_Action__dv8> &actions);
// Reads the data-version-8 indexed log at `log.file_path`, converts its actions (blacklist additions not made by
// hand are left out) and appends them with kez_admin_log_write. False on failure, logged; the file is not touched.
bool kez_admin_log_load_dv8(Kez_Admin_Log &log);
// Reads the data-version-9 indexed log of the folder and repairs its user roles (kez_admin_log_fix_user_roles).
// False on failure, logged; the file is not written (unless it was of data version 8, see kez_admin_log_open_old).
bool kez_admin_log_convert_to_1_1_0_format_and_fix_users(std::string_view folder_path,
                                                        std::vector<Kez_Admin_Action> &actions);
