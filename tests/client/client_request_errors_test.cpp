// What a client does with an answer that carries an error, as one table of scripted answers: the failure line, then
// each row's texts and effects. The connection is pumped by hand; a reconnection goes to a loopback socket that only
// listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "client_test_support.h"

using Type = Kez_Command_Type;
using Error = Kez_Command_Error;
using State = Kez_Connection_State;
using Level = Kez_Log_Level;

namespace {

// A TCP socket listening on the loopback, so that a client's reconnection finds somebody to connect to.
class Listening_Socket {
public:
    // The port is left at zero by the empty initialiser, so the system picks a free one at bind,
    // and loopback_bound_port reads back which. That lets tests run side by side without fighting
    // over a fixed port.
    Listening_Socket() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // Nothing here calls accept. The system completes the handshake for connections waiting in
        // the backlog, which is enough for a client's connect to succeed.
        listen(fd_, 4);
        port_ = loopback_bound_port(fd_);
    }
    ~Listening_Socket() { close(fd_); }
    // Returned as text because the client keeps its port as a string.
    const std::string &port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

// One row of the table. A row fills the request and response in setup, names the log lines it
// expects, and looks at the client's state in check.
struct Error_Case {
    std::string name;
    Type type;
    Error error;
    // Runs before the handler, once the type, error and ids are already in place. It may be empty,
    // and whatever it logs is cleared before the reaction is measured.
    std::function<void(Hand_Client &, Kez_Command_Request &, Kez_Command_Response &)> setup;
    std::vector<std::pair<Level, std::string>> lines;  // logged after the failure line, in this order
    // Runs after the handler and the comparison of the log. An empty one means the row is about
    // its log lines only.
    std::function<void(Hand_Client &)> check;
    // Comes last and has a default, so that only the rows about logging in need to name a state.
    State state = State::AUTHENTICATED;
};

// Two shelves in progress (ids 4 and 5) of workspace changelist 1; the client SHELVING.
void start_shelves(Hand_Client &client) {
    client->state = Kez_Client_State::SHELVING;
    Kez_Workspace_Changelist ws_cl;
    ws_cl.id = 1;
    ws_cl.state = Kez_Workspace_Changelist_State::SHELVING;
    client->workspace.ws_changelists.push_back(std::move(ws_cl));
    // Two shelves of the same changelist, so that a reaction which dropped every shelf, or the
    // first one instead of the matching one, would be noticed.
    for (uint64_t id : {4, 5}) {
        Kez_Changelist_Shelve shelve;
        shelve.id = id;
        shelve.ws_cl_id = 1;
        client.connection().shelves_in_progress.push_back(std::move(shelve));
    }
}

// Shelve 5 is gone, shelve 4 left, the client IDLE, and SHELVE_ABORT for 5 written.
void expect_shelve_5_aborted(Hand_Client &client) {
    // A failed ASSERT leaves only this helper, not the calling test. It still protects the index
    // on the next line.
    ASSERT_EQ(client.connection().shelves_in_progress.size(), 1u);
    EXPECT_EQ(client.connection().shelves_in_progress[0].id, 4u);
    EXPECT_EQ(client->state, Kez_Client_State::IDLE);
    // back() on an empty list would be undefined behaviour, so the list is checked first. Looking
    // at the last command allows for others written before it.
    ASSERT_FALSE(client.written().empty());
    EXPECT_EQ(client.written().back()->type, Type::SHELVE_ABORT);
    EXPECT_EQ(client.written().back()->data.shelve_abort.shelve_id, 5u);
}

// For errors that are reported and otherwise ignored: no disconnection, no change of client state,
// nothing sent. It expects AUTHENTICATED, so it fits only rows that start in that state.
void expect_nothing_changed(Hand_Client &client) {
    EXPECT_EQ(client.connection().state, State::AUTHENTICATED);
    EXPECT_EQ(client->state, Kez_Client_State::IDLE);
    EXPECT_TRUE(client.written().empty());
}

// A LOGIN_START answer from a server: its version block.
std::function<void(Hand_Client &, Kez_Command_Request &, Kez_Command_Response &)> server_versions(
    uint32_t net_version, App_Version min_version, App_Version max_version) {
    // Captures by copy, because the lambda is called after this function has returned and its
    // parameters are gone.
    return [=](Hand_Client &, Kez_Command_Request &, Kez_Command_Response &response) {
        Kez_Login_Start_Response &answer = response.data.login_start;
        // Must agree with the 0.13.2 written out in INCOMPATIBLE.
        answer.app_version = {0, 13, 2, 0};
        answer.net_version = net_version;
        answer.min_app_version = min_version;
        answer.max_app_version = max_version;
    };
}

// The one % left open is the server's network protocol, which differs between rows. The client's
// own version and protocol are spelled out, so this text has to follow when those change.
constexpr std::string_view INCOMPATIBLE =
    "Tried connecting to a server running version 0.13.2 (network protocol %) with a client running version 1.1.3 "
    "(network protocol 6), which is not compatible.";

// Sets up one known project, 1 "Game", with ann (1) as the client's own user and bob (2) as
// another. user_id then selects the wording: 1 gives "you", 2 gives "bob", and 0, which is no
// user, gives "the server".
std::function<void(Hand_Client &, Kez_Command_Request &, Kez_Command_Response &)> integrity_check_by(
    uint32_t project_id, uint32_t user_id) {
    return [=](Hand_Client &client, Kez_Command_Request &request, Kez_Command_Response &response) {
        client.connection().user_id = 1;
        kez_user_db_add(client->user_db, {1, Kez_User_Role::ADMIN, "ann@kez.test", "ann", 0});
        kez_user_db_add(client->user_db, {2, Kez_User_Role::ADMIN, "bob@kez.test", "bob", 0});
        Kez_Project project;
        project.data.id = 1;
        project.data.name = "Game";
        kez_project_db_add(client->project_db, project);
        // The project comes from the request and the user from the response, so the message has to
        // draw on both. Project 9 is not in the database and is therefore shown as "id 9" instead
        // of by name.
        request.data.check_integrity.project_id = project_id;
        response.data.check_integrity.user_id_performing_check = user_id;
    };
}

// Builds the whole expected sentence, so that the rows differ only in the project and the person.
std::string ongoing(std::string_view project, std::string_view who) {
    return tprint("Integrity check for project % is already ongoing by %. There can only be 1 ongoing integrity check "
                  "for each project.",
                  project, who);
}

std::vector<Error_Case> error_cases() {
    // Returns a setup that starts shelves 4 and 5 and makes the failing request belong to 5. Every
    // step of shelving is expected to react alike, by aborting that shelf alone.
    auto abort_shelve_5 = [](Type type) {
        return [type](Hand_Client &client, Kez_Command_Request &request, Kez_Command_Response &) {
            start_shelves(client);
            // Each request type keeps its shelve id in its own part of data, so the id must be
            // written to the part that matches the type. For a type not listed, the id would stay
            // unset.
            switch (type) {
            case Type::SHELVE_BEGIN: request.data.shelve_begin.shelve_id = 5; break;
            case Type::SHELVE_RENAMES: request.data.shelve_renames.shelve_id = 5; break;
            case Type::SHELVE_REVERTS: request.data.shelve_reverts.shelve_id = 5; break;
            case Type::SHELVE: request.data.shelve.shelve_id = 5; break;
            case Type::SHELVE_END: request.data.shelve_end.shelve_id = 5; break;
            case Type::UPLOAD_ASSET: request.data.upload_asset.shelve_id = 5; break;
            default: break;
            }
        };
    };
    // Shared by the rows that abort a shelve. Its place in a row's list matters: the disk space
    // and storage limit messages come before it, the disparity warning after it.
    const std::pair<Level, std::string> shelve_aborted = {Level::ERROR, "Shelve with id 5 aborted"};
    // Each row gives name, type, error, setup, log lines, check and, if needed, the starting
    // state. Empty braces mean no setup, no further lines or no check.
    std::vector<Error_Case> cases = {
        {"shelve begin", Type::SHELVE_BEGIN, Error::SHELVE_INVALID_BRANCH, abort_shelve_5(Type::SHELVE_BEGIN),
         {shelve_aborted}, expect_shelve_5_aborted},
        {"shelve renames", Type::SHELVE_RENAMES, Error::INTERNAL_ERROR, abort_shelve_5(Type::SHELVE_RENAMES),
         {shelve_aborted}, expect_shelve_5_aborted},
        {"shelve reverts", Type::SHELVE_REVERTS, Error::INTERNAL_ERROR, abort_shelve_5(Type::SHELVE_REVERTS),
         {shelve_aborted}, expect_shelve_5_aborted},
        {"shelve end", Type::SHELVE_END, Error::INTERNAL_ERROR, abort_shelve_5(Type::SHELVE_END), {shelve_aborted},
         expect_shelve_5_aborted},
        {"shelve, no free space", Type::SHELVE, Error::STORAGE_NO_FREE_SPACE, abort_shelve_5(Type::SHELVE),
         {{Level::ERROR, "Cannot proceed with shelving process, there is not enough free disk space available on the "
                         "server. Please contact your Admin to fix this situation."},
          shelve_aborted},
         expect_shelve_5_aborted},
        {"shelve, storage limit", Type::SHELVE, Error::STORAGE_LIMIT_REACHED, abort_shelve_5(Type::SHELVE),
         {{Level::ERROR, "Cannot proceed with shelving process, storage allocated limit has been reached. Please "
                         "contact your Admin to fix this situation."},
          shelve_aborted},
         expect_shelve_5_aborted},
        {"shelve, other error", Type::SHELVE, Error::INTERNAL_ERROR, abort_shelve_5(Type::SHELVE), {shelve_aborted},
         expect_shelve_5_aborted},
        {"upload, disparity", Type::UPLOAD_ASSET, Error::TRANSFER_FAILED_CHECKSUM,
         [abort_shelve_5](Hand_Client &client, Kez_Command_Request &request, Kez_Command_Response &response) {
             // The first call builds the setup for this type and the second runs it at once, so
             // the row adds to the common shelving state instead of repeating it.
             abort_shelve_5(Type::UPLOAD_ASSET)(client, request, response);
             // Both upload rows create a watcher, so the difference between them in the reconcile
             // request comes from the error alone.
             client->root_file_watcher = std::make_unique<File_Watcher>();
             // Set beforehand so that the check can see it cleared: the forced reconcile must not
             // carry over an earlier wish to revert local changes.
             client->reconcile_request.revert_local_changes = true;
         },
         {shelve_aborted,
          {Level::WARN, "Server found disparity between what we said we were sending and what we actually sent. "
                        "Forcing a full reconcile to make sure all file checksums are correct"}},
         [](Hand_Client &client) {
             expect_shelve_5_aborted(client);
             // The cached checksums are what is in doubt after a disparity, so the reconcile
             // requested is the one that discards them.
             EXPECT_EQ(client->reconcile_request.type, Kez_Reconcile_Type::FULL_DISCARD_CACHED);
             EXPECT_FALSE(client->reconcile_request.revert_local_changes);
             EXPECT_EQ(client->reconcile_request.ignore_cache, nullptr);
         }},
        {"upload, other error", Type::UPLOAD_ASSET, Error::TRANSFER_UNEXPECTED_ID,
         [abort_shelve_5](Hand_Client &client, Kez_Command_Request &request, Kez_Command_Response &response) {
             abort_shelve_5(Type::UPLOAD_ASSET)(client, request, response);
             // A watcher is present here too, yet the check expects no reconcile, because only the
             // checksum error calls for one.
             client->root_file_watcher = std::make_unique<File_Watcher>();
         },
         {shelve_aborted},
         [](Hand_Client &client) {
             expect_shelve_5_aborted(client);
             EXPECT_EQ(client->reconcile_request.type, Kez_Reconcile_Type::NONE);
         }},
        {"shelf removal", Type::SHELF_REMOVE, Error::INTERNAL_ERROR,
         [](Hand_Client &client, Kez_Command_Request &request, Kez_Command_Response &) {
             // Uid 5 appears twice, on either side of 6, so the reaction has to remove every match
             // and not stop at the first.
             for (uint64_t uid : {5, 6, 5}) {
                 Kez_Shelf_Remove remove;
                 remove.uid = uid;
                 remove.asset_ids = {1, 2};
                 client.connection().shelf_removes_in_progress.push_back(std::move(remove));
             }
             request.data.shelf_remove.uid = 5;
         },
         {},
         [](Hand_Client &client) {
             // From 5, 6, 5 only 6 may remain. Removing a single match would leave two entries.
             ASSERT_EQ(client.connection().shelf_removes_in_progress.size(), 1u);
             EXPECT_EQ(client.connection().shelf_removes_in_progress[0].uid, 6u);
         }},
        {"integrity check by me", Type::CHECK_INTEGRITY, Error::INTEGRITY_CHECK_ONGOING, integrity_check_by(1, 1),
         {{Level::ERROR, ongoing("Game", "you")}}, expect_nothing_changed},
        {"integrity check by the server", Type::CHECK_INTEGRITY, Error::INTEGRITY_CHECK_ONGOING,
         integrity_check_by(1, 0), {{Level::ERROR, ongoing("Game", "the server")}}, expect_nothing_changed},
        {"integrity check by another user", Type::CHECK_INTEGRITY, Error::INTEGRITY_CHECK_ONGOING,
         integrity_check_by(1, 2), {{Level::ERROR, ongoing("Game", "bob")}}, expect_nothing_changed},
        {"integrity check of an unknown project", Type::CHECK_INTEGRITY, Error::INTEGRITY_CHECK_ONGOING,
         integrity_check_by(9, 0), {{Level::ERROR, ongoing("id 9", "the server")}}, expect_nothing_changed},
        {"client ahead of server", Type::PROJECT_SYNC, Error::CLIENT_AHEAD_OF_SERVER, {},
         {{Level::ERROR,
           "Client is ahead of the server! This most likely means that you had a server and client synced to some "
           "point, and then you reverted back to an older version of that server in which assets and / or "
           "changelists that exist on the client do not exist on the server, which can never happen."},
          {Level::ERROR, "The server is the authoritative and as such can be the only one ahead, disconnecting."}},
         [](Hand_Client &client) { EXPECT_EQ(client.connection().state, State::DISCONNECTED); }},
        {"version advice from the table", Type::LOGIN_START, Error::INCOMPATIBLE_NETWORK_VERSION,
         server_versions(3, {0, 13, 0, 0}, {}),
         {{Level::ERROR, tprint(INCOMPATIBLE, 3)},
          {Level::ERROR,
           "To be able to connect to this server you need to be using from version 0.13.0 up to version 0.13.1."}},
         [](Hand_Client &client) { EXPECT_EQ(client.connection().state, State::DISCONNECTED); },
         State::AUTHENTICATING},
        {"version advice with a maximum", Type::LOGIN_START, Error::INCOMPATIBLE_NETWORK_VERSION,
         server_versions(3, {0, 13, 0, 0}, {0, 13, 5, 0}),
         {{Level::ERROR, tprint(INCOMPATIBLE, 3)},
          {Level::ERROR,
           "To be able to connect to this server you need to be using from version 0.13.0 up to version 0.13.5."}},
         {}, State::AUTHENTICATING},
        {"no version advice without a minimum", Type::LOGIN_START, Error::INCOMPATIBLE_NETWORK_VERSION,
         server_versions(3, {}, {0, 13, 5, 0}), {{Level::ERROR, tprint(INCOMPATIBLE, 3)}}, {}, State::AUTHENTICATING},
        {"version advice for an unknown network version", Type::LOGIN_START, Error::INCOMPATIBLE_NETWORK_VERSION,
         server_versions(9, {2, 0, 0, 0}, {}),
         {{Level::ERROR, tprint(INCOMPATIBLE, 9)},
          {Level::ERROR, "To be able to connect to this server you need to be at least on version 2.0.0."}},
         {}, State::AUTHENTICATING},
        {"login start refused otherwise", Type::LOGIN_START, Error::USER_UNKNOWN, {}, {},
         [](Hand_Client &client) { EXPECT_EQ(client.connection().state, State::DISCONNECTED); },
         State::AUTHENTICATING},
        {"get update while idle", Type::GET_UPDATE, Error::INTERNAL_ERROR, {}, {}, expect_nothing_changed},
        // Without a workspace changelist shelved as the changelist there is nothing to cancel (the commit's own
        // tests cover the rest of the reaction).
        {"commit", Type::COMMIT, Error::COMMIT_LOCKED_BY_ANOTHER, {},
         {{Level::ERROR, "Couldn't cancel commit of changelist 0 because there wasn't any matching workspace changelist"}},
         expect_nothing_changed},
        {"other request", Type::TAG_ADD, Error::TAG_EXISTING_NAME, {}, {}, expect_nothing_changed},
    };
    return cases;
}

} // namespace

// Calls the error handler directly for every row and compares the complete list of log lines, so a
// missing, additional or reordered line fails as well.
TEST(Client_Request_Errors, EachReaction) {
    for (const Error_Case &c : error_cases()) {
        // Adds the row's name to each failure message, since all rows share the same expectations
        // below.
        SCOPED_TRACE(c.name);
        // A new client for each row, so that shelves, users or a disconnection from one row cannot
        // affect the next.
        Hand_Client client(c.state);
        Kez_Command_Request request = test_request(c.type);
        request.id = 1;
        Kez_Command_Response response;
        response.request_id = 1;
        response.type = c.type;
        response.error = c.error;
        // Calling an empty std::function throws, so rows without a setup have to be skipped here.
        if (c.setup) c.setup(client, request, response);
        // Drops what creating the client and the setup have logged, so that only the handler's
        // lines are compared.
        client.log.clear();

        kez_client_handle_request_error(*client, request, response);

        // The failure line is expected first for every row, built from the same type and error
        // that were put into the response. The row's own lines follow it.
        std::vector<std::pair<Level, std::string>> expected = {
            {Level::ERROR, tprint("[FAIL] %: %", c.type, kez_command_error_to_string(c.error))}};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        std::vector<std::pair<Level, std::string>> logged;
        // lines and levels run in parallel, so one index gives the text and the level of the same
        // entry.
        for (size_t i = 0; i < client.log.lines.size(); i++) {
            // The connection's own lines (sending, closing) are not the reaction's.
            if (client.log.levels[i] == Level::DEBUG || client.log.lines[i] == "Disconnected") continue;
            logged.emplace_back(client.log.levels[i], client.log.lines[i]);
        }
        EXPECT_EQ(logged, expected) << client.log.text();
        if (c.check) c.check(client);
        kez_command_reset(request);
        kez_command_reset(response);
    }
}

// A refused credential is forgotten (in kez_login.db too, mended), and the client connects again.
TEST(Client_Request_Errors, ARefusedCredentialIsForgottenAndTheClientConnectsAgain) {
    struct Refusal {
        Type type;
        Error error;
    } refusals[] = {{Type::SERVER_STATS, Error::INVALID_AUTH_TOKEN},
                    {Type::SERVER_STATS, Error::EXPIRED_AUTH_TOKEN},
                    {Type::LOGIN, Error::LOGIN_INVALID_PASSWORD}};
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(kez_command_error_to_string(refusal.error));
        // Declared before the client, so it is destroyed after it and keeps listening for as long
        // as the client may connect.
        Listening_Socket server;
        // A login can only be refused before the connection is authenticated, so that case starts
        // one state earlier.
        Hand_Client client(refusal.type == Type::LOGIN ? State::AUTHENTICATING : State::AUTHENTICATED);
        client->port = server.port();
        // Two logins for the same host and port that differ only in the email. Ann's is the
        // client's own; bob's shows that forgetting goes by the whole key and not by the server.
        kez_app_add_login(app, {"127.0.0.1", server.port(), "ann@kez.test", {1, 2, 3, 4}});
        kez_app_add_login(app, {"127.0.0.1", server.port(), "bob@kez.test", {5, 6, 7, 8}});
        // The file must hold both logins beforehand, otherwise finding ann absent after the reload
        // would prove nothing.
        ASSERT_TRUE(kez_app_save_login_db(app));

        Kez_Command_Request request = test_request(refusal.type);
        Kez_Command_Response response;
        response.type = refusal.type;
        response.error = refusal.error;
        kez_client_handle_request_error(*client, request, response);

        EXPECT_EQ(kez_app_get_login(app, "127.0.0.1", server.port(), "ann@kez.test"), nullptr);
        ASSERT_NE(kez_app_get_login(app, "127.0.0.1", server.port(), "bob@kez.test"), nullptr);
        // Empties the list in memory and reads it back from disk, so the next two checks tell what
        // the file holds and not what was still in memory.
        kez_app_forget_logins(app);
        kez_app_load_login_db(app);
        EXPECT_EQ(kez_app_get_login(app, "127.0.0.1", server.port(), "ann@kez.test"), nullptr);
        EXPECT_NE(kez_app_get_login(app, "127.0.0.1", server.port(), "bob@kez.test"), nullptr);
        // Rewriting the file must leave it readable and writable by its owner only, as it holds
        // login credentials.
        EXPECT_EQ(test_file_mode(kez_app_data_path_talloc(KEZ_LOGIN_DB_FILE_NAME)), 0600u);

        EXPECT_TRUE(client.log.has(Level::INFO, "Disconnected")) << client.log.text();
        // The old connection is closed first and a new one begun. The test does not pump the
        // client after that, so it stays at CONNECTING.
        EXPECT_EQ(client.connection().state, State::CONNECTING) << client.log.text();
        // A reconnection caused by a refused credential is not counted as a failed attempt.
        EXPECT_EQ(client->times_failed_reconnection, 0);
    }
}
