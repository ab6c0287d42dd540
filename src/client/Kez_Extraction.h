// Extraction of stored content in a client: one asset of a revision, read from the client's local chunk files
// through its manifest entry, decompressed and written out as an ordinary file.
//
// The content streams through a 128 KiB read buffer and one decompressor of 4 blocks of 64 KiB: one 4-byte read, one
// block read and one decompression per block, whatever the asset's size. It is written to a temporary file beside the
// target, which replaces the target only after the last block: a failure leaves the target as it was. A target
// inside the client's metadata folder changes the client's storage figures by the size difference when it is
// replaced.
//
// Every failure is logged as "Failed to copy % from % to %, %" (asset, revision, target path, reason) and gives false.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kez_Changelist.h"

struct Kez_Client;
struct Kez_Workspace_File;

// Largest block size word a chunk file may hold for extraction: the read buffer. A sound block holds at most the
// compressed form of 64 KiB.
constexpr int64_t KEZ_EXTRACTION_BUFFER_SIZE = 131'072;

// Writes revision `shelf_id` of asset `asset_id`, from the workspace's project and branch, to `full_path`, replacing
// any file there. An asset whose change in the revision has size 0 and no manifest entry is written as an empty file.
// A target that cannot be written but already has the size the revision records for the asset is taken as holding
// the content (WARN, true). A target that is a symbolic link is refused: it is never followed nor replaced.
bool kez_copy_from_manifest_to_path(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id shelf_id,
                                    std::string_view full_path);

// The same for a workspace file, at the workspace root joined with its relative path. The relative path must be made
// of components that are neither empty, "." nor ".." and must not start with "/"; no folder on the way below the
// workspace root may be a symbolic link.
bool kez_copy_from_manifest_to_workspace(Kez_Client &client, const Kez_Workspace_File &ws_file,
                                         Kez_Shelf_Id shelf_id);
