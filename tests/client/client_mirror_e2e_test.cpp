// The workspace client's mirror of a real server's metadata, run as a command runs it (tests/tools/client_driver):
// a new user's first run, a mirror compared with the server's own files record by record, syncs stopped by SIGKILL at
// random instants, and the bot token kept out of every log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Client.h"
#include "Kez_Project.h"
#include "content_e2e_support.h"
#include "pty_session.h"
#include "server_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

namespace {

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
// The same text is typed at the prompts in set_up and hashed for the protocol login in the first
// test, so both reach the same account. It has to meet the prompt's minimum of 8 characters.
const std::string PASSWORD = "kez-mirror-e2e-password";

// A workspace folder and the HOME its commands run with.
class Driver_Workspace {
public:
    // Both folders have to exist before a command runs, because spawn changes into root_ and HOME
    // points at home_.
    Driver_Workspace() {
        fs::create_directories(home_);
        fs::create_directories(root_);
    }
    const std::string &root() const { return root_; }
    // root_ ends in a slash, so kez("1/") gives the folder of project 1 inside the workspace and
    // kez("") gives the .kez folder itself, again with its slash, ready for a file name to be
    // appended.
    std::string kez(std::string_view sub) const { return root_ + ".kez/" + std::string(sub); }
    std::vector<std::string> env() const { return {"HOME=" + home_}; }

    // The first login of `email` on a terminal: the password typed (and confirmed for a new one). The output.
    std::string set_up(int port, const std::string &email, bool confirm = true) {
        // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros work only in
        // functions that return void. After a failure the dialogue therefore goes on, and the
        // caller still gets whatever output was collected.
        Pty_Session pty;
        EXPECT_TRUE(pty.start(DRIVER, {root_, "setup", "-email", email, "-host", "127.0.0.1:" + std::to_string(port)},
                              root_, env()));
        // Each password is typed only after its prompt has been seen, and the carriage return
        // stands for the Enter key of a terminal.
        EXPECT_NE(pty.wait_for("Password (min 8 characters):"), std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
        // The second prompt belongs to an account without a password. Pass confirm as false when
        // the account was set up from another workspace already, otherwise this waits for a prompt
        // that does not come.
        if (confirm) {
            EXPECT_NE(pty.wait_for("Confirm Password:"), std::string::npos) << pty.output();
            pty.type(PASSWORD + "\r");
        }
        EXPECT_EQ(pty.wait_exit(120), 0) << pty.output();
        return pty.output();
    }
    // Runs the driver to its end and hands back its exit status and both output streams. The
    // workspace folder goes in front of the arguments, as it does in set_up and spawn.
    Run_Result run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {root_};
        all.insert(all.end(), args.begin(), args.end());
        return run_program(DRIVER, all, root_, env());
    }
    // The driver in a child process of its own, standard output and error to /dev/null; its pid.
    pid_t spawn(const std::vector<std::string> &args) {
        // The argument strings and the HOME entry are built before the fork, and the child uses
        // its own copy of them. They have to stay alive up to execv, since argv holds only
        // pointers into them.
        std::vector<std::string> all = {DRIVER, root_};
        all.insert(all.end(), args.begin(), args.end());
        const std::string home = "HOME=" + home_;
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            FILE *out = std::freopen("/dev/null", "w", stdout);
            FILE *err = std::freopen("/dev/null", "w", stderr);
            (void)out;
            (void)err;
            // execv returns only when it fails, so 126 means the folder could not be entered and
            // 127 that the driver could not be started. _exit leaves without running the exit
            // handlers or flushing the stdio buffers that the child inherited from the test
            // process.
            if (chdir(root_.c_str()) != 0) _exit(126);
            // putenv keeps the pointer and does not copy the string, which is why home is a named
            // variable that lives until execv has replaced the process.
            putenv(const_cast<char *>(home.c_str()));
            execv(DRIVER.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

private:
    // dir_ has to be declared before the two paths, because members are initialized in declaration
    // order and both paths are built from it.
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home";
    std::string root_ = dir_.path() + "ws/";
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

// A project as its folder holds it.
Kez_Project load_project(const std::string &folder) {
    Kez_Project project;
    kez_project_load(project, folder);
    return project;
}

// The mirror of project 1 in the workspace equals the server's: entries, every committed changelist, the branches'
// heads and asset databases, and the tags.
void expect_mirror_equal(const std::string &server_folder, const Driver_Workspace &ws) {
    // Both sides are read afresh from their files, so the comparison covers what was written to
    // disk and not the state of a running process. The objects are not const because the asset
    // databases are filled in further down. A failed ASSERT leaves only this function, and the
    // calling test continues.
    Kez_Project server = load_project(server_folder + "1/");
    Kez_Project mirror = load_project(ws.kez("1/"));
    // Equal sizes are required first, since the loop uses the server's index on the mirror's
    // entries as well.
    ASSERT_EQ(mirror.cl_db.cl_entries.size(), server.cl_db.cl_entries.size());
    EXPECT_EQ(mirror.cl_db.head_cl_id, server.cl_db.head_cl_id);
    for (size_t i = 0; i < server.cl_db.cl_entries.size(); i++) {
        const Kez_Changelist_Entry &expected = server.cl_db.cl_entries[i];
        ASSERT_EQ(mirror.cl_db.cl_entries[i], expected) << "entry " << i + 1;
        // An entry without a commit id is compared as an entry only; its changelist is not loaded
        // on either side.
        if (expected.commit_id == 0) continue;
        std::optional<Kez_Changelist> theirs = kez_project_load_cl(server, expected.cl_id);
        std::optional<Kez_Changelist> ours = kez_project_load_cl(mirror, expected.cl_id);
        // Both changelists must have loaded before they are dereferenced below.
        ASSERT_TRUE(theirs && ours) << expected.cl_id;
        EXPECT_EQ(ours->state, theirs->state) << expected.cl_id;
        EXPECT_EQ(ours->branch_id, theirs->branch_id);
        EXPECT_EQ(ours->committed_revision.comment, theirs->committed_revision.comment);
        EXPECT_EQ(ours->committed_revision.renames, theirs->committed_revision.renames) << expected.cl_id;
        EXPECT_EQ(ours->committed_revision.changes, theirs->committed_revision.changes) << expected.cl_id;
        EXPECT_EQ(ours->committed_revision.merges, theirs->committed_revision.merges);
    }
    ASSERT_EQ(mirror.branch_db.branches.size(), server.branch_db.branches.size());
    for (size_t b = 0; b < server.branch_db.branches.size(); b++) {
        Kez_Branch &theirs = server.branch_db.branches[b];
        Kez_Branch &ours = mirror.branch_db.branches[b];
        // For example, a branch rooted at changelist 20 whose head is still 20 is skipped, and
        // neither its heads nor its assets are compared.
        if (theirs.info.head_cl_id == theirs.data.root_cl_id) continue;  // no commit of its own
        EXPECT_EQ(ours.info.head_cl_id, theirs.info.head_cl_id) << "branch " << b + 1;
        EXPECT_EQ(ours.info.stable_head_cl_id, theirs.info.stable_head_cl_id);
        // The asset databases are filled here, each from its own project's branch folder, and must
        // be in place before the sizes are compared.
        kez_branch_init_asset_db(theirs, server, kez_project_get_branch_path_talloc(server, theirs.data.id));
        kez_branch_init_asset_db(ours, mirror, kez_project_get_branch_path_talloc(mirror, ours.data.id));
        // With equal sizes, finding every server id in the mirror also proves that the mirror
        // holds no additional asset.
        ASSERT_EQ(ours.asset_db.assets.size(), theirs.asset_db.assets.size()) << "branch " << b + 1;
        for (const auto &[id, asset] : theirs.asset_db.assets) {
            const auto found = ours.asset_db.assets.find(id);
            ASSERT_NE(found, ours.asset_db.assets.end()) << id;
            EXPECT_EQ(found->second.revisions, asset.revisions) << id;
            EXPECT_EQ(found->second.names, asset.names) << id;
        }
    }
    // Tags are compared position by position, so the mirror must hold them in the server's order
    // too.
    ASSERT_EQ(mirror.tag_db.tags.size(), server.tag_db.tags.size());
    for (size_t t = 0; t < server.tag_db.tags.size(); t++) {
        EXPECT_EQ(mirror.tag_db.tags[t].name, server.tag_db.tags[t].name);
        EXPECT_EQ(mirror.tag_db.tags[t].cl_id, server.tag_db.tags[t].cl_id);
    }
}

// Modification time in nanoseconds, or -1 when stat fails. Whole seconds would hide a rewrite
// within the same second: 5 s and 7 ns become 5000000007. The cast comes before the multiplication
// so that it is done in 64 bits.
int64_t mtime_ns(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The running server with its administrator committing through the content path.
class Mirror_E2e : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to be up before admin() is used, and the transport has to exist before
        // the content client that is built on it.
        ASSERT_TRUE(server_.start()) << server_.process().console();
        admin().current_changelist({1, 1, 0});
        transport_ = std::make_unique<Protocol_Content_Transport>(admin());
        content_ = std::make_unique<Content_Client>(*transport_);
    }
    Protocol_Client &admin() { return server_.admin(); }
    Content_Client &content() { return *content_; }
    const std::string &folder() { return server_.process().folder(); }

    // A workspace of a new user, set up (the server then has one project with one branch: it goes onto it).
    void set_up_user(Driver_Workspace &ws, const std::string &email) {
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::ADMIN, email, email.substr(0, email.find('@')), 0};
        ASSERT_EQ(Protocol_Client::last(admin().call(std::move(add))).error, Error::NONE);
        const std::string output = ws.set_up(server_.process().port(), email);
        // This message appears only while the server has a single project with a single branch, so
        // call this before add_branch.
        ASSERT_NE(output.find("Switched branch. Current branch alpha:dev"), std::string::npos) << output;
    }

    // Commits the files on the branch; the committed changelist's id.
    uint32_t commit(uint32_t branch_id, const std::vector<Content_File> &files, const std::string &comment) {
        // heads_ yields 0 for a branch it has not seen, so the first commit on branch 1 names head
        // 0, the same value SetUp passes.
        admin().current_changelist({1, branch_id, heads_[branch_id]});  // a commit needs the branch's head
        Content_Shelve_Options options;
        options.comment = comment;
        const Content_Client::Shelved shelved = content().shelve(1, branch_id, 0, files, options);
        EXPECT_EQ(shelved.error, Error::NONE) << comment;
        // The commit names the id and revision that the shelve returned, so it applies to exactly
        // the content just shelved.
        const Kez_Command_Response committed = content().commit(1, branch_id, shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(committed.error, Error::NONE) << comment;
        // The head has to be recorded after each commit, or the next commit on this branch would
        // name an outdated one.
        heads_[branch_id] = committed.data.commit.cl_id;
        return committed.data.commit.cl_id;
    }
    uint32_t add_branch(const std::string &name, uint32_t root_cl_id) {
        Kez_Command_Request add = protocol_request(Type::BRANCH_ADD);
        add.data.branch_add = {1, name, root_cl_id, Kez_Branch_State::ACTIVE, false};
        const Kez_Command_Response added = Protocol_Client::last(admin().call(std::move(add)));
        EXPECT_EQ(added.error, Error::NONE);
        // A new branch starts with its root as head: after add_branch("feature", 20) the first
        // commit on it names changelist 20.
        heads_[added.data.branch_add.branch_id] = root_cl_id;
        return added.data.branch_add.branch_id;
    }
    void tag(uint32_t cl_id, const std::string &name) {
        Kez_Command_Request add = protocol_request(Type::TAG_ADD);
        add.data.tag_add = {1, cl_id, name, true};
        ASSERT_EQ(Protocol_Client::last(admin().call(std::move(add))).error, Error::NONE);
    }
    // `count` changelists on the branch, each touching `files` files (added first, then modified; every seventh
    // changelist also deletes the file it added six changelists before).
    void commit_history(uint32_t branch_id, int count, int files, const std::string &prefix) {
        for (int i = 0; i < count; i++) {
            std::vector<Content_File> changed;
            for (int f = 0; f < files; f++) {
                // The paths repeat every five changelists. With 3 files, i from 0 to 4 covers
                // numbers 0 to 14, and i = 5 comes back to 0, 1 and 2, which are then
                // modifications. The text contains i, so a modified file really gets different
                // bytes.
                const std::string path = tprint("%/%.txt", prefix, (i % 5) * files + f);
                const bool known = content().ids.count(path) > 0;
                changed.push_back(file_of(path, bytes_of_text(tprint("% % %", prefix, i, f)),
                                          known ? Kez_Asset_Change_Type::MOD : Kez_Asset_Change_Type::ADD));
            }
            // For example, i = 6 deletes gone0 and i = 13 deletes gone7. Each history on a server
            // needs its own prefix, because the same prefix would produce the same paths again.
            if (i % 7 == 6) {
                const std::string gone = tprint("%/gone%.txt", prefix, i - 6);
                Content_File deleted = file_of(gone, {}, Kez_Asset_Change_Type::DEL);
                if (content().ids.count(gone)) changed.push_back(deleted);
            }
            changed.push_back(file_of(tprint("%/gone%.txt", prefix, i), bytes_of_text("x")));
            commit(branch_id, changed, tprint("% change %", prefix, i));
        }
    }

    Temp_Dir dir_;
    Client_App client_app_;
    Running_Server server_;
    // Members are destroyed in reverse order, so the content client goes before the transport it
    // was built on, and both go before the server.
    std::unique_ptr<Protocol_Content_Transport> transport_;
    std::unique_ptr<Content_Client> content_;
    // Kept by commit and add_branch alone, so a commit made by other means would leave it
    // outdated.
    std::map<uint32_t, uint32_t> heads_;  // branch id -> its head
};

} // namespace

TEST(Client_Metadata_E2e, ANewUsersFirstRun) {
    Client_App client_app;
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Driver_Workspace ws;
    // The server is new, so the administrator has no password yet and is asked to confirm the one
    // typed here.
    const std::string output = ws.set_up(server.port(), "admin@kez.test");
    for (const std::string line :
         {"Finished syncing admin log (received 4 actions)",
          "Connected to a server that only has 1 project and 1 branch, auto switching to it",
          "Switched branch. Current branch alpha:dev", "Finished syncing project alpha",
          "Branch dev has no changelists committed",
          "alpha doesn't have any changelist committed, adding default .kez_ignore and .kez_config for convenience"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
    // The exact size of the default ignore file. A change to the default text that alters its
    // length has to be followed here.
    EXPECT_EQ(fs::file_size(ws.root() + ".kez_ignore"), 2643u);
    EXPECT_TRUE(fs::is_regular_file(ws.root() + ".kez_config"));
    // The log is also loaded from disk, to show that the 4 actions reported on the terminal were
    // stored in the workspace.
    Kez_Admin_Log log;
    ASSERT_TRUE(kez_admin_log_load(log, ws.kez("")));
    EXPECT_EQ(log.actions.size(), 4u);
    for (std::string_view file : {"user.db", "project.db", "1/branch.db", "1/1/branch_info"}) {
        EXPECT_TRUE(fs::is_regular_file(ws.kez(file))) << file;
    }

    // With a second branch a new workspace stays unswitched.
    Protocol_Client admin;
    // The protocol client takes the hashed password, and it is set before the login that uses it.
    admin.set_password(kez_client_hash_password(PASSWORD));
    ASSERT_TRUE(admin.connect(server.port(), server.folder() + "ssl_certificate.pem"));
    ASSERT_EQ(admin.login("admin@kez.test"), Error::NONE);
    {
        Kez_Command_Request add = protocol_request(Type::BRANCH_ADD);
        add.data.branch_add = {1, "other", 0, Kez_Branch_State::ACTIVE, false};
        ASSERT_EQ(Protocol_Client::last(admin.call(std::move(add))).error, Error::NONE);
    }
    Driver_Workspace two_branches;
    // The account got its password in the first workspace, so there is no confirmation prompt this
    // time. Adding the branch was one more action, which makes 5 instead of 4.
    const std::string unswitched = two_branches.set_up(server.port(), "admin@kez.test", false);
    EXPECT_NE(unswitched.find("Finished syncing admin log (received 5 actions)"), std::string::npos) << unswitched;
    EXPECT_EQ(unswitched.find("auto switching"), std::string::npos) << unswitched;
    // Branch id 0 in the workspace's configuration stands for no branch chosen. The default
    // .kez_config is not added in that state either.
    EXPECT_NE(read_file(two_branches.kez("workspace.cfg")).find("branch_id = 0"), std::string::npos)
        << read_file(two_branches.kez("workspace.cfg"));
    EXPECT_FALSE(fs::exists(two_branches.root() + ".kez_config"));
}

// Both workspaces are set up while the project is still empty and has one branch. The history is
// built afterwards, so the first explicit sync has to fetch all of it at once: two branches, a
// very large changelist, commits after it, and a moved tag.
TEST_F(Mirror_E2e, OneSyncMirrorsTheServerAndASecondWritesNothing) {
    Driver_Workspace ws;
    set_up_user(ws, "w@kez.test");
    Driver_Workspace patterned;  // with ignore patterns of its own only .kez_config is added
    // The ignore file has to be there before set-up runs, as set-up decides then which default
    // files to add.
    write_file(patterned.root() + ".kez_ignore", "*.tmp\n");
    const std::string patterned_output = patterned.set_up(server_.process().port(), "w@kez.test", false);
    EXPECT_NE(patterned_output.find("alpha doesn't have any changelist committed, adding default .kez_config for "
                                    "convenience"),
              std::string::npos)
        << patterned_output;
    EXPECT_EQ(read_file(patterned.root() + ".kez_ignore"), "*.tmp\n");
    EXPECT_TRUE(fs::exists(patterned.root() + ".kez_config"));

    commit_history(1, 40, 3, "dev");
    // Branch 1 gets its history first, so that changelist 20 exists when the new branch is rooted
    // at it.
    const uint32_t feature = add_branch("feature", 20);
    commit_history(feature, 20, 2, "feature");
    // As many changes as the test client's one SHELVE message holds: the changelist spans several sync parts.
    std::vector<Content_File> many;
    for (int f = 0; f < 1000; f++) many.push_back(file_of(tprint("big/%.txt", f), bytes_of_text(std::to_string(f))));
    const uint32_t big = commit(1, many, "a thousand changes");
    // These commits follow the large changelist, so the sync also has to carry on correctly after
    // it.
    commit_history(1, 10, 2, "after");
    tag(10, "release");
    tag(12, "release");  // moved
    tag(big, "big");

    Run_Result synced = ws.run({"sync"});
    ASSERT_EQ(synced.exit_status, 0) << synced.output << synced.errors;
    EXPECT_NE(synced.errors.find("Finished syncing project alpha"), std::string::npos) << synced.errors;
    EXPECT_EQ(synced.output.find("[ERROR]"), std::string::npos) << synced.output;
    expect_mirror_equal(folder(), ws);
    Kez_Project mirror = load_project(ws.kez("1/"));
    // Moving the tag must take it off changelist 10 and leave exactly one on 12; a mirror that
    // only appended tags would show it on both.
    EXPECT_TRUE(kez_project_get_cl_tags(mirror, 10).empty());
    EXPECT_EQ(kez_project_get_cl_tags(mirror, 12).size(), 1u);

    Run_Result lists = ws.run({"print-lists", "6", "-project", "alpha"});
    ASSERT_EQ(lists.exit_status, 0) << lists.output;
    for (const std::string line : {"Projects: 1", "  Id: 1 | Name: alpha | State: ACTIVE", "Branches: 2",
                                   "  Id: 2 | Name: feature | State: ACTIVE"}) {
        EXPECT_NE(lists.output.find(line), std::string::npos) << line << "\n" << lists.output;
    }

    // Nothing new: neither cl.db nor any branch file is written.
    const std::vector<std::string> files = {ws.kez("1/cl.db"), ws.kez("1/1/branch_info"), ws.kez("1/1/asset.db"),
                                            ws.kez("1/2/branch_info"), ws.kez("1/2/asset.db")};
    std::vector<int64_t> before;
    // The times are taken after print-lists has run, so only the second sync lies between the two
    // readings.
    for (const std::string &file : files) before.push_back(mtime_ns(file));
    Run_Result again = ws.run({"sync"});
    ASSERT_EQ(again.exit_status, 0) << again.output;
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(mtime_ns(files[i]), before[i]) << files[i];
}

// Mended: a sync stopped at any instant leaves the previous complete mirror; the next one completes it.
TEST_F(Mirror_E2e, SyncsKilledAtRandomInstantsNeverLeaveAHalfMirror) {
    Driver_Workspace ws;
    set_up_user(ws, "k@kez.test");
    // Each of these changelists carries nine changes, eight numbered files and one gone file, or
    // ten when a deletion joins them.
    commit_history(1, 300, 8, "dev");
    const uint32_t feature = add_branch("feature", 150);
    commit_history(feature, 60, 4, "feature");

    // The fixed seed gives the same sequence of delays in every run, though where in its work a
    // sync is hit still depends on the machine.
    std::mt19937 random(12345);
    // Compares two separately stored records, the entries in cl.db and the head in each
    // branch_info. If a stopped sync had updated only one of them, they would disagree.
    const auto check_consistent = [&] {
        Kez_Project mirror = load_project(ws.kez("1/"));
        // Every branch's newest commit in cl.db is the head its branch_info names.
        std::vector<uint32_t> newest(mirror.branch_db.branches.size() + 1, 0);
        for (const Kez_Changelist_Entry &entry : mirror.cl_db.cl_entries) {
            if (entry.commit_id != 0 && entry.branch_id < newest.size()) newest[entry.branch_id] = entry.cl_id;
        }
        for (const Kez_Branch &branch : mirror.branch_db.branches) {
            // A branch without a commit in the mirror has nothing to compare, as is the case until
            // a sync has brought its first one.
            if (newest[branch.data.id] == 0) continue;
            EXPECT_EQ(branch.info.head_cl_id, newest[branch.data.id]) << "branch " << branch.data.id;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    int kills = 0;
    const int most = test_size(15, 50);
    // The loop ends at the wanted number of kills or after 50 seconds, whichever comes first. The
    // time is checked between rounds only, so a round that has begun is finished.
    for (; kills < most && std::chrono::steady_clock::now() - start < std::chrono::seconds(50); kills++) {
        const pid_t pid = ws.spawn({"sync"});
        // The delay lies between 100 and 1599 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1500));
        // The sync may have finished by itself by now. Its pid stays reserved until waitpid
        // collects it, so the signal cannot hit another process.
        kill(pid, SIGKILL);
        // Waiting here makes sure the process is gone before its files are read, so the check
        // never sees a write in progress.
        waitpid(pid, nullptr, 0);
        check_consistent();
        // Stops at the first inconsistent mirror instead of syncing over it. The break skips the
        // increment, so the failing round is not counted.
        if (HasFailure()) break;
    }
    // On a slow machine the time limit could end the loop early, and fewer than ten kills would
    // prove too little.
    EXPECT_GE(kills, 10);
    // This sync starts from whatever the killed ones left behind. It has to succeed without any
    // clean-up and end in a full match with the server.
    Run_Result finished = ws.run({"sync"});
    ASSERT_EQ(finished.exit_status, 0) << finished.output;
    EXPECT_EQ(finished.output.find("[ERROR]"), std::string::npos) << finished.output;
    expect_mirror_equal(folder(), ws);
}

// The bot token goes to standard output only: neither the log file nor the console's log lines hold it.
TEST_F(Mirror_E2e, TheBotTokenReachesStandardOutputOnly) {
    Driver_Workspace ws;
    set_up_user(ws, "b@kez.test");
    Run_Result got = ws.run({"bot-token", "-generate", "1"});
    ASSERT_EQ(got.exit_status, 0) << got.output << got.errors;
    const size_t at = got.output.find("Bot token: ");
    // This must hold before the cut below: npos + 11 wraps round to 10, and substr would take
    // unrelated text from there.
    ASSERT_NE(at, std::string::npos) << got.output;
    // The label "Bot token: " is 11 characters long and the token 19. substr returns less when the
    // output ends early, which the size check then catches.
    const std::string token = got.output.substr(at + 11, 19);
    EXPECT_EQ(token.size(), 19u);
    EXPECT_EQ(count_of(token, "-"), 3u) << token;
    // Exactly one occurrence, so the token is printed for the user and not repeated by any other
    // line on standard output.
    EXPECT_EQ(count_of(got.output, token), 1u) << got.output;
    EXPECT_EQ(got.errors.find(token), std::string::npos);
    EXPECT_NE(got.output.find("Bot token received and printed to standard out (it will not be written to log)"),
              std::string::npos);
    EXPECT_EQ(read_file(ws.kez("logs/log.txt")).find(token), std::string::npos);
}
