// The differences of one file as queued operations: DIFF_CLI turns the diff command's "-rev"/"-cl" arguments into two
// sides of the file's history on the workspace's branch; DIFF fetches those revisions, copies them into the temp
// folder and prints a line diff, starts the external diff application or leaves the copies for whoever asked.
//
// Revision n of an asset is the n-th entry (from 1) of its revision list on the branch. A side is a shelf id
// {changelist, revision}; {0, 0} on the right stands for the file in the workspace. Copies are written only inside the
// temp folder, under names built from the asset's validated name, never through a symbolic link at the destination.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "Diff_Myers/Diff_Myers.h"
#include "File_Journal/Durable_File.h"
#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Extraction.h"
#include "Kez_External_Apps.h"
#include "Kez_File_System.h"
#include "Kez_Plugin.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// The largest side a line diff reads: past it the texts are not diffed in one tick.
constexpr int64_t LINE_DIFF_MAX_FILE_BYTES = int64_t{512} << 20;

bool is_workspace_file(Kez_Shelf_Id side) { return side.cl_id == 0; }

Kez_Shelf_Id shelf_id_of(const Kez_Asset_Revision &revision) { return {revision.cl_id, revision.cl_revision}; }

std::string full_path(const Kez_Workspace &workspace, std::string_view relative_path) {
    return std::string(workspace.path).append(relative_path);
}

// ---- the command line's arguments ----

// What the DIFF_CLI step works on.
struct Diff_Cli_Context {
    Kez_Client &client;
    Kez_Project &project;
    Kez_Branch &branch;
    const Kez_Asset &asset;
    std::string_view path;  // as the request holds it, for messages
};

// A decimal number with an optional leading '+' or '-'; none for anything else.
std::optional<int64_t> parse_revision_value(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size() || magnitude > uint64_t{INT64_MAX})
        return std::nullopt;
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// One argument resolved against the side before it (`reference`); none when the step must stop (its message logged).
std::optional<Kez_Shelf_Id> resolve_argument(const Diff_Cli_Context &c, const Kez_Diff_Cli_Arg &arg,
                                             Kez_Shelf_Id reference) {
    const std::string_view project_name = c.project.data.name, branch_name = c.branch.data.name;
    switch (arg.type) {
    case Kez_Diff_Cli_Arg_Type::CHANGELIST: {
        const uint32_t cl_id = kez_client_get_cl_id_from_string(c.client, arg.value, &c.project);
        if (cl_id == 0) return Kez_Shelf_Id{0, 0};
        const Kez_Asset_Revision_Found found = kez_asset_get_revision_for_cl(c.asset, cl_id);
        return found.revision ? shelf_id_of(*found.revision) : Kez_Shelf_Id{0, 0};
    }
    case Kez_Diff_Cli_Arg_Type::REVISION: {
        const std::optional<int64_t> value = parse_revision_value(arg.value);
        if (!value) {
            kez_app_note_failure(2);  // a malformed value on the command line
            kez_log(Kez_Log_Level::ERROR, "Cannot diff % on %:%, % is not a valid delta for revision", c.path,
                    project_name, branch_name, arg.value);
            return std::nullopt;
        }
        int64_t number = *value;
        if (arg.value.front() == '+' || arg.value.front() == '-') {
            const Kez_Asset_Revision_Found found = reference.cl_id == 0
                                                       ? Kez_Asset_Revision_Found{}
                                                       : kez_asset_get_revision_for_cl(c.asset, reference.cl_id);
            if (!found.revision) {
                kez_log(Kez_Log_Level::INFO,
                        "Cannot diff %, it is trying to use delta revision but there is no revision for changelist % "
                        "on %:%",
                        c.path, kez_cl_id_tprint(reference.cl_id), project_name, branch_name);
                return std::nullopt;
            }
            // Saturating: a delta near the s64 limits is still out of range, never wrapped into it.
            const int64_t position = found.position;
            number = *value > INT64_MAX - position ? INT64_MAX : position + *value;
        }
        const int64_t count = static_cast<int64_t>(c.asset.revisions.size());
        if (number < 1) {
            kez_log(Kez_Log_Level::ERROR, "Cannot diff % on %:%, % is not a valid revision", c.path, project_name,
                    branch_name, number);
            return std::nullopt;
        }
        if (number > count) {
            kez_log(Kez_Log_Level::ERROR, "Cannot diff % on %:%, % revision does not exist (last one is %)", c.path,
                    project_name, branch_name, number, count);
            return std::nullopt;
        }
        return shelf_id_of(c.asset.revisions[static_cast<size_t>(number - 1)]);
    }
    }
    return Kez_Shelf_Id{0, 0};
}

// ---- the diff itself ----

// Why a DIFF could not go on; logged once by the step.
struct Diff_Failure {
    std::string reason;
};

// The branch that owns a side's changelist, loaded, and the asset in it.
struct Side_Source {
    Kez_Branch *branch = nullptr;
    const Kez_Asset *asset = nullptr;
};

std::optional<Side_Source> side_source(Kez_Project &project, uint32_t asset_id, Kez_Shelf_Id side,
                                       Diff_Failure &failure) {
    const Kez_Changelist_Entry *entry = side.cl_id == 0 ? nullptr : kez_project_get_cl_entry(project, side.cl_id);
    if (!entry) {
        failure.reason = tprint("couldn't load cl entry %", kez_cl_id_tprint(side.cl_id));
        return std::nullopt;
    }
    Kez_Branch *branch = kez_project_get_branch(project, entry->branch_id);
    if (!branch) {
        failure.reason =
            tprint("couldn't load branch % that owns %", entry->branch_id, kez_shelf_id_tprint(side));
        return std::nullopt;
    }
    if (branch->load_state != Kez_Branch_Load_State::LOADED)
        kez_branch_init(*branch, project, kez_project_get_branch_path_talloc(project, branch->data.id));
    const Kez_Asset *asset = kez_asset_db_get(branch->asset_db, asset_id);
    if (!asset) {
        failure.reason = tprint("couldn't get % from asset db of branch %", kez_asset_id_tprint(asset_id),
                                branch->data.id);
        return std::nullopt;
    }
    return Side_Source{branch, asset};
}

// Copies a revision of the asset into the temp folder; its path, or none with the failure's reason.
std::optional<std::string> copy_side(Kez_Client &client, Kez_Project &project, uint32_t asset_id, Kez_Shelf_Id side,
                                     std::string_view temp_folder_override, Diff_Failure &failure) {
    const std::optional<Side_Source> source = side_source(project, asset_id, side, failure);
    if (!source) return std::nullopt;
    const std::string path =
        kez_workspace_get_temp_remote_path_talloc(client.workspace, *source->asset, side, false, temp_folder_override);
    if (path.empty() || !kez_copy_from_manifest_to_path(client, asset_id, side, path)) {
        failure.reason = tprint("couldn't copy from % manifest to %", kez_shelf_id_tprint(side), path);
        return std::nullopt;
    }
    return path;
}

// The path the workspace side is read from: the file, the temp folder's empty file for a locally deleted one, or,
// without a workspace record, where the asset would be.
std::optional<std::string> workspace_side(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                          uint32_t asset_id, Diff_Failure &failure) {
    Kez_Workspace &workspace = client.workspace;
    const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(workspace, &project, asset_id);
    if (!ws_file) {
        return full_path(workspace,
                         kez_build_true_relative_path_talloc(asset_id, project, branch, workspace.current_cl_id, 0));
    }
    if (ws_file->transient_data.status == Kez_Workspace_File_Status::DEL) {
        std::string empty = kez_workspace_create_temp_empty_file(workspace);
        if (empty.empty()) {
            failure.reason =
                "couldn't create an empty file to use in diff since the workspace file is currently deleted";
            return std::nullopt;
        }
        return empty;
    }
    return full_path(workspace, ws_file->relative_path);
}

// Reads one side whole; false (ERROR logged) when it cannot be read.
bool read_side(std::string_view path, std::string &text) {
    if (durable_file::read_whole(path, text, LINE_DIFF_MAX_FILE_BYTES) == durable_file::Status::OK) return true;
    kez_log(Kez_Log_Level::ERROR, "Couldn't perform diff, failed to open %", path);
    return false;
}

// Logs the normal-format line diff of the two sides as one INFO message.
void log_line_diff(Kez_Client &client, const Kez_Queued_Request_Data::Diff &diff, std::string_view left_path,
                   std::string_view right_path) {
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Cannot diff, workspace does not have a branch set");
        return;
    }
    if (!kez_asset_db_get(branch->asset_db, diff.asset_id)) {
        kez_log(Kez_Log_Level::ERROR, "Cannot diff, asset with id % does not exist", diff.asset_id);
        return;
    }
    // The workspace side is the file itself, even when it is deleted locally (the empty stand-in is for tools that
    // need two files): a missing file is reported, not shown as emptied.
    std::string right_file = std::string(right_path);
    bool right_is_empty = false;
    if (is_workspace_file(diff.right_shelf_id)) {
        const Kez_Workspace_File *ws_file = kez_workspace_get_with_asset_id(client.workspace, project, diff.asset_id);
        right_is_empty = !ws_file;
        if (ws_file) right_file = full_path(client.workspace, ws_file->relative_path);
    }
    std::string left, right;
    bool read = is_workspace_file(diff.left_shelf_id) || read_side(left_path, left);
    if (!right_is_empty) read = read_side(right_file, right) && read;
    if (!read) return;

    const std::vector<std::string_view> old_lines = diff_myers_split(left, false);
    const std::vector<std::string_view> new_lines = diff_myers_split(right, false);
    std::vector<Edit_Line> script;
    if (!diff_myers(old_lines, new_lines, script)) {
        kez_log(Kez_Log_Level::ERROR, "Couldn't perform diff, the two versions differ in too many lines");
        return;
    }
    const Edit_Chunks chunks = diff_myers_build_edit_chunks(script, 0);
    String_Builder sb;
    diff_myers_print_to_builder(sb, chunks.edit_chunks);
    kez_log(Kez_Log_Level::INFO, "%", sb.view());
}

// True while the revisions asked for are still on their way.
bool is_waiting_for_get(Kez_Client &client, uint64_t request_id) {
    if (client.state != Kez_Client_State::IDLE) return true;
    Queue<Kez_Command_Request> &awaiting = client.connection.requests;
    for (int64_t i = 0; i < awaiting.count; i++)
        if (awaiting.at(i).id == request_id) return true;
    const Kez_Client_Pending_Requests &pending = client.requests;
    for (size_t i = static_cast<size_t>(pending.current_index); i < pending.entries.size(); i++)
        if (pending.entries[i].id == request_id) return true;
    return false;
}

// Copies both sides and acts by the diff's type; the reason when it could not.
std::optional<Diff_Failure> finish_diff(Kez_Client &client, const Kez_Queued_Request_Data::Diff &diff) {
    Diff_Failure failure;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) return Diff_Failure{"couldn't get branch from client"};
    if (!side_source(*project, diff.asset_id, diff.left_shelf_id, failure)) return failure;

    // The plug-in's folder was checked when it was set: an existing folder of this user reached without links.
    std::string_view override_folder;
    if (diff.diff_type == Kez_Diff_Type::FROM_PLUGIN && client.plugin)
        override_folder = client.plugin->temp_path_override;
    // The copies are of private files: the temp folder is the owner's alone.
    if (override_folder.empty() && !kez_create_private_directory(client.workspace.temp_path))
        return Diff_Failure{tprint("couldn't create temp folder %", client.workspace.temp_path)};

    const std::optional<std::string> left_path =
        copy_side(client, *project, diff.asset_id, diff.left_shelf_id, override_folder, failure);
    if (!left_path) return failure;
    const std::optional<std::string> right_path =
        is_workspace_file(diff.right_shelf_id)
            ? workspace_side(client, *project, *branch, diff.asset_id, failure)
            : copy_side(client, *project, diff.asset_id, diff.right_shelf_id, override_folder, failure);
    if (!right_path) return failure;

    switch (diff.diff_type) {
    case Kez_Diff_Type::FROM_EXTERNAL_APP: {
        // The tool runs on its own; what it does with the two files is its business.
        Process process;
        kez_launch_diff_app(app->preferences, &process, *left_path, *right_path);
        break;
    }
    case Kez_Diff_Type::FROM_CLI: log_line_diff(client, diff, *left_path, *right_path); break;
    case Kez_Diff_Type::FROM_QUICK_DIFF:
    case Kez_Diff_Type::FROM_PLUGIN: break;
    }
    return std::nullopt;
}

} // namespace

// ---- DIFF_CLI -------------------------------------------------------------------------------------------------------

void kez_client_queue_diff_cli(Kez_Client &client, std::string_view path, std::span<const Kez_Diff_Cli_Arg> args) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::DIFF_CLI,
                                                            client.workspace.project_id, client.workspace.branch_id);
    // An absolute path inside the workspace becomes relative, whatever its letter case. The cut is made by byte
    // count, so only when lower-casing kept both lengths.
    const std::string path_key = utf8_to_lower_unique(path);
    const std::string root_key = utf8_to_lower_unique(client.workspace.path);
    if (!root_key.empty() && path_key.size() == path.size() && root_key.size() == client.workspace.path.size() &&
        path_key.starts_with(root_key))
        path.remove_prefix(root_key.size());
    request.data.diff_cli.relative_path = std::string(path);
    request.data.diff_cli.args.assign(args.begin(), args.end());
    request.proc = kez_queued_request_step_diff_cli;
}

void kez_queued_request_step_diff_cli(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    const Kez_Queued_Request_Data::Diff_Cli &data = request.data.diff_cli;
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch || !project) {
        kez_log(Kez_Log_Level::ERROR, "Cannot diff, no branch set on workspace %", client.workspace.path);
        return;
    }
    const std::string_view path = data.relative_path;
    const uint32_t asset_id =
        path.empty() ? 0 : kez_project_get_asset_id(*project, utf8_to_lower_unique(path), true);
    const Kez_Asset *asset = asset_id == 0 ? nullptr : kez_asset_db_get(branch->asset_db, asset_id);
    if (!asset) {
        kez_log(Kez_Log_Level::INFO, "File % has not yet been committed to %:%", path, project->data.name,
                branch->data.name);
        return;
    }
    const Diff_Cli_Context context{client, *project, *branch, *asset, path};
    const Kez_Asset_Revision_Found base = kez_asset_get_revision_for_workspace(*asset, client.workspace);
    const Kez_Shelf_Id base_side = base.revision ? shelf_id_of(*base.revision) : Kez_Shelf_Id{0, 0};

    Kez_Shelf_Id left{0, 0}, right{0, 0};
    if (data.args.empty()) {
        if (!base.revision) {
            kez_log(Kez_Log_Level::INFO, "File % does not have any revision before changelist % on %:%", path,
                    kez_cl_id_tprint(client.workspace.current_cl_id), project->data.name, branch->data.name);
            return;
        }
        left = base_side;
    } else {
        const std::optional<Kez_Shelf_Id> first = resolve_argument(context, data.args[0], base_side);
        if (!first) return;
        left = *first;
        if (data.args.size() > 1) {
            const std::optional<Kez_Shelf_Id> second = resolve_argument(context, data.args[1], left);
            if (!second) return;
            right = *second;
        }
    }
    kez_client_queue_diff(client, asset_id, left, right, Kez_Diff_Type::FROM_CLI);
}

// ---- DIFF -----------------------------------------------------------------------------------------------------------

uint64_t kez_client_queue_diff(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id left_shelf_id,
                               Kez_Shelf_Id right_shelf_id, Kez_Diff_Type diff_type) {
    if (asset_id == 0) return 0;
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::DIFF, 0, 0);
    request.data.diff = {asset_id, left_shelf_id, right_shelf_id, 0, diff_type};
    request.proc = kez_queued_request_step_diff;
    return request.id;
}

uint64_t kez_client_queue_diff(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id other_shelf_id,
                               Kez_Diff_Type diff_type) {
    return kez_client_queue_diff(client, asset_id, other_shelf_id, {0, 0}, diff_type);
}

void kez_queued_request_step_diff(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Queued_Request_Data::Diff &diff = request.data.diff;
    if (diff.get_assets_request_id == 0) {
        std::vector<Kez_Shelve_Asset> wanted = {
            {diff.left_shelf_id.cl_id, diff.left_shelf_id.cl_revision, diff.asset_id}};
        if (!is_workspace_file(diff.right_shelf_id))
            wanted.push_back({diff.right_shelf_id.cl_id, diff.right_shelf_id.cl_revision, diff.asset_id});
        diff.get_assets_request_id = kez_client_get_assets(client, wanted, Kez_Changelist_Get_Type::GET_ASSETS_ONLY);
        // A get that could not start (the client busy) is asked for again on the next call, unless the workspace has
        // no project, which no later call can mend: then the step goes on and reports it.
        if (diff.get_assets_request_id != 0 || kez_client_get_project(client)) return;
    } else {
        if (is_waiting_for_get(client, diff.get_assets_request_id)) return;
        diff.get_assets_request_id = 0;
    }
    done = true;
    if (const std::optional<Diff_Failure> failure = finish_diff(client, diff)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to launch diff for % between % and %, %",
                kez_asset_id_tprint(diff.asset_id), kez_shelf_id_tprint(diff.left_shelf_id),
                is_workspace_file(diff.right_shelf_id) ? std::string("workspace file")
                                                       : kez_shelf_id_tprint(diff.right_shelf_id),
                failure->reason);
    }
}
