// Fuzzes the workspace load with the input as `.kez/workspace.cfg`. A refused file must stay as it was; a loaded
// record must have its paths derived from its ids and must save to a file that loads back to the same record and
// the same connection settings.
#include <cstdint>
#include <string>
#include <string_view>

#include "Kez_App.h"
#include "File_Journal/Durable_File.h"
#include "Kez_Client.h"
#include "fuzz_support.h"

namespace {

// Leaves out the derived paths, which the target checks against the ids, and the connection
// settings, which it compares on the two clients.
bool same_stored_members(const Kez_Workspace &a, const Kez_Workspace &b) {
    return a.version == b.version && a.log_level == b.log_level && a.get_type == b.get_type &&
           a.server_uid == b.server_uid && a.project_id == b.project_id && a.branch_id == b.branch_id &&
           a.default_ws_cl_id == b.default_ws_cl_id && a.current_cl_id == b.current_cl_id &&
           a.committed_cl_ids == b.committed_cl_ids;
}

// A failed read returns a marker instead of stopping, so the caller's comparison fails for any
// input other than that exact text.
std::string read_back(const std::string &path) {
    std::string text;
    return durable_file::read_whole(path, text, int64_t{1} << 30) == durable_file::Status::OK ? text : "<unreadable>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    // Static because `app` still points at it after this function returns.
    static Kez_App fuzz_app;
    fuzz_app.version = KEZ_VERSION;
    app = &fuzz_app;

    const std::string_view text = fuzz::as_text(data, size);
    const std::string root = fuzz::fresh_folder("workspace_cfg");
    const std::string path = root + ".kez/workspace.cfg";
    // Must follow the call for `root`, which deletes everything below it, and precede the write,
    // which aborts when the folder is missing.
    fuzz::fresh_folder("workspace_cfg/.kez");
    fuzz::write_file(path, text);

    Kez_Client client;
    client.workspace.path = root;
    const Kez_Workspace_Load_Result result = kez_workspace_load(client.workspace);
    if (!result.loaded) {
        FUZZ_CHECK(read_back(path) == text);
        return 0;
    }
    const Kez_Workspace &workspace = client.workspace;
    FUZZ_CHECK(workspace.version == KEZ_VERSION);
    // Project 5 with branch 0 must have a project path but no branch or temp path; project 0 with
    // branch 3 must have none of the three.
    FUZZ_CHECK(workspace.project_path.empty() == (workspace.project_id == 0));
    FUZZ_CHECK(workspace.branch_path.empty() == (workspace.project_id == 0 || workspace.branch_id == 0));
    FUZZ_CHECK(workspace.temp_path.empty() == workspace.branch_path.empty());
    if (!workspace.branch_path.empty()) FUZZ_CHECK(workspace.branch_path.starts_with(workspace.project_path));

    FUZZ_CHECK(kez_workspace_save(workspace));
    // A second, new client starts from defaults, so a member the save left out cannot pass by
    // keeping its value from the first load.
    Kez_Client again;
    again.workspace.path = root;
    const Kez_Workspace_Load_Result reloaded = kez_workspace_load(again.workspace);
    // The save came from a record at the current version, so this load must find nothing to
    // upgrade.
    FUZZ_CHECK(reloaded.loaded && !reloaded.upgraded_data_version);
    FUZZ_CHECK(same_stored_members(workspace, again.workspace));
    FUZZ_CHECK(again.host == client.host && again.port == client.port && again.email == client.email &&
               again.token == client.token);
    return 0;
}
