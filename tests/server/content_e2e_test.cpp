// Stored content through the real `kez-cli server`: the road of a changelist from one client's shelve to another's
// download, clients that vanish mid-upload, a stop at every write of a commit and at random moments while commits
// run, and fifty clients shelving, committing and getting at once. Every process started here is stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "content_e2e_support.h"

namespace {

using Error = Kez_Command_Error;
using Change = Kez_Asset_Change_Type;

// Each test gets its own server and judges it from two sides: through connected clients, and by
// reading the project files in the server's folder directly. The tests that stop or kill the
// server call start() again on the same server_ and expect the repository to be there still, so
// state builds up over the rounds of one test. Helpers that read the folder report what is on
// disk, whatever the running server holds in memory.
class Content_End_To_End : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(start()); }

    // Starts the server (with the commit crash seam armed at that write when `crash_after_write` is above 0).
    bool start(int crash_after_write = 0) {
        // The child inherits the variable when it is started, so it must be set before start() and
        // removed straight after. Left in place, it would arm the next, plain start() as well, and
        // that server would die in its first commits.
        if (crash_after_write > 0)
            setenv(KEZ_TEST_COMMIT_CRASH_VARIABLE, std::to_string(crash_after_write).c_str(), 1);
        const bool started = server_.start();
        unsetenv(KEZ_TEST_COMMIT_CRASH_VARIABLE);
        if (!started) ADD_FAILURE() << server_.process().console() << server_.process().log();
        // After each start the administrator stands at project 1, branch 1, changelist 0. A test
        // that goes on from earlier commits has to move it to the head itself.
        if (started) server_.admin().current_changelist({1, 1, 0});
        return started;
    }
    std::string folder() { return server_.process().folder(); }
    // The whole log, once the server has stopped (it writes its log through a buffer).
    std::string final_log() {
        // Clients lose their server here, so a test calls this as its last step.
        server_.stop();
        return server_.process().log();
    }
    // Tests call this again after each start() instead of keeping a Content_User from before a
    // restart.
    Content_User admin() { return Content_User(server_.admin()); }
    Content_User user(const std::string &email, Kez_Full_Changelist_Id at = {1, 1, 0},
                      Kez_User_Role role = Kez_User_Role::NORMAL) {
        return Content_User(server_.connect_user(email, role, at));
    }
    Content_User again(const std::string &email, Kez_Full_Changelist_Id at = {1, 1, 0}) {
        // Unlike user(), this logs in with an email that must already be known, over a new
        // connection. A failed connection or login yields a null client, which the caller has to
        // check before using it.
        std::unique_ptr<Protocol_Client> client = server_.connect();
        if (!client || client->login(email, at) != Error::NONE) return Content_User(nullptr);
        return Content_User(std::move(client));
    }
    // The project's files as a fresh start reads them.
    Kez_Project load_project() {
        // Branch asset databases need a further kez_branch_init, which the callers that read
        // dev.asset_db make themselves.
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, folder() + "1/");
        return project;
    }
    // The storage figures the server reports equal a fresh walk of its folder (the log's aside).
    void expect_storage_matches_walk(Protocol_Client &client) {
        // The ASSERTs leave only this helper, not the calling test. The server must have settled
        // first: a walk made while an aborted upload is still being removed could differ from the
        // kept figures, so tests wait for the unfinished folder to empty before calling.
        Kez_Command_Response stats = Protocol_Client::last(client.call(protocol_request(Kez_Command_Type::SERVER_STATS)));
        ASSERT_EQ(Error::NONE, stats.error);
        Kez_Project_Db db;
        ASSERT_TRUE(kez_project_db_load(db, folder()));
        Kez_Storage_Stats walked;
        kez_determine_storage_usage(&walked, folder(), &db);
        const Kez_Storage_Stats &kept = stats.data.server_stats.stats.storage_stats;
        EXPECT_EQ(walked.project_stats, kept.project_stats);
    }

    // What a stop at any moment may leave: every changelist committed everywhere or not at all, each commit id given
    // once along an unbroken chain. Empty when sound, else what is wrong.
    std::string check_repository() {
        // Works purely from files, in two passes: first the branch chain and heads, then each
        // changelist's own file against its entry. Faults are gathered as text instead of stopping
        // at the first, so one failure shows the whole damage. It looks at the first branch only,
        // so a test that commits to another branch would be reported as having an incomplete
        // chain.
        Kez_Project project = load_project();
        std::ostringstream faults;
        std::set<uint32_t> committed;
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries)
            if (entry.commit_id != 0) committed.insert(entry.cl_id);
        // The branch chain from its head holds every committed changelist once, numbered down to 1.
        Kez_Branch &dev = project.branch_db.branches[0];
        std::set<uint32_t> chain;
        // Zero means that no entry has been visited yet, so the head may have any number. From
        // then on it is the number the next older entry must have: for commit ids 3, 2, 1 it goes
        // 0, 2, 1, 0.
        uint32_t expected_number = 0;
        for (uint32_t id = dev.info.head_cl_id; id != 0;) {
            const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, id);
            // A failed insert means the id was met before, so the links form a loop. Leaving here
            // keeps the walk from running for ever, and a missing entry would have no link to
            // follow.
            if (!entry || !chain.insert(id).second) {
                faults << "broken chain at " << id << "\n";
                break;
            }
            if (expected_number != 0 && entry->commit_id != expected_number) faults << "commit id gap at " << id << "\n";
            expected_number = entry->commit_id - 1;
            id = entry->prev_committed_cl_id;
        }
        // A chain that ends at commit 1 leaves 0 behind, while one that ends early at commit 3
        // leaves 2. A head of 0 despite commits also leaves 0, and the set comparison that follows
        // catches that case.
        if (!committed.empty() && expected_number != 0) faults << "chain does not reach commit 1\n";
        // Finds both a commit that the head cannot reach and an uncommitted changelist that is
        // linked into the chain.
        if (chain != committed) faults << "chain holds " << chain.size() << " of " << committed.size() << "\n";
        // The set is ordered, so its last element is the highest committed changelist id, which
        // must be the project's head. With nothing committed the head must be 0.
        if (project.cl_db.head_cl_id != (committed.empty() ? 0 : *committed.rbegin())) faults << "project head\n";
        // asset.db was written with the commit that moved the head.
        Dv_File asset_db = kez_read_dv(folder() + "1/1/asset.db", true);
        // The line break is part of the searched text, so head 1 does not match a file built from
        // head 12. Before the first commit the head is 0 and nothing is demanded.
        if (dev.info.head_cl_id != 0 &&
            asset_db.buffer.find(tprint("built_from_head_cl_id = %\n", dev.info.head_cl_id)) == std::string::npos)
            faults << "asset.db is not built from the head " << dev.info.head_cl_id << "\n";
        // Needed before the second pass, which looks assets up in dev.asset_db.
        kez_branch_init(dev, project, folder() + "1/1/");
        std::set<uint32_t> shelves_committed;
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
            const Kez_Changelist *cl = kez_project_get_cl(project, entry.cl_id);
            const bool is_committed = entry.commit_id != 0;
            // A stop may leave an entry without a readable changelist as long as it was never
            // committed. A committed one must have its file.
            if (!cl) {
                if (is_committed) faults << "committed " << entry.cl_id << " has no file\n";
                continue;
            }
            // The entry's commit id and the state in the changelist's file both tell whether it is
            // committed. A stop between writing the two would show up here as a disagreement.
            if (is_committed != (cl->state == Kez_Changelist_State::COMMITTED))
                faults << "changelist " << entry.cl_id << " state " << static_cast<int>(cl->state) << " entry "
                       << entry.commit_id << "\n";
            // A shelf older than the head is committed as a new changelist, and the two must point
            // at each other. If shelf 1 is committed as changelist 3, then 3 links to 1, while 1
            // is COMMITTED_LATER and links to 3.
            if (cl->state == Kez_Changelist_State::COMMITTED && cl->linked_id != 0) {
                const Kez_Changelist *shelf = kez_project_get_cl(project, cl->linked_id);
                if (!shelf || shelf->state != Kez_Changelist_State::COMMITTED_LATER || shelf->linked_id != cl->id)
                    faults << "link of " << cl->id << "\n";
                // Two committed changelists naming the same shelf would mean that a commit
                // repeated after a stop was applied twice.
                if (!shelves_committed.insert(cl->linked_id).second) faults << "shelf committed twice\n";
            }
            if (!is_committed) continue;
            for (const Kez_Asset_Change &change : cl->committed_revision.changes) {
                const Kez_Asset *asset = kez_asset_db_get(dev.asset_db, change.asset_id);
                bool found = false;
                // For an unknown asset the loop runs over an empty list, so found stays false and
                // the asset is reported like one that lacks the revision.
                for (const Kez_Asset_Revision &r : asset ? asset->revisions : std::vector<Kez_Asset_Revision>{})
                    found = found || r.cl_id == cl->id;
                if (!found) faults << "asset " << change.asset_id << " lacks " << cl->id << "\n";
            }
        }
        return faults.str();
    }
    // CHECK_INTEGRITY of project 1 from the administrator: every result PASSED; how many.
    size_t expect_integrity_passes() {
        // Needs a running server. Results arrive in pages, so they are counted across them. An
        // empty answer would otherwise pass without checking anything, hence the check that there
        // is at least one page.
        Content_User a = admin();
        std::vector<Kez_Command_Response> pages = a->check_integrity(1);
            size_t checked = 0;
        EXPECT_FALSE(pages.empty());
        for (const Kez_Command_Response &page : pages) {
            EXPECT_EQ(Error::NONE, page.error);
            for (const Kez_Checked_Cl &c : page.data.check_integrity.cls_checked) {
                EXPECT_EQ(Kez_Changelist_Integrity::PASSED, c.integrity) << c.cl_id;
                checked++;
            }
        }
        return checked;
    }

    // Declared before server_, so it is constructed first and destroyed last, outliving the server
    // object and the connections it holds.
    Client_App client_app_;
    Running_Server server_;
};

// Follows a single changelist through shelve, commit and download, comparing the files on disk,
// the notifications and the downloaded bytes at each stage. A does the work, B watches from the
// same branch and C from a second one.
TEST_F(Content_End_To_End, TheRoadOfAChangelistFromOneClientToAnother) {
    Content_User a = admin();
    Content_User b = user("b@kez.test");
    // A second branch of alpha, with client C on it.
    Kez_Command_Request branch = protocol_request(Kez_Command_Type::BRANCH_ADD);
    branch.data.branch_add.project_id = 1;
    branch.data.branch_add.name = "feature";
    ASSERT_EQ(Error::NONE, a->call(std::move(branch)).error);
    // Branch 2 must exist before C can log in on it, so this comes after BRANCH_ADD.
    Content_User c = user("c@kez.test", {1, 2, 0});
    ASSERT_TRUE(b.client && c.client);

    const std::vector<uint8_t> hero = content_structured(300'000, 1);
    const std::vector<uint8_t> readme = content_text(5'000, 2);
    Content_Client::Shelve_Options options;
    options.new_paths = {"art/"};
    Content_Client::Shelved shelved =
        a->shelve(1, 1, 0, {file_of("art/hero.png", hero), file_of("readme.txt", readme)}, options);
    ASSERT_EQ(Error::NONE, shelved.error) << static_cast<int>(shelved.failed_at);
    EXPECT_EQ(1u, shelved.cl_id);
    // Three ids for two files, because the new folder art/ is an asset too. It takes id 1, which
    // makes hero.png 2 and readme.txt 3, the ids B asks for later. Only the two files have content
    // to transfer.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), shelved.new_asset_ids);
    EXPECT_EQ(2u, shelved.transfers.size());
    EXPECT_EQ(1u, shelved.cl_revision);
    const std::string revision = folder() + "1/cls/000/1/1/";
    for (const std::string &f : {revision + "0", revision + "manifest", revision + "cl_revision",
                                 folder() + "1/cls/000/1/cl"})
        EXPECT_TRUE(file_exists(f)) << f;
    // The chunk file: lengths and LZ4 blocks that decode to both files, whose checksums are the recorded ones.
    const std::string chunk = read_file(revision + "0");
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(content_decompress({reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()}, decoded));
    std::vector<uint8_t> both = hero;
    // The chunk holds the files in the order they were shelved, so the expected content is the two
    // joined in that same order.
    both.insert(both.end(), readme.begin(), readme.end());
    EXPECT_EQ(both, decoded);
    Kez_Project project = load_project();
    Kez_Changelist *shelf = kez_project_get_cl(project, 1);
    ASSERT_TRUE(shelf);
    const Kez_Changelist_Revision *recorded = kez_project_get_cl_revision(project, *shelf, 1);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(kez_content_checksum(hero), recorded->changes[0].checksum);
    EXPECT_EQ(kez_content_checksum(readme), recorded->changes[1].checksum);

    ASSERT_EQ(1u, b.wait_for(Kez_Notification_Type::CL_SHELVED).size());
    Kez_Command_Response committed = a->commit(1, 1, 1, 1);
    ASSERT_EQ(Error::NONE, committed.error);
    EXPECT_EQ(1u, committed.data.commit.cl_id);
    ASSERT_EQ(1u, b.wait_for(Kez_Notification_Type::CL_COMMITTED).size());
    ASSERT_EQ(1u, c.wait_for(Kez_Notification_Type::CL_COMMITTED).size());
    // A is not told of its own actions. This is looked at only after B and C have received their
    // notifications, when the server has already sent some out.
    EXPECT_TRUE(a.client->received(Kez_Notification_Type::CL_SHELVED).empty());
    EXPECT_TRUE(a.client->received(Kez_Notification_Type::CL_COMMITTED).empty());
    EXPECT_NE(std::string::npos, read_file(folder() + "1/1/branch_info").find("head_cl_id = 1"));
    Kez_Project after = load_project();
    EXPECT_EQ(1u, after.cl_db.head_cl_id);
    Kez_Branch &dev = after.branch_db.branches[0];
    EXPECT_NE(std::string::npos, read_file(folder() + "1/1/asset.db").find("built_from_head_cl_id = 1"));
    kez_branch_init(dev, after, folder() + "1/1/");
    // The folder and the two files.
    EXPECT_EQ(3u, dev.asset_db.assets.size());

    // B downloads the stored bytes exactly; decoded they are A's files.
    Content_Client::Got got = b->get(1, 1, {1, 0}, {{1, 1, 2}, {1, 1, 3}});
    ASSERT_EQ(Error::NONE, got.error);
    std::string stored(got.stored[1].begin(), got.stored[1].end());
    stored.append(got.stored[2].begin(), got.stored[2].end());
    EXPECT_EQ(chunk, stored);
    for (auto &[id, expected] : std::map<int64_t, const std::vector<uint8_t> *>{{1, &hero}, {2, &readme}}) {
        ASSERT_TRUE(content_decompress(got.stored[id], decoded));
        EXPECT_EQ(*expected, decoded) << id;
    }
    expect_storage_matches_walk(*a.client);
    EXPECT_NE(std::string::npos, final_log().find("Changelist 1 committed by [user:1]"));
}

// An upload to changelist 2 is broken off twice, once by killing the process and once by closing
// the socket. Both times the half-written revision must disappear, the storage figures must match
// the folder again and the changelist must stay usable.
TEST_F(Content_End_To_End, ClientsThatVanishMidUploadLeaveNothingHalfMade) {
    Content_User a = admin();
    const std::vector<uint8_t> first = content_mixed(200'000, 9);
    ASSERT_EQ(Error::NONE, a->shelve(1, 1, 0, {file_of("kept.bin", first)}).error);
    ASSERT_EQ(Error::NONE, a->commit(1, 1, 1, 1).error);
    // Changelist 2 is v's: only its owner (from any machine) or a manager may shelve on it.
    Content_User v_first = user("v@kez.test");
    ASSERT_TRUE(v_first.client);
    ASSERT_EQ(Error::NONE, v_first->shelve(1, 1, 0, {file_of("work.bin", content_random(50'000, 1))}).error);  // rev 1
    // The folder of changelist 2, revision 2. Revision 1 is complete, so both broken uploads write
    // here.
    const std::string unfinished = folder() + "1/cls/000/2/2/";
    const auto unfinished_chunks = [&] {
        std::vector<std::string> names;
        // A missing folder counts as empty, so the waits below succeed whether the folder itself
        // goes or just its contents.
        if (std::filesystem::exists(unfinished))
            for (const auto &e : std::filesystem::directory_iterator(unfinished)) names.push_back(e.path().filename());
        return names;
    };

    // Killed while its upload is under way.
    {
        Tool_Process tool({"hang", server_.process().port_text(), folder() + "ssl_certificate.pem", "v@kez.test", "2",
                           "3000000", "5"});
        // Waiting for the tool's output puts the kill after the upload has begun, and the next
        // check confirms that something is on disk. Killed earlier, there would be nothing to
        // clean up and the test would prove nothing.
        ASSERT_TRUE(tool.wait_for_output("PAUSED 0", 60)) << tool.output() << tool.errors();
        EXPECT_FALSE(unfinished_chunks().empty());
        tool.kill_now();
    }
    // The server notices the lost client in its own time, so this polls before the figures are
    // compared.
    ASSERT_TRUE(wait_until([&] { return unfinished_chunks().empty(); }, 20));
    expect_storage_matches_walk(*a.client);

    // Its socket closed while its upload is under way.
    {
        Content_User v = again("v@kez.test");
        ASSERT_TRUE(v.client);
        const std::vector<uint8_t> big = content_random(2'000'000, 3);
        // The protocol steps are sent one by one because shelve() would run the upload to its end.
        // The shelve id 7 ties the four requests together and is what the log is searched for at
        // the end.
        Kez_Command_Request begin = Content_Client::make(Kez_Command_Type::SHELVE_BEGIN);
        begin.data.shelve_begin = {7, 1, 1, 2, 0, false, "", 1, 1, 0};
        ASSERT_EQ(Error::NONE, v->call(std::move(begin)).error);
        Kez_Command_Request renames = Content_Client::make(Kez_Command_Type::SHELVE_RENAMES);
        renames.data.shelve_renames = {7, {"closed.bin"}, {}};
        const uint32_t id = v->call(std::move(renames)).data.shelve_renames.new_asset_ids.at(0);
        Kez_Command_Request shelve = Content_Client::make(Kez_Command_Type::SHELVE);
        shelve.data.shelve.shelve_id = 7;
        shelve.data.shelve.changes = {{id, Change::ADD, Kez_Content_Type::BINARY, static_cast<int64_t>(big.size()),
                                       kez_content_checksum(big), {}}};
        const int64_t transfer = v->call(std::move(shelve)).data.shelve.required_transfers.at(0).transfer_id;
        Kez_Command_Request upload = Content_Client::make(Kez_Command_Type::UPLOAD_ASSET);
        // Sends 60,000 of the 2,000,000 announced bytes, leaving the transfer open.
        upload.data.upload_asset = {7, {{transfer, 60'000}}, std::vector<uint8_t>(big.begin(), big.begin() + 60'000)};
        ASSERT_EQ(Error::NONE, v->call(std::move(upload)).error);
        EXPECT_FALSE(unfinished_chunks().empty());
        kez_connection_disconnect(&v.client->connection());
    }
    ASSERT_TRUE(wait_until([&] { return unfinished_chunks().empty(); }, 20));
    expect_storage_matches_walk(*a.client);

    // The changelist is IDLE with its earlier revision: another client (a manager's) shelves and commits it.
    Content_User b = user("b2@kez.test", {1, 1, 1}, Kez_User_Role::MANAGER);
    Content_Client::Shelved reshelved = b->shelve(1, 1, 2, {file_of("more.bin", content_text(10'000, 4))});
    ASSERT_EQ(Error::NONE, reshelved.error);
    // The two aborted attempts used up no number: the next revision after 1 is 2.
    EXPECT_EQ(2u, reshelved.cl_revision);
    EXPECT_EQ(Error::NONE, b->commit(1, 1, 2, 2).error);
    // Every committed changelist downloads as it was stored.
    Content_Client::Got got = b->get(1, 1, {0, 0}, {{1, 1, 1}, {2, 2, b->ids["more.bin"]}});
    ASSERT_EQ(Error::NONE, got.error);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(content_decompress(got.stored[1], decoded));
    EXPECT_EQ(first, decoded);
    expect_integrity_passes();
    expect_storage_matches_walk(*a.client);
    // The log shows that both uploads ended through an abort: id 1 is the killed tool's, id 7 the
    // closed socket's.
    const std::string log = final_log();
    EXPECT_NE(std::string::npos, log.find("Shelve with id 1 aborted"));
    EXPECT_NE(std::string::npos, log.find("Shelve with id 7 aborted"));
}

// Each round prepares a shelved changelist, restarts the server so that it dies at a given write
// of the commit, then restarts it plainly and checks what is left. This is done for a commit in
// place and for one that becomes a new changelist.
TEST_F(Content_End_To_End, AStopAtEveryWriteOfACommitLeavesItWholeOrUndone) {
    for (const bool as_new : {false, true}) {
        // There is no upper bound because the number of writes need not be known: the loop ends at
        // the first count the commit survives.
        for (int write = 1;; write++) {
            // The state before the commit, on a server without the seam.
            Content_User a = admin();
            a.client->current_changelist({1, 1, load_project().cl_db.head_cl_id});
            // Rounds share one repository, so the names carry the mode and the write number to
            // make these new files each time.
            Content_Client::Shelved shelved = a->shelve(
                1, 1, 0, {file_of(tprint("w%-%.bin", as_new, write), content_random(6'000, write)),
                          file_of(tprint("w%-%.txt", as_new, write), content_text(3'000, write))});
            ASSERT_EQ(Error::NONE, shelved.error);
            if (as_new) {
                // A later changelist committed first makes this one older than the head.
                ASSERT_EQ(Error::NONE, a->commit(1, 1, a->shelve(1, 1, 0, {file_of(tprint("later%", write),
                                                                                  bytes_of_text("later"))})
                                                       .cl_id,
                                                 1)
                                           .error);
            }
                    server_.stop();
            // The seam is read from the environment of a new process, hence the stop and start
            // between shelving and committing.
            ASSERT_TRUE(start(write));
            Content_User armed = admin();
            armed.client->current_changelist({1, 1, load_project().cl_db.head_cl_id});
            // If the server dies during the commit the answer may be an error, so it is judged
            // only when there was no crash.
            Kez_Command_Response answer = armed->commit(1, 1, shelved.cl_id, 1);
            const int status = server_.process().wait_for_exit(10);
            // A death by SIGKILL, signal 9, is reported as 137.
            const bool crashed = status == 128 + SIGKILL;
            if (!crashed) {
                EXPECT_EQ(Error::NONE, answer.error);
                // Guards against a seam that never fires: surviving at write 1 would otherwise end
                // the loop at once and look like success.
                EXPECT_GT(write, 8) << "a commit writes more files than that";
                // A crashed server is already gone, but one that survived still runs with the seam
                // armed.
                server_.stop();
            }
            ASSERT_TRUE(start());
            EXPECT_EQ("", check_repository()) << (as_new ? "as new" : "in place") << ", write " << write;
            // Committed, or committable now.
            Content_User after = admin();
            Kez_Project project = load_project();
            after.client->current_changelist({1, 1, project.cl_db.head_cl_id});
            const Kez_Changelist *cl = kez_project_get_cl(project, shelved.cl_id);
            ASSERT_TRUE(cl);
            // Still SHELVED means the commit was undone, and it must then go through on the plain
            // server. Otherwise check_repository has already proved the commit whole, and CREATED
            // would mean that the shelved revision was lost.
            if (cl->state == Kez_Changelist_State::SHELVED) {
                EXPECT_EQ(Error::NONE, after->commit(1, 1, shelved.cl_id, 1).error);
                EXPECT_EQ("", check_repository());
            } else {
                EXPECT_NE(Kez_Changelist_State::CREATED, cl->state);
            }
            if (!crashed) break;
        }
    }
    expect_integrity_passes();
}

// Kills the server at random times under a steady run of commits, then restarts it and checks the
// files. The rounds share one repository, so each recovery builds on the results of the earlier
// ones.
TEST_F(Content_End_To_End, RandomStopsWhileCommitsRun) {
    // The fixed seed repeats the drawn numbers, but where a kill lands still depends on the timing
    // of the processes.
    std::mt19937 random(20240601);
    const auto begun = std::chrono::steady_clock::now();
    int kills = 0;
    int committed = 0;
    // KEZ_TEST_STOPS overrides the count. Text that is not a number gives 0, and then no stop is
    // made.
    const int stops = std::getenv("KEZ_TEST_STOPS") ? std::atoi(std::getenv("KEZ_TEST_STOPS")) : test_size(20, 200);
    // On a loaded machine the run ends after two minutes, with at least its first 20 stops made.
    const auto enough = [&] {
        return kills >= stops || (kills >= 20 && std::chrono::steady_clock::now() - begun > std::chrono::minutes(2));
    };
    for (; !enough(); kills++) {
        Content_User a = admin();
        Kez_Project project = load_project();
        a.client->current_changelist({1, 1, project.cl_db.head_cl_id});
        // What the last stop left shelved is committable.
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
            const Kez_Changelist *cl = kez_project_get_cl(project, entry.cl_id);
            if (cl && cl->state == Kez_Changelist_State::SHELVED) {
                Kez_Command_Response answer = a->commit(1, 1, entry.cl_id, cl->num_revisions);
                EXPECT_EQ(Error::NONE, answer.error) << entry.cl_id;
                // Uses the id from the answer, not entry.cl_id, because a shelf older than the
                // head is committed under a new id.
                a.client->current_changelist({1, 1, answer.data.commit.cl_id});
            }
        }
        // One changelist shelved beforehand, so that the stop often falls within a commit.
        Content_Client::Shelved ready =
            a->shelve(1, 1, 0, {file_of(tprint("ready%.bin", kills), content_random(20'000, kills))});
        ASSERT_EQ(Error::NONE, ready.error);
        // Commits until the server is killed, at a random moment.
        const pid_t pid = server_.process().pid();
        // Between 0 and 119,999 microseconds from now, so under 0.12 seconds.
        const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 120'000);
        // The pump runs while the client waits for an answer, so the kill can fall in the middle
        // of a request. Polling for at most one millisecond at a time keeps the moment close to
        // kill_at even when the server sends nothing.
        a.client->set_pump([&] {
            if (std::chrono::steady_clock::now() >= kill_at) kill(pid, SIGKILL);
            pollfd polled{a.client->connection().socket.handle, POLLIN, 0};
            poll(&polled, 1, 1);
        });
        for (uint32_t cl_id = ready.cl_id, i = 0; !a.client->is_closed(); i++) {
            Kez_Command_Response answer = a->commit(1, 1, cl_id, 1);
            // An error is the expected end here, since the server has been killed. Whether this
            // commit took effect is left to check_repository after the restart.
            if (answer.error != Error::NONE) break;
            committed++;
            a.client->current_changelist({1, 1, answer.data.commit.cl_id});
            // Shelves the next changelist for the loop to commit. A kill may fall in this step
            // too, which also just ends the loop.
            Content_Client::Shelved shelved = a->shelve(
                1, 1, 0, {file_of(tprint("r%-%.bin", kills, i), content_random(1'000 + random() % 40'000, i))});
            if (shelved.error != Error::NONE) break;
            cl_id = shelved.cl_id;
        }
        // Shows that the server died of the kill and not of a failure of its own.
        EXPECT_EQ(128 + SIGKILL, server_.process().wait_for_exit(10));
        ASSERT_TRUE(start());
        const std::string faults = check_repository();
        // Ends the test at the first fault, before another round commits on top of the damaged
        // files.
        ASSERT_EQ("", faults) << "after stop " << kills + 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // The goal (under two minutes) is a figure of the run, not a condition of the test.
    std::printf("%d stops, %d commits answered, in %.1f s\n", kills, committed, seconds);
    expect_integrity_passes();
}

// Runs the clients as separate processes, then checks that the ids they were given are distinct,
// that the repository is sound and that the head holds each client's last content.
TEST_F(Content_End_To_End, FiftyClientsShelveCommitAndGetAtOnce) {
    constexpr int CLIENTS = 50, FILES = 10;
    const int CHANGELISTS = test_size(5, 20);
    // The accounts are made one after another beforehand, because the tools only log in with these
    // emails.
    for (int i = 0; i < CLIENTS; i++) ASSERT_TRUE(user(tprint("w%@kez.test", i)).client) << i;
    std::vector<std::vector<std::string>> arg_lists;
    for (int i = 0; i < CLIENTS; i++)
        arg_lists.push_back({"work", server_.process().port_text(), folder() + "ssl_certificate.pem",
                             tprint("w%@kez.test", i), tprint("client%", i), std::to_string(CHANGELISTS),
                             std::to_string(FILES)});
    std::vector<std::unique_ptr<Tool_Process>> tools = start_tools_logged_in(arg_lists);
    std::vector<std::vector<uint32_t>> ids(CLIENTS);
    std::set<uint32_t> all;
    for (int i = 0; i < CLIENTS; i++) {
        ASSERT_EQ(0, tools[i]->wait_for_exit(600)) << i << ": " << tools[i]->errors();
        std::istringstream lines(tools[i]->output());
        std::string word;
        uint32_t id = 0;
        // Reads word by word and takes the number that follows COMMITTED, skipping other output.
        while (lines >> word) {
            if (word == "COMMITTED" && lines >> id) ids[i].push_back(id);
        }
        EXPECT_NE(std::string::npos, tools[i]->output().find("OK")) << i;
        ASSERT_EQ(static_cast<size_t>(CHANGELISTS), ids[i].size()) << i;
        // A client commits one changelist after another, so its ids must rise.
        for (size_t k = 1; k < ids[i].size(); k++) EXPECT_LT(ids[i][k - 1], ids[i][k]) << i;
        all.insert(ids[i].begin(), ids[i].end());
    }
    // The set drops duplicates, so its size shows that no id was given to two commits: 50 clients
    // with 5 changelists must give 250.
    EXPECT_EQ(static_cast<size_t>(CLIENTS * CHANGELISTS), all.size());
    EXPECT_EQ("", check_repository());
    // Everything at the head, fetched by one more client, is what the workloads made.
    Content_User a = admin();
    a.client->current_changelist({1, 1, *all.rbegin()});
    Kez_Project project = load_project();
    std::vector<Kez_Shelve_Asset> assets;
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < CLIENTS; i++)
        for (int j = 0; j < FILES; j++) {
            const uint32_t asset = kez_project_get_asset_id(project, tprint("client%/f%.txt", i, j), false);
            // Each file is requested from its client's last changelist, which works because a
            // workload changes all its files every time. The expected content is that of round
            // CHANGELISTS - 1, as rounds count from 0.
            assets.push_back({ids[i].back(), 1, asset});
            expected.push_back(workload_content(tprint("client%", i), CHANGELISTS - 1, j));
        }
    Content_Client::Got got = a->get(1, 1, {0, 0}, assets);
    ASSERT_EQ(Error::NONE, got.error);
    for (size_t k = 0; k < assets.size(); k++) {
        std::vector<uint8_t> decoded;
        // Keys count from 1 in request order, so item k is found under k + 1.
        ASSERT_TRUE(content_decompress(got.stored[static_cast<int64_t>(k + 1)], decoded)) << k;
        EXPECT_EQ(expected[k], decoded) << k;
    }
    // The integrity check must have covered exactly the changelists the clients committed, none
    // skipped.
    EXPECT_EQ(static_cast<size_t>(CLIENTS * CHANGELISTS), expect_integrity_passes());
}

} // namespace
