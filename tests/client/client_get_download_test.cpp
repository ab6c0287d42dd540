// A get's conversation with the server after GET_BEGIN, answers handed to a real client in-process: the GET_UPDATE
// batches and their answers, DOWNLOAD_ASSETS answers appended to the revision's local chunk files and manifest (pieces
// split over answers, several revisions, chunk roll-over), and answers a correct server never sends, which end the get
// before anything of them is written.
#include <filesystem>

#include "Kez_Utils.h"
#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Action;
using get_fixture::names::Type;
using get_fixture::names::text;
using State = Kez_Changelist_Get_State;

// One transfer's share of an answer. answer() spreads a list of these over the response's two
// parallel lists, so the sizes should add up to the length of the byte buffer unless a test wants
// a mismatch.
struct Piece {
    int64_t transfer_id;
    int64_t size;
};

// No server takes part in the get itself: start() writes a get straight into the connection,
// answer() passes a made-up response to the handler, and the tests then read the get's state, the
// log, the chunk files and the manifest.
class Client_Get_Download_Test : public Client_Get_Test {
protected:
    void SetUp() override {
        Client_Get_Test::SetUp();
        // The commits supply real asset ids and two revisions with separate manifests. The
        // committed texts are not what the tests download: sizes and bytes come from start() and
        // answer().
        const uint32_t cl_a = commit({{"a1.bin", text("a1")}, {"a2.bin", text("a2")}, {"a3.bin", text("a3")},
                                      {"a4.bin", text("a4")}});
        const uint32_t cl_b = commit({{"b.bin", text("b")}});
        rev_a_ = {cl_a, 1};
        rev_b_ = {cl_b, 1};
        make_client(cl_b, {});
    }
    void TearDown() override {
        // The limit is set without naming a client, so a test that lowered it would otherwise pass
        // it on to the tests that run after it in the same process.
        kez_get_set_chunk_limit(KEZ_MANIFEST_MAX_CHUNK_SIZE);
        Client_Get_Test::TearDown();
    }

    // A get in `state` with one transfer per {revision, asset, size}, numbered from 1.
    void start(State state, const std::vector<std::tuple<Kez_Shelf_Id, std::string, int64_t>> &transfers) {
        Kez_Changelist_Get &get = client_->connection.get_in_progress;
        // Assigning a fresh value in place drops every index and list of the test's previous get,
        // while references returned by get() stay valid.
        get = Kez_Changelist_Get();
        get.id = ++client_->connection.last_get_id;
        get.type = Type::GET_ASSETS;
        get.state = state;
        get.project_id = 1;
        get.branch_id = 1;
        for (const auto &[shelf_id, relative, size] : transfers) {
            Kez_Asset_Transfer transfer;
            // Computed before the push, so the first transfer gets 0 + 1 = 1. The numbering
            // restarts with every start(), which is why tests can write ids as literals.
            transfer.transfer_id = static_cast<int64_t>(get.transfers.size()) + 1;
            transfer.project_id = 1;
            transfer.cl_id = shelf_id.cl_id;
            transfer.cl_revision = shelf_id.cl_revision;
            transfer.asset_id = asset_id(relative);
            // Sizes are known only once GET_UPDATE has been answered, so a get in an earlier state
            // starts with zero sizes and a zero bytes_size, whatever size the test passed.
            transfer.size = state == State::DOWNLOADING ? size : 0;
            get.bytes_size += transfer.size;
            get.transfers.push_back(transfer);
        }
        client_->state = Kez_Client_State::GETTING;
    }
    // Hands a DOWNLOAD_ASSETS answer to the client; whether its request is finished.
    bool answer(const std::vector<Piece> &pieces, std::vector<uint8_t> bytes) {
        Kez_Command_Request request;
        request.type = Kez_Command_Type::DOWNLOAD_ASSETS;
        Kez_Command_Response response;
        response.type = Kez_Command_Type::DOWNLOAD_ASSETS;
        // Order matters: the handler has to cut the one byte buffer into pieces by walking these
        // lists from the front.
        for (const Piece &piece : pieces) {
            response.data.download_assets.transfer_ids.push_back(piece.transfer_id);
            response.data.download_assets.transfer_sizes.push_back(piece.size);
        }
        response.data.download_assets.bytes = std::move(bytes);
        return kez_client_handle_get_response(*client_, request, response);
    }
    // Ascending bytes that wrap after 255. Different starting values let a byte in a chunk file be
    // traced to its asset: pattern(6, 100) gives 100 to 105, for instance.
    std::vector<uint8_t> pattern(size_t size, uint8_t from) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(from + i);
        return bytes;
    }
    std::string chunk_path(Kez_Shelf_Id shelf_id, int64_t chunk) {
        return kez_project_get_manifest_chunk_path_talloc(*project(), shelf_id.cl_id, shelf_id.cl_revision, chunk);
    }
    // A missing file gives -1, which keeps it apart from an existing empty one with length 0. A
    // test can thus also prove that no file was created.
    int64_t chunk_length(Kez_Shelf_Id shelf_id, int64_t chunk) {
        std::error_code error;
        const auto size = fs::file_size(chunk_path(shelf_id, chunk), error);
        return error ? -1 : static_cast<int64_t>(size);
    }
    // The manifest as stored on disk.
    std::vector<Kez_Changelist_Manifest_Entry> stored_manifest(Kez_Shelf_Id shelf_id) {
        // The loaded copy has to go first, or the load could return entries that exist in memory
        // but were never saved.
        kez_project_free_manifest_if_loaded(*project(), shelf_id.cl_id, shelf_id.cl_revision);
        const Kez_Changelist_Manifest *manifest =
            kez_project_load_manifest(*project(), shelf_id.cl_id, shelf_id.cl_revision);
        // The entries are copied out because the manifest belongs to the project. A missing
        // manifest and one without entries both come back as an empty list.
        return manifest ? manifest->entries : std::vector<Kez_Changelist_Manifest_Entry>{};
    }
    Kez_Changelist_Manifest_Entry entry(const std::string &relative, int32_t chunk, int64_t offset, int64_t size) {
        return {asset_id(relative), chunk, offset, size, Kez_Storage_Type::COMPRESSED};
    }
    Kez_Changelist_Get &get() { return client_->connection.get_in_progress; }

    Kez_Shelf_Id rev_a_;
    Kez_Shelf_Id rev_b_;
};

TEST_F(Client_Get_Download_Test, PiecesAreAppendedContiguouslyRevisionByRevision) {
    // In total 10 + 6 + 5 = 21 bytes are due. The first answer brings 10 + 3 = 13 of them and
    // leaves a2 half done, the second brings the other 3 + 5 = 8.
    start(State::DOWNLOADING, {{rev_a_, "a1.bin", 10}, {rev_a_, "a2.bin", 6}, {rev_b_, "b.bin", 5}});
    const std::vector<uint8_t> a1 = pattern(10, 0), a2 = pattern(6, 100), b = pattern(5, 200);
    // a2 is split over two answers; the second answer also carries the other revision.
    std::vector<uint8_t> first(a1);
    first.insert(first.end(), a2.begin(), a2.begin() + 3);
    EXPECT_FALSE(answer({{1, 10}, {2, 3}}, first));
    // Only complete transfers are acknowledged: a1 has all its bytes, a2 has 3 of 6 and does not
    // count yet.
    EXPECT_EQ(get().index_ack, 1);
    std::vector<uint8_t> second(a2.begin() + 3, a2.end());
    second.insert(second.end(), b.begin(), b.end());
    EXPECT_TRUE(answer({{2, 3}, {3, 5}}, second));

    EXPECT_EQ(get().state, State::COPYING) << log_.text();
    // The last byte also closes the chunk file, so the reads below see everything that was
    // written.
    EXPECT_FALSE(get().manifest_chunk_file.is_open());
    std::vector<uint8_t> chunk_a(a1);
    chunk_a.insert(chunk_a.end(), a2.begin(), a2.end());
    const std::string stored_a = read_file(chunk_path(rev_a_, 0));
    EXPECT_EQ(std::vector<uint8_t>(stored_a.begin(), stored_a.end()), chunk_a);
    // The first revision's manifest was saved when the second began, the second's at the end.
    EXPECT_EQ(stored_manifest(rev_a_),
              (std::vector<Kez_Changelist_Manifest_Entry>{entry("a1.bin", 0, 0, 10), entry("a2.bin", 0, 10, 6)}));
    // Chunk numbers and offsets count within one revision, so b.bin starts at chunk 0, offset 0
    // although 16 bytes of the other revision came before it.
    EXPECT_EQ(stored_manifest(rev_b_), (std::vector<Kez_Changelist_Manifest_Entry>{entry("b.bin", 0, 0, 5)}));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, tprint("Downloaded 3/3 assets (%)", kez_percentage_tprint(1.0f))));
    EXPECT_EQ(log_.text().find("[DATA CHECK FAIL]"), std::string::npos) << log_.text();
    // Every downloaded asset became a copy step.
    ASSERT_EQ(get().assets.size(), 3u);
    for (const Kez_Get_Asset &step : get().assets) EXPECT_EQ(step.action, Action::COPY);
    // Cancelled before the copy phase runs, since the pattern bytes are not the content that was
    // committed for these assets.
    kez_client_get_cancel(*client_);
}

TEST_F(Client_Get_Download_Test, ANewChunkStartsOnlyWhenAnAssetWouldCarryItPastTheLimit) {
    // Traced with limit 100: 60 + 40 is exactly 100 and stays in chunk 0. Adding 101 would make
    // 201, so a3 opens chunk 1 and fills it beyond the limit by itself. One more byte would make
    // 102, so a4 opens chunk 2.
    kez_get_set_chunk_limit(100);
    start(State::DOWNLOADING,
          {{rev_a_, "a1.bin", 60}, {rev_a_, "a2.bin", 40}, {rev_a_, "a3.bin", 101}, {rev_a_, "a4.bin", 1}});
    // All 202 bytes arrive in one answer, so the handler has to change chunk files twice while
    // working through a single buffer.
    EXPECT_TRUE(answer({{1, 60}, {2, 40}, {3, 101}, {4, 1}}, pattern(202, 0))) << log_.text();
    // Ending exactly at the limit stays; one byte more starts the next chunk; an empty chunk takes any asset whole.
    EXPECT_EQ(stored_manifest(rev_a_),
              (std::vector<Kez_Changelist_Manifest_Entry>{entry("a1.bin", 0, 0, 60), entry("a2.bin", 0, 60, 40),
                                                          entry("a3.bin", 1, 0, 101), entry("a4.bin", 2, 0, 1)}));
    EXPECT_EQ(chunk_length(rev_a_, 0), 100);
    EXPECT_EQ(chunk_length(rev_a_, 1), 101);
    EXPECT_EQ(chunk_length(rev_a_, 2), 1);
    kez_client_get_cancel(*client_);
}

TEST_F(Client_Get_Download_Test, AppendingCutsBytesAStoppedGetLeftPastTheManifest) {
    start(State::DOWNLOADING, {{rev_a_, "a1.bin", 10}});
    EXPECT_TRUE(answer({{1, 10}}, pattern(10, 0)));
    // Cancelling keeps what was already stored: a1 stays in the chunk file and in the manifest,
    // and the second get has to build on both.
    kez_client_get_cancel(*client_);
    // A get stopped after writing content it never entered into the manifest.
    {
        // Appending makes the file 18 bytes long while the manifest accounts for 10.
        std::FILE *file = std::fopen(chunk_path(rev_a_, 0).c_str(), "ab");
        ASSERT_TRUE(file);
        std::fwrite("leftover", 1, 8, file);
        std::fclose(file);
    }
    start(State::DOWNLOADING, {{rev_a_, "a2.bin", 4}});
    EXPECT_TRUE(answer({{1, 4}}, pattern(4, 50)));
    // The new asset is written where the manifest ends, not where the file ends: 10 + 4 = 14
    // bytes. Appending after the leftovers would give 22 and put a2 at offset 18.
    EXPECT_EQ(chunk_length(rev_a_, 0), 14);
    EXPECT_EQ(stored_manifest(rev_a_),
              (std::vector<Kez_Changelist_Manifest_Entry>{entry("a1.bin", 0, 0, 10), entry("a2.bin", 0, 10, 4)}));
    EXPECT_TRUE(kez_project_validate_manifest(*project(), rev_a_.cl_id, rev_a_.cl_revision));
    EXPECT_EQ(log_.text().find("[DATA CHECK FAIL]"), std::string::npos) << log_.text();
    kez_client_get_cancel(*client_);
}

TEST_F(Client_Get_Download_Test, AnswersACorrectServerNeverSendsEndTheGetBeforeAnythingIsWritten) {
    // An empty error means that the row checks the end of the get but not the wording. The row
    // with a piece past its transfer must stay last, because its message is looked up after the
    // loop and the log is cleared at the start of each row.
    const struct {
        const char *name;
        std::vector<Piece> pieces;
        size_t bytes;
        std::string error;
    } rows[] = {
        {"lists differ", {{1, 4}, {2, 4}}, 4, ""},
        {"negative piece", {{1, -1}}, 0, ""},
        {"past the end", {{1, 8}}, 4, ""},
        {"extra bytes", {{1, 8}}, 12,
         "Expected to process 12 bytes but processed 8 bytes (expected if we had an error processing the downloads), "
         "aborting get"},
        {"unexpected id", {{2, 8}}, 8, "Expected transfer id 1 but received 2"},
        {"past the transfer", {{1, 9}}, 9, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        const int64_t before = chunk_length(rev_b_, 0);
        // Two transfers of 8 bytes make 16 due. Id 2 therefore exists and is merely out of turn,
        // and the 12 bytes of the extra bytes row exceed their piece of 8 without exceeding the
        // whole get.
        start(State::DOWNLOADING, {{rev_b_, "b.bin", 8}, {rev_b_, "b.bin", 8}});
        get().transfers[0].size = 8;
        // The request counts as finished although nothing was accepted, because the get that was
        // waiting for it has ended.
        EXPECT_TRUE(answer(row.pieces, pattern(row.bytes, 7)));
        EXPECT_EQ(get().state, State::NONE) << log_.text();
        EXPECT_EQ(client_->state, Kez_Client_State::IDLE);
        if (!row.error.empty()) {
            EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, row.error)) << log_.text();
        }
        // Even rows whose first piece could have been stored, such as 8 valid bytes followed by 4
        // extra ones, must leave the file as it was. The whole answer is checked ahead of the
        // first write.
        EXPECT_EQ(chunk_length(rev_b_, 0), before);
        EXPECT_TRUE(stored_manifest(rev_b_).empty());
    }
    // A piece past its transfer's size names it.
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Transfer id 1 expected 8 bytes for % but received 9 bytes",
                                                      kez_asset_id_tprint(asset_id("b.bin")))))
        << log_.text();
}

TEST_F(Client_Get_Download_Test, ProgressIsLoggedOnlyWhenATenthIsCrossed) {
    // With a size of 100 bytes, each byte received is one percent.
    start(State::DOWNLOADING, {{rev_a_, "a1.bin", 100}});
    const auto progress_lines = [&] {
        int64_t count = 0;
        for (const std::string &line : log_.lines) count += line.starts_with("Downloaded 0/1 assets (");
        return count;
    };
    EXPECT_FALSE(answer({{1, 5}}, pattern(5, 0)));
    EXPECT_EQ(progress_lines(), 0);
    // 5 + 4 = 9 bytes are still below the first tenth, so a second answer alone is no reason for a
    // line.
    EXPECT_FALSE(answer({{1, 4}}, pattern(4, 0)));
    EXPECT_EQ(progress_lines(), 0);
    EXPECT_FALSE(answer({{1, 6}}, pattern(6, 0)));  // 9 % to 15 %
    EXPECT_EQ(progress_lines(), 1) << log_.text();
    kez_client_get_cancel(*client_);
}

TEST_F(Client_Get_Download_Test, BeginAndUpdateAnswersMoveTheGetOn) {
    // GET_BEGIN: nothing to download goes straight to the conflict phase; no get, nothing happens.
    Kez_Command_Request begin;
    begin.type = Kez_Command_Type::GET_BEGIN;
    Kez_Command_Response begun;
    begun.type = Kez_Command_Type::GET_BEGIN;
    kez_client_handle_get_response(*client_, begin, begun);
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "No ongoing get, ignoring."));
    // The same answer as before now meets a get in the right state. Its transfer list is empty, so
    // the update and download phases are skipped.
    start(State::BEGIN_GETTING, {});
    kez_client_handle_get_response(*client_, begin, begun);
    EXPECT_EQ(get().state, State::RESOLVING_CONFLICTS);
    kez_client_get_cancel(*client_);

    // GET_UPDATE: sizes that do not match the ids asked, or a negative one, cancel; matching ones start the download.
    const auto update = [&](std::vector<int64_t> sizes) {
        Kez_Command_Request request;
        request.type = Kez_Command_Type::GET_UPDATE;
        // The ids asked for are part of the request, and the handler needs them to judge the
        // answer: two ids call for exactly two sizes.
        request.data.get_update.transfer_ids = {1, 2};
        Kez_Command_Response response;
        response.type = Kez_Command_Type::GET_UPDATE;
        response.data.get_update.transfer_sizes = std::move(sizes);
        kez_client_handle_get_response(*client_, request, response);
    };
    // One size too few, one too many, and the right number with a negative value. Each ends the
    // get, so the loop has to start a new one for every row.
    for (const std::vector<int64_t> &sizes : {std::vector<int64_t>{5}, std::vector<int64_t>{5, 6, 7},
                                               std::vector<int64_t>{5, -6}}) {
        start(State::SENDING_ASSET_IDS, {{rev_a_, "a1.bin", 0}, {rev_a_, "a2.bin", 0}});
        update(sizes);
        EXPECT_EQ(get().state, State::NONE);
        EXPECT_EQ(client_->state, Kez_Client_State::IDLE);
    }
    start(State::SENDING_ASSET_IDS, {{rev_a_, "a1.bin", 0}, {rev_a_, "a2.bin", 0}});
    log_.clear();
    update({5, 6});
    EXPECT_EQ(get().state, State::DOWNLOADING);
    // Sizes are assigned in the order of the ids, so the second transfer gets 6, and bytes_size
    // becomes 5 + 6 = 11.
    EXPECT_EQ(get().transfers[1].size, 6);
    EXPECT_EQ(get().bytes_size, 11);
    EXPECT_EQ(get().index_ack, 0);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, tprint("Downloading 2 assets (%)", kez_size_tprint(11))))
        << log_.text();
    kez_client_get_cancel(*client_);
}

TEST_F(Client_Get_Download_Test, TransferIdsGoOutInBatches) {
    // Repeating one asset is enough here, since batching depends on the number of transfers and
    // not on what they refer to.
    std::vector<std::tuple<Kez_Shelf_Id, std::string, int64_t>> many(7'000, {rev_a_, "a1.bin", 0});
    start(State::SENDING_ASSET_IDS, many);
    std::vector<int64_t> batches;
    // Three rounds send everything. The fourth starts with 7,000 already sent, so its wait ends
    // after one pass, and it would reveal a batch sent beyond the end.
    for (int i = 0; i < 4; i++) {
        const int64_t before = get().index_sent;
        // The connection takes the next batch once its outgoing ring has room.
        EXPECT_TRUE(wait_until([&] {
            kez_connection_update(&client_->connection);
            kez_client_get_sending_asset_ids(*client_);
            return get().index_sent != before || before == 7'000;
        }, 10));
        if (get().index_sent != before) batches.push_back(get().index_sent - before);
    }
    // Two full batches and the rest: 3,264 + 3,264 + 472 = 7,000.
    EXPECT_EQ(batches, (std::vector<int64_t>{3'264, 3'264, 472}));
    kez_client_get_cancel(*client_);
}

} // namespace
