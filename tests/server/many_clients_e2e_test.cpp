// Twenty clients at once on the real `kez-cli server`, all connecting together: four users with five workspaces
// each, every workspace committing its own files and getting the others' for a short while, an administrator asking
// SERVER_STATS all along. Nobody may be dropped, and every commit the server acknowledged must come back whole from a
// final get. Each client is a process of its own, waited for and stopped by its pid.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "many_clients.h"
#include "protocol_client.h"

namespace {

TEST(Many_Clients_End_To_End, TwentyClientsCommitAndGetAtOnceAndNoneIsDroppedOrLost) {
    Client_App client_app;
    Running_Server server;
    ASSERT_TRUE(server.start()) << server.process().console() << server.process().log();
    server.admin().current_changelist({1, 1, 0});
    Many_Clients_Options options;
    options.clients = 20;
    options.users = 4;
    options.seconds = test_size(15, 60);
    options.files = 2;
    options.min_bytes = 20'000;
    options.max_bytes = 200'000;
    options.max_pause = 0.2;
    options.others_per_get = 2;
    options.request_seconds = 120;
    ASSERT_TRUE(many_clients_add_users(server.admin(), options.users));

    Many_Clients_Shared shared;
    Many_Clients_Board &board = shared.board();
    many_clients_run(board, options, server.process().port(), server.process().folder() + "ssl_certificate.pem", 300);

    const Many_Clients_Totals totals = many_clients_totals(board, options.clients);
    EXPECT_EQ(options.clients, totals.logged_in) << totals.first_trouble;
    EXPECT_EQ(0, totals.dropped) << totals.first_trouble;
    EXPECT_EQ(0, totals.failed + totals.hung) << totals.first_trouble;
    EXPECT_EQ(0, board.admin_dropped);
    EXPECT_GT(board.stats_waits.total.load(), 0);
    for (int i = 0; i < options.clients; i++) EXPECT_GE(board.reports[i].commits, 1) << "client " << i;

    std::printf("%lld commits, %lld gets, longest login %.1f s, worst SERVER_STATS wait %.0f ms\n",
                static_cast<long long>(totals.commits), static_cast<long long>(totals.gets),
                totals.worst_login_seconds, board.stats_waits.worst_ms());

    const Many_Clients_Verdict verdict = many_clients_verify(server.admin(), board, 120);
    EXPECT_EQ(totals.commits, verdict.acknowledged);
    EXPECT_EQ(verdict.acknowledged, verdict.present)
        << "first changelist missing: " << (verdict.missing.empty() ? 0 : verdict.missing[0]);

    // The server's own account: no connection it gave up on.
    server.stop();
    const std::string log = server.process().log();
    EXPECT_EQ(std::string::npos, log.find("Client not authenticated")) << log;
    EXPECT_EQ(std::string::npos, log.find("Failed to receive a heartbeat")) << log;
}

} // namespace
