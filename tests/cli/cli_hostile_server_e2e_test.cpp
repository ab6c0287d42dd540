// The real kez-cli against a hostile server played by the test on loopback: it logs the bot in, then answers the
// admin-log and project syncs with ids and counts past anything it sent. The command ends by itself, promptly, with
// an ERROR naming the field and status 1: no crash, no unbounded allocation, no wait for parts that never come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Vault.h"
#include "cli_harness.h"
#include "hostile_server.h"
#include "test_support.h"

namespace {

struct Hostile_Case {
    const char *what;
    Hostile_Answer answer;
    const char *error;
};

} // namespace

TEST(Cli_Hostile_Server, FarIdsAndCountsEndTheCommandWithAnErrorNamingTheField) {
    const std::vector<Hostile_Case> cases = {
        {"a huge admin log count",
         [](Kez_Command_Response &response) {
             if (response.type == Kez_Command_Type::ADMIN_LOG_SYNC)
                 response.data.admin_log_sync.server_actions_count = int64_t{1} << 40;
         },
         "The server sent admin log count 1099511627776, beyond the 0 actions held, with no action in its answer"},
        {"a far asset path id",
         [](Kez_Command_Response &response) {
             if (response.type == Kez_Command_Type::ADMIN_LOG_SYNC) hostile_one_project_log(response.data.admin_log_sync);
             if (response.type == Kez_Command_Type::PROJECT_SYNC)
                 response.data.project_sync.asset_paths.push_back({0xFFFFFFF0u, 0, "evil.txt"});
         },
         "The server sent asset path id 4294967280, beyond the 0 asset paths held and the 1 in its answer"},
    };
    for (const Hostile_Case &hostile : cases) {
        SCOPED_TRACE(hostile.what);
        Hostile_Server server;
        ASSERT_TRUE(server.ready());
        Cli_Workspace workspace;
        Cli_Background run({"init-bot", "-token", kez_bot_token_tprint(0x1234'5678'9abc'def0), "-host",
                            "127.0.0.1:" + server.port()},
                           workspace.root(), workspace.home());
        ASSERT_TRUE(run.started());
        const std::vector<Kez_Command_Type> seen = server.serve(hostile.answer);
        const int status = run.wait(10);
        const std::string output = run.output();
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(hostile.error), std::string::npos) << output;
        EXPECT_NE(std::find(seen.begin(), seen.end(), Kez_Command_Type::ADMIN_LOG_SYNC), seen.end()) << output;
    }
}
