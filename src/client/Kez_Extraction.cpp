// Extraction of stored content to files (see Kez_Extraction.h).
#include "Kez_Extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Client.h"
#include "Kez_Compression.h"
#include "Kez_File_System.h"
#include "Kez_Manifest.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "Kez_Workspace_File.h"
#include "OS_Extras/File_Descriptor.h"
#include "Runtime/Log.h"

namespace {

// The folder that will hold the target, opened, and the target's name in it. `folder_errno` is set when the folder
// could not be opened.
struct Target {
    File_Descriptor folder;
    std::string name;
    int folder_errno = 0;
};

// A target given by its full path: its folder is opened as the caller named it; only the last component is never
// followed.
Target target_of_path(std::string_view full_path) {
    Target target;
    Kez_Path_Split split = kez_path_split_noalloc(full_path);
    target.name = split.name;
    // A path that names a folder has no file to write.
    if (target.name.empty() || target.name.back() == '/') {
        target.folder_errno = EISDIR;
        return target;
    }
    std::string folder(split.directory.empty() ? std::string_view("./") : split.directory);
    target.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.folder.is_open()) target.folder_errno = errno;
    return target;
}

// Reads up to `count` bytes, going on after short reads; the number read (less at the end of the file or on an error).
int64_t read_fully(int fd, uint8_t *into, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, into + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// What lies at the target: its kind and size, without following a link.
struct Target_Status {
    bool exists = false;
    bool is_file = false;
    bool is_link = false;
    int64_t size = 0;
    mode_t mode = 0;
};

Target_Status status_of(const Target &target) {
    Target_Status status;
    struct stat st {};
    if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status;
    status.exists = true;
    status.is_link = S_ISLNK(st.st_mode);
    status.is_file = S_ISREG(st.st_mode);
    status.size = status.is_file ? st.st_size : 0;
    status.mode = st.st_mode & 0777;
    return status;
}

// openat that logs its failure as the file layer does, naming the full path.
File_Descriptor open_in_folder(const Target &target, const std::string &name, std::string_view full_path, int flags,
                               mode_t mode = 0) {
    File_Descriptor fd(::openat(target.folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open()) {
        int error = errno;
        runtime_log(LOG_FLAG_ERROR, "Could not open file %: error %, %", full_path, error, std::strerror(error));
    }
    return fd;
}

const Kez_Asset_Change *change_in(const Kez_Changelist_Revision &revision, uint32_t asset_id) {
    for (const Kez_Asset_Change &change : revision.changes)
        if (change.asset_id == asset_id) return &change;
    return nullptr;
}

// The change of `asset_id` in revision `shelf_id`, when both the changelist and the revision can be had.
const Kez_Asset_Change *find_change(Kez_Project &project, Kez_Shelf_Id shelf_id, uint32_t asset_id) {
    Kez_Changelist *cl = kez_project_get_cl(project, shelf_id.cl_id);
    if (!cl) return nullptr;
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project, *cl, shelf_id.cl_revision);
    return revision ? change_in(*revision, asset_id) : nullptr;
}

constexpr std::string_view SYMLINK_REASON = "refused to write through a symbolic link on its path";

// The copy itself; `resolve_target` opens the target's folder when the copy reaches it, so that the reasons keep
// their order.
template <class Resolve_Target>
bool copy_from_manifest(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id shelf_id, std::string_view full_path,
                        Resolve_Target &&resolve_target) {
    const auto fail = [&](std::string_view reason) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy % from % to %, %", kez_asset_id_tprint(asset_id),
                kez_shelf_id_tprint(shelf_id), full_path, reason);
        return false;
    };
    const std::string metadata_root = kez_client_get_path_talloc(client, "");
    // A replaced target inside the metadata folder changes the client's figures by the size difference.
    const auto account = [&](int64_t new_size, int64_t previous_size) {
        kez_storage_stats_add_delta_size(&client.storage_stats, metadata_root, full_path, new_size - previous_size);
    };

    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) return fail("didn't have a branch set");

    const Kez_Changelist_Manifest_Entry *found =
        kez_project_get_manifest_entry(*project, shelf_id.cl_id, shelf_id.cl_revision, asset_id);
    if (!found) {
        Kez_Changelist *cl = kez_project_get_cl(*project, shelf_id.cl_id);
        if (!cl) return fail("didn't have a manifest entry for it and couldn't load its changelist to check");
        const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project, *cl, shelf_id.cl_revision);
        if (!revision)
            return fail("didn't have a manifest entry for it and couldn't load its changelist revision to check");
        const Kez_Asset_Change *change = change_in(*revision, asset_id);
        if (!change || change->size != 0) return fail("didn't have a manifest entry for it");

        Target target = resolve_target();
        if (!target.folder.is_open()) {
            if (target.folder_errno == ELOOP) return fail(SYMLINK_REASON);
            return fail("couldn't create empty file");
        }
        const Target_Status before = status_of(target);
        if (before.is_link) return fail(SYMLINK_REASON);
        File_Descriptor empty = open_in_folder(target, target.name, full_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!empty.is_open()) return fail("couldn't create empty file");
        account(0, before.size);
        return true;
    }
    // Copied: the entry belongs to the table of loaded manifests, which is not to be held on to.
    const Kez_Changelist_Manifest_Entry entry = *found;

    const std::string chunk_path =
        kez_project_get_manifest_chunk_path_talloc(*project, shelf_id.cl_id, shelf_id.cl_revision, entry.chunk);
    File_Descriptor chunk = open_file_logged(chunk_path, O_RDONLY);
    if (!chunk.is_open()) return fail(tprint("couldn't open chunk file %", chunk_path));
    if (entry.offset < 0 || ::lseek(chunk.get(), entry.offset, SEEK_SET) < 0)
        return fail(tprint("couldn't go to offset in manifest chunk %", chunk_path));

    // The target is tested for writing without being truncated; the content goes to a temporary file beside it,
    // which replaces it after the last block, so a failure leaves the user's file as it was.
    Target target = resolve_target();
    if (!target.folder.is_open() && target.folder_errno == ELOOP) return fail(SYMLINK_REASON);
    const Target_Status before = target.folder.is_open() ? status_of(target) : Target_Status{};
    if (before.is_link) return fail(SYMLINK_REASON);
    const std::string temp_name = tprint("%.%.temp", target.name, static_cast<int64_t>(::getpid()));
    File_Descriptor temp;
    if (target.folder.is_open() && (!before.exists || before.is_file)) {
        bool writable = true;
        if (before.exists) writable = open_in_folder(target, target.name, full_path, O_WRONLY).is_open();
        if (writable) {
            ::unlinkat(target.folder.get(), temp_name.c_str(), 0);
            temp = open_in_folder(target, temp_name, full_path, O_WRONLY | O_CREAT | O_EXCL,
                                  before.exists ? before.mode : 0666);
        }
    } else if (target.folder.is_open()) {
        runtime_log(LOG_FLAG_ERROR, "Could not open file %: not a file", full_path);
    } else {
        runtime_log(LOG_FLAG_ERROR, "Could not open file %: error %, %", full_path, target.folder_errno,
                    std::strerror(target.folder_errno));
    }
    if (!temp.is_open()) {
        if (before.is_file) {
            const Kez_Asset_Change *change = find_change(*project, shelf_id, asset_id);
            if (change && change->size == before.size) {
                kez_log(Kez_Log_Level::WARN,
                        "Couldn't open % to copy % from % to %, but it does exist and has the expected size, so maybe "
                        "it is the asset we're looking for",
                        full_path, kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(shelf_id), full_path);
                return true;
            }
        }
        return fail(tprint("couldn't open %", full_path));
    }
    // The new file keeps the permissions of the one it replaces (the umask applied only to a new one).
    if (before.exists) ::fchmod(temp.get(), before.mode);

    const auto fail_and_discard = [&](std::string_view reason) {
        temp.reset();
        ::unlinkat(target.folder.get(), temp_name.c_str(), 0);
        return fail(reason);
    };

    Kez_Decompressor decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    std::vector<uint8_t> buffer(static_cast<size_t>(KEZ_EXTRACTION_BUFFER_SIZE));
    int64_t remaining = entry.size;
    int64_t written = 0;
    while (remaining > 0) {
        uint8_t size_word[KEZ_COMPRESSED_BLOCK_HEADER_SIZE];
        const int64_t word_read = read_fully(chunk.get(), size_word, KEZ_COMPRESSED_BLOCK_HEADER_SIZE);
        if (word_read != KEZ_COMPRESSED_BLOCK_HEADER_SIZE)
            return fail_and_discard(tprint(
                "couldn't read from % the size of the next compressed block to decompress (read % bytes)", chunk_path,
                word_read));
        uint32_t word = 0;
        std::memcpy(&word, size_word, sizeof word);
        const int64_t block_size = static_cast<int32_t>(word);
        // A sound block is at most the compressed form of 64 KiB; a size beyond the buffer is never read into it.
        if (block_size <= 0 || block_size > KEZ_EXTRACTION_BUFFER_SIZE)
            return fail_and_discard(tprint("read an invalid compressed block size % from %", block_size, chunk_path));
        const int64_t block_read = read_fully(chunk.get(), buffer.data(), block_size);
        if (block_read != block_size)
            return fail_and_discard(tprint("couldn't read from % the compressed block of size % (read %)", chunk_path,
                                           block_size, block_read));
        Kez_Decompress_Result decoded = kez_decompress(decompressor, buffer.data(), block_size, temp.get());
        if (!decoded.success)
            return fail_and_discard(tprint("couldn't decompress the block retrieved from %", chunk_path));
        written += static_cast<int64_t>(decoded.decompressed.size());
        remaining -= KEZ_COMPRESSED_BLOCK_HEADER_SIZE + block_size;
    }

    temp.reset();
    if (::renameat(target.folder.get(), temp_name.c_str(), target.folder.get(), target.name.c_str()) != 0)
        return fail_and_discard(tprint("couldn't move the copied content over %", full_path));
    account(written, before.size);
    kez_log(Kez_Log_Level::DEBUG, "Copied % from % to %", kez_asset_id_tprint(asset_id), kez_shelf_id_tprint(shelf_id),
            full_path);
    return true;
}

// The relative path of a workspace file splits into folders and a name, each a real component.
bool is_safe_relative_path(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '/' || relative_path.back() == '/') return false;
    while (!relative_path.empty()) {
        size_t slash = relative_path.find('/');
        std::string_view component = relative_path.substr(0, slash);
        if (component.empty() || component == "." || component == "..") return false;
        relative_path = slash == std::string_view::npos ? std::string_view() : relative_path.substr(slash + 1);
    }
    return true;
}

} // namespace

bool kez_copy_from_manifest_to_path(Kez_Client &client, uint32_t asset_id, Kez_Shelf_Id shelf_id,
                                    std::string_view full_path) {
    return copy_from_manifest(client, asset_id, shelf_id, full_path, [&] { return target_of_path(full_path); });
}

bool kez_copy_from_manifest_to_workspace(Kez_Client &client, const Kez_Workspace_File &ws_file,
                                         Kez_Shelf_Id shelf_id) {
    assert_and_break(ws_file.asset_id != 0 && !ws_file.name.empty(), "Copying a workspace file without asset or name");
    auto [branch, project] = kez_client_get_branch(client);
    if (!branch) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy % from % to workspace, didn't have a branch set",
                ws_file.asset_id, kez_struct_tprint(&shelf_id, dv::type_info<Kez_Shelf_Id>()));
        return false;
    }
    const std::string_view relative_path = ws_file.relative_path;
    if (!is_safe_relative_path(relative_path)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to copy % from % to workspace, % is not a path inside the workspace",
                kez_asset_id_tprint(ws_file.asset_id), kez_shelf_id_tprint(shelf_id), relative_path);
        return false;
    }
    const std::string full_path = client.workspace.path + std::string(relative_path);
    // Every folder below the workspace root is opened without following a link.
    return copy_from_manifest(client, ws_file.asset_id, shelf_id, full_path, [&] {
        Target target;
        Kez_Path_Split split = kez_path_split_noalloc(relative_path);
        target.name = split.name;
        target.folder = open_folder_below(client.workspace.path, split.directory);
        if (!target.folder.is_open()) target.folder_errno = errno;
        return target;
    });
}
