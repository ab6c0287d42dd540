// The file journal: makes a named group of storage-file writes take effect together.
//
// A writer never replaces a storage file in place while a journal is active: it writes the new contents to a
// temporary file beside the destination ("%_%.temp": destination, an underscore, the journal's counter) and records a
// move in the innermost open transaction. Committing a transaction saves its moves to the journal, renames each
// temporary file over its destination, and saves again without them; a start-up that finds saved moves performs them
// before anything else (`journal_load`). Transactions that are still open are never saved, so a stop at any instant
// leaves every group wholly old or, after the next start-up, wholly new, nested ones included. Aborting deletes the
// temporary files and leaves every destination as it was.
//
// Files of a journal, with B = the folder path followed by "journal":
//   B.alpha, B.beta  the two masters: "dv = %\n" (data version), then the journal in the property text form under
//                    the root name "journal". Only the moves of the transaction being committed, and of committed
//                    ones whose moves failed, are stored (the records' declarations below say which members); a
//                    master with one transaction whose first move was superseded:
//                      journal
//                       transactions = 1
//                        file_moves = 2
//                         to = 0:
//                         from = 23:/srv/vcs/1/cl.db_1.temp
//                        -
//                         to = 16:/srv/vcs/1/cl.db
//                         from = 23:/srv/vcs/1/cl.db_2.temp
//                        -
//                       -
//                    Each save writes the master that is not current, so the last good save is never overwritten.
//   B.current        the pointer file: exactly "alpha" or "beta" (no line end), naming the master written last. It is
//                    replaced through B.current.temp and a rename, so it is never seen half-written.
//
// Durability: temporary files, masters and the pointer are forced to the storage device before a rename makes them
// current (the temporary files of a transaction together, in one batch, just before its commit's first save); a
// commit syncs the folders of its temporary files (and the parents of folders it made) before the save that names
// them, the journal's folder after the pointer switch, and each destination folder after its moves, before the save
// that forgets them. A committed transaction therefore survives a power loss as well as a stop of the process.
// Writes outside any transaction sync their file but not its folder: such a write may be lost to a power loss, never
// torn. A transaction holds the folders it writes in open (journal_folder_fd), so that its files are written, synced
// and moved without walking their paths again; a move whose destination is new needs no look at it either.
//
// One journal per server folder or workspace, owned by the server or client record; the context's `journal` points
// at the active one. Single-threaded; the on-disk protocol protects against a stop of the process, not against two
// processes sharing a folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Debug_Helper/Source_Location.h"
#include "Dv_Serialization/Dv_Record.h"

// Fixed names of the transactions, one per opener.
inline constexpr std::string_view JOURNAL_TRANSACTION_SERVER_INIT = "server-init";        // server start-up
inline constexpr std::string_view JOURNAL_TRANSACTION_WORKSPACE_INIT = "workspace-init";  // opening a workspace
inline constexpr std::string_view JOURNAL_TRANSACTION_CREATE_PROJECT = "create_project";
inline constexpr std::string_view JOURNAL_TRANSACTION_CREATE_BRANCH = "create_branch";
inline constexpr std::string_view JOURNAL_TRANSACTION_EDIT_PROJECT = "edit_project";
inline constexpr std::string_view JOURNAL_TRANSACTION_SET_BUILD_FLAG = "set-build-flag";
inline constexpr std::string_view JOURNAL_TRANSACTION_SET_STABLE_STATE = "set-stable-state";
inline constexpr std::string_view JOURNAL_TRANSACTION_ADMIN_LOG_SYNC = "admin_log_sync";  // client, admin-log sync
inline constexpr std::string_view JOURNAL_TRANSACTION_PROJECT_SYNC = "project_sync";      // client, a project sync's end
inline constexpr std::string_view JOURNAL_TRANSACTION_COMMIT = "commit";  // server, a changelist's commit
inline constexpr std::string_view JOURNAL_TRANSACTION_SYNC_COMMITTED_CL = "sync-committed-cl";  // client

// Which master holds the last successful save. The lower-case names are the file suffixes and the pointer's text.
enum class Journal_Master : uint8_t { NONE = 0, ALPHA = 1, BETA = 2 };

struct Journal_File_Move {
    std::string to;    // the destination; emptied when a later write to it supersedes this move (stored)
    std::string from;  // the temporary file holding the new contents (stored)
    // Run-time only, not stored: the size the temporary file was written with (-1 when unknown, as in a replay), and
    // the open folder of both files that the move is made in (one of its transaction's `folders`; -1: by path).
    int64_t size = -1;
    int folder_fd = -1;
};
DV_RECORD(Journal_File_Move, DV_MEMBER(to, "dv"), DV_MEMBER(from, "dv"));

// A move of another transaction that a write in this one superseded, kept so that aborting this one gives it back.
struct Journal_Superseded_Move {
    uint64_t transaction_serial;
    size_t move_index;
    std::string to;
};

struct Journal_Transaction {
    Source_Location location;  // where it was opened; not stored (a transaction read back has none: "", 0)
    std::string_view name;          // the opener's fixed name (a literal); empty for a write outside any transaction
    std::vector<Journal_File_Move> file_moves;  // the pending moves in the order of the writes; the only stored member

    // Run-time bookkeeping, not stored.
    uint64_t serial = 0;  // unique within the journal, names the transaction in Journal_Superseded_Move
    std::vector<Journal_Superseded_Move> superseded;
    // Committed, but a move could not be made: it stays listed (and in every save) so that the next start-up
    // replays it, and it takes no more writes.
    bool failed = false;
    // Open descriptors of temporary files not yet forced to the device (journal_write_unsynced); the commit forces
    // them all at once before its first save, an abort just closes them. Held by this process only: never stored.
    std::vector<int> unsynced_fds;
    bool unsynced_failed = false;  // forcing a batch of them failed: the commit fails
    // Open folders of its temporary files (journal_folder_fd), so that writing, syncing and renaming them walks no
    // path again; closed once its moves are made or it is aborted. Held by this process only: never stored.
    struct Folder {
        std::string path;
        int fd;
    };
    std::vector<Folder> folders;
};
DV_RECORD(Journal_Transaction, DV_MEMBER(location), DV_MEMBER(name), DV_MEMBER(file_moves, "dv"), DV_MEMBER(serial),
          DV_MEMBER(superseded), DV_MEMBER(failed));

// Called after a move changed the size of its destination, and after a save changed the size of a master or the
// pointer file: the file, new size minus old, the user data.
using Journal_On_File_Written = void (*)(std::string_view file_path, int64_t size_change, void *user_data);

struct Journal {
    uint32_t dv = 0;             // the current data version, written into the masters' header line
    std::string base_file_path;  // the folder path followed by "journal"
    int64_t temp_id = 0;         // counter of temporary names; increased before each use, so the first name has 1
    Journal_Master master = Journal_Master::NONE;
    // Outermost first, innermost last; committed transactions that failed stay listed (`failed`).
    std::vector<Journal_Transaction> transactions;
    Journal_On_File_Written on_file_written = nullptr;
    void *on_file_written_user_data = nullptr;
    uint64_t next_serial = 1;
    // Called after every step that made a write durable (a master saved, the pointer switched, a move made), whatever
    // the size change, with the same arguments as `on_file_written`: a seam for tests that stop the process between
    // two writes.
    Journal_On_File_Written on_write_step = nullptr;
    void *on_write_step_user_data = nullptr;
};
DV_RECORD(Journal, DV_MEMBER(dv), DV_MEMBER(base_file_path), DV_MEMBER(temp_id), DV_MEMBER(master),
          DV_MEMBER(transactions, "dv"), DV_MEMBER(on_file_written), DV_MEMBER(on_file_written_user_data),
          DV_MEMBER(next_serial), DV_MEMBER(on_write_step), DV_MEMBER(on_write_step_user_data));

struct Journal_Load_Result {
    bool success = false;
    uint32_t dv = 0;  // the data version of the master read; the current one when the folder has no journal yet
};

// Sets `dv` and `base_file_path` (folder path must end with '/'), reads the current master and replays its
// transactions, innermost first. A folder without a pointer file has no journal yet: success, nothing created.
// Fails (logged) on an unreadable or malformed pointer or master, a master of a newer data version, a master holding
// a move the journal cannot have made (not "%_%.temp" beside its destination with a number up to 2^62; not inside
// `folder_path` as written, that is starting with it and with no empty, "." or ".." component after it; or a
// temporary file that is not a plain file), or a replay whose moves cannot all be made; the journal files are then
// left as they are. Links below `folder_path` are followed like any path, so a project folder may be a link to
// another disk. The temporary-name counter continues after the numbers replayed.
Journal_Load_Result journal_load(Journal &journal, std::string_view folder_path, uint32_t current_dv);

// Writes every listed transaction into the master that is not current, then switches the pointer file to it.
// On failure (logged) `master` is unchanged unless the pointer was already switched.
bool journal_save(Journal &journal);

// Opens a transaction named `name` (one of the JOURNAL_TRANSACTION_ names); transactions nest, and writes go to the
// innermost open one.
void journal_push(Journal &journal, std::string_view name,
                  Source_Location location = Source_Location::current());

// Ends the innermost open transaction.
// Abort: deletes its temporary files and gives back the moves of outer transactions it superseded; always succeeds.
// Commit: saves its moves (with those of failed commits, never those of open transactions), performs them, forgets
// the transaction and saves again. If the first save fails the transaction is aborted; if a move cannot be made the
// transaction stays listed for the replay at the next start-up. Both fail.
// With no open transaction: logs an error and succeeds.
bool journal_pop(Journal &journal, bool abort);

// A transaction named `name` of `journal` (null: no journal, nothing is opened) for the object's life: aborted when
// the object ends before `end`. `end(written)` commits when every write succeeded and aborts otherwise; true when
// everything written took effect (without a journal: `written`).
class Journal_Scope {
public:
    Journal_Scope(Journal *journal, std::string_view name) : journal_(journal) {
        if (journal_) journal_push(*journal_, name);
    }
    ~Journal_Scope() {
        if (journal_ && open_) journal_pop(*journal_, /*abort=*/true);
    }
    Journal_Scope(const Journal_Scope &) = delete;
    Journal_Scope &operator=(const Journal_Scope &) = delete;

    bool end(bool written) {
        if (!open_) return false;
        open_ = false;
        if (!journal_) return written;
        return journal_pop(*journal_, /*abort=*/!written) && written;
    }

private:
    Journal *journal_;
    bool open_ = true;
};

// Increases `temp_id` and returns "%_%.temp" (destination, temp_id).
std::string journal_get_temp_path_tprint(Journal &journal, std::string_view destination);

// Records that `temp_path` (complete new contents) is to replace `destination`. Earlier moves to the same destination,
// in any listed transaction, are superseded. Inside an open transaction nothing touches the destination until the
// commit; with none open the rename happens at once and its result is returned (the journal is not saved).
bool journal_write(Journal &journal, std::string_view destination, std::string_view temp_path,
                   Source_Location location = Source_Location::current());

// Like journal_write for a temporary file written with durable_file::write_new_unsynced and still open as `temp_fd`,
// which the journal takes over (closed on every path). Inside an open transaction the file is forced to the device
// with the transaction's others at its commit (or with a batch of them once many are held); outside any, at once,
// before the rename. False (the move not recorded) when that forcing, or the write, failed.
// `temp_size` is the number of bytes written (-1: unknown); the move then needs no look at the temporary file.
bool journal_write_unsynced(Journal &journal, std::string_view destination, std::string_view temp_path, int temp_fd,
                            int64_t temp_size = -1, Source_Location location = Source_Location::current());

// The open folder `folder` (a temporary file's folder, ending with '/') of the innermost open transaction, opened at
// its first use and held until the transaction's end: write the temporary file relative to it
// (durable_file::write_new_unsynced_at) and the journal makes the move, and syncs the folder, through it too. With
// `create`, a missing folder is made first, with its missing parents, each through its parent's open folder (which
// the transaction then holds too, and syncs with the others before its commit's first save, so that the new folder's
// entry is as durable as the files in it). -1 when no transaction is open, the transaction holds as many folders as
// it may, or the folder cannot be opened (or made): then everything goes by path, as journal_write_unsynced always
// can.
int journal_folder_fd(Journal &journal, std::string_view folder, bool create = false);

// Performs the transaction's moves: superseded temporary files are deleted, a missing temporary file is taken as
// already moved (replay), every other one is renamed over its destination. Goes on after a failed move and returns
// false when any move failed.
bool journal_process(Journal &journal, Journal_Transaction &transaction);

// Releases the transaction's moves, first deleting their temporary files when asked.
void journal_transaction_free(Journal_Transaction &transaction, bool delete_temp_files);

// "(%, %:%)": the name ("n/a" when empty), the location's file path and line.
std::string journal_transaction_tprint(const Journal_Transaction &transaction);

// "%.%" (base path, "alpha" or "beta"); empty for NONE.
std::string journal_get_master_path_tprint(const Journal &journal, Journal_Master master);

// "%.current" (base path).
std::string journal_get_current_master_path_tprint(const Journal &journal);
