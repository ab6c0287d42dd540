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
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Asset.h"
#include "Kez_Branch.h"
#include "Kez_Changelist.h"
#include "Kez_Conflict.h"
#include "Kez_Event.h"
#include "Kez_External_Apps.h"
#include "Kez_Merge.h"
#include "Kez_Workspace_File.h"
#include "OS_Extras/Process.h"
#include "Runtime/Log.h"

struct Kez_Client;
struct Kez_Asset;
struct Kez_Asset_Db;
struct String_Builder;

enum class Kez_Get_Type : uint8_t { GET_LATEST = 0, GET_STABLE = 1 };
DV_ENUM(Kez_Get_Type, GET_LATEST, GET_STABLE);
// The label of each kind of get ("Get Latest", "Get Stable") and its one-line explanation.
std::string_view kez_get_type_name(Kez_Get_Type get_type);
std::string_view kez_get_type_tooltip(Kez_Get_Type get_type);

// Which revision of each asset the workspace holds (rebuilt after every start, never stored).
struct Kez_Workspace_Assets {
    uint32_t built_with_current_cl_id = 0;           // `current_cl_id` when last brought up to date; 0: never built
    std::vector<uint32_t> built_with_committed_cl_ids;  // `committed_cl_ids` at that time
    std::vector<uint32_t> asset_cl_ids;  // index asset id - 1: the changelist of the revision held; 0: none held
};

// The files a GET_CL wrote or deleted before it failed on another one (file `got.db` of the branch folder, an array of
// these 8-byte records): the workspace holds changelist `cl_id`'s revision of each such asset, so that they are the
// get's and never the user's changes. Emptied when the workspace moves to a changelist.
struct Kez_Workspace_Got_Asset {
    uint32_t asset_id = 0;
    uint32_t cl_id = 0;
    friend bool operator==(const Kez_Workspace_Got_Asset &, const Kez_Workspace_Got_Asset &) = default;
};
DV_RECORD(Kez_Workspace_Got_Asset, DV_MEMBER(asset_id, "dv"), DV_MEMBER(cl_id, "dv"));

// The assets a changelist's shelf changes that are not among its files (ascending ids).
struct Kez_Workspace_Changelist_Ui_Shelf_Cache {
    std::vector<uint32_t> missing_asset_ids;
};

struct Kez_Workspace_Changelist_Ui {
    bool is_open = true;  // expanded in a view
    std::unique_ptr<Kez_Workspace_Changelist_Ui_Shelf_Cache> shelf_cache;  // none until built
};

enum class Kez_Workspace_Changelist_State : int64_t { NONE = 0, SHELVING = 1, COMMITTING = 2 };

// The default changelist as a commit of it found it: its shelf link and comment.
struct Kez_Workspace_Changelist_Before_Commit {
    bool is_held = false;
    Kez_Shelf_Id shelf_id;
    std::string comment;
};

// A workspace changelist: the user's local grouping of changed files before they are shelved or committed.
struct Kez_Workspace_Changelist {
    int32_t id = 0;         // from 1, unique within the workspace
    Kez_Shelf_Id shelf_id;  // cl_id 0: never shelved
    std::string comment;
    std::vector<Flat_Array_Locator> files;  // handles into the file table, in list order
    Kez_Workspace_Changelist_State state = Kez_Workspace_Changelist_State::NONE;
    Kez_Workspace_Changelist_Ui ui;
    // Memory only: a commit shelved this changelist since COMMIT was last sent for it. A second shelve by the same
    // commit asks for the shelf instead, so that a local copy behind the server cannot make it shelve without end.
    bool is_shelved_for_commit = false;
    // Memory only: the default changelist as the commit under way found it. A commit that does not land puts its shelf
    // link and comment back, so that the changes made next are not named after the refused commit.
    Kez_Workspace_Changelist_Before_Commit before_commit;
};

// The view state of one workspace in a graphical client (Kez_Workspace_Ui.cpp): which files are selected, the file
// under the pointer and the revision shown for it, the file to scroll to. A file is SELECTED (its transient ui flag)
// exactly when its handle is in `selected_ws_files`; a file that is not selected has `ui_cl_id` 0. Handles may go
// stale when files go away: every use checks them.
struct Kez_Workspace_Ui {
    std::string workspace_path;  // the workspace path shown, at most 1,023 bytes (its buffer is kept once made)
    Flat_Array_Locator hovered_ws_file;
    std::vector<Flat_Array_Locator> selected_ws_files;  // in selection order, except after removals
    Kez_Shelf_Id hovered_ws_file_shelf_id;              // the revision shown for the hovered file; {0, 0} for none
    bool hovered_ws_file_is_history = false;            // shown from history, not from a workspace changelist
    Kez_Workspace_File hovered_ws_file_not_available_locally;  // a hovered file that is not in the workspace
    Kez_Workspace_Changelist *hovered_ws_cl = nullptr;
    uint32_t hovered_cl_id = 0;
    Flat_Array_Locator scroll_to_ws_file;  // index -1 for none
    Kez_Shelf_Id history_selected_shelf_id;
    bool wants_open_ws_cl_context_menu = false;
    bool wants_open_ws_file_context_menu = false;
    bool wants_open_ws_context_menu = false;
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
    std::vector<Kez_Workspace_Got_Asset> got_assets;  // of got.db, sorted by asset id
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
    // What the branch folder's ws_changelists.db is known to hold (read, or written outside a journal transaction),
    // with the folder: storing the same list there again writes nothing. One client at a time holds a workspace.
    std::string ws_cls_on_disk_folder;
    std::vector<Kez_Workspace_Changelist_Save> ws_cls_on_disk;
    Kez_Conflict_Db conflict_db;  // of the current branch (conflict.db of `branch_path`)
    Kez_Merge_Db merge_db;        // of the current branch (merge.db of `branch_path`)
    std::unique_ptr<Kez_Workspace_Ui> ui;  // view state of a graphical client; none in kez-cli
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
          DV_MEMBER(got_assets), DV_MEMBER(assets), DV_MEMBER(auto_sync), DV_MEMBER(server_process), DV_MEMBER(owner),
          DV_MEMBER(path),
          DV_MEMBER(project_path), DV_MEMBER(branch_path), DV_MEMBER(temp_path), DV_MEMBER(ws_file_db),
          DV_MEMBER(ws_changelists), DV_MEMBER(conflict_db), DV_MEMBER(merge_db), DV_MEMBER(ui),
          DV_MEMBER(on_ws_changelist_upgraded), DV_MEMBER(on_ws_changelist_commit_success),
          DV_MEMBER(on_ws_changelist_commit_fail), DV_MEMBER(on_ws_changelist_shelve_success));

// ---- the control file -----------------------------------------------------------------------------------------------

// True when `folder_path` (ending in "/") holds `.kez/workspace.cfg`; nothing is read.
bool kez_is_workspace(std::string_view folder_path);
// The control file's name in the metadata folder, and the workspace's metadata folder `.kez/` followed by `name`.
inline constexpr std::string_view KEZ_WORKSPACE_CONTROL_FILE_NAME = "workspace.cfg";
std::string kez_workspace_metadata_path(const Kez_Workspace &workspace, std::string_view name);

struct Kez_Workspace_Load_Result {
    bool loaded = false;
    bool upgraded_data_version = false;  // the control file had data version 8 and was brought to 9
};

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
// The same over some of the entries only (in file order), for walks: those kez_ignore_entries_below kept for a folder
// give every path below it the verdict all the entries give.
Kez_Ignore kez_ignore_verdict(std::span<const Kez_Path_Match_Entry *const> entries, std::string_view relative_path_norm);
// Appends to `below` the entries (of `entries`, in order) that can have a say on a path below the folder
// `folder_norm` (key form, ending in "/"): all but those anchored at the root by a fixed start that neither begins
// with the folder nor begins it.
void kez_ignore_entries_below(std::span<const Kez_Path_Match_Entry *const> entries, std::string_view folder_norm,
                              std::pmr::vector<const Kez_Path_Match_Entry *> &below);
// Appends to `for_files` those of a folder's `entries_below` that can have a say on a file right in it: a lone
// "*<text>/" that the folder's path does not hold cannot hold for its files.
void kez_ignore_entries_for_files(std::span<const Kez_Path_Match_Entry *const> entries_below,
                                  std::string_view folder_norm,
                                  std::pmr::vector<const Kez_Path_Match_Entry *> &for_files);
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
// the ignore list; true when both took it. An empty line does nothing; a file that cannot be opened changes nothing
// (DEBUG "Couldn't add '%' ignore entry, failed to open '%' file"). The client's kez_ws_file_db_add_ignore then
// reconciles.
bool kez_workspace_append_ignore(Kez_Workspace &workspace, std::string_view ignore_entry_str);

// The default `.kez_ignore` (2,643 bytes), written unless ignore entries are loaded (WARN "Cannot create %. There's
// already an existing one with ignore entries."); the root-path form always writes, replacing what was there (ERROR
// "Failed to create %, please make sure you have space and permissions to write this file." when it cannot).
void kez_workspace_create_default_ignore(const Kez_Workspace &workspace);
void kez_workspace_create_default_ignore(std::string_view workspace_path);
// The default `.kez_locks` (999 bytes), written unless lock entries are loaded (WARN "Cannot create %: There's
// already an existing one with lock entries."); the root-path form always writes, and reports no failure.
void kez_workspace_create_default_locks(const Kez_Workspace &workspace);
void kez_workspace_create_default_locks(std::string_view workspace_path);
// Reads `.kez_config` of the workspace root into the file table's `content_flags`, unless its size and modification
// time are those of the last load (then nothing changes). No file: no flags, true. A file that cannot be read: ERROR
// "Failed to load .kez_config, even though the file exists", no flags, false (the next load tries again). A parse
// error: ERROR "Error loading content flags on line %: %", false, the flags accepted before it kept (and the file is
// not parsed again until it changes).
bool kez_workspace_load_config(Kez_Workspace &workspace);
// Writes the default `.kez_config` (61 lines, one flag "code") at the workspace root when there is none; false when a
// file is already there or the write failed (ERROR).
bool kez_workspace_create_default_config(const Kez_Workspace &workspace);

// The texts of the default files, and the short header that an appended line gets in a new file.
extern const std::string_view KEZ_DEFAULT_IGNORE_TEXT;
extern const std::string_view KEZ_DEFAULT_IGNORE_SHORT_HEADER;
extern const std::string_view KEZ_DEFAULT_LOCKS_TEXT;

// ---- paths and the file table ---------------------------------------------------------------------------------------

// The workspace root followed directly by `sub_path`.
std::string kez_workspace_get_path_talloc(const Kez_Workspace &workspace, std::string_view sub_path);

// Opens a workspace file with the first open-with entry of the preferences that applies (Kez_External_Apps.h): its
// full path under the workspace root, its content kind as last examined.
bool kez_launch_open_default(const Kez_App_Preferences &prefs, const Kez_Workspace &workspace,
                             const Kez_Workspace_File &ws_file);
// Sets `project_path`, `branch_path` and `temp_path` from `path` and the two ids (empty for an id of 0).
void kez_workspace_build_derived_paths(Kez_Workspace &workspace);

// ---- workspace changelists ------------------------------------------------------------------------------------------
//
// `ws_changelists.db` in the branch folder: text, data version 9, root "ws_cls", one Kez_Workspace_Changelist_Save per
// changelist in list order; a file path is the file's key form, preceded by "!" for a never-committed file (no asset
// id) flagged MANUAL no-commit (tracked files keep their flags in ws_files.db). Invariants: a file's `ws_cl_id` names
// the changelist whose `files` hold its handle, or is 0; a handle is held by at most one changelist; changelists keep
// their creation order.

// Whether a person (`by_user`) or the program may remove the changelist.
bool kez_workspace_can_destroy_ws_cl(const Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl,
                                     bool by_user);
// The changelist with id `id`, or null.
Kez_Workspace_Changelist *kez_workspace_get_changelist(Kez_Workspace &workspace, int64_t id);
// The first changelist shelved as changelist `cl_id`.
Kez_Workspace_Changelist *kez_workspace_get_changelist_with_cl_id(Kez_Workspace &workspace, uint32_t cl_id);
// Takes the file out of its changelist (order of the rest kept); its `ws_cl_id` becomes 0.
void kez_workspace_remove_file_from_changelist(Kez_Workspace &workspace, Kez_Workspace_File &ws_file);
// Removes the file's handle from the changelist it names, keeping the order of the rest; `ws_cl_id` is left alone.
void kez_workspace_take_out_of_changelist(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file);
// Orders files by `relative_path` (stored case), bytes compared unsigned, a prefix first.
void kez_order_ws_files(std::span<Kez_Workspace_File *> ws_files);
// Shelf 0:0, state NONE, no comment, no files, no shelf cache; `ui.is_open` kept.
void kez_ws_cl_reset(Kez_Workspace_Changelist &ws_cl);

struct Kez_Ws_Cl_Comment_Line {
    std::string text;
    bool cut = false;  // the comment goes on after this line
};
// The first line of the comment holding anything but line feeds, or "<Changes>" ("<Changes N>" for changelist N > 1);
// with `append_shelf_id` and a shelf, the shelf id and a space before it.
Kez_Ws_Cl_Comment_Line kez_ws_cl_get_comment_one_line_talloc(const Kez_Workspace_Changelist &ws_cl,
                                                            bool append_shelf_id);

// The no-commit text of the preferences ("#nocommit" by default) in a changelist's comment.
Kez_No_Commit kez_ws_cl_get_no_commit(const Kez_Workspace_Changelist &ws_cl);
void kez_ws_cl_set_no_commit(Kez_Workspace_Changelist &ws_cl);
void kez_ws_cl_clear_no_commit(Kez_Workspace_Changelist &ws_cl);

// ---- selection and view state (Kez_Workspace_Ui.cpp) ----------------------------------------------------------------
//
// The file table calls kez_workspace_select whenever it makes or drops an entry, so that a selection follows the files
// in every mode; without view state (`ui` none, as in kez-cli) only the file's flag and `ui_cl_id` are kept. The other
// setters serve a graphical client and do nothing without view state.

enum class Kez_Selection_Mode : uint8_t { SELECT_ONE = 0, SELECT = 1, DESELECT = 2, TOGGLE = 3 };
// SELECT_ONE: the selection is cleared (stale handles skipped), then the file, when given, is selected. SELECT: the
// file gets SELECTED (and its handle appended to the list) unless it has it, and `ui_cl_id` becomes `cl_id`. DESELECT:
// a selected file loses SELECTED, gets `ui_cl_id` 0, and its first list entry is replaced by the last one. TOGGLE:
// DESELECT for a selected file, else SELECT. A missing file makes any mode SELECT_ONE.
void kez_workspace_select(Kez_Workspace &workspace, Kez_Workspace_File *ws_file, Kez_Selection_Mode mode,
                          uint32_t cl_id);
// Clears the selection, then selects the files of the workspace changelist still in the table, in its order.
void kez_workspace_select_files(Kez_Workspace &workspace, const Kez_Workspace_Changelist &ws_cl);
// Selects, with the folder's `ui_cl_id`, each child of the folder (and below it) whose `ws_cl_id` equals
// `with_ws_cl_id` (any for a negative one) and that is not deleted unless `include_deleted`. Nothing for a file.
void kez_workspace_select_children(Kez_Workspace &workspace, const Kez_Workspace_File &ws_file, int64_t with_ws_cl_id,
                                   bool include_deleted);
// The path shown: at most 1,023 bytes of `path`.
void kez_workspace_ui_set_path(Kez_Workspace &workspace, std::string_view path);
// Opens every folder above the file (up to the first stale parent) and makes it the file to scroll to; none clears it.
void kez_workspace_ui_set_scroll_to(Kez_Workspace &workspace, const Kez_Workspace_File *ws_file);
// Sets or clears a folder's OPEN flag; with `recursive` also of its leading sub-folders, the walk of each folder
// ending at its first child that is a file. Nothing for a file.
void kez_workspace_file_ui_open(Kez_Workspace &workspace, Kez_Workspace_File &ws_file, bool open, bool recursive);

// ---- the list of known workspaces (Kez_Workspaces.cpp) --------------------------------------------------------------
//
// `workspaces.db` in the per-user application folder: the text header "dv = 9", then one workspace folder per line
// (each ending in "\n"; "\r\n" read too), in list order. Only the graphical client keeps this list.

// Writes the list whole (through the context's journal when one is active); whether the write succeeded.
bool kez_workspaces_save(std::span<const std::string> local_folders);
// Appends the listed folders that are still workspaces, each in normal form and once. The list ends at the first
// empty line. The file is written back when a line was not in normal form or named a folder twice, or when its data
// version was not 9; a folder that is no longer a workspace is only left out. A missing or unreadable file adds
// nothing.
void kez_workspaces_load(std::vector<std::string> &local_folders);

// ---- temporary copies and printing ----------------------------------------------------------------------------------
//
// Copies of a file's revisions for diffs and merges live in the temp folder (`temp_path`, or the override folder when
// it is not empty), one name per asset revision:
//   server revision  "<base>_[base|remote][<cl id>_<revision>][<asset id>].<extension>"
//   local copy       "<base>_[local|local_merge][<asset id>].<extension>"
//   empty side       "empty"
// The extension is the text after the name's last '.', the base the text before it; a name without '.' has neither
// the '.' nor the extension. A name that is not one plain file name (a "/", ".", "..", control bytes) gives an empty
// path (failed assertion), as does a missing asset id or name.

std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override = {});
// The asset's name valid at the shelf's changelist (the last name for changelist 0).
std::string kez_workspace_get_temp_remote_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                      Kez_Shelf_Id shelf_id, bool is_base,
                                                      std::string_view temp_path_override = {});
std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Workspace_File &ws_file,
                                                     bool for_merge, std::string_view temp_path_override = {});
// The asset's name valid at the workspace's current changelist (the last name for 0).
std::string kez_workspace_get_temp_local_path_talloc(const Kez_Workspace &workspace, const Kez_Asset &asset,
                                                     bool for_merge, std::string_view temp_path_override = {});
// Creates (or truncates) `temp_path` + "empty"; its path, or empty when it cannot be opened.
std::string kez_workspace_create_temp_empty_file(const Kez_Workspace &workspace);

// kez_project_print_cl (Kez_Changelist.h) for a workspace's reader: the path of a change is the workspace file's own
// when `workspace` has it (null: no workspace).
bool kez_project_print_cl(Kez_Project &project, Kez_Branch &branch, Kez_Workspace *workspace, Kez_Shelf_Id shelf_id,
                          bool utc_time, Kez_User_Db &user_db, String_Builder &sb);

// ---- following a branch (Kez_Workspace_Assets.cpp) -----------------------------------------------------------------
//
// The asset table (`assets`) says which changelist's revision of each asset the workspace holds: the revisions of its
// current changelist, then those of its committed changelists in the order taken. It is brought forward or back
// along the branch's chain of committed changelists (`prev_committed_cl_id`) and built in full otherwise.

// Below `ws_file` (not itself): asset ids the asset database does not hold become 0, and every status and lock flag
// is cleared.
void clear_ws_file_data(Kez_Workspace_File &ws_file, Kez_Asset_Db &asset_db, Kez_Workspace &workspace);
// False exactly when the table was built for the current changelist and the same committed changelists in the same
// order.
bool kez_workspace_assets_needs_update(const Kez_Workspace &workspace);
// The revision of the newest of the workspace's committed changelists that made one, else the one for its current
// changelist.
Kez_Asset_Revision_Found kez_asset_get_revision_for_workspace(const Kez_Asset &asset, const Kez_Workspace &workspace);
bool kez_asset_has_latest_revision_in_workspace(const Kez_Asset &asset, const Kez_Workspace &workspace);
// Reads `got.db` of the branch folder into `got_assets` (sorted by asset id, one record each); a missing file is none
// (true), a damaged one is refused whole and names the file (false, none kept).
bool kez_workspace_load_got_assets(Kez_Workspace &workspace);
// Writes `got_assets` to `got.db` of the branch folder (an empty list over a file that holds some; nothing when there
// is neither).
bool kez_workspace_save_got_assets(const Kez_Workspace &workspace);
// Records that a failed get wrote changelist `cl_id`'s revision of these assets.
void kez_workspace_add_got_assets(Kez_Workspace &workspace, std::span<const uint32_t> asset_ids, uint32_t cl_id);
// Marks in `merged_cl_ids` the changelists of the workspace's history: its changelist, its committed changelists and
// what they merged, then, for each entry to check not marked yet, what the history reaches back to it.
void kez_project_build_merged_table(Kez_Project &project, const Kez_Workspace &workspace,
                                    std::unordered_map<uint32_t, bool> &merged_cl_ids,
                                    std::span<Kez_Changelist_Entry *const> entries_to_check);
