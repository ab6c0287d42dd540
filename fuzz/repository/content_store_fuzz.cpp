// Chunk bytes under manifest entries, through extraction and the integrity check. A client's chunk files hold what a
// server sent, and a server's integrity check reads whatever its disk gives back: nothing may crash, read or write
// outside its buffers, allocate out of proportion to the input, or leave a temporary file behind.
//
// A data root made once holds one committed changelist with two assets. Each input rewrites chunk "0" of its revision
// and the two manifest entries over it:
//   byte 0      how the entries lie: bits 0-1 pick the second entry's size (what is left, 2 more, 10 fewer, or the
//               whole input again), bit 2 puts the second entry in chunk 1, bit 3 gives the first a negative offset
//   bytes 1-2   the first entry's size (u16, capped at the chunk's length)
//   the rest    the chunk file's bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kez_Extraction.h"
#include "content_store_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
    Kez_App the_app;
    std::string folder;
    Kez_Client client;
    uint32_t cl_id = 0;
    uint32_t first_asset = 0;
    uint32_t second_asset = 0;
    Kez_Server_Integrity_Check check;
};

void require(bool condition) {
    if (!condition) std::abort();
}

void write_whole(const std::string &path, const Test_Bytes &bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    require(file != nullptr);
    require(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    std::fclose(file);
}

Setup &setup() {
    static Setup *made = [] {
        auto *s = new Setup;
        app = &s->the_app;
        app->mode = Kez_Mode::CLI;
        context.logger = [](std::string_view, void *, Log_Info) {};
        context.assertion_failed = [](std::string_view, int, int, std::string_view) { return false; };
        // On a memory file system when there is one: every input writes and renames files.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "kez_content_fuzz_XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr);
        s->folder = pattern + "/";
        std::atexit([] { fs::remove_all(setup().folder); });
        s->client.workspace.path = s->folder;
        s->client.workspace.project_id = 1;
        s->client.workspace.branch_id = 1;
        Kez_Project *project = test_create_project(s->client.project_db, s->folder + ".kez/", 1, "fuzz");
        Kez_Branch *branch = test_create_branch(*project, "main", 0);
        s->cl_id = test_commit_content(*project, *branch,
                                       {{"a.txt", test_text_content(3000, 1)}, {"b.bin", test_random_content(500, 2)}});
        require(s->cl_id != 0);
        s->first_asset = kez_project_get_asset_id(*project, "a.txt", true);
        s->second_asset = kez_project_get_asset_id(*project, "b.bin", true);
        s->check = test_integrity_check({s->cl_id, 0});
        return s;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    Setup &s = setup();
    Kez_Project &project = s.client.project_db.projects[0];
    const uint8_t mode = data[0];
    const Test_Bytes chunk(data + 3, data + size);
    const int64_t length = static_cast<int64_t>(chunk.size());
    const int64_t first_size = std::min<int64_t>(data[1] | data[2] << 8, length);
    const int64_t rest = length - first_size;
    const int64_t second_sizes[] = {rest, rest + 2, rest - 10, length};

    const std::string revision_folder = kez_project_get_cl_revision_path_talloc(project, s.cl_id, 1, "");
    write_whole(revision_folder + "0", chunk);
    write_whole(revision_folder + "1", chunk);
    Kez_Changelist_Manifest &manifest = project.cl_db.manifests.at({s.cl_id, 1});
    require(manifest.entries.size() == 2);
    manifest.entries[0] = {s.first_asset, 0, (mode & 8) ? -1 : 0, first_size, Kez_Storage_Type::COMPRESSED};
    const bool second_chunk = mode & 4;
    manifest.entries[1] = {s.second_asset, second_chunk ? 1 : 0, second_chunk ? 0 : first_size,
                           second_sizes[mode & 3], Kez_Storage_Type::COMPRESSED};

    // A fresh stream per input, so that a finding replays alone.
    s.check.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    s.check.current_shelf_id = {s.cl_id, (mode & 16) ? 0u : 1u};
    const Kez_Connection connection;
    const Kez_Integrity_Result result = kez_project_check_integrity(project, s.check, connection);
    require(result.integrity != Kez_Changelist_Integrity::NOT_CHECKED);
    require(!s.check.chunk_file.is_open());
    require(s.check.buffer_size >= 0 && s.check.buffer_offset >= 0 &&
            s.check.buffer_offset + s.check.buffer_size <= static_cast<int64_t>(s.check.buffer.size()));

    for (uint32_t asset_id : {s.first_asset, s.second_asset}) {
        const std::string target = s.folder + "target";
        kez_copy_from_manifest_to_path(s.client, asset_id, {s.cl_id, 1}, target);
        // Only the target may be there: a failed copy takes its temporary file away.
        int64_t entries = 0;
        for (const fs::directory_entry &entry : fs::directory_iterator(s.folder))
            entries += entry.path().filename() != ".kez";
        require(entries <= 1);
    }
    return 0;
}
