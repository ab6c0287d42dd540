// The client's shelving steps on a hand-pumped client: what each request carries and how requests are packed, the
// answers (scripted here as the server would send them, or bent to show a fault), reads of changed files, the local
// end of a shelve that never started, and the pacing of the driver. The road against the real server is in
// client_shelve_e2e_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "client_shelve_fixture.h"
#include "client_test_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

using Type = Kez_Command_Type;
using Status = Kez_Workspace_File_Status;
using File_State = Kez_Workspace_File_State;

// Stands for the connected user, the author of the fixture's commits, and is also handed back in
// the scripted SHELVE_BEGIN answer.
constexpr uint32_t ANN = 1;
// The scripted SHELVE_BEGIN answer gives this changelist id whatever the client asked for, so the
// tests compare a finished shelf link with {SHELF_CL, revision}.
constexpr uint32_t SHELF_CL = 2;

// What one written request carried.
struct Sent {
    // Decides which of the fields below are filled; the rest keep their defaults. The contents are
    // copied because a request leaves the hand client's list once it is answered, while the tests
    // look at them after the run.
    Type type{};
    std::vector<std::string> paths;    // SHELVE_RENAMES
    std::vector<uint32_t> asset_ids;   // SHELVE_REVERTS
    std::vector<Kez_Asset_Change> changes;  // SHELVE
    std::vector<int64_t> pieces;       // UPLOAD_ASSET piece sizes
    int64_t uploads_awaiting = 0;      // UPLOAD_ASSET requests already awaiting answers when it was written
    std::string comment;               // SHELVE_BEGIN
    int64_t num_renames = 0;
};

// Drives one client by hand. start() begins a shelve, step() gives the driver a pass,
// answer_oldest() plays the server, and run() alternates the two until nothing is left. What goes
// out through these helpers is copied into sent_ in the order it was written, so a test first lets
// the shelve play out and then asks sent_of() what went over the wire. A test with several cases
// must clear sent_ between them, or counts carry over.
class Shelve_Steps : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = hand_.make_workspace();
        Kez_Client &c = client();
        c.connection.user_id = ANN;
        Kez_Project *alpha = test_create_project(c.project_db, root_ + ".kez/", 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        // These paths get asset ids by being committed, so a file added later under one of them
        // needs no SHELVE_RENAMES. A path outside this list has to ask the server for an id.
        test_commit(*alpha, *dev, ANN, {{"Known.bin", 10}, {"Old/Kept.bin", 10}, {"Gone.bin", 10}});
        kez_project_save_cl_db(*alpha);
        kez_project_save_asset_path_db(*alpha);
        test_set_workspace_paths(c.workspace, root_, 1, 1);
        // The id is kept instead of a reference; ws_cl() looks the changelist up anew at each use,
        // so changes to the workspace between two uses do no harm.
        ws_cl_ = kez_workspace_create_changelist(c.workspace, true)->id;
        // Drops what the setup logged, so that the log checks see messages of the shelve alone.
        hand_.log.clear();
    }

    Kez_Client &client() { return *hand_; }
    Kez_Project &alpha() { return client().project_db.projects[0]; }
    Kez_Workspace_Changelist &ws_cl() { return *kez_workspace_get_changelist(client().workspace, ws_cl_); }

    // A file of the changelist with that status; its content written to disk (not for a folder or a deleted file).
    Kez_Workspace_File &add(const std::string &path, Status status, const std::string &content = {}) {
        Kez_Workspace &workspace = client().workspace;
        // A committed path finds its asset id here, which later decides whether the shelve has to
        // ask for one.
        const uint32_t asset_id = kez_project_get_asset_id(alpha(), path, false);
        Kez_Workspace_File &ws_file = *get(workspace, test_add_ws_file(workspace, path, asset_id));
        ws_file.transient_data.status = status;
        ws_file.fs_data.size = static_cast<int64_t>(content.size());
        // Made from the size alone: 10 bytes give 71, an empty file gives 1. Two contents of equal
        // length therefore share a checksum, so a test that needs to tell contents apart must not
        // count on it.
        ws_file.fs_data.checksum = content.size() * 7 + 1;
        if (!ws_file.is_directory && status != Status::DEL) {
            std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
            write_file(root_ + path, content);
        }
        kez_workspace_add_file_to_changelist(workspace, ws_file, ws_cl_);
        return ws_file;
    }
    // Takes every file out of the changelist, for the next case.
    void empty_changelist() {
        // Walks a copy of the list, because each removal changes the changelist's own list while
        // the loop is running.
        for (Flat_Array_Locator id : std::vector<Flat_Array_Locator>(ws_cl().files))
            kez_workspace_remove_file_from_changelist(client().workspace, *get(client().workspace, id));
    }
    Kez_Workspace_File *file(const std::string &path) {
        return kez_workspace_get_with_relative_path(client().workspace, path);
    }

    // The server's answer to a request, as it would answer one that it accepts.
    void fill_answer(const Kez_Command_Request &request, Kez_Command_Response &response) {
        switch (request.type) {
        case Type::SHELVE_BEGIN: response.data.shelve_begin = {SHELF_CL, 1, 0, ANN, Kez_Changelist_State::CREATED, 1}; break;
        case Type::SHELVE_RENAMES:
            // One id for each path, in the order of the paths, since the client matches them by
            // position. The counter is raised before use, so the first new path of a test gets id
            // 5.
            for (size_t i = 0; i < request.data.shelve_renames.new_asset_paths.size(); i++)
                response.data.shelve_renames.new_asset_ids.push_back(++next_asset_id_);
            break;
        case Type::SHELVE:
            // Asks for the content of each changed file that is neither a folder nor deleted. The
            // asset id is turned back into a path through the client's own project, which works
            // for new files because the client has recorded the ids from SHELVE_RENAMES by the
            // time it sends SHELVE. Transfer ids count up from 1 over the whole test.
            for (const Kez_Asset_Change &change : request.data.shelve.changes) {
                const std::string path = kez_project_build_relative_path_norm_alloc(alpha(), change.asset_id);
                const Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path_norm(client().workspace, path);
                if (ws_file && !ws_file->is_directory && change.type != Kez_Asset_Change_Type::DEL && !no_transfers_)
                    response.data.shelve.required_transfers.push_back({change.asset_id, 1, ++next_transfer_id_});
            }
            break;
        // Revision 1 by default, which makes the client follow up with a SHELVE_SYNC; a test sets
        // end_revision_ to 0 to play a shelve that changed nothing.
        case Type::SHELVE_END: response.data.shelve_end = {SHELF_CL, end_revision_, timestamp_now()}; break;
        case Type::SHELVE_SYNC:  // the shelf as the client holds it: nothing new
            response.data.shelve_sync.num_revisions = request.data.shelve_sync.synced_revision;
            response.data.shelve_sync.finished = true;
            break;
        default: break;
        }
    }
    // Answers the oldest request awaiting one; `bend` may change the answer or the request first.
    void answer_oldest(const std::function<void(Kez_Command_Request &, Kez_Command_Response &)> &bend = {}) {
        // Needs at least one request awaiting an answer: front() of an empty list is undefined.
        // The reference points to the client's own stored request and must not be used once the
        // response has been handled, as the request is gone by then.
        Kez_Command_Request &oldest = *hand_.written().front();
        Kez_Command_Response response;
        response.request_id = oldest.id;
        response.type = oldest.type;
        fill_answer(oldest, response);
        // Runs after the answer is filled in, so it can override parts of it. Changing the request
        // changes what the client believes it sent, which is how a mismatch is staged without a
        // wrong response.
        if (bend) bend(oldest, response);
        const size_t before = hand_.written().size();
        kez_client_handle_response(client(), response);
        // The answered request has left the front of the list, so new ones begin one place
        // earlier. With 3 awaiting, one answered and 2 sent in reply, the list holds 4 and the new
        // ones are at 2 and 3.
        record_from(before - 1);  // what the answer made the client send
    }
    // One pass of the driver with an empty outgoing ring; what it wrote is recorded.
    void step() {
        Kez_Network_Buffer &out = client().connection.socket.outgoing_buffer;
        // Stands for a socket that has taken everything. Without it the ring would fill up over a
        // long run, and the driver, which waits for room, would stop sending.
        out.cursor = 0;
        out.length = 0;
        const size_t before = hand_.written().size();
        kez_client_handle_shelves_in_progress(client());
        record_from(before);
    }
    // Relies on new requests being added at the end of the written list: whatever lies at `before`
    // or later is taken as new.
    void record_from(size_t before) {
        std::vector<Kez_Command_Request *> written = hand_.written();
        for (size_t i = before; i < written.size(); i++) {
            const Kez_Command_Request &request = *written[i];
            Sent sent;
            sent.type = request.type;
            if (request.type == Type::SHELVE_BEGIN) {
                sent.comment = request.data.shelve_begin.comment;
                sent.num_renames = request.data.shelve_begin.num_renames;
            }
            if (request.type == Type::SHELVE_RENAMES) sent.paths = request.data.shelve_renames.new_asset_paths;
            if (request.type == Type::SHELVE_REVERTS) sent.asset_ids = request.data.shelve_reverts.asset_ids;
            if (request.type == Type::SHELVE) sent.changes = request.data.shelve.changes;
            if (request.type == Type::UPLOAD_ASSET) {
                for (const Kez_Transfer_Info &piece : request.data.upload_asset.upload_transfers)
                    sent.pieces.push_back(piece.transfer_size);
                // Counts the uploads ahead of this one in the list, those still without an answer.
                // Four uploads written in one pass with none awaiting get 0, 1, 2 and 3, while
                // strict request-and-answer would give 0 each time.
                for (size_t j = 0; j < i; j++) sent.uploads_awaiting += written[j]->type == Type::UPLOAD_ASSET;
            }
            sent_.push_back(std::move(sent));
        }
    }
    // Returns the shelve's id, with 0 meaning that none was started. An id is also returned when
    // the shelve ends on the spot without a request, so a nonzero id does not prove that a
    // SHELVE_BEGIN went out.
    uint64_t start(std::span<const uint32_t> reverts = {}) {
        const size_t before = hand_.written().size();
        const uint64_t id = shelve_fixture_start(client(), ws_cl_, reverts);
        record_from(before);
        return id;
    }
    // Steps and answers until no shelve is left and every request is answered: up to `window` requests stay in
    // flight, so pipelining shows. `before_answer` runs before each answer and may stop the run (false).
    void run(int64_t window = 4, const std::function<bool()> &before_answer = {}) {
        // The bound turns a shelve that hangs into a failed test instead of an endless loop.
        // FAIL() below leaves just this function, which is why most callers wrap run() in
        // ASSERT_NO_FATAL_FAILURE.
        for (int round = 0; round < 100'000; round++) {
            const size_t before = hand_.written().size();
            // A finished or aborted shelve is no longer in this list, but its last requests, such
            // as SHELVE_ABORT, may still await answers. The driver is then left alone and the loop
            // goes on answering until none remain.
            if (!client().connection.shelves_in_progress.empty()) step();
            const size_t now = hand_.written().size();
            // Nothing awaits an answer: either the shelve is over, or the driver needs another
            // pass before it has something to send.
            if (now == 0) {
                if (client().connection.shelves_in_progress.empty()) return;
                continue;
            }
            // An answer is held back while the driver still adds requests and the window has room.
            // With window 4, one request written and one new in the next pass, no answer is given
            // yet; with window 1, each pass that leaves a request waiting is followed by an
            // answer.
            if (now == before || static_cast<int64_t>(now) >= window) {
                if (before_answer && !before_answer()) return;
                answer_oldest();
            }
        }
        FAIL() << "the shelve never ended";
    }
    // The pointers lead into sent_, so they go stale when it is cleared or grows. Take them once
    // the run is over and fetch them again for the next case.
    std::vector<const Sent *> sent_of(Type type) const {
        std::vector<const Sent *> found;
        for (const Sent &sent : sent_) if (sent.type == type) found.push_back(&sent);
        return found;
    }
    std::vector<std::vector<int64_t>> upload_pieces() const {
        std::vector<std::vector<int64_t>> pieces;
        for (const Sent *sent : sent_of(Type::UPLOAD_ASSET)) pieces.push_back(sent->pieces);
        return pieces;
    }
    // Where an aborted shelve leaves things.
    void expect_aborted(uint64_t shelve_id, bool server_told) {
        // Checks the local end of an abort: the client, the changelist and its files are all free
        // for another shelve. `server_told` is judged from sent_, so an abort left there by an
        // earlier case would spoil the result.
        Kez_Client &c = client();
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, tprint("Shelve with id % aborted", shelve_id))) << hand_.log.text();
        EXPECT_EQ(c.state, Kez_Client_State::IDLE);
        EXPECT_TRUE(c.connection.shelves_in_progress.empty());
        EXPECT_EQ(ws_cl().state, Kez_Workspace_Changelist_State::NONE);
        for (Flat_Array_Locator id : ws_cl().files) {
            EXPECT_EQ(get(c.workspace, id)->state, File_State::IDLE);
            EXPECT_EQ(get(c.workspace, id)->state_progress, 1.0f);
        }
        EXPECT_EQ(!sent_of(Type::SHELVE_ABORT).empty(), server_told);
    }
    // Looks at requests that still await an answer, unlike sent_of(), which searches what was
    // recorded. It also sees a request sent by a direct client call that bypassed start(), step()
    // and answer_oldest().
    bool has_written(Type type) {
        for (Kez_Command_Type written : hand_.written_types()) if (written == type) return true;
        return false;
    }

    Hand_Client hand_;
    std::string root_;
    int64_t ws_cl_ = 0;
    uint32_t next_asset_id_ = 4;  // three files and a folder were committed
    int64_t next_transfer_id_ = 0;
    uint32_t end_revision_ = 1;
    // Set to play a server that asks for no content at all, which takes the uploads out of tests
    // that are about packing changes or pacing.
    bool no_transfers_ = false;
    std::vector<Sent> sent_;
};

TEST(Shelve_Order, PathsAsUnsignedBytesPrefixFirstAndCommentsCutAtCharacters) {
    struct Pair {
        std::string before, after;
    };
    // "a/" before "a/b" is what puts a folder ahead of its contents. The pair "z" and 0xC3 0xA9
    // pins the unsigned comparison: as a signed char, 0xC3 would be negative and sort before "z"
    // (0x7A). Both directions are checked, since a sort needs a strict order.
    for (const Pair &pair : std::vector<Pair>{{"a/", "a/b"}, {"A", "a"}, {"a", "a/"}, {"z", "\xC3\xA9"}, {"ab", "b"}}) {
        Kez_Workspace_File a, b;
        a.relative_path = pair.before;
        b.relative_path = pair.after;
        EXPECT_TRUE(kez_shelve_file_less(&a, &b)) << pair.before << " " << pair.after;
        EXPECT_FALSE(kez_shelve_file_less(&b, &a)) << pair.before << " " << pair.after;
    }
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Cut {
        std::string comment;
        size_t kept;
    };
    // The limit is 32,768 bytes. After 32,767 or 32,766 letters just one or two bytes of the
    // three-byte character would fit, so it is dropped whole. After 32,765 it ends exactly at the
    // limit and stays, and only the "y" goes.
    for (const Cut &cut : std::vector<Cut>{{std::string(40'000, 'x'), 32'768},
                                           {std::string(32'768, 'x'), 32'768},
                                           {std::string(32'767, 'x') + euro, 32'767},
                                           {std::string(32'766, 'x') + euro + "y", 32'766},
                                           {std::string(32'765, 'x') + euro + "y", 32'768},
                                           {"short", 5}})
        EXPECT_EQ(kez_shelve_comment_cut(cut.comment, KEZ_SHELVE_MAX_COMMENT_BYTES), cut.kept) << cut.comment.size();
}

TEST_F(Shelve_Steps, NewFolderAndFileGoFolderFirstThenChangesThenContentThenTheEnd) {
    // Neither this folder nor the file in it has an asset id, while the two below were committed
    // in SetUp. That is why two renames are announced for four changes.
    add("New/", Status::ADD);
    add("New/Inside.txt", Status::ADD, "inside");
    add("Known.bin", Status::MOD, std::string(10, 'k'));
    add("Gone.bin", Status::DEL);
    ws_cl().comment = std::string(40'000, 'c');
    const uint64_t id = start();
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(run());

    const std::vector<const Sent *> begins = sent_of(Type::SHELVE_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]->comment.size(), 32'768u);
    // The workspace's own comment is shortened as well, so that it matches what was sent.
    EXPECT_EQ(ws_cl().comment.size(), 32'768u);
    EXPECT_EQ(begins[0]->num_renames, 2);
    const std::vector<const Sent *> renames = sent_of(Type::SHELVE_RENAMES);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0]->paths, (std::vector<std::string>{"New/", "New/Inside.txt"}));
    const std::vector<const Sent *> shelves = sent_of(Type::SHELVE);
    ASSERT_EQ(shelves.size(), 1u) << hand_.log.text();
    // In byte order the changes are Gone.bin, Known.bin, New/ and New/Inside.txt, which gives the
    // indexes used below.
    ASSERT_EQ(shelves[0]->changes.size(), 4u);
    EXPECT_EQ(shelves[0]->changes[0].type, Kez_Asset_Change_Type::DEL);  // "Gone.bin" sorts first
    EXPECT_EQ(shelves[0]->changes[3].asset_id, file("New/Inside.txt")->asset_id);
    EXPECT_EQ(shelves[0]->changes[3].size, 6);
    EXPECT_EQ(shelves[0]->changes[2].size, 0);  // the folder
    // Known.bin with 10 bytes and the new file with 6 share one request. The folder and the
    // deleted file have no content to send.
    EXPECT_EQ(upload_pieces(), (std::vector<std::vector<int64_t>>{{10, 6}}));
    EXPECT_EQ(sent_of(Type::SHELVE_END).size(), 1u);
    EXPECT_EQ(sent_of(Type::SHELVE_SYNC).size(), 1u);

    // The new paths are recorded with their parents and saved; the shelf link, cl.db and the changelist file too.
    EXPECT_EQ(kez_project_get_asset_id(alpha(), "new/inside.txt", true), file("New/Inside.txt")->asset_id);
    EXPECT_EQ(kez_project_get_parent_asset_id(alpha(), file("New/Inside.txt")->asset_id), file("New/")->asset_id);
    EXPECT_FALSE(alpha().asset_path_db.is_dirty);
    EXPECT_NE(hand_.log.text().find("Finished shelving 2 in "), std::string::npos) << hand_.log.text();
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    EXPECT_TRUE(client().connection.shelves_in_progress.empty());
    EXPECT_EQ(ws_cl().state, Kez_Workspace_Changelist_State::NONE);
    EXPECT_EQ(ws_cl().shelf_id, (Kez_Shelf_Id{SHELF_CL, 1}));
    for (Flat_Array_Locator file_id : ws_cl().files) EXPECT_EQ(get(client().workspace, file_id)->state, File_State::IDLE);
    // Read back from disk, because the link in memory would look right even if it had not been
    // saved.
    std::vector<Kez_Workspace_Changelist_Save> saved;
    kez_ws_cl_db_load(saved, client().workspace.branch_path);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].shelf_id, (Kez_Shelf_Id{SHELF_CL, 1}));
    ASSERT_NE(kez_project_get_cl_entry(alpha(), SHELF_CL), nullptr);
    EXPECT_TRUE(kez_project_load_cl(alpha(), SHELF_CL).has_value());
}

TEST_F(Shelve_Steps, ContentIsPackedIntoPiecesAndPipelined) {
    struct Case {
        std::vector<int64_t> sizes;
        std::vector<std::vector<int64_t>> requests;
    };
    // A piece holds at most 65,276 bytes: 200,000 is three of them (195,828) and 4,172 more. Small
    // files share a request, while a file one byte over the limit needs a request for that byte.
    // An empty file still gets a piece, of size 0, so that its transfer can be acknowledged.
    const std::vector<Case> cases = {
        {{10, 20}, {{10, 20}}},
        {{0}, {{0}}},
        {{200'000}, {{65'276}, {65'276}, {65'276}, {4'172}}},
        {{65'276, 65'277}, {{65'276}, {65'276}, {1}}},
        {{10, 0, 20}, {{10, 0, 20}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        empty_changelist();
        sent_.clear();
        for (size_t i = 0; i < c.sizes.size(); i++)
            add(tprint("case%_file%.bin", n, i), Status::ADD, std::string(static_cast<size_t>(c.sizes[i]), 'a' + i));
        n++;
        ASSERT_NE(start(), 0u);
        ASSERT_NO_FATAL_FAILURE(run());
        EXPECT_EQ(upload_pieces(), c.requests);
        // Only the 200,000-byte case makes four requests. Its second upload must have gone out
        // before the first was answered; otherwise the uploads would be waiting for each other.
        if (c.requests.size() == 4) {
            EXPECT_GE(sent_of(Type::UPLOAD_ASSET)[1]->uploads_awaiting, 1);
        }
        EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    }
}

TEST_F(Shelve_Steps, OnePassSendsEveryUploadTheConnectionHolds) {
    add("big.bin", Status::ADD, std::string(200'000, 'b'));
    ASSERT_NE(start(), 0u);
    // Answers whatever waits and lets the driver run only when nothing does, so the uploads
    // recorded when the loop stops come from a single round. Twenty rounds leave plenty for the
    // begin, the asset id and the change that come first.
    for (int i = 0; i < 20 && sent_of(Type::UPLOAD_ASSET).empty(); i++) {
        if (hand_.written().empty())
            step();
        else
            answer_oldest();
    }
    // The first pass that uploads sends the whole file, not one request.
    EXPECT_EQ(upload_pieces(), (std::vector<std::vector<int64_t>>{{65'276}, {65'276}, {65'276}, {4'172}}));
}

TEST_F(Shelve_Steps, RequestsArePackedUpToTheirBudget) {
    // Paths: 1,000-byte paths cost 1,016 each, so 64 fit; the 65th opens the next request.
    for (int i = 0; i < 70; i++) add(std::string(996, 'p') + std::to_string(1000 + i), Status::ADD, "x");
    ASSERT_NE(start(), 0u);
    ASSERT_NO_FATAL_FAILURE(run());
    const std::vector<const Sent *> renames = sent_of(Type::SHELVE_RENAMES);
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_EQ(renames[0]->paths.size(), 64u);
    EXPECT_EQ(renames[1]->paths.size(), 6u);
    EXPECT_EQ(renames[1]->paths[0], std::string(996, 'p') + "1064");

    // Change records: 64 bytes each, 1,020 in one request.
    empty_changelist();
    // Forgets the first shelve's requests, which would otherwise be counted with those of the
    // second.
    sent_.clear();
    no_transfers_ = true;
    for (int i = 0; i < 1'100; i++) add(tprint("m%.txt", 10'000 + i), Status::ADD, "y");
    ASSERT_NE(start(), 0u);
    ASSERT_NO_FATAL_FAILURE(run(300));
    const std::vector<const Sent *> shelves = sent_of(Type::SHELVE);
    ASSERT_EQ(shelves.size(), 2u);
    // 1,020 records take 65,280 bytes. The other 80 of the 1,100 go into a second request.
    EXPECT_EQ(shelves[0]->changes.size(), 1'020u);
    EXPECT_EQ(shelves[1]->changes.size(), 80u);
    // No transfer asked for: the end follows the last SHELVE answer at once.
    EXPECT_TRUE(sent_of(Type::UPLOAD_ASSET).empty());
    EXPECT_EQ(sent_of(Type::SHELVE_END).size(), 1u);
}

TEST_F(Shelve_Steps, ChangeRecordsCountTheirMerges) {
    // 64 + 8 x 400 = 3,264 bytes a record: 20 fit one request.
    std::vector<Test_File> committed;
    for (int i = 0; i < 25; i++) committed.push_back({"merged" + std::to_string(100 + i) + ".bin", 10});
    // Committed first so that the files have asset ids: the merges below are stored under those
    // ids, and under id 0 they would all land in one list.
    test_commit(alpha(), alpha().branch_db.branches[0], ANN, committed);
    no_transfers_ = true;
    for (const Test_File &merged : committed) {
        Kez_Workspace_File &ws_file = add(merged.path, Status::MOD, "x");
        std::vector<Kez_Merge> &merges = client().workspace.merge_db.merges[ws_file.asset_id];
        for (uint32_t m = 1; m <= 400; m++) merges.push_back({m, Kez_Merge_Type::FULL});
    }
    ASSERT_NE(start(), 0u);
    ASSERT_NO_FATAL_FAILURE(run());
    const std::vector<const Sent *> shelves = sent_of(Type::SHELVE);
    ASSERT_EQ(shelves.size(), 2u);
    // Twenty records take 65,280 bytes and a 21st would make 68,544. Counted without their merges,
    // all 25 would seem to fit a single request.
    EXPECT_EQ(shelves[0]->changes.size(), 20u);
    EXPECT_EQ(shelves[1]->changes.size(), 5u);
    EXPECT_EQ(shelves[1]->changes[4].merges.size(), 400u);
    EXPECT_EQ(shelves[1]->changes[4].merges[399], (Kez_Merge{400, Kez_Merge_Type::FULL}));
}

TEST_F(Shelve_Steps, RevertsGoInBatchesAndKnownFilesSkipTheAssetIds) {
    // 16,324 is one more than a request takes, so the batches must be 16,323 and 1; 5 fits in one.
    for (size_t count : {size_t{16'324}, size_t{5}}) {
        SCOPED_TRACE(count);
        sent_.clear();
        if (ws_cl().files.empty()) add("Known.bin", Status::MOD, std::string(10, 'k'));
        std::vector<uint32_t> reverts(count);
        // Most of these ids belong to no asset of the project. The client passes them on as given,
        // so the batch sizes add up to the full count.
        for (size_t i = 0; i < count; i++) reverts[i] = static_cast<uint32_t>(i + 1);
        ASSERT_NE(start(reverts), 0u);
        // Every file has a known id: straight from the begin to the changes.
        answer_oldest();
        EXPECT_EQ(client().connection.shelves_in_progress.back().state, Kez_Changelist_Shelve_State::SENDING_REVERTS);
        ASSERT_NO_FATAL_FAILURE(run());
        const std::vector<const Sent *> reverted = sent_of(Type::SHELVE_REVERTS);
        std::vector<size_t> sizes;
        for (const Sent *sent : reverted) sizes.push_back(sent->asset_ids.size());
        const std::vector<size_t> expected = count == 5 ? std::vector<size_t>{5} : std::vector<size_t>{16'323, 1};
        EXPECT_EQ(sizes, expected);
        EXPECT_TRUE(sent_of(Type::SHELVE_RENAMES).empty());
    }
    // The same file once more, now without reverts: the begin answer leads straight to SHELVING.
    // The shelve is left unfinished, as only that state is of interest.
    sent_.clear();
    ASSERT_NE(start(), 0u);
    answer_oldest();
    EXPECT_EQ(client().connection.shelves_in_progress.back().state, Kez_Changelist_Shelve_State::SHELVING);
}

TEST_F(Shelve_Steps, NothingChangedEndsWithoutASync) {
    add("Known.bin", Status::MOD, std::string(10, 'k'));
    // Makes the SHELVE_END answer report revision 0. The shelf link then keeps revision 0 and
    // there is nothing to fetch with a sync.
    end_revision_ = 0;
    ASSERT_NE(start(), 0u);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(sent_of(Type::SHELVE_SYNC).empty());
    EXPECT_NE(hand_.log.text().find(" (nothing changed)"), std::string::npos) << hand_.log.text();
    EXPECT_EQ(ws_cl().shelf_id, (Kez_Shelf_Id{SHELF_CL, 0}));
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
}

// Answers bent to show a fault: each aborts the shelve, which the server is told of.
TEST_F(Shelve_Steps, AnswersBeyondWhatWasAskedAbortTheShelve) {
    struct Case {
        const char *name;
        Type type;  // the answer to bend
        std::function<void(Kez_Command_Request &, Kez_Command_Response &)> bend;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ids", Type::SHELVE_RENAMES,
         [](Kez_Command_Request &, Kez_Command_Response &r) { r.data.shelve_renames.new_asset_ids.push_back(99); },
         "Received 2 asset ids, but had requested asset ids for 1 paths, aborting"},
        {"outside", Type::SHELVE,
         [](Kez_Command_Request &, Kez_Command_Response &r) {
             r.data.shelve.required_transfers = {{2, 1, 77}};  // "Old/" of the branch, not in the shelve
         },
         "The server asked for asset [asset:2] which is not part of shelve %, aborting"},
        {"ack", Type::UPLOAD_ASSET,
         [](Kez_Command_Request &q, Kez_Command_Response &) { q.data.upload_asset.upload_transfers[0].transfer_id = 55; },
         "Expected transfer with id % but received 55 instead"},
        {"more", Type::UPLOAD_ASSET,
         [](Kez_Command_Request &q, Kez_Command_Response &) { q.data.upload_asset.upload_transfers[0].transfer_size += 1; },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (ws_cl().files.empty()) add("Fresh.txt", Status::ADD, "fresh");
        // Without an id the file has to ask for one again, so each case passes through
        // SHELVE_RENAMES, the answer that the first case bends. Otherwise the id recorded in an
        // earlier case would skip that step.
        for (Flat_Array_Locator id : ws_cl().files) get(client().workspace, id)->asset_id = 0;
        sent_.clear();
        hand_.log.clear();
        const uint64_t id = start();
        ASSERT_NE(id, 0u);
        bool bent = false;
        // Window 1 answers after each pass that leaves something waiting, which keeps the shelve
        // from running far ahead of the bent answer.
        run(1, [&] {
            if (bent || hand_.written().front()->type != c.type) return true;
            bent = true;
            const int64_t transfer_id = next_transfer_id_;
            answer_oldest(c.bend);
            if (!c.error.empty()) {
                // The message about a foreign asset names the shelve, the one about a wrong
                // acknowledgement names the transfer. With a single file in the changelist, the
                // last transfer id given out is the one being uploaded. The "ids" message has no
                // placeholder, so its number goes unused.
                const uint64_t number = c.type == Type::SHELVE ? id : static_cast<uint64_t>(transfer_id);
                EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, tprint(c.error, number))) << hand_.log.text();
            }
            // run() answers another request right after this, which needs one still waiting: the
            // SHELVE_ABORT that the bent answer has just made the client send.
            return true;
        });
        EXPECT_TRUE(bent);
        expect_aborted(id, true);
        EXPECT_TRUE(sent_of(Type::SHELVE_END).empty());
        while (!hand_.written().empty()) answer_oldest();
    }
    hand_.log.clear();
    // An id that no shelve in progress has gives a warning and no request. Every earlier request
    // was answered above, so an abort found waiting could come only from this call.
    kez_client_shelve_abort(client(), 12345);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::WARN, "Cannot abort shelve in progress with id 12345, ignoring shelve abort"));
    EXPECT_FALSE(has_written(Type::SHELVE_ABORT));
}

// A file that changed or went away between its hash and its upload is never sent as a mix.
TEST_F(Shelve_Steps, ChangedFilesAbortTheUploadAndLinksAreNeverFollowed) {
    Temp_Dir outside;
    // Ten bytes, the same as the file being shelved, so a followed link would pass every check of
    // size and content. Only refusing the link itself can stop the upload.
    write_file(outside.path() + "secret", "0123456789");
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"grown", [](const std::string &p) { write_file(p, "0123456789abc"); },
         "[asset:%] was changed since shelving started, read more bytes than expected"},
        {"shrunk", [](const std::string &p) { write_file(p, "0123"); },
         "[asset:%] was changed since shelving started, expected to read 10 bytes but instead read 4 bytes"},
        {"deleted", [](const std::string &p) { unlink(p.c_str()); }, "Failed to open file with normalized path '%'"},
        {"link", [&](const std::string &p) { unlink(p.c_str()); symlink((outside.path() + "secret").c_str(), p.c_str()); },
         "Failed to open file with normalized path '%'"},
        {"folder link",
         [&](const std::string &p) {
             // Here the last part of the path is an ordinary file with the expected content and a
             // parent folder is the link, so checking the final name alone would not be enough.
             const std::string folder = std::filesystem::path(p).parent_path().string();
             std::filesystem::remove_all(folder);
             symlink(outside.path().c_str(), folder.c_str());
             write_file(outside.path() + std::filesystem::path(p).filename().string(), "0123456789");
         },
         "Failed to open file with normalized path '%'"},
        {"fifo", [](const std::string &p) { unlink(p.c_str()); mkfifo(p.c_str(), 0600); },
         "Failed to open file with normalized path '%'"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        empty_changelist();
        // Each case uses its own folder (d0/, d1/ and so on), as a case may leave a link or a pipe
        // where its file was.
        add(tprint("d%/", n), Status::ADD);
        const std::string path = tprint("d%/f.bin", n++);
        add(path, Status::ADD, "0123456789");
        sent_.clear();
        hand_.log.clear();
        const uint64_t id = start();
        ASSERT_NE(id, 0u);
        bool changed = false;
        run(1, [&] {
            // Just before the SHELVE answer, the size and checksum have been sent and no content
            // has been read yet. That answer asks for the transfer, so the read meets the changed
            // file.
            if (!changed && hand_.written().front()->type == Type::SHELVE) {
                changed = true;
                c.change(root_ + path);
            }
            return true;
        });
        ASSERT_TRUE(changed);
        const Kez_Workspace_File *ws_file = file(path);
        // The messages take different values: those that start with "[asset" name the asset id,
        // the others the lower-case path. The id is read after the run because the file had none
        // when it was added.
        const std::string error = c.error.find("[asset") == 0 ? tprint(c.error, ws_file->asset_id)
                                                              : tprint(c.error, utf8_to_lower_unique(path));
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, error)) << hand_.log.text();
        EXPECT_TRUE(sent_of(Type::UPLOAD_ASSET).empty());
        expect_aborted(id, true);
        while (!hand_.written().empty()) answer_oldest();
    }
}

TEST_F(Shelve_Steps, AShelveThatCannotBeginEndsLocally) {
    // The empty changelist must come first, since the second case adds a file to get past that
    // check and reach the missing branch.
    for (bool has_branch : {true, false}) {
        SCOPED_TRACE(has_branch);
        hand_.log.clear();
        if (!has_branch) {
            add("Known.bin", Status::MOD, std::string(10, 'k'));
            client().workspace.branch_id = 7;
        }
        const uint64_t id = start();
        ASSERT_NE(id, 0u);
        if (has_branch)
            EXPECT_TRUE(hand_.log.has(Kez_Log_Level::WARN,
                                      tprint("Tried to shelve workspace cl % which doesn't have any files, ignoring.",
                                             ws_cl_)));
        else
            EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR,
                                      "Shelve begin failed because there's no branch, which should never happen"));
        // No SHELVE_BEGIN was sent, so the server knows nothing of this shelve and must not be
        // sent an abort for it.
        expect_aborted(id, false);
        EXPECT_TRUE(hand_.written().empty());
    }
}

// Mended: a workspace changelist linked to a changelist that the server dropped at its start (its first shelve was
// cut short by a server stop) was refused at every commit. The link is forgotten and the same shelve begins anew under
// a new changelist; an answer that names no such link is an error as any other, so the begin is retried once at most.
TEST_F(Shelve_Steps, AChangelistTheServerNoLongerKnowsIsForgottenAndTheShelveBeginsAnew) {
    constexpr uint32_t DROPPED_CL = 9;
    // Sets the error and leaves the filled-in answer in place.
    const auto refuse_as_unknown = [](Kez_Command_Request &, Kez_Command_Response &response) {
        response.error = Kez_Command_Error::CHANGELIST_UNKNOWN_ID;
    };
    const auto begin_of = [&](size_t at) -> const Kez_Shelve_Begin_Request & {
        return hand_.written().at(at)->data.shelve_begin;
    };
    // Reads the link from disk, to tell a link forgotten in memory from one also forgotten in the
    // saved changelist. A changelist missing from the save gives an empty id.
    const auto saved_shelf_id = [&] {
        std::vector<Kez_Workspace_Changelist_Save> saves;
        kez_ws_cl_db_load(saves, kez_client_get_branch_path_talloc(client(), ""));
        for (const Kez_Workspace_Changelist_Save &save : saves)
            if (save.id == ws_cl_) return save.shelf_id;
        return Kez_Shelf_Id{};
    };
    add("Known.bin", Status::MOD, std::string(10, 'k'));
    ws_cl().comment = "linked";
    ws_cl().shelf_id = {DROPPED_CL, 0};
    // Puts the old link on disk first; otherwise the later check for an empty saved link would
    // pass without anything having been written.
    ASSERT_TRUE(kez_workspace_save_changelists(client()));

    const uint64_t id = start();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::SHELVE_BEGIN});
    EXPECT_EQ(begin_of(0).cl_id, DROPPED_CL);
    hand_.log.clear();
    answer_oldest(refuse_as_unknown);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::WARN,
                              tprint("Changelist % is not known to the server, so workspace changelist % forgets it "
                                     "and shelves as a new changelist",
                                     DROPPED_CL, ws_cl_)))
        << hand_.log.text();
    for (Kez_Log_Level level : hand_.log.levels) EXPECT_NE(level, Kez_Log_Level::ERROR) << hand_.log.text();
    EXPECT_EQ(ws_cl().shelf_id, Kez_Shelf_Id{});
    EXPECT_EQ(saved_shelf_id(), Kez_Shelf_Id{});
    // The refusal alone makes the client send the new begin, with no pass of the driver in
    // between. It keeps the shelve's id and comment, and changelist id 0 asks for a new
    // changelist.
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::SHELVE_BEGIN});
    EXPECT_EQ(begin_of(0).shelve_id, id);
    EXPECT_EQ(begin_of(0).cl_id, 0u);
    EXPECT_EQ(begin_of(0).comment, "linked");
    ASSERT_EQ(client().connection.shelves_in_progress.size(), 1u);
    EXPECT_EQ(client().state, Kez_Client_State::SHELVING);

    // The new changelist's answer goes on as any first shelve.
    run();
    EXPECT_EQ(ws_cl().shelf_id, (Kez_Shelf_Id{SHELF_CL, 1}));
    EXPECT_EQ(saved_shelf_id(), (Kez_Shelf_Id{SHELF_CL, 1}));
    EXPECT_TRUE(sent_of(Type::SHELVE_ABORT).empty());

    // A shelf sync answered first (a project sync asks for every linked shelf) forgets the link, and the begin
    // answered after it starts anew without a second WARN; a shelf sync for a changelist nothing links to fails.
    sent_.clear();
    ws_cl().shelf_id = {DROPPED_CL, 0};
    ASSERT_TRUE(kez_workspace_save_changelists(client()));
    // The sync goes out first, and the begin is written while the link still stands, so both name
    // the dropped changelist and both get refused.
    ASSERT_NE(kez_client_shelve_sync(client(), DROPPED_CL, {}), 0u);
    ASSERT_NE(start(), 0u);
    ASSERT_EQ(hand_.written_types(), (std::vector<Type>{Type::SHELVE_SYNC, Type::SHELVE_BEGIN}));
    hand_.log.clear();
    answer_oldest(refuse_as_unknown);
    EXPECT_EQ(saved_shelf_id(), Kez_Shelf_Id{});
    // The link is already gone when this refusal comes. The begin must still be sent anew, not
    // treated as a mismatch, and the one WARN counted below is that of the sync.
    answer_oldest(refuse_as_unknown);
    EXPECT_EQ(std::count(hand_.log.levels.begin(), hand_.log.levels.end(), Kez_Log_Level::WARN), 1) << hand_.log.text();
    for (Kez_Log_Level level : hand_.log.levels) EXPECT_NE(level, Kez_Log_Level::ERROR) << hand_.log.text();
    ASSERT_EQ(hand_.written_types(), std::vector<Type>{Type::SHELVE_BEGIN});
    EXPECT_EQ(begin_of(0).cl_id, 0u);
    run();
    EXPECT_EQ(ws_cl().shelf_id.cl_id, SHELF_CL);
    // The workspace changelist is now linked to SHELF_CL, so there is no link to forget and the
    // refusal is reported as a plain error.
    ASSERT_NE(kez_client_shelve_sync(client(), DROPPED_CL, {}), 0u);
    answer_oldest(refuse_as_unknown);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "[FAIL] SHELVE_SYNC: CHANGELIST_UNKNOWN_ID")) << hand_.log.text();
    EXPECT_EQ(ws_cl().shelf_id.cl_id, SHELF_CL);

    // Refused again, or refused for a changelist the workspace changelist is not linked to: an error that ends the
    // shelve, the link left as it is.
    for (uint32_t linked : {0u, DROPPED_CL + 1}) {
        SCOPED_TRACE(linked);
        sent_.clear();
        ws_cl().shelf_id = {linked, 0};
        ws_cl().state = Kez_Workspace_Changelist_State::NONE;
        const uint64_t again = start();
        ASSERT_NE(again, 0u);
        hand_.log.clear();
        answer_oldest([&](Kez_Command_Request &request, Kez_Command_Response &response) {
            // Changes the changelist id in the client's stored request, so the refusal seems to
            // concern that one while the workspace changelist keeps its own link.
            request.data.shelve_begin.cl_id = linked == 0 ? 0 : DROPPED_CL;
            refuse_as_unknown(request, response);
        });
        EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "[FAIL] SHELVE_BEGIN: CHANGELIST_UNKNOWN_ID"))
            << hand_.log.text();
        expect_aborted(again, true);
        EXPECT_EQ(ws_cl().shelf_id, (Kez_Shelf_Id{linked, 0}));
        // A single begin shows that the client did not try again.
        EXPECT_TRUE(sent_of(Type::SHELVE_BEGIN).size() == 1);
        while (!hand_.written().empty()) hand_.answer_oldest();
    }
}

TEST_F(Shelve_Steps, TheDriverWaitsForRoomAndReportsAStuckBeginOnce) {
    add("Known.bin", Status::MOD, std::string(10, 'k'));
    no_transfers_ = true;
    ASSERT_NE(start(), 0u);
    answer_oldest();  // SHELVING: the next step sends a SHELVE
    Kez_Connection &connection = client().connection;
    // With the places for awaiting requests taken, the driver must leave the change unsent and
    // keep its position.
    hand_.fill_awaiting(0);
    // Calls the driver directly, because step() empties the outgoing ring first and would undo the
    // fill levels set below.
    kez_client_handle_shelves_in_progress(client());
    EXPECT_EQ(connection.shelves_in_progress.back().index_sent, 0);
    while (connection.requests.count > 0) hand_.answer_oldest();
    Kez_Network_Buffer &out = connection.socket.outgoing_buffer;
    out.cursor = 0;
    out.length = out.capacity - 65'535;  // one byte short of a frame
    kez_client_handle_shelves_in_progress(client());
    EXPECT_EQ(connection.shelves_in_progress.back().index_sent, 0);
    // Exactly 65,536 bytes are free now, and the one change goes out. Together with the case above
    // this pins the limit to the byte.
    out.length = out.capacity - 65'536;
    kez_client_handle_shelves_in_progress(client());
    EXPECT_EQ(connection.shelves_in_progress.back().index_sent, 1);

    // A second shelve record waiting for its begin answer, reported once after 10 s.
    clock_set(timestamp_now(), 100);
    Kez_Changelist_Shelve waiting;
    waiting.id = 99;
    // Equal to the clock set above, so the shelve has waited exactly 10 s at the first pass below
    // and 10.5 s at the next two. Three passes must give one report.
    waiting.start_time = 100;
    connection.shelves_in_progress.push_back(std::move(waiting));
    out.length = 0;
    hand_.log.clear();
    clock_advance(10);
    kez_client_handle_shelves_in_progress(client());
    clock_advance(0.5);
    kez_client_handle_shelves_in_progress(client());
    kez_client_handle_shelves_in_progress(client());
    clock_release();
    size_t traps = 0;
    for (const std::string &line : hand_.log.lines) traps += line.starts_with("### Bug trap sprung: ");
    EXPECT_EQ(traps, 1u) << hand_.log.text();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::WARN, "---- Internal State Start ----"));
    // This record was made by hand and no request stands behind it, so it is taken out again
    // before the fixture is torn down.
    connection.shelves_in_progress.pop_back();
}

} // namespace
