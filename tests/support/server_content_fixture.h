// Stored content on a server in the test's own process: the dispatch fixture with an administrator, the project
// "alpha" (branch 1 "dev", and a branch 2 "feature" from its root), clients whose requests go straight to the
// dispatcher (every page of a paged answer collected), and the checks that tests of shelving, commits and gets share:
// paths of stored files, the storage figures against a fresh walk, the notifications a connection was sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Manifest.h"
#include "Kez_Server.h"
#include "content_client.h"
#include "server_dispatch_fixture.h"

class Server_Content_Test : public Server_Dispatch_Test {
protected:
    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        if (HasFatalFailure()) return;
        // Pages are built up to their budget, never cut by the tick's deadline, unless a test says otherwise.
        app->frame_end_time = 1e12;
        admin_id = add_user(Kez_User_Role::ADMIN, "admin@kez.test");
        Kez_Connection nobody;
        nobody.user_id = admin_id;
        Kez_Project_Data alpha;
        alpha.name = "alpha";
        ASSERT_EQ(Kez_Command_Error::NONE, kez_server_create_project(&server(), &nobody, alpha).error);
        ASSERT_EQ(Kez_Command_Error::NONE, kez_server_create_branch(&server(), &nobody, project(), "feature", 0,
                                                                    Kez_Branch_State::ACTIVE, true)
                                               .error);
    }

    Kez_Project &project() { return *kez_server_get_project(server(), 1); }
    Kez_Branch &branch(uint32_t id = 1) { return *kez_server_get_branch(server(), 1, id).branch; }
    Kez_Changelist *cl(uint32_t id) { return kez_project_get_cl(project(), id); }

    // A connection of the test's own in-process transport: requests are dispatched at once, each paged answer pass by
    // pass until its request is finished; whatever else the connection is sent is kept in `notifications`.
    struct Client : Content_Transport {
        Server_Content_Test *test = nullptr;
        Kez_Connection *connection = nullptr;
        std::unique_ptr<Content_Client> content;
        std::map<uint64_t, std::vector<Kez_Command_Response>> pages;
        std::vector<Kez_Notification> notifications;

        uint64_t send(Kez_Command_Request request) override {
            Kez_Command_Request made = test->request(connection, request.type);
            request.id = made.id;
            request.auth_token = made.auth_token;
            request.time_created = made.time_created;
            const uint64_t id = request.id;
            connection->requests.push(std::move(request));
            for (int pass = 0; pass < 1'000'000; pass++) {
                Kez_Command_Request *head = connection->requests.get_first();
                if (!head || head->id != id || connection->state != Kez_Connection_State::AUTHENTICATED) break;
                take(test->pass(connection));
            }
            return id;
        }
        std::vector<Kez_Command_Response> wait(uint64_t id) override { return std::move(pages[id]); }
        void take(std::vector<Kez_Network_Message> messages) {
            for (Kez_Network_Message &message : messages) {
                if (message.type == Kez_Network_Message_Type::RESPONSE)
                    pages[message.response.request_id].push_back(std::move(message.response));
                else if (message.type == Kez_Network_Message_Type::NOTIFICATION)
                    notifications.push_back(std::move(message.notification));
            }
        }
        // Takes what the server sent meanwhile (notifications of others' work); the notifications of a type so far.
        std::vector<Kez_Notification> received(Kez_Notification_Type type) {
            take(test->sent(connection));
            std::vector<Kez_Notification> found;
            for (const Kez_Notification &n : notifications)
                if (n.type == type) found.push_back(n);
            return found;
        }
        Content_Client &operator*() { return *content; }
        Content_Client *operator->() { return content.get(); }
    };

    // A logged-in client of `user_id` whose workspace stands on project 1, `branch_id`, at `cl_id`.
    Client &client(uint32_t user_id, uint32_t branch_id = 1, uint32_t cl_id = 0) {
        auto made = std::make_unique<Client>();
        made->test = this;
        made->connection = open(Kez_Connection_State::AUTHENTICATED, user_id);
        made->connection->full_cl_id = {1, branch_id, cl_id};
        made->content = std::make_unique<Content_Client>(*made);
        clients_.push_back(std::move(made));
        return *clients_.back();
    }
    uint32_t add_normal_user(const std::string &email) { return add_user(Kez_User_Role::NORMAL, email); }

    // Paths below the server folder.
    std::string project_path(const std::string &sub) { return folder_ + "1/" + sub; }
    std::string revision_path(uint32_t cl_id, uint32_t revision, const std::string &file) {
        return kez_project_get_cl_revision_path_talloc(project(), cl_id, revision, file);
    }
    std::string chunk_path(uint32_t cl_id, uint32_t revision, int64_t chunk) {
        return kez_project_get_manifest_chunk_path_talloc(project(), cl_id, revision, chunk);
    }
    // The chunk files of a revision, by number.
    std::vector<int64_t> chunk_files(uint32_t cl_id, uint32_t revision) {
        std::vector<int64_t> chunks;
        const std::string folder = revision_path(cl_id, revision, "");
        if (!std::filesystem::exists(folder)) return chunks;
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                chunks.push_back(std::stoll(name));
        }
        std::sort(chunks.begin(), chunks.end());
        return chunks;
    }

    // The manifest of a revision as stored in its file.
    Kez_Changelist_Manifest stored_manifest(uint32_t cl_id, uint32_t revision) {
        kez_project_free_manifest_if_loaded(project(), cl_id, revision);
        Kez_Changelist_Manifest *manifest = kez_project_load_manifest(project(), cl_id, revision);
        return manifest ? *manifest : Kez_Changelist_Manifest{};
    }
    // The content of an asset in a revision, read back from its chunk file and decoded; empty when it does not
    // decode.
    std::vector<uint8_t> stored_content(uint32_t cl_id, uint32_t revision, uint32_t asset_id) {
        const Kez_Changelist_Manifest manifest = stored_manifest(cl_id, revision);
        const Kez_Changelist_Manifest_Entry *entry = kez_manifest_get_entry(manifest, asset_id);
        std::vector<uint8_t> out;
        if (!entry) return out;
        const std::string chunk = read_file(chunk_path(cl_id, revision, entry->chunk));
        if (entry->offset + entry->size > static_cast<int64_t>(chunk.size())) return out;
        std::span<const uint8_t> stored(reinterpret_cast<const uint8_t *>(chunk.data()) + entry->offset,
                                        static_cast<size_t>(entry->size));
        if (!content_decompress(stored, out)) out.clear();
        return out;
    }

    // The storage figures the server keeps equal those of a fresh walk of its folder (the log's aside: it grows as
    // the test logs).
    void expect_storage_matches_walk() {
        Kez_Storage_Stats walked;
        kez_determine_storage_usage(&walked, server().path, &server().project_db);
        Kez_Storage_Stats kept = server().stats.storage_stats;
        kept.log_bytes = walked.log_bytes;
        EXPECT_EQ(walked.project_stats, kept.project_stats);
        EXPECT_EQ(walked.metadata_bytes, kept.metadata_bytes);
        EXPECT_EQ(walked.other_bytes, kept.other_bytes);
    }

    // Runs the dispatcher for a request of a connection and returns its one answer (the fixture's own form).
    Kez_Command_Response ask(Client &who, Kez_Command_Request request) { return who->call(std::move(request)); }

    uint32_t admin_id = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

// A file of content for a shelve.
inline Content_File content_file(const std::string &path, std::vector<uint8_t> bytes,
                                 Kez_Asset_Change_Type type = Kez_Asset_Change_Type::ADD) {
    Content_File file;
    file.path = path;
    file.bytes = std::move(bytes);
    file.type = type;
    return file;
}

inline std::vector<uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }
