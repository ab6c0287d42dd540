// A client of a real server for tests and benchmarks, speaking the protocol through the network layer's client side
// (kez_connection_*): TLS that trusts only the server folder's certificate (recorded as the pin of 127.0.0.1:<port>
// in the application folder before connecting), LOGIN_START and LOGIN with a fixed password hash, then the login token
// on every request; request ids; a call that pumps the connection until the last page of a paged answer; HEARTBEAT
// and CURRENT_CHANGELIST; and a log of every notification received. Every frame received is measured: none may pass
// 65,536 bytes. A test may choose the machine id, the password hash and the login token the client holds, connect
// from another loopback source address (127.0.0.2 reaches the server as a peer other than "127.0.0.1") and send
// hand-made bytes.
//
// The client runs in the caller's thread. Between its own updates it runs a pump: by default a short wait for traffic
// (a server in another process), or a tick of a server in the same process. An application record must be installed
// (Client_App) before a client is made.
//
// Running_Server starts a real `kez-cli server` (Server_Process), logs its first administrator in from 127.0.0.1 and
// stops it with that administrator's SHUTDOWN with abort_pending_requests, falling back to SIGINT, then SIGKILL by pid
// after 10 s.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Vault.h"
#include "Runtime/Context.h"
#include "server_process.h"
#include "test_support.h"

// The password hash every test client sends; the first login of a user makes it the user's password.
inline Kez_Auth_Hash protocol_test_password() {
    return {0x6b657a2d70617373, 0x776f72642d686173, 0x682d666f722d7465, 0x737473206f6e6c79};
}

// An application record for a client in a test process, with its own application folder, installed as `app` for the
// object's life.
class Client_App {
public:
    Client_App() : saved_(app) {
        app = &app_;
        app_.mode = Kez_Mode::CLI;
        app_.version = KEZ_VERSION;
        app_.app_data_path = dir_.path();
    }
    ~Client_App() { app = saved_; }
    Client_App(const Client_App &) = delete;
    Client_App &operator=(const Client_App &) = delete;

private:
    Context_Scope scope_;
    Temp_Dir dir_;
    Kez_App app_;
    Kez_App *saved_;
};

// Records `certificate_path` as the certificate of the server at 127.0.0.1:<port> in known_servers.db, so that the
// network layer accepts that certificate there and no other.
inline bool protocol_trust_certificate(int port, const std::string &certificate_path) {
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt_init(&certificate);
    const bool parsed = mbedtls_x509_crt_parse_file(&certificate, certificate_path.c_str()) == 0;
    const std::string fingerprint = parsed ? kez_certificate_fingerprint_tprint(certificate) : std::string();
    mbedtls_x509_crt_free(&certificate);
    if (!parsed) return false;
    const std::string path = app->app_data_path + std::string(KEZ_KNOWN_SERVERS_FILE_NAME);
    std::vector<Kez_Known_Server> servers;
    if (file_exists(path) && !kez_known_servers_parse(read_file(path), &servers)) return false;
    const std::string port_text = std::to_string(port);
    std::erase_if(servers, [&](const Kez_Known_Server &known) { return known.port == port_text; });
    servers.push_back({"127.0.0.1", port_text, fingerprint});
    return kez_write_dv_text(
        path, [&](String_Builder &sb) { write_text<true>(sb, servers, "servers", 0); }, KEZ_FILE_MODE_SECRET);
}

class Protocol_Client {
public:
    using Pump = std::function<void()>;

    // `pump` runs between the client's updates (empty: wait up to 1 ms for traffic on the socket).
    explicit Protocol_Client(Pump pump = {}) : pump_(std::move(pump)), connection_(kez_connection_create()) {
        // Distinct across processes too: a machine the server knows is asked for its login token.
        static uint64_t last_machine_id = 0x6d616368696e6500;
        machine_id_ = ++last_machine_id ^ (static_cast<uint64_t>(getpid()) << 24);
    }
    ~Protocol_Client() { kez_connection_destroy(connection_); }
    Protocol_Client(const Protocol_Client &) = delete;
    Protocol_Client &operator=(const Protocol_Client &) = delete;

    Kez_Connection &connection() { return *connection_; }
    uint64_t machine_id() const { return machine_id_; }
    uint32_t user_id() const { return user_id_; }
    void set_pump(Pump pump) { pump_ = std::move(pump); }
    // What login() sends: the machine id, the password hash, and the raw login token of a TOKEN login (the one the
    // last password login received, unless set).
    void set_machine_id(uint64_t machine_id) { machine_id_ = machine_id; }
    void set_password(const Kez_Auth_Hash &password) { password_ = password; }
    const Kez_Auth_Hash &raw_token() const { return raw_token_; }
    void set_raw_token(const Kez_Auth_Hash &raw_token) { raw_token_ = raw_token; }

    // Fifty clients that connect and log in at once wait on the server's one thread, which makes every handshake and
    // stretches every password; under the sanitizers on two busy cores that takes well over the usual 30 s.
    static constexpr double LOGIN_SECONDS = 180;

    // Connects to 127.0.0.1:port, trusting only the certificate at `certificate_path`, and completes the handshake.
    // With a `source_address` (a loopback address such as "127.0.0.2") the socket is bound to it first.
    bool connect(int port, const std::string &certificate_path, const std::string &source_address = {}) {
        if (!protocol_trust_certificate(port, certificate_path)) return false;
        if (source_address.empty())
            kez_connection_connect(connection_.get(), "127.0.0.1", std::to_string(port), "test client");
        else if (!connect_from(source_address, port))
            return false;
        if (connection_->state != Kez_Connection_State::CONNECTING) return false;
        pump_until([&] { return connection_->state != Kez_Connection_State::CONNECTING; }, LOGIN_SECONDS);
        return connection_->state == Kez_Connection_State::AUTHENTICATING;
    }

    // LOGIN_START, then LOGIN with the test password (or the bot token for the login type BOT_TOKEN); AUTHENTICATED
    // with the new login token once it succeeds. The error of the step that failed.
    Kez_Command_Error login(const std::string &email, Kez_Full_Changelist_Id full_cl_id = {}, uint64_t bot_token = 0) {
        Kez_Command_Request start;
        start.type = Kez_Command_Type::LOGIN_START;
        start.data.login_start = {email, machine_id_, KEZ_VERSION};
        Kez_Command_Response started = last(call(std::move(start), LOGIN_SECONDS));
        if (started.error != Kez_Command_Error::NONE) return started.error;
        login_start = started.data.login_start;

        Kez_Command_Request request;
        request.type = Kez_Command_Type::LOGIN;
        Kez_Login_Request &body = request.data.login;
        body.machine_id = machine_id_;
        body.full_cl_id = full_cl_id;
        if (login_start.login_type == Kez_Login_Type::BOT_TOKEN) {
            body.hash_type = Kez_Login_Hash_Type::BOT_TOKEN;
            body.hash.a = kez_bot_token_jumble(bot_token, machine_id_);
        } else if (login_start.login_type == Kez_Login_Type::TOKEN) {
            body.hash_type = Kez_Login_Hash_Type::TOKEN;
            body.hash = raw_token_;
        } else {
            body.hash_type = Kez_Login_Hash_Type::PASSWORD;
            body.hash = password_;
        }
        Kez_Command_Response logged_in = last(call(std::move(request), LOGIN_SECONDS));
        if (logged_in.error != Kez_Command_Error::NONE) return logged_in.error;
        const Kez_Login_Response &answer = logged_in.data.login;
        if (!kez_auth_hash_is_zero(answer.new_token_hash)) raw_token_ = answer.new_token_hash;
        connection_->auth_token = {machine_id_, kez_server_rehash(raw_token_), answer.time_expires};
        if (login_start.login_type == Kez_Login_Type::BOT_TOKEN)
            connection_->auth_token = {machine_id_, {kez_bot_token_jumble(bot_token, machine_id_), 0, 0, 0}, {}};
        connection_->state = Kez_Connection_State::AUTHENTICATED;
        user_id_ = login_start.user_id;
        return Kez_Command_Error::NONE;
    }

    // Sends a request under the next id without waiting for its answer; the id, or 0 when it could not be sent.
    uint64_t send(Kez_Command_Request request) {
        request.id = ++last_request_id_;
        if (!pump_until([&] { return kez_connection_can_push_request(connection_.get()); })) return 0;
        if (!kez_connection_push_request(connection_.get(), &request)) {
            kez_command_reset(request);
            return 0;
        }
        return last_request_id_;
    }
    // Sends a request and pumps until its last page has arrived (or the connection is gone); every page received.
    std::vector<Kez_Command_Response> call(Kez_Command_Request request, double seconds = 30) {
        uint64_t id = send(std::move(request));
        return id == 0 ? std::vector<Kez_Command_Response>{} : wait_for(id, seconds);
    }
    std::vector<Kez_Command_Response> wait_for(uint64_t id, double seconds = 30) {
        pump_until([&] { return finished_.count(id) > 0 || is_closed(); }, seconds);
        return std::move(responses_[id]);
    }
    bool is_finished(uint64_t id) const { return finished_.count(id) > 0; }
    // The pages of a request received so far (until wait_for hands them over).
    size_t pages_received(uint64_t id) const {
        auto found = responses_.find(id);
        return found == responses_.end() ? 0 : found->second.size();
    }
    static Kez_Command_Response last(std::vector<Kez_Command_Response> pages) {
        if (pages.empty()) {
            Kez_Command_Response none;
            none.error = Kez_Command_Error::SERVER_NOT_RUNNING;
            return none;
        }
        return std::move(pages.back());
    }

    // SHELF_REMOVE of `asset_ids` from a shelved changelist, in pieces of at most 16,267 ids under one unique id,
    // sent without waiting; the answer to the last piece, or the first failed one.
    Kez_Command_Response remove_from_shelf(uint32_t project_id, uint32_t cl_id, const std::vector<uint32_t> &asset_ids,
                                           uint64_t uid) {
        constexpr size_t PIECE = 16'267;
        const auto total = static_cast<int64_t>(asset_ids.size());
        std::vector<uint64_t> sent;
        size_t at = 0;
        do {
            const size_t end = std::min(asset_ids.size(), at + PIECE);
            Kez_Command_Request request;
            request.type = Kez_Command_Type::SHELF_REMOVE;
            request.data.shelf_remove = {uid, project_id, cl_id, total, {asset_ids.begin() + static_cast<int64_t>(at),
                                                                         asset_ids.begin() + static_cast<int64_t>(end)}};
            sent.push_back(send(std::move(request)));
            at = end;
        } while (at < asset_ids.size());
        Kez_Command_Response answer;
        for (uint64_t id : sent) {
            answer = last(wait_for(id));
            if (answer.error != Kez_Command_Error::NONE) break;
        }
        return answer;
    }

    // Bytes sent as they are, after whatever was queued before them: a hand-made frame.
    bool send_bytes(const std::vector<uint8_t> &bytes) {
        if (!pump_until([&] { return kez_connection_can_push_request(connection_.get()); })) return false;
        return kez_network_buffer_write(&connection_->socket.outgoing_buffer, bytes);
    }

    // A notification to the server (HEARTBEAT, CURRENT_CHANGELIST), sent with the next update.
    void notify(Kez_Notification notification) { kez_connection_push_notification(connection_.get(), &notification); }
    void heartbeat(bool is_debugging) {
        Kez_Notification notification;
        notification.type = Kez_Notification_Type::HEARTBEAT;
        notification.data.heartbeat.is_debugging = is_debugging;
        notify(std::move(notification));
    }
    void current_changelist(Kez_Full_Changelist_Id full_cl_id) {
        Kez_Notification notification;
        notification.type = Kez_Notification_Type::CURRENT_CHANGELIST;
        notification.data.current_changelist.full_cl_id = full_cl_id;
        notify(std::move(notification));
    }
    // The notifications of a type received so far.
    std::vector<const Kez_Notification *> received(Kez_Notification_Type type) const {
        std::vector<const Kez_Notification *> found;
        for (const Kez_Notification &notification : notifications)
            if (notification.type == type) found.push_back(&notification);
        return found;
    }

    // Whether the server has closed the connection (or it failed).
    bool is_closed() const { return connection_->state == Kez_Connection_State::DISCONNECTED; }

    // One round: the connection's update, every whole frame received, then the pump.
    void step() {
        Kez_Socket &socket = connection_->socket;
        const int64_t held = socket.incoming_buffer.length;
        const Kez_Connection_State state_before = connection_->state;
        kez_connection_update(connection_.get());
        // A finished handshake is progress too: the caller has its next request to send at once.
        const bool arrived = socket.incoming_buffer.length != held || connection_->state != state_before;
        receive();
        if (pump_) {
            pump_();
            return;
        }
        // Waits for traffic rather than spinning: fifty waiting clients must not starve the server they wait for.
        // No wait while bytes keep arriving or the TLS layer holds decrypted bytes that the last read left behind.
        // A handshake step writes its flight itself and stops when it waits for the server's: it waits to read.
        const bool buffered = socket.ssl && mbedtls_ssl_get_bytes_avail(&socket.ssl->ssl) > 0;
        const bool sending = socket.outgoing_buffer.length > 0;
        pollfd polled{socket.handle, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        poll(&polled, 1, arrived || buffered ? 0 : 20);
    }
    // Steps until `condition` holds; false after `seconds`.
    template <class Condition>
    bool pump_until(Condition condition, double seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            step();
        }
        return true;
    }
    // Takes every whole frame out of the receive ring.
    void receive() {
        for (;;) {
            const int64_t before = connection_->socket.incoming_buffer.length;
            Kez_Network_Message message;
            Kez_Network_Message_Result result = kez_network_message_deserialize(connection_.get(), &message);
            if (result == Kez_Network_Message_Result::NOTHING_DESERIALIZED) return;
            largest_frame = std::max(largest_frame, before - connection_->socket.incoming_buffer.length);
            if (result == Kez_Network_Message_Result::CORRUPT_MESSAGE) {
                corrupt_frames++;
                return;
            }
            if (message.type == Kez_Network_Message_Type::RESPONSE) {
                on_response(std::move(message.response));
            } else if (message.type == Kez_Network_Message_Type::NOTIFICATION) {
                notifications.push_back(std::move(message.notification));
            } else {
                unexpected_frames++;
            }
        }
    }

    Kez_Login_Start_Response login_start;
    std::vector<Kez_Notification> notifications;  // every notification received, in order
    int64_t largest_frame = 0;                    // bytes, header included
    int64_t corrupt_frames = 0;
    int64_t unexpected_frames = 0;    // requests sent by the server
    int64_t out_of_order_responses = 0;  // a response that does not answer the oldest request waiting

private:
    // The TCP connection from `source_address` (bound before connecting), then the client's TLS session on it, as
    // kez_connection_connect would set them up: CONNECTING.
    bool connect_from(const std::string &source_address, int port) {
        if (!kez_network_init(&app->network, KEZ_NETWORK_CLIENT_LABEL, {}, {})) return false;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, source_address.c_str(), &from.sin_addr) != 1 ||
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        Kez_Socket &socket = connection_->socket;
        kez_network_close(&socket);
        socket.handle = fd;
        socket.host = "127.0.0.1";
        socket.port = std::to_string(port);
        if (kez_network_setup_ssl(&app->network, &socket, Kez_Network_Role::CLIENT).error != 0) return false;
        kez_network_allocate_buffers(&socket);
        connection_->state = Kez_Connection_State::CONNECTING;
        connection_->time_connected = timestamp_now();
        connection_->monotonic_connected = monotonic_seconds();
        return true;
    }

    // Whether a response is the last one its request gets. A download ends with the last byte of the transfers that
    // the get's updates named.
    bool is_last_page(Kez_Command_Request &request, const Kez_Command_Response &response) {
        if (response.type == Kez_Command_Type::GET_BEGIN) download_left_.clear();
        if (response.error != Kez_Command_Error::NONE) return true;
        const Kez_Command_Response_Data &data = response.data;
        switch (response.type) {
        case Kez_Command_Type::GET_UPDATE: {
            const std::vector<int64_t> &ids = request.data.get_update.transfer_ids;
            const std::vector<int64_t> &sizes = data.get_update.transfer_sizes;
            for (size_t i = 0; i < ids.size() && i < sizes.size(); i++) download_left_[ids[i]] = sizes[i];
            return true;
        }
        case Kez_Command_Type::DOWNLOAD_ASSETS: {
            const Kez_Download_Assets_Response &page = data.download_assets;
            for (size_t i = 0; i < page.transfer_ids.size() && i < page.transfer_sizes.size(); i++) {
                auto left = download_left_.find(page.transfer_ids[i]);
                if (left != download_left_.end() && (left->second -= page.transfer_sizes[i]) <= 0)
                    download_left_.erase(left);
            }
            return download_left_.empty();
        }
        case Kez_Command_Type::ADMIN_LOG_SYNC: {
            int64_t &have = request.data.admin_log_sync.client_actions_count;
            have += static_cast<int64_t>(data.admin_log_sync.actions.size());
            return have >= data.admin_log_sync.server_actions_count;
        }
        case Kez_Command_Type::PROJECT_SYNC: return data.project_sync.finished;
        case Kez_Command_Type::SHELVE_SYNC: return data.shelve_sync.finished;
        case Kez_Command_Type::MAINTENANCE: return data.maintenance.finished;
        case Kez_Command_Type::FIREWALL_GET: return data.firewall_get.finished;
        case Kez_Command_Type::CHECK_INTEGRITY: return data.check_integrity.finished;
        case Kez_Command_Type::SYNC_COMMITTED_CL: return data.sync_committed_cl.finished;
        case Kez_Command_Type::LOCK_ASSETS:
            return is_last_slice(request.data.lock_assets.asset_ids, request.data.lock_assets.current_index,
                                 data.lock_assets.locks, 56);
        case Kez_Command_Type::UNLOCK_ASSETS:
            return is_last_slice(request.data.unlock_assets.asset_ids, request.data.unlock_assets.current_index,
                                 data.unlock_assets.locks, 48);
        default: return true;
        }
    }

    // A slice of locks ends its request when every asset has been answered, or when it is clearly not full (the
    // server skips unknown assets and folders, so the count alone cannot tell). The answers so far are counted in the
    // request's `current_index`, which does not travel.
    static bool is_last_slice(const std::vector<uint32_t> &asset_ids, int64_t &answered,
                              const std::vector<Kez_Lock> &locks, int64_t locked_cost) {
        answered += static_cast<int64_t>(locks.size());
        int64_t cost = 0;
        for (const Kez_Lock &lock : locks) cost += locked_cost + 8 * static_cast<int64_t>(lock.requests.size());
        return answered >= static_cast<int64_t>(asset_ids.size()) || cost < KEZ_NETWORK_MESSAGE_CONTENT_BUDGET - 4096;
    }

    // The server answers a connection's requests in order: a response answers the oldest request still waiting.
    void on_response(Kez_Command_Response response) {
        Kez_Command_Request *head = connection_->requests.get_first();
        if (!head || head->id != response.request_id) {
            out_of_order_responses++;
            return;
        }
        const uint64_t id = response.request_id;
        const bool last_page = is_last_page(*head, response);
        responses_[id].push_back(std::move(response));
        if (!last_page) return;
        finished_.insert(id);
        kez_command_reset(*head);
        connection_->requests.pop();
    }

    Pump pump_;
    std::unique_ptr<Kez_Connection> connection_;
    uint64_t machine_id_ = 0;
    uint64_t last_request_id_ = 0;
    uint32_t user_id_ = 0;
    Kez_Auth_Hash raw_token_;
    Kez_Auth_Hash password_ = protocol_test_password();
    std::map<uint64_t, std::vector<Kez_Command_Response>> responses_;
    std::set<uint64_t> finished_;
    std::map<int64_t, int64_t> download_left_;  // transfer id -> stored bytes still to come
};

// A request of a type with its body left for the caller to fill.
inline Kez_Command_Request protocol_request(Kez_Command_Type type) {
    Kez_Command_Request request;
    request.type = type;
    return request;
}

// The e-mail address Running_Server's administrator logs in with.
constexpr const char *RUNNING_SERVER_ADMIN_EMAIL = "admin@kez.test";

class Running_Server {
public:
    Running_Server() = default;
    ~Running_Server() { stop(); }
    Running_Server(const Running_Server &) = delete;
    Running_Server &operator=(const Running_Server &) = delete;

    Server_Process &process() { return process_; }
    Protocol_Client &admin() { return *admin_; }

    // Starts the server (Server_Process::start) and logs the first administrator in from 127.0.0.1. False, with the
    // reason in the console, when either fails.
    bool start(const std::vector<std::string> &args) {
        if (!process_.start(args)) return false;
        admin_ = connect();
        return admin_ && admin_->login(RUNNING_SERVER_ADMIN_EMAIL) == Kez_Command_Error::NONE;
    }
    bool start() { return start(process_.arguments()); }

    // A new client with its handshake done (from `source_address` when given), or null.
    std::unique_ptr<Protocol_Client> connect(const std::string &source_address = {}) {
        auto client = std::make_unique<Protocol_Client>();
        if (!client->connect(process_.port(), process_.folder() + "ssl_certificate.pem", source_address))
            return nullptr;
        return client;
    }
    // A user added by the administrator (role NORMAL unless given) and logged in on a client of its own.
    std::unique_ptr<Protocol_Client> connect_user(const std::string &email, Kez_User_Role role = Kez_User_Role::NORMAL,
                                                  Kez_Full_Changelist_Id full_cl_id = {}) {
        Kez_Command_Request add = protocol_request(Kez_Command_Type::USER_ADD);
        add.data.user_add.user_data = {0, role, email, email.substr(0, email.find('@')), 0};
        if (Protocol_Client::last(admin_->call(std::move(add))).error != Kez_Command_Error::NONE) return nullptr;
        std::unique_ptr<Protocol_Client> client = connect();
        if (!client || client->login(email, full_cl_id) != Kez_Command_Error::NONE) return nullptr;
        return client;
    }

    // The administrator's SHUTDOWN with abort_pending_requests; SIGINT, then SIGKILL after 10 s when that does not
    // end the process. The exit status.
    int stop() {
        if (process_.pid() > 0 && admin_ && !admin_->is_closed()) {
            Kez_Command_Request shutdown = protocol_request(Kez_Command_Type::SHUTDOWN);
            shutdown.data.shutdown.abort_pending_requests = true;
            admin_->send(std::move(shutdown));
            admin_->pump_until([&] { return admin_->is_closed(); }, 10);
            int status = process_.wait_for_exit(10);
            if (status != -1) return status;
        }
        admin_.reset();
        return process_.stop();
    }

private:
    Server_Process process_;
    std::unique_ptr<Protocol_Client> admin_;
};
