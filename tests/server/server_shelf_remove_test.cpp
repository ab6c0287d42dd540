// Shelf removal on a server in the test's own process: the next revision without the named assets and its copied
// content, renames, deletions, a removal of everything that deletes the shelf's content, pieces of a long id list, the checks of the first piece, removals that end with their
// connection or hold their changelist against commits and shelves, pieces that do not add up, and short or missing
// content, each leaving the revision folder and the storage figures as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Change = Kez_Asset_Change_Type;
using Transient = Kez_Changelist_Transient_State;

// Sends shelf-removal requests to the server object and checks the answer, the changelist record,
// the stored files and the log. A test first makes a shelf, which gives its client the asset ids
// by path, then builds requests with `piece`, or sends a whole id list at once through `remove`.
// The server ties the pieces of one removal together by connection and uid. While one is open, its
// changelist's `transient_state` is BEING_SHELVED; completion, refusal or the end of the
// connection must bring it back to IDLE. Results are then read from both the records in memory and
// the revision folders.
class Server_Shelf_Remove : public Server_Content_Test {
protected:
    const std::vector<uint8_t> hero = content_structured(120'000, 1);
    const std::vector<uint8_t> readme = content_text(30'000, 2);
    const std::vector<uint8_t> notes = content_random(50'000, 3);

    // A shelf of `who` holding "art/hero.png", "readme.txt" and "notes.bin", and the folder "art/" (added after
    // them); its changelist id.
    uint32_t three_asset_shelf(Client &who) {
        // The folder has no content of its own, so this shelf has four changes but stores content
        // for three of them. Tests that count changes and manifest entries rely on that
        // difference.
        Content_Client::Shelve_Options options;
        options.new_paths = {"art/"};
        Content_Client::Shelved shelved = who->shelve(1, 1, 0,
                                                      {content_file("art/hero.png", hero),
                                                       content_file("readme.txt", readme),
                                                       content_file("notes.bin", notes)},
                                                      options);
        EXPECT_EQ(Error::NONE, shelved.error);
        return shelved.cl_id;
    }
    // `total` is given apart from `ids` so that a test can leave a removal open (total 2 with one
    // id) or make the two disagree. The project is 1 unless the caller overwrites it in the
    // returned request.
    Kez_Command_Request piece(uint64_t uid, uint32_t cl_id, int64_t total, std::vector<uint32_t> ids) {
        Kez_Command_Request request = Content_Client::make(Type::SHELF_REMOVE);
        request.data.shelf_remove = {uid, 1, cl_id, total, std::move(ids)};
        return request;
    }
    Kez_Command_Response remove(Client &who, uint32_t cl_id, std::vector<uint32_t> ids, uint64_t uid = 1) {
        // The count is taken before `ids` is moved from. Written inside the call, it could be
        // evaluated after the move and give 0, as the order of argument evaluation is not fixed.
        const auto total = static_cast<int64_t>(ids.size());
        return who->call(piece(uid, cl_id, total, std::move(ids)));
    }
    // Revision numbers start at 1. Both the changelist and the revision must exist, because the
    // pointers are dereferenced unchecked.
    const Kez_Changelist_Revision &revision(uint32_t cl_id, uint32_t number) {
        return *kez_project_get_cl_revision(project(), *cl(cl_id), number);
    }
    // Keeps the order of the record, so the tests compare order as well as membership. The
    // folder's id is among them although it has no content.
    std::vector<uint32_t> change_ids(const Kez_Changelist_Revision &of) {
        std::vector<uint32_t> ids;
        for (const Kez_Asset_Change &change : of.changes) ids.push_back(change.asset_id);
        return ids;
    }
    std::vector<uint32_t> rename_ids(const Kez_Changelist_Revision &of) {
        std::vector<uint32_t> ids;
        for (const Kez_Asset_Rename &rename : of.renames) ids.push_back(rename.asset_id);
        return ids;
    }
    // A failed removal may leave an empty folder or none, and both count as clean up done.
    // Existence is asked first because `is_empty` throws on a path that is not there.
    bool folder_is_empty_or_gone(uint32_t cl_id, uint32_t number) {
        const std::string folder = revision_path(cl_id, number, "");
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }
    // Matches only the start of a line, for messages that end in details the test does not spell
    // out, such as a file's actual end.
    bool has_line_starting(const std::string &start) {
        return std::any_of(capture().lines.begin(), capture().lines.end(),
                           [&](const std::string &line) { return line.starts_with(start); });
    }
    // The connection must still be in the server's list, since the search result is used
    // unchecked. Ownership moves to a local first, so that erasing the list entry does not destroy
    // the object before the server has torn it down. Treat `who.connection` as gone afterwards and
    // copy what is needed from it, such as its id, before the call.
    void close_connection(Client &who) {
        std::vector<std::unique_ptr<Kez_Connection>> &connections = server().client_connections;
        auto at = std::find_if(connections.begin(), connections.end(),
                               [&](auto &c) { return c.get() == who.connection; });
        std::unique_ptr<Kez_Connection> closing = std::move(*at);
        connections.erase(at);
        kez_server_destroy_client_connection(&server(), closing);
    }
};

TEST_F(Server_Shelf_Remove, RemovingOneOfThreeCopiesTheOthersIntoTheNextRevision) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    const uint32_t id = three_asset_shelf(a);
    const uint32_t hero_id = a->ids["art/hero.png"];
    const uint32_t readme_id = a->ids["readme.txt"];
    const uint32_t notes_id = a->ids["notes.bin"];
    // The bytes are kept from before the removal, to show later that copying out of revision 1
    // does not alter it.
    const std::string first_chunk = read_file(chunk_path(id, 1, 0));
    b.received(Kez_Notification_Type::CL_SHELVED);
    b.notifications.clear();  // the shelf's own

    Kez_Command_Response answer = remove(a, id, {readme_id});
    ASSERT_EQ(Error::NONE, answer.error);
    // A removal never edits the latest revision: it adds the next one, so the shelf goes from
    // revision 1 to 2.
    EXPECT_EQ(2u, answer.data.shelf_remove.cl_revision);
    EXPECT_EQ(2u, cl(id)->num_revisions);
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(id)->state);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    EXPECT_TRUE(a.connection->shelf_removes_in_progress.empty());

    const Kez_Changelist_Revision &made = revision(id, 2);
    // The kept changes stay in their earlier order: hero, readme, notes, folder becomes hero,
    // notes, folder.
    EXPECT_EQ((std::vector<uint32_t>{hero_id, notes_id, a->ids["art/"]}), change_ids(made));
    EXPECT_EQ(3u, made.renames.size());  // "art/", "hero.png", "notes.bin"
    EXPECT_EQ(revision(id, 1).comment, made.comment);
    EXPECT_EQ(admin_id, made.owner);
    const Kez_Changelist_Manifest manifest = stored_manifest(id, 2);
    // Three changes but two entries, as the folder stores nothing.
    ASSERT_EQ(2u, manifest.entries.size());
    EXPECT_EQ(0, manifest.entries[0].chunk);
    EXPECT_EQ(0, manifest.entries[0].offset);
    EXPECT_EQ(0, manifest.entries[1].chunk);
    // The copies are packed back to back: the second starts where the first ends, with no gap left
    // for the removed readme.
    EXPECT_EQ(manifest.entries[0].size, manifest.entries[1].offset);
    EXPECT_EQ((std::vector<int64_t>{0}), chunk_files(id, 2));
    EXPECT_EQ(hero, stored_content(id, 2, hero_id));
    EXPECT_EQ(notes, stored_content(id, 2, notes_id));
    // The earlier revision stays as it was.
    EXPECT_EQ(first_chunk, read_file(chunk_path(id, 1, 0)));
    EXPECT_EQ(3u, stored_manifest(id, 1).entries.size());
    // Written as a restart would read it.
    Kez_Project fresh;
    // Only `data` and the path are taken over, so what `fresh` knows of the changelist has to come
    // from the files on disk and not from the records in memory.
    fresh.data = project().data;
    kez_project_load(fresh, project().path);
    Kez_Changelist *reloaded = kez_project_get_cl(fresh, id);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(2u, reloaded->num_revisions);
    ASSERT_TRUE(kez_project_get_cl_revision(fresh, *reloaded, 2));
    EXPECT_EQ(made.changes, kez_project_get_cl_revision(fresh, *reloaded, 2)->changes);

    ASSERT_EQ(1u, b.received(Kez_Notification_Type::CL_SHELVED).size());
    EXPECT_EQ(id, b.received(Kez_Notification_Type::CL_SHELVED)[0].data.cl_shelved.cl_id);
    // The client that asked learns of the new revision from its answer, so only the other one is
    // notified.
    EXPECT_TRUE(a.received(Kez_Notification_Type::CL_SHELVED).empty());
    expect_storage_matches_walk();
}

// Removing every asset ends the shelf: the content of its earlier revisions is deleted (their records stay), and a
// later shelve onto it stores its content afresh.
TEST_F(Server_Shelf_Remove, RemovingEverythingEndsTheShelfAndDeletesItsContent) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    std::vector<uint32_t> all = change_ids(revision(id, 1));
    // Each of the four assets has both a change and a rename, so the list names every id twice: 8
    // ids, 4 distinct. The repeats count towards the total and must do no harm.
    for (uint32_t rename_id : rename_ids(revision(id, 1))) all.push_back(rename_id);
    ASSERT_FALSE(chunk_files(id, 1).empty());

    Kez_Command_Response answer = remove(a, id, all);
    ASSERT_EQ(Error::NONE, answer.error);
    EXPECT_EQ(2u, answer.data.shelf_remove.cl_revision);
    EXPECT_TRUE(revision(id, 2).changes.empty());
    EXPECT_TRUE(revision(id, 2).renames.empty());
    EXPECT_TRUE(chunk_files(id, 1).empty());
    EXPECT_FALSE(std::filesystem::exists(revision_path(id, 1, "manifest")));
    EXPECT_TRUE(std::filesystem::exists(revision_path(id, 1, "cl_revision")));
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(id)->state);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    expect_storage_matches_walk();
    // A revision whose content is gone is not committed.
    EXPECT_EQ(Error::CHANGELIST_UNKNOWN_REVISION, a->commit(1, 1, id, 1).error);
    // The refused commit must not move the shelf out of its state, or the shelve below could not
    // continue it.
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(id)->state);

    Content_Client::Shelved again = a->shelve(1, 1, id, {content_file("readme.txt", readme)});
    ASSERT_EQ(Error::NONE, again.error);
    // The empty revision 2 keeps its number, so the next shelve makes revision 3.
    EXPECT_EQ(3u, again.cl_revision);
    EXPECT_EQ(readme, stored_content(id, 3, a->ids["readme.txt"]));
    expect_storage_matches_walk();
}

TEST_F(Server_Shelf_Remove, RenamesGoWithTheirAssetsAndDeletionsStoreNothing) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    const uint32_t folder_id = a->ids["art/"];
    const uint32_t hero_id = a->ids["art/hero.png"];
    // An asset loses its rename and its change; the folder, emptied, can go too.
    ASSERT_EQ(Error::NONE, remove(a, id, {hero_id}).error);
    // Renames and changes are ordered differently: the folder comes first among the renames and
    // last among the changes.
    EXPECT_EQ((std::vector<uint32_t>{folder_id, a->ids["readme.txt"], a->ids["notes.bin"]}), rename_ids(revision(id, 2)));
    EXPECT_EQ((std::vector<uint32_t>{a->ids["readme.txt"], a->ids["notes.bin"], folder_id}), change_ids(revision(id, 2)));
    // Works from revision 2, the latest, and not from the revision first shelved, so the hero
    // removed before stays away in revision 3.
    ASSERT_EQ(Error::NONE, remove(a, id, {folder_id}, 2).error);
    EXPECT_EQ((std::vector<uint32_t>{a->ids["readme.txt"], a->ids["notes.bin"]}), rename_ids(revision(id, 3)));
    EXPECT_EQ((std::vector<uint32_t>{a->ids["readme.txt"], a->ids["notes.bin"]}), change_ids(revision(id, 3)));
    EXPECT_EQ(readme, stored_content(id, 3, a->ids["readme.txt"]));

    // Only deletions kept: no chunk file and no manifest.
    ASSERT_EQ(Error::NONE, a->commit(1, 1, id, 3).error);
    a.connection->full_cl_id.cl_id = id;
    Content_Client::Shelved deletion =
        a->shelve(1, 1, 0, {content_file("readme.txt", readme, Change::DEL), content_file("new.txt", notes)});
    ASSERT_EQ(Error::NONE, deletion.error);
    // Taking out the only change with content leaves the deletion alone, which is the case wanted
    // here.
    ASSERT_EQ(Error::NONE, remove(a, deletion.cl_id, {a->ids["new.txt"]}, 3).error);
    EXPECT_EQ((std::vector<uint32_t>{a->ids["readme.txt"]}), change_ids(revision(deletion.cl_id, 2)));
    EXPECT_TRUE(chunk_files(deletion.cl_id, 2).empty());
    EXPECT_FALSE(file_exists(revision_path(deletion.cl_id, 2, "manifest")));
    EXPECT_TRUE(file_exists(revision_path(deletion.cl_id, 2, "cl_revision")));
    expect_storage_matches_walk();
}

TEST_F(Server_Shelf_Remove, ContentIsCopiedIntoTheNextChunkPastTheLimit) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    // Lowered only after shelving, so revision 1 was stored under the usual limit and just the
    // copying meets this one. The limit is checked between contents, never within one: the hero
    // goes whole into chunk 0, which then holds more than 1,000 bytes, and the notes start chunk 1
    // at offset 0.
    server().max_chunk_size = 1'000;  // every chunk file is left once it holds more
    ASSERT_EQ(Error::NONE, remove(a, id, {a->ids["readme.txt"]}).error);
    const Kez_Changelist_Manifest manifest = stored_manifest(id, 2);
    ASSERT_EQ(2u, manifest.entries.size());
    EXPECT_EQ(0, manifest.entries[0].chunk);
    EXPECT_EQ(1, manifest.entries[1].chunk);
    EXPECT_EQ(0, manifest.entries[1].offset);
    EXPECT_EQ((std::vector<int64_t>{0, 1}), chunk_files(id, 2));
    EXPECT_EQ(notes, stored_content(id, 2, a->ids["notes.bin"]));
    expect_storage_matches_walk();
}

TEST_F(Server_Shelf_Remove, IdsNotInTheRevisionRemoveNothing) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    // Asking for nothing the revision holds is an error and not an empty success, so no identical
    // revision 2 is made.
    EXPECT_EQ(Error::SHELF_REMOVE_NO_CHANGES, remove(a, id, {77, 78}).error);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    EXPECT_EQ(1u, cl(id)->num_revisions);
    EXPECT_TRUE(a.connection->shelf_removes_in_progress.empty());
    EXPECT_TRUE(folder_is_empty_or_gone(id, 2));
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Failed to remove any assets from shelf %, couldn't find any of the "
                                     "assets we were looking for in the latest cl revision",
                                     a.connection->id, id)));
}

TEST_F(Server_Shelf_Remove, ALongListComesInPiecesAndOnlyTheLastMakesTheRevision) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 40'000; i++) ids.push_back(1'000 + i);
    // The other ids, from 1,000 up, match no asset of the shelf. The one that does sits at the
    // very end, in the last piece, so the result is right only if that piece is used too. Ids
    // without a match are ignored as long as one is found.
    ids[39'999] = a->ids["notes.bin"];
    // 16,267 + 16,267 + 7,466 = 40,000, the total every piece states; reaching it is what
    // completes the removal.
    const int64_t sizes[] = {16'267, 16'267, 7'466};
    size_t at = 0;
    std::vector<Kez_Command_Response> answers;
    for (int64_t size : sizes) {
        std::vector<uint32_t> part(ids.begin() + static_cast<int64_t>(at), ids.begin() + static_cast<int64_t>(at) + size);
        at += static_cast<size_t>(size);
        answers.push_back(a->call(piece(9, id, 40'000, std::move(part))));
        // True after the first and second answers only; the third completes the removal and frees
        // the changelist.
        if (answers.size() < 3) {
            EXPECT_EQ(Transient::BEING_SHELVED, cl(id)->transient_state);
        }
    }
    for (const Kez_Command_Response &answer : answers) EXPECT_EQ(Error::NONE, answer.error);
    // Revision 0 in an answer means the piece was accepted but nothing has been made yet.
    EXPECT_EQ(0u, answers[0].data.shelf_remove.cl_revision);
    EXPECT_EQ(0u, answers[1].data.shelf_remove.cl_revision);
    EXPECT_EQ(2u, answers[2].data.shelf_remove.cl_revision);
    EXPECT_EQ(3u, revision(id, 2).changes.size());  // "art/hero.png", "readme.txt", "art/"
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
}

TEST_F(Server_Shelf_Remove, FirstPieceChecksTheChangelist) {
    Client &a = client(admin_id);
    const uint32_t shelved = three_asset_shelf(a);
    const uint32_t committed = three_asset_shelf(a);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, committed, 1).error);
    struct Case {
        uint32_t project_id;
        uint32_t cl_id;
        Error error;
    };
    // `committed` was made last, so `committed + 1` is an id not yet given out. Each request has
    // total 1 and one id, so it would complete at once if the check let it through.
    const Case cases[] = {{0, shelved, Error::PROJECT_UNKNOWN_ID},
                          {1, 0, Error::CHANGELIST_UNKNOWN_ID},
                          {1, committed + 1, Error::CHANGELIST_UNKNOWN_ID},
                          {1, committed, Error::CHANGELIST_ALREADY_COMMITTED}};
    for (const Case &c : cases) {
        Kez_Command_Request request = piece(1, c.cl_id, 1, {1});
        // `piece` fills in project 1, so the case's own project is set afterwards.
        request.data.shelf_remove.project_id = c.project_id;
        EXPECT_EQ(c.error, a->call(std::move(request)).error) << c.cl_id;
    }
    // Set by hand, because a commit made through the client has already finished when the call
    // returns. It is put back to IDLE afterwards.
    cl(shelved)->transient_state = Transient::BEING_COMMITTED;
    EXPECT_EQ(Error::CHANGELIST_BEING_COMMITTED, remove(a, shelved, {1}).error);
    cl(shelved)->transient_state = Transient::IDLE;
    EXPECT_TRUE(a.connection->shelf_removes_in_progress.empty());
}

TEST_F(Server_Shelf_Remove, AnOpenRemovalHoldsItsChangelistUntilItsConnectionEnds) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    const uint32_t id = three_asset_shelf(a);
    // One id of two, so the removal stays open and holds the changelist.
    ASSERT_EQ(Error::NONE, a->call(piece(4, id, 2, {a->ids["readme.txt"]})).error);
    EXPECT_EQ(Transient::BEING_SHELVED, cl(id)->transient_state);

    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, b->commit(1, 1, id, 1).error);
    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, b->shelve(1, 1, id, {content_file("x", notes)}).error);
    // The same uid from another connection does not join the open removal, it is refused like any
    // other request.
    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, b->call(piece(4, id, 1, {a->ids["notes.bin"]})).error);
    // The holder is refused as well when it comes with a new uid: one changelist has at most one
    // open removal.
    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, a->call(piece(5, id, 1, {a->ids["notes.bin"]})).error);

    // A second removal, begun later, is aborted first.
    const uint32_t later = three_asset_shelf(a);
    ASSERT_EQ(Error::NONE, a->call(piece(8, later, 2, {a->ids["readme.txt"]})).error);
    // Copied now, as the connection cannot be read once it is closed.
    const uint64_t connection_id = a.connection->id;
    close_connection(a);
    const int64_t first_abort = capture().index_of(
        Kez_Log_Level::INFO, tprint("[conn:%] Aborting removal of assets from shelf %", connection_id, id));
    const int64_t later_abort = capture().index_of(
        Kez_Log_Level::INFO, tprint("[conn:%] Aborting removal of assets from shelf %", connection_id, later));
    ASSERT_GE(later_abort, 0);
    // The last begun is aborted first. Since `later_abort` is at least 0, this also proves that
    // the other line was logged.
    EXPECT_GT(first_abort, later_abort);
    for (uint32_t shelf : {id, later}) {
        EXPECT_EQ(Transient::IDLE, cl(shelf)->transient_state);
        EXPECT_EQ(1u, cl(shelf)->num_revisions);
    }
}

TEST_F(Server_Shelf_Remove, PiecesThatDoNotAddUpAreRefusedAndFreeTheChangelist) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    const uint32_t other = three_asset_shelf(a);
    // More ids than the total: such a removal could never complete.
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(piece(1, id, 2, {1, 2, 3})).error);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    ASSERT_EQ(Error::NONE, a->call(piece(2, id, 3, {1, 2})).error);
    // 2 ids are already in and 2 more make 4, past the total of 3. The whole removal is dropped,
    // not just this piece.
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(piece(2, id, 3, {3, 4})).error);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    // A later piece naming another changelist, or another total, under the same uid.
    ASSERT_EQ(Error::NONE, a->call(piece(3, id, 3, {1})).error);
    // The mismatch ends the removal that uid 3 had open on `id`, and must not leave `other` held
    // either.
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(piece(3, other, 3, {2})).error);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    EXPECT_EQ(Transient::IDLE, cl(other)->transient_state);
    ASSERT_EQ(Error::NONE, a->call(piece(6, id, 3, {1})).error);
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(piece(6, id, 4, {2})).error);
    EXPECT_TRUE(a.connection->shelf_removes_in_progress.empty());
    EXPECT_EQ(1u, cl(id)->num_revisions);
    // A negative total is malformed.
    EXPECT_EQ(Error::INTERNAL_ERROR, a->call(piece(7, id, -1, {})).error);
    // This changes the state of the connection itself, so the case comes last in the test.
    EXPECT_EQ(Kez_Connection_State::UNTRUSTED, a.connection->state);
}

TEST_F(Server_Shelf_Remove, ShortOrMissingContentFailsAndLeavesNothingBehind) {
    Client &a = client(admin_id);
    const uint32_t id = three_asset_shelf(a);
    const std::string source = chunk_path(id, 1, 0);
    const auto full_size = std::filesystem::file_size(source);
    // Cutting 10 bytes leaves the content at the end of the chunk file short. Only the hero is
    // removed below, so that content still has to be copied and the copy fails.
    std::filesystem::resize_file(source, full_size - 10);
    // The file was shortened without the server's knowledge, so its figures are worked out anew.
    // Otherwise the comparison below would be 10 bytes off for a reason that has nothing to do
    // with the removal.
    server().stats.storage_stats = {};
    kez_determine_storage_usage(&server().stats.storage_stats, server().path, &server().project_db);

    EXPECT_EQ(Error::SHELF_REMOVE_FAILED_COPY_MANIFEST, remove(a, id, {a->ids["art/hero.png"]}).error);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
    EXPECT_EQ(1u, cl(id)->num_revisions);
    EXPECT_TRUE(folder_is_empty_or_gone(id, 2));
    EXPECT_TRUE(has_line_starting(tprint("[conn:%] Failed to remove assets from shelf %, chunk file % from last "
                                         "revision ends at",
                                         a.connection->id, id, source)))
        << capture().text();
    expect_storage_matches_walk();

    // Without a manifest, changes with content cannot be kept.
    std::filesystem::resize_file(source, full_size);
    std::filesystem::remove(revision_path(id, 1, "manifest"));
    // A manifest already loaded would be used from memory; dropping it makes the server go to the
    // file that was just deleted.
    kez_project_free_manifest_if_loaded(project(), id, 1);
    EXPECT_EQ(Error::SHELF_REMOVE_FAILED_COPY_MANIFEST, remove(a, id, {a->ids["art/hero.png"]}, 2).error);
    EXPECT_TRUE(has_line_starting(tprint("[conn:%] Failed to remove assets from shelf %, the manifest of revision 1 "
                                         "can't be loaded",
                                         a.connection->id, id)))
        << capture().text();
    EXPECT_TRUE(folder_is_empty_or_gone(id, 2));
    EXPECT_EQ(1u, cl(id)->num_revisions);
    EXPECT_EQ(Transient::IDLE, cl(id)->transient_state);
}

} // namespace
