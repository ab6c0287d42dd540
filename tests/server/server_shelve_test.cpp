// Shelving and uploads on a server in the test's own process: the files of a new revision and their order, carried
// content, reverts, the chunk rollover, the storage checks, the refused paths and malformed requests, every failure of
// an upload and what it leaves behind, the refusals of SHELVE_END and the end of a connection with shelves open.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Change = Kez_Asset_Change_Type;

// Clients connected to an in-process server shelve generated files, and the tests compare the
// answers with the server's own structures and with the chunk and manifest files on disk. A shelve
// opens with SHELVE_BEGIN, gets asset ids from SHELVE_RENAMES, announces its changes with SHELVE,
// sends what the answer requires with UPLOAD_ASSET and closes with SHELVE_END. The client's shelve
// call runs that whole exchange and reports the step that failed, while open_shelve of the second
// fixture stops before the uploads so that a test can send its own. Ids count up from 1, which is
// why many expectations name them as plain numbers.
class Server_Shelve : public Server_Content_Test {};

// The block stream of a chunk file: each [u32 size][block] decoded in turn.
std::vector<uint8_t> decode_chunk(const std::string &path) {
    // The file is read into a string and then viewed as bytes without a copy, so the string has to
    // outlive the decompression below.
    const std::string bytes = read_file(path);
    std::vector<uint8_t> out;
    content_decompress({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
    return out;
}

// Follows one new changelist through every place it must show up: the answer, the files on disk,
// the changelist in memory and the notifications. Passing 0 as the changelist id asks for a new
// one, which becomes changelist 1.
TEST_F(Server_Shelve, NewChangelistStoresItsRevisionAndTellsTheOtherClients) {
    Client &a = client(admin_id);
    Client &b = client(add_normal_user("b@kez.test"));
    Client &elsewhere = client(add_normal_user("c@kez.test"));
    elsewhere.connection->full_cl_id = {2, 1, 0};  // another project: not told
    const std::vector<uint8_t> hero = content_structured(100'000, 1);
    const std::vector<uint8_t> readme = content_text(3'000, 2);
    Content_Client::Shelve_Options options;
    options.new_paths = {"art/"};
    Content_Client::Shelved shelved =
        a->shelve(1, 1, 0, {content_file("art/hero.png", hero), content_file("readme.txt", readme)}, options);
    ASSERT_EQ(Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
    EXPECT_EQ(1u, shelved.cl_id);
    EXPECT_EQ(1u, shelved.cl_revision);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), shelved.new_asset_ids);  // the folder first
    ASSERT_EQ(2u, shelved.transfers.size());

    // The paths hold the changelist and then the revision, so the first three files belong to
    // revision 1 alone, while the last one sits a level higher and belongs to the changelist as a
    // whole.
    for (const char *file : {"cls/000/1/1/0", "cls/000/1/1/manifest", "cls/000/1/1/cl_revision", "cls/000/1/cl"})
        EXPECT_TRUE(file_exists(project_path(file))) << file;
    // The chunk file holds both files' block streams, one after the other as the manifest says.
    std::vector<uint8_t> both = hero;
    both.insert(both.end(), readme.begin(), readme.end());
    EXPECT_EQ(both, decode_chunk(chunk_path(1, 1, 0)));
    const Kez_Changelist_Manifest manifest = stored_manifest(1, 1);
    ASSERT_EQ(2u, manifest.entries.size());
    EXPECT_EQ((Kez_Shelf_Id{1, 1}), manifest.shelf_id);
    // The two entries must tile the chunk file: the first starts at 0, the second starts where the
    // first ends, and the second ends at the file's last byte. A gap, an overlap or trailing bytes
    // would break one of the three checks.
    EXPECT_EQ(0, manifest.entries[0].offset);
    EXPECT_EQ(manifest.entries[0].size, manifest.entries[1].offset);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(chunk_path(1, 1, 0))),
              manifest.entries[1].offset + manifest.entries[1].size);
    // The folder took id 1, so the two files are assets 2 and 3, in the order in which they were
    // shelved.
    EXPECT_EQ(hero, stored_content(1, 1, 2));
    EXPECT_EQ(readme, stored_content(1, 1, 3));

    Kez_Changelist *shelf = cl(1);
    ASSERT_TRUE(shelf);
    EXPECT_EQ(Kez_Changelist_State::SHELVED, shelf->state);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, shelf->transient_state);
    const Kez_Changelist_Revision *revision = kez_project_get_cl_revision(project(), *shelf, 1);
    ASSERT_TRUE(revision);
    // Three renames for two files, because the new folder is named by a rename of its own. It has
    // no content, so changes[0] below is already hero.png.
    EXPECT_EQ(3u, revision->renames.size());
    EXPECT_EQ("art/", revision->renames[0].true_name);
    // A rename holds only the last part of the path. The folder keeps its final slash, and the
    // file in it is not stored as art/hero.png.
    EXPECT_EQ("hero.png", revision->renames[1].true_name);
    EXPECT_EQ(kez_content_checksum(hero), revision->changes[0].checksum);

    // Exactly one notification reaches the other client of the same project. The client that
    // shelved learns the outcome from its answer and gets none, and neither does the one placed in
    // project 2.
    ASSERT_EQ(1u, b.received(Kez_Notification_Type::CL_SHELVED).size());
    const Kez_Notification_Cl_Shelved told = b.received(Kez_Notification_Type::CL_SHELVED)[0].data.cl_shelved;
    EXPECT_EQ(1u, told.cl_id);
    EXPECT_EQ(1u, told.branch_id);
    EXPECT_TRUE(a.received(Kez_Notification_Type::CL_SHELVED).empty());
    EXPECT_TRUE(elsewhere.received(Kez_Notification_Type::CL_SHELVED).empty());
    // No hooks: the shelve asked for them once.
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring"));
    expect_storage_matches_walk();
}

// Works through three revisions of changelist 1. Content whose file did not change must reach the
// new revision from the stored one, without an upload, and each revision must be readable without
// its predecessors.
TEST_F(Server_Shelve, ReshelvingIdenticalFilesCopiesTheirStoredContent) {
    Client &a = client(admin_id);
    const std::vector<Content_File> files = {content_file("a.bin", content_random(70'000, 3)),
                                             content_file("b.txt", content_text(9'000, 4)),
                                             content_file("empty.txt", {})};
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, files).error);
    Content_Client::Shelved again = a->shelve(1, 1, 1, files);
    ASSERT_EQ(Error::NONE, again.error);
    EXPECT_EQ(2u, again.cl_revision);
    // No transfer is asked for, as the server already holds content for every file sent. The
    // content still has to appear under revision 2, which the next lines read back.
    EXPECT_TRUE(again.transfers.empty());
    EXPECT_EQ(files[0].bytes, stored_content(1, 2, 1));
    EXPECT_EQ(files[1].bytes, stored_content(1, 2, 2));
    // Two entries for three files: empty.txt has no bytes to store, so it appears among the
    // changes of the revision but not in its manifest.
    EXPECT_EQ(2u, stored_manifest(1, 2).entries.size());
    const Kez_Changelist_Revision *second = kez_project_get_cl_revision(project(), *cl(1), 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(3u, second->changes.size());
    // Revision 2 stands on its own: revision 1's chunk file can go.
    ASSERT_TRUE(kez_server_delete_file(&server(), chunk_path(1, 1, 0)));
    Kez_Server_Integrity_Check check;
    check.buffer.assign(KEZ_INTEGRITY_CHECK_BUFFER_SIZE, 0);
    check.decompressor = kez_decompressor_alloc(64, 4);
    // The check is pointed at revision 2 by hand. It needs its buffer and decompressor set up
    // beforehand, because it reads the stored content and decodes it.
    check.current_shelf_id = {1, 2};
    EXPECT_EQ(Kez_Changelist_Integrity::PASSED,
              kez_project_check_integrity(project(), check, *a.connection).integrity);
    expect_storage_matches_walk();

    // Only what changed is uploaded; the rest is carried.
    std::vector<Content_File> changed = {content_file("b.txt", content_text(9'500, 5), Change::MOD)};
    Content_Client::Shelved third = a->shelve(1, 1, 1, changed);
    ASSERT_EQ(Error::NONE, third.error);
    EXPECT_EQ(1u, third.transfers.size());
    EXPECT_EQ(files[0].bytes, stored_content(1, 3, 1));
    EXPECT_EQ(changed[0].bytes, stored_content(1, 3, 2));
    EXPECT_EQ(3u, kez_project_get_cl_revision(project(), *cl(1), 3)->changes.size());
}

// Once every change of a shelf is reverted there is nothing left to store. The shelve must then
// succeed without adding a revision, and the existing one must stay untouched.
TEST_F(Server_Shelve, ReshelveThatRevertsEverythingMakesNoRevision) {
    Client &a = client(admin_id);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("x", bytes_of("one")), content_file("y", bytes_of("two"))}).error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, 1, 1).error);
    // The client now stands on the committed changelist, where x is asset 1 and y is asset 2. The
    // modifications below go into a new changelist, number 2.
    a.connection->full_cl_id.cl_id = 1;
    Content_Client::Shelved modified = a->shelve(
        1, 1, 0, {content_file("x", bytes_of("uno"), Change::MOD), content_file("y", bytes_of("dos"), Change::MOD)});
    ASSERT_EQ(Error::NONE, modified.error);
    const auto files_before = chunk_files(2, 1);

    Content_Client::Shelve_Options revert_all;
    // Both assets of the shelf are reverted and no file is sent, so the revision that would follow
    // has no change at all.
    revert_all.reverts = {1, 2};
    Content_Client::Shelved reverted = a->shelve(1, 1, 2, {}, revert_all);
    ASSERT_EQ(Error::NONE, reverted.error) << static_cast<int>(reverted.failed_at);
    // Revision 0 in a successful answer means that no revision was made. Real revisions start at
    // 1, so the value cannot be mistaken for one.
    EXPECT_EQ(0u, reverted.cl_revision);
    EXPECT_EQ(1u, cl(2)->num_revisions);
    EXPECT_EQ(Kez_Changelist_State::SHELVED, cl(2)->state);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(2)->transient_state);
    // Neither the folder of a second revision nor a change to the chunk files of the first may
    // remain. A folder created early and left behind would show up here.
    EXPECT_FALSE(std::filesystem::exists(revision_path(2, 2, "")));
    EXPECT_EQ(files_before, chunk_files(2, 1));
}

// A deleted folder may not have a living file below it. Two different requests could bring a shelf
// into that state, a reshelve with a revert and SHELF_REMOVE, and both have to refuse it and leave
// the shelf usable.
TEST_F(Server_Shelve, AReshelveOrARemovalThatWouldDeleteAFolderUnderItsFileIsRefused) {
    Client &a = client(admin_id);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("base/keep.txt", bytes_of("keep"))}).error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, 1, 1).error);
    a.connection->full_cl_id.cl_id = 1;
    // Shelving base/keep.txt also created its folder as an asset. The folder got id 1 and the file
    // the next one, so the file's id is looked up by its path.
    const uint32_t keep = a->ids.at("base/keep.txt");
    const Content_Client::Shelved deletion =
        a->shelve(1, 1, 0, {content_file("base/", {}, Change::DEL), content_file("base/keep.txt", {}, Change::DEL)});
    ASSERT_EQ(Error::NONE, deletion.error);

    // Reverting the file's deletion, or taking it out of the shelf, would leave the folder deleted under the file.
    Content_Client::Shelve_Options revert;
    revert.reverts = {keep};
    const Content_Client::Shelved reverted = a->shelve(1, 1, deletion.cl_id, {}, revert);
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, reverted.error);
    // The revert itself is accepted, because the asset is committed and can be reverted. The
    // conflict with the folder is reported only at SHELVE_END.
    EXPECT_EQ(Type::SHELVE_END, reverted.failed_at);
    Kez_Command_Request removal = Content_Client::make(Type::SHELF_REMOVE);
    // Removal takes the file out of the stored shelf with a single request and no open shelve, so
    // it has to make the same folder check on its own.
    removal.data.shelf_remove = {1, 1, deletion.cl_id, 1, {keep}};
    EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(std::move(removal)).error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Refused removal of assets from shelf % on branch 1: the folder "
                                     "[asset:1] (base/) is deleted but [asset:%] (base/keep.txt) below it is not",
                                     a.connection->id, kez_cl_id_tprint(deletion.cl_id), keep)));

    // The shelf stays as it was, and commits.
    EXPECT_EQ(1u, cl(deletion.cl_id)->num_revisions);
    // A refusal that left the changelist marked as busy would block the commit on the next line,
    // so this state is what keeps the shelf usable.
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(deletion.cl_id)->transient_state);
    EXPECT_EQ(Error::NONE, a->commit(1, 1, deletion.cl_id, 1).error);
}

// Separates a file's size from the need for an upload: an empty file has nothing to send, and a
// deletion needs nothing sent even when its size is above zero.
TEST_F(Server_Shelve, EmptyAndDeletedChangesGetNoTransfer) {
    Client &a = client(admin_id);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("gone.txt", bytes_of("soon gone"))}).error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, 1, 1).error);
    a.connection->full_cl_id.cl_id = 1;
    // A deletion names the size the file had; it stores nothing all the same.
    Content_File gone = content_file("gone.txt", bytes_of("soon gone"), Change::DEL);
    Content_Client::Shelved shelved =
        a->shelve(1, 1, 0, {content_file("empty.txt", {}), gone, content_file("full.txt", bytes_of("full"))});
    ASSERT_EQ(Error::NONE, shelved.error);
    // Of the three changes only full.txt needs its bytes. The same holds for the manifest below,
    // which lists one entry although the revision has three changes.
    ASSERT_EQ(1u, shelved.transfers.size());
    EXPECT_EQ(a->ids["full.txt"], shelved.transfers[0].asset_id);
    EXPECT_EQ(1u, stored_manifest(2, 1).entries.size());
    // A revision of a deletion alone has no manifest, and reads back whole.
    Content_Client::Shelved deletion = a->shelve(1, 1, 0, {gone});
    ASSERT_EQ(Error::NONE, deletion.error);
    EXPECT_TRUE(deletion.transfers.empty());
    EXPECT_FALSE(file_exists(revision_path(deletion.cl_id, 1, "manifest")));
    Kez_Server_Integrity_Check check;
    check.buffer.assign(KEZ_INTEGRITY_CHECK_BUFFER_SIZE, 0);
    check.decompressor = kez_decompressor_alloc(64, 4);
    check.current_shelf_id = {deletion.cl_id, 1};
    EXPECT_EQ(Kez_Changelist_Integrity::PASSED,
              kez_project_check_integrity(project(), check, *a.connection).integrity);
}

// A revert returns an asset to its committed state, and new.txt exists only in the shelf. Unlike a
// failed upload, this refusal does not end the shelve: it stays open until the client aborts it.
TEST_F(Server_Shelve, RevertOfAnAssetNeverCommittedIsRefusedAndTheShelveGoesOn) {
    Client &a = client(admin_id);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("new.txt", bytes_of("new"))}).error);
    Content_Client::Shelve_Options options;
    options.reverts = {1};
    Content_Client::Shelved shelved = a->shelve(1, 1, 1, {}, options);
    EXPECT_EQ(Error::INVALID_ASSET_ID, shelved.error);
    EXPECT_EQ(Type::SHELVE_REVERTS, shelved.failed_at);
    // The shelve is still there and usable.
    ASSERT_EQ(1u, a.connection->shelves_in_progress.size());
    // The state still is the one for reverts, so the refused request did not move the shelve on to
    // its next step.
    EXPECT_EQ(Kez_Changelist_Shelve_State::SENDING_REVERTS, a.connection->shelves_in_progress[0].state);
    EXPECT_EQ(Error::NONE, a->abort_shelve(shelved.shelve_id));
    // An open shelve keeps its changelist busy. Aborting it gives the changelist back, and
    // revision 1 remains the last one.
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(1)->transient_state);
}

// Checks first that an open shelve locks its changelist, then that each bad project, branch or
// changelist id gets its own error and leaves no trace.
TEST_F(Server_Shelve, BeginChecksComeInOrder) {
    Client &a = client(admin_id);
    Client &b = client(admin_id);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("f", bytes_of("f"))}).error);
    Content_Client::Shelve_Options open;
    // Without SHELVE_END the shelve stays open on the first connection, which is the state the
    // next two requests must run into.
    open.end = false;
    Content_Client::Shelved first = a->shelve(1, 1, 1, {}, open);
    ASSERT_EQ(Error::NONE, first.error);
    // The lock belongs to the changelist and not to the user or the connection: a second
    // connection of the same user cannot shelve it, and the connection that holds the shelve
    // cannot commit it either.
    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, b->shelve(1, 1, 1, {}).error);
    EXPECT_EQ(Error::CHANGELIST_BEING_SHELVED, a->commit(1, 1, 1, 1).error);
    EXPECT_EQ(Error::NONE, a->abort_shelve(first.shelve_id));

    struct Case {
        uint32_t project_id, branch_id, cl_id;
        Error expected;
    };
    // The copy is taken before branch 2 is marked deleted and brings its own branch 1, so the case
    // {2, 1, 0} fails on the project's state and on nothing else. The project is fetched again
    // afterwards, because a growing vector may move its elements.
    server().project_db.projects.push_back(project());  // a second project, made inactive below
    server().project_db.projects.back().data.id = 2;
    server().project_db.projects.back().data.state = Kez_Project_State::INACTIVE;
    branch(2).data.state = Kez_Branch_State::DELETED;
    // Each row breaks one id and keeps the others valid, so the expected error names the check
    // that refused it. In six of the seven rows the changelist id is 0, which would have created a
    // changelist had the request passed.
    const Case cases[] = {{0, 1, 0, Error::PROJECT_UNKNOWN_ID},     {9, 1, 0, Error::PROJECT_UNKNOWN_ID},
                          {2, 1, 0, Error::PROJECT_INACTIVE},       {1, 0, 0, Error::BRANCH_UNKNOWN_ID},
                          {1, 7, 0, Error::BRANCH_UNKNOWN_ID},      {1, 2, 0, Error::BRANCH_DELETED},
                          {1, 1, 99, Error::CHANGELIST_UNKNOWN_ID}};
    const size_t entries = project().cl_db.cl_entries.size();
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, b->shelve(c.project_id, c.branch_id, c.cl_id, {}).error)
            << c.project_id << " " << c.branch_id << " " << c.cl_id;
    // The number of changelists must not have grown: the checks have to come before a new entry is
    // added, or refused requests would leave empty changelists behind.
    EXPECT_EQ(entries, project().cl_db.cl_entries.size());
    EXPECT_TRUE(b.connection->shelves_in_progress.empty());
}

// Sets a small chunk limit and follows where four files land. Random content is used for the large
// ones because it does not shrink, so the stored sizes can be foreseen.
TEST_F(Server_Shelve, ContentThatWouldPassTheChunkLimitStartsTheNextChunk) {
    server().max_chunk_size = 10'000;
    Client &a = client(admin_id);
    // 7,000 random bytes store as a little more; 4,000 more would pass the limit.
    const std::vector<Content_File> files = {content_file("big.bin", content_random(20'000, 7)),
                                             content_file("one.bin", content_random(7'000, 8)),
                                             content_file("two.bin", content_random(4'000, 9)),
                                             content_file("tiny.txt", bytes_of("tiny"))};
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, files).error);
    const Kez_Changelist_Manifest manifest = stored_manifest(1, 1);
    ASSERT_EQ(4u, manifest.entries.size());
    // The oversized first entry stays in the empty chunk 0; each later one starts a chunk when it must.
    EXPECT_EQ(0, manifest.entries[0].chunk);
    // Chunk 0 already holds some 20,000 bytes, twice the limit, so the second file opens chunk 1.
    // With about 7,000 bytes there, another 4,000 would make 11,000, so the third opens chunk 2.
    // The 4 bytes of the last file fit behind it, at the offset where the third one ends.
    EXPECT_EQ(1, manifest.entries[1].chunk);
    EXPECT_EQ(0, manifest.entries[1].offset);
    EXPECT_EQ(2, manifest.entries[2].chunk);
    EXPECT_EQ(0, manifest.entries[2].offset);
    EXPECT_EQ(2, manifest.entries[3].chunk);
    EXPECT_EQ(manifest.entries[2].size, manifest.entries[3].offset);
    // There are no folders, so the asset ids follow the order of the files and index i belongs to
    // asset i + 1.
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(files[i].bytes, stored_content(1, 1, static_cast<uint32_t>(i + 1)));

    // Carried content follows the same rule by its stored size.
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 1, files).error);
    const Kez_Changelist_Manifest copied = stored_manifest(1, 2);
    ASSERT_EQ(4u, copied.entries.size());
    // The copy made for revision 2 is split into the same three chunks. Copying everything into
    // one chunk would pass the content checks below but break the limit.
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), chunk_files(1, 2));
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(files[i].bytes, stored_content(1, 2, static_cast<uint32_t>(i + 1)));
    expect_storage_matches_walk();
}

// The limit is tested against the sizes announced in SHELVE, before any content is sent, so a
// client learns of it without uploading anything.
TEST_F(Server_Shelve, StorageLimitAndItsFigures) {
    Client &a = client(admin_id);
    const int64_t used = kez_storage_stats_get_total_bytes(server().stats.storage_stats);
    // Room is left for 1,000 more bytes, and the file of 2,000 random bytes cannot be squeezed
    // below that.
    server().config.storage_limit_bytes = used + 1'000;
    Content_Client::Shelved refused = a->shelve(1, 1, 0, {content_file("f.bin", content_random(2'000, 1))});
    EXPECT_EQ(Error::STORAGE_LIMIT_REACHED, refused.error);
    EXPECT_EQ(Type::SHELVE, refused.failed_at);
    // Nothing was taken: the shelve has no transfer and the next SHELVE of a smaller file passes.
    ASSERT_EQ(1u, a.connection->shelves_in_progress.size());
    EXPECT_TRUE(a.connection->shelves_in_progress[0].transfers.empty());
    EXPECT_EQ(Error::NONE, a->abort_shelve(refused.shelve_id));
    // A limit of 0 in the configuration does not refuse everything: the same 2,000 bytes pass once
    // the other limit, kept with the statistics, leaves room for 1,000,000.
    server().config.storage_limit_bytes = 0;
    server().stats.storage_limit_bytes = used + 1'000'000;
    // The refused attempt had already created changelist 1 in SHELVE_BEGIN. After the abort it is
    // free again, so the second attempt goes into it instead of a new one.
    EXPECT_EQ(Error::NONE, a->shelve(1, 1, 1, {content_file("f.bin", content_random(2'000, 1))}).error);
}

// Each bad path must be turned down when ids are requested, and no path of the same request may
// receive an id. The second half proves that the limits themselves are still allowed.
TEST_F(Server_Shelve, PathsThatCouldLeaveAWorkspaceAreRefusedBeforeAnyIdIsGiven) {
    Client &a = client(admin_id);
    // Covers the empty path, absolute paths, empty names, dot and parent names, backslashes,
    // control characters and invalid UTF-8. The bytes c0 af are an overlong form of a slash and ed
    // a0 80 encodes a surrogate. The string with a NUL gets its length of 8 explicitly, as the
    // constructor would otherwise stop at the NUL. The last two are one byte too long: 4,097 for a
    // path and 256 for a name.
    const std::string bad[] = {"",
                               "/etc/passwd",
                               "a//b",
                               "a/b//",
                               "./a",
                               "a/./b",
                               "../up",
                               "a/../../up",
                               "a\\b",
                               std::string("nul\0byte", 8),
                               "tab\there",
                               "del\x7f",
                               "bad\xff utf8",
                               "overlong\xc0\xaf",
                               "surrogate\xed\xa0\x80",
                               std::string(4'097, 'x'),
                               "long/" + std::string(256, 'n') + "/name.txt"};
    for (const std::string &path : bad) {
        Content_Client::Shelve_Options options;
        // The valid path comes first on purpose. If ids were given out while the list is still
        // being checked, it would have one by the time the bad path is met, and last_asset_id
        // would no longer be 0.
        options.new_paths = {"fine/path.txt", path};
        Content_Client::Shelved shelved = a->shelve(1, 1, 0, {}, options);
        EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, shelved.error) << path;
        EXPECT_EQ(Type::SHELVE_RENAMES, shelved.failed_at) << path;
        EXPECT_EQ(0u, project().asset_path_db.last_asset_id) << path;
        ASSERT_EQ(1u, a.connection->shelves_in_progress.size());
        // The shelve keeps waiting for a request for ids, so it must be aborted before the next
        // round, which expects exactly one shelve on the connection.
        EXPECT_EQ(Kez_Changelist_Shelve_State::REQUESTING_ASSET_IDS, a.connection->shelves_in_progress[0].state);
        EXPECT_EQ(Error::NONE, a->abort_shelve(shelved.shelve_id));
    }
    // At the limits: 4,096 bytes in names of 255, a folder's final '/', text in other scripts.
    std::string longest;
    // Sixteen names of 255 bytes, each with its slash, make 16 * 256 = 4,096 bytes, so the path
    // meets the limit of a name and the limit of a path at once.
    for (int i = 0; i < 16; i++) longest += std::string(255, 'y') + "/";
    ASSERT_EQ(4'096u, longest.size());
    Content_Client::Shelve_Options options;
    options.new_paths = {longest, "dir/", "ünïcödé/名前.txt"};
    Content_Client::Shelved accepted = a->shelve(1, 1, 0, {}, options);
    EXPECT_EQ(Error::NONE, accepted.error);
    // Folders on the way take ids too, but only the requested paths are answered. The long path is
    // sixteen nested folders with ids 1 to 16, dir/ gets 17, the folder of the last path takes 18
    // and its file 19.
    EXPECT_EQ((std::vector<uint32_t>{16, 17, 19}), accepted.new_asset_ids);
}

// These values could not come from a well-formed client, so besides the refusal the connection
// itself loses its standing. An honest mistake, such as a bad path, only costs the request.
TEST_F(Server_Shelve, MalformedChangesAreRefusedAndTheConnectionDistrusted) {
    struct Case {
        const char *name;
        // Changes one field of a valid change, so that the refusal can only be due to that field.
        std::function<void(Kez_Asset_Change &)> spoil;
    };
    const Case cases[] = {
        {"negative size", [](Kez_Asset_Change &c) { c.size = -5; }},
        {"type without a name", [](Kez_Asset_Change &c) { c.type = static_cast<Change>(9); }},
        {"merge type without a name", [](Kez_Asset_Change &c) { c.merges = {{1, static_cast<Kez_Merge_Type>(7)}}; }},
    };
    for (const Case &c : cases) {
        // Every case needs a fresh connection, because the one before it ends up untrusted.
        Client &a = client(admin_id);
        Content_Client::Shelve_Options open;
        open.new_paths = {"m.txt"};
        open.end = false;
        Content_Client::Shelved shelved = a->shelve(1, 1, 0, {}, open);
        ASSERT_EQ(Error::NONE, shelved.error) << c.name;
        Kez_Command_Request request = Content_Client::make(Type::SHELVE);
        request.data.shelve.shelve_id = shelved.shelve_id;
        Kez_Asset_Change change = a->change_of(content_file("m.txt", bytes_of("m")));
        c.spoil(change);
        request.data.shelve.changes = {change};
        EXPECT_EQ(Error::SHELVE_CANNOT_UPDATE, a->call(std::move(request)).error) << c.name;
        EXPECT_EQ(Kez_Connection_State::UNTRUSTED, a.connection->state) << c.name;
        // The shelve still exists but none of the change was taken over: a bad change must be
        // found before transfers are set up for it.
        EXPECT_TRUE(a.connection->shelves_in_progress[0].transfers.empty()) << c.name;
    }
}

// A revision records one merge for each source changelist, although several of its files may name
// the same source with different types.
TEST_F(Server_Shelve, MergesKeepTheStrongerType) {
    Client &a = client(admin_id);
    Content_File one = content_file("one", bytes_of("1"));
    one.merges = {{5, Kez_Merge_Type::CHERRY_PICK}, {6, Kez_Merge_Type::CHERRY_PICK}};
    Content_File two = content_file("two", bytes_of("2"));
    // Source 5 is named three times: as a cherry-pick, then in full, then as a cherry-pick again.
    // With the stronger type in the middle, neither keeping the first nor keeping the last would
    // give the right result.
    two.merges = {{5, Kez_Merge_Type::FULL}};
    Content_File three = content_file("three", bytes_of("3"));
    three.merges = {{5, Kez_Merge_Type::CHERRY_PICK}};
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {one, two, three}).error);
    std::vector<Kez_Merge> merges = kez_project_get_cl_revision(project(), *cl(1), 1)->merges;
    // Sorted by source so that the comparison does not depend on the order in which the revision
    // keeps its merges.
    std::sort(merges.begin(), merges.end(), [](const Kez_Merge &x, const Kez_Merge &y) { return x.cl_id < y.cl_id; });
    EXPECT_EQ((std::vector<Kez_Merge>{{5, Kez_Merge_Type::FULL}, {6, Kez_Merge_Type::CHERRY_PICK}}), merges);
}

// When the client announces a commit right after the shelve, the hooks must not be asked for here
// as well. The missing log line shows it, as the same line does appear for a plain shelve in the
// first test.
TEST_F(Server_Shelve, HooksAreLeftToTheCommitThatFollows) {
    Client &a = client(admin_id);
    Content_Client::Shelve_Options then_commit;
    then_commit.will_try_commit = true;
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("h", bytes_of("h"))}, then_commit).error);
    EXPECT_FALSE(capture().has(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring"));
}

// ---- uploads --------------------------------------------------------------------------------------------------------

class Server_Upload : public Server_Content_Test {
protected:
    // A shelve of the given files, opened and answered up to its transfers, nothing uploaded yet.
    Content_Client::Shelved open_shelve(Client &who, const std::vector<Content_File> &files) {
        Content_Client::Shelved shelved;
        Content_Client::Shelve_Options options;
        options.end = false;
        std::vector<Content_File> named = files;
        // Shelve without uploads: every file sent as a change, none uploaded yet (the sizes make the transfers).
        Kez_Command_Request begin = Content_Client::make(Type::SHELVE_BEGIN);
        // The client chooses the shelve's id by counting up its own number, so ids are distinct
        // within one client but may repeat between clients. The changelist id of 0 makes every
        // call start a new changelist.
        begin.data.shelve_begin = {++who->last_shelve_id, 1, 1, 0, 0, false, "c", static_cast<int64_t>(files.size()),
                                   static_cast<int64_t>(files.size()), 0};
        shelved.shelve_id = who->last_shelve_id;
        Kez_Command_Response begun = who->call(std::move(begin));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one. The helper therefore goes on after a failure, and
        // callers check the number of transfers before they index them.
        EXPECT_EQ(Error::NONE, begun.error);
        shelved.cl_id = begun.data.shelve_begin.cl_id;
        Kez_Command_Request renames = Content_Client::make(Type::SHELVE_RENAMES);
        renames.data.shelve_renames.shelve_id = shelved.shelve_id;
        for (const Content_File &f : files) renames.data.shelve_renames.new_asset_paths.push_back(f.path);
        Kez_Command_Response named_ids = who->call(std::move(renames));
        // The answer lists one id for each path in the order sent, so the index pairs them. The
        // ids are kept by path because later checks look up stored content that way.
        for (size_t i = 0; i < files.size(); i++) who->ids[files[i].path] = named_ids.data.shelve_renames.new_asset_ids[i];
        Kez_Command_Request shelve = Content_Client::make(Type::SHELVE);
        shelve.data.shelve.shelve_id = shelved.shelve_id;
        for (const Content_File &f : files) shelve.data.shelve.changes.push_back(who->change_of(f));
        Kez_Command_Response answered = who->call(std::move(shelve));
        EXPECT_EQ(Error::NONE, answered.error);
        shelved.transfers = answered.data.shelve.required_transfers;
        return shelved;
    }
    // Sends exactly one request and checks nothing, so that pieces and bytes that do not agree can
    // be sent as they are. The bytes of all pieces lie one after another, and each piece says how
    // many belong to its transfer.
    Kez_Command_Response upload(Client &who, uint64_t shelve_id, std::vector<Kez_Transfer_Info> pieces,
                                std::vector<uint8_t> bytes) {
        Kez_Command_Request request = Content_Client::make(Type::UPLOAD_ASSET);
        request.data.upload_asset = {shelve_id, std::move(pieces), std::move(bytes)};
        return who->call(std::move(request));
    }
    // What a failed upload leaves: no shelve, no chunk file of the revision, the changelist IDLE and shelvable, and
    // the storage figures right.
    void expect_aborted(Client &who, uint64_t shelve_id, uint32_t cl_id) {
        EXPECT_TRUE(who.connection->shelves_in_progress.empty());
        EXPECT_TRUE(chunk_files(cl_id, 1).empty());
        EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(cl_id)->transient_state);
        EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, tprint("[conn:%] Shelve with id % aborted",
                                                               who.connection->id, shelve_id)))
            << capture().text();
        // A second abort must find nothing. Were the shelve still registered, this request would
        // succeed and hide the leftover.
        EXPECT_EQ(Error::SHELVE_NOT_FOUND, who->abort_shelve(shelve_id));
        expect_storage_matches_walk();
    }
};

TEST_F(Server_Upload, PiecesSpanRequestsAndRequestsSpanAssets) {
    Client &a = client(admin_id);
    const std::vector<uint8_t> large = content_mixed(300'000, 11, 50'000);
    const std::vector<uint8_t> small1 = content_text(1'000, 12), small2 = content_text(2'000, 13);
    Content_Client::Shelved shelved = open_shelve(
        a, {content_file("small1", small1), content_file("large", large), content_file("small2", small2)});
    ASSERT_EQ(3u, shelved.transfers.size());
    // One request ends small1 and begins large; large then spans several requests and ends with small2.
    std::vector<std::pair<int64_t, std::span<const uint8_t>>> transfers = {
        {shelved.transfers[0].transfer_id, small1},
        {shelved.transfers[1].transfer_id, large},
        {shelved.transfers[2].transfer_id, small2}};
    // The callback reports the number of requests sent so far, so the last value stays. The
    // 303,000 bytes of the three files take five requests.
    int64_t requests = 0;
    ASSERT_EQ(Error::NONE, a->upload(shelved.shelve_id, transfers, [&](int64_t n) { requests = n; }).error);
    EXPECT_EQ(5, requests);
    const Kez_Changelist_Shelve &shelve = a.connection->shelves_in_progress[0];
    // index_ack counts the transfers that are complete. All three have their manifest entry at
    // this point, before SHELVE_END is sent.
    EXPECT_EQ(3, shelve.index_ack);
    ASSERT_EQ(3u, shelve.manifest.entries.size());
    Kez_Command_Request end = Content_Client::make(Type::SHELVE_END);
    end.data.shelve_end.shelve_id = shelved.shelve_id;
    ASSERT_EQ(Error::NONE, a->call(std::move(end)).error);
    EXPECT_EQ(small1, stored_content(1, 1, 1));
    EXPECT_EQ(large, stored_content(1, 1, 2));
    EXPECT_EQ(small2, stored_content(1, 1, 3));
    expect_storage_matches_walk();
}

// Pieces compressed by the worker pool as they arrive are stored exactly as the tick stores them: an asset that spans
// requests, requests that end one asset and begin the next; a wrong checksum found that way still aborts the shelve.
TEST_F(Server_Upload, WorkersStoreTheSameBytesAsTheTick) {
    const std::vector<uint8_t> large = content_mixed(300'000, 21, 50'000);
    const std::vector<uint8_t> small1 = content_text(1'000, 22), small2 = content_text(2'000, 23);
    std::vector<std::string> chunks;
    for (const bool with_workers : {false, true}) {
        if (with_workers) server().workers = kez_server_workers_start(2);
        Client &a = client(admin_id);
        Content_Client::Shelved shelved = open_shelve(
            a, {content_file("small1", small1), content_file("large", large), content_file("small2", small2)});
        ASSERT_EQ(3u, shelved.transfers.size());
        const int64_t t1 = shelved.transfers[0].transfer_id, t2 = shelved.transfers[1].transfer_id,
                      t3 = shelved.transfers[2].transfer_id;
        const auto join = [](std::initializer_list<std::span<const uint8_t>> parts) {
            std::vector<uint8_t> all;
            for (std::span<const uint8_t> part : parts) all.insert(all.end(), part.begin(), part.end());
            return all;
        };
        const std::span<const uint8_t> whole(large);
        // The cuts are chosen to cross file borders: the first request ends small1 and begins
        // large, the second lies wholly inside large, and the third ends large and holds small2.
        // The parts of large add up to 100,000 + 150,000 + 50,000 = 300,000.
        const std::pair<std::vector<Kez_Transfer_Info>, std::vector<uint8_t>> requests[] = {
            {{{t1, 1'000}, {t2, 100'000}}, join({small1, whole.subspan(0, 100'000)})},
            {{{t2, 150'000}}, join({whole.subspan(100'000, 150'000)})},
            {{{t2, 50'000}, {t3, 2'000}}, join({whole.subspan(250'000), small2})},
        };
        for (const auto &[pieces, bytes] : requests) {
            Kez_Command_Request request = Content_Client::make(Type::UPLOAD_ASSET);
            request.data.upload_asset = {shelved.shelve_id, pieces, bytes};
            // The fixture's helper supplies a valid id, token and time, which are copied onto the
            // upload. It is called through this because the local variable of the same name hides
            // it.
            Kez_Command_Request made = this->request(a.connection, Type::UPLOAD_ASSET);
            request.id = made.id;
            request.auth_token = made.auth_token;
            request.time_created = made.time_created;
            // The request is queued and handled by hand instead of with call, which returns only
            // with the answer and would hide the moment in which the work is out on a worker.
            a.connection->requests.push(std::move(request));
            // Handed to a worker: nothing is answered until its result is in.
            kez_server_handle_request(&server(), a.connection);
            EXPECT_EQ(with_workers, sent(a.connection).empty());
            EXPECT_EQ(with_workers ? 1 : 0, a.connection->worker_tasks_pending);
            if (with_workers) {
                // Lets the server go on until the result has been taken in. Only then may the
                // answer go out, and it must be a single one.
                std::vector<Kez_Network_Message> answer = pass(a.connection);
                ASSERT_EQ(1u, answer.size());
                EXPECT_EQ(Error::NONE, answer[0].response.error);
            }
        }
        ASSERT_EQ(3, a.connection->shelves_in_progress[0].index_ack);
        Kez_Command_Request end = Content_Client::make(Type::SHELVE_END);
        end.data.shelve_end.shelve_id = shelved.shelve_id;
        ASSERT_EQ(Error::NONE, a->call(std::move(end)).error);
        EXPECT_EQ(small1, stored_content(shelved.cl_id, 1, a->ids.at("small1")));
        EXPECT_EQ(large, stored_content(shelved.cl_id, 1, a->ids.at("large")));
        EXPECT_EQ(small2, stored_content(shelved.cl_id, 1, a->ids.at("small2")));
        chunks.push_back(read_file(chunk_path(shelved.cl_id, 1, 0)));
    }
    ASSERT_EQ(2u, chunks.size());
    EXPECT_FALSE(chunks[0].empty());
    EXPECT_EQ(chunks[0], chunks[1]);
    expect_storage_matches_walk();

    // The pool is still running, so this checksum is found wrong through the workers as well. The
    // shelve must end the same way as without them.
    Client &b = client(admin_id);
    Content_File bad = content_file("bad", content_random(5'000, 24));
    bad.checksum_override = 0x1234;
    Content_Client::Shelved failed = b->shelve(1, 1, 0, {bad});
    EXPECT_EQ(Error::TRANSFER_FAILED_CHECKSUM, failed.error);
    expect_aborted(b, failed.shelve_id, failed.cl_id);
}

// Several requests of one upload in flight on the worker pool at once (at most four): each is answered in its turn, the
// SHELVE_END behind them last, and the chunk file and manifest are the tick's alone byte for byte; a wrong checksum
// ends the shelve whatever is still out, and so does the end of the connection, leaving nothing stored.
TEST_F(Server_Upload, RequestsInFlightAreStoredAndAnsweredInOrder) {
    const std::vector<uint8_t> large = content_mixed(300'000, 31, 50'000);
    const std::vector<uint8_t> small1 = content_text(1'000, 32), small2 = content_text(2'000, 33),
                               small3 = content_random(40'000, 34);
    const std::span<const uint8_t> whole(large), third(small3);
    const auto join = [](std::initializer_list<std::span<const uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (std::span<const uint8_t> part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The dispatch rule of the server's turn for one connection.
    const auto turn = [&](Kez_Connection *connection) {
        if (connection->requests.count > 0 &&
            (connection->worker_tasks_pending == 0 || kez_server_upload_answer_is_ready(connection)))
            kez_server_handle_request(&server(), connection);
        if (connection->worker_tasks_pending > 0) kez_server_dispatch_ahead(&server(), connection);
    };
    // Waits on the pool's wake handle for up to 30 rounds of one second, since poll returns 0 on a
    // timeout. After that it carries on regardless, so a lost result ends in a failed check and
    // not in a test that hangs.
    const auto await_result = [&] {
        pollfd wake{kez_server_workers_wake_handle(*server().workers), POLLIN, 0};
        for (int tries = 0; tries < 30 && ::poll(&wake, 1, 1000) == 0; tries++) {}
        kez_server_apply_worker_results(&server());
    };
    struct Case {
        const char *name;
        const char *bad;  // the file sent with a wrong checksum, or null
        bool disconnect;  // the connection ends after the first answer
        // One answer for each of the six uploads and the closing SHELVE_END, in the order sent.
        // The case that disconnects stops after its first answer.
        std::vector<Error> answers;
    };
    const Error NONE = Error::NONE, GONE = Error::SHELVE_NOT_FOUND;
    // The position of the failure follows from where the bad file ends. The last piece of large is
    // in the fourth request, so three answers are good, the fourth reports the checksum and the
    // other three find no shelve. small1 ends in the first request, so all six behind it find
    // none.
    const Case cases[] = {
        {"every piece in flight stored", nullptr, false, {NONE, NONE, NONE, NONE, NONE, NONE, NONE}},
        {"wrong checksum behind requests out", "large", false,
         {NONE, NONE, NONE, Error::TRANSFER_FAILED_CHECKSUM, GONE, GONE, GONE}},
        {"wrong checksum at the first request", "small1", false,
         {Error::TRANSFER_FAILED_CHECKSUM, GONE, GONE, GONE, GONE, GONE, GONE}},
        {"connection ends with requests out", nullptr, true, {NONE}},
    };
    std::string tick_chunk;
    std::vector<Kez_Changelist_Manifest_Entry> tick_manifest;
    for (const bool with_workers : {false, true}) {
        if (with_workers) server().workers = kez_server_workers_start(2);
        for (const Case &c : cases) {
            // The round without workers only supplies the reference chunk and manifest. With
            // nothing in flight, the failing cases would not test what they are for.
            if (!with_workers && (c.bad || c.disconnect)) continue;
            SCOPED_TRACE(tprint("%, workers: %", c.name, with_workers));
            Client &a = client(admin_id);
            std::vector<Content_File> files = {content_file("small1", small1), content_file("large", large),
                                               content_file("small2", small2), content_file("small3", small3)};
            for (Content_File &file : files)
                if (c.bad && file.path == c.bad) file.checksum_override = 0x1234;
            Content_Client::Shelved shelved = open_shelve(a, files);
            ASSERT_EQ(4u, shelved.transfers.size());
            const int64_t t1 = shelved.transfers[0].transfer_id, t2 = shelved.transfers[1].transfer_id,
                          t3 = shelved.transfers[2].transfer_id, t4 = shelved.transfers[3].transfer_id;
            // large is spread over four requests as 60,000 + 90,000 + 100,000 + 50,000, and small3
            // over the last three as 10,000 + 20,000 + 10,000. The fourth request ends one file,
            // holds another whole and begins a third.
            const std::pair<std::vector<Kez_Transfer_Info>, std::vector<uint8_t>> uploads[] = {
                {{{t1, 1'000}, {t2, 60'000}}, join({small1, whole.subspan(0, 60'000)})},
                {{{t2, 90'000}}, join({whole.subspan(60'000, 90'000)})},
                {{{t2, 100'000}}, join({whole.subspan(150'000, 100'000)})},
                {{{t2, 50'000}, {t3, 2'000}, {t4, 10'000}}, join({whole.subspan(250'000), small2, third.subspan(0, 10'000)})},
                {{{t4, 20'000}}, join({third.subspan(10'000, 20'000)})},
                {{{t4, 10'000}}, join({third.subspan(30'000)})},
            };
            std::vector<uint64_t> ids;
            for (const auto &[pieces, bytes] : uploads) {
                Kez_Command_Request request = this->request(a.connection, Type::UPLOAD_ASSET);
                request.data.upload_asset = {shelved.shelve_id, pieces, bytes};
                ids.push_back(request.id);
                // Everything is queued before the first turn, so the server has the whole upload
                // in front of it and can work ahead as far as it is allowed to.
                a.connection->requests.push(std::move(request));
            }
            Kez_Command_Request end = this->request(a.connection, Type::SHELVE_END);
            end.data.shelve_end.shelve_id = shelved.shelve_id;
            ids.push_back(end.id);
            a.connection->requests.push(std::move(end));
            turn(a.connection);
            // Six uploads are waiting but only four may be out at once. Without workers the first
            // request is dealt with inside the turn and nothing stays pending.
            EXPECT_EQ(with_workers ? 4 : 0, a.connection->worker_tasks_pending);
            std::vector<Kez_Command_Response> answers;
            // The cap on turns keeps a request that is never answered from looping forever. The
            // count of answers below then fails.
            for (int turns = 0; turns < 1'000 && a.connection->requests.count > 0; turns++) {
                for (Kez_Network_Message &message : sent(a.connection))
                    if (message.type == Kez_Network_Message_Type::RESPONSE) answers.push_back(std::move(message.response));
                if (c.disconnect && !answers.empty()) break;
                if (a.connection->worker_tasks_pending > 0) await_result();
                turn(a.connection);
            }
            // The loop ends as soon as the queue is empty, which happens right after a turn, so
            // the answers of that last turn still have to be collected.
            for (Kez_Network_Message &message : sent(a.connection))
                if (message.type == Kez_Network_Message_Type::RESPONSE) answers.push_back(std::move(message.response));
            ASSERT_EQ(c.answers.size(), answers.size());
            for (size_t i = 0; i < answers.size(); i++) {
                // Matching the ids by position proves the order: a result that came back early
                // must not be answered before the requests in front of it.
                EXPECT_EQ(ids[i], answers[i].request_id) << i;
                EXPECT_EQ(c.answers[i], answers[i].error) << i;
            }
            if (c.disconnect) {
                // Uploads are still unanswered; their compression may be out on the workers or already back.
                ASSERT_GT(a.connection->requests.count, 0);
                // Noted now because the connection must not be looked at once it has been
                // destroyed.
                const bool results_coming = a.connection->worker_tasks_pending > 0;
                // The first request has already been stored, so there really is a chunk file for
                // the end of the connection to remove.
                ASSERT_FALSE(chunk_files(shelved.cl_id, 1).empty());
                std::vector<std::unique_ptr<Kez_Connection>> &connections = server().client_connections;
                auto at = std::find_if(connections.begin(), connections.end(),
                                       [&](auto &open) { return open.get() == a.connection; });
                // Ownership is taken out of the list before the entry is erased, so the connection
                // outlives its place in the list and can be handed over for an orderly end.
                std::unique_ptr<Kez_Connection> closing = std::move(*at);
                connections.erase(at);
                kez_server_destroy_client_connection(&server(), closing);
                // The results still coming find no connection to go to.
                if (results_coming) await_result();
                // The pool is replaced before the checks, so they are made without the workers
                // that served the closed connection.
                kez_server_workers_stop(server().workers);
                server().workers = kez_server_workers_start(2);
                EXPECT_TRUE(chunk_files(shelved.cl_id, 1).empty());
                EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(shelved.cl_id)->transient_state);
                expect_storage_matches_walk();
                continue;
            }
            if (c.bad) {
                // The answers behind the failure must not leave their tasks counted as pending,
                // even though their shelve was already gone when they came up.
                EXPECT_EQ(0, a.connection->worker_tasks_pending);
                expect_aborted(a, shelved.shelve_id, shelved.cl_id);
                continue;
            }
            for (const Content_File &file : files)
                EXPECT_EQ(file.bytes, stored_content(shelved.cl_id, 1, a->ids.at(file.path))) << file.path;
            const std::string chunk = read_file(chunk_path(shelved.cl_id, 1, 0));
            const std::vector<Kez_Changelist_Manifest_Entry> manifest = stored_manifest(shelved.cl_id, 1).entries;
            // The first round only records its result. It is compared once the worker round
            // reaches the same case.
            if (!with_workers) {
                tick_chunk = chunk;
                tick_manifest = manifest;
                continue;
            }
            EXPECT_FALSE(tick_chunk.empty());
            EXPECT_EQ(tick_chunk, chunk);
            ASSERT_EQ(tick_manifest.size(), manifest.size());
            // Equal chunk bytes are not enough: the manifest must also cut them at the same
            // places, or a file would be read back from the wrong offset.
            for (size_t i = 0; i < manifest.size(); i++) {
                EXPECT_EQ(tick_manifest[i].chunk, manifest[i].chunk) << i;
                EXPECT_EQ(tick_manifest[i].offset, manifest[i].offset) << i;
                EXPECT_EQ(tick_manifest[i].size, manifest[i].size) << i;
            }
            expect_storage_matches_walk();
        }
    }
}

// The failure comes with the second file, after the first has been stored completely. The whole
// revision has to go, including the good file.
TEST_F(Server_Upload, WrongChecksumRemovesTheRevisionsContent) {
    Client &a = client(admin_id);
    Content_File good = content_file("good", content_random(80'000, 1));
    Content_File bad = content_file("bad", content_random(5'000, 2));
    bad.checksum_override = 0x1234;
    Content_Client::Shelved shelved = a->shelve(1, 1, 0, {good, bad});
    EXPECT_EQ(Error::TRANSFER_FAILED_CHECKSUM, shelved.error);
    EXPECT_EQ(shelved.transfers[1].transfer_id, shelved.failed_transfer_id);
    // The log prints the checksum in decimal: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Checksum for [asset:2] failed. Expected 4660 but computed %",
                                     a.connection->id, kez_content_checksum(bad.bytes))))
        << capture().text();
    expect_aborted(a, shelved.shelve_id, 1);
    // The changelist can be shelved again.
    EXPECT_EQ(Error::NONE, a->shelve(1, 1, 1, {good, content_file("bad", bad.bytes)}).error);
}

// Pieces must follow the order of the transfers, fill each one exactly and match the bytes sent.
// Every case breaks one of these rules in a single request and names the transfer that is blamed.
TEST_F(Server_Upload, PiecesThatBreakTheSeriesAbortTheShelve) {
    struct Case {
        const char *name;
        // Pieces and bytes for transfers of 10 and 20 bytes with ids t1, t2.
        std::function<std::pair<std::vector<Kez_Transfer_Info>, std::vector<uint8_t>>(int64_t, int64_t)> make;
        Error error;
        int which;  // the failing piece's transfer: 1 or 2 (0: none)
        // Set where the request contradicts itself, by claiming more bytes than it carries or a
        // negative size. A wrong order or a wrong total merely ends the shelve.
        bool untrusted;
    };
    const std::vector<uint8_t> ten(10, 'a'), twenty(20, 'b');
    const auto bytes = [](size_t n) { return std::vector<uint8_t>(n, 'a'); };
    // The blame falls on the transfer that is wrong, not always on the piece at hand: when t1 has
    // 4 of its 10 bytes and a piece for t2 follows, t1 is reported as too small. A piece of 11
    // bytes for t1 is too big by one. Claiming 10 with 6 sent would fit the transfer, but not the
    // request.
    const Case cases[] = {
        {"wrong transfer id", [&](int64_t, int64_t t2) { return std::pair{std::vector<Kez_Transfer_Info>{{t2, 10}}, bytes(10)}; },
         Error::TRANSFER_UNEXPECTED_ID, 2, false},
        {"too many bytes", [&](int64_t t1, int64_t) { return std::pair{std::vector<Kez_Transfer_Info>{{t1, 11}}, bytes(11)}; },
         Error::TRANSFER_FAILED_SIZE_TOO_BIG, 1, false},
        {"a piece of 0 then another",
         [&](int64_t t1, int64_t t2) { return std::pair{std::vector<Kez_Transfer_Info>{{t1, 0}, {t2, 5}}, bytes(5)}; },
         Error::TRANSFER_FAILED_SIZE_TOO_SMALL, 1, false},
        {"unfinished then another",
         [&](int64_t t1, int64_t t2) { return std::pair{std::vector<Kez_Transfer_Info>{{t1, 4}, {t2, 5}}, bytes(9)}; },
         Error::TRANSFER_FAILED_SIZE_TOO_SMALL, 1, false},
        {"more bytes claimed than sent",
         [&](int64_t t1, int64_t) { return std::pair{std::vector<Kez_Transfer_Info>{{t1, 10}}, bytes(6)}; },
         Error::TRANSFER_FAILED_SIZE_TOO_BIG, 1, true},
        {"a negative size",
         [&](int64_t t1, int64_t) { return std::pair{std::vector<Kez_Transfer_Info>{{t1, -4}}, bytes(6)}; },
         Error::TRANSFER_FAILED_SIZE_TOO_BIG, 1, true},
        {"a piece after every transfer finished",
         [&](int64_t t1, int64_t t2) {
             std::vector<uint8_t> all = bytes(31);
             return std::pair{std::vector<Kez_Transfer_Info>{{t1, 10}, {t2, 20}, {t2, 1}}, all};
         },
         Error::TRANSFER_UNEXPECTED_ID, 2, false},
    };
    for (const Case &c : cases) {
        Client &a = client(admin_id);
        Content_Client::Shelved shelved =
            open_shelve(a, {content_file(tprint("%-ten", c.name), ten), content_file(tprint("%-twenty", c.name), twenty)});
        ASSERT_EQ(2u, shelved.transfers.size()) << c.name;
        const int64_t t1 = shelved.transfers[0].transfer_id, t2 = shelved.transfers[1].transfer_id;
        auto [pieces, sent] = c.make(t1, t2);
        // Only in this case do both transfers complete and have their checksums compared. The
        // bytes must therefore be right, ten for the first and the next twenty for the second, or
        // a checksum error would come before the one expected. The 31st byte is the surplus.
        if (std::string(c.name) == "a piece after every transfer finished") {
            std::copy(ten.begin(), ten.end(), sent.begin());
            std::copy(twenty.begin(), twenty.end(), sent.begin() + 10);
        }
        Kez_Command_Response answer = upload(a, shelved.shelve_id, pieces, sent);
        EXPECT_EQ(c.error, answer.error) << c.name;
        EXPECT_EQ(c.which == 1 ? t1 : t2, answer.data.upload_asset.failed_transfer_id) << c.name;
        EXPECT_EQ(c.untrusted, a.connection->state == Kez_Connection_State::UNTRUSTED) << c.name;
        // The connection is restored first, because the check below sends an abort over it and
        // expects the answer that the shelve is unknown.
        a.connection->state = Kez_Connection_State::AUTHENTICATED;
        expect_aborted(a, shelved.shelve_id, shelved.cl_id);
    }
}

// Both connections belong to the same user, so what counts is the connection that opened the
// shelve. The other one gets the same error as for an id that does not exist, and the open shelve
// is not harmed.
TEST_F(Server_Upload, UploadToAShelveOfAnotherConnectionFindsNothing) {
    Client &a = client(admin_id);
    Client &b = client(admin_id);
    Content_Client::Shelved shelved = open_shelve(a, {content_file("f", bytes_of("0123456789"))});
    EXPECT_EQ(Error::SHELVE_NOT_FOUND,
              upload(b, shelved.shelve_id, {{shelved.transfers[0].transfer_id, 10}}, bytes_of("0123456789")).error);
    EXPECT_EQ(1u, a.connection->shelves_in_progress.size());
}

// SHELVE_END is the last point at which missing content can be noticed. It is tested for an upload
// that stopped halfway and for carried content that can no longer be read.
TEST_F(Server_Upload, ShelveEndRefusesUnstoredContent) {
    Client &a = client(admin_id);
    // Unfinished upload.
    Content_Client::Shelved shelved = open_shelve(a, {content_file("f", content_random(1'000, 1))});
    // The request brings 1,000 bytes but its piece names only 500, and only the named ones count.
    // The upload is accepted, since the rest could still follow, and the transfer remains half
    // done.
    ASSERT_EQ(Error::NONE, upload(a, shelved.shelve_id, {{shelved.transfers[0].transfer_id, 500}},
                                  content_random(1'000, 1))
                               .error);
    Kez_Command_Request end = Content_Client::make(Type::SHELVE_END);
    end.data.shelve_end.shelve_id = shelved.shelve_id;
    EXPECT_EQ(Error::TRANSFER_FAILED_SIZE_TOO_SMALL, a->call(std::move(end)).error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] Shelve % of changelist 1 cannot end: 1 of its 1 uploads did not finish",
                                     a.connection->id, shelved.shelve_id)))
        << capture().text();
    expect_aborted(a, shelved.shelve_id, 1);
    // The changelist survives the failure without any revision. The shelve below uses it again and
    // its content becomes revision 1.
    EXPECT_EQ(0u, cl(1)->num_revisions);

    // Carried content that cannot be copied.
    const std::vector<Content_File> files = {content_file("c1", content_random(3'000, 2)),
                                             content_file("c2", content_random(3'000, 3))};
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 1, files).error);
    // Each file takes about 3,000 bytes, so cutting the chunk file to 2,000 damages the first
    // entry and loses the second.
    std::filesystem::resize_file(chunk_path(1, 1, 0), 2'000);
    // The file was cut without the server's knowledge, so the difference is booked by hand. The
    // last entry's offset plus its size is the former length, which gives roughly 2,000 - 6,000, a
    // negative amount. Without it the final comparison of the storage figures would fail.
    kez_server_add_storage_delta(&server(), chunk_path(1, 1, 0), 2'000 - stored_manifest(1, 1).entries[1].offset -
                                                                      stored_manifest(1, 1).entries[1].size);
    Content_Client::Shelved again = a->shelve(1, 1, 1, files);
    EXPECT_EQ(Error::DISK_WRITE_FAIL, again.error);
    // The files are unchanged, so nothing is uploaded and the shelve gets as far as its end, where
    // the failed copy is reported.
    EXPECT_EQ(Type::SHELVE_END, again.failed_at);
    EXPECT_TRUE(a.connection->shelves_in_progress.empty());
    EXPECT_TRUE(chunk_files(1, 2).empty());
    // Revision 1 stays the only one: a failed copy must not leave a second revision that points to
    // content that was never written.
    EXPECT_EQ(1u, cl(1)->num_revisions);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(1)->transient_state);
    expect_storage_matches_walk();
}

// One connection can hold several shelves. When it ends, each must be undone as if aborted,
// starting with the newest.
TEST_F(Server_Upload, ClosingAConnectionAbortsItsShelvesLastBegunFirst) {
    Client &a = client(admin_id);
    Content_Client::Shelved first = open_shelve(a, {content_file("one", content_random(2'000, 1))});
    Content_Client::Shelved second = open_shelve(a, {content_file("two", content_random(2'000, 2))});
    // Only the second shelve receives content, half of its 2,000 bytes, so that a partly written
    // chunk file exists when the connection closes.
    ASSERT_EQ(Error::NONE, upload(a, second.shelve_id, {{second.transfers[0].transfer_id, 1'000}},
                                  content_random(1'000, 2))
                               .error);
    ASSERT_FALSE(chunk_files(second.cl_id, 1).empty());
    // Copied beforehand, because the log lines are searched for after the connection has been
    // destroyed.
    const uint64_t id = a.connection->id;
    std::vector<std::unique_ptr<Kez_Connection>> &connections = server().client_connections;
    auto at = std::find_if(connections.begin(), connections.end(), [&](auto &c) { return c.get() == a.connection; });
    std::unique_ptr<Kez_Connection> closing = std::move(*at);
    connections.erase(at);
    kez_server_destroy_client_connection(&server(), closing);
    const int64_t later = capture().index_of(Kez_Log_Level::ERROR, tprint("[conn:%] Shelve with id % aborted", id,
                                                                          second.shelve_id));
    const int64_t earlier = capture().index_of(Kez_Log_Level::ERROR, tprint("[conn:%] Shelve with id % aborted", id,
                                                                            first.shelve_id));
    // Checking the first position is enough to cover both: if the other line were missing, its
    // index could not be greater than this one.
    ASSERT_GE(later, 0);
    EXPECT_GT(earlier, later);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(first.cl_id)->transient_state);
    EXPECT_EQ(Kez_Changelist_Transient_State::IDLE, cl(second.cl_id)->transient_state);
    EXPECT_TRUE(chunk_files(second.cl_id, 1).empty());
    expect_storage_matches_walk();
}

} // namespace
