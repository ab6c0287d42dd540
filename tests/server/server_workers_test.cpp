// The server's worker pool: a lane's tasks run one at a time and come back in order, work ahead of its turn starts
// last, a result for a connection that has gone is dropped, stopping joins every worker; and a password LOGIN whose
// stretch runs on a worker is answered only once the result is in, the request staying at the head of its ring
// meanwhile.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "server_dispatch_fixture.h"

namespace {

// Waits (up to 30 s) until the pool says that finished tasks are there, and takes them.
std::vector<std::unique_ptr<Kez_Worker_Task>> collect_at_least(Kez_Server_Workers &workers, size_t wanted) {
    std::vector<std::unique_ptr<Kez_Worker_Task>> collected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (collected.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd wake{kez_server_workers_wake_handle(workers), POLLIN, 0};
        if (::poll(&wake, 1, 1000) <= 0) continue;
        for (std::unique_ptr<Kez_Worker_Task> &task : kez_server_workers_collect(workers))
            collected.push_back(std::move(task));
    }
    return collected;
}

// Records when it started and ended on one counter shared by every task, so that overlaps show.
struct Ticket_Task : Kez_Worker_Task {
    std::atomic<int64_t> *clock = nullptr;
    int64_t sequence = 0;
    int64_t started = 0, ended = 0;
    void run() override {
        started = clock->fetch_add(1);
        // A little work, longer for early tasks, so that a pool that ignored the lanes would reorder them.
        volatile uint64_t sum = 0;
        for (int64_t i = 0; i < (20 - sequence) * 20'000; i++) sum = sum + static_cast<uint64_t>(i);
        ended = clock->fetch_add(1);
    }
    void apply(Kez_Server *, Kez_Connection *) override {}
};

TEST(Server_Workers, TasksOfOneLaneRunOneAtATimeAndComeBackInOrder) {
    std::unique_ptr<Kez_Server_Workers> workers = kez_server_workers_start(4);
    ASSERT_TRUE(workers);
    EXPECT_EQ(4, kez_server_workers_count(*workers));
    std::atomic<int64_t> clock{0};
    constexpr int LANES = 3, PER_LANE = 20;
    for (int64_t sequence = 0; sequence < PER_LANE; sequence++)
        for (uint64_t lane = 1; lane <= LANES; lane++) {
            auto task = std::make_unique<Ticket_Task>();
            task->clock = &clock;
            task->sequence = sequence;
            task->lane = lane;
            kez_server_workers_submit(*workers, std::move(task));
        }
    std::vector<std::unique_ptr<Kez_Worker_Task>> done = collect_at_least(*workers, LANES * PER_LANE);
    ASSERT_EQ(size_t{LANES * PER_LANE}, done.size());
    std::vector<const Ticket_Task *> last(LANES + 1, nullptr);
    for (const std::unique_ptr<Kez_Worker_Task> &task : done) {
        const auto *ticket = static_cast<const Ticket_Task *>(task.get());
        const Ticket_Task *before = last[ticket->lane];
        EXPECT_EQ(before ? before->sequence + 1 : 0, ticket->sequence) << "lane " << ticket->lane;
        if (before) {
            EXPECT_GT(ticket->started, before->ended) << "lane " << ticket->lane << " overlapped";
        }
        last[ticket->lane] = ticket;
    }
    kez_server_workers_stop(workers);
    EXPECT_FALSE(workers);
}

// Work ahead of its turn starts after every other task that may start, whenever it was submitted.
TEST(Server_Workers, WorkAheadOfItsTurnStartsLast) {
    std::unique_ptr<Kez_Server_Workers> workers = kez_server_workers_start(1);
    ASSERT_TRUE(workers);
    std::atomic<int64_t> clock{0};
    // Submitted while nothing can start, so that the order is the pool's choice alone.
    std::unique_lock<std::mutex> hold(workers->lock);
    uint64_t lane = 0;
    for (const bool ahead : {true, true, false, true, false}) {
        auto task = std::make_unique<Ticket_Task>();
        task->clock = &clock;
        task->sequence = 19;
        task->lane = ++lane;
        task->is_ahead = ahead;
        workers->waiting.push_back(std::move(task));
    }
    hold.unlock();
    workers->has_work.notify_all();
    std::vector<std::unique_ptr<Kez_Worker_Task>> done = collect_at_least(*workers, 5);
    ASSERT_EQ(5u, done.size());
    std::vector<uint64_t> lanes;
    for (const std::unique_ptr<Kez_Worker_Task> &task : done) lanes.push_back(task->lane);
    EXPECT_EQ((std::vector<uint64_t>{3, 5, 1, 2, 4}), lanes);
    kez_server_workers_stop(workers);
}

// Blocks its worker until released; counts its runs and its ends.
struct Blocking_Task : Kez_Worker_Task {
    std::atomic<int> *started = nullptr;
    std::atomic<bool> *release = nullptr;
    std::atomic<int> *destroyed = nullptr;
    std::atomic<int> *applied = nullptr;
    ~Blocking_Task() override { destroyed->fetch_add(1); }
    void run() override {
        started->fetch_add(1);
        while (!release->load()) std::this_thread::yield();
    }
    void apply(Kez_Server *, Kez_Connection *) override { applied->fetch_add(1); }
};

TEST(Server_Workers, StoppingFinishesRunningTasksDropsTheRestAndJoinsEveryWorker) {
    std::unique_ptr<Kez_Server_Workers> workers = kez_server_workers_start(2);
    ASSERT_TRUE(workers);
    std::atomic<int> started{0}, destroyed{0}, applied{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 5; i++) {
        auto task = std::make_unique<Blocking_Task>();
        task->started = &started;
        task->release = &release;
        task->destroyed = &destroyed;
        task->applied = &applied;
        kez_server_workers_submit(*workers, std::move(task));
    }
    while (started.load() < 2) std::this_thread::yield();
    Kez_Server_Workers *pool = workers.get();
    // The two running tasks are let go only once the stop has begun: no worker may take another task after it.
    std::thread releaser([&] {
        for (;;) {
            std::lock_guard<std::mutex> guard(pool->lock);
            if (pool->stopping) break;
        }
        release.store(true);
    });
    kez_server_workers_stop(workers);
    releaser.join();
    EXPECT_FALSE(workers);
    EXPECT_EQ(2, started.load());
    EXPECT_EQ(5, destroyed.load());
    EXPECT_EQ(0, applied.load());
}

// Says whether it was applied, and to which connection.
struct Marking_Task : Kez_Worker_Task {
    std::vector<uint64_t> *applied_to = nullptr;
    void run() override {}
    void apply(Kez_Server *, Kez_Connection *connection) override { applied_to->push_back(connection->id); }
};

TEST(Server_Workers, AResultForAConnectionThatIsGoneIsDropped) {
    Kez_Server server;
    server.workers = kez_server_workers_start(2);
    ASSERT_TRUE(server.workers);
    std::vector<uint64_t> applied_to;
    for (uint64_t id : {1, 2, 3}) {
        server.client_connections.push_back(kez_connection_create());
        server.client_connections.back()->id = id;
    }
    for (std::unique_ptr<Kez_Connection> &connection : server.client_connections) {
        auto task = std::make_unique<Marking_Task>();
        task->applied_to = &applied_to;
        kez_server_submit_worker_task(&server, connection.get(), std::move(task));
        EXPECT_EQ(1, connection->worker_tasks_pending);
    }
    // Connection 2 closes while its task runs.
    server.client_connections.erase(server.client_connections.begin() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (applied_to.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd wake{kez_server_workers_wake_handle(*server.workers), POLLIN, 1000};
        ::poll(&wake, 1, 1000);
        kez_server_apply_worker_results(&server);
    }
    std::sort(applied_to.begin(), applied_to.end());
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), applied_to);
    for (std::unique_ptr<Kez_Connection> &connection : server.client_connections)
        EXPECT_EQ(0, connection->worker_tasks_pending) << connection->id;
    kez_server_workers_stop(server.workers);
}

class Server_Workers_Login : public Server_Dispatch_Test {};

TEST_F(Server_Workers_Login, APasswordLoginIsAnsweredOnlyOnceItsStretchIsIn) {
    add_user(Kez_User_Role::ADMIN, "admin@studio.test");
    server().workers = kez_server_workers_start(1);
    ASSERT_TRUE(server().workers);
    Kez_Connection *connection = open(Kez_Connection_State::AUTHENTICATING);
    Kez_Command_Request start = request(connection, Kez_Command_Type::LOGIN_START);
    start.data.login_start = {"admin@studio.test", 77, KEZ_VERSION};
    ASSERT_EQ(Kez_Command_Error::NONE, answer(connection, std::move(start)).error);

    Kez_Command_Request login = request(connection, Kez_Command_Type::LOGIN);
    login.data.login.machine_id = 77;
    login.data.login.hash = test_password(1);
    login.data.login.hash_type = Kez_Login_Hash_Type::PASSWORD;
    watch(login.data.login.hash);
    const uint64_t login_id = login.id;
    EXPECT_TRUE(dispatch(connection, std::move(login)).empty());
    EXPECT_EQ(1, connection->worker_tasks_pending);
    EXPECT_EQ(1, connection->requests.count);
    EXPECT_EQ(Kez_Connection_State::AUTHENTICATING, connection->state);

    std::vector<Kez_Network_Message> messages = pass(connection);
    ASSERT_EQ(1u, messages.size());
    ASSERT_EQ(Kez_Network_Message_Type::RESPONSE, messages[0].type);
    const Kez_Command_Response &answered = messages[0].response;
    EXPECT_EQ(login_id, answered.request_id);
    EXPECT_EQ(Kez_Command_Error::NONE, answered.error);
    watch(answered.data.login.new_token_hash);
    EXPECT_EQ(Kez_Connection_State::AUTHENTICATED, connection->state);
    EXPECT_EQ(0, connection->requests.count);
    EXPECT_EQ(0u, connection->stretched_password_request_id);
    EXPECT_FALSE(connection->stretched_password);

    // The stored form is the one the inline stretch makes: the same password logs in without the pool.
    kez_server_workers_stop(server().workers);
    Kez_Connection *again = open(Kez_Connection_State::AUTHENTICATING);
    Kez_Command_Request restart = request(again, Kez_Command_Type::LOGIN_START);
    restart.data.login_start = {"admin@studio.test", 78, KEZ_VERSION};
    ASSERT_EQ(Kez_Command_Error::NONE, answer(again, std::move(restart)).error);
    Kez_Command_Request relogin = request(again, Kez_Command_Type::LOGIN);
    relogin.data.login.machine_id = 78;
    relogin.data.login.hash = test_password(1);
    relogin.data.login.hash_type = Kez_Login_Hash_Type::PASSWORD;
    Kez_Command_Response second = answer(again, std::move(relogin));
    EXPECT_EQ(Kez_Command_Error::NONE, second.error);
    watch(second.data.login.new_token_hash);
}

} // namespace
