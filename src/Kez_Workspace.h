// The workspace record and its control file `.kez/workspace.cfg`, the stored form of a workspace changelist (file
// `ws_changelists.db`, root "ws_cls"), and the ignore and lock pattern lists of the workspace root (`.kez_ignore`,
// `.kez_locks`).
//
// workspace.cfg is a text storage file of data version 9 (data version 8 lacked `token`), readable by its owner only
// (it holds the bot credential):
//
//   dv = 9
//   host = <string>           the owning client's server host, port and login e-mail ("bot" for a bot workspace)
//   port = <string>
//   email = <string>
//   token = <u64>             the owning client's bot token bound to this machine, 0 when none
//   workspace
//    version = <u64>          the packed App_Version of the program that last opened the workspace
//    log_level = ...          then get_type, server_uid, project_id, branch_id, default_ws_cl_id, current_cl_id
//    committed_cl_ids = <count>
//     <id>:<id>:...           one line
//
// Only those nine members of Kez_Workspace are stored; everything else lives in memory or in files of its own. `path`
// ends in "/", and so does every folder path derived from it, so a path under the workspace is a plain
// concatenation. The metadata folder `.kez/` is private to its owner (0700).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Event.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"
#include "OS_Extras/Process.h"
#include "Runtime/Log.h"

struct Kez_Client;

enum class Kez_Get_Type : uint8_t { GET_LATEST = 0, GET_STABLE = 1 };
DV_ENUM(Kez_Get_Type, GET_LATEST, GET_STABLE);

// Which revision of each asset the workspace holds (rebuilt after every start, never stored).
struct Kez_Workspace_Assets {
    uint32_t built_with_current_cl_id = 0;           // `current_cl_id` when last brought up to date; 0: never built
    std::vector<uint32_t> built_with_committed_cl_ids;  // `committed_cl_ids` at that time
    std::vector<uint32_t> asset_cl_ids;  // index asset id - 1: the changelist of the revision held; 0: none held
};

// The assets a changelist's shelf changes that are not among its files (ascending ids).
struct Kez_Workspace_Changelist_Ui_Shelf_Cache {
    std::vector<uint32_t> missing_asset_ids;
};

struct Kez_Workspace_Changelist_Ui {
    bool is_open = true;  // expanded in a view
    std::unique_ptr<Kez_Workspace_Changelist_Ui_Shelf_Cache> shelf_cache;  // none until built
};

enum class Kez_Workspace_Changelist_State : int64_t { NONE = 0, SHELVING = 1, COMMITTING = 2 };

// A workspace changelist: the user's local grouping of changed files before they are shelved or committed.
struct Kez_Workspace_Changelist {
    int32_t id = 0;         // from 1, unique within the workspace
    Kez_Shelf_Id shelf_id;  // cl_id 0: never shelved
    std::string comment;
    std::vector<Flat_Array_Locator> files;  // handles into the file table, in list order
    Kez_Workspace_Changelist_State state = Kez_Workspace_Changelist_State::NONE;
    Kez_Workspace_Changelist_Ui ui;
};

// The workspace a client serves. A new record has the defaults below; the client sets `owner` and `path` before the
// load.
struct Kez_Workspace {
    // ---- stored in workspace.cfg, in this order
    App_Version version;  // of the program that last opened the workspace; the load brings it to the running one
    Kez_Log_Level log_level = Kez_Log_Level::INFO;  // lowest level the console shows for this workspace
    Kez_Get_Type get_type = Kez_Get_Type::GET_LATEST;
    uint64_t server_uid = 0;
    uint32_t project_id = 0;  // 1-based into the client's projects; 0: none
    uint32_t branch_id = 0;   // within that project; 0: none
    int64_t default_ws_cl_id = 0;
    uint32_t current_cl_id = 0;  // the committed changelist the files are at; 0: none
    std::vector<uint32_t> committed_cl_ids;  // changelists held on top of `current_cl_id`, in the order taken

    // ---- memory only
    Kez_Workspace_Assets assets;
    bool auto_sync = true;  // synchronise server metadata after logging in
    Process server_process;  // the built-in server, when the workspace runs one
    Kez_Client *owner = nullptr;  // holds host, port, e-mail and token of the control file
    std::string path;          // absolute root, "/" as separator, ending in "/"
    std::string project_path;  // path + ".kez/<project id>/" while project_id is not 0, else empty
    std::string branch_path;   // project_path + "<branch id>/" while both ids are not 0, else empty
    std::string temp_path;     // branch_path + "temp/" while both ids are not 0, else empty
    Kez_Workspace_File_Db ws_file_db;
    std::vector<Kez_Workspace_Changelist> ws_changelists;
    Kez_Conflict_Db conflict_db;  // of the current branch (conflict.db of `branch_path`)
    Kez_Merge_Db merge_db;        // of the current branch (merge.db of `branch_path`)
    void *ui = nullptr;           // view state of a graphical client; none in this program
    // Events about workspace changelists: (workspace changelist id, shelf changelist id). Nothing listens in this
    // program; the first is never raised.
    Kez_Event_Two on_ws_changelist_upgraded;
    Kez_Event_Two on_ws_changelist_commit_success;
    Kez_Event_Two on_ws_changelist_commit_fail;
    Kez_Event_Two on_ws_changelist_shelve_success;
};
DV_RECORD(Kez_Workspace, DV_MEMBER(version, "dv"), DV_MEMBER(log_level, "dv"), DV_MEMBER(get_type, "dv"),
          DV_MEMBER(server_uid, "dv"), DV_MEMBER(project_id, "dv"), DV_MEMBER(branch_id, "dv"),
          DV_MEMBER(default_ws_cl_id, "dv"), DV_MEMBER(current_cl_id, "dv"), DV_MEMBER(committed_cl_ids, "dv,csv"),
          DV_MEMBER(assets), DV_MEMBER(auto_sync), DV_MEMBER(server_process), DV_MEMBER(owner), DV_MEMBER(path),
          DV_MEMBER(project_path), DV_MEMBER(branch_path), DV_MEMBER(temp_path), DV_MEMBER(ws_file_db),
          DV_MEMBER(ws_changelists), DV_MEMBER(conflict_db), DV_MEMBER(merge_db), DV_MEMBER(ui),
          DV_MEMBER(on_ws_changelist_upgraded), DV_MEMBER(on_ws_changelist_commit_success),
          DV_MEMBER(on_ws_changelist_commit_fail), DV_MEMBER(on_ws_changelist_shelve_success));

struct Kez_Workspace_Changelist_Save {
    int32_t id = 0;
    Kez_Shelf_Id shelf_id;  // cl_id 0: never shelved
    std::string comment;
    std::vector<std::string> file_paths;
    bool is_open = false;

    friend bool operator==(const Kez_Workspace_Changelist_Save &, const Kez_Workspace_Changelist_Save &) = default;
};
DV_RECORD(Kez_Workspace_Changelist_Save, DV_MEMBER(id, "dv"), DV_MEMBER(shelf_id, "dv"), DV_MEMBER(comment, "dv"),
          DV_MEMBER(file_paths, "dv"), DV_MEMBER(is_open, "dv"));

// ---- the control file -----------------------------------------------------------------------------------------------

// True when `folder_path` (ending in "/") holds `.kez/workspace.cfg`; nothing is read.
bool kez_is_workspace(std::string_view folder_path);

struct Kez_Workspace_Load_Result {
    bool loaded = false;
    bool upgraded_data_version = false;  // the control file had data version 8 and was brought to 9
};

// Reads `.kez/workspace.cfg` of `workspace.path` (host, port, e-mail and token into the owner, the stored members
// into the record) and prepares the record: the data-version gates (above 9 or below 8 refused, 8 upgraded and its
// `.kez/firewall.db` deleted), the program-version gate (which sets the process's upgrade flags when the stored
// version is older), the derived paths, the file table with 262,144 slots, `.kez_ignore`, `.kez_locks` and
// `.kez_config`, and with a branch its conflict and merge stores. A missing file makes a new workspace. The record is
// saved when it changed (new, upgraded, other program version); the save's outcome does not change the result. An
// existing `.kez/` and control file of the user's are narrowed to their owner first. Not loaded: an unreadable or
// undecodable file, a refused data version, and in the graphical mode a bot workspace; nothing on disk changes then
// (but a data-version-8 workspace has lost its firewall.db). Needs `owner`.
Kez_Workspace_Load_Result kez_workspace_load(Kez_Workspace &workspace);

// Writes `.kez/workspace.cfg` from the record and its owner, creating `.kez/` (0700) when missing; the file and its
// temporary file are created 0600, through the context's journal transaction when one is open. False when `.kez/`
// cannot be made (ERROR "Failed to create directory %") or the write fails (reported by the writer).
bool kez_workspace_save(const Kez_Workspace &workspace);

// `path` relative to the workspace root: the rest of `path` (a view into it) when it begins with the root, the 26
// ASCII letters compared without regard to case and every other byte exactly; otherwise `path` itself.
std::string_view kez_workspace_get_relative_path_from_path_talloc(const Kez_Workspace &workspace,
                                                                  std::string_view path);

// A folder path in normal form: every "\" becomes "/", and a "/" is appended when the last byte is not one; an empty
// path stays empty.
std::string kez_get_normalized_directory_path_talloc(std::string_view path);

// ---- ignore and lock patterns ---------------------------------------------------------------------------------------
//
// `.kez_ignore` and `.kez_locks` at the workspace root hold one pattern line each (Kez_Workspace_Patterns.h); their
// parsed entries live in the file table (`ignore_entries`, `lock_entries`, in file order). Both files are read only
// when they are regular files of at most 16 MiB. Verdicts and lock tests take key-form paths and allocate nothing.

// The ignore verdict of a path.
enum class Kez_Ignore : uint8_t {
    NOT_IGNORED = 0,
    IGNORED_BUT_CHILD_MAY_NOT_BE = 1,  // an ignored folder below which an exception may bring something back
    IGNORED = 2,
};
std::string_view format_enum_name(Kez_Ignore ignore);

// The verdict for a key-form path: the root is never ignored; paths in `.kez/` and `.kez_server/` always are; then
// the entries in file order, exceptions skipped while the path is not ignored and plain entries while it is. A plain
// entry matching exactly (a pattern without "*") decides IGNORED at once; one that matches ignores the path; an
// exception that matches brings it back, one that may match below the folder keeps a child eligible.
Kez_Ignore kez_workspace_get_ignore_relative_path_norm(const Kez_Workspace &workspace,
                                                       std::string_view relative_path_norm);
// The same for a relative path in any letter case.
Kez_Ignore kez_workspace_get_ignore_relative_path(const Kez_Workspace &workspace, std::string_view relative_path);
// The same for a path under the workspace root: the root's length is cut from its front (a shorter path is a failed
// assertion and is judged as the root).
Kez_Ignore kez_workspace_get_ignore_full_path(const Kez_Workspace &workspace, std::string_view full_path);

// Whether the lock entries ask for a lock on a file (key-form path, not empty: a failed assertion otherwise). An entry
// applies when each of its parts holds for the whole path on its own; plain entries set the need, exceptions clear
// it, each considered only while it could change the answer.
bool kez_ws_file_db_requires_lock(const Kez_Workspace &workspace, std::string_view relative_path_norm);

// Rereads `.kez_ignore`. An unchanged list (same entries, comments and blanks aside) keeps the very same entries. An
// existing file that cannot be read keeps the entries, logs WARN "Ignore file exists, but we weren't able to reload
// it. Will retry in a bit..." and returns false; an absent file empties the list.
bool kez_workspace_load_ignore(Kez_Workspace &workspace);

// Rereads `.kez_locks` when its size or modification time differs from `locks_file_info`; an absent file empties the
// list and zeroes the information. A file that cannot be read leaves the list empty with ERROR "Failed to load %, the
// file exists but couldn't be opened" and keeps the old information, so the next call tries again.
void kez_ws_file_db_load_locks(Kez_Workspace &workspace);

// Empties the lock entries.
void clear_lock_entries(Kez_Workspace_File_Db &ws_file_db);

// Appends "\n<line>" to `.kez_ignore` (creating it 0644 with the short header when absent or empty) and its entry to
// the ignore list; then cancels a reconcile in progress and asks the owner for a full reconcile. An empty line does
// nothing; a file that cannot be opened changes nothing (DEBUG "Couldn't add '%' ignore entry, failed to open '%'
// file").
void kez_ws_file_db_add_ignore(Kez_Workspace &workspace, std::string_view ignore_entry_str);

// The default `.kez_ignore` (2,643 bytes), written unless ignore entries are loaded (WARN "Cannot create %. There's
// already an existing one with ignore entries."); the root-path form always writes, replacing what was there (ERROR
// "Failed to create %, please make sure you have space and permissions to write this file." when it cannot).
void kez_workspace_create_default_ignore(const Kez_Workspace &workspace);
void kez_workspace_create_default_ignore(std::string_view workspace_path);
// The default `.kez_locks` (999 bytes), written unless lock entries are loaded (WARN "Cannot create %: There's
// already an existing one with lock entries."); the root-path form always writes, and reports no failure.
void kez_workspace_create_default_locks(const Kez_Workspace &workspace);
void kez_workspace_create_default_locks(std::string_view workspace_path);

// The texts of the default files, and the short header that an appended line gets in a new file.
extern const std::string_view KEZ_DEFAULT_IGNORE_TEXT;
extern const std::string_view KEZ_DEFAULT_IGNORE_SHORT_HEADER;
extern const std::string_view KEZ_DEFAULT_LOCKS_TEXT;

// ---- paths and the file table ---------------------------------------------------------------------------------------

// The workspace root followed directly by `sub_path`.
std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path);

// The entry at a relative path (any letter case), or null; the empty path gives the root (null while there is none).
Kez_Workspace_File *kez_workspace_get_with_relative_path(Kez_Workspace &workspace, std::string_view relative_path);
// The same for a path already in key form (utf8_to_lower_unique); the empty path finds nothing.
Kez_Workspace_File *kez_workspace_get_with_relative_path_norm(Kez_Workspace &workspace,
                                                              std::string_view relative_path_norm);

// The path of a file's temporary local copy in the temp folder (`temp_path_override` when not empty, else the
// workspace's `temp_path`): "<folder><base>_[local][<asset id>].<extension>", "local_merge" in place of "local" for
// a copy made for a merge, and without ".<extension>" for a name without a '.'. The extension is the text after the
// name's last '.', the base the text before it. A file without asset id or name is a failed assertion (the path is
// built from what there is).
std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override = {});
