// A workspace client for the queued-operation tests, its connection pumped by hand (client_fixture.h: users ann, bob,
// cy and dee, project "Game" with branch "main", logged in as ann): the requests it sent, its queue run to the end,
// and committed changelists and assets made by the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Kez_Asset.h"
#include "client_fixture.h"
#include "client_test_support.h"
#include "log_capture.h"
#include "test_support.h"

class Client_Queue_Fixture : public ::testing::Test {
protected:
    Client_Queue_Fixture() {
        test_setup_client(*client_, dir_.path(), TEST_ANN);
        client_->workspace.owner = &*client_;
    }

    Kez_Client &client() { return *client_; }
    Kez_Project &project() { return test_project(*client_); }
    Kez_Branch &branch() { return test_branch(*client_); }
    Log_Capture &log() { return client_.log; }

    // Changelist entries 1 to `count` of branch 1; `committed` tells which are committed.
    void add_cl_entries(uint32_t count, bool (*committed)(uint32_t cl_id)) {
        for (uint32_t id = 1; id <= count; id++) {
            Kez_Changelist_Entry entry;
            entry.cl_id = id;
            entry.branch_id = 1;
            entry.commit_id = committed(id) ? id : 0;
            project().cl_db.cl_entries.push_back(entry);
        }
    }
    // An asset of the branch (a folder when the path ends in "/") with its workspace file, and a revision made by each
    // changelist given (committed as its revision 1).
    uint32_t add_asset(std::string_view relative_path, std::vector<uint32_t> revision_cl_ids = {1}) {
        const uint32_t asset_id = test_add_asset(*client_, relative_path, true);
        Kez_Asset asset;
        asset.id = asset_id;
        std::string_view name = relative_path;
        if (name.ends_with('/')) name.remove_suffix(1);
        name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
        const bool folder = relative_path.ends_with('/');
        asset.names.push_back({revision_cl_ids.front(), std::string(name) + (folder ? "/" : "")});
        for (uint32_t cl_id : revision_cl_ids) {
            Kez_Asset_Revision revision;
            revision.cl_id = cl_id;
            revision.cl_revision = 1;
            revision.change_type = asset.revisions.empty() ? Kez_Asset_Change_Type::ADD : Kez_Asset_Change_Type::MOD;
            asset.revisions.push_back(revision);
        }
        kez_asset_db_add(branch().asset_db, asset);
        return asset_id;
    }

    // Runs the queue's steps until it is empty.
    void run_queue() {
        for (int i = 0; i < 10 && !client_->request_queue.requests.empty(); i++)
            kez_client_process_queued_requests(*client_);
        EXPECT_TRUE(client_->request_queue.requests.empty());
    }
    // Every request sent or waiting to be, oldest first.
    std::vector<Kez_Command_Request *> sent() {
        std::vector<Kez_Command_Request *> all = client_.written();
        Kez_Client_Pending_Requests &pending = client_->requests;
        for (size_t i = static_cast<size_t>(pending.current_index); i < pending.entries.size(); i++)
            all.push_back(&pending.entries[i]);
        return all;
    }
    void forget_sent() {
        while (client_->connection.requests.count > 0) client_.answer_oldest();
        client_->requests = {};
    }
    // The lines logged at a level.
    std::vector<std::string> logged(Kez_Log_Level level) {
        std::vector<std::string> found;
        for (size_t i = 0; i < log().lines.size(); i++)
            if (log().levels[i] == level) found.push_back(log().lines[i]);
        return found;
    }

    Client_App app_;
    Temp_Dir dir_;
    Hand_Client client_;
};
