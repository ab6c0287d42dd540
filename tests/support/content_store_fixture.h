// Storing content the way a server's shelve does (each asset compressed with verification into the revision's chunk
// files, a manifest entry per asset with content, the real sizes and checksums in the changes), and the records that
// read it back. Shared by the content store's tests, the content_store tool, the fuzz target and the benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Compression.h"
#include "Kez_Manifest.h"
#include "Kez_Server.h"
#include "OS_Extras/File_Descriptor.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "repository_fixture.h"

using Test_Bytes = std::vector<uint8_t>;

struct Test_Stored_Asset {
    uint32_t asset_id = 0;
    const Test_Bytes *content = nullptr;
};

// Appends the block stream of every asset with content to the chunk files of `shelf_id` (whose folder exists), in
// order, moving to the next chunk once the current one has passed `max_chunk_size` or the next asset's content would
// take it past, and returns their manifest (not yet in any table). Assets without content get no entry.
inline Kez_Changelist_Manifest test_store_content(const Kez_Project &project, Kez_Shelf_Id shelf_id,
                                                  const std::vector<Test_Stored_Asset> &assets,
                                                  int64_t max_chunk_size = KEZ_MANIFEST_MAX_CHUNK_SIZE) {
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = shelf_id;
    Kez_Compressor compressor = kez_compressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    Kez_Decompressor verify = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    int32_t chunk = 0;
    int64_t chunk_length = 0;
    File_Descriptor file;
    for (const Test_Stored_Asset &asset : assets) {
        const int64_t size = static_cast<int64_t>(asset.content->size());
        if (size == 0) continue;
        if (chunk_length > 0 && (chunk_length > max_chunk_size || chunk_length + size > max_chunk_size)) {
            chunk++;
            chunk_length = 0;
            file.reset();
        }
        if (!file.is_open()) {
            std::string path =
                kez_project_get_manifest_chunk_path_talloc(project, shelf_id.cl_id, shelf_id.cl_revision, chunk);
            file = open_file_logged(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        }
        kez_compressor_reset(compressor);
        kez_compress(compressor, *asset.content, file.get(), true, &verify);
        Kez_Changelist_Manifest_Entry entry;
        entry.asset_id = asset.asset_id;
        entry.chunk = chunk;
        entry.offset = chunk_length;
        entry.size = compressor.total_compressed_bytes;
        manifest.entries.push_back(entry);
        chunk_length += entry.size;
    }
    return manifest;
}

// Commits the files at `paths` on `branch` in place as revision 1 of a new changelist (test_commit_revision), their
// changes carrying the real size and checksum of `contents` (one per path), stores the content in chunk files and
// adds the manifest. The changelist id.
inline uint32_t test_commit_content(Kez_Project &project, Kez_Branch &branch, const std::vector<std::string> &paths,
                                    const std::vector<const Test_Bytes *> &contents,
                                    int64_t max_chunk_size = KEZ_MANIFEST_MAX_CHUNK_SIZE) {
    std::vector<Test_File> sized;
    for (size_t i = 0; i < paths.size(); i++) sized.push_back({paths[i], static_cast<int64_t>(contents[i]->size())});
    Kez_Changelist_Revision revision = test_make_revision(project, 1, 1, sized);
    std::vector<Test_Stored_Asset> assets;
    for (size_t i = 0; i < paths.size(); i++) {
        const uint32_t asset_id = kez_project_get_asset_id(project, utf8_to_lower_unique(paths[i]), true);
        assets.push_back({asset_id, contents[i]});
        for (Kez_Asset_Change &change : revision.changes)
            if (change.asset_id == asset_id) change.checksum = kez_content_checksum(*contents[i]);
    }
    const uint32_t cl_id = test_commit_revision(project, branch, 1, std::move(revision));
    if (cl_id == 0) return 0;
    kez_project_add_manifest(project, test_store_content(project, {cl_id, 1}, assets, max_chunk_size));
    return cl_id;
}

// One file of a commit with its content.
struct Test_Content_File {
    std::string path;
    Test_Bytes content;
};

inline uint32_t test_commit_content(Kez_Project &project, Kez_Branch &branch,
                                    const std::vector<Test_Content_File> &files,
                                    int64_t max_chunk_size = KEZ_MANIFEST_MAX_CHUNK_SIZE) {
    std::vector<std::string> paths;
    std::vector<const Test_Bytes *> contents;
    for (const Test_Content_File &file : files) {
        paths.push_back(file.path);
        contents.push_back(&file.content);
    }
    return test_commit_content(project, branch, paths, contents, max_chunk_size);
}

// An integrity check as the server creates one: a 2 MiB buffer and a decompressor of 4 blocks of 64 KiB.
inline Kez_Server_Integrity_Check test_integrity_check(Kez_Shelf_Id shelf_id) {
    Kez_Server_Integrity_Check check;
    check.current_shelf_id = shelf_id;
    check.buffer.resize(static_cast<size_t>(KEZ_INTEGRITY_CHECK_BUFFER_SIZE));
    check.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    return check;
}

// Content that compresses like text: words, numbers and line feeds from a fixed sequence.
inline Test_Bytes test_text_content(int64_t size, uint64_t seed) {
    static const char *const words[] = {"asset", "texture", "mesh", "level", "albedo", "normal", "shader", "camera"};
    Test_Bytes out;
    out.reserve(static_cast<size_t>(size));
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    while (static_cast<int64_t>(out.size()) < size) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        for (const char *c = words[(state >> 33) % 8]; *c; c++) out.push_back(static_cast<uint8_t>(*c));
        out.push_back((state >> 40) % 7 == 0 ? '\n' : ' ');
    }
    out.resize(static_cast<size_t>(size));
    return out;
}

// Content that does not compress.
inline Test_Bytes test_random_content(int64_t size, uint64_t seed) {
    Test_Bytes out(static_cast<size_t>(size));
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 7;
    for (uint8_t &byte : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return out;
}
