// The view state of a workspace: the selection list and its invariant (SELECTED exactly when listed), selecting a
// changelist's files and a folder's children, opening folders, scrolling, the path shown, and the revision shown for
// the hovered file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Asset.h"
#include "Kez_Changelist.h"
#include "client_fixture.h"
#include "test_support.h"

namespace {

using Mode = Kez_Selection_Mode;
using Status = Kez_Workspace_File_Status;
using Ui_Flags = Kez_Workspace_File_Ui_Flags;

// Runs the view functions of a client's workspace and checks what they leave behind. The fixture
// points the global app at its own instance, sets up a client in a temporary folder and gives the
// workspace its view state. Tests add linked file records, call the select, open, scroll or hover
// functions, then read back two things that must agree: the list of handles in the view state and
// the flags on the records. One last test does without the fixture, to cover a workspace that has
// no view state.
class Workspace_Ui_Test : public testing::Test {
protected:
    void SetUp() override {
        // The global is saved before it is replaced, so that TearDown can put it back and no later
        // test is left with a pointer into a destroyed fixture.
        saved_app_ = app;
        app = &app_;
        test_setup_client(client_, dir_.path(), TEST_ANN);
        // ui() dereferences this pointer unchecked, so it has to be set before a test body runs.
        workspace().ui = std::make_unique<Kez_Workspace_Ui>();
    }

    Kez_Workspace &workspace() { return client_.workspace; }
    Kez_Workspace_Ui &ui() { return *workspace().ui; }
    // A file entry linked into its folder (folders given before what they hold).
    Kez_Workspace_File &add(const std::string &relative_path, uint32_t asset_id = 0) {
        const Flat_Array_Locator id = test_add_ws_file(workspace(), relative_path, asset_id);
        Kez_Workspace_File &file = *get(workspace(), id);
        // For "art/sub/deep.png" this is "art/sub/", the key under which the folder was added. An
        // empty result means a top-level entry, which goes under the root.
        const std::string_view parent_path = kez_path_split_noalloc(relative_path).directory;
        Kez_Workspace_File *parent = parent_path.empty() ? get(workspace(), workspace().ws_file_db.root_id)
                                                         : kez_workspace_get_with_relative_path(workspace(), parent_path);
        // Both directions are linked: parent is what a walk up to the root follows, children what
        // a walk down follows. Children keep the order of the add() calls, and several tests
        // depend on that order.
        file.parent = parent->id;
        parent->children.push_back(file.id);
        // Tests hold on to these references while they add more files, so the table must not move
        // its records when it grows.
        return file;
    }
    static bool selected(const Kez_Workspace_File &file) {
        return has_any(file.transient_data.ui_flags, Ui_Flags::SELECTED);
    }
    static bool open(const Kez_Workspace_File &file) { return has_any(file.transient_data.ui_flags, Ui_Flags::OPEN); }
    // The paths of the selection list, in its order.
    std::vector<std::string> listed() {
        std::vector<std::string> paths;
        // Handles are resolved again on each call, and one that no longer resolves shows up as
        // "<stale>" in a failed comparison instead of being dereferenced.
        for (Flat_Array_Locator id : ui().selected_ws_files)
            paths.emplace_back(get(workspace(), id) ? get(workspace(), id)->relative_path : "<stale>");
        return paths;
    }
    // Every file of the table holds SELECTED exactly when the list names it.
    void expect_invariant() {
        Flat_Array<Kez_Workspace_File> &files = workspace().ws_file_db.ws_files;
        for (int64_t i = 0; i < files.entries_count(); i++) {
            // The index runs over slots, and a slot whose record was removed stays in the range,
            // marked as not valid.
            if (!files.entry_at(i).is_valid) continue;
            const Kez_Workspace_File &file = files.entry_at(i).element;
            const bool in_list = std::find(ui().selected_ws_files.begin(), ui().selected_ws_files.end(), file.id) !=
                                 ui().selected_ws_files.end();
            EXPECT_EQ(selected(file), in_list) << file.relative_path;
            if (!selected(file)) {
                // The changelist a file was selected under must go back to 0 when it is
                // deselected, or a later selection could start from an old value.
                EXPECT_EQ(file.transient_data.ui_cl_id, 0u) << file.relative_path;
            }
        }
    }

    // This runs before the members below are destroyed, so the global no longer points at app_ by
    // then.
    void TearDown() override { app = saved_app_; }

    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    // Declared before client_ and so destroyed after it: the folder outlives the client that was
    // set up in it.
    Temp_Dir dir_;
    Kez_Client client_;
};

TEST_F(Workspace_Ui_Test, SelectionListFollowsEveryMode) {
    Kez_Workspace_File &a = add("a.txt");
    Kez_Workspace_File &b = add("b.txt");
    Kez_Workspace_File &c = add("c.txt");
    // All three are listed under changelist 3, in the order they are selected. The steps that
    // follow build on this list and don't start afresh.
    for (Kez_Workspace_File *file : {&a, &b, &c}) kez_workspace_select(workspace(), file, Mode::SELECT, 3);
    kez_workspace_select(workspace(), &b, Mode::SELECT, 5);  // already listed: only its changelist changes
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(b.transient_data.ui_cl_id, 5u);

    // Deselecting the first moves the last into its place.
    kez_workspace_select(workspace(), &a, Mode::DESELECT, 0);
    // The list was a, b, c; c takes the place of a, giving c, b. Removal does not keep the order,
    // so callers can't rely on the list being in the order of selection.
    EXPECT_EQ(listed(), (std::vector<std::string>{"c.txt", "b.txt"}));
    kez_workspace_select(workspace(), &a, Mode::DESELECT, 0);  // not selected: nothing
    EXPECT_EQ(listed().size(), 2u);
    expect_invariant();

    // TOGGLE selects under the given changelist, then deselects.
    kez_workspace_select(workspace(), &a, Mode::TOGGLE, 9);
    EXPECT_TRUE(selected(a));
    EXPECT_EQ(a.transient_data.ui_cl_id, 9u);
    EXPECT_EQ(listed().back(), "a.txt");
    // The changelist passed has no effect when TOGGLE deselects: a's own value returns to 0, which
    // expect_invariant checks.
    kez_workspace_select(workspace(), &a, Mode::TOGGLE, 9);
    EXPECT_FALSE(selected(a));
    EXPECT_EQ(listed(), (std::vector<std::string>{"c.txt", "b.txt"}));
    expect_invariant();

    // SELECT_ONE clears the rest; a missing file makes any mode clear everything.
    kez_workspace_select(workspace(), &a, Mode::SELECT_ONE, 2);
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt"}));
    expect_invariant();
    kez_workspace_select(workspace(), nullptr, Mode::TOGGLE, 2);
    EXPECT_TRUE(listed().empty());
    expect_invariant();
}

TEST_F(Workspace_Ui_Test, ClearingSkipsHandlesOfFilesThatAreGone) {
    Kez_Workspace_File &keep = add("keep.txt");
    Kez_Workspace_File &gone = add("gone.txt");
    kez_workspace_select(workspace(), &gone, Mode::SELECT, 1);
    kez_workspace_select(workspace(), &keep, Mode::SELECT, 1);
    // The file leaves the table behind the view's back, and its slot is taken by a new entry.
    const Flat_Array_Locator stale = gone.id;
    workspace().ws_file_db.ws_files.remove_by_locator(stale);
    Kez_Workspace_File &reused = add("new.txt");
    // If the new entry took another slot, the checks below would no longer show that a stale
    // handle is told apart from the slot's new owner.
    ASSERT_EQ(reused.id.index, stale.index);
    // Clearing walks a list of two, the stale handle and then keep. It must pass over the first
    // and still reach the second to take its flag away.
    kez_workspace_select(workspace(), nullptr, Mode::SELECT_ONE, 0);
    EXPECT_TRUE(ui().selected_ws_files.empty());
    EXPECT_FALSE(selected(keep));
    EXPECT_FALSE(selected(reused));
}

TEST_F(Workspace_Ui_Test, SelectingAChangelistsFilesReplacesTheSelection) {
    Kez_Workspace_File &other = add("other.txt");
    Kez_Workspace_File &x = add("x.txt");
    Kez_Workspace_File &y = add("y.txt");
    Kez_Workspace_File &gone = add("gone.txt");
    // Selected beforehand under another changelist, so that the result shows it being dropped from
    // the list and its value reset.
    kez_workspace_select(workspace(), &other, Mode::SELECT, 4);
    Kez_Workspace_Changelist ws_cl;
    // The ids are taken while all three records exist; removing gone then leaves a stale handle in
    // the middle of the list, with a live one after it.
    ws_cl.files = {y.id, gone.id, x.id};
    workspace().ws_file_db.ws_files.remove_by_locator(gone.id);
    kez_workspace_select_files(workspace(), ws_cl);
    // The selection follows the order of the changelist's own list, y before x, and not the order
    // in which the files were added.
    EXPECT_EQ(listed(), (std::vector<std::string>{"y.txt", "x.txt"}));
    EXPECT_EQ(y.transient_data.ui_cl_id, 0u);
    expect_invariant();
}

TEST_F(Workspace_Ui_Test, SelectingChildrenByChangelistAndDeletion) {
    Kez_Workspace_File &folder = add("art/");
    Kez_Workspace_File &sub = add("art/sub/");
    Kez_Workspace_File &deep = add("art/sub/deep.png");
    Kez_Workspace_File &in_one = add("art/one.png");
    Kez_Workspace_File &in_two = add("art/two.png");
    Kez_Workspace_File &deleted = add("art/old.png");
    Kez_Workspace_File &outside = add("readme.txt");
    // The filter goes by the changelist id held on each record, so setting it by hand is enough
    // and no changelist has to be created.
    sub.transient_data.ws_cl_id = 1;
    deep.transient_data.ws_cl_id = 1;
    in_one.transient_data.ws_cl_id = 1;
    in_two.transient_data.ws_cl_id = 2;
    deleted.transient_data.ws_cl_id = 1;
    deleted.transient_data.status = Status::DEL;

    struct Row {
        int64_t with_ws_cl_id;
        bool include_deleted;
        std::vector<std::string> selected;
    };
    // An id of -1 lets every changelist through. The walk goes depth first, so art/sub/ and what
    // it holds come before art/one.png. With 1, art/two.png drops out because it belongs to 2, and
    // art/old.png appears just when deleted files are asked for. With 3 nothing matches and the
    // folder stays selected alone.
    const Row rows[] = {
        {-1, false, {"art/sub/", "art/sub/deep.png", "art/one.png", "art/two.png"}},
        {-1, true, {"art/sub/", "art/sub/deep.png", "art/one.png", "art/two.png", "art/old.png"}},
        {1, false, {"art/sub/", "art/sub/deep.png", "art/one.png"}},
        {1, true, {"art/sub/", "art/sub/deep.png", "art/one.png", "art/old.png"}},
        {2, false, {"art/two.png"}},
        {3, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.with_ws_cl_id << " " << row.include_deleted);
        // Resets the selection between rows and puts the folder under changelist 6. The next call
        // is given no changelist to select under, so the children have to take the 6 from the
        // folder.
        kez_workspace_select(workspace(), &folder, Mode::SELECT_ONE, 6);
        kez_workspace_select_children(workspace(), folder, row.with_ws_cl_id, row.include_deleted);
        std::vector<std::string> expected = row.selected;
        // The folder was selected before its children, so it leads the list; the rows leave it
        // out.
        expected.insert(expected.begin(), "art/");
        EXPECT_EQ(listed(), expected);
        for (Flat_Array_Locator id : ui().selected_ws_files) EXPECT_EQ(get(workspace(), id)->transient_data.ui_cl_id, 6u);
        EXPECT_FALSE(selected(outside));
        expect_invariant();
    }
    // A file has no children to select.
    kez_workspace_select(workspace(), nullptr, Mode::SELECT_ONE, 0);
    // Even the widest filter, with deleted files included, finds nothing below a file, and the
    // file itself is not selected either.
    kez_workspace_select_children(workspace(), in_one, -1, true);
    EXPECT_TRUE(listed().empty());
}

TEST_F(Workspace_Ui_Test, OpeningFoldersAndScrolling) {
    Kez_Workspace_File &top = add("top/");
    Kez_Workspace_File &a = add("top/a/");
    Kez_Workspace_File &a_inner = add("top/a/inner/");
    Kez_Workspace_File &b = add("top/b.txt");
    Kez_Workspace_File &after = add("top/z/");  // a folder after a file: the walk has ended before it
    Kez_Workspace_File &flat = add("flat/");
    add("flat/first.txt");
    Kez_Workspace_File &flat_sub = add("flat/sub/");

    // The last argument carries the change down into subfolders: top, a and a/inner open in turn.
    // The walk through top's children stops at b.txt, which relies on folders being placed before
    // files.
    kez_workspace_file_ui_open(workspace(), top, true, true);
    EXPECT_TRUE(open(top));
    EXPECT_TRUE(open(a));
    EXPECT_TRUE(open(a_inner));
    EXPECT_FALSE(open(b));
    EXPECT_FALSE(open(after));
    // A folder whose first child is a file opens alone.
    kez_workspace_file_ui_open(workspace(), flat, true, true);
    EXPECT_TRUE(open(flat));
    EXPECT_FALSE(open(flat_sub));
    // Without the last argument just this folder closes; a keeps its own flag and would show open
    // again once top is reopened.
    kez_workspace_file_ui_open(workspace(), top, false, false);
    EXPECT_FALSE(open(top));
    EXPECT_TRUE(open(a));

    // Scrolling to a file opens every folder above it.
    kez_workspace_file_ui_open(workspace(), top, false, true);
    kez_workspace_ui_set_scroll_to(workspace(), &a_inner);
    EXPECT_TRUE(open(a));
    EXPECT_TRUE(open(top));
    // The walk starts at the parent: the target is brought into view but is not opened itself.
    EXPECT_FALSE(open(a_inner));
    EXPECT_EQ(ui().scroll_to_ws_file, a_inner.id);
    // Passing no file drops the target, and an index of -1 stands for none.
    kez_workspace_ui_set_scroll_to(workspace(), nullptr);
    EXPECT_EQ(ui().scroll_to_ws_file.index, -1);
}

TEST_F(Workspace_Ui_Test, PathShownIsCutAt1023Bytes) {
    kez_workspace_ui_set_path(workspace(), "/home/ada/alpha/");
    EXPECT_EQ(ui().workspace_path, "/home/ada/alpha/");
    const std::string long_path(1500, 'p');
    kez_workspace_ui_set_path(workspace(), long_path);
    // Of the 1500 bytes the first 1023 are kept; the rest is dropped and the call still takes
    // effect.
    EXPECT_EQ(ui().workspace_path, long_path.substr(0, 1023));
    // A short path after a long one must leave no remainder of the longer text behind.
    kez_workspace_ui_set_path(workspace(), "/short/");
    EXPECT_EQ(ui().workspace_path, "/short/");
}

TEST_F(Workspace_Ui_Test, HoveredFileShowsTheRevisionTheWorkspaceHolds) {
    const uint32_t asset_id = test_add_asset(client_, "notes.txt", true);
    // The look-up works because test_add_asset has also put a record for the asset into the
    // workspace's file table.
    Kez_Workspace_File &file = *kez_workspace_get_with_relative_path(workspace(), "notes.txt");
    Kez_Asset asset;
    asset.id = asset_id;
    // Changelists 2, 5 and 9 changed the file, each as revision 1. With the workspace at 4,
    // changelists 5 and 9 are too late, so 2 is the one held and {2, 1} is shown.
    for (uint32_t cl_id : {2u, 5u, 9u})
        asset.revisions.push_back({cl_id, 1, 4, 0, Kez_Asset_Change_Type::MOD, Kez_Content_Type::TEXT});
    kez_asset_db_add(test_branch(client_).asset_db, asset);

    struct Row {
        uint32_t current_cl_id;
        std::vector<uint32_t> committed_cl_ids;
        Kez_Shelf_Id shown;
    };
    const Row rows[] = {
        {0, {}, {0, 0}},      // nothing held
        {4, {}, {2, 1}},      // the last revision at or before the current changelist
        {9, {}, {9, 1}},
        {4, {9}, {9, 1}},     // an individually gotten changelist that changed it wins
        {4, {9, 7}, {9, 1}},  // the last one that made a revision, from the end
        {4, {7}, {2, 1}},     // one that did not change it: back to the current changelist
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.current_cl_id << " +" << row.committed_cl_ids.size());
        workspace().current_cl_id = row.current_cl_id;
        workspace().committed_cl_ids = row.committed_cl_ids;
        // An empty shelf id and no changelist make the function work the revision out from the two
        // workspace fields set just above.
        kez_workspace_set_hovered_ws_file(workspace(), file, {}, nullptr);
        EXPECT_EQ(ui().hovered_ws_file, file.id);
        EXPECT_EQ(ui().hovered_ws_file_shelf_id, row.shown);
        EXPECT_FALSE(ui().hovered_ws_file_is_history);
    }

    // A revision given is shown as it is: from history when no workspace changelist is named.
    Kez_Workspace_Changelist ws_cl;
    // The workspace is still in the state of the last row, which would give {2, 1}; getting {5, 1}
    // shows that a given revision is not worked out again.
    kez_workspace_set_hovered_ws_file(workspace(), file, {5, 1}, nullptr);
    EXPECT_EQ(ui().hovered_ws_file_shelf_id, (Kez_Shelf_Id{5, 1}));
    EXPECT_TRUE(ui().hovered_ws_file_is_history);
    // Same revision, but with a changelist named: just the history flag changes, although the
    // changelist lists no files.
    kez_workspace_set_hovered_ws_file(workspace(), file, {5, 1}, &ws_cl);
    EXPECT_FALSE(ui().hovered_ws_file_is_history);
}

TEST_F(Workspace_Ui_Test, HoveredFileOfAShelvedChangelistShowsItsShelf) {
    const uint32_t asset_id = test_add_asset(client_, "notes.txt", true);
    const uint32_t other_id = test_add_asset(client_, "other.txt", true);
    Kez_Workspace_File &file = *kez_workspace_get_with_relative_path(workspace(), "notes.txt");
    Kez_Asset asset;
    asset.id = asset_id;
    // This is the file's one committed revision, and with the workspace at changelist 2 it is what
    // the hover falls back to when the shelf has nothing for the file.
    asset.revisions.push_back({2, 1, 4, 0, Kez_Asset_Change_Type::ADD, Kez_Content_Type::TEXT});
    kez_asset_db_add(test_branch(client_).asset_db, asset);
    workspace().current_cl_id = 2;

    const uint32_t cl_id = 3;
    // Entries are added for 1 and 2 as well, so the ids the project knows run without a gap up to
    // the shelved changelist.
    for (uint32_t id = 1; id <= cl_id; id++) {
        Kez_Changelist_Entry entry;
        entry.cl_id = id;
        entry.branch_id = 1;
        kez_project_add_cl_entry(test_project(client_), entry);
    }
    Kez_Changelist shelved;
    shelved.id = cl_id;
    shelved.branch_id = 1;
    shelved.state = Kez_Changelist_State::SHELVED;
    // Kept in step with the two revisions filled in below.
    shelved.num_revisions = 2;
    // Revision 1 changes notes.txt and revision 2 changes just other.txt, so one changelist covers
    // both outcomes, depending on which revision the shelf id names.
    Kez_Changelist_Revision changes_it;
    changes_it.revision = 1;
    changes_it.changes.push_back({asset_id, Kez_Asset_Change_Type::MOD, Kez_Content_Type::TEXT, 4, 0, {}});
    Kez_Changelist_Revision changes_other;
    changes_other.revision = 2;
    changes_other.changes.push_back({other_id, Kez_Asset_Change_Type::MOD, Kez_Content_Type::TEXT, 4, 0, {}});
    shelved.revisions = {changes_it, changes_other};
    ASSERT_TRUE(kez_project_add_cl(test_project(client_), shelved));

    Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(workspace(), false);
    ASSERT_TRUE(ws_cl);
    // The file has to belong to the workspace changelist that is passed along with it in the calls
    // below.
    kez_workspace_add_file_to_changelist(workspace(), file, ws_cl->id);

    ws_cl->shelf_id = {cl_id, 1};
    kez_workspace_set_hovered_ws_file(workspace(), file, {}, ws_cl);
    EXPECT_EQ(ui().hovered_ws_file_shelf_id, (Kez_Shelf_Id{cl_id, 1}));
    // The shelf's revision does not change this file: the workspace's own revision.
    ws_cl->shelf_id = {cl_id, 2};
    kez_workspace_set_hovered_ws_file(workspace(), file, {}, ws_cl);
    EXPECT_EQ(ui().hovered_ws_file_shelf_id, (Kez_Shelf_Id{2, 1}));
    // Committed since: its committed revision.
    Kez_Changelist *cl = kez_project_get_cl(test_project(client_), cl_id);
    ASSERT_TRUE(cl);
    // The shelf id is still {3, 2}, which gave {2, 1} a moment ago. The different answer now comes
    // from the state and the committed revision set here, on the project's own record and not on
    // the local copy.
    cl->state = Kez_Changelist_State::COMMITTED;
    cl->committed_revision.revision = 2;
    kez_workspace_set_hovered_ws_file(workspace(), file, {}, ws_cl);
    EXPECT_EQ(ui().hovered_ws_file_shelf_id, (Kez_Shelf_Id{cl_id, 2}));
}

// Without view state (kez-cli) the setters leave everything alone and selection keeps only the file's flag.
TEST(Workspace_Ui_None, SettersNeedTheViewState) {
    // Built directly and without the fixture, so its ui pointer stays null.
    Kez_Workspace workspace;
    const Flat_Array_Locator folder_id = test_add_ws_file(workspace, "dir/", 0);
    Kez_Workspace_File &folder = *get(workspace, folder_id);
    kez_workspace_ui_set_path(workspace, "/x/");
    kez_workspace_ui_set_scroll_to(workspace, &folder);
    kez_workspace_set_hovered_ws_file(workspace, folder, {1, 1}, nullptr);
    // The setters must return early and not create the view state on demand.
    EXPECT_EQ(workspace.ui, nullptr);
    // There is no list to add to, yet the record's own flag is still set, so code that reads the
    // flag works without a view.
    kez_workspace_select(workspace, &folder, Mode::SELECT, 2);
    EXPECT_TRUE(has_any(folder.transient_data.ui_flags, Ui_Flags::SELECTED));
}

} // namespace
