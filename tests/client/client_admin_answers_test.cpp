// The answers of the server's administration on a hand-pumped client, as its requests' creators will send them.
#include <gtest/gtest.h>

#include <filesystem>

#include "Kez_Cli.h"
#include "Kez_Firewall.h"
#include "Kez_Server.h"
#include "Kez_Workspace.h"
#include "client_metadata_test_support.h"

using Level = Kez_Log_Level;
using Type = Kez_Command_Type;

namespace {

// Leaves the response data as it was constructed, for answers whose content the test does not need
// to set. In the hook trigger test that untouched data is itself the case: success was not set, so
// the client has to report "Fail".
const auto NOTHING = [](Kez_Command_Response_Data &) {};

// Looks at requests still waiting in the client's queue, which is where an answer handler leaves
// its follow-up work. The type is compared first, so admin_log_sync is read only from entries of
// that type. The flag must match too: a sync queued with the other sync_project value is not
// counted.
int64_t queued_admin_log_syncs(Hand_Client &client, bool sync_project) {
    int64_t count = 0;
    for (const Kez_Queued_Request &queued : client->request_queue.requests) {
        if (queued.type == Kez_Queued_Request_Type::ADMIN_LOG_SYNC &&
            queued.data.admin_log_sync.sync_project == sync_project)
            count++;
    }
    return count;
}

} // namespace

// Both shutdown answers are empty, so the choice between "restarting" and "shutting down" can come
// only from the restart flag of the request, which the client still has at hand when the answer
// arrives.
TEST(Client_Admin_Answers, ShutdownAndHookTrigger) {
    Mirror_Client c;
    test_round_trip(c.client, test_request_with(Type::SHUTDOWN, [](auto &data) { data.shutdown.restart = true; }),
                    NOTHING);
    test_round_trip(c.client, test_request(Type::SHUTDOWN), NOTHING);
    EXPECT_TRUE(c.client.log.has(Level::WARN, "Server will be restarting"));
    EXPECT_TRUE(c.client.log.has(Level::WARN, "Server will be shutting down"));

    // Changelist 1234 appears in the log as 1.234, with its thousands grouped.
    const auto trigger = [](uint32_t project_id) {
        return test_request_with(Type::HOOK_FORCE_TRIGGER,
                                 [&](auto &data) { data.hook_force_trigger = {project_id, 1234, 2}; });
    };
    // Project 1 is held by the client, so the line names it Game. Project 5 is not, and the line
    // falls back to "project with id 5" instead of failing on the lookup.
    test_round_trip(c.client, trigger(1), [](auto &data) { data.hook_force_trigger.success = true; });
    test_round_trip(c.client, trigger(5), NOTHING);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Hook force trigger for changelist 1.234 on project Game: OK"));
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Hook force trigger for changelist 1.234 on project with id 5: Fail"))
        << c.client.log.text();
}

// The three answers build on one another: the client starts on port 9000, moves to 9100, and must
// still be on 9100 after the refused value. Reordering them changes what each step proves.
TEST(Client_Admin_Answers, ServerConfigAdoptsOnlyAValidNewPort) {
    Mirror_Client c;
    const std::string cfg = c.root + ".kez/workspace.cfg";
    // The inner lambda captures port by value because it outlives this call's parameter; a
    // reference would dangle by the time the answer is filled in.
    const auto config_answer = [](std::string port) {
        return [port](Kez_Command_Response_Data &data) {
            data.server_config.config.port = port;
            data.server_config.config.uid = 77;
            data.server_config.config.hooks.push_back({});
        };
    };
    // is_reading decides the heading: with it the log says "Server config:", and without it, as in
    // the next request, "Server config updated:". The configuration is stored in the read case as
    // well, as the uid and the hook show.
    test_round_trip(c.client,
                    test_request_with(Type::SERVER_CONFIG, [](auto &data) { data.server_config.is_reading = true; }),
                    config_answer("9000"));
    EXPECT_TRUE(test_log_contains(c.client.log, "Server config:\n")) << c.client.log.text();
    EXPECT_EQ(c.client->server_config.uid, 77u);
    EXPECT_EQ(c.client->server_config.hooks.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cfg));  // the same port: nothing saved

    test_round_trip(c.client, test_request(Type::SERVER_CONFIG), config_answer("9100"));
    EXPECT_TRUE(test_log_contains(c.client.log, "Server config updated:\n"));
    EXPECT_EQ(c.client->port, "9100");
    // A changed port has to reach workspace.cfg as well as memory. The file did not exist until
    // now, so its presence and the 9100 inside it come from this answer.
    ASSERT_TRUE(std::filesystem::exists(cfg));
    EXPECT_NE(read_file(cfg).find("9100"), std::string::npos);

    // Safe form: a port that is not one is refused and nothing is saved.
    std::filesystem::remove(cfg);
    // The value is wrong twice over: 99999 is above the highest port, 65535, and text follows the
    // number after a line break.
    test_round_trip(c.client, test_request(Type::SERVER_CONFIG), config_answer("99999\n-x"));
    // The line break is logged as a backslash and an n, so a value sent by the server cannot start
    // a log line of its own.
    EXPECT_TRUE(c.client.log.has(Level::ERROR, "Server sent an invalid port '99999\\n-x', keeping 9100"))
        << c.client.log.text();
    EXPECT_EQ(c.client->port, "9100");
    // The file written for 9100 was removed just before this answer; without that step it would
    // still exist and the check could not tell whether the refusal had saved anything.
    EXPECT_FALSE(std::filesystem::exists(cfg));
}

// One request gets three parts. Each part replaces the figures of the one before, and the report
// waits for the part marked finished.
TEST(Client_Admin_Answers, MaintenanceReportsOnceFromTheLastPart) {
    Mirror_Client c;
    test_push(c.client, test_request(Type::MAINTENANCE));
    // Builds one part in which the five purge types carry the same number of bytes, so a single
    // number identifies the part that is currently stored.
    const auto part = [](int64_t bytes, bool finished) {
        Kez_Command_Response response;
        for (Kez_Purge::Type type : {Kez_Purge::Type::MEMORY_CACHE, Kez_Purge::Type::STORAGE_CACHE,
                                     Kez_Purge::Type::LOG, Kez_Purge::Type::CRASHDUMP, Kez_Purge::Type::TEMP}) {
            Kez_Purge_Data purge;
            purge.type = type;
            purge.bytes = bytes;
            response.data.maintenance.purge_datas.push_back(purge);
        }
        response.data.maintenance.finished = finished;
        return response;
    };
    test_answer(c.client, part(1, false));
    test_answer(c.client, part(2, false));
    // After parts of 1 and 2 bytes there are still five entries and the first holds 2: neither ten
    // entries from appending nor 3 bytes from adding.
    EXPECT_EQ(c.client->server_maintenance.purge_datas.size(), 5u);
    EXPECT_EQ(c.client->server_maintenance.purge_datas[0].bytes, 2);
    // An unfinished part leaves the request pending, so that the next part still finds the request
    // it belongs to.
    EXPECT_EQ(c.client->connection.requests.count, 1);
    EXPECT_FALSE(test_log_contains(c.client.log, "Maintenance"));
    // 2048 bytes is 2.00 KB in the report, at 1024 bytes to the KB.
    test_answer(c.client, part(2048, true));
    EXPECT_EQ(c.client->connection.requests.count, 0);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "# Maintenance cleanup report"));
    EXPECT_TRUE(test_log_contains(c.client.log, "# Maintenance cleanup report\n - Memory Cache: purged 2.00 KB\n - Storage "
                                                "Cache: purged 2.00 KB\n - Logs: purged 2.00 KB\n - Crashdumps: "
                                                "purged 2.00 KB\n"))
        << c.client.log.text();
}

// Unlike maintenance, the parts of an integrity check add up: 2 passed in the first, then 2 passed
// and 1 failed in the second, which gives 4/5.
TEST(Client_Admin_Answers, IntegrityCheckAccumulatesOverParts) {
    Mirror_Client c;
    // The entries must exist before the answers arrive, since results are kept by the position of
    // their changelist and an id beyond the entries is not stored.
    for (uint32_t id = 1; id <= 5; id++) c.project().cl_db.cl_entries.push_back(test_committed_entry(id));
    test_push(c.client, test_request_with(Type::CHECK_INTEGRITY, [](auto &data) {
                                // The first number is the project: 1, which the client holds, and
                                // 9 in the later request, which it does not.
                                data.check_integrity = {1, 1, 5};
                            }));
    // Each checked item gives the changelist id, the asset that failed (0 when there is none to
    // name) and the result.
    const auto part = [](std::vector<Kez_Checked_Cl> checked, bool finished) {
        Kez_Command_Response response;
        response.data.check_integrity.cls_checked = std::move(checked);
        response.data.check_integrity.finished = finished;
        return response;
    };
    using I = Kez_Changelist_Integrity;
    test_answer(c.client, part({{1, 0, I::PASSED}, {2, 0, I::PASSED}}, false));
    EXPECT_EQ(c.client->connection.requests.count, 1);
    test_answer(c.client, part({{3, 17, I::FAILED}, {4, 0, I::PASSED}, {5, 0, I::PASSED}}, true));
    ASSERT_TRUE(c.project().integrity);
    EXPECT_EQ(c.project().integrity->num_checked, 5);
    EXPECT_EQ(c.project().integrity->num_passed, 4);
    // Changelist 3 is stored at index 2, its id minus one, together with asset 17 that failed in
    // it.
    EXPECT_EQ(c.project().integrity->cls_integrity[2].asset_id_with_error, 17u);
    EXPECT_EQ(c.project().integrity->cls_integrity[2].integrity, I::FAILED);
    const Log_Capture &log = c.client.log;
    EXPECT_TRUE(log.has(Level::INFO, "[  OK  ] [cl:1] passed integrity check")) << log.text();
    EXPECT_TRUE(log.has(Level::ERROR, "[FAILED] [cl:3] failed integrity check on [asset:17]"));
    EXPECT_TRUE(log.has(Level::INFO, "Integrity check finished: 4/5 passed"));
    // One failure among the five is enough for the warning that follows the summary.
    EXPECT_TRUE(log.has(Level::WARN, "A project that didn't pass all integrity checks most likely means that it is "
                                     "corrupted! Please check your server logs and restore your latest working "
                                     "backup"));

    // An unknown project only gets the per-changelist lines; an id beyond the entries is not stored.
    c.client.log.clear();
    // The log was cleared first because the check above already wrote "Integrity check finished",
    // which must be absent for the unknown project.
    test_push(c.client, test_request_with(Type::CHECK_INTEGRITY, [](auto &data) {
                                data.check_integrity = {9, 1, 1};
                            }));
    test_answer(c.client, part({{6, 0, I::FAILED}}, true));
    // A failure with asset id 0 has no asset to blame, so it gets the "before starting" wording,
    // where changelist 3 above named asset 17.
    EXPECT_TRUE(log.has(Level::ERROR, "[FAILED] [cl:6] failed integrity check before starting (i.e. couldn't find / "
                                      "open changelist / changelist revision / manifest)"))
        << log.text();
    EXPECT_FALSE(test_log_contains(log, "Integrity check finished"));
}

// The client follows the server's firewall only while it holds a copy: the same kind of answer is
// dropped without one and collected with one.
TEST(Client_Admin_Answers, FirewallCopyFollowsTheServer) {
    Mirror_Client c;
    test_push(c.client, test_request(Type::FIREWALL_GET));
    Kez_Command_Response dropped;
    dropped.data.firewall_get.whitelist = {{"10.0.0.1"}};
    dropped.data.firewall_get.finished = true;
    test_answer(c.client, std::move(dropped));  // no copy kept: dropped
    EXPECT_FALSE(c.client->firewall);

    // Creating the object is what turns the copy on; the earlier answer, though complete, did not
    // create it.
    c.client->firewall = std::make_unique<Kez_Firewall>();
    test_push(c.client, test_request(Type::FIREWALL_GET));
    // Each part brings one address for each of the three lists, and the lists grow in order of
    // arrival: the part with i == 2 ends up at index 2. An exact size of 3 also shows that the
    // dropped answer left nothing behind.
    for (int i = 0; i < 3; i++) {
        Kez_Command_Response part;
        part.data.firewall_get.whitelist = {{"10.0.0." + std::to_string(i)}};
        part.data.firewall_get.blacklist = {{"10.1.0." + std::to_string(i), {}, Kez_Blacklist_Reason::LOGIN_FAILED}};
        part.data.firewall_get.failed_logins = {{"10.2.0." + std::to_string(i), {}, i}};
        part.data.firewall_get.finished = i == 2;
        test_answer(c.client, std::move(part));
        // The request stays pending for i of 0 and 1 and is released by the finished part.
        EXPECT_EQ(c.client->connection.requests.count, i == 2 ? 0 : 1);
    }
    ASSERT_EQ(c.client->firewall->whitelist.size(), 3u);
    EXPECT_EQ(c.client->firewall->whitelist[2].ip, "10.0.0.2");
    EXPECT_EQ(c.client->firewall->blacklist.size(), 3u);
    EXPECT_EQ(c.client->firewall->failed_logins.size(), 3u);

    // The answer is empty, so the client takes the new address from its own request and appends
    // it, going from 3 entries to 4.
    test_round_trip(c.client, test_request_with(Type::FIREWALL_EDIT, [](auto &data) {
                        data.firewall_edit = {"10.9.9.9", true, true};
                    }),
                    NOTHING);
    EXPECT_EQ(c.client->firewall->whitelist.size(), 4u);
    EXPECT_TRUE(c.client->firewall->is_dirty);
    // The edit is an administration action, so the client queues a sync of the admin log to fetch
    // its record.
    EXPECT_EQ(queued_admin_log_syncs(c.client, false), 1);
}

// The same figures are answered twice. The first request leaves print unset and only updates the
// stored values; the second also writes them to the log.
TEST(Client_Admin_Answers, ServerStatsStoreSilentlyOrPrint) {
    Mirror_Client c;
    const auto stats = [](Kez_Command_Response_Data &data) {
        Kez_Server_Stats &s = data.server_stats.stats;
        // 3725 seconds is 3600 + 120 + 5, printed as 1h 2m 5s. The start time is worked out when
        // the callback runs, which keeps it close to the moment of printing.
        s.startup_time = timestamp_add_seconds(timestamp_now(), -3725);
        s.process_id = 4242;
        s.ram_current_bytes = 1024;
        s.ram_peak_bytes = 2048;
        s.users_current = 2;
        s.users_peak = 3;
        s.connections_current = 4;
        s.connections_peak = 5;
        // The first four numbers belong to the server as a whole, and the inner lists to projects
        // 1 and 2. In project 1's list 4096 is the temporary bytes.
        s.storage_stats = {1024, 1024, 0, 0, {{1024, 2048, 4096, 1024}, {1, 1, 1, 1}}};
    };
    test_round_trip(c.client, test_request(Type::SERVER_STATS), stats);
    EXPECT_EQ(c.client->server_stats.process_id, 4242);
    // The cached total counts everything: 2048 for the server, 8192 for project 1 with its
    // temporary bytes, and 4 for project 2. That is 10244 bytes, shown as 10.00 KB.
    EXPECT_EQ(c.client->server_storage_bytes_cached, 1024 + 1024 + 1024 + 2048 + 4096 + 1024 + 4);
    EXPECT_FALSE(test_log_contains(c.client.log, "Server Stats")) << c.client.log.text();

    test_round_trip(c.client, test_request_with(Type::SERVER_STATS, [](auto &data) { data.server_stats.print = true; }),
                    stats);
    EXPECT_TRUE(test_log_contains(c.client.log, "Server Stats:\n  Up time: 1h 2m 5s\n  Process Id: 4242\n  RAM: 1.00 KB "
                                                "/ 2.00 KB\n  Users: 2 / 3 \n  Connections: 4 / 5\n  Storage: 10.00 KB\n"
                                                "   Metadata: 1.00 KB\n   Logs: 1.00 KB\n   Crashes: 0 B\n   Other: 0 B\n"))
        << c.client.log.text();
    // Project 1 is known (its total leaves the temporary bytes out); project 2 is not printed.
    EXPECT_TRUE(test_log_contains(c.client.log, "\t\t   Project Game: 4.00 KB\n\t\t    Metadata: 1.00 KB\n\t\t    Data: "
                                                "2.00 KB\n\t\t    Other: 1.00 KB\n"))
        << c.client.log.text();
    EXPECT_FALSE(test_log_contains(c.client.log, "Project 2"));
}

// The connection id is set by hand so that the [conn:3] prefix of the log lines is known
// beforehand.
TEST(Client_Admin_Answers, UserAnswers) {
    Mirror_Client c;
    c.client->connection.id = 3;
    test_round_trip(c.client, test_request_with(Type::USER_ADD, [](auto &data) {
                        // The request goes out with user id 0 because the server assigns the id;
                        // the logged line joins the 5 from the answer with the data from the
                        // request.
                        data.user_add.user_data = {0, Kez_User_Role::NORMAL, "b@c.d", "b", 0};
                    }),
                    [](auto &data) { data.user_add.user_id = 5; });
    EXPECT_TRUE(c.client.log.has(Level::INFO, "[conn:3] Added [user:5] = {b@c.d, b, Normal}")) << c.client.log.text();
    // The edit's answer carries nothing, so the line is built from the request. The line break in
    // the name is logged escaped.
    test_round_trip(c.client, test_request_with(Type::USER_EDIT, [](auto &data) {
                        data.user_edit.user_data = {5, Kez_User_Role::MANAGER, "b@c.d", "bee\n", 0};
                    }),
                    NOTHING);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "[conn:3] Edited user to [user:5] = {b@c.d, bee\\n, Manager}"))
        << c.client.log.text();
    // Adding and editing queue one sync apiece; the second is not merged into the first.
    EXPECT_EQ(queued_admin_log_syncs(c.client, false), 2);
}

TEST(Client_Admin_Answers, PasswordResetMessages) {
    // One reset and what it must produce. own_role is the role of the client's own user, lines are
    // the expected messages without their connection prefix, and syncs tells whether an admin log
    // sync follows, which needs at least one reset that succeeded.
    struct Case {
        std::vector<uint32_t> users;
        std::vector<uint32_t> failed;
        Kez_User_Role own_role;
        std::vector<std::pair<Level, std::string>> lines;
        bool syncs;
    };
    // A single failed user gets a specific reason: id 0, an id not in the table, or a role above
    // ours; an admin for whom none of these fits gets "unknown reason". Several users get counts
    // instead, so 4 asked and 1 failed reads as 3 reset and 1 failed.
    const std::vector<Case> cases = {
        {{2}, {}, Kez_User_Role::NORMAL, {{Level::INFO, "Reset password for [user:2]"}}, true},
        {{0}, {0}, Kez_User_Role::NORMAL,
         {{Level::ERROR, "Failed to reset password for [user:unkown], user doesn't seem to exist"}}, false},
        {{9}, {9}, Kez_User_Role::NORMAL,
         {{Level::ERROR, "Failed to reset password for [user:9], user doesn't seem to exist"}}, false},
        {{3}, {3}, Kez_User_Role::NORMAL,
         {{Level::ERROR, "Failed to reset password for [user:3], we have don't have enough permissions (our role is "
                         "Normal and the other user is Manager)"}},
         false},
        {{2}, {2}, Kez_User_Role::ADMIN,
         {{Level::ERROR, "Failed to reset password for [user:2] for unknown reason..."}}, false},
        {{1, 2, 3, 4}, {}, Kez_User_Role::ADMIN, {{Level::INFO, "Reset password for 4 users"}}, true},
        {{1, 2, 3, 4},
         {3},
         Kez_User_Role::ADMIN,
         {{Level::INFO, "Reset password for 3 users"},
          {Level::ERROR, "Failed to reset password for 1 users ([user:3]). Maybe not enough permissions to do so? Only "
                         "an Admin can reset a password of another Admin."}},
         true},
        {{1, 2},
         {1, 2},
         Kez_User_Role::ADMIN,
         {{Level::ERROR, "Failed to reset password for all users. Maybe not enough permissions to do so? Only an Admin "
                         "can reset a password of another Admin."}},
         false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.lines[0].second);
        // A new client for each case keeps the log lines and the queued syncs of one case out of
        // the next.
        Mirror_Client c;
        c.client->connection.id = 4;
        // User ids start at 1 and the table at 0, hence the minus one. Cy's role is raised so that
        // a normal user fails on permissions.
        c.client->user_db.users[TEST_ANN - 1].data.role = test.own_role;
        c.client->user_db.users[TEST_CY - 1].data.role = Kez_User_Role::MANAGER;
        test_round_trip(c.client, test_request_with(Type::USER_RESET_PASSWORD, [&](auto &data) {
                            data.user_reset_password.user_ids = test.users;
                        }),
                        [&](auto &data) { data.user_reset_password.failed_user_ids = test.failed; });
        for (const auto &[level, line] : test.lines) {
            EXPECT_TRUE(c.client.log.has(level, "[conn:4] " + line)) << c.client.log.text();
        }
        // This sync is queued with sync_project set, unlike those after user and firewall edits.
        EXPECT_EQ(queued_admin_log_syncs(c.client, true), test.syncs ? 1 : 0);
    }
}

// The token reaches standard output, never a log line.
TEST(Client_Admin_Answers, BotTokenOnlyOnStandardOutputInTheCommandLine) {
    // The same answer is given twice, first without and then with a command line object in app,
    // which is what decides whether the token is printed.
    Mirror_Client c;
    testing::internal::CaptureStdout();
    test_round_trip(c.client, test_request(Type::BOT_TOKEN_GET),
                    [](auto &data) { data.bot_token_get.bot_token = 0x1234abcd5678ef90; });
    const std::string without_cli = testing::internal::GetCapturedStdout();
    EXPECT_EQ(without_cli, "");
    EXPECT_FALSE(test_log_contains(c.client.log, "Bot token"));

    // app is shared beyond this test, so the object is removed again right after the capture; left
    // in place, it would make later tests behave as command line runs.
    app->cli = std::make_unique<Kez_Cli>();
    testing::internal::CaptureStdout();
    test_round_trip(c.client, test_request(Type::BOT_TOKEN_GET),
                    [](auto &data) { data.bot_token_get.bot_token = 0x1234abcd5678ef90; });
    const std::string printed = testing::internal::GetCapturedStdout();
    app->cli.reset();
    // The 64-bit token is printed as four groups of four hexadecimal digits, so 0x1234abcd5678ef90
    // becomes 1234-abcd-5678-ef90.
    EXPECT_EQ(printed, "Bot token: 1234-abcd-5678-ef90\n");
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Bot token received and printed to standard out (it will not be written "
                                              "to log)"));
    EXPECT_FALSE(test_log_contains(c.client.log, "1234-abcd")) << c.client.log.text();
}
