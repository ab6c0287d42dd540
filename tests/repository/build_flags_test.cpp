// Build flags and the stable state: values on a revision, look-ups, names and duplicate checks, the server's two
// handlers (checks, the automatic stable rule, the stable head, files written together or not at all) and the
// client's copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "File_Journal/File_Journal.h"
#include "Kez_Client.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Notification.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "repository_test_fixture.h"

namespace {

using Error = Kez_Command_Error;
using State = Kez_Build_Flag_State;
using Stable = Kez_Stable_State;

// Builds a project's definition of a flag. The value set on a revision is a separate type,
// Kez_Build_Flag_Entry, and refers to the definition by id alone.
Kez_Build_Flag flag(std::string name, std::string icon, uint8_t id, bool affects_stable = false) {
    Kez_Build_Flag flag;
    flag.name = std::move(name);
    flag.icon = std::move(icon);
    flag.id = id;
    flag.affects_stable = affects_stable;
    return flag;
}

// ---- values, look-ups, names ----

TEST(Build_Flag_Values, SettingRemovingAndKeepingData) {
    Kez_Changelist_Revision revision;
    // NONE means that the flag is not set. Setting it on a revision without that flag changes
    // nothing, so the call returns false and stores no entry.
    Kez_Build_Flag_Entry none{"", 1, State::NONE};
    EXPECT_FALSE(kez_cl_revision_set_build_flag(revision, none, false));
    EXPECT_TRUE(revision.build_flags.empty());

    // The ids arrive as 3, 1, 2 and the entries keep that order. This is why id 1 is found at
    // index 1 further down, and why 1 and 2 are left in that order once 3 is removed.
    for (uint8_t id : {3, 1, 2}) {
        Kez_Build_Flag_Entry running{"build " + std::to_string(id), id, State::RUNNING};
        EXPECT_TRUE(kez_cl_revision_set_build_flag(revision, running, false));
        EXPECT_TRUE(running.data.empty());  // taken over
    }
    Kez_Build_Flag_Entry same{"build 1", 1, State::RUNNING};
    EXPECT_FALSE(kez_cl_revision_set_build_flag(revision, same, false));
    // The last argument tells the call to ignore the data. With the state unchanged, different
    // data alone is then no change.
    Kez_Build_Flag_Entry other_data{"other", 1, State::RUNNING};
    EXPECT_FALSE(kez_cl_revision_set_build_flag(revision, other_data, true));
    // The state differs, so the entry is updated, but the ignored data is not taken over: "build
    // 1" stays next to the new OK.
    Kez_Build_Flag_Entry ok_keep{"ignored", 1, State::OK};
    EXPECT_TRUE(kez_cl_revision_set_build_flag(revision, ok_keep, true));
    EXPECT_EQ(revision.build_flags[1], (Kez_Build_Flag_Entry{"build 1", 1, State::OK}));
    // The reverse case: the state is OK already, but the data counts this time, so "link" replaces
    // "build 1" and the call reports a change.
    Kez_Build_Flag_Entry ok_new{"link", 1, State::OK};
    EXPECT_TRUE(kez_cl_revision_set_build_flag(revision, ok_new, false));
    EXPECT_EQ(kez_cl_revision_get_build_flag_entry(revision, 1)->data, "link");

    // Setting an existing flag to NONE removes its entry instead of storing NONE, so an entry in
    // the list stands for a flag that is set.
    Kez_Build_Flag_Entry remove{"", 3, State::NONE};
    EXPECT_TRUE(kez_cl_revision_set_build_flag(revision, remove, false));
    ASSERT_EQ(revision.build_flags.size(), 2u);
    EXPECT_EQ(revision.build_flags[0].id, 1);
    EXPECT_EQ(revision.build_flags[1].id, 2);
    EXPECT_EQ(kez_cl_revision_get_build_flag_entry(revision, 3), nullptr);
}

TEST(Build_Flag_Values, LookUpsNamesAndTexts) {
    Kez_Project project;
    project.data.build_flags = {flag("build", "hammer", 1), flag("", "Rocket", 2), flag("Tests", "bug", 3)};
    EXPECT_EQ(kez_project_get_build_flag(project, "BUILD"), &project.data.build_flags[0]);
    // The second flag goes by its icon, both in the look-up and in kez_build_flag_name. The
    // look-up ignores case.
    EXPECT_EQ(kez_project_get_build_flag(project, "rocket"), &project.data.build_flags[1]);
    EXPECT_EQ(kez_project_get_build_flag(project, "hammer"), nullptr);  // a named flag is not found by its icon
    // The explicit uint8_t picks the look-up by id over the one by text.
    EXPECT_EQ(kez_project_get_build_flag(project, uint8_t{3}), &project.data.build_flags[2]);
    EXPECT_EQ(kez_project_get_build_flag(project, uint8_t{4}), nullptr);
    EXPECT_EQ(kez_build_flag_name(project.data.build_flags[1]), "Rocket");

    // Only the first element is spelled out as a pair. It fixes the element type, to which the
    // braces after it are converted.
    for (auto [text, state] : {std::pair{"OK", State::OK}, {"Running", State::RUNNING}, {"FAIL", State::FAIL},
                               {"none", State::NONE}}) {
        const Kez_Build_Flag_State_Parse parsed = kez_build_flag_state_from_name(text);
        EXPECT_TRUE(parsed.ok) << text;
        EXPECT_EQ(parsed.state, state) << text;
    }
    // The whole text has to match: blanks are not trimmed, and neither a longer word nor a variant
    // is accepted. A failed parse also gives NONE, which is a valid state too, so callers must
    // look at ok first.
    for (const char *text : {" ok", "ok ", "okay", "", "failed"}) {
        const Kez_Build_Flag_State_Parse parsed = kez_build_flag_state_from_name(text);
        EXPECT_FALSE(parsed.ok) << '"' << text << '"';
        EXPECT_EQ(parsed.state, State::NONE);
    }
    // A value outside the enum, as a damaged file or request could carry, gets a text instead of
    // failing.
    EXPECT_EQ(kez_build_flag_state_name(static_cast<State>(9)), "unknown");
    // The data goes on a second line below the name and the state, and without data that line is
    // left out.
    EXPECT_EQ(kez_build_flag_tooltip_tprint(project.data.build_flags[0], State::OK, "#512"), "build (ok)\n#512");
    EXPECT_EQ(kez_build_flag_tooltip_tprint(project.data.build_flags[1], State::FAIL, ""), "Rocket (fail)");

    EXPECT_TRUE(equal(Kez_Build_Flag_Entry{"a", 1, State::OK}, Kez_Build_Flag_Entry{"b", 1, State::OK}, true));
    EXPECT_FALSE(equal(Kez_Build_Flag_Entry{"a", 1, State::OK}, Kez_Build_Flag_Entry{"b", 1, State::OK}, false));
    std::vector<Kez_Build_Flag> same = project.data.build_flags;
    EXPECT_TRUE(equal(same, project.data.build_flags));
    // The comparison of definitions is exact, so a change of case alone makes them differ,
    // although look-ups treat "Tests" and "tests" as the same name.
    same[2].name = "tests";
    EXPECT_FALSE(equal(same, project.data.build_flags));
}

// The check gives one mask for the whole list, one per flag id, and the texts that are shared. A
// flag can carry several bits at once, and the total mask joins them all.
TEST(Build_Flag_Duplicates, AmongBuildFlagsThenAgainstContentFlags) {
    using D = Kez_Build_Flag_Duplicate;
    Log_Capture log;
    // Flags 1 and 2 share a name apart from its case, and flags 1 and 3 share an icon, so flag 1
    // collects both bits while 2 and 3 get one each.
    std::vector<Kez_Build_Flag> flags = {flag("Build", "hammer", 1), flag("build", "bug", 2),
                                         flag("", "hammer", 3), flag("", "", 4)};
    Kez_Content_Flag code;
    code.name = "Code";
    code.icon = "code";
    const std::vector<Kez_Content_Flag> content = {code};

    Kez_Build_Flag_Duplicates found = kez_get_duplicated_build_flags_talloc(flags, content);
    EXPECT_EQ(found.mask, D::BUILD_FLAG_NAME | D::BUILD_FLAG_ICON | D::BUILD_FLAG_NO_NAME_NOR_ICON);
    EXPECT_EQ(found.per_id[1], D::BUILD_FLAG_NAME | D::BUILD_FLAG_ICON);
    EXPECT_EQ(found.per_id[2], D::BUILD_FLAG_NAME);
    EXPECT_EQ(found.per_id[3], D::BUILD_FLAG_ICON);
    EXPECT_EQ(found.per_id[4], D::BUILD_FLAG_NO_NAME_NOR_ICON);
    // A shared text is listed once however many flags use it, in lower case: "Build" and "build"
    // give the single entry "build".
    EXPECT_EQ(found.names, std::vector<std::string>{"build"});
    EXPECT_EQ(found.icons, std::vector<std::string>{"hammer"});

    // Content flags count only when the build flags share nothing among themselves.
    flags = {flag("code", "hammer", 1), flag("tests", "code", 2)};
    found = kez_get_duplicated_build_flags_talloc(flags, content);
    EXPECT_EQ(found.mask, D::CONTENT_FLAG_NAME | D::CONTENT_FLAG_ICON);
    EXPECT_EQ(found.per_id[1], D::CONTENT_FLAG_NAME);
    EXPECT_EQ(found.per_id[2], D::CONTENT_FLAG_ICON);
    EXPECT_EQ(found.names, std::vector<std::string>{"code"});
    EXPECT_EQ(found.icons, std::vector<std::string>{"code"});
    // "Tests" now clashes with "tests" among the build flags. The clashes with the content flag
    // are still there, but they no longer show in the mask.
    flags.push_back(flag("Tests", "other", 3));
    EXPECT_EQ(kez_get_duplicated_build_flags_talloc(flags, content).mask, D::BUILD_FLAG_NAME);

    // A damaged id cannot index the per-id values.
    flags = {flag("a", "x", 0), flag("b", "y", 40)};
    found = kez_get_duplicated_build_flags_talloc(flags, content);
    EXPECT_EQ(found.mask, D::NONE);
    // One assertion for each of the two ids out of range. The flags share nothing, so the mask
    // stays empty.
    EXPECT_EQ(log.assertions(), 2);

    // The set holds one bit per flag id, with bit 0 unused. Flag 17 lies past the last valid id
    // and shares nothing yet, so it plays no part in these two results.
    flags = {flag("Same", "", 1), flag("same", "", 2), flag("", "", 5), flag("x", "i", 17)};
    Kez_Build_Flag_Id_Set icons = kez_get_build_flag_ids_with_duplicate_icon_talloc(flags);
    EXPECT_TRUE(icons.any);
    // 0b100110 has bits 1, 2 and 5 set, the ids of the three flags with the same icon text.
    EXPECT_EQ(icons.ids.to_ulong(), 0b100110u);
    Kez_Build_Flag_Id_Set names = kez_get_build_flag_ids_with_duplicate_name_talloc(flags);
    EXPECT_TRUE(names.any);
    // 0b110 has bits 1 and 2 set, for "Same" and "same". Flag 5 shares an icon with them but not a
    // name.
    EXPECT_EQ(names.ids.to_ulong(), 0b110u);
    // Now "x" and "X" clash, but both carry id 17, which has no bit in the set. Each of the two
    // asserts and the set keeps its old value.
    flags.push_back(flag("X", "j", 17));
    const int before = log.assertions();
    names = kez_get_build_flag_ids_with_duplicate_name_talloc(flags);
    EXPECT_EQ(names.ids.to_ulong(), 0b110u);
    EXPECT_EQ(log.assertions(), before + 2);
}

// ---- the server ----

// A server data root with project "alpha" (flags build and tests affect stability, rocket does not), branch "dev" with
// commits 1 and 2, shelf 3 with one revision, and the server's journal in the context.
class Flag_Handlers : public Repository_Test {
protected:
    // The base fixture goes first because it provides the root folder in which the journal and the
    // project are created.
    void SetUp() override {
        Repository_Test::SetUp();
        ASSERT_TRUE(journal_load(journal_, root(), KEZ_DATA_VERSION).success);
        // The handlers reach the journal through the context and not through a parameter, so it
        // has to be in place before a request is applied.
        context.journal = &journal_;
        Kez_Project *project = test_create_project(db_, root(), 1, "alpha");
        project->data.build_flags = {flag("build", "hammer", 1, true), flag("tests", "bug", 2, true),
                                     flag("", "rocket", 3)};
        ASSERT_TRUE(kez_project_db_save(db_, root()));
        Kez_Branch *branch = test_create_branch(*project, "dev", 0);
        // The ids are asserted because the tests below name changelists 1 and 2 directly, and the
        // shelf after them gets id 3.
        ASSERT_EQ(test_commit(*project, *branch, 2, {{"a.txt", 1}}), 1u);
        ASSERT_EQ(test_commit(*project, *branch, 2, {{"b.txt", 1}}), 2u);
        Kez_Changelist *shelf = kez_project_create_cl(*project, *branch, 3);
        ASSERT_TRUE(shelf);
        // A new changelist is turned into a shelf by hand. Its revision is saved separately, so a
        // request can address it as {3, 1}, while {3, 0} asks for a committed state that a shelf
        // does not have.
        shelf->state = Kez_Changelist_State::SHELVED;
        shelf->num_revisions = 1;
        Kez_Changelist_Revision revision = test_make_revision(*project, 1, 3, {{"c.txt", 1}});
        ASSERT_TRUE(kez_project_save_cl(*project, *shelf));
        ASSERT_TRUE(kez_project_save_cl_revision(*project, *shelf, revision));
        // A known start for the clock. Tests move it by whole seconds and can then compare exact
        // edit times.
        clock_set(timestamp_from_unix(1'700'000'000));
        // These two show up in the results: the connection id as the [conn:5] prefix of the log
        // lines, the user id as the editor and in the hook payloads.
        connection_.id = 5;
        connection_.user_id = 2;
        // Drops what the setup logged, since several tests compare the complete list of lines.
        log_.clear();
    }
    void TearDown() override {
        // The journal is a member of this fixture, so the context must let go of it before the
        // object is destroyed.
        context.journal = nullptr;
        Repository_Test::TearDown();
    }

    // This and the next three look their object up at each call, so a test never holds a reference
    // that a later commit has moved. They do not check the result: the project, branch or
    // changelist asked for must exist.
    Kez_Project &alpha() { return db_.projects[0]; }
    Kez_Branch &dev() { return alpha().branch_db.branches[0]; }
    Kez_Changelist_Entry &entry(uint32_t cl_id) { return *kez_project_get_cl_entry(alpha(), cl_id); }
    Kez_Changelist_Revision &committed(uint32_t cl_id) { return kez_project_get_cl(alpha(), cl_id)->committed_revision; }

    // Goes straight to the function that applies the change, so the outcome can be inspected
    // before hooks or notifications come into play. A shelf id is a changelist and a revision, and
    // revision 0 means the committed state.
    Kez_Cl_Flag_Change_Outcome set_flag(Kez_Shelf_Id shelf_id, uint8_t id, State state, std::string data = {},
                                        bool ignore_flag_data = false, uint32_t project_id = 1) {
        Kez_Build_Flag_Change_Request request;
        request.project_id = project_id;
        request.shelf_id = shelf_id;
        request.build_flag = {std::move(data), id, state};
        request.ignore_flag_data = ignore_flag_data;
        return kez_server_apply_build_flag_change(db_, connection_, request);
    }
    Kez_Cl_Flag_Change_Outcome set_stable(uint32_t cl_id, Stable state, uint32_t project_id = 1) {
        Kez_Stable_State_Change_Request request;
        request.project_id = project_id;
        request.cl_id = cl_id;
        request.stable_state = state;
        // Cleared before each request, so a value found in it afterwards was written by that
        // request and is not left over from the one before.
        response_ = {};
        return kez_server_apply_stable_state_change(db_, connection_, request, response_);
    }
    // The project as the next start would find it.
    Kez_Project reloaded() {
        Kez_Project project;
        // The record is copied from memory, so what the reload checks is the contents of the
        // project folder: changelists, branches and their info.
        project.data = alpha().data;
        kez_project_load(project, alpha().path);
        return project;
    }
    // The lines logged at one level (the journal's own lines are left out).
    std::vector<std::string> lines_at(Kez_Log_Level level) const {
        std::vector<std::string> lines;
        // lines and levels run in parallel, and the same index belongs to the same message.
        for (size_t i = 0; i < log_.lines.size(); i++)
            if (log_.levels[i] == level) lines.push_back(log_.lines[i]);
        return lines;
    }
    // Fills the part that the events have in common. The tests add the part that belongs to the
    // type, such as the flag's id and state, and leave the rest at its defaults so that whole
    // payloads can be compared.
    static Kez_Hook_Payload payload(Kez_Hook_Type type, Kez_Shelf_Id shelf_id, uint32_t user_id) {
        Kez_Hook_Payload p;
        p.type = type;
        p.project_id = 1;
        p.branch_id = 1;
        p.shelf_id = shelf_id;
        p.user_id = user_id;
        return p;
    }

    Journal journal_;
    Kez_Project_Db db_;
    Kez_Connection connection_;
    Kez_Stable_State_Change_Response response_;
};

// Some requests are wrong in two ways to pin the order. Flag id 17 on changelist 99 reports the
// flag id, so that check comes before the changelist's. The order matters to the log too, since a
// message can only name what was already found.
TEST_F(Flag_Handlers, BuildFlagRequestsAreCheckedInOrder) {
    struct Case {
        uint32_t project_id;
        Kez_Shelf_Id shelf_id;
        uint8_t flag_id;
        State state;
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {0, {1, 0}, 1, State::OK, Error::PROJECT_UNKNOWN_ID,
         "[conn:5] Failed to change build flag for [cl:1], project id 0 does not exist"},
        {9, {1, 0}, 1, State::OK, Error::PROJECT_UNKNOWN_ID,
         "[conn:5] Failed to change build flag for [cl:1], project id 9 does not exist"},
        {1, {99, 0}, 0, State::OK, Error::BUILD_FLAG_INVALID_ID,
         "[conn:5] Failed to change build flag for alpha:[cl:99], 0 is an invalid id"},
        {1, {99, 0}, 17, State::OK, Error::BUILD_FLAG_INVALID_ID,
         "[conn:5] Failed to change build flag for alpha:[cl:99], 17 is an invalid id"},
        {1, {1, 0}, 5, State::OK, Error::BUILD_FLAG_UNKNOWN_ID,
         "[conn:5] Failed to change build flag for alpha:[cl:1], project alpha does not have a build flag with id 5"},
        {1, {99, 0}, 1, State::OK, Error::CHANGELIST_UNKNOWN_ID,
         "[conn:5] Failed to change build flag build for alpha:[cl:99], project alpha does not have a changelist "
         "with that id"},
        {1, {0, 0}, 1, State::OK, Error::CHANGELIST_UNKNOWN_ID,
         "[conn:5] Failed to change build flag build for alpha:[cl:0], project alpha does not have a changelist "
         "with that id"},
        {1, {1, 5}, 1, State::OK, Error::CHANGELIST_UNKNOWN_REVISION,
         "[conn:5] Failed to change build flag build for alpha:[cl:1#5], unknown changelist revision"},
        {1, {3, 0}, 1, State::OK, Error::CHANGELIST_NOT_COMMITTED,
         "[conn:5] Failed to change build flag build for alpha:[cl:3], the changelist is not committed. If you want "
         "to set on a shelf, you need to pass that shelf's revision"},
        {1, {1, 0}, 1, static_cast<State>(9), Error::INTERNAL_ERROR,
         "[conn:5] Failed to change build flag build for alpha:[cl:1], 9 is not a build flag state"},
    };
    // Compared again after all the cases: a refused request must not touch the file on disk
    // either.
    const std::string cl_db_before = read_file(alpha().path + "cl.db");
    for (const Case &c : cases) {
        log_.clear();
        const Kez_Cl_Flag_Change_Outcome outcome = set_flag(c.shelf_id, c.flag_id, c.state, "x", false, c.project_id);
        EXPECT_EQ(outcome.error, c.error) << c.text;
        // The whole list is compared, so a refusal logs exactly one line. Nothing from a later
        // check or from a save may follow it.
        EXPECT_EQ(log_.lines, std::vector<std::string>{c.text});
        EXPECT_EQ(log_.levels, std::vector<Kez_Log_Level>{Kez_Log_Level::ERROR});
        // A null project and no hooks tell the caller that there is nothing to announce.
        EXPECT_EQ(outcome.changed_project, nullptr);
        EXPECT_TRUE(outcome.hooks.empty());
    }
    EXPECT_TRUE(committed(1).build_flags.empty());
    EXPECT_EQ(read_file(alpha().path + "cl.db"), cl_db_before);
}

TEST_F(Flag_Handlers, ChangesWithoutALogicalDifferenceAreIgnored) {
    // A copy, because entry() returns a reference to the value that the requests below change.
    const Timestamp128 edit_time = entry(1).edit_time;
    Kez_Cl_Flag_Change_Outcome outcome = set_flag({1, 0}, 3, State::NONE);
    EXPECT_EQ(outcome.error, Error::NONE);
    EXPECT_EQ(outcome.changed_project, nullptr);
    EXPECT_TRUE(outcome.hooks.empty());
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                         "[conn:5] Ignoring change to build flag rocket for alpha:[cl:1], no logically difference"))
        << log_.text();

    outcome = set_flag({1, 0}, 3, State::OK, "#1");
    ASSERT_EQ(outcome.error, Error::NONE);
    EXPECT_EQ(outcome.changed_project, &alpha());
    EXPECT_EQ(outcome.changed_cl_id, 1u);
    // The event carries the flag's id and state but not its data.
    Kez_Hook_Payload expected = payload(Kez_Hook_Type::BUILD_FLAG, {1, 0}, 2);
    expected.build_flag = {3, State::OK};
    EXPECT_EQ(outcome.hooks, std::vector<Kez_Hook_Payload>{expected});
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "[conn:5] Changed build flag rocket for alpha:[cl:1]")) << log_.text();
    const Timestamp128 changed_at = entry(1).edit_time;
    EXPECT_NE(changed_at, edit_time);

    // The clock moves on so that a needless write would show up as a new edit time.
    clock_advance(10);
    EXPECT_EQ(set_flag({1, 0}, 3, State::OK, "#1").changed_project, nullptr);
    // The data differs but is to be ignored, and the state is the same, so nothing is left to
    // change.
    EXPECT_EQ(set_flag({1, 0}, 3, State::OK, "#2", true).changed_project, nullptr);
    EXPECT_EQ(entry(1).edit_time, changed_at);
    EXPECT_EQ(set_flag({1, 0}, 3, State::FAIL, "dropped", true).changed_project, &alpha());
    // The state was replaced and the text kept: "dropped" was ignored and "#1" is still there.
    EXPECT_EQ(committed(1).build_flags, (std::vector<Kez_Build_Flag_Entry>{{"#1", 3, State::FAIL}}));
    clock_advance(10);
    EXPECT_EQ(set_flag({1, 0}, 3, State::FAIL, "#3").changed_project, &alpha());
    // The clock advanced by 10 twice since changed_at, so 20 seconds shows that the last change
    // set the edit time anew.
    EXPECT_EQ(timestamp_seconds_between(changed_at, entry(1).edit_time), 20.0);

    // Stored together: the revision's and the changelist's files, cl.db with the edit time, the editor.
    Kez_Project loaded = reloaded();
    Kez_Changelist *cl = kez_project_get_cl(loaded, 1);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->committed_revision.build_flags, (std::vector<Kez_Build_Flag_Entry>{{"#3", 3, State::FAIL}}));
    EXPECT_EQ(cl->edit_user_id, 2u);
    // The revision's own file is read here, apart from the committed revision held in the
    // changelist's file. Both copies have to carry the same flags.
    EXPECT_EQ(kez_project_load_cl_revision(loaded, *cl, 1)->build_flags, cl->committed_revision.build_flags);
    EXPECT_EQ(kez_project_get_cl_entry(loaded, 1)->edit_time, entry(1).edit_time);
    // A flag rule that affects nothing leaves the stable state alone.
    EXPECT_EQ(entry(1).stable_state, Stable::UNKNOWN);
    // No transaction is left over, so every change above ran to its end and a restart has nothing
    // to replay.
    EXPECT_TRUE(journal_.transactions.empty());
}

// Two of the project's flags affect stability, and both have to be OK. After the first the state
// is still unknown; the second completes the set and also moves the branch's stable head, all
// within one request.
TEST_F(Flag_Handlers, StabilityFlagsMakeACommittedChangelistStable) {
    Kez_Cl_Flag_Change_Outcome outcome = set_flag({2, 0}, 1, State::OK, "b1");
    ASSERT_EQ(outcome.error, Error::NONE);
    // Just the flag's own event, as the changelist is not stable yet.
    EXPECT_EQ(outcome.hooks.size(), 1u);
    EXPECT_EQ(entry(2).stable_state, Stable::UNKNOWN);

    log_.clear();
    clock_advance(5);
    outcome = set_flag({2, 0}, 2, State::OK, "t1");
    ASSERT_EQ(outcome.error, Error::NONE);
    EXPECT_EQ(entry(2).stable_state, Stable::STABLE);
    EXPECT_EQ(dev().info.stable_head_cl_id, 2u);
    Kez_Hook_Payload flag_event = payload(Kez_Hook_Type::BUILD_FLAG, {2, 0}, 2);
    flag_event.build_flag = {2, State::OK};
    const Kez_Hook_Payload stable_event = payload(Kez_Hook_Type::STABLE, {2, 0}, 2);  // set manually: false
    // The order counts: the flag's event comes before the stable event that follows from it.
    EXPECT_EQ(outcome.hooks, (std::vector<Kez_Hook_Payload>{flag_event, stable_event}));
    // Filtered by level because the journal logs lines of its own. The automatic change gets a
    // line after the flag's, which names the new stable head.
    EXPECT_EQ(lines_at(Kez_Log_Level::INFO), (std::vector<std::string>{
                              "[conn:5] Changed build flag tests for alpha:[cl:2]",
                              "[conn:5] alpha:[cl:2] got automatically marked as stable. Latest stable for alpha:dev "
                              "is changelist 2"}))
        << log_.text();

    // What the other clients are told: the new edit time and state, by this user.
    const Kez_Notification notification = kez_committed_cl_changed_notification(alpha(), entry(2), connection_);
    EXPECT_EQ(notification.type, Kez_Notification_Type::COMMITTED_CL_CHANGED);
    const Kez_Notification_Committed_Cl_Changed &body = notification.data.committed_cl_changed;
    EXPECT_EQ(body.project_id, 1u);
    EXPECT_EQ(body.cl_id, 2u);
    // The start of the clock plus the 5 seconds advanced above, so the notification carries the
    // time of this change and not that of the commit.
    EXPECT_EQ(body.edit_time, timestamp_from_unix(1'700'000'005));
    EXPECT_EQ(body.user_id, 2u);
    EXPECT_EQ(body.stable_state, Stable::STABLE);

    Kez_Project loaded = reloaded();
    EXPECT_EQ(kez_project_get_cl_entry(loaded, 2)->stable_state, Stable::STABLE);
    EXPECT_EQ(loaded.branch_db.branches[0].info.stable_head_cl_id, 2u);

    // Stable already: later flags change nothing of it.
    outcome = set_flag({2, 0}, 1, State::FAIL);
    EXPECT_EQ(outcome.hooks.size(), 1u);
    EXPECT_EQ(entry(2).stable_state, Stable::STABLE);
}

TEST_F(Flag_Handlers, OnlyTheCommittedStateOfAnUnknownChangelistBecomesStable) {
    // A shelf's revision takes flags, but a shelf is never stable.
    Kez_Cl_Flag_Change_Outcome outcome = set_flag({3, 1}, 1, State::OK);
    ASSERT_EQ(outcome.error, Error::NONE);
    outcome = set_flag({3, 1}, 2, State::OK);
    ASSERT_EQ(outcome.error, Error::NONE);
    Kez_Hook_Payload flag_event = payload(Kez_Hook_Type::BUILD_FLAG, {3, 1}, 2);
    flag_event.build_flag = {2, State::OK};
    EXPECT_EQ(outcome.hooks, std::vector<Kez_Hook_Payload>{flag_event});
    EXPECT_EQ(entry(3).stable_state, Stable::UNKNOWN);
    EXPECT_EQ(dev().info.stable_head_cl_id, 0u);
    // The flag went to a revision of the shelf, so the changelist's own editor stays unset.
    EXPECT_EQ(kez_project_get_cl(alpha(), 3)->edit_user_id, 0u);
    EXPECT_EQ(kez_project_load_cl_revision(alpha(), *kez_project_get_cl(alpha(), 3), 1)->build_flags.size(), 2u);

    // A changelist marked unstable by hand stays so.
    ASSERT_EQ(set_stable(1, Stable::UNSTABLE).error, Error::NONE);
    // Both flags end up OK, which would make an unknown changelist stable. The rule acts on
    // UNKNOWN alone, so the decision made by hand stays and no stable event is added.
    set_flag({1, 0}, 1, State::OK);
    outcome = set_flag({1, 0}, 2, State::OK);
    EXPECT_EQ(outcome.hooks.size(), 1u);
    EXPECT_EQ(entry(1).stable_state, Stable::UNSTABLE);

    // Without flags that affect stability nothing becomes stable.
    for (Kez_Build_Flag &f : alpha().data.build_flags) f.affects_stable = false;
    set_flag({2, 0}, 1, State::OK);
    set_flag({2, 0}, 2, State::OK);
    set_flag({2, 0}, 3, State::OK);
    EXPECT_EQ(entry(2).stable_state, Stable::UNKNOWN);
}

TEST_F(Flag_Handlers, TheEditorIsTheRequestingUserButNeverTheBot) {
    // The bot's change is applied like any other, but it leaves the editor as it was: 0 at first,
    // and later the 4 set by a real user.
    connection_.user_id = KEZ_BOT_USER_ID;
    ASSERT_EQ(set_flag({1, 0}, 3, State::RUNNING).error, Error::NONE);
    EXPECT_EQ(kez_project_get_cl(alpha(), 1)->edit_user_id, 0u);
    connection_.user_id = 4;
    ASSERT_EQ(set_flag({1, 0}, 3, State::OK).error, Error::NONE);
    EXPECT_EQ(kez_project_get_cl(alpha(), 1)->edit_user_id, 4u);
    connection_.user_id = KEZ_BOT_USER_ID;
    const Kez_Cl_Flag_Change_Outcome outcome = set_flag({1, 0}, 3, State::FAIL);
    EXPECT_EQ(kez_project_get_cl(alpha(), 1)->edit_user_id, 4u);
    // The event does name the bot, so a hook can still tell who made the change.
    EXPECT_EQ(outcome.hooks.at(0).user_id, KEZ_BOT_USER_ID);
}

TEST_F(Flag_Handlers, StableStateRequestsAreCheckedInOrder) {
    struct Case {
        uint32_t project_id, cl_id;
        Stable state;
        Error error;
        std::string text;
    };
    // The checks go from the project to the changelist, then to its committed state and to the
    // requested value. The log groups the digits of ids in thousands, so 1234 appears as 1.234.
    const Case cases[] = {
        {0, 1, Stable::STABLE, Error::PROJECT_UNKNOWN_ID,
         "[conn:5] Failed to change stable state of changelist 1, there is no project with id 0"},
        {1, 1234, Stable::STABLE, Error::CHANGELIST_UNKNOWN_ID,
         "[conn:5] Failed to change stable state of changelist 1.234 in project alpha, the changelist doesn't exist"},
        {1, 3, Stable::STABLE, Error::CHANGELIST_NOT_COMMITTED,
         "[conn:5] Failed to change stable state of changelist 3 in project alpha, the stable state can only be set "
         "in committed changelists"},
        {1, 1, static_cast<Stable>(7), Error::INTERNAL_ERROR,
         "[conn:5] Failed to change stable state of changelist 1 in project alpha, 7 is not a stable state"},
    };
    for (const Case &c : cases) {
        log_.clear();
        const Kez_Cl_Flag_Change_Outcome outcome = set_stable(c.cl_id, c.state, c.project_id);
        EXPECT_EQ(outcome.error, c.error) << c.text;
        EXPECT_EQ(log_.lines, std::vector<std::string>{c.text});
        EXPECT_EQ(outcome.changed_project, nullptr);
        // set_stable() clears the response first, so UNKNOWN here means that the refused request
        // wrote no state into it.
        EXPECT_EQ(response_.stable_state, Stable::UNKNOWN);
    }
    EXPECT_EQ(entry(1).stable_state, Stable::UNKNOWN);

    // The state it already has: answered with what is stored, nothing changed.
    entry(1).edit_time = timestamp_from_unix(1'600'000'000);
    log_.clear();
    const Kez_Cl_Flag_Change_Outcome outcome = set_stable(1, Stable::UNKNOWN);
    EXPECT_EQ(outcome.error, Error::NONE);
    EXPECT_EQ(outcome.changed_project, nullptr);
    EXPECT_EQ(response_.edit_time, timestamp_from_unix(1'600'000'000));
    EXPECT_EQ(log_.lines, std::vector<std::string>{"[conn:5] Tried to change stable state of changelist 1 in project "
                                                   "alpha from unknown to unknown, ignoring"});
}

TEST_F(Flag_Handlers, TheStableHeadFollowsTheBranchChain) {
    // Changelist 3 is the shelf; commits 4 to 12 follow 2 on the branch's chain.
    for (uint32_t expected = 4; expected <= 12; expected++)
        ASSERT_EQ(test_commit(alpha(), dev(), 2, {{tprint("f%.txt", expected), 1}}), expected);
    struct Step {
        uint32_t cl_id;
        Stable state;
        uint32_t head;
        std::string line;
    };
    // The stable head is the newest stable changelist on the chain, not the one marked last.
    // Marking 10 while 12 is stable leaves 12; taking 12 back falls to 10. After 10 becomes
    // unstable, losing 12 as well leaves no stable changelist, which is stored as 0.
    const Step steps[] = {
        {12, Stable::STABLE, 12,
         "[conn:5] Changed stable state of changelist 12 in alpha:dev from unknown to stable (latest stable "
         "changelist is 12)"},
        {10, Stable::STABLE, 12,
         "[conn:5] Changed stable state of changelist 10 in alpha:dev from unknown to stable (latest stable "
         "changelist is 12)"},
        {12, Stable::UNKNOWN, 10,
         "[conn:5] Changed stable state of changelist 12 in alpha:dev from stable to unknown (latest stable "
         "changelist is 10)"},
        {12, Stable::STABLE, 12,
         "[conn:5] Changed stable state of changelist 12 in alpha:dev from unknown to stable (latest stable "
         "changelist is 12)"},
        {10, Stable::UNSTABLE, 12,
         "[conn:5] Changed stable state of changelist 10 in alpha:dev from stable to unstable (latest stable "
         "changelist is 12)"},
        {12, Stable::UNSTABLE, 0,
         "[conn:5] Changed stable state of changelist 12 in alpha:dev from stable to unstable (no stable "
         "changelist)"},
    };
    for (const Step &step : steps) {
        log_.clear();
        const Kez_Cl_Flag_Change_Outcome outcome = set_stable(step.cl_id, step.state);
        ASSERT_EQ(outcome.error, Error::NONE);
        EXPECT_EQ(dev().info.stable_head_cl_id, step.head) << step.cl_id;
        EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, step.line)) << log_.text();
        EXPECT_EQ(response_.stable_state, step.state);
        EXPECT_EQ(outcome.changed_project, &alpha());
        // An event is sent only when a changelist becomes stable. Unlike the automatic one, it is
        // marked as set manually. Going to unstable or unknown changes the project but sends no
        // event.
        if (step.state == Stable::STABLE) {
            Kez_Hook_Payload expected = payload(Kez_Hook_Type::STABLE, {step.cl_id, 0}, 2);
            expected.stable.set_manually = true;
            EXPECT_EQ(outcome.hooks, std::vector<Kez_Hook_Payload>{expected});
        } else {
            EXPECT_TRUE(outcome.hooks.empty());
        }
        // Reloaded after each step, so every move of the head, backwards ones included, is known
        // to have reached the disk.
        EXPECT_EQ(reloaded().branch_db.branches[0].info.stable_head_cl_id, step.head);
    }
    // Index 9 is changelist 10, as entries are stored by id minus one.
    EXPECT_EQ(reloaded().cl_db.cl_entries[9].stable_state, Stable::UNSTABLE);
}

// The project folder replaced by a file: every write of a change fails.
class Flag_Handlers_Failing_Disk : public Flag_Handlers {
protected:
    // The path ends in a separator, which is cut off to name the folder itself. The real folder is
    // set aside and a plain file takes its name, so paths below it cannot be opened. Callers must
    // call mend_disk() before they read any project file.
    void break_disk() {
        const std::string folder = alpha().path.substr(0, alpha().path.size() - 1);
        ASSERT_EQ(std::rename(folder.c_str(), (folder + ".away").c_str()), 0);
        write_file(folder, "not a folder");
    }
    void mend_disk() {
        const std::string folder = alpha().path.substr(0, alpha().path.size() - 1);
        ASSERT_EQ(std::remove(folder.c_str()), 0);
        ASSERT_EQ(std::rename((folder + ".away").c_str(), folder.c_str()), 0);
    }
};

TEST_F(Flag_Handlers_Failing_Disk, AFailedBuildFlagWriteChangesNothing) {
    // Stored while the disk still works. With flag 1 already OK, the failing request below is the
    // one that would complete the stability rule, so it has the most to undo.
    ASSERT_EQ(set_flag({2, 0}, 1, State::OK, "b1").error, Error::NONE);
    // Copies of the state before the change, to compare with what is left after the failure.
    const Kez_Changelist_Entry entry_before = entry(2);
    const std::vector<Kez_Build_Flag_Entry> flags_before = committed(2).build_flags;
    const std::string cl_db_before = read_file(alpha().path + "cl.db");
    break_disk();
    log_.clear();
    clock_advance(3);
    // A user other than the one who made the first change. If the failed request left its editor
    // behind, 7 would show up where 2 is expected.
    connection_.user_id = 7;
    // This change would make changelist 2 stable and move the branch's stable head.
    const Kez_Cl_Flag_Change_Outcome outcome = set_flag({2, 0}, 2, State::OK, "t1");
    // Mended before the first check, since the comparisons read files in the project folder.
    mend_disk();
    EXPECT_EQ(outcome.error, Error::DISK_WRITE_FAIL);
    EXPECT_EQ(outcome.changed_project, nullptr);
    EXPECT_TRUE(outcome.hooks.empty());
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "[conn:5] Failed to change build flag tests for alpha:[cl:2], the change could not be saved"))
        << log_.text();
    // The success line must not have been logged before the write was known to have failed.
    EXPECT_FALSE(log_.has(Kez_Log_Level::INFO, "[conn:5] Changed build flag tests for alpha:[cl:2]"));
    // The whole entry is compared, so the edit time, advanced by 3 seconds for this request, must
    // be back to its old value along with the stable state.
    EXPECT_EQ(entry(2), entry_before);
    EXPECT_EQ(committed(2).build_flags, flags_before);
    EXPECT_EQ(kez_project_get_cl(alpha(), 2)->edit_user_id, 2u);
    EXPECT_EQ(dev().info.stable_head_cl_id, 0u);
    EXPECT_EQ(read_file(alpha().path + "cl.db"), cl_db_before);
    EXPECT_EQ(reloaded().branch_db.branches[0].info.stable_head_cl_id, 0u);
    EXPECT_TRUE(journal_.transactions.empty());

    // The same request succeeds once the disk takes it.
    EXPECT_EQ(set_flag({2, 0}, 2, State::OK, "t1").error, Error::NONE);
    EXPECT_EQ(entry(2).stable_state, Stable::STABLE);
}

TEST_F(Flag_Handlers_Failing_Disk, AFailedStableStateWriteChangesNothing) {
    // Gives the branch a stable head first. The failed request would move it from 1 to 2, so the
    // checks can tell a head that was put back to 1 from one that was cleared to 0.
    ASSERT_EQ(set_stable(1, Stable::STABLE).error, Error::NONE);
    const std::string cl_db_before = read_file(alpha().path + "cl.db");
    break_disk();
    log_.clear();
    const Kez_Cl_Flag_Change_Outcome outcome = set_stable(2, Stable::STABLE);
    mend_disk();
    EXPECT_EQ(outcome.error, Error::DISK_WRITE_FAIL);
    EXPECT_EQ(outcome.changed_project, nullptr);
    EXPECT_TRUE(outcome.hooks.empty());
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "[conn:5] Failed to change stable state of changelist 2 in project "
                                               "alpha, the change could not be saved"))
        << log_.text();
    EXPECT_EQ(entry(2).stable_state, Stable::UNKNOWN);
    EXPECT_EQ(dev().info.stable_head_cl_id, 1u);
    EXPECT_EQ(read_file(alpha().path + "cl.db"), cl_db_before);
    EXPECT_EQ(reloaded().branch_db.branches[0].info.stable_head_cl_id, 1u);
    EXPECT_TRUE(journal_.transactions.empty());
}

// These functions wrap the ones the other tests call: they hand back the bare error and pass the
// outcome's hooks on to the server.
TEST_F(Flag_Handlers, TheDispatcherEntryPointsAnswerWithTheError) {
    Kez_Server server;
    Kez_Build_Flag_Change_Request request;
    request.project_id = 1;
    request.shelf_id = {1, 0};
    request.build_flag = {"", 1, State::OK};
    EXPECT_EQ(kez_server_set_build_flag(server, db_, connection_, request), Error::NONE);
    // A server without hooks says so for the event.
    EXPECT_TRUE(log_.has(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring")) << log_.text();
    // The refusal of the inner function has to come out unchanged.
    request.build_flag = {"", 40, State::OK};
    EXPECT_EQ(kez_server_set_build_flag(server, db_, connection_, request), Error::BUILD_FLAG_INVALID_ID);

    Kez_Stable_State_Change_Request stable;
    stable.project_id = 1;
    stable.cl_id = 1;
    stable.stable_state = Stable::STABLE;
    Kez_Stable_State_Change_Response response;
    EXPECT_EQ(kez_server_set_cl_stable_state(server, db_, connection_, stable, response), Error::NONE);
    EXPECT_EQ(response.stable_state, Stable::STABLE);
}

// ---- the client's copy ----

TEST_F(Flag_Handlers, TheClientMirrorsStableStateChanges) {
    Kez_Client client;
    // The client acts as user 2. That matters for the log, which names the user behind a change
    // only when it is someone else.
    client.connection.user_id = 2;
    kez_user_db_add(client.user_db, {1, Kez_User_Role::NORMAL, "ann@example.com", "ann", 0});
    kez_user_db_add(client.user_db, {2, Kez_User_Role::NORMAL, "bob@example.com", "bob", 0});
    kez_user_db_add(client.user_db, {3, Kez_User_Role::NORMAL, "cid@example.com", "cid", 0});

    kez_client_set_cl_stable_state(client, alpha(), dev(), entry(1), Stable::STABLE, 3);
    EXPECT_EQ(dev().info.stable_head_cl_id, 1u);
    // Made by the client's own user, so the line has no "by" part.
    kez_client_set_cl_stable_state(client, alpha(), dev(), entry(2), Stable::STABLE, 2);
    kez_client_set_cl_stable_state(client, alpha(), dev(), entry(2), Stable::STABLE, 3);  // no change: nothing
    // User id 0 stands for nobody known, and the line again names no one. Changelist 2 was the
    // head, so the head falls back to changelist 1.
    kez_client_set_cl_stable_state(client, alpha(), dev(), entry(2), Stable::UNSTABLE, 0);
    kez_client_set_cl_stable_state(client, alpha(), dev(), entry(1), Stable::UNKNOWN, 1);
    // Four lines for five calls: the repeated change logged nothing. The text in brackets tells
    // whether this changelist is the stable head, another one is, or there is none.
    EXPECT_EQ(lines_at(Kez_Log_Level::INFO),
              (std::vector<std::string>{
                  "alpha:dev changelist 1 stability changed from unknown to stable by cid (current stable head "
                  "changelist)",
                  "alpha:dev changelist 2 stability changed from unknown to stable (current stable head changelist)",
                  "alpha:dev changelist 2 stability changed from stable to unstable (stable head changelist 1)",
                  "alpha:dev changelist 1 stability changed from stable to unknown by ann (no stable head changelist)"}))
        << log_.text();
    // Unlike build flags in the next test, these changes do reach the files of the client's copy.
    Kez_Project loaded = reloaded();
    EXPECT_EQ(loaded.cl_db.cl_entries[1].stable_state, Stable::UNSTABLE);
    EXPECT_EQ(loaded.branch_db.branches[0].info.stable_head_cl_id, 0u);
}

TEST_F(Flag_Handlers, TheClientAppliesBuildFlagsToItsCopyOnly) {
    Kez_Client client;
    // The client takes over the whole database, so alpha(), dev() and entry() must not be used in
    // the rest of this test; everything goes through the client's project.
    client.project_db = std::move(db_);
    Kez_Project &project = client.project_db.projects[0];
    // The file's text and the edit time are kept, to show later that the client altered neither.
    const std::string cl_file = read_file(kez_project_get_cl_path_talloc(project, 1, "cl"));
    const Timestamp128 edit_time = kez_project_get_cl_entry(project, 1)->edit_time;

    Kez_Build_Flag_Change_Request request;
    request.project_id = 1;
    request.shelf_id = {99, 0};
    request.build_flag = {"x", 1, State::OK};
    // Changelist 99 does not exist. The client logs the same text as the server, without a
    // connection prefix, and carries on.
    kez_client_set_build_flag(client, request);
    request.shelf_id = {1, 0};
    kez_client_set_build_flag(client, request);
    // Filled in again because applying a flag may take the data out of the entry it is given. The
    // repeat has to be equal to the first request to count as no change.
    request.build_flag = {"x", 1, State::OK};
    kez_client_set_build_flag(client, request);
    EXPECT_EQ(log_.lines, (std::vector<std::string>{
                              "Failed to change build flag build for alpha:[cl:99], project alpha does not have a "
                              "changelist with that id",
                              "Changed build flag build for alpha:[cl:1]",
                              "Ignoring change to build flag build for alpha:[cl:1], no logically difference"}))
        << log_.text();
    // The flag is set in memory, while the file and the edit time below are as before: the client
    // shows the change but leaves storing and stamping it to the server.
    EXPECT_EQ(kez_project_get_cl(project, 1)->committed_revision.build_flags.size(), 1u);
    EXPECT_EQ(read_file(kez_project_get_cl_path_talloc(project, 1, "cl")), cl_file);
    EXPECT_EQ(kez_project_get_cl_entry(project, 1)->edit_time, edit_time);
    EXPECT_EQ(kez_project_get_cl_entry(project, 2)->stable_state, Stable::UNKNOWN);
}

} // namespace
