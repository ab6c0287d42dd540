// The stand-in for a get's planning and download, shared by the tests of the end of a get and the client driver's
// get-fixture action. It plays that part only: the server's stored revision folders (manifest and chunk files, the
// same format, with the records of shelves the client has not synced, as a shelf sync brings them) are copied into the
// client's local store, and the connection's get record is filled with one step per asset as the planning makes them
// (a folder or empty content: CREATE; a deletion: DELETE; otherwise COPY), in state RESOLVING_CONFLICTS with the
// client GETTING. Everything after that is the client's own code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Client.h"
#include "Kez_Manifest.h"
#include "Runtime/Int128.h"

// Revision folders hold these files: the manifest, the numbered chunks and the revision's record.
inline bool get_stand_in_is_content_file(const std::string &name) {
    return name == "manifest" || name.find_first_not_of("0123456789") == std::string::npos;
}

// Copies what the server stored for project 1 (its folder `server_project_folder`, ending in "/") into the client's
// local store; what the client holds already stays.
inline void get_stand_in_copy_store(Kez_Client &client, const std::string &server_project_folder) {
    namespace fs = std::filesystem;
    const fs::path from = server_project_folder + "cls/";
    const fs::path to = client.workspace.path + ".kez/1/cls/";
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(from)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (!get_stand_in_is_content_file(name) && name != "cl_revision" && name != "cl") continue;
        const fs::path target = to / fs::relative(entry.path(), from);
        fs::create_directories(target.parent_path());
        std::error_code ignored;
        fs::copy_file(entry.path(), target, fs::copy_options::skip_existing, ignored);
    }
    // A manifest looked up before its download is held empty: the download's is read instead.
    if (Kez_Project *project = kez_client_get_project(client)) kez_project_free_old_manifests(*project, 0);
}

// One step per asset the committed changelist changed.
inline std::vector<Kez_Get_Asset> get_stand_in_plan(Kez_Client &client, uint32_t cl_id) {
    std::vector<Kez_Get_Asset> steps;
    Kez_Project *project = kez_client_get_project(client);
    Kez_Changelist *cl = project ? kez_project_get_cl(*project, cl_id) : nullptr;
    if (!cl) return steps;
    const Kez_Changelist_Revision &revision = cl->committed_revision;
    for (const Kez_Asset_Change &change : revision.changes) {
        Kez_Get_Asset_Action action = Kez_Get_Asset_Action::COPY;
        if (change.type == Kez_Asset_Change_Type::DEL) action = Kez_Get_Asset_Action::DELETE;
        else if (change.size <= 0) action = Kez_Get_Asset_Action::CREATE;
        steps.push_back({action, {cl_id, revision.revision, change.asset_id}});
    }
    return steps;
}

// The get record as the planning leaves it once everything is downloaded.
inline void get_stand_in_start(Kez_Client &client, Kez_Changelist_Get_Type type, Kez_Shelf_Id shelf_id,
                               std::vector<Kez_Get_Asset> steps) {
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    get = Kez_Changelist_Get();
    get.id = ++client.connection.last_get_id;
    get.type = type;
    get.state = Kez_Changelist_Get_State::RESOLVING_CONFLICTS;
    get.project_id = client.workspace.project_id;
    get.branch_id = client.workspace.branch_id;
    get.shelf_id = shelf_id;
    get.assets = std::move(steps);
    get.start_time = monotonic_seconds();
    client.state = Kez_Client_State::GETTING;
}
