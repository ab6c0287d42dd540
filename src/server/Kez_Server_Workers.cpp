// The server's worker pool (see Kez_Server_Workers.h).
//
// A worker takes the oldest task whose lane is free, work ahead of its turn only when no other task may start; a
// lane's tasks start (and finish) in the order given.
#include "Kez_Server_Workers.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "OS_Extras/Wake_Event.h"

namespace {

// The oldest waiting task that may start now, taken out of the queue; null when none may.
std::unique_ptr<Kez_Worker_Task> take_runnable(Kez_Server_Workers &workers) {
    for (const bool ahead : {false, true}) {
        for (auto at = workers.waiting.begin(); at != workers.waiting.end(); ++at) {
            const uint64_t lane = (*at)->lane;
            if ((*at)->is_ahead != ahead || (lane != 0 && workers.busy_lanes.contains(lane))) continue;
            std::unique_ptr<Kez_Worker_Task> task = std::move(*at);
            workers.waiting.erase(at);
            if (lane != 0) workers.busy_lanes.insert(lane);
            return task;
        }
    }
    return nullptr;
}

void run_worker(Kez_Server_Workers *workers) {
    std::unique_lock<std::mutex> guard(workers->lock);
    for (;;) {
        std::unique_ptr<Kez_Worker_Task> task;
        workers->has_work.wait(guard, [&] { return workers->stopping || (task = take_runnable(*workers)) != nullptr; });
        if (workers->stopping) return;  // a task just taken is dropped with the others
        guard.unlock();
        task->run();
        guard.lock();
        const uint64_t lane = task->lane;
        if (lane != 0) workers->busy_lanes.erase(lane);
        workers->finished.push_back(std::move(task));
        wake_event_signal(workers->wake);
        // The lane's next task may start now, on any worker.
        if (lane != 0) workers->has_work.notify_all();
    }
}

} // namespace

int32_t kez_server_workers_default_count() {
    // The cores this process may run on (taskset, a container's limit), not every core of the machine.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return cores > 1 ? static_cast<int32_t>(cores - 1) : 1;
}

std::unique_ptr<Kez_Server_Workers> kez_server_workers_start(int32_t count) {
    auto workers = std::make_unique<Kez_Server_Workers>();
    workers->wake = wake_event_create();
    if (!workers->wake.is_open()) return nullptr;
    // Workers leave the process's signals to the tick's thread; a fault a worker makes itself still reaches the
    // crash handler on that worker.
    start_threads_with_process_signals_blocked([&] {
        for (int32_t i = 0; i < std::max(count, 1); i++) {
            try {
                workers->threads.emplace_back(run_worker, workers.get());
            } catch (const std::system_error &) {
                break;
            }
        }
    });
    if (workers->threads.empty()) return nullptr;
    return workers;
}

void kez_server_workers_stop(std::unique_ptr<Kez_Server_Workers> &workers) { workers.reset(); }

void kez_server_workers_submit(Kez_Server_Workers &workers, std::unique_ptr<Kez_Worker_Task> task) {
    {
        std::lock_guard<std::mutex> guard(workers.lock);
        workers.waiting.push_back(std::move(task));
    }
    workers.has_work.notify_one();
}

std::vector<std::unique_ptr<Kez_Worker_Task>> kez_server_workers_collect(Kez_Server_Workers &workers) {
    std::vector<std::unique_ptr<Kez_Worker_Task>> collected;
    std::lock_guard<std::mutex> guard(workers.lock);
    if (workers.finished.empty()) return collected;
    collected.swap(workers.finished);
    wake_event_drain(workers.wake);
    return collected;
}

int kez_server_workers_wake_handle(const Kez_Server_Workers &workers) { return workers.wake.get(); }

int32_t kez_server_workers_count(const Kez_Server_Workers &workers) {
    return static_cast<int32_t>(workers.threads.size());
}

int kez_server_worker_wake_handle(const Kez_Server *server) {
    return server && server->workers ? kez_server_workers_wake_handle(*server->workers) : -1;
}

void kez_server_apply_worker_results(Kez_Server *server) {
    if (!server->workers) return;
    for (std::unique_ptr<Kez_Worker_Task> &task : kez_server_workers_collect(*server->workers)) {
        Kez_Connection *connection = nullptr;
        for (std::unique_ptr<Kez_Connection> &open : server->client_connections)
            if (open->id == task->connection_id) connection = open.get();
        // The connection is gone: nothing is left to apply the result to.
        if (!connection) continue;
        connection->worker_tasks_pending--;
        task->apply(server, connection);
    }
}

void kez_server_submit_worker_task(Kez_Server *server, Kez_Connection *connection,
                                   std::unique_ptr<Kez_Worker_Task> task) {
    task->connection_id = connection->id;
    connection->worker_tasks_pending++;
    kez_server_workers_submit(*server->workers, std::move(task));
}
