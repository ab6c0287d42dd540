// Gets, downloads and integrity checks on a server in the test's own process: the get's states and its lists, the
// pages of a download and their budget, the stored bytes exactly as they lie, the faults that end a download, and
// CHECK_INTEGRITY with its results, limits, owner and end, and the check at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Kez_Server_Workers.h"
#include "server_content_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Get_State = Kez_Changelist_Get_State;

// A get takes three steps, and the helpers mirror them: begin() announces how many transfers will
// come, update() names them in one or more lists, and download() collects the pages.
// make_revision() must run first, because begin() asks for revision {1, 9} unless told otherwise.
class Server_Get : public Server_Content_Test {
protected:
    void SetUp() override {
        Server_Content_Test::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this test
        // the code below would go on with a server that did not start.
        if (HasFatalFailure()) return;
        // Changelist 1 exists; its revision 9 is made up below with stored bytes of chosen sizes.
        Client &a = client(admin_id);
        ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file("seed", bytes_of("seed"))}).error);
    }

    // A revision {1, 9} of assets whose stored bytes are exactly `sizes` (made-up bytes: a get sends them as they
    // are), one after the other in chunk 0; what each asset's stored bytes are.
    std::vector<std::vector<uint8_t>> make_revision(const std::vector<int64_t> &sizes) {
        // The revision's folder has to exist before the chunk file can be written into it.
        std::filesystem::create_directories(revision_path(1, 9, ""));
        Kez_Changelist_Manifest manifest;
        manifest.shelf_id = {1, 9};
        std::vector<std::vector<uint8_t>> stored;
        std::string chunk;
        for (size_t i = 0; i < sizes.size(); i++) {
            stored.push_back(content_random(static_cast<size_t>(sizes[i]), 100 + i));
            // The offset is the chunk's length before this asset is appended. For sizes 150,000,
            // 1,000, 500, 0 and 70,000 the offsets are 0, 150,000, 151,000, 151,500 and 151,500,
            // and the assets get ids 10 to 14.
            manifest.entries.push_back({static_cast<uint32_t>(10 + i), 0, static_cast<int64_t>(chunk.size()), sizes[i],
                                        Kez_Storage_Type::COMPRESSED});
            chunk.append(stored.back().begin(), stored.back().end());
        }
        write_file(chunk_path(1, 9, 0), chunk);
        // The chunk file is on disk before the manifest that points into it is added to the
        // project.
        kez_project_add_manifest(project(), std::move(manifest));
        return stored;
    }
    // Ids run upwards from `first_asset`, matching those make_revision() gives out: assets_of(13,
    // 2) names the fourth and fifth asset.
    static std::vector<Kez_Shelve_Asset> assets_of(uint32_t first_asset, size_t count) {
        std::vector<Kez_Shelve_Asset> assets;
        for (size_t i = 0; i < count; i++) assets.push_back({1, 9, static_cast<uint32_t>(first_asset + i)});
        return assets;
    }
    Kez_Command_Response begin(Client &who, int64_t transfers, Kez_Shelf_Id shelf = {1, 9}) {
        Kez_Command_Request request = Content_Client::make(Type::GET_BEGIN);
        request.data.get_begin = {1, 1, shelf, transfers};
        return who->call(std::move(request));
    }
    // Entry i of `ids` is the transfer id for entry i of `assets`. The lengths are not compared
    // here, which lets a test send lists that do not match.
    Kez_Command_Response update(Client &who, std::vector<int64_t> ids, std::vector<Kez_Shelve_Asset> assets) {
        Kez_Command_Request request = Content_Client::make(Type::GET_UPDATE);
        request.data.get_update = {std::move(ids), std::move(assets)};
        return who->call(std::move(request));
    }
    std::vector<Kez_Command_Response> download(Client &who) {
        return who.wait(who.send(Content_Client::make(Type::DOWNLOAD_ASSETS)));
    }
    // Only content bytes are counted. The 16 bytes that each piece costs in the page budget are
    // not part of these numbers.
    static std::vector<int64_t> page_bytes(const std::vector<Kez_Command_Response> &pages) {
        std::vector<int64_t> sizes;
        for (const Kez_Command_Response &page : pages)
            sizes.push_back(static_cast<int64_t>(page.data.download_assets.bytes.size()));
        return sizes;
    }
};

TEST_F(Server_Get, AStartedGetRegistersItsTransfersAndDownloadsThemInPages) {
    Client &b = client(admin_id);
    const std::vector<std::vector<uint8_t>> stored = make_revision({150'000, 1'000, 500, 0, 70'000});
    // Nothing announced: nothing to update.
    EXPECT_EQ(Error::NONE, begin(b, 0).error);
    // A get of zero transfers is accepted but opens nothing, so the update that follows finds no
    // get in progress.
    EXPECT_EQ(Error::GET_NOT_IN_PROGRESS, update(b, {1}, assets_of(10, 1)).error);
    // Changelist 99 does not exist. The refusal must leave the state at NONE and not a half-open
    // get.
    EXPECT_EQ(Error::CHANGELIST_UNKNOWN_ID, begin(b, 5, {99, 1}).error);
    EXPECT_EQ(Get_State::NONE, b.connection->get_in_progress.state);

    // Five announced, named 3 and 2.
    ASSERT_EQ(Error::NONE, begin(b, 5).error);
    // Three of five transfers are named, so the get keeps waiting for ids. The sizes come straight
    // from the manifest, in the order asked for.
    Kez_Command_Response first = update(b, {1, 2, 3}, assets_of(10, 3));
    EXPECT_EQ((std::vector<int64_t>{150'000, 1'000, 500}), first.data.get_update.transfer_sizes);
    EXPECT_EQ(Get_State::SENDING_ASSET_IDS, b.connection->get_in_progress.state);
    Kez_Command_Response second = update(b, {4, 5}, assets_of(13, 2));
    EXPECT_EQ((std::vector<int64_t>{0, 70'000}), second.data.get_update.transfer_sizes);
    // The state moves on with the fifth id, not with a separate command. An empty asset counts as
    // a transfer like the others.
    EXPECT_EQ(Get_State::DOWNLOADING, b.connection->get_in_progress.state);

    std::vector<Kez_Command_Response> pages = download(b);
    // 150,000 bytes take two full pages and 19,448 bytes of a third, which goes on with the 1,000-byte transfer,
    // the 500-byte one, the empty one as a piece of 0 bytes and the start of the last.
    ASSERT_GE(pages.size(), 4u);
    // A page has room for 65,292 bytes and a piece costs 16 on top of its content, so a page
    // holding one piece carries 65,276.
    EXPECT_EQ(65'276, page_bytes(pages)[0]);
    EXPECT_EQ(65'276, page_bytes(pages)[1]);
    const Kez_Download_Assets_Response &third = pages[2].data.download_assets;
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}), third.transfer_ids);
    ASSERT_EQ(5u, third.transfer_sizes.size());
    EXPECT_EQ(19'448, third.transfer_sizes[0]);
    EXPECT_EQ(1'000, third.transfer_sizes[1]);
    EXPECT_EQ(500, third.transfer_sizes[2]);
    EXPECT_EQ(0, third.transfer_sizes[3]);
    // What is left for the last transfer is 65,292 - 80 - 19,448 - 1,000 - 500 = 44,264 bytes. The
    // other 25,736 of its 70,000 need a further page, hence at least four pages.
    EXPECT_EQ(65'292 - 5 * 16 - 19'448 - 1'000 - 500, third.transfer_sizes[4]);
    for (const Kez_Command_Response &page : pages) {
        const Kez_Download_Assets_Response &d = page.data.download_assets;
        // The budget covers the 16 bytes per piece as well as the content, so many tiny transfers
        // cannot swell a page past it.
        EXPECT_LE(static_cast<int64_t>(16 * d.transfer_ids.size() + d.bytes.size()), 65'292);
    }
    // Every transfer's bytes exactly as stored.
    std::map<int64_t, std::vector<uint8_t>> got;
    for (const Kez_Command_Response &page : pages) {
        const Kez_Download_Assets_Response &d = page.data.download_assets;
        // A page holds its pieces back to back in one buffer, so `at` moves on by each piece's
        // size to find where the next one begins.
        size_t at = 0;
        for (size_t i = 0; i < d.transfer_ids.size(); i++) {
            // Appending joins a transfer that was split over pages, provided the pages are read in
            // order. Indexing also creates the entry of the empty transfer, whose insert adds
            // nothing.
            got[d.transfer_ids[i]].insert(got[d.transfer_ids[i]].end(), d.bytes.begin() + at,
                                          d.bytes.begin() + at + d.transfer_sizes[i]);
            at += d.transfer_sizes[i];
        }
    }
    for (size_t i = 0; i < stored.size(); i++) EXPECT_EQ(stored[i], got[static_cast<int64_t>(i + 1)]) << i;
    // Done: no get, no file, no transfers kept.
    EXPECT_EQ(Get_State::NONE, b.connection->get_in_progress.state);
    // The chunk file stays open between pages, so the end of the download has to close it.
    EXPECT_FALSE(b.connection->get_in_progress.manifest_chunk_file.is_open());
    EXPECT_TRUE(b.connection->get_in_progress.transfers.empty());
}

TEST_F(Server_Get, UpdatesStopAtAMissingEntryAndMalformedOnesRegisterNothing) {
    Client &b = client(admin_id);
    make_revision({100, 200});
    ASSERT_EQ(Error::NONE, begin(b, 3).error);
    // Asset 77 has no entry in the manifest. The list is worked through in order and stops there:
    // asset 10 is registered with its 100 bytes, and asset 11 is not reached although it exists.
    Kez_Command_Response partial = update(b, {1, 2, 3}, {{1, 9, 10}, {1, 9, 77}, {1, 9, 11}});
    EXPECT_EQ(Error::TRANSFER_NO_MANIFEST_ENTRY, partial.error);
    EXPECT_EQ((std::vector<int64_t>{100}), partial.data.get_update.transfer_sizes);
    EXPECT_EQ(1u, b.connection->get_in_progress.transfers.size());
    // One of three announced transfers is registered, so the get remains open for more ids in
    // spite of the error.
    EXPECT_EQ(Get_State::SENDING_ASSET_IDS, b.connection->get_in_progress.state);
    // A changelist the project does not have.
    EXPECT_EQ(Error::TRANSFER_NO_MANIFEST_ENTRY, update(b, {2}, {{55, 1, 10}}).error);

    // A download before every transfer is named ends at once, and so does the get.
    EXPECT_EQ(Error::GET_NOT_IN_PROGRESS, download(b).back().error);
    EXPECT_EQ(Get_State::NONE, b.connection->get_in_progress.state);
    // The failed download has already ended the get, and asking again gives the same error with
    // nothing left to clear.
    EXPECT_EQ(Error::GET_NOT_IN_PROGRESS, download(b).back().error);

    // Lists of different lengths: refused before anything is registered, and the client is distrusted.
    ASSERT_EQ(Error::NONE, begin(b, 2).error);
    // Two ids come with one asset. Pairing them up would read past the shorter list, so the
    // lengths have to be compared before the first transfer is registered.
    EXPECT_EQ(Error::INTERNAL_ERROR, update(b, {1, 2}, assets_of(10, 1)).error);
    EXPECT_TRUE(b.connection->get_in_progress.transfers.empty());
    EXPECT_EQ(Kez_Connection_State::UNTRUSTED, b.connection->state);
}

TEST_F(Server_Get, ANewGetReplacesAnUnfinishedOne) {
    Client &b = client(admin_id);
    make_revision({100'000, 10});
    ASSERT_EQ(Error::NONE, begin(b, 2).error);
    ASSERT_EQ(Error::NONE, update(b, {1, 2}, assets_of(10, 2)).error);
    // One page of the download, then a new get.
    Kez_Command_Request request = b->make(Type::DOWNLOAD_ASSETS);
    // The request is queued by hand because download() would wait for the last page. A single pass
    // sends one page, and as 100,000 bytes do not fit in it, the chunk file is still open
    // afterwards.
    b.connection->requests.push(std::move(request));
    // The queue was empty before the push, so its first request is this one. It needs an id and
    // the connection's token before it is dispatched.
    b.connection->requests.get_first()->id = ++last_request_id_;
    b.connection->requests.get_first()->auth_token = token_of(b.connection);
    b.take(pass(b.connection));
    ASSERT_TRUE(b.connection->get_in_progress.manifest_chunk_file.is_open());
    // The unfinished download still heads the queue, and the new GET_BEGIN would have to wait
    // behind it.
    b.connection->requests.pop();  // the client gives up waiting
    ASSERT_EQ(Error::NONE, begin(b, 1).error);
    // The log names the get by the id of its GET_BEGIN. Update, download and the new begin
    // followed it, so that id is three below the latest.
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN, tprint("[conn:%] Cancelling get % for cl 1#9", b.connection->id,
                                                          last_request_id_ - 3)))
        << capture().text();
    EXPECT_TRUE(b.connection->get_in_progress.transfers.empty());
    EXPECT_FALSE(b.connection->get_in_progress.manifest_chunk_file.is_open());
    // The client chooses transfer ids freely: 7 serves as well as 1, and it must come back
    // unchanged in the page.
    ASSERT_EQ(Error::NONE, update(b, {7}, assets_of(11, 1)).error);
    std::vector<Kez_Command_Response> pages = download(b);
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ((std::vector<int64_t>{7}), pages[0].data.download_assets.transfer_ids);
}

TEST_F(Server_Get, BrokenChunkFilesEndTheDownload) {
    Client &b = client(admin_id);
    make_revision({5'000});
    struct Case {
        const char *name;
        std::function<void()> spoil;
        std::string line;
    };
    // The path is captured by reference in the cases, so it has to outlive the loop that runs
    // them.
    const std::string path = chunk_path(1, 9, 0);
    // The truncated case comes last because its file is not restored, whereas the missing file is
    // renamed back at the end of its round.
    const Case cases[] = {
        {"missing", [&] { std::filesystem::rename(path, path + ".away"); },
         tprint("[conn:%] Failed to open file %", b.connection->id, path)},
        {"truncated", [&] { std::filesystem::resize_file(path, 3'000); },
         tprint("[conn:%] Chunk file % ends before the 5000 bytes its manifest gives [asset:10] at offset 0",
                b.connection->id, path)},
    };
    for (const Case &c : cases) {
        c.spoil();
        // Begin and update still succeed on a broken file, since sizes are taken from the
        // manifest. The fault shows only once the download reads the chunk.
        ASSERT_EQ(Error::NONE, begin(b, 1).error);
        ASSERT_EQ(Error::NONE, update(b, {1}, assets_of(10, 1)).error);
        std::vector<Kez_Command_Response> pages = download(b);
        ASSERT_FALSE(pages.empty()) << c.name;
        // The error arrives on the last page, and it ends the get on the server as well.
        EXPECT_EQ(Error::TRANSFER_FAILED_MANIFEST_CHUNK, pages.back().error) << c.name;
        EXPECT_EQ(Get_State::NONE, b.connection->get_in_progress.state) << c.name;
        EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, c.line)) << c.name << "\n" << capture().text();
        if (std::filesystem::exists(path + ".away")) std::filesystem::rename(path + ".away", path);
    }
}

TEST_F(Server_Get, APageStopsAtTheTicksDeadline) {
    Client &b = client(admin_id);
    make_revision({10, 20, 30});
    ASSERT_EQ(Error::NONE, begin(b, 3).error);
    ASSERT_EQ(Error::NONE, update(b, {1, 2, 3}, assets_of(10, 3)).error);
    // The tick's deadline has already passed, yet a page still carries one transfer, so the
    // download moves forward. Without the deadline the 60 bytes would fit in a single page.
    app->frame_end_time = 0;
    std::vector<Kez_Command_Response> pages = download(b);
    ASSERT_EQ(3u, pages.size());
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(1u, pages[i].data.download_assets.transfer_ids.size());
}

TEST_F(Server_Get, ShelvedContentComesBackAsItWasUploaded) {
    Client &a = client(admin_id);
    const std::vector<Content_File> files = {content_file("big", content_mixed(900'000, 5, 100'000)),
                                             content_file("small", content_text(20, 6))};
    Content_Client::Shelved shelved = a->shelve(1, 1, 0, files);
    ASSERT_EQ(Error::NONE, shelved.error);
    Client &b = client(admin_id);
    // Transfer ids follow the order of this list, starting at 1, so files[i] comes back as
    // transfer i + 1.
    Content_Client::Got got = b->get(1, 1, {shelved.cl_id, 1},
                                     {{shelved.cl_id, 1, a->ids["big"]}, {shelved.cl_id, 1, a->ids["small"]}});
    ASSERT_EQ(Error::NONE, got.error);
    for (size_t i = 0; i < files.size(); i++) {
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(content_decompress(got.stored[static_cast<int64_t>(i + 1)], decoded));
        EXPECT_EQ(files[i].bytes, decoded);
        // The size announced by the get is that of the stored, compressed bytes and not that of
        // the original file.
        EXPECT_EQ(got.sizes[i], static_cast<int64_t>(got.stored[static_cast<int64_t>(i + 1)].size()));
    }
}

// ---- integrity checks -------------------------------------------------------------------------------------------

class Server_Integrity : public Server_Content_Test {
protected:
    // Commits `count` changelists of one file each, with a changelist left shelved between the first ones.
    void commit_changelists(int count) {
        Client &a = client(admin_id);
        for (int i = 0; i < count; i++) {
            // The client is put on the branch's newest changelist before it shelves. Each commit
            // moves the head, so this is repeated in every round.
            a.connection->full_cl_id.cl_id = project().cl_db.head_cl_id;
            Content_Client::Shelved shelved =
                a->shelve(1, 1, 0, {content_file(tprint("f%", i), content_structured(20'000 + i, i))});
            ASSERT_EQ(Error::NONE, shelved.error);
            ASSERT_EQ(Error::NONE, a->commit(1, 1, shelved.cl_id, 1).error);
            // The extra shelves take up ids. With four commits the sequence is commit 1, shelve 2,
            // commit 3, shelve 4, commit 5, commit 6.
            if (i < 2) {
                ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {content_file(tprint("s%", i), bytes_of("s"))}).error);
            }
        }
    }
    static std::vector<Kez_Checked_Cl> results(const std::vector<Kez_Command_Response> &pages) {
        // Pages are joined in the order they arrived, so the tests can also check the order in
        // which changelists were looked at.
        std::vector<Kez_Checked_Cl> all;
        for (const Kez_Command_Response &page : pages)
            all.insert(all.end(), page.data.check_integrity.cls_checked.begin(),
                       page.data.check_integrity.cls_checked.end());
        return all;
    }
    static std::vector<uint32_t> ids_of(const std::vector<Kez_Checked_Cl> &checked) {
        std::vector<uint32_t> ids;
        for (const Kez_Checked_Cl &c : checked) ids.push_back(c.cl_id);
        return ids;
    }
    // Commits a changelist of random bytes of each size: more than a slice reads on the tick.
    void commit_large_changelists(const std::vector<size_t> &sizes) {
        Client &a = client(admin_id);
        for (size_t i = 0; i < sizes.size(); i++) {
            // As above, the client has to stand on the newest changelist before it can commit the
            // next one.
            a.connection->full_cl_id.cl_id = project().cl_db.head_cl_id;
            Content_Client::Shelved shelved =
                a->shelve(1, 1, 0, {content_file(tprint("large%", i), content_random(sizes[i], 40 + i))});
            ASSERT_EQ(Error::NONE, shelved.error);
            ASSERT_EQ(Error::NONE, a->commit(1, 1, shelved.cl_id, 1).error);
        }
    }
    // Queues CHECK_INTEGRITY of project 1 on the client's connection and dispatches it once; what was sent.
    std::vector<Kez_Network_Message> start_check(Client &who) {
        // The client's own check_integrity() runs until the check is finished. Here a single
        // dispatch is wanted, so that a test can look at the server while the check is under way.
        Kez_Command_Request request = who->make(Type::CHECK_INTEGRITY);
        request.id = ++last_request_id_;
        request.auth_token = token_of(who.connection);
        request.data.check_integrity.project_id = 1;
        who.connection->requests.push(std::move(request));
        return pass(who.connection);
    }
    // Takes the connection out of the server and ends it, as the tick does with a closed one.
    void close(Kez_Connection *connection) {
        auto &connections = server().client_connections;
        auto at = std::find_if(connections.begin(), connections.end(), [&](auto &c) { return c.get() == connection; });
        ASSERT_NE(connections.end(), at);
        // Ownership moves out of the list before the slot is erased. The connection thus stays
        // alive for the destroy call, which ends its integrity check and logs its id.
        std::unique_ptr<Kez_Connection> closing = std::move(*at);
        connections.erase(at);
        kez_server_destroy_client_connection(&server(), closing);
    }
    // Flips one byte in the middle of a changelist's first chunk file.
    void damage(uint32_t cl_id) {
        const std::string path = chunk_path(cl_id, 1, 0);
        std::string bytes = read_file(path);
        // The XOR changes the byte for certain and keeps the file's length, so only a check of the
        // content can notice it.
        bytes[bytes.size() / 2] ^= 0x5A;
        write_file(path, bytes);
    }
};

TEST_F(Server_Integrity, CheckIntegrityReportsEveryCommittedChangelistAndGoesOnPastDamage) {
    commit_changelists(4);  // committed: 1, 3, 5, 6; shelved: 2, 4
    damage(3);
    Client &admin = client(admin_id);
    // The check runs past the damaged changelist 3, and the command itself still ends without an
    // error. Damage is reported in the results, per changelist.
    std::vector<Kez_Command_Response> pages = admin->check_integrity(1);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(Error::NONE, pages.back().error);
    EXPECT_TRUE(pages.back().data.check_integrity.finished);
    const std::vector<Kez_Checked_Cl> checked = results(pages);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5, 6}), ids_of(checked));
    EXPECT_EQ(Kez_Changelist_Integrity::PASSED, checked[0].integrity);
    EXPECT_EQ(Kez_Changelist_Integrity::FAILED, checked[1].integrity);
    // Changelist 3 was committed with a single file, so its only change names the asset that must
    // be blamed.
    EXPECT_EQ(cl(3)->committed_revision.changes[0].asset_id, checked[1].asset_id_with_error);
    EXPECT_EQ(Kez_Changelist_Integrity::PASSED, checked[3].integrity);
    EXPECT_EQ(admin_id, pages.back().data.check_integrity.user_id_performing_check);
    EXPECT_TRUE(server().integrity_checks.empty());

    // From a changelist, at most three, whatever lies shelved between them.
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), ids_of(results(admin->check_integrity(1, 0, 3))));
    // Starting at 2, which is only shelved, the first result is 3. The limit counts changelists
    // checked, not ids passed over, so 3 and 5 are both returned.
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), ids_of(results(admin->check_integrity(1, 2, 2))));
    // A start beyond the last changelist is no error: one final page comes back with no results.
    std::vector<Kez_Command_Response> past = admin->check_integrity(1, 50);
    ASSERT_EQ(1u, past.size());
    EXPECT_TRUE(past[0].data.check_integrity.finished);
    EXPECT_TRUE(past[0].data.check_integrity.cls_checked.empty());
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, admin->check_integrity(7).back().error);
}

TEST_F(Server_Integrity, OneCheckPerProjectOwnedByItsConnection) {
    commit_changelists(3);
    const uint32_t second_admin = add_user(Kez_User_Role::ADMIN, "admin2@kez.test");
    Client &first = client(admin_id);
    Client &second = client(second_admin);
    // One changelist per slice: the first check stays at the head of its connection.
    app->frame_end_time = 0;
    Kez_Command_Request request = first->make(Type::CHECK_INTEGRITY);
    request.id = ++last_request_id_;
    request.auth_token = token_of(first.connection);
    request.data.check_integrity.project_id = 1;
    first.connection->requests.push(std::move(request));
    // With the deadline in the past, one pass checks one changelist of three. The check therefore
    // stays registered while the second administrator tries to start another.
    first.take(pass(first.connection));
    ASSERT_EQ(1u, server().integrity_checks.size());

    std::vector<Kez_Command_Response> refused = second->check_integrity(1);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(Error::INTEGRITY_CHECK_ONGOING, refused[0].error);
    // The refusal names the user whose check is running, not the one who asked.
    EXPECT_EQ(admin_id, refused[0].data.check_integrity.user_id_performing_check);

    // The first client goes away: its check ends with it, and the second may start one.
    const uint64_t id = first.connection->id;
    auto &connections = server().client_connections;
    auto at = std::find_if(connections.begin(), connections.end(), [&](auto &c) { return c.get() == first.connection; });
    std::unique_ptr<Kez_Connection> closing = std::move(*at);
    connections.erase(at);
    kez_server_destroy_client_connection(&server(), closing);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, tprint("[conn:%] Aborting integrity check for project id 1", id)));
    EXPECT_TRUE(server().integrity_checks.empty());
    // Moving the deadline far ahead lets the second check go through without being cut into slices
    // of one changelist.
    app->frame_end_time = 1e12;
    std::vector<Kez_Command_Response> pages = second->check_integrity(1);
    EXPECT_EQ(Error::NONE, pages.back().error);
    EXPECT_EQ(second_admin, pages.back().data.check_integrity.user_id_performing_check);
    EXPECT_EQ(3u, results(pages).size());
}

TEST_F(Server_Integrity, ThePoolFindsWhatTheTickFinds) {
    commit_changelists(4);  // committed 1, 3, 5, 6: small, read on the tick
    // Committed 7 and 8, read on the pool; 8 in more than one piece.
    commit_large_changelists({1'500'000, 9'000'000});
    // The returned function holds `cl_id` by value, as it runs long after this call has returned.
    const auto flip = [&](uint32_t cl_id) { return [this, cl_id] { damage(cl_id); }; };
    const auto flip_near_end = [&](uint32_t cl_id) {
        return [this, cl_id] {
            // The byte lies 1,000 before the end of the file, so a check that stops after the
            // first piece of the large changelist would miss it.
            std::string bytes = read_file(chunk_path(cl_id, 1, 0));
            bytes[bytes.size() - 1000] ^= 0x5A;
            write_file(chunk_path(cl_id, 1, 0), bytes);
        };
    };
    const auto cut = [&](uint32_t cl_id, size_t size) {
        return [this, cl_id, size] { write_file(chunk_path(cl_id, 1, 0), read_file(chunk_path(cl_id, 1, 0)).substr(0, size)); };
    };
    struct Case {
        const char *name;
        std::function<void()> damage;
    };
    // A case harms at most one changelist, which is why five of six must pass in all but the
    // healthy one.
    const Case cases[] = {
        {"healthy", [] {}},
        {"a byte flipped in a small changelist", flip(3)},
        {"a byte flipped in a large changelist", flip(8)},
        {"a byte flipped in a large changelist's last piece", flip_near_end(8)},
        {"a large changelist's chunk file missing", [&] { std::filesystem::remove(chunk_path(7, 1, 0)); }},
        {"a large changelist's chunk file cut short", cut(8, 1'000'000)},
    };
    // The results of a whole check and the lines it logged about it.
    Client &admin = client(admin_id);
    const auto run = [&](std::vector<std::string> &lines) {
        // Clearing the log first keeps one run's lines out of the other's. Only lines about the
        // check or about a file that could not be opened are kept for comparison.
        capture().clear();
        std::vector<Kez_Command_Response> pages = admin->check_integrity(1);
        EXPECT_EQ(Error::NONE, pages.back().error);
        EXPECT_TRUE(pages.back().data.check_integrity.finished);
        for (const std::string &line : capture().lines)
            if (line.find("integrity check") != std::string::npos || line.starts_with("Could not open file"))
                lines.push_back(line);
        return results(pages);
    };
    std::map<uint32_t, std::string> saved;
    // Copies are kept of the three changelists the cases touch: 3, 7 and 8.
    for (uint32_t id : {3u, 7u, 8u}) saved[id] = read_file(chunk_path(id, 1, 0));
    for (const Case &c : cases) {
        // Writing the saved bytes back before each case keeps faults from adding up, and also
        // brings back the file that one case removed.
        for (const auto &[id, bytes] : saved) write_file(chunk_path(id, 1, 0), bytes);
        c.damage();
        std::vector<std::string> tick_lines, pool_lines;
        // The first run has no pool, so everything is read on the tick. Its results and log lines
        // are the reference for the pool's run.
        const std::vector<Kez_Checked_Cl> on_tick = run(tick_lines);
        server().workers = kez_server_workers_start(2);
        ASSERT_TRUE(server().workers);
        const std::vector<Kez_Checked_Cl> on_pool = run(pool_lines);
        // The pool is stopped before the next case, whose first run has to be on the tick again.
        kez_server_workers_stop(server().workers);

        EXPECT_EQ((std::vector<uint32_t>{1, 3, 5, 6, 7, 8}), ids_of(on_pool)) << c.name;
        // The loop below indexes both lists with one counter, so different lengths must end the
        // test here.
        ASSERT_EQ(on_tick.size(), on_pool.size()) << c.name;
        for (size_t i = 0; i < on_tick.size(); i++) {
            EXPECT_EQ(on_tick[i].integrity, on_pool[i].integrity) << c.name << " " << on_tick[i].cl_id;
            EXPECT_EQ(on_tick[i].asset_id_with_error, on_pool[i].asset_id_with_error) << c.name << " " << on_tick[i].cl_id;
        }
        // Comparing the lines as lists requires the same order too, so pieces finished on the pool
        // may not change the sequence of the log.
        EXPECT_EQ(tick_lines, pool_lines) << c.name;
        const bool healthy = c.name == std::string("healthy");
        EXPECT_EQ(healthy ? 6 : 5, std::count_if(on_pool.begin(), on_pool.end(), [](const Kez_Checked_Cl &checked) {
                      return checked.integrity == Kez_Changelist_Integrity::PASSED;
                  })) << c.name;
    }
}

TEST_F(Server_Integrity, APieceOnThePoolWhoseCheckWentAwayIsDropped) {
    commit_large_changelists({1'500'000, 1'500'000});
    const uint32_t second_admin = add_user(Kez_User_Role::ADMIN, "admin2@kez.test");
    server().workers = kez_server_workers_start(1);
    ASSERT_TRUE(server().workers);

    // The first changelist's content goes to the pool; the answer waits for it.
    Client &first = client(admin_id);
    // Nothing is sent yet. The 1,500,000 bytes are being read on the pool, and the connection
    // counts that piece as its one pending task.
    EXPECT_TRUE(start_check(first).empty());
    EXPECT_EQ(1, first.connection->worker_tasks_pending);
    ASSERT_EQ(1u, server().integrity_checks.size());
    EXPECT_FALSE(server().integrity_checks[0].buffer.size());  // lent to the piece

    // Its connection closes while the piece runs: the check ends, and the piece's result has nowhere to go.
    const uint64_t id = first.connection->id;
    close(first.connection);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, tprint("[conn:%] Aborting integrity check for project id 1", id)));
    EXPECT_TRUE(server().integrity_checks.empty());
    // Each poll waits up to a second for the pool's wake signal, and the 30-second limit keeps the
    // test from hanging if none comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd wake{kez_server_workers_wake_handle(*server().workers), POLLIN, 0};
        if (::poll(&wake, 1, 1000) > 0 || std::chrono::steady_clock::now() > deadline) break;
    }
    // The result that arrives here belongs to a check that has already ended. Applying it must
    // neither fail nor bring the check back.
    kez_server_apply_worker_results(&server());
    EXPECT_TRUE(server().integrity_checks.empty());

    // Another check is running when the pool stops with the server: its piece is dropped with the pool.
    Client &second = client(second_admin);
    EXPECT_TRUE(start_check(second).empty());
    EXPECT_EQ(1, second.connection->worker_tasks_pending);
    kez_server_workers_stop(server().workers);
    // The check outlives the pool, since no result was applied to it. Closing its connection
    // afterwards is what removes it.
    EXPECT_EQ(1u, server().integrity_checks.size());
    close(second.connection);
    EXPECT_TRUE(server().integrity_checks.empty());
}

TEST_F(Server_Integrity, AChangelistNoClientCanGetFails) {
    Client &a = client(admin_id);
    const Content_Client::Shelved shelved = a->shelve(1, 1, 0, {content_file("a/b/c.txt", bytes_of("c"))});
    ASSERT_EQ(Error::NONE, shelved.error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, shelved.cl_id, shelved.cl_revision).error);
    // A passing check first shows that the later failure comes from the missing folder alone,
    // since the stored bytes are not touched.
    EXPECT_EQ(Kez_Changelist_Integrity::PASSED, results(a->check_integrity(1)).at(0).integrity);

    // The branch as a server that took any shelve left it: "a/" never added, so no get can build a path below it.
    const uint32_t folder = a->ids.at("a/");
    const uint32_t file = a->ids.at("a/b/c.txt");
    // Only the top folder is removed. "a/b/" and the file stay, so the fault is found by walking
    // up from the file and not by looking at its direct parent.
    branch(1).asset_db.assets.erase(folder);
    const std::vector<Kez_Checked_Cl> checked = results(a->check_integrity(1));
    ASSERT_EQ(1u, checked.size());
    EXPECT_EQ(Kez_Changelist_Integrity::FAILED, checked[0].integrity);
    // The result names the file that cannot be fetched, while the log line names the missing
    // folder as well.
    EXPECT_EQ(file, checked[0].asset_id_with_error);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] [FAILED] [cl:%] failed integrity check: the folder [asset:%] (a/) above "
                                     "[asset:%] (a/b/c.txt) is neither on the branch nor added with it",
                                     a.connection->id, shelved.cl_id, folder, file)));
}

TEST_F(Server_Integrity, StartUpAfterAVersionChangeChecksEveryProject) {
    commit_changelists(1);  // committed 1; 2 stays shelved
    Client &a = client(admin_id);
    // The client must stand on changelist 1, the newest committed one, before it can commit the
    // shelf left as 2.
    a.connection->full_cl_id.cl_id = 1;
    ASSERT_EQ(Error::NONE, a->commit(1, 1, 2, 1).error);  // 2 committed as well
    const auto restart = [&] {
        // A different version is saved to the configuration before the shutdown, so the next start
        // sees a change and runs the full check. This is done again for every restart.
        server().config.version = {1, 0, 0, 0};
        ASSERT_TRUE(kez_server_save_config(&server()));
        // The old log capture is dropped before the server goes down, and then deinit and release
        // come before the new start.
        capture_.reset();
        kez_server_deinit();
        kez_server_release();
        ASSERT_TRUE(start()) << start_log();
    };
    restart();
    // Both changelists are counted for the project, and the project itself is counted for the
    // server.
    for (const char *line : {"Starting server integrity check", "Starting project alpha integrity check",
                             "[  OK  ] Finished project alpha integrity check. All changelists (2) passed",
                             "[  OK  ] All projects (1) passed integrity check."})
        EXPECT_NE(std::string::npos, start_log().find(line)) << line << "\n" << start_log();

    // The chunk file is damaged while the server runs, and the next start reads it from disk. With
    // changelist 1 broken and 2 intact, 1/2 changelists and 0/1 projects pass. The failure is only
    // logged: start() still has to return true.
    damage(1);
    restart();
    EXPECT_NE(std::string::npos,
              start_log().find("[ERROR] [FAILED] Finished project alpha integrity check. Only 1/2 changelist(s) passed"))
        << start_log();
    EXPECT_NE(std::string::npos,
              start_log().find("[ERROR] [FAILED] Only 0/1 project(s) passed their integrity check. A project that "
                               "doesn't pass all integrity checks means that it is most likely corrupted. You should "
                               "restore a server backup before continuing to use that project."));
}

} // namespace
