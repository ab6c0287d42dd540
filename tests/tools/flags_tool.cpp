// Names and marks on changelists, tried the way a new user meets them, on a server data root and a workspace folder:
//
//   flags_tool <server folder> <workspace folder>
//
// builds project "Game" (build flags "build" and "tests" decide stability) with branch "main" and twelve commits,
// tags changelist 10 "Release-1", resolves a few references as a client would, prints changelist 12, sets both
// stability flags to OK on it through the server's handler as connection 1 while connection 2 works in the project,
// loads the data root again to show what was stored, then loads a `.kez_config` in the workspace and prints every
// changelist's content-flag mask. The report goes to standard output, log lines to standard error. The exit status is
// 0, or 1 after a failed assertion or a step that failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "repository_fixture.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Kez_Client.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Notification.h"
#include "Kez_Server.h"
#include "Kez_Tag.h"
#include "Kez_User.h"
#include "Kez_Utils.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

int assertion_failures = 0;
bool failed = false;

template <class... Args>
void say(std::string_view format, const Args &...args) {
    std::printf("%s\n", tprint(format, args...).c_str());
}

void check(bool ok, std::string_view step) {
    if (ok) return;
    std::fprintf(stderr, "step failed: %.*s\n", static_cast<int>(step.size()), step.data());
    failed = true;
}

// Twelve commits on "main": code, art, both, or documents only, in turn.
bool build_history(Kez_Project &project, Kez_Branch &main_branch) {
    for (uint32_t i = 1; i <= 12; i++) {
        std::vector<Test_File> files;
        switch (i % 4) {
        case 1: files = {{tprint("Code/Module%.cpp", i), 100}}; break;
        case 2: files = {{tprint("Art/Texture%.png", i), 200}}; break;
        case 3: files = {{"Code/Game.h", 300 + i}, {"Art/Ui/Icon.png", 300 + i}}; break;
        default: files = {{"Docs/Readme.md", i}}; break;
        }
        if (test_commit(project, main_branch, 2, files) != i) return false;
    }
    return true;
}

void append_file(const std::string &path, std::string_view text) {
    std::FILE *file = std::fopen(path.c_str(), "ab");
    check(file && std::fwrite(text.data(), 1, text.size(), file) == text.size(), "append");
    if (file) std::fclose(file);
}

std::string mask_text(uint16_t mask, const std::vector<Kez_Content_Flag> &flags) {
    std::string names;
    for (const Kez_Content_Flag &flag : flags) {
        if (!(mask & kez_content_flag_id_to_mask(flag.id))) continue;
        if (!names.empty()) names += ", ";
        names += kez_content_flag_name(flag);
    }
    return tprint("%0 (%)", mask, names.empty() ? std::string("none") : names);
}

} // namespace

int main(int argc, char **argv) {
    context.logger = [](std::string_view message, void *, Log_Info) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    };
    context.assertion_failed = [](std::string_view file, int line, int column, std::string_view message) {
        std::fprintf(stderr, "%s\n", tprint("%:%,% Assert Failed: %", file, line, column, message).c_str());
        assertion_failures++;
        return false;
    };
    if (argc != 3) {
        std::fprintf(stderr, "usage: flags_tool <server folder> <workspace folder>\n");
        return 1;
    }
    std::string root = argv[1], workspace_root = argv[2];
    if (!root.ends_with('/')) root += '/';
    if (!workspace_root.ends_with('/')) workspace_root += '/';
    // A fixed clock, so that commit and edit times print the same on every run.
    clock_set(timestamp_from_unix(1'709'647'629, 123'000'000));
    static Kez_App the_app;
    app = &the_app;
    app->mode = Kez_Mode::SERVER;
    Journal journal;
    check(journal_load(journal, root, KEZ_DATA_VERSION).success, "journal");
    context.journal = &journal;

    // The server's side: users, the project with its flags, the history and a tag.
    Kez_User_Db users;
    kez_user_db_add(users, {1, Kez_User_Role::ADMIN, "ann@example.com", "ann", 0});
    kez_user_db_add(users, {2, Kez_User_Role::NORMAL, "bob@example.com", "bob", 0});
    kez_user_db_add(users, {3, Kez_User_Role::NORMAL, "cid@example.com", "cid", 0});
    Kez_Project_Db server_projects;
    Kez_Project *game = test_create_project(server_projects, root, 1, "Game");
    Kez_Build_Flag build{"build", "hammer", 1, true, true}, tests{"tests", "bug", 2, true, false};
    game->data.build_flags = {build, tests};
    check(kez_project_db_save(server_projects, root), "project.db");
    Kez_Branch *main_branch = test_create_branch(*game, "main", 0);
    check(build_history(*game, *main_branch), "commits");
    check(kez_tag_name_is_valid("Release-1") && !kez_tag_name_is_valid("12"), "tag names");
    kez_project_add_tag(*game, 10, "Release-1");
    check(kez_project_save_tag_db(*game), "tag.db");
    say("committed % changelists on %:%; tagged changelist 10 Release-1", game->cl_db.head_cl_id, game->data.name,
        main_branch->data.name);

    // A client that mirrors the data root resolves what a user types.
    Kez_Client client;
    client.connection.user_id = 2;
    client.workspace.path = workspace_root;
    client.workspace.project_id = 1;
    client.workspace.branch_id = 1;
    client.workspace.current_cl_id = 11;
    check(kez_project_db_load(client.project_db, root), "mirror");
    for (const char *text : {"head", "*5", "release-1", "current", "nothing"})
        say("resolve % -> %", text, kez_client_get_cl_id_from_string(client, text, nullptr));
    Kez_Project &mirror = client.project_db.projects[0];
    say("reference 12:3 -> %",
        kez_shelf_id_tprint(kez_string_to_shelf_id(&mirror, kez_project_get_branch(mirror, 1u), 11, "12:3", true)));

    String_Builder printed;
    check(kez_project_print_cl(*game, *main_branch, nullptr, {12, 0}, true, users, printed), "print");
    say("%", printed.view());

    // Connection 1 (bob's build machine) reports two stability flags; connection 2 (cid) works in the project.
    Kez_Connection builder, other;
    builder.id = 1;
    builder.user_id = 2;
    other.id = 2;
    other.user_id = 3;
    for (Kez_Build_Flag_Entry value : {Kez_Build_Flag_Entry{"#1200", 1, Kez_Build_Flag_State::OK},
                                       Kez_Build_Flag_Entry{"all passed", 2, Kez_Build_Flag_State::OK}}) {
        Kez_Build_Flag_Change_Request request;
        request.project_id = 1;
        request.shelf_id = {12, 0};
        request.build_flag = value;
        const uint8_t id = value.id;
        clock_advance(60);
        const Kez_Cl_Flag_Change_Outcome outcome =
            kez_server_apply_build_flag_change(server_projects, builder, request);
        const Kez_Changelist_Entry &changed = *kez_project_get_cl_entry(*game, 12);
        say("set build flag % on [cl:12]: %, changelist 12 is % (edited %), stable head of main is %", id,
            outcome.error, kez_stable_state_tprint(changed.stable_state),
            kez_time_iso8601_tprint(changed.edit_time, Kez_Time_Zone::UTC), main_branch->info.stable_head_cl_id);
        if (outcome.changed_project) {
            const Kez_Changelist_Entry &entry = *kez_project_get_cl_entry(*outcome.changed_project, 12);
            say("  notification for connection %: %", other.id,
                kez_notification_tprint(kez_committed_cl_changed_notification(*game, entry, builder)));
        }
        for (const Kez_Hook_Payload &payload : outcome.hooks) {
            if (payload.type == Kez_Hook_Type::BUILD_FLAG) {
                say("  hook event BUILD_FLAG: %, user %, flag % is %", kez_shelf_id_tprint(payload.shelf_id),
                    payload.user_id, payload.build_flag.build_flag_id,
                    kez_build_flag_state_name(payload.build_flag.build_flag_state));
            } else {
                say("  hook event %: %, user %, set manually %", payload.type, kez_shelf_id_tprint(payload.shelf_id),
                    payload.user_id, payload.stable.set_manually);
            }
        }
    }

    // What a restarted server finds.
    Kez_Project_Db stored;
    check(kez_project_db_load(stored, root), "reload");
    Kez_Project &stored_game = stored.projects[0];
    const Kez_Changelist *stored_cl = kez_project_get_cl(stored_game, 12);
    say("stored: changelist 12 is %, edited by %, % build flags; stable head of main is %; tag Release-1 is on %",
        kez_stable_state_tprint(kez_project_get_cl_entry(stored_game, 12)->stable_state),
        stored_cl ? stored_cl->edit_user_id : 0, stored_cl ? stored_cl->committed_revision.build_flags.size() : 0,
        stored_game.branch_db.branches[0].info.stable_head_cl_id,
        kez_project_get_cl_with_tag(stored_game, "RELEASE-1"));

    // The workspace's shared configuration and the masks it gives the mirrored changelists.
    app->mode = Kez_Mode::CLI;
    check(kez_workspace_create_default_config(client.workspace), "default .kez_config");
    append_file(workspace_root + ".kez_config", "[content]\nicon = brush\nname = art\npatterns\n*.png\n");
    check(kez_workspace_load_config(client.workspace), ".kez_config");
    const std::vector<Kez_Content_Flag> &flags = client.workspace.ws_file_db.content_flags;
    say("loaded % content flags from .kez_config", flags.size());
    for (uint32_t cl_id = 1; cl_id <= mirror.cl_db.head_cl_id; cl_id++) {
        Kez_Changelist *cl = kez_project_get_cl(mirror, cl_id);
        if (!cl) continue;
        kez_client_rebuild_cl_content_flags(client, mirror, *cl);
        say("changelist % content flags %", cl_id, mask_text(cl->content_flag_mask, flags));
    }
    context.journal = nullptr;
    return !failed && assertion_failures == 0 ? 0 : 1;
}
