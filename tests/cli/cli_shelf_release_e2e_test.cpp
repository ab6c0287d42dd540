// Shelves nobody links any more leave the server: a commit refused again and again keeps no copy of its content per
// try, a reverted changelist's shelf is removed by the client that lets go of it, and the storage maintenance removes
// the shelves untouched for longer than its age while a workspace's linked shelf stays. Two people, ada (the
// administrator) and bob, run the real kez-cli against the real server; every process is stopped by its pid.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Branch.h"
#include "Kez_Maintenance.h"
#include "cli_admin_support.h"

namespace {

constexpr size_t BIG_FILE_BYTES = size_t{4} << 20;
constexpr int64_t DAY_SECONDS = 24 * 60 * 60;

void put(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, text);
}

// The bytes of the regular files below `folder` (0 when it does not exist).
int64_t bytes_below(const std::string &folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return 0;
    int64_t total = 0;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file(error)) total += static_cast<int64_t>(entry.file_size(error));
    return total;
}

class Shelf_Release_E2e : public Admin_Server {
protected:
    void SetUp() override {
        Admin_Server::SetUp();
        if (HasFatalFailure()) return;
        add_normal_user_bob(bob_);
    }

    // The server's changelist folders of project 1, and one changelist's folder.
    std::string cls_folder() const { return server_.folder() + "1/cls/"; }
    std::string cl_folder(uint32_t cl_id) const {
        char name[32];
        std::snprintf(name, sizeof name, "%03x/%u/", (cl_id >> 8) & 0xfffu, cl_id);
        return cls_folder() + name;
    }
    // The content a changelist's revisions store: every file of its folder but the "cl" and "cl_revision" records.
    int64_t content_bytes(uint32_t cl_id) const {
        int64_t total = 0;
        std::error_code error;
        if (!fs::exists(cl_folder(cl_id), error)) return 0;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(cl_folder(cl_id), error)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file(error) && name != "cl" && name != "cl_revision")
                total += static_cast<int64_t>(entry.file_size(error));
        }
        return total;
    }
    // Makes the changelist's folder look untouched for `seconds`.
    void age_cl_folder(uint32_t cl_id, int64_t seconds) const {
        const std::string folder = cl_folder(cl_id);
        const timespec old{static_cast<time_t>(std::time(nullptr) - seconds), 0};
        const timespec times[2] = {old, old};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
    }

    // Shelves the files on dev as `email` through the protocol client, without committing; the changelist's id.
    uint32_t shelve_as(const std::string &email, const std::vector<Content_File> &files, const std::string &comment) {
        std::unique_ptr<Protocol_Client> client = login(email);
        EXPECT_TRUE(client) << email;
        if (!client) return 0;
        Protocol_Content_Transport transport(*client);
        Content_Client content(transport);
        Content_Shelve_Options options;
        options.comment = comment;
        const Content_Client::Shelved shelved = content.shelve(1, 1, 0, files, options);
        EXPECT_EQ(shelved.error, Error::NONE) << comment;
        return shelved.cl_id;
    }
    // Gives bob's default workspace changelist the link to shelf `cl_id` revision 1, as a shelve of it leaves it.
    void link_in_bobs_workspace(uint32_t cl_id) const {
        const std::string branch_path = bob_.root() + ".kez/1/1/";
        std::vector<Kez_Workspace_Changelist_Save> saved;
        ASSERT_TRUE(kez_ws_cl_db_load(saved, branch_path));
        if (saved.empty()) saved.push_back({1, {}, "", {}, true});
        saved.front().shelf_id = {cl_id, 1};
        saved.front().comment = "parked work";
        ASSERT_TRUE(kez_ws_cl_db_save(saved, branch_path));
    }
    void run_storage_maintenance(int64_t age_in_seconds) {
        Kez_Command_Request request = protocol_request(Type::MAINTENANCE);
        request.data.maintenance.purge_types = {Kez_Purge::Type::STORAGE_CACHE};
        request.data.maintenance.age_in_seconds = age_in_seconds;
        const Kez_Command_Response answer = Protocol_Client::last(ada_client_->call(std::move(request)));
        ASSERT_EQ(answer.error, Error::NONE);
        EXPECT_TRUE(answer.data.maintenance.finished);
    }

    Workspace bob_;
};

// ada holds the lock of big.bin; bob's commit of a 4 MB change to it is refused three times. The server keeps at
// most one copy of the content meanwhile, and once ada unlocks, bob's next commit lands.
TEST_F(Shelf_Release_E2e, ThreeRefusedCommitsOfALockedFileKeepNoCopyPerTry) {
    put(ada_.root() + "big.bin", "first version\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist"});
    expect_lines(bob_.kez({"get-latest"}), {"Get 1 succeeded"});
    expect_lines(ada_.kez({"lock", "big.bin"}), {});

    put(bob_.root() + "big.bin", generated_bytes(BIG_FILE_BYTES, 66));
    const int64_t before = bytes_below(cls_folder());
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const Cli_Run refused = bob_.kez({"commit", "-ws_cl", "0", "-message", "bob's big change"});
        expect_errors(refused, 1, {"[FAIL] COMMIT: COMMIT_LOCKED_BY_ANOTHER"});
        EXPECT_FALSE(refused.has("Committed changelist")) << refused.output;
    }
    const int64_t grown = bytes_below(cls_folder()) - before;
    RecordProperty("changelist_folders_grown_bytes", std::to_string(grown));
    EXPECT_LE(grown, static_cast<int64_t>(BIG_FILE_BYTES) * 3 / 2)
        << "the changelist folders grew by " << grown << " bytes for a file of " << BIG_FILE_BYTES;

    expect_lines(ada_.kez({"unlock", "big.bin"}), {});
    expect_lines(bob_.kez({"commit", "-ws_cl", "0", "-message", "bob's big change"}), {"Committed changelist"});
    expect_lines(ada_.kez({"get-latest"}), {"succeeded"});
    EXPECT_EQ(read_file(ada_.root() + "big.bin"), generated_bytes(BIG_FILE_BYTES, 66));
}

// bob's workspace links his shelf; reverting the changelist lets go of it and its content leaves the server. ada's
// shelf, which bob's workspace never linked, is not bob's to remove.
TEST_F(Shelf_Release_E2e, AShelfIsRemovedWhenItsRevertedChangelistLetsGoOfIt) {
    const std::vector<uint8_t> content = bytes_of_text(generated_bytes(size_t{1} << 20, 7));
    const uint32_t bobs = shelve_as("bob@example.com", {file_of("parked.bin", content)}, "bob's parked work");
    const uint32_t adas = shelve_as("ada@example.com", {file_of("ada.bin", content)}, "ada's work");
    ASSERT_NE(bobs, 0u);
    ASSERT_NE(adas, 0u);
    link_in_bobs_workspace(bobs);
    ASSERT_GE(content_bytes(bobs), static_cast<int64_t>(content.size()) / 2);

    const Cli_Run reverted = bob_.kez({"revert", "-ws_cl", "all"});
    EXPECT_EQ(reverted.status, 0) << reverted.output;
    EXPECT_EQ(content_bytes(bobs), 0) << reverted.output;
    EXPECT_GE(content_bytes(adas), static_cast<int64_t>(content.size()) / 2);
    std::vector<Kez_Workspace_Changelist_Save> saved;
    ASSERT_TRUE(kez_ws_cl_db_load(saved, bob_.root() + ".kez/1/1/"));
    for (const Kez_Workspace_Changelist_Save &ws_cl : saved) EXPECT_EQ(ws_cl.shelf_id.cl_id, 0u);
}

// Two shelves untouched for two days: ada's, which no workspace links, and bob's, which his workspace links and syncs
// when bob next runs a command. The storage maintenance with an age of one day removes the first only; with an age of
// 0 it removes none of them (an age of 0 would take every shelf, parked work included).
TEST_F(Shelf_Release_E2e, TheStorageMaintenanceRemovesOnlyUntouchedShelves) {
    put(ada_.root() + "base.txt", "base\n");
    expect_lines(ada_.kez({"commit", "-ws_cl", "0", "-message", "base"}), {"Committed changelist"});
    const std::vector<uint8_t> content = bytes_of_text(generated_bytes(size_t{1} << 20, 8));
    const uint32_t unlinked = shelve_as("ada@example.com", {file_of("left.bin", content)}, "left behind");
    const uint32_t linked = shelve_as("bob@example.com", {file_of("parked.bin", content)}, "parked work");
    ASSERT_NE(unlinked, 0u);
    ASSERT_NE(linked, 0u);
    link_in_bobs_workspace(linked);
    age_cl_folder(unlinked, 2 * DAY_SECONDS);
    age_cl_folder(linked, 2 * DAY_SECONDS);

    run_storage_maintenance(0);
    EXPECT_GE(content_bytes(unlinked), static_cast<int64_t>(content.size()) / 2);
    EXPECT_GE(content_bytes(linked), static_cast<int64_t>(content.size()) / 2);

    const Cli_Run got = bob_.kez({"get-latest"});
    expect_lines(got, {"succeeded"});
    run_storage_maintenance(DAY_SECONDS);
    EXPECT_EQ(content_bytes(unlinked), 0);
    EXPECT_GE(content_bytes(linked), static_cast<int64_t>(content.size()) / 2) << got.output;

    // The ended shelf still loads whole: the integrity check passes it.
    const std::vector<Kez_Command_Response> pages = content_->check_integrity(1);
    ASSERT_FALSE(pages.empty());
    for (const Kez_Command_Response &page : pages) {
        EXPECT_EQ(page.error, Error::NONE);
        for (const Kez_Checked_Cl &c : page.data.check_integrity.cls_checked)
            EXPECT_EQ(c.integrity, Kez_Changelist_Integrity::PASSED) << c.cl_id;
    }
    // bob's workspace sees the ended shelf without complaint, and his own stays linked.
    const Cli_Run changes = bob_.kez({"changes"});
    EXPECT_EQ(changes.status, 0) << changes.output;
    EXPECT_NE(changes.output.find("parked work"), std::string::npos) << changes.output;
}

} // namespace
