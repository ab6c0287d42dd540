// The resolution step against the real server, on a real client driven in-process as a graphical client drives it:
// theirs fetches the server's revision (or deletes the file the server deleted), and a manual merge runs a fake merge
// tool (a script that records its arguments and writes a result) whose outcome the test judges, as a user interface
// would, once the tool has ended.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Conflict.h"
#include "client_get_fixture.h"

namespace {

using get_fixture::names::text;
using State = Kez_Conflict_State;
using Merge_State = Kez_Client_Merge_State;

class Resolve_Test : public Client_Get_Test {
protected:
    // Queues a resolution and ticks until it has left the queue (a merge tool's outcome set by `judge`).
    void resolve(std::vector<uint32_t> asset_ids, State state,
                 const std::function<void(Kez_Client_Merge_In_Progress &)> &judge = {}) {
        kez_queued_request_create_resolve_conflicts(*client_, {std::move(asset_ids), state});
        EXPECT_TRUE(tick_until([&] {
            Kez_Client_Merge_In_Progress &merge = client_->merge_in_progress;
            if (merge.state == Merge_State::RUNNING && judge &&
                process_get_result(&merge.process, 0).state != Process_State::STILL_RUNNING)
                judge(merge);
            return settled();
        })) << log_.text();
    }
    Kez_Conflict conflict_of(const std::string &relative) { return kez_client_get_conflict(*client_, ws_file(relative)); }

    // A merge tool that records its arguments (one per line) and writes `result` over its first argument, the output.
    void fake_merge_tool(const std::string &result) {
        const std::string tool = dir_.path() + "merge_tool.sh";
        write_file(tool, "#!/bin/sh\nprintf '%s' '" + result + "' > \"$1\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                         "done > '" + args_file() + "'\n");
        chmod(tool.c_str(), 0700);
        app->preferences.merge_app_path = tool;
        app->preferences.merge_app_args = "$output $local $remote $base";
    }
    std::string args_file() { return dir_.path() + "merge_args.txt"; }
    std::vector<std::string> tool_args() {
        std::vector<std::string> args;
        std::string text = read_file(args_file());
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            args.push_back(text.substr(at, end - at));
        return args;
    }
};

TEST_F(Resolve_Test, TheirsWritesTheServersRevisionOrDeletesTheFile) {
    const uint32_t base = commit({{"a.bin", text("base a")}, {"d.bin", text("base d")}});
    const uint32_t next = commit({{"a.bin", text("remote a")}, {"d.bin", {}, true}});
    Kez_Client &client = make_client(base, {{"a.bin", text("base a")}, {"d.bin", text("base d")}});
    write("a.bin", text("local a"));
    write("d.bin", text("local d"));
    reconcile();
    kez_client_add_conflict(client, ws_file("a.bin"), {next, 1}, false);
    kez_client_add_conflict(client, ws_file("d.bin"), {next, 1}, true);

    resolve({asset_id("a.bin"), asset_id("d.bin")}, State::RESOLVED_THEIRS);
    EXPECT_EQ(read("a.bin"), text("remote a")) << log_.text();
    EXPECT_EQ(std::count(log_.levels.begin(), log_.levels.end(), Kez_Log_Level::ERROR), 0) << log_.text();
    EXPECT_FALSE(std::filesystem::exists(path("d.bin")));
    EXPECT_EQ(conflict_of("a.bin").state, State::RESOLVED_THEIRS);
    EXPECT_EQ(conflict_of("d.bin").state, State::RESOLVED_THEIRS);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, prefix_ + "a.bin is now resolved (theirs)")) << log_.text();
    // The user's versions were kept aside first, and come back with ours.
    EXPECT_EQ(read_file(kez_workspace_get_temp_local_path_talloc(client.workspace, *ws_file("a.bin"), false)),
              "local a");
    resolve({asset_id("a.bin"), asset_id("d.bin")}, State::RESOLVED_OURS);
    EXPECT_EQ(read("a.bin"), text("local a"));
    EXPECT_EQ(read("d.bin"), text("local d"));
}

TEST_F(Resolve_Test, MergeAcceptedOrRejected) {
    const uint32_t base = commit({{"m.txt", text("base\n")}});
    const uint32_t next = commit({{"m.txt", text("remote\n")}});
    Kez_Client &client = make_client(base, {{"m.txt", text("base\n")}});
    write("m.txt", text("local\n"));
    reconcile();
    kez_client_add_conflict(client, ws_file("m.txt"), {next, 1}, false);
    ASSERT_EQ(conflict_of("m.txt").base_shelf_id, (Kez_Shelf_Id{base, 1}));

    // Rejected: the tool's output is undone, the conflict stays.
    fake_merge_tool("tool result");
    resolve({asset_id("m.txt")}, State::RESOLVED_MANUAL, [](Kez_Client_Merge_In_Progress &merge) {
        merge.state = Merge_State::REJECTED;
    });
    const std::vector<std::string> args = tool_args();
    ASSERT_EQ(args.size(), 4u) << log_.text();
    EXPECT_EQ(args[0], path("m.txt"));
    EXPECT_EQ(args[1], path("m.txt"));
    EXPECT_EQ(read_file(args[2]), "remote\n");
    EXPECT_EQ(read_file(args[3]), "base\n");
    EXPECT_EQ(args[2].rfind(client.workspace.temp_path, 0), 0u);
    EXPECT_EQ(read("m.txt"), text("local\n"));
    EXPECT_EQ(conflict_of("m.txt").state, State::NEEDS_RESOLVING);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, tprint("Merge for % rejected, reverted the workspace file",
                                                     kez_asset_id_tprint(asset_id("m.txt")))))
        << log_.text();
    EXPECT_EQ(client.merge_in_progress.state, Merge_State::NONE);

    // Accepted: the tool's output stays and the conflict is resolved by hand.
    resolve({asset_id("m.txt")}, State::RESOLVED_MANUAL, [](Kez_Client_Merge_In_Progress &merge) {
        merge.state = Merge_State::ACCEPTED;
    });
    EXPECT_EQ(read("m.txt"), text("tool result"));
    EXPECT_EQ(conflict_of("m.txt").state, State::RESOLVED_MANUAL);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, prefix_ + "m.txt is now resolved (manual)")) << log_.text();
}

TEST_F(Resolve_Test, MergeWithoutBaseOfADeletedFileUsesOneEmptyFile) {
    const uint32_t base = commit({{"m.txt", text("base\n")}});
    const uint32_t next = commit({{"m.txt", text("remote\n")}});
    Kez_Client &client = make_client(base, {{"m.txt", text("base\n")}});
    std::filesystem::remove(path("m.txt"));
    reconcile();
    ASSERT_EQ(ws_file("m.txt")->transient_data.status, Kez_Workspace_File_Status::DEL);
    kez_client_add_conflict(client, ws_file("m.txt"), {next, 1}, false);
    Kez_Conflict *recorded = kez_client_get_conflict(client, asset_id("m.txt"));
    ASSERT_TRUE(recorded);
    recorded->deleted = true;
    recorded->base_shelf_id = {};

    fake_merge_tool("from nothing");
    resolve({asset_id("m.txt")}, State::RESOLVED_MANUAL, [](Kez_Client_Merge_In_Progress &merge) {
        merge.state = Merge_State::REJECTED;
    });
    const std::vector<std::string> args = tool_args();
    ASSERT_EQ(args.size(), 4u) << log_.text();
    EXPECT_EQ(args[1], client.workspace.temp_path + "empty");
    EXPECT_EQ(args[3], args[1]);
    EXPECT_EQ(read_file(args[2]), "remote\n");
    // Rejected with the local side deleted: the tool's output is removed again.
    EXPECT_FALSE(std::filesystem::exists(path("m.txt")));
    EXPECT_EQ(conflict_of("m.txt").state, State::NEEDS_RESOLVING);
}

} // namespace
