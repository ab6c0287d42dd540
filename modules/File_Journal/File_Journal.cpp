// The file journal (see File_Journal.h for the protocol and the files).
#include "File_Journal/File_Journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Dv_Serialization/Dv_Text.h"
#include "File_Journal/Durable_File.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using durable_file::Status;

// The root property of a master.
constexpr std::string_view JOURNAL_ROOT_NAME = "journal";

// The pointer file holds "alpha" or "beta"; this leaves room to report a damaged one in full.
constexpr int64_t JOURNAL_POINTER_READ_LIMIT = 4096;

// The largest temporary-file number a master may hold.
constexpr int64_t MAX_TEMP_NUMBER = int64_t{1} << 62;

// Descriptors a transaction holds open at most, its unsynced temporary files and its open folders together: once
// they are all taken the next temporary file first forces the unsynced ones as one batch, so that a large transaction
// stays within the process's descriptors.
constexpr size_t MAX_OPEN_DESCRIPTORS = 256;

// Open folders a transaction holds at most (journal_folder_fd), leaving the rest for unsynced files; writes to
// further folders go by path.
constexpr size_t MAX_OPEN_FOLDERS = 128;

std::string_view master_name(Journal_Master master) {
    switch (master) {
        case Journal_Master::ALPHA: return "alpha";
        case Journal_Master::BETA: return "beta";
        case Journal_Master::NONE: break;
    }
    return {};
}

// The index of the innermost transaction that still takes writes, or -1.
int64_t innermost_open(const Journal &journal) {
    for (size_t i = journal.transactions.size(); i-- > 0;)
        if (!journal.transactions[i].failed) return static_cast<int64_t>(i);
    return -1;
}

Journal_Transaction *find_by_serial(Journal &journal, uint64_t serial) {
    for (Journal_Transaction &t : journal.transactions)
        if (t.serial == serial) return &t;
    return nullptr;
}

void report_size_change(Journal &journal, std::string_view file_path, int64_t size_change) {
    if (journal.on_write_step) journal.on_write_step(file_path, size_change, journal.on_write_step_user_data);
    if (size_change != 0 && journal.on_file_written)
        journal.on_file_written(file_path, size_change, journal.on_file_written_user_data);
}

// Renames the move's temporary file over its destination through its open folder; its new and old sizes go to
// `new_size` and `old_size`. False, with nothing done, when that cannot be tried: the move is then made by path.
bool move_in_folder(const Journal_File_Move &move, int64_t &new_size, int64_t &old_size, bool &moved) {
    if (move.folder_fd < 0 || move.size < 0) return false;
    switch (durable_file::rename_at(move.folder_fd, durable_file::name_of(move.from), durable_file::name_of(move.to),
                                    old_size)) {
        case durable_file::Rename_At::MOVED:
            new_size = move.size;
            moved = true;
            return true;
        case durable_file::Rename_At::NO_SOURCE:
            new_size = -1;
            moved = false;
            return true;
        case durable_file::Rename_At::UNSUPPORTED: return false;
        case durable_file::Rename_At::FAILED:
            new_size = move.size;
            moved = false;
            return true;
    }
    return false;
}

// Moves, deletions of superseded temporary files and, when `sync_folders`, the sync of every destination folder, so
// that the renames are on the device before a save forgets them. A move written in this run through an open folder
// is made through it, without a look at its temporary file (its size is known) or, when the destination is new, at
// its destination.
bool process_moves(Journal &journal, Journal_Transaction &transaction, bool sync_folders) {
    std::string print = journal_transaction_tprint(transaction);
    kez_log(Kez_Log_Level::DEBUG, "Journal Processing %", print);
    bool success = true;
    std::vector<std::string_view> folders;
    std::vector<int> folder_fds;
    for (const Journal_File_Move &move : transaction.file_moves) {
        if (move.to.empty()) {
            kez_log(Kez_Log_Level::DEBUG,
                    "Journal transaction % already handled moving % by another transaction, deleting it", print,
                    move.from);
            durable_file::remove(move.from);
            continue;
        }
        int64_t new_size = 0;
        int64_t old_size = 0;
        bool moved = false;
        if (!move_in_folder(move, new_size, old_size, moved)) {
            new_size = durable_file::size_or_none(move.from);
            if (new_size >= 0) {
                old_size = durable_file::size_or_zero(move.to);
                // Renaming over the destination replaces it atomically; deleting it first would lose it when the
                // rename then failed.
                moved = durable_file::rename_over(move.from, move.to);
            }
        }
        if (new_size < 0) {
            kez_log(Kez_Log_Level::DEBUG,
                    "Journal transaction % % doesn't exist, assuming it has been successfully moved", print, move.from);
            continue;
        }
        if (!moved) {
            assert_and_break(false);
            kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to move % to %", print, move.from, move.to);
            success = false;
            continue;
        }
        if (move.folder_fd >= 0) {
            if (std::find(folder_fds.begin(), folder_fds.end(), move.folder_fd) == folder_fds.end())
                folder_fds.push_back(move.folder_fd);
        } else {
            std::string_view folder = durable_file::folder_of(move.to);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
        }
        report_size_change(journal, move.to, new_size - old_size);
    }
    if (sync_folders) {
        for (int fd : folder_fds) {
            if (::fsync(fd) != 0) {
                assert_and_break(false);
                kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to sync a folder of its moves", print);
                success = false;
            }
        }
        for (std::string_view folder : folders) {
            if (!durable_file::sync_folder(folder)) {
                assert_and_break(false);
                kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to sync folder %", print, folder);
                success = false;
            }
        }
    }
    return success;
}

// Closes the transaction's open folders; its moves go by path from here on.
void close_folders(Journal_Transaction &transaction) {
    for (Journal_Transaction::Folder &folder : transaction.folders) ::close(folder.fd);
    transaction.folders.clear();
    for (Journal_File_Move &move : transaction.file_moves) move.folder_fd = -1;
}

// A write to these destinations is now done, so moves of other transactions superseded by earlier writes to them
// must stay superseded even if the transaction holding that record is aborted.
void forget_superseded_records(Journal &journal, const Journal_Transaction &done) {
    for (Journal_Transaction &t : journal.transactions) {
        if (&t == &done) continue;
        std::erase_if(t.superseded, [&](const Journal_Superseded_Move &record) {
            return std::any_of(done.file_moves.begin(), done.file_moves.end(),
                               [&](const Journal_File_Move &move) { return !move.to.empty() && move.to == record.to; });
        });
    }
}

// Removes the transaction at `index` without moving anything: gives back the moves it superseded and deletes its
// temporary files.
void abort_at(Journal &journal, size_t index) {
    Journal_Transaction transaction = std::move(journal.transactions[index]);
    journal.transactions.erase(journal.transactions.begin() + static_cast<std::ptrdiff_t>(index));
    for (auto record = transaction.superseded.rbegin(); record != transaction.superseded.rend(); ++record) {
        Journal_Transaction *owner = find_by_serial(journal, record->transaction_serial);
        if (owner && record->move_index < owner->file_moves.size() &&
            owner->file_moves[record->move_index].to.empty())
            owner->file_moves[record->move_index].to = std::move(record->to);
    }
    kez_log(Kez_Log_Level::DEBUG, "Journal pop % (#%, aborted)", journal_transaction_tprint(transaction),
            journal.transactions.size());
    journal_transaction_free(transaction, true);
}

// What a save reports when writing one of its files stops, by the step that failed; each names one path.
struct Save_File_Texts {
    std::string_view open_failed;
    std::string_view write_failed;
    std::string_view flush_failed;
};

// Writes one file of a save (a master or the pointer's temporary file); a failure is reported, after a failed
// assertion, with the text of its step and `reported_path`.
bool write_save_file(std::string_view path, std::string_view bytes, std::string_view reported_path,
                     const Save_File_Texts &texts) {
    std::string_view text;
    switch (durable_file::write_new(path, bytes, KEZ_FILE_MODE_DEFAULT)) {
        case Status::OK: return true;
        case Status::OPEN_FAILED: text = texts.open_failed; break;
        case Status::IO_FAILED: text = texts.write_failed; break;
        case Status::SYNC_FAILED: text = texts.flush_failed; break;
        case Status::NOT_REGULAR:
        case Status::TOO_LARGE: text = texts.open_failed; break;  // reads only
    }
    assert_and_break(false);
    kez_log(Kez_Log_Level::ERROR, text, reported_path);
    return false;
}

// Whether `path` lies inside `folder` (which ends with '/') as written: it starts with the folder and what follows
// is one or more components none of which is empty, "." or "..". Links are not resolved: a folder inside may be a
// link to another disk (a project folder, say), and its moves stay the journal's own.
bool is_inside_as_written(std::string_view path, std::string_view folder) {
    if (folder.empty() || !path.starts_with(folder)) return false;
    std::string_view rest = path.substr(folder.size());
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// The number of a temporary name the journal gives out ("%_%.temp": destination, number) when `move` is one of its
// moves inside `folder` (the journal's folder as given to the load), else -1. A master is read back from disk, and
// anything else in it (a path outside the folder, directly or through ".."; a link or a folder in place of the
// temporary file; a name cut short by a NUL byte) would make the replay rename or delete files the journal never
// wrote.
int64_t journal_move_number(const Journal_File_Move &move, std::string_view folder) {
    constexpr std::string_view suffix = ".temp";
    if (move.from.find('\0') != std::string::npos || move.to.find('\0') != std::string::npos) return -1;
    if (!is_inside_as_written(move.from, folder)) return -1;
    std::string_view stem = move.from;
    if (!stem.ends_with(suffix)) return -1;
    stem.remove_suffix(suffix.size());
    size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) return -1;
    std::string_view digits = stem.substr(underscore + 1);
    int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number < 0) return -1;
    // The counter goes on after the numbers replayed; near the top of its range it would overflow at the next
    // write, and no journal ever counts that far.
    if (number > MAX_TEMP_NUMBER) return -1;
    std::string_view destination = stem.substr(0, underscore);
    if (!move.to.empty() && move.to != destination) return -1;
    if (!is_inside_as_written(destination, folder)) return -1;
    // The temporary file itself is a plain file or nothing (a move already made); the folders above it may be links.
    if (durable_file::entry_at(move.from) == durable_file::Entry::OTHER) return -1;
    return number;
}

// Saves what a replay may perform: the transaction being committed (index `committing`, or none when -1) and the
// committed ones whose moves failed. Open transactions stay out: replaying the moves an open group holds so far
// would leave that group half new after a stop.
bool save_committed(Journal &journal, int64_t committing) {
    Journal stored;
    stored.dv = journal.dv;
    stored.base_file_path = journal.base_file_path;
    stored.master = journal.master;
    stored.on_file_written = journal.on_file_written;
    stored.on_file_written_user_data = journal.on_file_written_user_data;
    stored.on_write_step = journal.on_write_step;
    stored.on_write_step_user_data = journal.on_write_step_user_data;
    for (size_t i = 0; i < journal.transactions.size(); i++) {
        const Journal_Transaction &transaction = journal.transactions[i];
        if (!transaction.failed && static_cast<int64_t>(i) != committing) continue;
        stored.transactions.emplace_back().file_moves = transaction.file_moves;
    }
    bool saved = journal_save(stored);
    journal.master = stored.master;
    return saved;
}

// Forces the transaction's unsynced temporary files to the device as one batch and closes them; false when that, or
// an earlier batch of them, failed.
bool sync_unsynced_files(Journal_Transaction &transaction) {
    bool synced = durable_file::sync_and_close(transaction.unsynced_fds) && !transaction.unsynced_failed;
    transaction.unsynced_fds.clear();
    transaction.unsynced_failed = false;
    if (!synced) {
        kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to sync its temporary files",
                journal_transaction_tprint(transaction));
    }
    return synced;
}

// Forces the folders of the transaction's temporary files to the device, so that a master naming them is never
// durable before they are (a replay takes a missing temporary file for a move already made).
bool sync_temp_folders(const Journal_Transaction &transaction) {
    for (const Journal_Transaction::Folder &folder : transaction.folders) {
        if (::fsync(folder.fd) != 0) {
            assert_and_break(false);
            kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to sync folder %",
                    journal_transaction_tprint(transaction), folder.path);
            return false;
        }
    }
    std::vector<std::string_view> folders;
    for (const Journal_File_Move &move : transaction.file_moves) {
        if (move.to.empty() || move.folder_fd >= 0) continue;
        std::string_view folder = durable_file::folder_of(move.from);
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
        if (!durable_file::sync_folder(folder)) {
            assert_and_break(false);
            kez_log(Kez_Log_Level::ERROR, "Journal transaction % failed to sync folder %",
                    journal_transaction_tprint(transaction), folder);
            return false;
        }
    }
    return true;
}

} // namespace

std::string journal_get_master_path_tprint(const Journal &journal, Journal_Master master) {
    if (master == Journal_Master::NONE) return {};
    return tprint("%.%", journal.base_file_path, master_name(master));
}

std::string journal_get_current_master_path_tprint(const Journal &journal) {
    return tprint("%.current", journal.base_file_path);
}

std::string journal_get_temp_path_tprint(Journal &journal, std::string_view destination) {
    journal.temp_id++;
    return tprint("%_%.temp", destination, journal.temp_id);
}

std::string journal_transaction_tprint(const Journal_Transaction &transaction) {
    std::string_view name = transaction.name.empty() ? std::string_view("n/a") : transaction.name;
    return tprint("(%, %:%)", name, std::string_view(transaction.location.file_name()), transaction.location.line());
}

Journal_Load_Result journal_load(Journal &journal, std::string_view folder_path, uint32_t current_dv) {
    journal.dv = current_dv;
    journal.base_file_path = tprint("%journal", folder_path);
    Journal_Load_Result result{false, current_dv};

    std::string pointer_path = journal_get_current_master_path_tprint(journal);
    if (!durable_file::exists(pointer_path)) {
        result.success = true;
        return result;
    }
    std::string pointer;
    Status status = durable_file::read_whole(pointer_path, pointer, JOURNAL_POINTER_READ_LIMIT);
    if (status != Status::OK) {
        assert_and_break(false);
        kez_log(Kez_Log_Level::ERROR, status == Status::OPEN_FAILED ? "Failed to load %" : "Failed to read %",
                pointer_path);
        return result;
    }
    if (pointer == "beta") journal.master = Journal_Master::BETA;
    else if (pointer == "alpha") journal.master = Journal_Master::ALPHA;
    else {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to load data from %, found unexpected value \"%\" where \"alpha\" or \"beta\" belongs: the "
                "journal is damaged. Restore it from a backup",
                pointer_path, Escaped{pointer});
        return result;
    }

    std::string master_path = journal_get_master_path_tprint(journal, journal.master);
    std::string buffer;
    status = durable_file::read_whole(master_path, buffer, KEZ_DV_FILE_READ_LIMIT);
    if (status != Status::OK) {
        assert_and_break(false);
        kez_log(Kez_Log_Level::ERROR,
                status == Status::OPEN_FAILED ? "Failed to open journal master %" : "Failed to read journal master %",
                master_path);
        return result;
    }
    int64_t offset = 0;
    uint32_t master_dv = read_dv(buffer, offset).dv;
    result.dv = master_dv;
    if (master_dv > journal.dv) {
        kez_log(Kez_Log_Level::ERROR,
                "Failed to deserialize journal master %, found data version % and our current one is %", master_path,
                master_dv, journal.dv);
        return result;
    }
    journal.transactions.clear();
    if (!read_text(buffer, offset, journal)) {
        assert_and_break(false);
        kez_log(Kez_Log_Level::ERROR, "Failed to deserialize content of journal master %", master_path);
        journal.transactions.clear();
        return result;
    }
    const std::string folder = folder_path.ends_with('/') ? std::string(folder_path) : tprint("%/", folder_path);
    int64_t last_temp_number = 0;
    for (Journal_Transaction &transaction : journal.transactions) {
        transaction.serial = journal.next_serial++;
        for (const Journal_File_Move &move : transaction.file_moves) {
            int64_t number = journal_move_number(move, folder);
            if (number < 0) {
                kez_log(Kez_Log_Level::ERROR, "Journal master % holds a move that the journal never made: % to %",
                        master_path, move.from, move.to);
                journal.transactions.clear();
                return result;
            }
            last_temp_number = std::max(last_temp_number, number);
        }
    }
    // Should the save after the replay fail, the master still names these temporary files; a new file of the same
    // name would then be moved by the next start-up's replay before its transaction was committed.
    journal.temp_id = std::max(journal.temp_id, last_temp_number);

    if (master_dv < journal.dv) {
        journal_save(journal);
        kez_log(Kez_Log_Level::DEBUG, "Journal upgraded from dv % to %", master_dv, journal.dv);
    }

    if (!journal.transactions.empty()) {
        kez_log(Kez_Log_Level::DEBUG, "Found % transaction(s), flushing journal", journal.transactions.size());
        for (size_t i = journal.transactions.size(); i-- > 0;) {
            Journal_Transaction &transaction = journal.transactions[i];
            if (!process_moves(journal, transaction, true)) {
                // The master still names every move: the next start-up tries again and passes over those done.
                assert_and_break(false);
                kez_log(Kez_Log_Level::ERROR, "Failed to process transaction %, aborting",
                        journal_transaction_tprint(transaction));
                journal.transactions.clear();
                return result;
            }
            journal_transaction_free(transaction, false);
        }
        journal.transactions.clear();
        journal_save(journal);
    }
    result.success = true;
    return result;
}

bool journal_save(Journal &journal) {
    String_Builder sb;
    write_dv(sb, journal.dv, Dv_Type::TEXT);
    write_text(sb, journal, JOURNAL_ROOT_NAME, 0);

    Journal_Master new_master = journal.master == Journal_Master::ALPHA ? Journal_Master::BETA : Journal_Master::ALPHA;
    std::string master_path = journal_get_master_path_tprint(journal, new_master);
    std::string pointer_path = journal_get_current_master_path_tprint(journal);
    // The journal's own files change size too; whoever keeps figures of the folder hears of them like of any move.
    int64_t old_master_size = durable_file::size_or_zero(master_path);
    int64_t old_pointer_size = durable_file::size_or_zero(pointer_path);
    if (!write_save_file(master_path, sb.view(), master_path,
                         {"Failed to save journal, couldn't new master file %",
                          "Failed to save journal, couldn't write to new master file %",
                          "Failed to save journal, couldn't flush new master file %"}))
        return false;
    report_size_change(journal, master_path, static_cast<int64_t>(sb.size()) - old_master_size);

    // The pointer is replaced through a temporary file and a rename: rewritten in place, a stop mid-write would
    // leave it empty and the folder could no longer be opened.
    std::string pointer_temp_path = tprint("%.temp", pointer_path);
    if (!write_save_file(pointer_temp_path, master_name(new_master), pointer_path,
                         {"Failed to save journal, couldn't open current file %",
                          "Failed to save journal, couldn't write to current file %",
                          "Failed to save journal, couldn't flush current file %"}))
        return false;
    if (!durable_file::rename_over(pointer_temp_path, pointer_path)) {
        assert_and_break(false);
        kez_log(Kez_Log_Level::ERROR, "Failed to save journal, couldn't replace current file %", pointer_path);
        durable_file::remove(pointer_temp_path);
        return false;
    }
    // From here the pointer names the new master, so the next save must write the other one whatever happens.
    journal.master = new_master;
    report_size_change(journal, pointer_path, static_cast<int64_t>(master_name(new_master).size()) - old_pointer_size);
    if (!durable_file::sync_folder(durable_file::folder_of(pointer_path))) {
        assert_and_break(false);
        kez_log(Kez_Log_Level::ERROR, "Failed to save journal, couldn't flush current file %", pointer_path);
        return false;
    }
    kez_log(Kez_Log_Level::DEBUG, "Journal saved, new master %", master_path);
    return true;
}

void journal_push(Journal &journal, std::string_view name, Source_Location location) {
    Journal_Transaction transaction;
    transaction.location = location;
    transaction.name = name;
    transaction.serial = journal.next_serial++;
    journal.transactions.push_back(std::move(transaction));
    kez_log(Kez_Log_Level::DEBUG, "Journal push % (#%)", journal_transaction_tprint(journal.transactions.back()),
            journal.transactions.size());
}

bool journal_pop(Journal &journal, bool abort) {
    int64_t index = innermost_open(journal);
    if (index < 0) {
        kez_log(Kez_Log_Level::ERROR, "Journal pop without any transactions, this shouldn't happen");
        return true;
    }
    size_t at = static_cast<size_t>(index);
    if (abort) {
        abort_at(journal, at);
        return true;
    }

    if (!sync_unsynced_files(journal.transactions[at]) || !sync_temp_folders(journal.transactions[at]) ||
        !save_committed(journal, index)) {
        // Left open, the transaction would swallow every later write of the run; dropping it keeps the old files.
        kez_log(Kez_Log_Level::ERROR, "Journal pop failed, couldn't write journal before processing");
        abort_at(journal, at);
        return false;
    }

    Journal_Transaction &transaction = journal.transactions[at];
    bool processed = process_moves(journal, transaction, true);
    close_folders(transaction);
    forget_superseded_records(journal, transaction);
    if (!processed) {
        // The saved master still names the transaction: the next start-up replays what is left of it.
        transaction.failed = true;
        transaction.superseded.clear();
        kez_log(Kez_Log_Level::DEBUG, "Journal pop % (#%, failed)", journal_transaction_tprint(transaction),
                journal.transactions.size());
        return false;
    }
    Journal_Transaction done = std::move(transaction);
    journal.transactions.erase(journal.transactions.begin() + index);
    kez_log(Kez_Log_Level::DEBUG, "Journal pop % (#%)", journal_transaction_tprint(done), journal.transactions.size());
    journal_transaction_free(done, false);
    return save_committed(journal, -1);
}

bool journal_write(Journal &journal, std::string_view destination, std::string_view temp_path,
                   Source_Location location) {
    if (destination.empty() || temp_path.empty()) return false;
    int64_t open_index = innermost_open(journal);
    for (size_t ti = 0; ti < journal.transactions.size(); ti++) {
        Journal_Transaction &transaction = journal.transactions[ti];
        for (size_t mi = 0; mi < transaction.file_moves.size(); mi++) {
            Journal_File_Move &move = transaction.file_moves[mi];
            if (move.to != destination) continue;
            if (open_index < 0) {
                // Only failed transactions are listed, and this write lands at once without a save: delete the
                // superseded file now, or the next start-up would replay it over the newer contents.
                durable_file::remove(move.from);
            } else if (static_cast<int64_t>(ti) != open_index) {
                journal.transactions[static_cast<size_t>(open_index)].superseded.push_back(
                    {transaction.serial, mi, move.to});
            }
            move.to.clear();
        }
    }
    Journal_File_Move move{std::string(destination), std::string(temp_path)};
    if (open_index >= 0) {
        journal.transactions[static_cast<size_t>(open_index)].file_moves.push_back(std::move(move));
        return true;
    }
    Journal_Transaction implicit;
    implicit.location = location;
    implicit.file_moves.push_back(std::move(move));
    bool success = process_moves(journal, implicit, false);
    journal_transaction_free(implicit, false);
    return success;
}

namespace {

// The transaction's open folder `folder` (ending with '/'), opened now when it is not yet; see journal_folder_fd.
// A folder whose parent the transaction holds is opened, or made, through it.
int transaction_folder_fd(Journal_Transaction &transaction, std::string_view folder, bool create, int depth) {
    for (auto it = transaction.folders.rbegin(); it != transaction.folders.rend(); ++it)
        if (it->path == folder) return it->fd;
    if (transaction.folders.size() >= MAX_OPEN_FOLDERS) return -1;
    std::string_view bare = folder;
    while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
    const std::string_view parent = bare.find('/') == std::string_view::npos ? std::string_view{}
                                                                              : durable_file::folder_of(bare);
    const std::string_view name = durable_file::name_of(bare);
    const bool has_parent = !parent.empty() && !name.empty() && name != "." && name != "..";
    int parent_fd = -1;
    if (has_parent) {
        for (auto it = transaction.folders.rbegin(); it != transaction.folders.rend(); ++it) {
            if (it->path != parent) continue;
            parent_fd = it->fd;
            break;
        }
    }
    int fd = parent_fd >= 0 ? durable_file::open_folder_at(parent_fd, name, create) : durable_file::open_folder(folder);
    if (fd < 0 && parent_fd < 0 && errno == ENOENT && create && has_parent && depth < 64) {
        parent_fd = transaction_folder_fd(transaction, parent, true, depth + 1);
        if (parent_fd >= 0 && transaction.folders.size() < MAX_OPEN_FOLDERS)
            fd = durable_file::open_folder_at(parent_fd, name, true);
    }
    if (fd >= 0) transaction.folders.push_back({std::string(folder), fd});
    return fd;
}

} // namespace

int journal_folder_fd(Journal &journal, std::string_view folder, bool create) {
    const int64_t open_index = innermost_open(journal);
    if (open_index < 0 || folder.empty()) return -1;
    return transaction_folder_fd(journal.transactions[static_cast<size_t>(open_index)], folder, create, 0);
}

bool journal_write_unsynced(Journal &journal, std::string_view destination, std::string_view temp_path, int temp_fd,
                            int64_t temp_size, Source_Location location) {
    const int64_t open_index = innermost_open(journal);
    if (open_index < 0 || destination.empty() || temp_path.empty()) {
        // Outside a transaction the rename follows at once: the file must be on the device before it.
        const int fds[] = {temp_fd};
        if (!durable_file::sync_and_close(fds)) return false;
        return journal_write(journal, destination, temp_path, location);
    }
    Journal_Transaction &transaction = journal.transactions[static_cast<size_t>(open_index)];
    if (transaction.unsynced_fds.size() + transaction.folders.size() >= MAX_OPEN_DESCRIPTORS) {
        if (!durable_file::sync_and_close(transaction.unsynced_fds)) transaction.unsynced_failed = true;
        transaction.unsynced_fds.clear();
    }
    transaction.unsynced_fds.push_back(temp_fd);
    if (!journal_write(journal, destination, temp_path, location)) return false;
    // The move just recorded: made through the folder the temporary file was written in, when that is open and
    // holds the destination too.
    Journal_File_Move &move = transaction.file_moves.back();
    move.size = temp_size;
    const std::string_view folder = durable_file::folder_of(temp_path);
    if (durable_file::folder_of(destination) == folder) {
        for (auto it = transaction.folders.rbegin(); it != transaction.folders.rend(); ++it) {
            if (it->path != folder) continue;
            move.folder_fd = it->fd;
            break;
        }
    }
    return true;
}

bool journal_process(Journal &journal, Journal_Transaction &transaction) {
    return process_moves(journal, transaction, true);
}

void journal_transaction_free(Journal_Transaction &transaction, bool delete_temp_files) {
    if (delete_temp_files) {
        kez_log(Kez_Log_Level::DEBUG,
                "Clearing journal transaction after an abort, will attempt to delete any temporary files");
        for (const Journal_File_Move &move : transaction.file_moves) {
            if (!durable_file::exists(move.from)) continue;
            if (durable_file::remove(move.from)) kez_log(Kez_Log_Level::DEBUG, "Deleted %", move.from);
            else kez_log(Kez_Log_Level::ERROR, "Failed to delete %", move.from);
        }
    }
    for (int fd : transaction.unsynced_fds) ::close(fd);
    transaction.unsynced_fds.clear();
    close_folders(transaction);
    transaction.file_moves.clear();
    transaction.file_moves.shrink_to_fit();
    transaction.superseded.clear();
}
