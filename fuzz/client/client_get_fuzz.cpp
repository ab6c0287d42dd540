// GET_UPDATE and DOWNLOAD_ASSETS answers, as a server (or anything posing as one) might send them, handed to a client
// whose get waits for them. Nothing may crash or read outside the answer; nothing may be written but the numbered
// chunk files and the manifest of the get's own revision; every manifest entry written lies within its chunk file.
//
// A data root made once holds one committed changelist with three assets. Each input starts a get of 1 to 4
// transfers of that revision from an empty local store:
//   byte 0          bits 0-1: transfers - 1; bit 2: the GET_UPDATE answer carries one size fewer; bit 3: one more
//   then per size   2 bytes, little endian, signed: the transfer's size from the GET_UPDATE answer
//   then answers    each: 1 byte piece count n (0-7), n times {1 byte transfer id, 2 bytes signed piece size},
//                   2 bytes length of `bytes`, then that many bytes (cut short by the input's end)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kez_Client.h"
#include "content_store_fixture.h"
#include "fuzz_client.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
    fuzz::Content_Workspace ws{{Test_Content_File{"a.txt", test_text_content(100, 1)},
                                Test_Content_File{"b.txt", test_text_content(200, 2)},
                                Test_Content_File{"c.txt", test_text_content(300, 3)}}};
    std::string revision_folder = kez_project_get_cl_revision_path_talloc(ws.project(), ws.cl_id, 1, "");
};

Setup &setup() {
    static Setup *made = new Setup;
    return *made;
}

bool is_content_file(const std::string &name) {
    return name == "manifest" || (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos);
}

// An empty local store for the revision: its chunk files and manifest gone, the table's copy dropped.
void clear_store(Setup &s) {
    Kez_Project &project = s.ws.project();
    kez_project_free_manifest_if_loaded(project, s.ws.cl_id, 1);
    std::error_code ignored;
    for (const fs::directory_entry &entry : fs::directory_iterator(s.revision_folder, ignored))
        if (is_content_file(entry.path().filename().string())) fs::remove(entry.path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::Input_Scope scope;
    Setup &s = setup();
    Kez_Client &client = s.ws.client;
    Kez_Project &project = client.project_db.projects[0];
    clear_store(s);
    client.requests.entries.clear();
    fuzz::Byte_Reader in{data, size};

    const uint8_t mode = in.next();
    const int64_t count = (mode & 3) + 1;
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    get = Kez_Changelist_Get();
    get.type = Kez_Changelist_Get_Type::GET_ASSETS;
    get.state = Kez_Changelist_Get_State::SENDING_ASSET_IDS;
    get.project_id = 1;
    get.branch_id = 1;
    Kez_Command_Request update;
    update.type = Kez_Command_Type::GET_UPDATE;
    for (int64_t i = 0; i < count; i++) {
        Kez_Asset_Transfer transfer;
        transfer.transfer_id = i + 1;
        transfer.cl_id = s.ws.cl_id;
        transfer.cl_revision = 1;
        transfer.asset_id = s.ws.asset_ids[i % 3];
        get.transfers.push_back(transfer);
        update.data.get_update.transfer_ids.push_back(i + 1);
        update.data.get_update.shelve_assets.push_back({s.ws.cl_id, 1, transfer.asset_id});
    }
    get.index_sent = count;
    client.state = Kez_Client_State::GETTING;

    Kez_Command_Response sizes;
    sizes.type = Kez_Command_Type::GET_UPDATE;
    const int64_t answered = count - ((mode & 4) ? 1 : 0) + ((mode & 8) ? 1 : 0);
    for (int64_t i = 0; i < answered; i++) sizes.data.get_update.transfer_sizes.push_back(in.signed16());
    kez_client_handle_get_response(client, update, sizes);

    Kez_Command_Request download;
    download.type = Kez_Command_Type::DOWNLOAD_ASSETS;
    while (in.more() && get.state == Kez_Changelist_Get_State::DOWNLOADING) {
        Kez_Command_Response answer;
        answer.type = Kez_Command_Type::DOWNLOAD_ASSETS;
        Kez_Download_Assets_Response &pieces = answer.data.download_assets;
        const int n = in.next() & 7;
        for (int i = 0; i < n; i++) {
            pieces.transfer_ids.push_back(in.next());
            pieces.transfer_sizes.push_back(in.signed16());
        }
        const size_t length = static_cast<uint16_t>(in.next() | (in.next() << 8));
        for (size_t i = 0; i < length && in.more(); i++) pieces.bytes.push_back(in.next());
        kez_client_handle_get_response(client, download, answer);
    }

    // Whatever is in the manifest lies within its chunk files.
    if (Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, s.ws.cl_id, 1)) {
        for (const Kez_Changelist_Manifest_Entry &entry : manifest->entries) {
            FUZZ_CHECK(entry.chunk >= 0 && entry.offset >= 0 && entry.size >= 0);
            std::error_code error;
            const auto length =
                fs::file_size(kez_project_get_manifest_chunk_path_talloc(project, s.ws.cl_id, 1, entry.chunk), error);
            FUZZ_CHECK(!error && entry.offset + entry.size <= static_cast<int64_t>(length));
        }
    }
    kez_client_get_cancel(client);
    FUZZ_CHECK(get.state == Kez_Changelist_Get_State::NONE && !get.manifest_chunk_file.is_open());
    // Nothing written outside the metadata folder.
    for (const fs::directory_entry &entry : fs::directory_iterator(s.ws.folder))
        FUZZ_CHECK(entry.path().filename() == ".kez");
    return 0;
}
