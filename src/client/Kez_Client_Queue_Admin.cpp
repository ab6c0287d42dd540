// Queued operations of the administration and query commands: the changelist list written to a file, the prints of
// one changelist, user or asset, branches, tags, build flags and hooks, users and their passwords, and the server's
// administration (configuration, firewall, maintenance, integrity checks).
//
// Every step here runs once at the head of the queue and reports itself done in that tick. The steps check their
// arguments against the client's copies only to save a round trip: whatever they send, the server checks again
// (roles, names, ids). Texts that came from the server or the command line (names, e-mail addresses, paths) reach
// the log escaped; the copies keep their exact bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_Utils.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Queued_Type = Kez_Queued_Request_Type;

// A text made only of ASCII digits (not empty) and its value; `fits` is false past 64 bits.
struct Decimal {
    bool is_number = false;
    bool fits = false;
    // Stays 0 unless both flags are true: std::from_chars leaves its target untouched when the
    // number is too large, so callers must look at `fits` before they use this.
    uint64_t value = 0;
};
// Callers use this to choose between an id and a name. "007" is the number 7; "-5", "12a" and ""
// are not numbers and go on as names; "18446744073709551616" is a number that does not fit.
Decimal read_decimal(std::string_view text) {
    Decimal decimal;
    decimal.is_number =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal.is_number) return decimal;
    // The text is known to be digits only, so the one error std::from_chars can still report here
    // is a value out of range.
    decimal.fits = std::from_chars(text.data(), text.data() + text.size(), decimal.value).ec == std::errc();
    return decimal;
}

// The project of a TAG_ADD, TAG_REMOVE or BUILD_FLAG_CHANGE: the named one (its look-up logs its own error), or the
// workspace's for an empty text.
Kez_Project *project_given_or_workspace(Kez_Client &client, std::string_view project_id_or_name) {
    // A named project that is not found gives null; there is no fallback to the workspace's
    // project, so a mistyped name cannot act on a different project.
    if (!project_id_or_name.empty()) return kez_client_get_project_by_id_or_name(client, project_id_or_name);
    return kez_client_get_project(client);
}

// A text of several lines escaped line by line: its line breaks stay, every other control byte is escaped.
std::string lines_escaped_tprint(std::string_view text) {
    String_Builder sb;
    // Each turn handles one line. "a\n\nb" gives the pieces "a", "" and "b" with the breaks put
    // back between them, so empty lines survive.
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        append_escaped(sb, text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        sb.append("\n");
        // After a trailing line break `start` equals text.size(). find() then gives npos and
        // substr() an empty piece, which is still legal at that position, and the loop ends.
        start = end + 1;
    }
    return sb.take();
}

// Initialises the branch on first need and hands back the same object. A branch that is already
// loaded is left as it is, so repeated calls do not read it again.
Kez_Branch &loaded_branch(Kez_Project &project, Kez_Branch &branch) {
    if (branch.load_state != Kez_Branch_Load_State::LOADED) {
        kez_branch_init(branch, project, kez_project_get_branch_path_talloc(project, branch.data.id));
    }
    return branch;
}

// ---- changelist list ------------------------------------------------------------------------------------------------

// Writes all of `text`; false on the first failed write.
bool write_all(int fd, std::string_view text) {
    // write() may accept only part of the text. The accepted bytes are cut off the front and the
    // loop goes on with the rest until nothing is left; an empty text succeeds without a call.
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        // A signal interrupted the call before any byte was written, so the same text is tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        // A return of 0 counts as a failure too; otherwise the text would never get shorter and
        // the loop would not end.
        if (written <= 0) return false;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Returns a pointer into the client's project list, or null if there is no match. Text that is not
// purely digits is looked up by the project database.
Kez_Project *cl_list_project(Kez_Client &client, std::string_view text) {
    const Decimal decimal = read_decimal(text);
    if (!decimal.is_number) return kez_project_db_get(client.project_db, text);
    // A number is an id only: there is no second try by name.
    if (!decimal.fits || decimal.value == 0 || decimal.value > client.project_db.projects.size()) return nullptr;
    // Project ids are positions counted from 1, so id 3 is projects[2]. The check above leaves
    // only values from 1 to the size, so the subtraction cannot wrap around.
    return &client.project_db.projects[decimal.value - 1];
}

// Builds the list from the client's own copy of the project and sends nothing to the server.
// Entries are visited in rising id order, and each one that qualifies becomes one write to the
// file.
void step_cl_list(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // Set before any check so that every early return below still finishes the request; a step
    // that left it false would not be reported as done.
    done = true;
    const Kez_Queued_Request_Data::Cl_List &list = request.data.cl_list;
    Kez_Project *project = cl_list_project(client, list.project_id_or_name);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't find project with id or name '%', aborting",
                Escaped{list.project_id_or_name});
        return;
    }
    // The file is opened before the starting changelist is checked, so an existing file is emptied
    // even when no changelist ends up in it. O_CLOEXEC keeps the descriptor out of programs
    // started by this process.
    File_Descriptor file(open(list.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.is_open()) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't open output file '%', aborting", Escaped{list.output});
        return;
    }

    // 0 means "from the start". Turning it into 1 also keeps `from_cl_id - 1` below from wrapping
    // around to a huge index.
    const uint32_t from_cl_id = list.from_cl_id == 0 ? 1 : list.from_cl_id;
    const std::vector<Kez_Changelist_Entry> &entries = project->cl_db.cl_entries;
    int64_t written = 0;
    // A project with no changelist yet has an empty list, not a missing starting changelist.
    if (!entries.empty() && entries.size() < from_cl_id) {
        kez_log(Kez_Log_Level::ERROR, "Project % does not have cl_id %, aborting", Escaped{project->data.name},
                from_cl_id);
    } else {
        // Changelist ids count from 1 and the entries are stored by id, so a start at 5 begins
        // with index 4. With an empty list the condition is false at once, whatever the starting
        // id.
        for (size_t index = from_cl_id - 1; index < entries.size(); index++) {
            const Kez_Changelist_Entry &entry = entries[index];
            // Zero marks an entry that is not committed in the project. Such entries are passed
            // over and do not use up the limit.
            if (entry.project_commit_id == 0) continue;
            const Kez_Changelist *cl = kez_project_get_cl(*project, entry.cl_id);
            // One changelist missing from the local copy costs only its own line: it is logged,
            // not counted, and the list goes on with the next entry.
            if (!cl) {
                kez_log(Kez_Log_Level::WARN,
                        "% is marked as committed, but it doesn't exist locally. That shouldn't happen, ignoring it.",
                        kez_cl_id_tprint(entry.cl_id));
                continue;
            }
            const std::string &comment = cl->committed_revision.comment;
            // The comment goes into the file with its exact bytes, not escaped as it would be for
            // the log. A comment of several lines therefore takes several lines in the file but
            // still counts as one changelist.
            const std::string line =
                list.git_format ? tprint("%\n", comment)
                                : tprint("% % % %\n", kez_cl_id_tprint(cl->id), kez_user_id_tprint(cl->owner),
                                         kez_date_tprint(cl->commit_time), comment);
            // A line that did not reach the file is not counted: a full disk must not be reported as written.
            if (!write_all(file.get(), line)) {
                kez_log(Kez_Log_Level::ERROR, "Failed to write to output file '%', aborting", Escaped{list.output});
                break;
            }
            written++;
            // A limit of 0 or less means no limit. With a limit of 2 the loop ends right after the
            // second line that was written, not after the second entry visited.
            if (list.limit > 0 && written >= list.limit) break;
        }
    }
    file.reset();

    // Also reached after a failed write and after a missing starting changelist. The count then
    // covers only the lines written completely before that point, so an error may be followed by a
    // summary of what did get through.
    if (written == 1) {
        kez_log(Kez_Log_Level::INFO, "Wrote % changelist to '%'", written, Escaped{list.output});
    } else if (written > 1) {
        kez_log(Kez_Log_Level::INFO, "Wrote % changelists to '%'", written, Escaped{list.output});
    } else {
        kez_log(Kez_Log_Level::INFO, "Didn't write any changelists");
    }
}

// ---- prints ---------------------------------------------------------------------------------------------------------

void step_print_cl(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Print_Cl &print = request.data.print_cl;
    auto [branch, project] = kez_client_get_branch(client);
    // The project is tested before the branch, so a workspace that has neither gets the message
    // about the project.
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot print changelist, there is no project set in this workspace.");
        return;
    }
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Cannot print changelist, there is no branch set in this workspace.");
        return;
    }
    // The text is first read as a changelist or shelf id, relative to the workspace's project,
    // branch and current changelist. A cl_id of 0 in the result means it could not be read that
    // way.
    Kez_Shelf_Id shelf_id =
        kez_string_to_shelf_id(project, branch, client.workspace.current_cl_id, print.cl_id_or_tag, true);
    // Tags are searched only when the id reading gave nothing, so a text that resolves as an id is
    // never overridden by a tag with the same name.
    if (shelf_id.cl_id == 0) {
        // Folded once before the loop, because it is compared with each tag's stored `name_norm`.
        // The match depends on both having gone through the same folding.
        const std::string key = utf8_to_lower_unique(print.cl_id_or_tag);
        for (const Kez_Tag &tag : project->tag_db.tags) {
            if (tag.name_norm != key) continue;
            shelf_id = {tag.cl_id, 0};
            break;
        }
    }
    if (shelf_id.cl_id == 0) {
        kez_log(Kez_Log_Level::ERROR, "Cannot print %, it is not a valid changelist id nor tag name.",
                Escaped{print.cl_id_or_tag});
        return;
    }
    String_Builder sb;
    // On false the text built so far is thrown away and this step adds no message of its own.
    if (!kez_project_print_cl(*project, *branch, &client.workspace, shelf_id, print.use_utc, client.user_db, sb)) {
        return;
    }
    kez_log(Kez_Log_Level::INFO, "%", sb.take());
}

// Answers from the client's copy of the users alone. The text is taken as an id if it is a number
// other than 0, otherwise as an e-mail address or user name.
void step_print_user(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const std::string &text = request.data.print_user.user;
    Kez_User_Db &users = client.user_db;
    const size_t count = users.users.size();
    const Decimal decimal = read_decimal(text);
    const Kez_User *user = nullptr;
    // A number too large for 64 bits still counts as an id, so it ends in the error about the
    // valid range. "0" is no valid id and goes to the look-up by name instead.
    if (decimal.is_number && (!decimal.fits || decimal.value != 0)) {
        // The bot is kept outside the `users` list under its own fixed id, so it has to be tested
        // before the range check that would otherwise decide on that id.
        if (decimal.fits && decimal.value == KEZ_BOT_USER_ID) {
            user = &users.bot;
        } else if (decimal.fits && decimal.value <= count) {
            // User ids count from 1: id 1 is users[0]. `value` cannot be 0 here because the outer
            // condition has already sent 0 to the other branch.
            user = &users.users[decimal.value - 1];
        } else {
            // `text` is logged without escaping because read_decimal has shown that it holds
            // nothing but digits.
            kez_log(Kez_Log_Level::ERROR, "There is no user with id %. The valid user ids are in the range [%,%]",
                    text, 1, count);
            return;
        }
    } else {
        user = kez_user_db_get_by_email_or_username(users, text);
        if (!user) {
            kez_log(Kez_Log_Level::ERROR,
                    "There is no user with username or email '%'. The valid user ids are in the range [%,%]",
                    Escaped{text}, 1, count);
            return;
        }
    }
    kez_log(Kez_Log_Level::INFO, "User %:\nUsername: %\nEmail: %\nRole: %\n----\n", user->data.id,
            Escaped{user->data.username}, Escaped{user->data.email},
            kez_user_role_display_name(user->data.role));
}

// A null revision is a normal answer here, for an asset that the workspace does not hold or that
// has no revision up to the branch's head; it is printed as "none".
std::string asset_revision_tprint(const Kez_Asset_Revision *revision) {
    if (!revision) return "none";
    return tprint("cl = %, size = %, checksum = %, change = %", kez_cl_id_tprint(revision->cl_id),
                  kez_size_tprint(revision->size), revision->checksum, revision->change_type);
}

// Searches from the back, so it relies on `revisions` being sorted by rising changelist id. With
// revisions at 3, 7 and 12, a cl_id of 9 gives the one at 7, and a cl_id of 2 gives null. The
// pointer refers into the asset and is valid only as long as its list is unchanged.
const Kez_Asset_Revision *last_revision_at_or_before(const Kez_Asset &asset, uint32_t cl_id) {
    for (auto revision = asset.revisions.rbegin(); revision != asset.revisions.rend(); ++revision) {
        if (revision->cl_id <= cl_id) return &*revision;
    }
    return nullptr;
}

// The revision the workspace holds: that of the newest individually gotten changelist that made one, else the last
// one at or before the workspace's changelist.
const Kez_Asset_Revision *workspace_revision(const Kez_Asset &asset, const Kez_Workspace &workspace) {
    // The outer loop runs over the changelists, newest last in the list, so the newest one that
    // touched this asset wins. For a workspace at 10 that also got 15, an asset with revisions at
    // 4, 9 and 15 gives 15; without a revision at 15 it falls through to the one at 9.
    for (auto cl_id = workspace.committed_cl_ids.rbegin(); cl_id != workspace.committed_cl_ids.rend(); ++cl_id) {
        for (auto revision = asset.revisions.rbegin(); revision != asset.revisions.rend(); ++revision) {
            if (revision->cl_id == *cl_id) return &*revision;
        }
    }
    // A workspace at changelist 0 has synced nothing as a whole, so only the individually gotten
    // changelists above could have brought the asset in.
    if (workspace.current_cl_id == 0) return nullptr;
    return last_revision_at_or_before(asset, workspace.current_cl_id);
}

// Finds the asset by id or by path, then compares two views of it: the revision the workspace
// holds and the latest one up to the branch's head. When the two differ, the workspace is not at
// the latest revision.
void step_print_asset(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const std::string &text = request.data.print_asset.asset;
    auto [branch_found, project] = kez_client_get_branch(client);
    if (!project || !branch_found) {
        kez_log(Kez_Log_Level::ERROR, "Cannot print asset, there is no branch set in this workspace.");
        return;
    }
    // The asset database and the head changelist are read from the branch below, so it must be
    // loaded before either look-up.
    Kez_Branch &branch = loaded_branch(*project, *branch_found);
    const Kez_Workspace &workspace = client.workspace;

    const Decimal decimal = read_decimal(text);
    const Kez_Asset *asset = nullptr;
    // A number other than 0 is an id and is never tried as a path, not even after the id was not
    // found. "0" and any text with another character in it are looked up as a path.
    if (decimal.is_number && (!decimal.fits || decimal.value != 0)) {
        // Values past 32 bits are refused before the cast. Without that test 4294967297 would be
        // cut down to 1 and print a different asset.
        asset = decimal.fits && decimal.value <= UINT32_MAX
                    ? kez_asset_db_get(branch.asset_db, static_cast<uint32_t>(decimal.value))
                    : nullptr;
        if (!asset) {
            // Ids run from 1 to the number of assets, so the count also serves as the last valid
            // id. An empty branch gets its own message, since a range of [1,0] would make no
            // sense.
            const size_t count = branch.asset_db.assets.size();
            if (count > 0) {
                kez_log(Kez_Log_Level::ERROR,
                        "There is no asset with id % in branch %. The valid asset ids are in the range [%,%]. If "
                        "you're trying to get by path wrap it with quotes (\").",
                        text, Escaped{branch.data.name}, 1, count);
            } else {
                kez_log(Kez_Log_Level::ERROR, "There are no assets in branch %", Escaped{branch.data.name});
            }
            return;
        }
    } else {
        // The text and the workspace's path are folded the same way, so the comparison ignores
        // case.
        std::string path = utf8_to_lower_unique(text);
        const std::string root = utf8_to_lower_unique(workspace.path);
        // Turns a full path inside the workspace into one relative to it: with the root
        // "/work/game/", the path "/work/game/art/a.png" becomes "art/a.png". A path that does not
        // begin with the root is taken as relative already.
        if (!root.empty() && path.starts_with(root)) path.erase(0, root.size());
        // Naming exactly the workspace's root leaves an empty path. That counts as not found
        // without asking the project, because no asset stands for the root.
        const uint32_t asset_id = path.empty() ? 0 : kez_project_get_asset_id(*project, path, false);
        if (asset_id == 0) {
            kez_log(Kez_Log_Level::ERROR, "There is no asset with path '%' in branch %", Escaped{text},
                    Escaped{branch.data.name});
            return;
        }
        // The id comes from the project, but the asset is stored in the branch. Both must know it,
        // so a found id alone does not prove that the asset exists here.
        asset = kez_asset_db_get(branch.asset_db, asset_id);
        if (!asset) {
            kez_log(Kez_Log_Level::ERROR,
                    "Cannot print asset %, it is supposed to have id % tied to path %, but it somehow doesn't exist. "
                    "This should never happen, this workspace is most likely corrupted!",
                    Escaped{text}, asset_id, Escaped{path});
            return;
        }
    }

    // A head of 0 means nothing has been committed to the branch, so there is no latest revision.
    // Otherwise the head is the upper bound, and revisions with a higher changelist id are not
    // reported as the latest.
    const Kez_Asset_Revision *latest =
        branch.info.head_cl_id == 0 ? nullptr : last_revision_at_or_before(*asset, branch.info.head_cl_id);
    // The name and the relative path are those at the workspace's current changelist, so they
    // describe the files on this machine even if the asset was renamed later.
    const std::string_view name = kez_asset_get_true_name_no_alloc(*asset, workspace.current_cl_id);
    const std::string relative_path =
        kez_build_true_relative_path_talloc(asset->id, *project, branch, workspace.current_cl_id, 0);
    kez_log(Kez_Log_Level::INFO,
            "Asset %:\nName: %\nRelative Path: %\nWorkspace Revision: %\nLatest    Revision: %\n----\n", asset->id,
            Escaped{name}, Escaped{relative_path}, asset_revision_tprint(workspace_revision(*asset, workspace)),
            asset_revision_tprint(latest));
}

// ---- branches, tags, build flags and hooks ------------------------------------------------------------------------

void step_branch_add(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Branch_Add &add = request.data.branch_add;
    Kez_Project *project = kez_client_get_project_by_id_or_name(client, add.project_id_or_name);
    // Silent here because the look-up has already logged why it found no project.
    if (!project) return;
    // Changelist ids count from 1, so the number of entries is also the highest id the client
    // knows. This uses the local copy, which is why the creator queues a project sync ahead of
    // this step.
    if (add.root_cl_id == 0 || add.root_cl_id > project->cl_db.cl_entries.size()) {
        kez_log(Kez_Log_Level::ERROR, "No changelist with id %", kez_cl_id_tprint(add.root_cl_id));
        return;
    }
    kez_client_add_branch(client, project->data.id, add.branch_name, add.root_cl_id, add.branch_state,
                          add.auto_switch);
}

// Logs why a tag cannot be added to (or removed from) a project that was not found.
void log_tag_without_project(std::string_view tag_name, std::string_view project_id_or_name) {
    if (!project_id_or_name.empty()) {
        kez_log(Kez_Log_Level::ERROR, "Cannot add tag '%', the project '%' does not exist", Escaped{tag_name},
                Escaped{project_id_or_name});
    } else {
        kez_log(Kez_Log_Level::ERROR, "Cannot add tag '%', there is no project set on this workspace",
                Escaped{tag_name});
    }
}

// The project, the changelist and its commit state are checked in this order because each check
// needs the result of the one before. The request leaves only when all three hold.
void step_tag_add(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Tag_Add &add = request.data.tag_add;
    Kez_Project *project = project_given_or_workspace(client, add.project_id_or_name);
    if (!project) {
        log_tag_without_project(add.tag_name, add.project_id_or_name);
        return;
    }
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, add.cl_id);
    if (!entry) {
        kez_log(Kez_Log_Level::ERROR, "Cannot add tag '%', the [cl:%] does not exist", Escaped{add.tag_name},
                kez_cl_id_tprint(add.cl_id));
        return;
    }
    // An entry can exist for a changelist that is still pending; a commit_id of 0 marks it. Only
    // committed changelists are offered to the server for tagging.
    if (entry->commit_id == 0) {
        kez_log(Kez_Log_Level::ERROR, "Cannot add tag '%', the [cl:%] is not committed", Escaped{add.tag_name},
                kez_cl_id_tprint(add.cl_id));
        return;
    }
    kez_client_request_tag_add(client, *project, add.cl_id, add.tag_name, add.allow_move);
}

// The tag itself is not looked up in the local copy. Its name is sent as given, and the server
// decides whether there is something to remove.
void step_tag_remove(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Tag_Remove &remove = request.data.tag_remove;
    Kez_Project *project = project_given_or_workspace(client, remove.project_id_or_name);
    if (!project) {
        log_tag_without_project(remove.tag_name, remove.project_id_or_name);
        return;
    }
    kez_client_request_tag_remove(client, *project, remove.tag_name);
}

// Resolves names to ids in the order project, flag, changelist, since both later look-ups need the
// project. The request then carries the flag's id, not its name.
void step_build_flag_change(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    Kez_Queued_Request_Data::Build_Flag_Change &change = request.data.build_flag_change;
    Kez_Project *project = project_given_or_workspace(client, change.project_id_or_name);
    // For a named project the look-up has already logged its own error; the message here adds
    // which build flag was left unchanged.
    if (!project) {
        if (!change.project_id_or_name.empty()) {
            kez_log(Kez_Log_Level::ERROR, "Cannot change build flag %, the project % does not exist",
                    Escaped{change.flag_name}, Escaped{change.project_id_or_name});
        } else {
            kez_log(Kez_Log_Level::ERROR, "Cannot change build flag %, there is no project set on this workspace",
                    Escaped{change.flag_name});
        }
        return;
    }
    const Kez_Build_Flag *flag = kez_project_get_build_flag(*project, std::string_view(change.flag_name));
    if (!flag) {
        kez_log(Kez_Log_Level::ERROR, "Cannot change build flag %, it does not exist in project %",
                Escaped{change.flag_name}, Escaped{project->data.name});
        return;
    }
    // The text is resolved within the chosen project, which need not be the workspace's. 0 means
    // that neither an id nor a tag matched.
    const uint32_t cl_id = kez_client_get_cl_id_from_string(client, change.cl_id_or_tag, project);
    if (cl_id == 0) {
        kez_log(Kez_Log_Level::ERROR,
                "Cannot change build flag % for changelist % in project %, the changelist does not exist",
                Escaped{change.flag_name}, Escaped{change.cl_id_or_tag}, Escaped{project->data.name});
        return;
    }
    // With `ignore_data` set, `change.data` is empty because the creator never filled it. The flag
    // has to travel with the entry, as an empty text alone could not be told from data that is
    // meant to become empty.
    Kez_Build_Flag_Entry entry{change.data, flag->id, change.flag_state};
    kez_client_request_set_build_flag(client, *project, {cl_id, 0}, entry, change.ignore_data);
}

// Reads the flag from the client's copy and logs it, without a request to the server. Unlike a
// change, it works on the workspace's project only.
void step_build_flag_get(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Build_Flag_Get &get = request.data.build_flag_get;
    Kez_Project *project = kez_client_get_project(client);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get build flag %, there is no project set on this workspace",
                Escaped{get.flag_name});
        return;
    }
    const Kez_Build_Flag *flag = kez_project_get_build_flag(*project, std::string_view(get.flag_name));
    if (!flag) {
        kez_log(Kez_Log_Level::ERROR, "Cannot get build flag %, it does not exist in project %", Escaped{get.flag_name},
                Escaped{project->data.name});
        return;
    }
    const uint32_t cl_id = kez_client_get_cl_id_from_string(client, get.cl_id_or_tag, project);
    Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
    if (!cl) {
        kez_log(Kez_Log_Level::ERROR,
                "Cannot get build flag % for changelist % in project %, the changelist does not exist",
                Escaped{get.flag_name}, Escaped{get.cl_id_or_tag}, Escaped{project->data.name});
        return;
    }
    const Escaped label{kez_build_flag_name(*flag)};
    // The state is taken from the committed revision of the changelist.
    const Kez_Build_Flag_Entry *entry = kez_cl_revision_get_build_flag_entry(cl->committed_revision, flag->id);
    // No entry means that this flag has no recorded state on this changelist, which is a valid
    // answer and is shown as "none", not as an error.
    if (!entry) {
        kez_log(Kez_Log_Level::INFO, "% (%)", label, "none");
    } else if (!entry->data.empty()) {
        // Data may hold several lines, so it starts on a line of its own and keeps its breaks;
        // escaping it as one piece would run them together.
        kez_log(Kez_Log_Level::INFO, "% (%)\n%", label, kez_build_flag_state_name(entry->state),
                lines_escaped_tprint(entry->data));
    } else {
        kez_log(Kez_Log_Level::INFO, "% (%)", label, kez_build_flag_state_name(entry->state));
    }
}

// Takes the project by id, so there is no fallback to the workspace's project.
void step_hook_force_trigger(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Hook_Force_Trigger &trigger = request.data.hook_force_trigger;
    Kez_Project *project = kez_client_get_project(client, trigger.project_id);
    if (!project) {
        kez_log(Kez_Log_Level::ERROR, "Failed to force trigger hook, there is no project with id %",
                trigger.project_id);
        return;
    }
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, trigger.cl_id);
    if (!entry) {
        kez_log(Kez_Log_Level::ERROR, "Failed to force trigger hook on project %, there is no changelist %",
                Escaped{project->data.name}, kez_cl_id_tprint(trigger.cl_id));
        return;
    }
    if (entry->commit_id == 0) {
        kez_log(Kez_Log_Level::ERROR, "Failed to force trigger hook on project %, changelist % has not been committed",
                Escaped{project->data.name}, kez_cl_id_tprint(trigger.cl_id));
        return;
    }
    Kez_Command_Request command;
    command.type = Kez_Command_Type::HOOK_FORCE_TRIGGER;
    // Only the project and the changelist are checked on this side; `hook_index` goes to the
    // server exactly as it was given.
    command.data.hook_force_trigger = {trigger.project_id, trigger.cl_id, trigger.hook_index};
    kez_client_push_request(client, command);
}

// ---- users ----------------------------------------------------------------------------------------------------------

void step_user_add(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // Nothing is compared with the local users first, so whether the name or e-mail address is
    // already taken is for the server to find out.
    kez_client_add_user(client, request.data.user_add.user_data);
    done = true;
}

// Fills the gaps of a partial edit from the local copy and sends the complete user data. An edit
// that changes nothing ends here without a request.
void step_user_edit(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::User_Edit &edit = request.data.user_edit;
    const Kez_User *user = kez_user_db_get_by_email_or_username(client.user_db, edit.email_or_username);
    if (!user) {
        kez_log(Kez_Log_Level::ERROR, "There's no user with email or username %", Escaped{edit.email_or_username});
        return;
    }
    Kez_User_Data data = edit.user_data;
    // The id comes from the user that was found; whatever id the caller left in `user_data` is
    // overwritten, so the edit cannot land on another user.
    data.id = user->data.id;
    // An empty e-mail address or user name means "keep the present one", so neither can be cleared
    // through this step.
    if (data.email.empty()) data.email = user->data.email;
    if (data.username.empty()) data.username = user->data.username;
    // A role has no empty value that could mean "keep", which is why a separate flag says whether
    // it was given.
    if (!edit.change_role) data.role = user->data.role;
    // Compared after the gaps were filled. For a user named "anna", an edit that holds only the
    // name "anna" now equals the stored data in all three fields and is not sent.
    if (data.email == user->data.email && data.username == user->data.username && data.role == user->data.role) {
        kez_log(Kez_Log_Level::INFO, "No changes detected for user %, remaining as it was: %",
                Escaped{edit.email_or_username}, kez_user_display_tprint(user->data));
        return;
    }
    kez_client_edit_user(client, data);
}

// Turns the mix of ids, names and e-mail addresses into a list of ids. An unknown user is logged
// and left out, and the others are still reset.
void step_user_reset_password(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    Kez_User_Db &users = client.user_db;
    std::vector<uint32_t> user_ids;
    user_ids.reserve(request.data.user_reset_password.users.size());
    for (const std::string &text : request.data.user_reset_password.users) {
        const Decimal decimal = read_decimal(text);
        // Here every number is an id, including 0, which ends in the warning. That differs from
        // step_print_user, where "0" is looked up as a name.
        if (decimal.is_number) {
            if (decimal.fits && decimal.value == KEZ_BOT_USER_ID) {
                user_ids.push_back(KEZ_BOT_USER_ID);
            } else if (decimal.fits && decimal.value >= 1 && decimal.value <= users.users.size()) {
                // The cast loses nothing, because the value has just been bounded by the number of
                // users.
                user_ids.push_back(static_cast<uint32_t>(decimal.value));
            } else {
                kez_log(Kez_Log_Level::WARN, "There is no user with id %, ignoring", text);
            }
            continue;
        }
        const Kez_User *user = kez_user_db_get_by_email_or_username(users, text);
        if (!user) {
            kez_log(Kez_Log_Level::WARN, "There is no user with username or email %, ignoring", Escaped{text});
            continue;
        }
        user_ids.push_back(user->data.id);
    }
    if (!user_ids.empty()) kez_client_reset_user_passwords(client, user_ids);
}

// ---- server administration ------------------------------------------------------------------------------------------

void step_server_config_set(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Command_Request command;
    command.type = Kez_Command_Type::SERVER_CONFIG;
    // Reading and writing the configuration share one command type; this flag is what tells the
    // server that the attached configuration is to be applied.
    command.data.server_config.is_reading = false;
    // The port goes over to the command request; the reset must not release it a second time.
    command.data.server_config.config = std::move(request.data.server_config.config);
    request.data.server_config.config = {};
    kez_client_push_request(client, command);
    done = true;
}

void step_server_config_get(Kez_Client &client, Kez_Queued_Request &, bool &done) {
    Kez_Command_Request command;
    command.type = Kez_Command_Type::SERVER_CONFIG;
    // Only the flag is set; the configuration in the command keeps its default value, as nothing
    // is being written.
    command.data.server_config.is_reading = true;
    kez_client_push_request(client, command);
    done = true;
}

void step_firewall_edit(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Queued_Request_Data::Firewall_Edit &edit = request.data.firewall_edit;
    Kez_Command_Request command;
    command.type = Kez_Command_Type::FIREWALL_EDIT;
    command.data.firewall_edit.ip = std::move(edit.ip);
    // A string that was moved from holds an unspecified value, so it is emptied explicitly to
    // leave the queued request in a known state.
    edit.ip.clear();
    command.data.firewall_edit.is_adding = edit.is_adding;
    command.data.firewall_edit.to_whitelist = edit.to_whitelist;
    kez_client_push_request(client, command);
    done = true;
}

void step_firewall_get(Kez_Client &client, Kez_Queued_Request &, bool &done) {
    Kez_Command_Request command;
    command.type = Kez_Command_Type::FIREWALL_GET;
    kez_client_push_request(client, command);
    done = true;
}

void step_maintenance(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    const Kez_Queued_Request_Data::Maintenance &maintenance = request.data.maintenance;
    Kez_Command_Request command;
    command.type = Kez_Command_Type::MAINTENANCE;
    // The creator queues nothing for an empty list, so at least one purge type is present here.
    command.data.maintenance.purge_types = maintenance.purge_types;
    command.data.maintenance.age_in_seconds = maintenance.age_in_seconds;
    command.data.maintenance.backup = false;
    kez_client_push_request(client, command);
    done = true;
}

void step_check_integrity(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Check_Integrity &check = request.data.check_integrity;
    const Kez_Project *project = kez_client_get_project_by_id_or_name(client, check.project_id_or_name);
    if (!project) return;
    // The count is also the last valid changelist id, because ids start at 1. The empty project is
    // handled first so that the range message below has a real last id to show.
    const size_t count = project->cl_db.cl_entries.size();
    if (count == 0) {
        kez_log(Kez_Log_Level::ERROR, "Project % has no changelists", Escaped{project->data.name});
        return;
    }
    if (check.from_cl_id == 0 || check.from_cl_id > count) {
        kez_log(Kez_Log_Level::ERROR, "Project % does not have a changelist with id % (last id is %)",
                Escaped{project->data.name}, check.from_cl_id, count);
        return;
    }
    Kez_Command_Request command;
    command.type = Kez_Command_Type::CHECK_INTEGRITY;
    // Sends the id of the project that was found, not the text it was found by.
    // `num_cls_can_check` is passed on without a check on this side.
    command.data.check_integrity = {project->data.id, check.from_cl_id, check.num_cls_can_check};
    kez_client_push_request(client, command);
}

// Puts a request into the queue and attaches the step that will run it. The step is not called
// here: the creators fill `request.data` through the returned reference afterwards, before the
// queue gets to it.
Kez_Queued_Request &create(Kez_Client &client, Queued_Type type, Kez_Queued_Request_Proc proc) {
    Kez_Queued_Request &request = kez_queued_request_create(client, type, 0, 0);
    request.proc = proc;
    return request;
}

} // namespace

// ---- creators -------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_cl_list(Kez_Client &client, std::string_view project_id_or_name, uint32_t from_cl_id,
                                  int64_t limit, bool git_format, std::string_view output) {
    Kez_Queued_Request &request = create(client, Queued_Type::CL_LIST, step_cl_list);
    // The views are copied into strings because the step runs later, when the caller's buffers may
    // be gone. The values are matched to the fields by position, so their order must follow the
    // order of the struct's fields.
    request.data.cl_list = {std::string(project_id_or_name), from_cl_id, limit, git_format, std::string(output)};
    return request.id;
}

uint64_t kez_client_queue_print_cl(Kez_Client &client, std::string_view cl_id_or_tag, bool use_utc,
                                   bool can_run_offline) {
    Kez_Queued_Request &request = create(client, Queued_Type::PRINT_CL, step_print_cl);
    request.data.print_cl = {std::string(cl_id_or_tag), use_utc};
    // Whether the print may run without a connection is the caller's choice and has to be set on
    // each request; the step itself does not look at it.
    request.can_run_offline = can_run_offline;
    return request.id;
}

uint64_t kez_client_queue_print_asset(Kez_Client &client, std::string_view asset, bool can_run_offline) {
    Kez_Queued_Request &request = create(client, Queued_Type::PRINT_ASSET, step_print_asset);
    request.data.print_asset.asset = asset;
    request.can_run_offline = can_run_offline;
    return request.id;
}

uint64_t kez_client_queue_print_user(Kez_Client &client, std::string_view user, bool can_run_offline) {
    Kez_Queued_Request &request = create(client, Queued_Type::PRINT_USER, step_print_user);
    request.data.print_user.user = user;
    // The step reads nothing but the client's copy of the users, so when it runs offline it shows
    // the users as last received.
    request.can_run_offline = can_run_offline;
    return request.id;
}

uint64_t kez_client_queue_branch_add(Kez_Client &client, std::string_view project_id_or_name,
                                     std::string_view branch_name, Kez_Branch_State branch_state, uint32_t root_cl_id,
                                     bool auto_switch) {
    // Queued ahead of the branch request, so the project's copy is brought up to date before
    // step_branch_add checks the root changelist against it. The id returned below is that of the
    // branch request, not of this sync.
    kez_client_queue_project_sync(client, project_id_or_name);
    Kez_Queued_Request &request = create(client, Queued_Type::BRANCH_ADD, step_branch_add);
    request.data.branch_add = {std::string(project_id_or_name), std::string(branch_name), branch_state, root_cl_id,
                               auto_switch};
    return request.id;
}

uint64_t kez_client_queue_tag_add(Kez_Client &client, std::string_view project_id_or_name, uint32_t cl_id,
                                  std::string_view tag_name, bool allow_move) {
    Kez_Queued_Request &request = create(client, Queued_Type::TAG_ADD, step_tag_add);
    // An empty project text is stored as it is. It is resolved to the workspace's project only
    // when the step runs, so it means the workspace's project at that moment and not at the time
    // of this call.
    request.data.tag_add = {std::string(project_id_or_name), cl_id, std::string(tag_name), allow_move};
    return request.id;
}

uint64_t kez_client_queue_tag_remove(Kez_Client &client, std::string_view project_id_or_name,
                                     std::string_view tag_name) {
    Kez_Queued_Request &request = create(client, Queued_Type::TAG_REMOVE, step_tag_remove);
    request.data.tag_remove = {std::string(project_id_or_name), std::string(tag_name)};
    return request.id;
}

uint64_t kez_client_queue_set_build_flag(Kez_Client &client, std::string_view project_id_or_name,
                                         std::string_view cl_id_or_tag, std::string_view flag_name,
                                         Kez_Build_Flag_State flag_state, std::string_view data, bool ignore_data) {
    Kez_Queued_Request &request = create(client, Queued_Type::BUILD_FLAG_CHANGE, step_build_flag_change);
    Kez_Queued_Request_Data::Build_Flag_Change &change = request.data.build_flag_change;
    change.project_id_or_name = project_id_or_name;
    change.cl_id_or_tag = cl_id_or_tag;
    change.flag_name = flag_name;
    // With `ignore_data` the text passed in is dropped here, and the step then sends an empty one
    // together with the flag.
    if (!ignore_data) change.data = data;
    change.flag_state = flag_state;
    change.ignore_data = ignore_data;
    return request.id;
}

uint64_t kez_client_queue_get_build_flag(Kez_Client &client, std::string_view cl_id_or_tag,
                                         std::string_view flag_name) {
    Kez_Queued_Request &request = create(client, Queued_Type::BUILD_FLAG_GET, step_build_flag_get);
    // No project is stored, because the step takes the workspace's project when it runs.
    request.data.build_flag_get = {std::string(cl_id_or_tag), std::string(flag_name)};
    return request.id;
}

uint64_t kez_client_queue_force_trigger_hook(Kez_Client &client, uint32_t project_id, uint32_t cl_id,
                                             int64_t hook_index) {
    Kez_Queued_Request &request = create(client, Queued_Type::HOOK_FORCE_TRIGGER, step_hook_force_trigger);
    request.data.hook_force_trigger = {project_id, cl_id, hook_index};
    return request.id;
}

uint64_t kez_client_queue_user_add(Kez_Client &client, Kez_User_Data user_data) {
    assert_and_break(user_data.id == 0, "A user to add has no id yet, got %", user_data.id);
    Kez_Queued_Request &request = create(client, Queued_Type::USER_ADD, step_user_add);
    request.data.user_add.user_data = std::move(user_data);
    return request.id;
}

uint64_t kez_client_queue_user_edit(Kez_Client &client, std::string_view email_or_username, Kez_User_Data user_data,
                                    bool change_role) {
    // Queued first so that the edit step, which looks the user up in the local copy and compares
    // with it, runs after the sync. The id returned is that of the edit.
    kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
    Kez_Queued_Request &request = create(client, Queued_Type::USER_EDIT, step_user_edit);
    request.data.user_edit = {std::string(email_or_username), std::move(user_data), change_role};
    return request.id;
}

uint64_t kez_client_queue_user_reset_password(Kez_Client &client, std::span<const std::string_view> users) {
    // The sync goes first because the reset step checks ids and names against the local users;
    // without it, a user added recently could be skipped as unknown.
    kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
    Kez_Queued_Request &request = create(client, Queued_Type::USER_RESET_PASSWORD, step_user_reset_password);
    // Makes a string of its own for each view, since the caller's texts need not outlive this
    // call.
    request.data.user_reset_password.users.assign(users.begin(), users.end());
    return request.id;
}

// Sends the ids in batches, one command for each. With a batch size of 100, 250 ids would become
// commands of 100, 100 and 50. Only the id of the last command is returned, and 0 if the list is
// empty.
uint64_t kez_client_reset_user_passwords(Kez_Client &client, std::span<const uint32_t> user_ids) {
    uint64_t last_id = 0;
    for (size_t start = 0; start < user_ids.size(); start += KEZ_USER_RESET_PASSWORD_BATCH) {
        // The last batch takes what is left. `start` is below the size inside the loop, so the
        // subtraction cannot wrap around.
        const size_t count = std::min(KEZ_USER_RESET_PASSWORD_BATCH, user_ids.size() - start);
        Kez_Command_Request command;
        command.type = Kez_Command_Type::USER_RESET_PASSWORD;
        command.data.user_reset_password.user_ids.assign(user_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                         user_ids.begin() + static_cast<std::ptrdiff_t>(start + count));
        last_id = kez_client_push_request(client, command);
    }
    return last_id;
}

Kez_Request_Tracker kez_client_queue_set_server_config(Kez_Client &client, const Kez_Server_Config &config) {
    Kez_Queued_Request &request = create(client, Queued_Type::SERVER_CONFIG, step_server_config_set);
    // A full copy, so the caller may change or drop its configuration while the request waits. The
    // step later moves this copy on into the command.
    request.data.server_config.config = config;
    return create_tracker(request.id);
}

Kez_Request_Tracker kez_client_queue_get_server_config(Kez_Client &client) {
    // Has the same queue type as setting the configuration, so the two differ only in the step
    // attached. No data needs to be filled in.
    return create_tracker(create(client, Queued_Type::SERVER_CONFIG, step_server_config_get).id);
}

// Returns neither an id nor a tracker, so a caller has no handle for following this request.
void kez_client_queue_firewall_edit(Kez_Client &client, std::string_view ip, bool is_adding, bool to_whitelist) {
    Kez_Queued_Request &request = create(client, Queued_Type::FIREWALL_EDIT, step_firewall_edit);
    request.data.firewall_edit = {std::string(ip), is_adding, to_whitelist};
}

// Keeps at most one such request in the queue: a second call returns before it touches the
// firewall copy. An existing copy is reset in place and not replaced, so a pointer to it stays
// valid. From this call until the answers arrive the copy is empty, which does not mean that the
// server has no rules.
void kez_client_queue_firewall_get(Kez_Client &client) {
    if (kez_client_request_queue_get(client, Queued_Type::FIREWALL_GET, true)) {
        kez_log(Kez_Log_Level::INFO, "Request to get firewall already queued, ignoring");
        return;
    }
    create(client, Queued_Type::FIREWALL_GET, step_firewall_get);
    // The answers refill an empty copy.
    if (client.firewall) {
        *client.firewall = Kez_Firewall{};
    } else {
        client.firewall = std::make_unique<Kez_Firewall>();
    }
}

Kez_Request_Tracker kez_client_queue_maintenance(Kez_Client &client, int64_t age_in_seconds,
                                                 std::span<const Kez_Purge::Type> purge_types) {
    // Without a purge type there is nothing to do, so nothing is queued and the caller gets a
    // default tracker that belongs to no request.
    if (purge_types.empty()) return {};
    Kez_Queued_Request &request = create(client, Queued_Type::MAINTENANCE, step_maintenance);
    request.data.maintenance.purge_types.assign(purge_types.begin(), purge_types.end());
    request.data.maintenance.age_in_seconds = age_in_seconds;
    return create_tracker(request.id);
}

uint64_t kez_client_queue_check_integrity(Kez_Client &client, std::string_view project_id_or_name,
                                          uint32_t from_cl_id, int64_t num_cls_can_check) {
    // Unlike the tag commands, this one does not fall back to the workspace's project. An empty
    // text is refused at once, and 0 tells the caller that nothing was queued.
    if (project_id_or_name.empty()) {
        kez_log(Kez_Log_Level::ERROR, "No project id or name passed.");
        return 0;
    }
    Kez_Queued_Request &request = create(client, Queued_Type::CHECK_INTEGRITY, step_check_integrity);
    // `from_cl_id` is stored unchecked; the step compares it with the project's changelists when
    // it runs, by the copy the client has at that time.
    request.data.check_integrity = {from_cl_id, num_cls_can_check, std::string(project_id_or_name)};
    return request.id;
}
