// A shelve in progress of ten files fed with answers a server could send: SHELVE_RENAMES answers with any number of
// ids, SHELVE answers asking for any assets under any transfer ids, and UPLOAD_ASSET answers, now and then failed,
// through the real response frame of a client whose workspace also holds a tracked file outside the shelve.
//
// Input: one byte per answer choosing its shape (bit 0: an error answer; bits 1-3: how many ids or transfers), then
// as many bytes as the shape needs (ids near the last asset id; assets 0-15, transfer ids 0-7). Nothing may crash,
// the file outside the shelve is never opened, every transfer names a file of the shelve, and the shelve either goes
// on or is aborted with the client idle again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "client_shelve_fixture.h"
#include "fuzz_client.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

void write_file_for_fuzz(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

void answer_oldest(Kez_Client &client, fuzz::Byte_Reader &in) {
    Queue<Kez_Command_Request> &ring = client.connection.requests;
    if (ring.count == 0) return;
    const Kez_Command_Request &oldest = *ring.get_first();
    Kez_Command_Response response;
    response.request_id = oldest.id;
    response.type = oldest.type;
    const uint8_t shape = in.next();
    const int count = (shape >> 1) & 7;
    if (shape & 1) response.error = Kez_Command_Error::TRANSFER_FAILED_CHECKSUM;
    const uint32_t last_asset_id = client.project_db.projects[0].asset_path_db.last_asset_id;
    switch (oldest.type) {
    case Kez_Command_Type::SHELVE_BEGIN:
        response.error = Kez_Command_Error::NONE;
        response.data.shelve_begin = {2, 1, 0, 1, Kez_Changelist_State::CREATED, 1};
        break;
    case Kez_Command_Type::SHELVE_RENAMES:
        for (int i = 0; i < count; i++) response.data.shelve_renames.new_asset_ids.push_back(last_asset_id + in.next() % 24);
        break;
    case Kez_Command_Type::SHELVE:
        for (int i = 0; i < count; i++) {
            const uint32_t asset_id = in.next() % 16;
            response.data.shelve.required_transfers.push_back({asset_id, 1, in.next() % 8});
        }
        break;
    case Kez_Command_Type::SHELVE_END: response.data.shelve_end = {2, shape & 2 ? 1u : 0u, {}}; break;
    default: break;
    }
    kez_client_handle_response(client, response);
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
    test_commit(*project, *branch, 1, {{"Known0.bin", 5}, {"Known1.bin", 5}, {"Outside.bin", 6}});
    test_set_workspace_paths(workspace, root, 1, 1);
    Kez_Workspace_Changelist &ws_cl = *kez_workspace_create_changelist(workspace, true);
    const int64_t ws_cl_id = ws_cl.id;
    Kez_Workspace_File &outside =
        *get(workspace, test_add_ws_file(workspace, "Outside.bin", kez_project_get_asset_id(*project, "outside.bin", true)));
    write_file_for_fuzz(root + "Outside.bin", "secret");
    outside.fs_data.size = 6;
    for (int i = 0; i < 10; i++) {
        const std::string path = i < 2 ? "Known" + std::to_string(i) + ".bin" : "new" + std::to_string(i) + ".bin";
        const std::string content(static_cast<size_t>(i * 7), static_cast<char>('a' + i));
        Kez_Workspace_File &ws_file = *get(
            workspace, test_add_ws_file(workspace, path, kez_project_get_asset_id(*project, path, false)));
        ws_file.transient_data.status = i < 2 ? Kez_Workspace_File_Status::MOD : Kez_Workspace_File_Status::ADD;
        ws_file.fs_data.size = static_cast<int64_t>(content.size());
        write_file_for_fuzz(root + path, content);
        kez_workspace_add_file_to_changelist(workspace, ws_file, ws_cl_id);
    }
    const uint64_t shelve_id = shelve_fixture_start(*client, ws_cl_id);
    FUZZ_CHECK(shelve_id != 0);

    fuzz::Byte_Reader in{data, size};
    for (int round = 0; round < 400 && in.more() && !connection.shelves_in_progress.empty(); round++) {
        input.drop_outgoing();
        kez_client_handle_shelves_in_progress(*client);
        answer_oldest(*client, in);
        FUZZ_CHECK(outside.state == Kez_Workspace_File_State::IDLE);
        for (const Kez_Changelist_Shelve &shelve : connection.shelves_in_progress) {
            for (const Kez_Asset_Transfer &transfer : shelve.transfers) {
                bool in_shelve = false;
                for (const Kez_Workspace_File *ws_file : shelve.ws_files)
                    in_shelve = in_shelve || ws_file->asset_id == transfer.asset_id;
                FUZZ_CHECK(in_shelve);
            }
        }
        FUZZ_CHECK(!connection.shelves_in_progress.empty() || client->state == Kez_Client_State::IDLE);
    }
    return 0;
}
