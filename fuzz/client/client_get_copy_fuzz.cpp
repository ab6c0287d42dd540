// Stored chunk bytes and manifest entries through a get's copy of one asset into the workspace. A client's chunk files
// hold what a server sent and what its own disk gives back: nothing may crash, read or write outside its buffers, or
// write anywhere but the temporary file; each input ends in either a verified file or exactly one counted error with
// the workspace file as it was, and no temporary file left.
//
// A data root made once holds one committed changelist with one asset (text of 3,000 bytes). Each input rewrites chunk
// "0" of its revision and the asset's manifest entry:
//   byte 0      bit 0 gives the entry a negative offset, bit 1 starts it 4 bytes into the chunk, bits 2-3 pick its
//               size (the chunk's length, 3 fewer, 5 more, or 0)
//   the rest    the chunk file's bytes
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

const std::string PREVIOUS = "the workspace file as it was";

struct Setup {
    Test_Bytes content = test_text_content(3000, 1);
    fuzz::Content_Workspace ws{{Test_Content_File{"a.txt", content}}};
    uint32_t asset_id = ws.asset_ids[0];
    std::string target = ws.folder + "a.txt";
};

int64_t failures = 0;  // ERROR "Failed to copy" lines of the current input

void count_failures(std::string_view message, void *, Log_Info info) {
    if (static_cast<Kez_Log_Level>(info.user_flags) == Kez_Log_Level::ERROR && message.starts_with("Failed to copy "))
        failures++;
}

void write_whole(const std::string &path, const void *bytes, size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(bytes, 1, size, file) == size);
    std::fclose(file);
}

std::string read_whole(const std::string &path) {
    std::string bytes;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
        std::fclose(file);
    }
    return bytes;
}

Setup &setup() {
    static Setup *made = new Setup;
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz::Input_Scope scope;
    Setup &s = setup();
    context.logger = count_failures;
    failures = 0;
    Kez_Project &project = s.ws.project();
    const uint8_t mode = data[0];
    const int64_t length = static_cast<int64_t>(size - 1);

    const std::string revision_folder = kez_project_get_cl_revision_path_talloc(project, s.ws.cl_id, 1, "");
    write_whole(revision_folder + "0", data + 1, size - 1);
    Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project, s.ws.cl_id, 1);
    FUZZ_CHECK(manifest && manifest->entries.size() == 1);
    const int64_t sizes[] = {length, length - 3, length + 5, 0};
    const int64_t offset = (mode & 1) ? -1 : (mode & 2) ? 4 : 0;
    manifest->entries[0] = {s.asset_id, 0, offset, sizes[(mode >> 2) & 3], Kez_Storage_Type::COMPRESSED};
    write_whole(s.target, PREVIOUS.data(), PREVIOUS.size());

    Kez_Client &client = s.ws.client;
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    get = Kez_Changelist_Get();
    get.type = Kez_Changelist_Get_Type::GET_ASSETS;
    get.state = Kez_Changelist_Get_State::COPYING;
    get.shelf_id = {s.ws.cl_id, 1};
    get.assets = {{Kez_Get_Asset_Action::COPY, {s.ws.cl_id, 1, s.asset_id}}};
    client.state = Kez_Client_State::GETTING;
    app->frame_end_time = monotonic_seconds() + 3600;
    for (int slices = 0; client.state == Kez_Client_State::GETTING && slices < 1000; slices++)
        kez_client_get_copy(client);
    FUZZ_CHECK(client.state == Kez_Client_State::IDLE);
    FUZZ_CHECK(get.state == Kez_Changelist_Get_State::NONE);

    // A verified file, or one counted error and the file as it was.
    const std::string written = read_whole(s.target);
    if (failures == 0) {
        FUZZ_CHECK(written == std::string(s.content.begin(), s.content.end()));
    } else {
        FUZZ_CHECK(failures == 1);
        FUZZ_CHECK(written == PREVIOUS);
    }
    // Nothing else written: no temporary file in the metadata folder's temp folder nor in the workspace.
    std::error_code ignored;
    if (fs::is_directory(client.workspace.temp_path)) FUZZ_CHECK(fs::is_empty(client.workspace.temp_path, ignored));
    for (const fs::directory_entry &entry : fs::directory_iterator(s.ws.folder))
        FUZZ_CHECK(entry.path().filename() == ".kez" || entry.path().filename() == "a.txt");
    return 0;
}
