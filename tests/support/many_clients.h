// Many clients working at once on one running server, each a protocol client in a process of its own forked from the
// caller: users with several workspaces each, every workspace committing changes of its own files and getting what
// the others committed, for a set time; an administrator asking SERVER_STATS at a steady pace all along; then, when
// asked, one client getting the same set of files alone and every client getting it together. What they did is
// gathered in memory shared with the caller (Many_Clients_Board): each acknowledged commit with the checksums of its
// files, who was dropped and where, how long requests waited, and the download times. many_clients_verify gets every
// acknowledged commit back from the server and compares it with what was sent.
//
// Client i logs in as user (i / workspaces per user), "many<u>@kez.test", which the caller adds first
// (many_clients_add_users). A client is dropped when its connection is closed: by the server, or because it could not
// connect; a login or a request answered with an error while the connection stays open leaves it failed. The
// processes are waited for by their pids and killed by their pids when they overrun.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Manifest.h"
#include "content_client.h"
#include "protocol_client.h"

constexpr int MANY_CLIENTS_MAX = 64;
constexpr int MANY_CLIENTS_MAX_FILES = 8;
constexpr int64_t MANY_CLIENTS_MAX_COMMITS = 1 << 15;

struct Many_Clients_Options {
    int clients = 50;
    int users = 10;  // the clients are shared out evenly: clients / users workspaces each
    double seconds = 150;  // of committing and getting, from the start
    int files = 4;         // of each workspace, all changed by every commit
    int64_t min_bytes = 1'000'000;  // of a commit, over its files
    int64_t max_bytes = 4'000'000;
    double min_pause = 0;  // between one round (commit, get) and the next
    double max_pause = 0;
    int others_per_get = 3;     // other workspaces whose latest commit a round gets
    int download_set = 0;       // latest commits of the first workspaces in the final download (0: no final download)
    double stats_interval = 0.1;  // of the administrator's SERVER_STATS (0: no administrator)
    double request_seconds = 600;  // the longest wait for one answer
};

// The seconds of the system's monotonic clock, the same in every process.
inline double many_clients_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline std::string many_clients_email(int user) { return tprint("many%@kez.test", user); }

// Waits, counted in steps of 1 ms below 1 s, 10 ms below 10 s and 1 s above, shared by processes.
struct Many_Wait_Histogram {
    static constexpr int BUCKETS = 1'000 + 900 + 1'000;
    std::atomic<int64_t> counts[BUCKETS];
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> worst_microseconds{0};

    void add(double seconds) {
        const auto ms = static_cast<int64_t>(seconds * 1e3);
        const int64_t bucket = ms < 1'000    ? ms
                               : ms < 10'000 ? 1'000 + (ms - 1'000) / 10
                                             : 1'900 + (ms - 10'000) / 1'000;
        counts[std::clamp<int64_t>(bucket, 0, BUCKETS - 1)]++;
        total++;
        const auto microseconds = static_cast<int64_t>(seconds * 1e6);
        int64_t worst = worst_microseconds.load();
        while (microseconds > worst && !worst_microseconds.compare_exchange_weak(worst, microseconds)) {
        }
    }
    // The upper end of the step holding the wait that `fraction` of all waits do not pass, in ms.
    double percentile_ms(double fraction) const {
        const auto wanted = static_cast<int64_t>(static_cast<double>(total.load()) * fraction + 0.999999);
        int64_t seen = 0;
        for (int bucket = 0; bucket < BUCKETS; bucket++) {
            seen += counts[bucket].load();
            if (seen < wanted || seen == 0) continue;
            if (bucket < 1'000) return bucket + 1;
            if (bucket < 1'900) return 1'000 + (bucket - 999) * 10;
            return 10'000 + (bucket - 1'899) * 1'000;
        }
        return 0;
    }
    double worst_ms() const { return static_cast<double>(worst_microseconds.load()) / 1e3; }
};

// An acknowledged commit: its changelist (0 until the rest is written) and its files.
struct Many_Commit {
    std::atomic<uint32_t> cl_id{0};
    int32_t client = 0;
    int32_t files = 0;
    int64_t bytes = 0;
    uint32_t asset_ids[MANY_CLIENTS_MAX_FILES] = {};
    uint64_t checksums[MANY_CLIENTS_MAX_FILES] = {};
};

struct Many_Client_Report {
    int32_t logged_in = 0;
    int32_t dropped = 0;
    int32_t failed = 0;
    Kez_Command_Type failed_at = Kez_Command_Type::LOGIN;  // where it was dropped or failed
    Kez_Command_Error error = Kez_Command_Error::NONE;
    int32_t healthy = 0;  // neither dropped nor failed when the commits ended
    int32_t hung = 0;     // killed after the run's time
    int32_t idle = 0;     // dropped between requests (`failed_at` is then the last one sent)
    double login_seconds = 0;
    int64_t commits = 0;
    int64_t committed_bytes = 0;
    int64_t gets = 0;
    int64_t got_bytes = 0;
    double get_seconds = 0;
    std::atomic<int64_t> latest_commit{0};  // its latest acknowledged commit's slot + 1
    double alone_start = 0, alone_end = 0;
    int64_t alone_bytes = 0;
    double together_start = 0, together_end = 0;
    int64_t together_bytes = 0;
};

struct Many_Clients_Board {
    double deadline = 0;
    std::atomic<int64_t> commit_count{0};
    std::atomic<int32_t> commits_ended{0};  // clients past their commits
    std::atomic<int32_t> alone_done{0};
    std::atomic<int32_t> ended{0};  // clients finished
    int32_t admin_dropped = 0;
    Many_Wait_Histogram request_waits;  // requests sent with none of the client's own before them
    Many_Wait_Histogram stats_waits;
    Many_Client_Report reports[MANY_CLIENTS_MAX];
    Many_Commit commits[MANY_CLIENTS_MAX_COMMITS];
};

// A board in memory shared with the processes forked after it.
class Many_Clients_Shared {
public:
    Many_Clients_Shared() {
        void *memory = mmap(nullptr, sizeof(Many_Clients_Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                            -1, 0);
        if (memory == MAP_FAILED) std::abort();
        board_ = new (memory) Many_Clients_Board();
    }
    ~Many_Clients_Shared() { munmap(board_, sizeof(Many_Clients_Board)); }
    Many_Clients_Shared(const Many_Clients_Shared &) = delete;
    Many_Clients_Shared &operator=(const Many_Clients_Shared &) = delete;
    Many_Clients_Board &board() { return *board_; }

private:
    Many_Clients_Board *board_ = nullptr;
};

// Sends through a protocol client and measures the wait of every request sent while none of the client's own was
// waiting: from its sending to the first page of its answer.
class Many_Clients_Transport : public Content_Transport {
public:
    Many_Clients_Transport(Protocol_Client &client, Many_Wait_Histogram &waits, double seconds)
        : client_(client), waits_(waits), seconds_(seconds) {}
    uint64_t send(Kez_Command_Request request) override {
        const bool alone = client_.connection().requests.count == 0;
        const double sent = many_clients_now();
        const uint64_t id = client_.send(std::move(request));
        if (alone && id != 0) {
            alone_id_ = id;
            alone_sent_ = sent;
        }
        return id;
    }
    std::vector<Kez_Command_Response> wait(uint64_t id) override {
        if (id == 0) return {};
        if (id == alone_id_) {
            const bool answered = client_.pump_until(
                [&] { return client_.pages_received(id) > 0 || client_.is_finished(id) || client_.is_closed(); },
                seconds_);
            if (answered && !client_.is_closed()) waits_.add(many_clients_now() - alone_sent_);
            alone_id_ = 0;
        }
        return client_.wait_for(id, seconds_);
    }

private:
    Protocol_Client &client_;
    Many_Wait_Histogram &waits_;
    double seconds_;
    uint64_t alone_id_ = 0;
    double alone_sent_ = 0;
};

inline void many_clients_quiet(std::string_view, void *, Log_Info) {}

// Adds the users of the run through the administrator's client; false when one is refused.
inline bool many_clients_add_users(Protocol_Client &admin, int users) {
    for (int u = 0; u < users; u++) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, many_clients_email(u), tprint("many%", u), 0};
        if (Protocol_Client::last(admin.call(std::move(add))).error != Kez_Command_Error::NONE) return false;
    }
    return true;
}

// The commits of the final download: the latest of each of the first `count` workspaces that has one.
inline std::vector<const Many_Commit *> many_clients_download_set(const Many_Clients_Board &board, int count) {
    std::vector<const Many_Commit *> set;
    for (int i = 0; i < count && i < MANY_CLIENTS_MAX; i++)
        if (const int64_t slot = board.reports[i].latest_commit.load(); slot > 0)
            set.push_back(&board.commits[slot - 1]);
    return set;
}

inline std::vector<Kez_Shelve_Asset> many_clients_assets_of(const std::vector<const Many_Commit *> &commits) {
    std::vector<Kez_Shelve_Asset> assets;
    for (const Many_Commit *commit : commits)
        for (int f = 0; f < commit->files; f++) assets.push_back({commit->cl_id.load(), 1, commit->asset_ids[f]});
    return assets;
}

// The work of client `index`, in its own process.
class Many_Clients_Worker {
public:
    Many_Clients_Worker(Many_Clients_Board &board, const Many_Clients_Options &options, int index)
        : board_(board), options_(options), index_(index), report_(board.reports[index]),
          random_(0x6d616e79ull * 7919 + static_cast<uint64_t>(index)) {}

    void run(int port, const std::string &certificate) {
        Protocol_Client client;
        const double start = many_clients_now();
        const int users = std::max(1, options_.users);
        const int user = std::min(index_ / std::max(1, options_.clients / users), users - 1);
        const Kez_Command_Error login = client.connect(port, certificate)
                                            ? client.login(many_clients_email(user), {1, 1, 0})
                                            : Kez_Command_Error::SERVER_NOT_RUNNING;
        if (login != Kez_Command_Error::NONE) {
            stop(client, Kez_Command_Type::LOGIN, login);  // dropped unless the server refused it and stayed
        } else {
            report_.logged_in = 1;
            report_.login_seconds = many_clients_now() - start;
            Many_Clients_Transport transport(client, board_.request_waits, options_.request_seconds);
            Content_Client content(transport);
            // At least one round, however long the login took.
            while (round(client, content) && many_clients_now() < board_.deadline) {
                const double pause =
                    std::uniform_real_distribution<double>(options_.min_pause, options_.max_pause)(random_);
                const double until = std::min(board_.deadline, many_clients_now() + pause);
                client.pump_until([&] { return many_clients_now() >= until || client.is_closed(); }, pause + 1);
                if (client.is_closed()) {
                    report_.idle = 1;
                    stop(client, last_sent_, Kez_Command_Error::NONE);
                    break;
                }
            }
        }
        report_.healthy = report_.logged_in && !report_.dropped && !report_.failed;
        board_.commits_ended++;
        if (options_.download_set > 0) download(client);
        board_.ended++;
    }

private:
    // One commit of the workspace's files, then a get of other workspaces' latest; false once stopped.
    bool round(Protocol_Client &client, Content_Client &content) {
        const int64_t total = std::uniform_int_distribution<int64_t>(options_.min_bytes, options_.max_bytes)(random_);
        const int files = std::clamp(options_.files, 1, MANY_CLIENTS_MAX_FILES);
        std::vector<Content_File> changed;
        for (int f = 0; f < files; f++) {
            Content_File file;
            file.path = tprint("w%/f%.bin", index_, f);
            file.type = rounds_ == 0 ? Kez_Asset_Change_Type::ADD : Kez_Asset_Change_Type::MOD;
            file.bytes = content_mixed(static_cast<size_t>(total / files), random_(), 256 << 10);
            changed.push_back(std::move(file));
        }
        rounds_++;
        Content_Client::Shelved shelved = content.shelve(1, 1, 0, changed);
        if (shelved.error != Kez_Command_Error::NONE) return stop(client, shelved.failed_at, shelved.error);
        Kez_Command_Response committed = content.commit(1, 1, shelved.cl_id, shelved.cl_revision);
        if (committed.error != Kez_Command_Error::NONE)
            return stop(client, Kez_Command_Type::COMMIT, committed.error);
        last_sent_ = Kez_Command_Type::COMMIT;
        publish(committed.data.commit.cl_id, content, changed);
        client.current_changelist({1, 1, committed.data.commit.cl_id});

        std::vector<const Many_Commit *> others;
        for (int k = 0; k < options_.others_per_get; k++) {
            const int other = std::uniform_int_distribution<int>(0, options_.clients - 1)(random_);
            const int64_t slot = board_.reports[other].latest_commit.load();
            if (other == index_ || slot == 0) continue;
            const Many_Commit *commit = &board_.commits[slot - 1];
            if (std::find(others.begin(), others.end(), commit) == others.end()) others.push_back(commit);
        }
        if (others.empty()) return true;
        const double start = many_clients_now();
        int64_t bytes = 0;
        const Kez_Command_Error error = get(content, others, bytes);
        if (error != Kez_Command_Error::NONE) return stop(client, Kez_Command_Type::DOWNLOAD_ASSETS, error);
        last_sent_ = Kez_Command_Type::DOWNLOAD_ASSETS;
        report_.gets++;
        report_.got_bytes += bytes;
        report_.get_seconds += many_clients_now() - start;
        return true;
    }

    void publish(uint32_t cl_id, Content_Client &content, const std::vector<Content_File> &changed) {
        const int64_t slot = board_.commit_count++;
        report_.commits++;
        if (slot >= MANY_CLIENTS_MAX_COMMITS) return;
        Many_Commit &commit = board_.commits[slot];
        commit.client = index_;
        commit.files = static_cast<int32_t>(changed.size());
        for (size_t f = 0; f < changed.size(); f++) {
            commit.asset_ids[f] = content.ids[changed[f].path];
            commit.checksums[f] = kez_content_checksum(changed[f].bytes);
            commit.bytes += static_cast<int64_t>(changed[f].bytes.size());
        }
        report_.committed_bytes += commit.bytes;
        commit.cl_id.store(cl_id);
        report_.latest_commit.store(slot + 1);
    }

    // A get of the commits' files; every stored byte must come. The bytes received.
    static Kez_Command_Error get(Content_Client &content, const std::vector<const Many_Commit *> &commits,
                                 int64_t &bytes) {
        Content_Client::Got got = content.get(1, 1, {0, 0}, many_clients_assets_of(commits));
        if (got.error != Kez_Command_Error::NONE) return got.error;
        for (size_t k = 0; k < got.sizes.size(); k++) {
            const int64_t received = static_cast<int64_t>(got.stored[static_cast<int64_t>(k + 1)].size());
            if (received != got.sizes[k]) return Kez_Command_Error::INTERNAL_ERROR;
            bytes += received;
        }
        return Kez_Command_Error::NONE;
    }

    bool stop(Protocol_Client &client, Kez_Command_Type at, Kez_Command_Error error) {
        (client.is_closed() ? report_.dropped : report_.failed) = 1;
        report_.failed_at = at;
        report_.error = error;
        return false;
    }

    // The final download: the first healthy client alone, then every healthy client together.
    void download(Protocol_Client &client) {
        if (!report_.healthy) return;
        const double give_up = board_.deadline + options_.request_seconds;
        const auto await = [&](auto condition) {
            return client.pump_until([&] { return condition() || many_clients_now() > give_up; },
                                     options_.request_seconds * 2);
        };
        await([&] { return board_.commits_ended.load() >= options_.clients; });
        const std::vector<const Many_Commit *> set = many_clients_download_set(board_, options_.download_set);
        Many_Clients_Transport transport(client, board_.request_waits, options_.request_seconds);
        Content_Client content(transport);
        int first_healthy = 0;
        while (first_healthy < options_.clients && !board_.reports[first_healthy].healthy) first_healthy++;
        if (index_ == first_healthy) {
            report_.alone_start = many_clients_now();
            if (get(content, set, report_.alone_bytes) != Kez_Command_Error::NONE) report_.alone_bytes = 0;
            report_.alone_end = many_clients_now();
            board_.alone_done = 1;
        }
        await([&] { return board_.alone_done.load() != 0; });
        report_.together_start = many_clients_now();
        const Kez_Command_Error error = get(content, set, report_.together_bytes);
        report_.together_end = many_clients_now();
        if (error != Kez_Command_Error::NONE) {
            report_.together_bytes = 0;
            stop(client, Kez_Command_Type::DOWNLOAD_ASSETS, error);
        }
    }

    Many_Clients_Board &board_;
    const Many_Clients_Options &options_;
    int index_;
    Many_Client_Report &report_;
    std::mt19937_64 random_;
    int rounds_ = 0;
    Kez_Command_Type last_sent_ = Kez_Command_Type::LOGIN;
};

// The administrator's SERVER_STATS every `stats_interval` until every client has ended.
inline void many_clients_admin(Many_Clients_Board &board, const Many_Clients_Options &options, int port,
                               const std::string &certificate) {
    Protocol_Client admin;
    if (!admin.connect(port, certificate) || admin.login(RUNNING_SERVER_ADMIN_EMAIL) != Kez_Command_Error::NONE) {
        board.admin_dropped = 1;
        return;
    }
    double next = many_clients_now();
    while (board.ended.load() < options.clients) {
        const double sent = many_clients_now();
        const uint64_t id = admin.send(protocol_request(Kez_Command_Type::SERVER_STATS));
        admin.pump_until([&] { return id == 0 || admin.is_finished(id) || admin.is_closed(); },
                         options.request_seconds);
        if (id == 0 || admin.is_closed()) {
            board.admin_dropped = 1;
            return;
        }
        board.stats_waits.add(many_clients_now() - sent);
        admin.wait_for(id);
        next = std::max(next + options.stats_interval, many_clients_now());
        admin.pump_until([&] { return many_clients_now() >= next || board.ended.load() >= options.clients; },
                         options.stats_interval + 1);
    }
}

// Forks a process: a client application record of its own, nothing logged, `work`, then _exit. Its pid.
template <class Work>
pid_t many_clients_fork(Work work) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    {
        Client_App client_app;
        context.logger = many_clients_quiet;
        context.log_level = 0;
        work();
    }
    _exit(0);
}

// Runs the administrator (when asked) and the clients against the server at 127.0.0.1:port until all have ended,
// killing by pid whatever still runs `grace_seconds` after the commits' end (marked hung).
inline void many_clients_run(Many_Clients_Board &board, const Many_Clients_Options &options, int port,
                             const std::string &certificate, double grace_seconds) {
    board.deadline = many_clients_now() + options.seconds;
    std::vector<pid_t> pids;
    if (options.stats_interval > 0)
        pids.push_back(many_clients_fork([&] { many_clients_admin(board, options, port, certificate); }));
    const int admin_count = static_cast<int>(pids.size());
    for (int i = 0; i < options.clients && i < MANY_CLIENTS_MAX; i++)
        pids.push_back(many_clients_fork([&, i] { Many_Clients_Worker(board, options, i).run(port, certificate); }));
    const double give_up = board.deadline + grace_seconds;
    std::vector<bool> reaped(pids.size());
    for (size_t left = pids.size(); left > 0;) {
        for (size_t k = 0; k < pids.size(); k++) {
            if (reaped[k]) continue;
            const bool overdue = many_clients_now() > give_up;
            if (overdue) kill(pids[k], SIGKILL);
            if (waitpid(pids[k], nullptr, overdue ? 0 : WNOHANG) != pids[k]) continue;
            reaped[k] = true;
            left--;
            const int client = static_cast<int>(k) - admin_count;
            if (overdue && client >= 0) board.reports[client].hung = 1;
        }
        if (left > 0) usleep(20'000);
    }
}

struct Many_Clients_Verdict {
    int64_t acknowledged = 0;
    int64_t present = 0;  // acknowledged commits whose every file came back as it was sent
    std::vector<uint32_t> missing;  // changelists of the others
};

// Gets every acknowledged commit back through `client`, a batch of about `batch_bytes` at a time, and compares each
// file's content with the checksum of what was sent.
inline Many_Clients_Verdict many_clients_verify(Protocol_Client &client, const Many_Clients_Board &board,
                                                double seconds = 600, int64_t batch_bytes = 256'000'000) {
    Many_Clients_Verdict verdict;
    Client_Content_Transport<Protocol_Client> transport(client, seconds);
    Content_Client content(transport);
    const int64_t count = std::min(board.commit_count.load(), MANY_CLIENTS_MAX_COMMITS);
    std::vector<const Many_Commit *> batch;
    int64_t bytes = 0;
    const auto check = [&] {
        Content_Client::Got got = content.get(1, 1, {0, 0}, many_clients_assets_of(batch));
        int64_t transfer = 1;
        for (const Many_Commit *commit : batch) {
            bool whole = got.error == Kez_Command_Error::NONE;
            for (int f = 0; f < commit->files; f++, transfer++) {
                std::vector<uint8_t> decoded;
                whole = whole && content_decompress(got.stored[transfer], decoded) &&
                        kez_content_checksum(decoded) == commit->checksums[f];
                got.stored.erase(transfer);
            }
            if (whole) verdict.present++;
            else verdict.missing.push_back(commit->cl_id.load());
        }
        batch.clear();
        bytes = 0;
    };
    for (int64_t slot = 0; slot < count; slot++) {
        const Many_Commit &commit = board.commits[slot];
        if (commit.cl_id.load() == 0) continue;  // its process was killed while writing it down
        verdict.acknowledged++;
        batch.push_back(&commit);
        bytes += commit.bytes;
        if (bytes >= batch_bytes) check();
    }
    if (!batch.empty()) check();
    return verdict;
}

// Sums of the clients' reports.
struct Many_Clients_Totals {
    int logged_in = 0, dropped = 0, failed = 0, hung = 0;
    int64_t commits = 0, committed_bytes = 0, gets = 0, got_bytes = 0;
    double worst_login_seconds = 0;
    std::string first_trouble;  // "client <i>: dropped at <type> (<error>)"
};

inline Many_Clients_Totals many_clients_totals(const Many_Clients_Board &board, int clients) {
    Many_Clients_Totals totals;
    for (int i = 0; i < clients && i < MANY_CLIENTS_MAX; i++) {
        const Many_Client_Report &r = board.reports[i];
        totals.logged_in += r.logged_in;
        totals.dropped += r.dropped;
        totals.failed += r.failed;
        totals.hung += r.hung;
        totals.commits += r.commits;
        totals.committed_bytes += r.committed_bytes;
        totals.gets += r.gets;
        totals.got_bytes += r.got_bytes;
        totals.worst_login_seconds = std::max(totals.worst_login_seconds, r.login_seconds);
        if (totals.first_trouble.empty() && (r.dropped || r.failed || r.hung))
            totals.first_trouble = tprint("client %: % % % (%)", i, r.hung ? "hung" : r.dropped ? "dropped" : "failed",
                                          r.idle ? "after" : "at", r.failed_at, r.error);
    }
    return totals;
}
