// What one user may do to what others share, tried through the real `kez-cli server` on loopback: branch edits by
// role and owner, new asset paths and names that would land in a workspace's own files, the hooks a configuration
// read shows below ADMIN, and a forced hook run with an index out of range. Every refusal leaves the connection
// usable and the shared state as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Hooks.h"
#include "content_e2e_support.h"
#include "protocol_client.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Role = Kez_User_Role;

// The first login makes the project "alpha" (id 1) with its branch "dev" (id 1), owned by the administrator.
class Server_Gates_E2E : public Running_Server_Test {
protected:
    // A branch of project 1 as its last admin action left it.
    Kez_Branch_Data branch(uint32_t branch_id) {
        // The admin log is replayed from its start and a later match overwrites an earlier one, so
        // what remains is the branch as the last BRANCH_ADD or BRANCH_EDIT left it. A refused edit
        // that was nevertheless logged as an action would show up here.
        Kez_Branch_Data found;
        for (const Kez_Command_Response &page : admin().call(protocol_request(Type::ADMIN_LOG_SYNC)))
            for (const Kez_Admin_Action &action : page.data.admin_log_sync.actions) {
                const bool added = action.type == Kez_Admin_Action_Type::BRANCH_ADD;
                if (!added && action.type != Kez_Admin_Action_Type::BRANCH_EDIT) continue;
                // An add and an edit keep the branch in different members of the action's data, so
                // the member is chosen by the type tested just above.
                const Kez_Project_Branch_Data &data = added ? action.data.branch_add : action.data.branch_edit;
                if (data.project_id == 1 && data.branch_data.id == branch_id) found = data.branch_data;
            }
        // When no action matches, `found` keeps its default values, and this check reports the
        // lookup here instead of leaving a puzzling mismatch to the caller.
        EXPECT_EQ(branch_id, found.id);
        return found;
    }
    static Kez_Command_Request edit(Kez_Branch_Data data) {
        Kez_Command_Request request = protocol_request(Type::BRANCH_EDIT);
        request.data.branch_edit = {1, std::move(data)};
        return request;
    }
    // Setting is_reading makes SERVER_CONFIG a read. The hook test sends the same command without
    // it to write a configuration.
    Kez_Command_Response read_config(Protocol_Client &client) {
        Kez_Command_Request read = protocol_request(Type::SERVER_CONFIG);
        read.data.server_config.is_reading = true;
        return answer(client, std::move(read));
    }
};

TEST_F(Server_Gates_E2E, BelowManagerOneEditsOnlyOnesOwnBranchAndDeletesNone) {
    std::unique_ptr<Protocol_Client> nora = user("nora@kez.test");
    std::unique_ptr<Protocol_Client> mona = user("mona@kez.test", Role::MANAGER);
    ASSERT_TRUE(nora && mona);
    // This copy is both the base for the edits below and the state that `dev` is compared with
    // after the refusals.
    const Kez_Branch_Data dev = branch(1);
    ASSERT_EQ("dev", dev.name);

    Kez_Command_Request add = protocol_request(Type::BRANCH_ADD);
    add.data.branch_add = {1, "feature", 0, Kez_Branch_State::ACTIVE};
    const Kez_Command_Response added = answer(*nora, std::move(add));
    ASSERT_EQ(Error::NONE, added.error);
    // The server picks the new branch's id, so it is taken from the answer and the rest is looked
    // up in the admin log, which also shows that the owner is the user who added it.
    const Kez_Branch_Data feature = branch(added.data.branch_add.branch_id);
    ASSERT_EQ(nora->user_id(), feature.owner_id);

    // Each copy starts from the logged branch and differs just in what its case tries, so a
    // refusal can only come from that change.
    Kez_Branch_Data deleted_dev = dev, renamed_dev = dev, deleted_feature = feature, recoloured_feature = feature;
    deleted_dev.state = Kez_Branch_State::DELETED;
    renamed_dev.name = "nora-was-here";
    deleted_feature.state = Kez_Branch_State::DELETED;
    recoloured_feature.name = "feature-2";
    recoloured_feature.color = 0x00FF00;
    struct Case {
        const char *what;
        Kez_Branch_Data data;
        Error error;
    };
    // The accepted edit stands last. Had the deletion before it gone through, this edit would be
    // an undelete and would fail as well.
    const Case by_nora[] = {
        {"delete dev", deleted_dev, Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"rename dev", renamed_dev, Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"delete own branch", deleted_feature, Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"rename and recolour own branch", recoloured_feature, Error::NONE},
    };
    for (const Case &c : by_nora) EXPECT_EQ(c.error, answer(*nora, edit(c.data)).error) << c.what;
    EXPECT_FALSE(nora->is_closed());
    // The refused deletion and rename must leave no trace: the whole record is compared, not just
    // the name and state.
    EXPECT_EQ(dev, branch(1));
    EXPECT_EQ(recoloured_feature, branch(feature.id));

    // `dev` still takes shelves and commits, Nora's included.
    Content_User shelving(*nora);
    // The shelve passes 0 as its changelist and the server's answer gives the id and revision that
    // the commit then names.
    const Content_Client::Shelved shelved =
        shelving->shelve(1, 1, 0, {file_of("notes.txt", bytes_of_text("still here"))});
    ASSERT_EQ(Error::NONE, shelved.error);
    EXPECT_EQ(Error::NONE, shelving->commit(1, 1, shelved.cl_id, shelved.cl_revision).error);

    // A manager deletes another's branch; nobody brings it back.
    deleted_feature.name = recoloured_feature.name;
    deleted_feature.color = recoloured_feature.color;
    // The copy was made before the rename, so it first takes over the present name and colour. The
    // manager's edit then changes the state alone.
    EXPECT_EQ(Error::NONE, answer(*mona, edit(deleted_feature)).error);
    // `recoloured_feature` still carries the state from before the deletion, so sending it again
    // asks for the branch back. Even the administrator, who owns neither the role limit nor the
    // branch, is refused.
    EXPECT_EQ(Error::BRANCH_CANNOT_BE_UNDELETED, answer(admin(), edit(recoloured_feature)).error);
}

TEST_F(Server_Gates_E2E, WorkspaceMetadataPathsAndForgedTrueNamesAreRefused) {
    admin().current_changelist({1, 1, 0});  // a commit comes from a client on the branch
    Content_User writer(admin());
    std::unique_ptr<Protocol_Client> reader_client = user("reader@kez.test");
    ASSERT_TRUE(reader_client);
    Content_User reader(*reader_client);
    // The rename cases need an asset the server already knows, so one is committed first and its
    // id kept in `evil`.
    const Content_Client::Shelved first = writer->shelve(1, 1, 0, {file_of("evil_tn.txt", bytes_of_text("one"))});
    ASSERT_EQ(Error::NONE, first.error);
    ASSERT_EQ(Error::NONE, writer->commit(1, 1, first.cl_id, first.cl_revision).error);
    const uint32_t evil = writer->ids.at("evil_tn.txt");

    // Both reserved folder names are tried in mixed letter case, bare, with a trailing slash and
    // with a file below them, since a check on one spelling would let the others through.
    const std::string reserved[] = {".kez/workspace.cfg", ".KEZ/workspace.cfg", ".Kez", ".kez/",
                                    ".kez_server/x.bin",  ".KEZ_Server/",       ".kez_SERVER"};
    for (const std::string &path : reserved) {
        Content_Client::Shelve_Options options;
        // An acceptable path goes first in the list, so the server has to look past it, and one
        // reserved path refuses the whole request.
        options.new_paths = {"fine.txt", path};
        const Content_Client::Shelved refused = writer->shelve(1, 1, 0, {}, options);
        EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, refused.error) << path;
        EXPECT_EQ(Type::SHELVE_RENAMES, refused.failed_at) << path;
        // A refusal does not end the shelve. It stays open under its id until it is aborted, which
        // is done before the next path is tried.
        EXPECT_EQ(Error::NONE, writer->abort_shelve(refused.shelve_id)) << path;
    }

    // A rename names a known asset by its own name, letter case aside.
    struct Rename_Case {
        Kez_Asset_Rename rename;
        Error error;
    };
    // Only the last case passes, as it differs from evil_tn.txt in letter case alone. The others
    // give a path in front of the name, a different name, a reserved path, an id that was not
    // handed out, and id 0.
    const Rename_Case renames[] = {
        {{evil, "../../Evil_tn.txt"}, Error::SHELVE_CANNOT_UPDATE},
        {{evil, "other.txt"}, Error::SHELVE_CANNOT_UPDATE},
        {{evil, ".kez/workspace.cfg"}, Error::SHELVE_CANNOT_UPDATE},
        {{evil + 100, "evil_tn.txt"}, Error::SHELVE_CANNOT_UPDATE},
        {{0, "evil_tn.txt"}, Error::SHELVE_CANNOT_UPDATE},
        {{evil, "EVIL_TN.txt"}, Error::NONE},
    };
    for (const Rename_Case &c : renames) {
        Kez_Command_Request begin = Content_Client::make(Type::SHELVE_BEGIN);
        // Advancing the client's own counter gives this hand-made shelve a fresh id and keeps the
        // ordinary shelve further down from using it again.
        const uint64_t shelve_id = ++writer->last_shelve_id;
        begin.data.shelve_begin.shelve_id = shelve_id;
        begin.data.shelve_begin.project_id = 1;
        begin.data.shelve_begin.branch_id = 1;
        begin.data.shelve_begin.comment = "rename";
        // The count announces the single rename that the SHELVE_RENAMES request below delivers.
        begin.data.shelve_begin.num_renames = 1;
        ASSERT_EQ(Error::NONE, writer->call(std::move(begin)).error);
        Kez_Command_Request request = Content_Client::make(Type::SHELVE_RENAMES);
        request.data.shelve_renames = {shelve_id, {"evil_tn.txt"}, {c.rename}};
        const Kez_Command_Response answered = writer->call(std::move(request));
        EXPECT_EQ(c.error, answered.error) << c.rename.true_name;
        if (c.error == Error::NONE) {
            // The path sent along is already known, so the server answers with the existing id and
            // does not hand out a new one.
            EXPECT_EQ(std::vector<uint32_t>{evil}, answered.data.shelve_renames.new_asset_ids);
        }
        // The accepted rename is aborted too, so no case changes what the next one finds.
        EXPECT_EQ(Error::NONE, writer->abort_shelve(shelve_id)) << c.rename.true_name;
    }

    // An ordinary shelve passes and another user gets it.
    const std::vector<uint8_t> readme = bytes_of_text("read me");
    // A folder called .Kez is refused only at the top of a path. Here it lies below docs/, and the
    // shelve must pass.
    const Content_Client::Shelved fine = writer->shelve(1, 1, 0, {file_of("docs/.Kez/Readme.txt", readme)});
    ASSERT_EQ(Error::NONE, fine.error);
    ASSERT_EQ(Error::NONE, writer->commit(1, 1, fine.cl_id, fine.cl_revision).error);
    const Content_Client::Got got =
        reader->get(1, 1, {fine.cl_id, 0}, {{fine.cl_id, 1, writer->ids.at("docs/.Kez/Readme.txt")}});
    ASSERT_EQ(Error::NONE, got.error);
    std::vector<uint8_t> decoded;
    // Stored bytes come back compressed and are filed by transfer id, which starts at 1, so they
    // are unpacked before the comparison.
    ASSERT_TRUE(content_decompress(got.stored.at(1), decoded));
    EXPECT_EQ(readme, decoded);
    EXPECT_FALSE(writer.client->is_closed());
}

TEST_F(Server_Gates_E2E, HookCommandsAndFoldersAreShownToAdministratorsOnly) {
    std::unique_ptr<Protocol_Client> nora = user("nora@kez.test");
    std::unique_ptr<Protocol_Client> mona = user("mona@kez.test", Role::MANAGER);
    ASSERT_TRUE(nora && mona);
    Kez_Command_Request write = protocol_request(Type::SERVER_CONFIG);
    // The present configuration is the base of the write, so nothing but the hooks changes.
    write.data.server_config.config = read_config(admin()).data.server_config.config;
    write.data.server_config.config.hooks = {
        {Kez_Hook_Type::COMMIT, "any($branch, dev)", "/usr/bin/notify --token=s3cret $cl_id", "/srv/hooks", true},
        {Kez_Hook_Type::SHELVE, "", "/usr/bin/mirror", "", false},
    };
    ASSERT_EQ(Error::NONE, answer(admin(), std::move(write)).error);

    const Kez_Command_Response full = read_config(admin());
    ASSERT_EQ(Error::NONE, full.error);
    // The expected answer is the administrator's own with two fields emptied per hook. Comparing
    // it whole also proves that the number of hooks, their types, their filters and the rest of
    // the configuration stay visible.
    Kez_Server_Config hidden = full.data.server_config.config;
    ASSERT_EQ(2u, hidden.hooks.size());
    EXPECT_EQ("/usr/bin/notify --token=s3cret $cl_id", hidden.hooks[0].command);
    EXPECT_EQ("/srv/hooks", hidden.hooks[0].working_directory);
    for (Kez_Hook &hook : hidden.hooks) {
        hook.command.clear();
        hook.working_directory.clear();
    }
    // A manager gets the same reduced view as an ordinary user.
    for (Protocol_Client *below : {nora.get(), mona.get()}) {
        const Kez_Command_Response shown = read_config(*below);
        ASSERT_EQ(Error::NONE, shown.error);
        EXPECT_EQ(hidden, shown.data.server_config.config);
    }
}

TEST_F(Server_Gates_E2E, ForcedHookIndexOutOfRangeIsAnUnknownHook) {
    // Two values lie below zero, one of them the lowest an int64_t can hold, and one lies past the
    // end. A test of the upper bound alone would miss the first two.
    for (int64_t index : {int64_t{-1}, INT64_MIN, int64_t{99}}) {
        Kez_Command_Request force = protocol_request(Type::HOOK_FORCE_TRIGGER);
        force.data.hook_force_trigger = {1, 1, index};
        EXPECT_EQ(Error::HOOK_UNKNOWN_ID, answer(admin(), std::move(force)).error) << index;
        EXPECT_FALSE(admin().is_closed()) << index;
    }
    // One ordinary request at the end shows that the server still answers after the three
    // refusals.
    EXPECT_EQ(Error::NONE, read_config(admin()).error);
}

} // namespace
