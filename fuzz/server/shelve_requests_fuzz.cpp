// The requests of stored content as a client sends them to the dispatcher: SHELVE_BEGIN to SHELVE_ABORT, UPLOAD_ASSET,
// COMMIT, GET_BEGIN, GET_UPDATE and DOWNLOAD_ASSETS, in any order and with any counts, sizes, ids, paths and bytes,
// on one connection of a server that holds one project with one branch.
//
// Input: a series of steps; each step's first byte picks the request, the bytes after it fill its body. After every
// step exactly one answer of at most one message is sent, and a changelist is BEING_SHELVED exactly while a shelve
// of it is open. When the connection ends, no changelist stays being shelved, every revision recorded reads back
// whole (the integrity check of its stored content passes) and the storage figures equal a fresh walk of the folder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Manifest.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Vault.h"
#include "fuzz_support.h"

namespace {

// Takes the input's bytes in order; past the end every read gives 0.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int64_t small() { return static_cast<int8_t>(byte()); }  // -128 .. 127
    int64_t size_value() { return (static_cast<int64_t>(byte()) << 8 | byte()) - 256; }  // -256 .. 65,279
    std::string text() {
        std::string out;
        for (uint8_t n = byte() % 24; n > 0 && !done(); n--) out.push_back(static_cast<char>(byte()));
        return out;
    }
};

// The content a well-behaved client would send for an asset: the same bytes for the same asset and size.
uint8_t content_byte(uint32_t asset_id, int64_t index) {
    return static_cast<uint8_t>((asset_id * 131 + static_cast<uint64_t>(index) * 7 + (index >> 9)) & 0xFF);
}
std::vector<uint8_t> content_of(uint32_t asset_id, int64_t from, int64_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++) bytes[static_cast<size_t>(i)] = content_byte(asset_id, from + i);
    return bytes;
}

struct Fixture {
    Kez_App record;
    Kez_Server *server = nullptr;
    std::unique_ptr<Kez_Server> owned;
    std::unique_ptr<Kez_Connection> connection;
    Kez_Auth_Token token;
    uint64_t last_id = 0;

    Fixture() {
        record.mode = Kez_Mode::SERVER;
        record.frame_end_time = 1e18;
        app = &record;
        owned = std::make_unique<Kez_Server>();
        server = owned.get();
        app->server = server;
        server->path = fuzz::fresh_folder("server");
        // A commit writes through the journal, as on a server.
        FUZZ_CHECK(journal_load(server->journal, server->path, KEZ_DATA_VERSION).success);
        context.journal = &server->journal;
        server->max_chunk_size = 3'000;  // rollovers with small content
        Kez_User user;
        user.data = {1, Kez_User_Role::MANAGER, "f@kez.test", "f", 0};
        server->user_db.users.push_back(user);
        token = {77, {1, 2, 3, 4}, TIMESTAMP128_INVALID};
        token.time_expires = timestamp_add_seconds(timestamp_now(), 3600);
        kez_user_auth_add_or_replace_token(*kez_vault_add(server->vault, 1), token);

        Kez_Project project;
        project.data.id = 1;
        project.data.name = "alpha";
        project.path = server->path + "1/";
        Kez_Project *stored_project = kez_project_db_add(server->project_db, project);
        Kez_Branch branch;
        branch.data.id = 1;
        branch.data.name = "dev";
        kez_project_add_branch(*stored_project, branch);
        Kez_Changelist_Db &db = stored_project->cl_db;
        db.cl_ids_need_query.init(16);
        db.cl_ids_need_sync.init(16);
        db.cl_ids_need_rebuild_content_flags.init(16);
        FUZZ_CHECK(kez_project_save(*stored_project));
        kez_determine_storage_usage(&server->stats.storage_stats, server->path, &server->project_db);

        connection = kez_connection_create();
        connection->id = 1;
        connection->user_id = 1;
        connection->state = Kez_Connection_State::AUTHENTICATED;
        connection->full_cl_id = {1, 1, 0};
        kez_network_allocate_buffers(&connection->socket);
    }
    ~Fixture() {
        if (connection) kez_connection_destroy(connection);
        context.journal = nullptr;
        app->server = nullptr;
        app = nullptr;
    }

    Kez_Project &project() { return server->project_db.projects[0]; }

    // Hands the request to the dispatcher until it is finished (a paged one pass by pass); each pass sends exactly
    // one answer of at most one message.
    void dispatch(Kez_Command_Request request) {
        request.id = ++last_id;
        request.auth_token = token;
        request.time_created = 1;
        connection->requests.push(std::move(request));
        for (int pass = 0; pass < 100'000 && connection->requests.count > 0; pass++) {
            if (connection->state != Kez_Connection_State::AUTHENTICATED) {
                kez_connection_pop_all_requests(connection.get());
                return;
            }
            kez_server_handle_request(server, connection.get());
            FUZZ_CHECK(drain() == 1);
        }
    }
    // Takes every frame out of the send ring; how many were answers.
    int drain() {
        Kez_Network_Buffer &out = connection->socket.outgoing_buffer;
        Kez_Network_Buffer &in = connection->socket.incoming_buffer;
        while (out.length > 0) {
            std::span<const uint8_t> piece =
                kez_network_buffer_peek(&out, KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE, connection->socket.continuous_buffer);
            FUZZ_CHECK(kez_network_buffer_write(&in, piece));
            kez_network_buffer_consume(&out, static_cast<int64_t>(piece.size()));
        }
        int answers = 0;
        for (;;) {
            Kez_Network_Message message;
            Kez_Network_Message_Result result = kez_network_message_deserialize(connection.get(), &message);
            if (result == Kez_Network_Message_Result::NOTHING_DESERIALIZED) break;
            FUZZ_CHECK(result == Kez_Network_Message_Result::DESERIALIZED);
            answers += message.type == Kez_Network_Message_Type::RESPONSE;
            kez_command_reset(message.response);
        }
        FUZZ_CHECK(in.length == 0);
        return answers;
    }

    // A changelist is being shelved exactly while a shelve of it is open on the connection.
    void check_transient_states() {
        for (auto &[id, cl] : project().cl_db.cls_loaded) {
            bool open = false;
            if (connection)
                for (const Kez_Changelist_Shelve &shelve : connection->shelves_in_progress) open |= shelve.cl_id == id;
            FUZZ_CHECK(open == (cl.transient_state == Kez_Changelist_Transient_State::BEING_SHELVED));
        }
    }
};

void step(Fixture &f, Reader &in) {
    using T = Kez_Command_Type;
    Kez_Command_Request request;
    const uint8_t pick = in.byte() % 10;
    Kez_Connection &connection = *f.connection;
    switch (pick) {
    case 0: {
        request.type = T::SHELVE_BEGIN;
        Kez_Shelve_Begin_Request &b = request.data.shelve_begin;
        b = {in.byte() % 4u, 1, 1 + in.byte() % 2u, in.byte() % 4u, 0, (in.byte() & 1) != 0, in.text(), in.small(),
             in.small(), in.small()};
        break;
    }
    case 1: {
        request.type = T::SHELVE_RENAMES;
        request.data.shelve_renames.shelve_id = in.byte() % 4;
        for (uint8_t n = in.byte() % 4; n > 0; n--) request.data.shelve_renames.new_asset_paths.push_back(in.text());
        break;
    }
    case 2: {
        request.type = T::SHELVE_REVERTS;
        request.data.shelve_reverts.shelve_id = in.byte() % 4;
        for (uint8_t n = in.byte() % 3; n > 0; n--) request.data.shelve_reverts.asset_ids.push_back(in.byte() % 8);
        break;
    }
    case 3: {
        request.type = T::SHELVE;
        request.data.shelve.shelve_id = in.byte() % 4;
        for (uint8_t n = in.byte() % 4; n > 0; n--) {
            Kez_Asset_Change change;
            change.asset_id = in.byte() % 8;
            change.type = static_cast<Kez_Asset_Change_Type>(in.byte() % 5);
            change.size = in.size_value();
            // Mostly the checksum of the content a client would send; now and then a wrong one.
            change.checksum = (in.byte() & 7) == 0 || change.size < 0
                                  ? in.byte()
                                  : kez_content_checksum(content_of(change.asset_id, 0, change.size));
            if (in.byte() & 1) change.merges.push_back({in.byte() % 4u, static_cast<Kez_Merge_Type>(in.byte() % 3)});
            request.data.shelve.changes.push_back(change);
        }
        break;
    }
    case 4: {
        request.type = T::UPLOAD_ASSET;
        Kez_Upload_Asset_Request &u = request.data.upload_asset;
        u.shelve_id = in.byte() % 4;
        // The pieces a client would send next (when the shelve is open), or sizes and ids from the input.
        const Kez_Changelist_Shelve *shelve = nullptr;
        for (const Kez_Changelist_Shelve &s : connection.shelves_in_progress)
            if (s.id == u.shelve_id) shelve = &s;
        const bool honest = (in.byte() & 3) != 0 && shelve;
        int64_t index = shelve ? shelve->index_ack : 0;
        int64_t offset = honest && index < static_cast<int64_t>(shelve->transfers.size())
                             ? shelve->transfers[static_cast<size_t>(index)].transferred
                             : 0;
        for (uint8_t n = 1 + in.byte() % 3; n > 0; n--) {
            if (honest && index < static_cast<int64_t>(shelve->transfers.size())) {
                const Kez_Asset_Transfer &t = shelve->transfers[static_cast<size_t>(index)];
                const int64_t count = std::min<int64_t>(t.size - offset, in.size_value() & 0x3FFF);
                u.upload_transfers.push_back({t.transfer_id, count});
                std::vector<uint8_t> bytes = content_of(t.asset_id, offset, count);
                u.bytes.insert(u.bytes.end(), bytes.begin(), bytes.end());
                offset += count;
                if (offset == t.size) {
                    index++;
                    offset = 0;
                }
            } else {
                const int64_t size = in.size_value();
                u.upload_transfers.push_back({in.small(), size});
                for (int64_t i = 0; i < std::min<int64_t>(size, 300) + in.small(); i++) u.bytes.push_back(in.byte());
            }
        }
        break;
    }
    case 5:
        request.type = T::SHELVE_END;
        request.data.shelve_end.shelve_id = in.byte() % 4;
        break;
    case 6:
        request.type = T::SHELVE_ABORT;
        request.data.shelve_abort.shelve_id = in.byte() % 4;
        break;
    case 7: {
        request.type = T::COMMIT;
        connection.full_cl_id.cl_id = f.project().cl_db.head_cl_id;
        request.data.commit = {1, 1 + in.byte() % 2u, in.byte() % 5u, in.byte() % 3u,
                               (in.byte() & 7) == 0 ? in.byte() % 3u : 0, TIMESTAMP128_INVALID, false};
        break;
    }
    case 8: {
        request.type = T::GET_BEGIN;
        request.data.get_begin = {1, 1, {in.byte() % 4u, in.byte() % 3u}, in.small()};
        f.dispatch(std::move(request));
        request = Kez_Command_Request();
        request.type = T::GET_UPDATE;
        for (uint8_t n = in.byte() % 4; n > 0; n--) {
            request.data.get_update.transfer_ids.push_back(in.small());
            request.data.get_update.shelve_assets.push_back({in.byte() % 5u, in.byte() % 4u, in.byte() % 8u});
        }
        if (in.byte() & 1) request.data.get_update.shelve_assets.push_back({1, 1, 1});
        break;
    }
    default: request.type = T::DOWNLOAD_ASSETS; break;
    }
    f.dispatch(std::move(request));
    // A connection the server distrusts is closed: its shelves end with it.
    if (connection.state == Kez_Connection_State::UNTRUSTED) connection.state = Kez_Connection_State::AUTHENTICATED;
    f.check_transient_states();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    Fixture f;
    Reader in{data, size};
    for (int steps = 0; steps < 64 && !in.done(); steps++) step(f, in);

    kez_server_destroy_client_connection(f.server, f.connection);
    f.check_transient_states();
    Kez_Project &project = f.project();
    Kez_Server_Integrity_Check check;
    check.buffer.assign(static_cast<size_t>(KEZ_INTEGRITY_CHECK_BUFFER_SIZE), 0);
    check.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    const Kez_Connection nobody;
    for (size_t id = 1; id <= project.cl_db.cl_entries.size(); id++) {
        Kez_Changelist *cl = kez_project_get_cl(project, static_cast<uint32_t>(id));
        if (!cl) continue;
        for (uint32_t revision = 1; revision <= cl->num_revisions; revision++) {
            check.current_shelf_id = {cl->id, revision};
            if (cl->state == Kez_Changelist_State::COMMITTED && revision != cl->committed_revision.revision) continue;
            FUZZ_CHECK(kez_project_check_integrity(project, check, nobody).integrity ==
                       Kez_Changelist_Integrity::PASSED);
        }
    }
    // Content bytes (chunk files) are counted as they are written and deleted; metadata goes through the journal,
    // which this server has not.
    Kez_Storage_Stats walked;
    kez_determine_storage_usage(&walked, f.server->path, &f.server->project_db);
    FUZZ_CHECK(walked.project_stats.size() == f.server->stats.storage_stats.project_stats.size());
    for (size_t i = 0; i < walked.project_stats.size(); i++)
        FUZZ_CHECK(walked.project_stats[i].data_bytes == f.server->stats.storage_stats.project_stats[i].data_bytes);
    return 0;
}
