// How a get ends, on a real client against the real server: each type's success and failure texts, the unshelve
// target reused and moved to the new revision, files the tree does not know yet landing in it, cherry picks recorded,
// cancelling (also halfway through a copy), and the bug trap of a get the server never began.
#include <filesystem>
#include <functional>

#include "Kez_Merge.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Type;
using get_fixture::names::bytes_of;
using get_fixture::names::text;

TEST_F(Client_Get_Test, EveryTypeReportsItsOutcome) {
    const uint32_t base = commit({{"a.bin", text("base a")}, {"b.bin", text("base b")}});
    const uint32_t next = commit({{"a.bin", text("next a")}, {"b.bin", text("next b")}});
    Kez_Client &client = make_client(base, {{"a.bin", text("base a")}, {"b.bin", text("base b")}});
    const std::string shelf = kez_shelf_id_tprint({next, 1});
    const struct {
        Type type;
        std::string success;
        std::string failure;
    } rows[] = {
        {Type::UNSHELVE_CL, tprint("Unshelve % succeeded. Time elapsed:", shelf),
         tprint("Unshelve % failed with 1 error(s). Time elapsed:", shelf)},
        {Type::GET_ASSETS, "Get assets succeeded. Time elapsed:", "Get assets failed with 1 error(s). Time elapsed:"},
        {Type::MERGE_CL_FULL, "Merge succeeded. Time elapsed:", "Merge failed with 1 error(s). Time elapsed:"},
        {Type::MERGE_CL_CHERRY_PICK, "Merge (Cherry Picked) succeeded. Time elapsed:",
         "Merge (Cherry Picked) failed with 1 error(s). Time elapsed:"},
        {Type::GET_CL, tprint("Get %1 succeeded, Current changelist %1. Time elapsed:", kez_cl_id_tprint(next)),
         tprint("Get % failed with 1 error(s), staying on changelist %. Time elapsed:", kez_cl_id_tprint(next),
                kez_cl_id_tprint(base))},
    };
    const auto last_line = [&](std::string_view start) {
        for (auto line = log_.lines.rbegin(); line != log_.lines.rend(); ++line)
            if (line->starts_with(start)) return true;
        return false;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        // A failure first: the chunk file is gone.
        write("a.bin", text("base a"));
        reconcile();
        log_.clear();
        start_get(row.type, {next, 1}, {asset({next, 1}, "a.bin")});
        clear_local_content();
        run_get();
        EXPECT_TRUE(last_line(row.failure)) << log_.text();
        EXPECT_EQ(client.workspace.current_cl_id, base);
        EXPECT_EQ(read("a.bin"), text("base a"));

        log_.clear();
        start_get(row.type, {next, 1}, {asset({next, 1}, "a.bin")});
        run_get();
        EXPECT_TRUE(last_line(row.success)) << log_.text();
        EXPECT_EQ(read("a.bin"), text("next a"));
    }
    EXPECT_EQ(client.workspace.current_cl_id, next);
    // The unshelve target's shelf was committed since: the successful GET_CL dropped its link.
    for (const Kez_Workspace_Changelist &ws_cl : client.workspace.ws_changelists) EXPECT_NE(ws_cl.shelf_id.cl_id, next);
    // The cherry pick was recorded on the file it brought (the full merge before it made it a full merge).
    const std::span<const Kez_Merge> merges = kez_client_get_merges(client, ws_file("a.bin"));
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].cl_id, next);
}

// A changelist whose file lies in a folder the branch has no name for (a server now refuses to store one; a mirror
// that lost the folder's name stands for one stored before): the file cannot be placed, and the get says so instead
// of moving the workspace.
TEST_F(Client_Get_Test, AFileWhosePathCannotBeBuiltFailsTheGet) {
    const uint32_t base = commit({{"seed.bin", text("seed")}});
    const uint32_t next = commit({{"art/hero.png", bytes_of(3000, 7)}});
    // Gone again from the shared project at the end, whose head the other tests get whole.
    const struct Remove {
        std::function<void()> remove;
        ~Remove() { remove(); }
    } remove{[&] { commit({{"art/hero.png", {}, true}, {"art/", {}, true}}, false); }};
    Kez_Client &client = make_client(base, {{"seed.bin", text("seed")}});
    const uint32_t folder = kez_project_get_asset_id(*project(), utf8_to_lower_unique(prefix_ + "art/"), true);
    ASSERT_NE(folder, 0u);
    ASSERT_EQ(1u, branch()->asset_db.assets.erase(folder));
    std::vector<Kez_Shelve_Asset> file_changes = changed_in(next);
    std::erase_if(file_changes, [&](const Kez_Shelve_Asset &changed) { return changed.asset_id == folder; });

    const struct {
        Type type;
        std::string failure;
    } rows[] = {
        {Type::GET_CL, tprint("Get % failed with 1 error(s), staying on changelist %. Time elapsed:",
                              kez_cl_id_tprint(next), kez_cl_id_tprint(base))},
        {Type::GET_ASSETS, "Get assets failed with 1 error(s). Time elapsed:"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        log_.clear();
        if (row.type == Type::GET_CL) kez_client_get(client, next, true);
        else kez_client_get_assets(client, file_changes, row.type);
        ASSERT_EQ(client.state, Kez_Client_State::GETTING) << log_.text();
        run_get();
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                             tprint("Failed to get true name for % in committed %, which should never happen",
                                    kez_asset_id_tprint(folder), kez_shelf_id_tprint({next, 1}))))
            << log_.text();
        EXPECT_NE(log_.text().find(row.failure), std::string::npos) << log_.text();
        EXPECT_EQ(log_.text().find("succeeded"), std::string::npos) << log_.text();
        EXPECT_EQ(client.workspace.current_cl_id, base);
        EXPECT_FALSE(fs::exists(path("art/hero.png")));
    }
}

TEST_F(Client_Get_Test, UnshelveReusesTheWorkspacesChangelistAndMovesItToTheNewRevision) {
    const uint32_t base = commit({{"a.bin", text("base a")}});
    const Kez_Shelf_Id first = shelve({{"a.bin", text("first a")}});
    const Kez_Shelf_Id second = shelve({{"a.bin", text("second a")}, {"fresh.bin", text("fresh")}}, first.cl_id);
    ASSERT_EQ(second.cl_id, first.cl_id);
    Kez_Client &client = make_client(base, {{"a.bin", text("base a")}});
    Kez_Workspace_Changelist *linked = kez_workspace_create_changelist(client.workspace, false);
    linked->shelf_id = first;
    const int32_t linked_id = linked->id;
    const size_t changelists = client.workspace.ws_changelists.size();

    start_get(Type::UNSHELVE_CL, second, {asset(second, "a.bin"), asset(second, "fresh.bin")});
    run_get();
    EXPECT_EQ(client.workspace.ws_changelists.size(), changelists) << log_.text();
    Kez_Workspace_Changelist *target = kez_workspace_get_changelist(client.workspace, linked_id);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->shelf_id, second) << log_.text();
    EXPECT_EQ(read("fresh.bin"), text("fresh"));
    EXPECT_EQ(read("a.bin"), text("second a"));
    // The new file was unknown to the tree: it lands in the target once a reconcile finds it.
    reconcile();
    ASSERT_TRUE(ws_file("fresh.bin"));
    EXPECT_EQ(ws_file("fresh.bin")->transient_data.ws_cl_id, linked_id);
    EXPECT_EQ(ws_file("a.bin")->transient_data.ws_cl_id, linked_id);
}

TEST_F(Client_Get_Test, CancellingReleasesEverythingAndSavesNothing) {
    const std::vector<uint8_t> old_bytes = bytes_of(1000, 1);
    const uint32_t base = commit({{"big.bin", old_bytes}});
    const uint32_t next = commit({{"big.bin", bytes_of(8 * 1024 * 1024, 2)}});
    Kez_Client &client = make_client(base, {{"big.bin", old_bytes}});

    // Not GETTING: nothing happens.
    kez_client_get_cancel(client);
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);

    start_get(Type::MERGE_CL_FULL, {next, 1}, changed_in(next));
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    // Halfway through the copy: a temporary file holds what was written so far.
    while (get.bytes_ack == 0) {
        app->frame_end_time = monotonic_seconds() + 0.0005;
        kez_client_get_copy(client);
    }
    ASSERT_EQ(client.state, Kez_Client_State::GETTING);
    ASSERT_FALSE(temp_files().empty());
    const uint64_t get_id = get.id;
    log_.clear();

    Kez_Command_Request request;
    request.id = 77;
    request.type = Kez_Command_Type::DOWNLOAD_ASSETS;
    Kez_Command_Response response;
    response.request_id = 77;
    response.type = Kez_Command_Type::DOWNLOAD_ASSETS;
    response.error = Kez_Command_Error::INTERNAL_ERROR;
    kez_client_handle_request_error(client, request, response);

    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN, tprint("Cancelling get % for cl %#1", get_id, next))) << log_.text();
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::NONE);
    EXPECT_TRUE(get.file_buffer.empty());
    EXPECT_FALSE(get.workspace_file.is_open());
    EXPECT_FALSE(get.manifest_chunk_file.is_open());
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(read("big.bin"), old_bytes);
    EXPECT_FALSE(fs::exists(client.workspace.branch_path + "merge.db"));
    EXPECT_EQ(log_.text().find("Merge"), std::string::npos) << log_.text();
}

TEST_F(Client_Get_Test, GetStuckBeforeItBeganSpringsTheBugTrapOnce) {
    const uint32_t base = commit({{"a.bin", text("a")}});
    Kez_Client &client = make_client(base, {{"a.bin", text("a")}});
    // Begun, and no answer ever read.
    kez_client_get(client, base, true);
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::BEGIN_GETTING);
    get.start_time = monotonic_seconds() - 5;
    kez_client_handle_get_in_progress(client);
    EXPECT_FALSE(get.has_logged_internal_state);
    get.start_time = monotonic_seconds() - KEZ_GET_BUG_TRAP_SECONDS - 1;
    for (int i = 0; i < 3; i++) kez_client_handle_get_in_progress(client);
    int64_t traps = 0;
    for (const std::string &line : log_.lines)
        traps += line.starts_with("### Bug trap sprung: ") && line.ends_with(" ###");
    EXPECT_EQ(traps, 1) << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::WARN, "---- Internal State Start ----"));
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::BEGIN_GETTING);
    EXPECT_EQ(client.state, Kez_Client_State::GETTING);
    kez_client_get_cancel(client);
}

} // namespace
