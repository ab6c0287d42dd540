// The server's worker pool: a few threads that do pure, CPU-heavy work (a TLS handshake step, a password stretch,
// compressing an upload's pieces) while the tick goes on serving every other connection.
//
// Only the tick reads or changes server state. A task carries everything its work needs, copied or moved in, and
// touches nothing else while a worker runs it; the tick does not touch what it lent a task until the task comes back.
// Finished tasks wait in the pool until the tick collects them and applies their results; a task whose connection
// has gone meanwhile is dropped unapplied (its destructor, run on the tick, releases what it holds).
//
// Ordering: tasks of one nonzero lane run one at a time, in the order they were submitted, and are collected in that
// order; tasks of different lanes (or of lane 0) run in any order and side by side, work ahead of its turn last. The tick never waits for a worker
// and holds no lock while it waits for anything: submitting and collecting take the pool's lock only to move a
// pointer. A finished task makes the pool's wake descriptor readable, so that a tick waiting on its sockets can wake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "OS_Extras/File_Descriptor.h"

struct Kez_Server;
struct Kez_Connection;

struct Kez_Worker_Task {
    virtual ~Kez_Worker_Task() = default;
    // On a worker thread: only the task's own members.
    virtual void run() = 0;
    // On the tick, with the connection the task was made for (still open).
    virtual void apply(Kez_Server *server, Kez_Connection *connection) = 0;

    uint64_t connection_id = 0;  // the connection the result is for
    uint64_t lane = 0;           // see the top of this file; 0: no order with any other task
    // Work ahead of a request's turn (an upload's next pieces): started only when no other task may start, so that it
    // never delays a handshake, a login or the request a connection waits on.
    bool is_ahead = false;
};

// The pool. One lock guards the queue of tasks not yet started, the lanes being run and the finished tasks; the
// eventfd counts the tasks finished since the last collection. Use it through the functions below.
struct Kez_Server_Workers {
    std::mutex lock;
    std::condition_variable has_work;
    std::deque<std::unique_ptr<Kez_Worker_Task>> waiting;
    std::unordered_set<uint64_t> busy_lanes;
    std::vector<std::unique_ptr<Kez_Worker_Task>> finished;
    bool stopping = false;
    File_Descriptor wake;
    std::vector<std::thread> threads;

    // Tasks not yet started are dropped, running ones finish, and every worker is joined.
    ~Kez_Server_Workers() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        has_work.notify_all();
        for (std::thread &thread : threads) thread.join();
    }
};

// The number of workers the server starts: one fewer than the machine's cores, at least 1.
int32_t kez_server_workers_default_count();

// Starts `count` workers (at least 1). Null when not even one thread could be started: the caller then does the
// work itself.
std::unique_ptr<Kez_Server_Workers> kez_server_workers_start(int32_t count);

// Stops the pool: tasks not yet started are dropped, running ones finish, and every worker is joined before this
// returns. Finished tasks not collected are dropped too. Harmless on null.
void kez_server_workers_stop(std::unique_ptr<Kez_Server_Workers> &workers);

// Hands the task to a worker.
void kez_server_workers_submit(Kez_Server_Workers &workers, std::unique_ptr<Kez_Worker_Task> task);

// The tasks finished since the last call, in the order they finished (a lane's in its order); never waits.
std::vector<std::unique_ptr<Kez_Worker_Task>> kez_server_workers_collect(Kez_Server_Workers &workers);

// A descriptor that is readable while finished tasks wait to be collected (collecting drains it), for the tick's
// wait on its sockets.
int kez_server_workers_wake_handle(const Kez_Server_Workers &workers);

int32_t kez_server_workers_count(const Kez_Server_Workers &workers);

// The server pool's wake descriptor, for the tick's wait on its sockets; -1 while no pool runs.
int kez_server_worker_wake_handle(const Kez_Server *server);

// The tick's share: applies every finished task to its connection, or drops it when that connection is gone. Each
// applied task ends one of the connection's pending ones (Kez_Connection::worker_tasks_pending).
void kez_server_apply_worker_results(Kez_Server *server);

// Hands the task to the server's pool and counts it pending on the connection (whose requests then wait). The pool
// must run.
void kez_server_submit_worker_task(Kez_Server *server, Kez_Connection *connection,
                                   std::unique_ptr<Kez_Worker_Task> task);
