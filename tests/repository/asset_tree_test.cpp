// The tree rule of a branch's assets: a revision put over the branch's head is checked for what a client's get needs
// (paths, names, alive folders, one asset per place, one change per asset, no folder deleted under alive assets), and
// a committed changelist is checked as of itself, by the asset database alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Asset_Tree.h"
#include "repository_test_fixture.h"

namespace {

using Change = Kez_Asset_Change_Type;
using Fault = Kez_Asset_Tree_Fault_Type;

// A branch at changelist 2: "base/" (1) and "base/keep.txt" (2) committed in 1, "doc.txt" (3) in 1, "old/" (4) and
// "old/x.txt" (5) committed in 1 and deleted in 2. Paths not on the branch are given ids as a shelve gives them.
class Asset_Tree : public Repository_Test {
protected:
    void SetUp() override {
        Repository_Test::SetUp();
        for (const char *path : {"base/keep.txt", "doc.txt", "old/x.txt"}) kez_project_assign_asset_path(project(), path);
        committed(1, "base/", Change::ADD, 1);
        committed(2, "keep.txt", Change::ADD, 1);
        committed(3, "doc.txt", Change::ADD, 1);
        committed(4, "old/", Change::ADD, 1);
        committed(5, "x.txt", Change::ADD, 1);
        db_.assets[4].revisions.push_back({2, 1, 0, 0, Change::DEL, Kez_Content_Type::UNKNOWN});
        db_.assets[5].revisions.push_back({2, 1, 0, 0, Change::DEL, Kez_Content_Type::UNKNOWN});
        db_.built_from_head_cl_id = 2;
    }
    void committed(uint32_t id, const std::string &name, Change type, uint32_t cl_id) {
        Kez_Asset &asset = db_.assets[id];
        asset.id = id;
        asset.names.push_back({cl_id, name});
        asset.revisions.push_back({cl_id, 1, 0, 0, type, Kez_Content_Type::UNKNOWN});
    }
    uint32_t id_of(const std::string &path) { return kez_project_assign_asset_path(project(), path).asset_id; }

    // A revision of changes {path, type} and renames of the paths given a name.
    Kez_Changelist_Revision revision(const std::vector<std::pair<std::string, Change>> &changes,
                                     const std::vector<std::string> &named = {}) {
        Kez_Changelist_Revision made;
        for (const auto &[path, type] : changes) {
            Kez_Asset_Change change;
            change.asset_id = path.empty() ? 0 : id_of(path);
            change.type = type;
            made.changes.push_back(change);
        }
        for (const std::string &path : named) {
            std::string name = path;
            if (name.ends_with('/')) name.pop_back();
            name = name.substr(name.rfind('/') + 1) + (path.ends_with('/') ? "/" : "");
            made.renames.push_back({id_of(path), name});
        }
        return made;
    }
    Kez_Asset_Tree_Fault check(const Kez_Changelist_Revision &made) {
        Kez_Asset_Tree_Edit edit;
        kez_asset_tree_edit_add_revision(edit, made);
        return kez_asset_tree_check(project(), db_, edit);
    }

    Kez_Asset_Db db_;
};

TEST_F(Asset_Tree, ARevisionOverTheHeadKeepsItATreeOrNamesItsFirstFault) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Change>> changes;
        std::vector<std::string> named;
        Fault fault;
        std::string asset;  // the asset the fault names ("" for none)
        std::string other;
    };
    const Case cases[] = {
        {"a file in a folder on the branch", {{"base/new.txt", Change::ADD}}, {"base/new.txt"}, Fault::NONE, "", ""},
        {"a new folder and its file", {{"n/", Change::ADD}, {"n/f.txt", Change::ADD}}, {"n/", "n/f.txt"}, Fault::NONE,
         "", ""},
        {"a modified file", {{"doc.txt", Change::MOD}}, {}, Fault::NONE, "", ""},
        {"a folder deleted with its file", {{"base/", Change::DEL}, {"base/keep.txt", Change::DEL}}, {}, Fault::NONE,
         "", ""},
        {"a deleted folder added again", {{"old/", Change::ADD}, {"old/y.txt", Change::ADD}}, {"old/y.txt"},
         Fault::NONE, "", ""},
        {"a file swapped for a folder", {{"doc.txt", Change::DEL}, {"doc.txt/", Change::ADD}}, {"doc.txt/"},
         Fault::NONE, "", ""},
        {"a folder whose folder nobody added", {{"a/b/", Change::ADD}, {"a/b/c.txt", Change::ADD}},
         {"a/b/", "a/b/c.txt"}, Fault::FOLDER_MISSING, "a/b/", "a/"},
        {"a folder with a name only", {{"m/f.txt", Change::ADD}}, {"m/", "m/f.txt"}, Fault::FOLDER_MISSING, "m/f.txt",
         "m/"},
        {"a file in a folder deleted on the branch", {{"old/y.txt", Change::ADD}}, {"old/y.txt"},
         Fault::FOLDER_MISSING, "old/y.txt", "old/"},
        {"a file in a folder the revision deletes",
         {{"base/", Change::DEL}, {"base/keep.txt", Change::DEL}, {"base/new.txt", Change::ADD}}, {"base/new.txt"},
         Fault::FOLDER_MISSING, "base/new.txt", "base/"},
        {"a file without a name", {{"nameless.txt", Change::ADD}}, {}, Fault::NO_NAME, "nameless.txt", ""},
        {"an asset without a path", {{"", Change::ADD}}, {}, Fault::NO_PATH, "", ""},
        {"a folder where a file is", {{"doc.txt/", Change::ADD}}, {"doc.txt/"}, Fault::PATH_TAKEN, "doc.txt/",
         "doc.txt"},
        {"a file where a folder is", {{"base", Change::ADD}}, {"base"}, Fault::PATH_TAKEN, "base", "base/"},
        {"a change made twice", {{"doc.txt", Change::MOD}, {"doc.txt", Change::DEL}}, {}, Fault::CHANGED_TWICE,
         "doc.txt", ""},
        {"a folder deleted under its file", {{"base/", Change::DEL}}, {}, Fault::FOLDER_KEEPS_ASSET, "base/keep.txt",
         "base/"},
    };
    for (const Case &c : cases) {
        const Kez_Asset_Tree_Fault fault = check(revision(c.changes, c.named));
        EXPECT_EQ(c.fault, fault.type) << c.what << ": " << kez_asset_tree_fault_tprint(project(), fault);
        EXPECT_EQ(c.asset.empty() ? 0u : id_of(c.asset), fault.asset_id) << c.what;
        EXPECT_EQ(c.other.empty() ? 0u : id_of(c.other), fault.other_asset_id) << c.what;
    }
    const Kez_Asset_Tree_Fault missing = check(revision({{"a/b/", Change::ADD}}, {"a/b/"}));
    EXPECT_EQ("the folder [asset:" + std::to_string(id_of("a/")) + "] (a/) above [asset:" +
                  std::to_string(id_of("a/b/")) + "] (a/b/) is neither on the branch nor added with it",
              kez_asset_tree_fault_tprint(project(), missing));
}

TEST_F(Asset_Tree, ACommittedChangelistIsCheckedAsOfItselfByTheDatabaseAlone) {
    const auto check_committed = [&](uint32_t cl_id, const Kez_Changelist_Revision &made) {
        Kez_Asset_Tree_Edit edit;
        kez_asset_tree_edit_add_revision(edit, made);
        return kez_asset_tree_check_committed(project(), db_, cl_id, edit);
    };
    // Changelist 1 as committed: everything it added was alive and named then, though "old/" is deleted since.
    const Kez_Changelist_Revision first =
        revision({{"base/", Change::ADD}, {"base/keep.txt", Change::ADD}, {"old/", Change::ADD},
                  {"old/x.txt", Change::ADD}},
                 {"base/", "base/keep.txt", "old/", "old/x.txt"});
    EXPECT_FALSE(check_committed(1, first));

    // Changelist 3 added "a/b/" and "a/b/c.txt" but nothing ever added "a/": its renames in the revision do not
    // count, the database has no record of "a/".
    const uint32_t folder = id_of("a/b/");
    const uint32_t file = id_of("a/b/c.txt");
    committed(folder, "b/", Change::ADD, 3);
    committed(file, "c.txt", Change::ADD, 3);
    const Kez_Changelist_Revision third =
        revision({{"a/b/", Change::ADD}, {"a/b/c.txt", Change::ADD}}, {"a/", "a/b/", "a/b/c.txt"});
    const Kez_Asset_Tree_Fault fault = check_committed(3, third);
    EXPECT_EQ(Fault::FOLDER_MISSING, fault.type);
    EXPECT_EQ(folder, fault.asset_id);
    EXPECT_EQ(id_of("a/"), fault.other_asset_id);

    // Once "a/" is added in changelist 4, changelist 4 is sound, and changelist 3 stays as it was.
    committed(id_of("a/"), "a/", Change::ADD, 4);
    EXPECT_FALSE(check_committed(4, revision({{"a/", Change::ADD}}, {"a/"})));
    EXPECT_EQ(Fault::FOLDER_MISSING, check_committed(3, third).type);
}

}  // namespace
