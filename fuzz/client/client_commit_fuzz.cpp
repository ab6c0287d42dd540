// Shelf syncs and commit answers a server could send, handed to a client whose workspace changelists are linked to
// shelves 2 and 3, through the real response frame: SHELVE_SYNC answers in any number of pieces with any revision
// numbers, counts and `finished` flags, for requests under known and unknown uids, and COMMIT answers (now and then
// failed) naming any changelist id.
//
// Input: one byte per step. Bits 0-1 choose the step: a new SHELVE_SYNC request (of shelf 2, 3 or an unknown one, by
// bit 2), a piece answering the oldest request (bits 2-4: how many revisions; then per revision one byte, its
// number near the last held; then one byte: bit 0 finished, bits 1-3 added to the piece's `num_revisions`), a commit
// of a changelist (bit 2 chooses which), or an answer to the oldest request under its own type (bit 2: an error).
// Nothing may crash, and every local changelist holds its revisions numbered from 1 up to `num_revisions` without a
// gap.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "fuzz_client.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

void answer_oldest(Kez_Client &client, fuzz::Byte_Reader &in, uint8_t step) {
    Queue<Kez_Command_Request> &ring = client.connection.requests;
    if (ring.count == 0) return;
    const Kez_Command_Request &oldest = *ring.get_first();
    Kez_Command_Response response;
    response.request_id = oldest.id;
    response.type = oldest.type;
    const bool piece = (step & 3) == 1;
    if (!piece && (step & 4)) response.error = Kez_Command_Error::COMMIT_LOCKED_BY_ANOTHER;
    switch (oldest.type) {
    case Kez_Command_Type::SHELVE_SYNC: {
        Kez_Shelve_Sync_Response &sync = response.data.shelve_sync;
        const uint32_t held = oldest.data.shelve_sync.synced_revision;
        const int count = piece ? (step >> 2) & 7 : 0;
        uint32_t last = held;
        for (int i = 0; i < count; i++) {
            Kez_Changelist_Revision revision;
            revision.revision = held + in.next() % 5;
            last = revision.revision;
            Kez_Asset_Change change;
            change.asset_id = 1 + in.next() % 4;
            revision.changes.push_back(change);
            sync.cl_revisions.push_back(std::move(revision));
        }
        const uint8_t flags = piece ? in.next() : 1;
        sync.finished = flags & 1;
        sync.num_revisions = last + ((flags >> 1) & 7) % 3;
        sync.state = static_cast<Kez_Changelist_State>(in.next() % 5);
        break;
    }
    case Kez_Command_Type::COMMIT: response.data.commit.cl_id = in.next() % 6; break;
    default: break;
    }
    kez_client_handle_response(client, response);
}

// Every revision from 1 to `num_revisions` of each local changelist is held, in memory or in its file, under its
// own number.
void check_revisions(Kez_Client &client) {
    for (Kez_Project &project : client.project_db.projects) {
        for (uint32_t cl_id = 1; cl_id <= 6; cl_id++) {
            Kez_Changelist *cl = kez_project_get_cl(project, cl_id);
            if (!cl) continue;
            for (uint32_t r = 1; r <= cl->num_revisions; r++) {
                const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, r);
                FUZZ_CHECK(revision && revision->revision == r);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    fuzz::Client_Input input;
    std::unique_ptr<Kez_Client> &client = input.client;
    Kez_Connection &connection = client->connection;
    const std::string &root = input.root;
    Kez_Workspace &workspace = client->workspace;
    Kez_Project *project = test_create_project(client->project_db, root + ".kez/", 1, "p");
    Kez_Branch *branch = test_create_branch(*project, "b", 0);
    test_commit(*project, *branch, 1, {{"Known0.bin", 5}, {"Known1.bin", 5}});
    for (uint32_t shelf = 2; shelf <= 3; shelf++) {
        Kez_Changelist_Entry entry;
        entry.cl_id = shelf;
        entry.branch_id = 1;
        entry.owner_id = 1;
        kez_project_add_cl_entry(*project, entry);
    }
    test_set_workspace_paths(workspace, root, 1, 1);
    workspace.current_cl_id = 1;
    for (uint32_t shelf = 2; shelf <= 3; shelf++) {
        Kez_Workspace_Changelist &ws_cl = *kez_workspace_create_changelist(workspace, shelf == 2);
        ws_cl.shelf_id = {shelf, 0};
        const int32_t ws_cl_id = ws_cl.id;
        const std::string path = "Known" + std::to_string(shelf - 2) + ".bin";
        Kez_Workspace_File &ws_file =
            *get(workspace, test_add_ws_file(workspace, path, kez_project_get_asset_id(*project, path, false)));
        ws_file.transient_data.status = Kez_Workspace_File_Status::MOD;
        ws_file.fs_data.size = 5;
        kez_workspace_add_file_to_changelist(workspace, ws_file, ws_cl_id);
    }

    fuzz::Byte_Reader in{data, size};
    for (int round = 0; round < 200 && in.more(); round++) {
        input.drop_outgoing();
        const uint8_t step = in.next();
        switch (step & 3) {
        case 0: {
            const uint32_t cl_id = step & 4 ? 2 + (step >> 3) % 2 : 4 + (step >> 3) % 3;
            Kez_Post_Shelve_Options options;
            options.commit = step & 0x40;
            kez_client_shelve_sync(*client, cl_id, options);
            break;
        }
        case 2: {
            Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist_with_cl_id(workspace, step & 4 ? 2 : 3);
            if (ws_cl) kez_client_commit(*client, *ws_cl, step & 8, 0, TIMESTAMP128_INVALID);
            break;
        }
        default: answer_oldest(*client, in, step); break;
        }
        // Shelves started by a commit end here: this target is about the answers after them.
        while (!connection.shelves_in_progress.empty())
            kez_client_shelve_abort(*client, connection.shelves_in_progress.back().id, false);
        check_revisions(*client);
    }
    return 0;
}
