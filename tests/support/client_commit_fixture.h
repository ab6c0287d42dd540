// A hand-pumped client for the commit tests: project alpha, branch dev at changelist 1 (Known.bin and Other.bin
// committed), changelist 2 known as the shelf's entry, and two workspace changelists (the default one first). Files
// are added with their status and data; `shelve_locally` records revision 1 of the shelf as a finished shelve and
// shelf sync leave it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "client_test_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

using Type = Kez_Command_Type;
using Status = Kez_Workspace_File_Status;
using File_State = Kez_Workspace_File_State;
using Cl_State = Kez_Workspace_Changelist_State;
using Lock = Kez_Workspace_File_Lock_Flags;

constexpr uint32_t ANN = 1;
constexpr uint32_t SHELF_CL = 2;

// A client on branch dev of project alpha at changelist 1 (Known.bin and Other.bin committed), changelist 2 known as
// its shelf's entry, and two workspace changelists (the default one first).
struct Commit_Stand {
    Commit_Stand() {
        root_ = hand_.make_workspace();
        Kez_Client &c = *hand_;
        c.connection.user_id = ANN;
        kez_user_db_add(c.user_db, {ANN, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0});
        Kez_Project *alpha = test_create_project(c.project_db, root_ + ".kez/", 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        test_commit(*alpha, *dev, ANN, {{"Known.bin", 10}, {"Other.bin", 10}});
        Kez_Changelist_Entry shelf;
        shelf.cl_id = SHELF_CL;
        shelf.branch_id = dev->data.id;
        shelf.owner_id = ANN;
        kez_project_add_cl_entry(*alpha, shelf);
        kez_project_save_cl_db(*alpha);
        kez_project_save_asset_path_db(*alpha);
        test_set_workspace_paths(c.workspace, root_, 1, 1);
        c.workspace.current_cl_id = 1;
        ws_cl_ = kez_workspace_create_changelist(c.workspace, true)->id;
        other_cl_ = kez_workspace_create_changelist(c.workspace, false)->id;
        hand_.log.clear();
    }

    Kez_Client &client() { return *hand_; }
    Kez_Project &alpha() { return client().project_db.projects[0]; }
    Kez_Branch &dev() { return alpha().branch_db.branches[0]; }
    Kez_Workspace &workspace() { return client().workspace; }
    Kez_Workspace_Changelist &ws_cl(int64_t id = 0) { return *kez_workspace_get_changelist(workspace(), id ? id : ws_cl_); }

    // A file (a folder when the path ends in "/") under its parent folder, with that status and data; in changelist
    // `in_cl` unless 0. New assets get ids from 100.
    Kez_Workspace_File &add(const std::string &path, Status status, int64_t in_cl, int64_t size = 5,
                            uint64_t checksum = 77) {
        uint32_t asset_id = kez_project_get_asset_id(alpha(), path, false);
        if (asset_id == 0) asset_id = next_asset_id_++;
        const Flat_Array_Locator id = test_add_ws_file(workspace(), path, asset_id);
        Kez_Workspace_File &ws_file = *get(workspace(), id);
        std::string parent_path = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
        parent_path = parent_path.substr(0, parent_path.rfind('/') + 1);
        Kez_Workspace_File *parent = parent_path.empty() ? get(workspace(), workspace().ws_file_db.root_id)
                                                         : kez_workspace_get_with_relative_path(workspace(), parent_path);
        ws_file.parent = parent->id;
        parent->children.push_back(id);
        ws_file.transient_data.status = status;
        ws_file.fs_data.size = ws_file.is_directory ? 0 : size;
        ws_file.fs_data.checksum = checksum;
        if (in_cl) kez_workspace_add_file_to_changelist(workspace(), *get(workspace(), id), in_cl);
        return *get(workspace(), id);
    }
    Kez_Workspace_File *file(const std::string &path) { return kez_workspace_get_with_relative_path(workspace(), path); }

    // Records revision 1 of the shelf as the changelist stands now (its changed files and comment) and links the
    // changelist to it, as a finished shelve and shelf sync leave them. `save_revision` false leaves the revision's
    // file out.
    void shelve_locally(bool save_revision = true) {
        Kez_Changelist_Revision revision;
        revision.revision = 1;
        revision.owner = ANN;
        revision.comment = ws_cl().comment;
        for (Flat_Array_Locator id : ws_cl().files) {
            const Kez_Workspace_File *ws_file = get(workspace(), id);
            if (ws_file->transient_data.status == Status::NONE) continue;
            Kez_Asset_Change change;
            change.asset_id = ws_file->asset_id;
            change.size = ws_file->fs_data.size;
            change.checksum = ws_file->fs_data.checksum;
            revision.changes.push_back(change);
        }
        Kez_Changelist cl;
        cl.id = SHELF_CL;
        cl.branch_id = 1;
        cl.owner = ANN;
        cl.state = Kez_Changelist_State::SHELVED;
        cl.num_revisions = 1;
        kez_project_save_cl(alpha(), cl);
        if (save_revision) kez_project_save_cl_revision(alpha(), cl, revision);
        kez_project_add_cl(alpha(), cl);
        ws_cl().shelf_id = {SHELF_CL, 1};
    }
    void commit() { kez_client_commit(client(), ws_cl(), true, 0, TIMESTAMP128_INVALID); }
    std::vector<Type> sent() { return hand_.written_types(); }
    std::vector<std::string> errors() {
        std::vector<std::string> found;
        for (size_t i = 0; i < hand_.log.lines.size(); i++)
            if (hand_.log.levels[i] == Kez_Log_Level::ERROR) found.push_back(hand_.log.lines[i]);
        return found;
    }

    // Answers the oldest request awaiting one, with what `fill` puts in the response (an error answer when `error` is
    // set); whether that request is still awaiting more.
    bool answer_oldest(const std::function<void(Kez_Command_Response &)> &fill,
                       Kez_Command_Error error = Kez_Command_Error::NONE) {
        Kez_Command_Request &oldest = *hand_.written().front();
        const uint64_t id = oldest.id;
        Kez_Command_Response response;
        response.request_id = id;
        response.type = oldest.type;
        response.error = error;
        if (fill) fill(response);
        kez_client_handle_response(client(), response);
        return !hand_.written().empty() && hand_.written().front()->id == id;
    }
    // The kinds of the queued requests, in queue order.
    std::vector<Kez_Queued_Request_Type> queued() {
        std::vector<Kez_Queued_Request_Type> kinds;
        for (const Kez_Queued_Request &request : client().request_queue.requests) kinds.push_back(request.type);
        for (const Kez_Queued_Request &request : client().request_queue.requests_waiting_add) kinds.push_back(request.type);
        return kinds;
    }

    Hand_Client hand_;
    std::string root_;
    int32_t ws_cl_ = 0;
    int32_t other_cl_ = 0;
    uint32_t next_asset_id_ = 100;
};

