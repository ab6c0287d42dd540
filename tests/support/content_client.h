// The client side of stored content for tests, tools and benchmarks: generated content, the shelve series (SHELVE_BEGIN,
// SHELVE_RENAMES, SHELVE_REVERTS, SHELVE, UPLOAD_ASSET cut at 65,292 bytes counting 16 a piece, SHELVE_END,
// SHELVE_ABORT), COMMIT, a get (GET_BEGIN, GET_UPDATE, DOWNLOAD_ASSETS with its pages put together per transfer) and
// CHECK_INTEGRITY, over any transport: a server in the test's own process or a real one through Protocol_Client.
//
// The client computes content checksums (XXH64, seed 0xAAAAAAAA) itself and decodes downloaded block streams with the
// network layer's decompressor, to compare them with what it uploaded. Requests of a series are sent without waiting
// for the answers before them (the server answers a connection's requests in order), so uploads stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Compression.h"
#include "Kez_Manifest.h"
#include "Kez_Network_Message.h"

// ---- generated content ------------------------------------------------------------------------------------------

// A splitmix64 stream: the same seed gives the same bytes everywhere.
inline uint64_t content_next(uint64_t &state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// Bytes that do not compress.
inline std::vector<uint8_t> content_random(size_t size, uint64_t seed) {
    std::vector<uint8_t> bytes(size);
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = content_next(state);
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// Lines of words from a small vocabulary: compresses well.
inline std::vector<uint8_t> content_text(size_t size, uint64_t seed) {
    static const char *const words[] = {"asset", "branch", "commit", "shelve", "texture", "mesh", "level", "sound",
                                        "the",   "of",     "and",    "in",     "to",      "a",    "is",    "kez"};
    std::vector<uint8_t> bytes;
    bytes.reserve(size + 16);
    uint64_t state = seed;
    while (bytes.size() < size) {
        const uint64_t pick = content_next(state);
        const char *word = words[pick % 16];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
        bytes.push_back((pick >> 8) % 11 == 0 ? '\n' : ' ');
    }
    bytes.resize(size);
    return bytes;
}

// Records of counters, coordinates and some noise: a binary asset that compresses somewhat.
inline std::vector<uint8_t> content_structured(size_t size, uint64_t seed) {
    std::vector<uint8_t> bytes(size);
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 32) {
        uint32_t record[8] = {static_cast<uint32_t>(i / 32), 0x3F800000, 0, 0x40000000,
                              static_cast<uint32_t>(content_next(state) & 0xFF), 0xFFFFFFFF, 7, 0};
        std::memcpy(bytes.data() + i, record, std::min<size_t>(32, size - i));
    }
    return bytes;
}

// Random, text and structured content in turns of `piece` bytes.
inline std::vector<uint8_t> content_mixed(size_t size, uint64_t seed, size_t piece = 1 << 20) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    for (size_t at = 0, turn = 0; at < size; turn++) {
        const size_t n = std::min(piece, size - at);
        std::vector<uint8_t> part = turn % 3 == 0 ? content_random(n, seed + turn)
                                  : turn % 3 == 1 ? content_text(n, seed + turn)
                                                  : content_structured(n, seed + turn);
        bytes.insert(bytes.end(), part.begin(), part.end());
        at += n;
    }
    return bytes;
}

// The content of file `file_index` of changelist `cl_index` of a workload under `folder`: text of 200 to 1,999 bytes,
// the same wherever it is made.
inline std::vector<uint8_t> workload_content(const std::string &folder, int cl_index, int file_index) {
    uint64_t seed = 0xcbf29ce484222325;
    for (char c : folder) seed = (seed ^ static_cast<uint8_t>(c)) * 0x100000001b3;
    seed += static_cast<uint64_t>(cl_index) * 1'000'003 + static_cast<uint64_t>(file_index);
    const size_t size = 200 + static_cast<size_t>((cl_index * 37 + file_index * 101) % 1'800);
    return content_text(size, seed);
}

// Decodes a stored block stream ([u32 size][LZ4 block]...) back to its content; false when it does not decode.
inline bool content_decompress(std::span<const uint8_t> stored, std::vector<uint8_t> &out) {
    out.clear();
    Kez_Decompressor decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    size_t at = 0;
    while (at < stored.size()) {
        if (stored.size() - at < 4) return false;
        uint32_t size = 0;
        std::memcpy(&size, stored.data() + at, 4);
        at += 4;
        if (size == 0 || size > stored.size() - at) return false;
        Kez_Decompress_Result decoded = kez_decompress(decompressor, stored.data() + at, size);
        if (!decoded.success) return false;
        out.insert(out.end(), decoded.decompressed.begin(), decoded.decompressed.end());
        at += size;
    }
    return true;
}

// ---- transports -------------------------------------------------------------------------------------------------

// Sends a request (the id is the transport's) and later hands back every page of its answer.
class Content_Transport {
public:
    virtual ~Content_Transport() = default;
    // The request's id, or 0 when it could not be sent.
    virtual uint64_t send(Kez_Command_Request request) = 0;
    // Every page of the answer to `id` (empty when none came).
    virtual std::vector<Kez_Command_Response> wait(uint64_t id) = 0;
};

// ---- the client ---------------------------------------------------------------------------------------------------

// One file of a shelve: its path (a new one is given an id by SHELVE_RENAMES first), its content and change type.
// `change` false: only the path is sent (a folder named for its id).
struct Content_File {
    std::string path;
    std::vector<uint8_t> bytes;
    Kez_Asset_Change_Type type = Kez_Asset_Change_Type::ADD;
    bool change = true;
    std::vector<Kez_Merge> merges;
    uint64_t checksum_override = 0;  // not 0: sent instead of the real checksum
};

struct Content_Shelve_Options {
    std::vector<std::string> new_paths;  // sent to SHELVE_RENAMES before the files' unknown paths
    std::vector<uint32_t> reverts;
    std::string comment = "a test changelist";
    bool will_try_commit = false;
    bool end = true;  // send SHELVE_END
    // As a client does: every folder of an added file that no changelist of this client committed is added too
    // (after the files), unless the files hold it. A server refuses a file in a folder nobody added.
    bool add_folders = true;
};

class Content_Client {
public:
    explicit Content_Client(Content_Transport &transport) : transport_(transport) {}

    // Asset ids learnt from SHELVE_RENAMES, by path as sent.
    std::map<std::string, uint32_t> ids;
    // The paths this client changed in shelves (a deletion aside), by changelist, and those of its changelists
    // committed since, by branch: a path of the second kind is named on that branch, one of the first only in its
    // shelf. A path the branch has no name for is sent to SHELVE_RENAMES again, as a client does.
    std::map<uint32_t, std::set<std::string>> shelved_paths;
    std::map<uint32_t, std::set<std::string>> committed_paths;
    uint64_t last_shelve_id = 0;

    static Kez_Command_Request make(Kez_Command_Type type) {
        Kez_Command_Request request;
        request.type = type;
        return request;
    }
    static Kez_Command_Response last(std::vector<Kez_Command_Response> pages) {
        if (pages.empty()) {
            Kez_Command_Response none;
            none.error = Kez_Command_Error::SERVER_NOT_RUNNING;
            return none;
        }
        return std::move(pages.back());
    }
    Kez_Command_Response call(Kez_Command_Request request) { return last(transport_.wait(transport_.send(std::move(request)))); }

    // The change record of a file as a client sends it.
    Kez_Asset_Change change_of(const Content_File &file) const {
        Kez_Asset_Change change;
        auto found = ids.find(file.path);
        change.asset_id = found == ids.end() ? 0 : found->second;
        change.type = file.type;
        change.content = Kez_Content_Type::BINARY;
        change.size = static_cast<int64_t>(file.bytes.size());
        change.checksum = file.checksum_override ? file.checksum_override : kez_content_checksum(file.bytes);
        change.merges = file.merges;
        return change;
    }

    struct Shelved {
        Kez_Command_Error error = Kez_Command_Error::NONE;
        Kez_Command_Type failed_at = Kez_Command_Type::SHELVE_BEGIN;  // the step that failed
        uint64_t shelve_id = 0;
        uint32_t cl_id = 0;
        uint32_t cl_revision = 0;  // 0: nothing changed
        std::vector<uint32_t> new_asset_ids;
        std::vector<Kez_Required_Transfer> transfers;
        int64_t failed_transfer_id = 0;
        Timestamp128 shelve_time;
    };
    using Shelve_Options = Content_Shelve_Options;

    // The whole series for `files`, stopping at the first failure (the shelve is then left to the server).
    Shelved shelve(uint32_t project_id, uint32_t branch_id, uint32_t cl_id, const std::vector<Content_File> &files,
                   Shelve_Options options = {}) {
        std::vector<Content_File> with_folders;
        if (options.add_folders) {
            with_folders = files;
            for (const Content_File &file : files) {
                if (!file.change || file.type != Kez_Asset_Change_Type::ADD) continue;
                for (size_t slash = file.path.find('/'); slash != std::string::npos && slash + 1 < file.path.size();
                     slash = file.path.find('/', slash + 1)) {
                    const std::string folder = file.path.substr(0, slash + 1);
                    const auto held = [&](const Content_File &f) { return f.path == folder; };
                    if (committed_paths[branch_id].count(folder) ||
                        std::any_of(with_folders.begin(), with_folders.end(), held))
                        continue;
                    Content_File added;
                    added.path = folder;
                    with_folders.push_back(std::move(added));
                }
            }
        }
        return shelve_exactly(project_id, branch_id, cl_id, options.add_folders ? with_folders : files, options);
    }

    // The series for exactly `files`, no folder added.
    Shelved shelve_exactly(uint32_t project_id, uint32_t branch_id, uint32_t cl_id,
                           const std::vector<Content_File> &files, const Shelve_Options &options) {
        Shelved out;
        out.shelve_id = ++last_shelve_id;
        std::vector<std::string> paths = options.new_paths;
        for (const Content_File &file : files) {
            const bool named = ids.count(file.path) && (committed_paths[branch_id].count(file.path) || !file.change ||
                                                        file.type == Kez_Asset_Change_Type::DEL);
            if (!named && std::find(paths.begin(), paths.end(), file.path) == paths.end()) paths.push_back(file.path);
        }
        int64_t changes = 0;
        for (const Content_File &file : files) changes += file.change ? 1 : 0;

        Kez_Command_Request begin = make(Kez_Command_Type::SHELVE_BEGIN);
        Kez_Shelve_Begin_Request &b = begin.data.shelve_begin;
        b.shelve_id = out.shelve_id;
        b.project_id = project_id;
        b.branch_id = branch_id;
        b.cl_id = cl_id;
        b.will_try_commit = options.will_try_commit;
        b.comment = options.comment;
        b.num_renames = static_cast<int64_t>(paths.size());
        b.num_changes = changes;
        b.num_reverts = static_cast<int64_t>(options.reverts.size());
        Kez_Command_Response begun = call(std::move(begin));
        if ((out.error = begun.error) != Kez_Command_Error::NONE) return out;
        out.cl_id = begun.data.shelve_begin.cl_id;

        if (!paths.empty()) {
            Kez_Command_Request renames = make(Kez_Command_Type::SHELVE_RENAMES);
            renames.data.shelve_renames.shelve_id = out.shelve_id;
            renames.data.shelve_renames.new_asset_paths = paths;
            Kez_Command_Response named = call(std::move(renames));
            out.failed_at = Kez_Command_Type::SHELVE_RENAMES;
            if ((out.error = named.error) != Kez_Command_Error::NONE) return out;
            out.new_asset_ids = named.data.shelve_renames.new_asset_ids;
            for (size_t i = 0; i < paths.size() && i < out.new_asset_ids.size(); i++) ids[paths[i]] = out.new_asset_ids[i];
        }
        if (!options.reverts.empty()) {
            Kez_Command_Request reverts = make(Kez_Command_Type::SHELVE_REVERTS);
            reverts.data.shelve_reverts.shelve_id = out.shelve_id;
            reverts.data.shelve_reverts.asset_ids = options.reverts;
            out.failed_at = Kez_Command_Type::SHELVE_REVERTS;
            if ((out.error = call(std::move(reverts)).error) != Kez_Command_Error::NONE) return out;
        }

        Kez_Command_Request shelve = make(Kez_Command_Type::SHELVE);
        shelve.data.shelve.shelve_id = out.shelve_id;
        std::map<uint32_t, const Content_File *> by_id;
        for (const Content_File &file : files) {
            if (!file.change) continue;
            shelve.data.shelve.changes.push_back(change_of(file));
            by_id[ids[file.path]] = &file;
        }
        Kez_Command_Response shelved = call(std::move(shelve));
        out.failed_at = Kez_Command_Type::SHELVE;
        if ((out.error = shelved.error) != Kez_Command_Error::NONE) return out;
        out.transfers = shelved.data.shelve.required_transfers;

        std::vector<std::pair<int64_t, std::span<const uint8_t>>> uploads;
        for (const Kez_Required_Transfer &t : out.transfers) uploads.push_back({t.transfer_id, by_id[t.asset_id]->bytes});
        Kez_Command_Response uploaded = upload(out.shelve_id, uploads);
        out.failed_at = Kez_Command_Type::UPLOAD_ASSET;
        out.failed_transfer_id = uploaded.data.upload_asset.failed_transfer_id;
        if ((out.error = uploaded.error) != Kez_Command_Error::NONE) return out;
        if (!options.end) return out;

        Kez_Command_Request end = make(Kez_Command_Type::SHELVE_END);
        end.data.shelve_end.shelve_id = out.shelve_id;
        Kez_Command_Response ended = call(std::move(end));
        out.failed_at = Kez_Command_Type::SHELVE_END;
        if ((out.error = ended.error) != Kez_Command_Error::NONE) return out;
        out.cl_revision = ended.data.shelve_end.cl_revision;
        out.shelve_time = ended.data.shelve_end.shelve_time;
        for (const Content_File &file : files)
            if (file.change && file.type != Kez_Asset_Change_Type::DEL) shelved_paths[out.cl_id].insert(file.path);
        return out;
    }

    // UPLOAD_ASSET requests for the transfers in order, each within 65,292 bytes (16 per piece and its bytes), sent
    // without waiting; the first failed answer, else the last one. `after_each` runs after every request sent.
    Kez_Command_Response upload(uint64_t shelve_id,
                                const std::vector<std::pair<int64_t, std::span<const uint8_t>>> &transfers,
                                const std::function<void(int64_t)> &after_each = {}) {
        std::vector<uint64_t> sent;
        Kez_Command_Request request;
        int64_t budget = 0;
        int64_t requests = 0;
        const auto start = [&] {
            request = make(Kez_Command_Type::UPLOAD_ASSET);
            request.data.upload_asset.shelve_id = shelve_id;
            budget = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
        };
        const auto flush = [&] {
            if (request.data.upload_asset.upload_transfers.empty()) return;
            sent.push_back(transport_.send(std::move(request)));
            if (after_each) after_each(++requests);
            start();
        };
        start();
        for (const auto &[transfer_id, bytes] : transfers) {
            size_t at = 0;
            do {
                if (budget <= 16) flush();
                const size_t n = std::min<size_t>(bytes.size() - at, static_cast<size_t>(budget - 16));
                request.data.upload_asset.upload_transfers.push_back({transfer_id, static_cast<int64_t>(n)});
                request.data.upload_asset.bytes.insert(request.data.upload_asset.bytes.end(), bytes.begin() + at,
                                                       bytes.begin() + at + n);
                budget -= 16 + static_cast<int64_t>(n);
                at += n;
            } while (at < bytes.size());
        }
        flush();
        Kez_Command_Response answer;
        bool failed = false;
        for (uint64_t id : sent) {
            Kez_Command_Response page = last(transport_.wait(id));
            if (!failed) answer = std::move(page);
            failed = failed || answer.error != Kez_Command_Error::NONE;
        }
        return answer;
    }

    Kez_Command_Error abort_shelve(uint64_t shelve_id) {
        Kez_Command_Request request = make(Kez_Command_Type::SHELVE_ABORT);
        request.data.shelve_abort.shelve_id = shelve_id;
        return call(std::move(request)).error;
    }

    Kez_Command_Response commit(uint32_t project_id, uint32_t branch_id, uint32_t cl_id, uint32_t cl_revision,
                                uint32_t override_user_id = 0, Timestamp128 override_time = TIMESTAMP128_INVALID) {
        Kez_Command_Request request = make(Kez_Command_Type::COMMIT);
        request.data.commit = {project_id, branch_id, cl_id, cl_revision, override_user_id, override_time, false};
        Kez_Command_Response answer = call(std::move(request));
        if (answer.error == Kez_Command_Error::NONE) {
            const std::set<std::string> &paths = shelved_paths[cl_id];
            committed_paths[branch_id].insert(paths.begin(), paths.end());
        }
        return answer;
    }

    struct Got {
        Kez_Command_Error error = Kez_Command_Error::NONE;
        Kez_Command_Type failed_at = Kez_Command_Type::GET_BEGIN;
        std::vector<int64_t> sizes;                   // the stored sizes GET_UPDATE answered
        std::map<int64_t, std::vector<uint8_t>> stored;  // transfer id -> the bytes received
        std::vector<Kez_Command_Response> pages;      // the DOWNLOAD_ASSETS pages
    };
    // A get of `assets`, transfer ids 1, 2, ... in order, named in GET_UPDATE requests of at most `per_update`.
    Got get(uint32_t project_id, uint32_t branch_id, Kez_Shelf_Id shelf_id, const std::vector<Kez_Shelve_Asset> &assets,
            size_t per_update = 2000) {
        Got out;
        Kez_Command_Request begin = make(Kez_Command_Type::GET_BEGIN);
        begin.data.get_begin = {project_id, branch_id, shelf_id, static_cast<int64_t>(assets.size())};
        if ((out.error = call(std::move(begin)).error) != Kez_Command_Error::NONE) return out;
        out.failed_at = Kez_Command_Type::GET_UPDATE;
        for (size_t at = 0; at < assets.size(); at += per_update) {
            Kez_Command_Request update = make(Kez_Command_Type::GET_UPDATE);
            for (size_t i = at; i < std::min(assets.size(), at + per_update); i++) {
                update.data.get_update.transfer_ids.push_back(static_cast<int64_t>(i + 1));
                update.data.get_update.shelve_assets.push_back(assets[i]);
            }
            Kez_Command_Response updated = call(std::move(update));
            const std::vector<int64_t> &sizes = updated.data.get_update.transfer_sizes;
            out.sizes.insert(out.sizes.end(), sizes.begin(), sizes.end());
            if ((out.error = updated.error) != Kez_Command_Error::NONE) return out;
        }
        if (assets.empty()) return out;
        out.failed_at = Kez_Command_Type::DOWNLOAD_ASSETS;
        out.pages = transport_.wait(transport_.send(make(Kez_Command_Type::DOWNLOAD_ASSETS)));
        for (const Kez_Command_Response &page : out.pages) {
            if (page.error != Kez_Command_Error::NONE) out.error = page.error;
            const Kez_Download_Assets_Response &d = page.data.download_assets;
            size_t at = 0;
            for (size_t i = 0; i < d.transfer_ids.size() && i < d.transfer_sizes.size(); i++) {
                const size_t n = static_cast<size_t>(d.transfer_sizes[i]);
                std::vector<uint8_t> &to = out.stored[d.transfer_ids[i]];
                if (at + n <= d.bytes.size()) to.insert(to.end(), d.bytes.begin() + at, d.bytes.begin() + at + n);
                at += n;
            }
        }
        if (out.pages.empty()) out.error = Kez_Command_Error::SERVER_NOT_RUNNING;
        return out;
    }

    // CHECK_INTEGRITY of a project: every page until the last.
    std::vector<Kez_Command_Response> check_integrity(uint32_t project_id, uint32_t from_cl_id = 0, int64_t limit = 0) {
        Kez_Command_Request request = make(Kez_Command_Type::CHECK_INTEGRITY);
        request.data.check_integrity = {project_id, from_cl_id, limit};
        return transport_.wait(transport_.send(std::move(request)));
    }

private:
    Content_Transport &transport_;
};

// A transport over any client with send(request) -> id and wait_for(id, seconds) -> pages (Protocol_Client).
template <class Client>
class Client_Content_Transport : public Content_Transport {
public:
    explicit Client_Content_Transport(Client &client, double seconds = 120) : client_(client), seconds_(seconds) {}
    uint64_t send(Kez_Command_Request request) override { return client_.send(std::move(request)); }
    std::vector<Kez_Command_Response> wait(uint64_t id) override {
        return id == 0 ? std::vector<Kez_Command_Response>{} : client_.wait_for(id, seconds_);
    }

private:
    Client &client_;
    double seconds_;
};
