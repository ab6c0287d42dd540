// The dispatcher in the test's own process: the first login of a new server (and from where it may come), the
// authentication table, inactive users, the role gates, malformed requests, SERVER_CONFIG, paging, the one-message
// limit of an answer, the rows whose handlers are not built yet, the rows routed to the changelist flag handlers,
// SHUTDOWN and MAINTENANCE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "repository_fixture.h"
#include "server_dispatch_fixture.h"

namespace {

using Error = Kez_Command_Error;
using State = Kez_Connection_State;
using Type = Kez_Command_Type;
using Role = Kez_User_Role;

// Adds the helpers these tests share on top of Server_Dispatch_Test. The usual path of a test is
// open() for a connection in a chosen state, request() for a request on it, changes to that
// request, and answer() for the single response. After that the test looks at the response, the
// connection, the server's data and the captured log.
class Server_Dispatch : public Server_Dispatch_Test {
protected:
    // The machine id 77 is the one the LOGIN in the first test repeats, so both halves of that
    // login come from the same machine.
    Kez_Command_Request login_start_request(Kez_Connection *connection, const std::string &email) {
        Kez_Command_Request start = request(connection, Type::LOGIN_START);
        start.data.login_start = {email, 77, KEZ_VERSION};
        return start;
    }
    // Was the connection made untrusted (closed 2 s from now)?
    static bool is_untrusted(const Kez_Connection *connection) {
        // The deadline is on the monotonic clock, so what is left is the deadline minus now. A
        // connection dropped at 100.0 s closes at 102.0 s; read at 100.1 s that leaves 1.9 s,
        // which passes. More than 2.0 s would mean a longer delay than promised, and the half
        // second below it is room for a slow run.
        const double closes_in = connection->close_connection_time - monotonic_seconds();
        return connection->state == State::UNTRUSTED && closes_in > 1.5 && closes_in <= 2.0;
    }
    // How many "Started processing" and "Finished processing" lines the log holds for request `id`.
    int count_lines(const std::string &prefix, uint64_t id) {
        int count = 0;
        // The " (" after the number keeps one id from matching a longer one: for id 4 the text
        // searched for is "Started processing 4 (", which a line about request 41 does not
        // contain.
        for (const std::string &line : capture().lines)
            if (line.find(prefix + " " + std::to_string(id) + " (") != std::string::npos) count++;
        return count;
    }
};

} // namespace

// Follows an empty server through both halves of its first login. LOGIN_START already creates user
// 1, the project and its branch, before any password is sent; the LOGIN on the same connection
// then sets the password and turns AUTHENTICATING into AUTHENTICATED. The log lines, the files,
// the stored admin log and the data in memory are checked between the two.
TEST_F(Server_Dispatch, FirstLoginMakesTheAdministratorAndTheProjectAlpha) {
    Kez_Connection *connection = open(State::AUTHENTICATING);
    Kez_Command_Response started = answer(connection, login_start_request(connection, "a@b.c"));
    ASSERT_EQ(Error::NONE, started.error) << capture().text();
    EXPECT_EQ(1u, started.data.login_start.user_id);
    EXPECT_EQ(Kez_Login_Type::PASSWORD_WITH_CONFIRMATION, started.data.login_start.login_type);
    for (const char *line : {"[conn:1] No users yet, adding [email:a@b.c] and promoting to Admin",
                             "[conn:1] Creating default project 'alpha' for convenience", "[conn:1] Created project alpha",
                             "[conn:1] Created branch alpha:dev"})
        EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, line)) << line << "\n" << capture().text();

    for (const char *file : {"project.db", "1/cl.db", "1/branch.db", "1/1/branch_info", "admin_log.db"})
        EXPECT_TRUE(file_exists(folder_ + file)) << file;
    // The admin log is loaded again from the folder instead of being read from the server's
    // memory, so this shows that the four actions had reached the disk by the time the answer
    // came.
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, folder_));
    ASSERT_EQ(4u, stored.actions.size());
    using Action = Kez_Admin_Action_Type;
    // The order is part of the check: both USER_ADD actions come before the project, and the
    // project before its branch. All four are credited to user 1, the administrator who was just
    // made.
    const Action expected[] = {Action::USER_ADD, Action::USER_ADD, Action::PROJECT_ADD, Action::BRANCH_ADD};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(expected[i], stored.actions[i].type) << i;
        EXPECT_EQ(1u, stored.actions[i].user_id) << i;
    }
    EXPECT_EQ("alpha", stored.actions[2].data.project_add.name);
    // The branch is compared as a whole, and then again with the copy inside the BRANCH_ADD
    // action, so the live data and the recorded action cannot drift apart. Using at() makes a
    // missing project or branch fail with an exception instead of reading past the end.
    const Kez_Branch_Data &dev = server().project_db.projects.at(0).branch_db.branches.at(0).data;
    EXPECT_EQ((Kez_Branch_Data{1, 1, "dev", 0, 0, Kez_Branch_State::ACTIVE, 0xFFC7A323}), dev);
    EXPECT_EQ(dev, stored.actions[3].data.branch_add.branch_data);
    const Kez_User *admin = kez_user_db_get(server().user_db, 1);
    ASSERT_NE(nullptr, admin);
    EXPECT_EQ((Kez_User_Data{1, Role::ADMIN, "a@b.c", "a", 0}), admin->data);

    Kez_Command_Request login = request(connection, Type::LOGIN);
    login.data.login.machine_id = 77;
    login.data.login.hash = test_password(1);
    login.data.login.hash_type = Kez_Login_Hash_Type::PASSWORD;
    // Project 1, branch 1: the ids that LOGIN_START has just created. The server copies them to
    // the connection, which is checked at the end of the test.
    login.data.login.full_cl_id = {1, 1, 0};
    // The hash has to be handed to watch() here, while the request still belongs to the test; the
    // next statement moves the request away.
    watch(login.data.login.hash);
    Kez_Command_Response logged_in = answer(connection, std::move(login));
    EXPECT_EQ(Error::NONE, logged_in.error);
    watch(logged_in.data.login.new_token_hash);
    EXPECT_EQ(State::AUTHENTICATED, connection->state);
    EXPECT_EQ((Kez_Full_Changelist_Id{1, 1, 0}), connection->full_cl_id);
}

// Every case starts from the same empty server, because a refused login adds no user. That is why
// one server can serve the whole table, and why the checks at the end can ask for no users,
// projects or actions at all.
TEST_F(Server_Dispatch, FirstLoginRefusedFromElsewhereOrWithAnInvalidAddress) {
    struct Case {
        std::string host, email;
        Error error;
    };
    const Case cases[] = {
        {"10.0.0.5", "a@b.c", Error::USER_UNKNOWN},
        {"128.0.0.1", "a@b.c", Error::USER_UNKNOWN},
        {"::2", "a@b.c", Error::USER_UNKNOWN},
        {"::ffff:10.0.0.5", "a@b.c", Error::USER_UNKNOWN},
        {"", "a@b.c", Error::USER_UNKNOWN},
        {"127.0.0.1", "@b.c", Error::USER_INVALID_EMAIL},
        {"127.0.0.1", "a@b@c", Error::USER_INVALID_EMAIL},
        {"127.0.0.1", "ab.c", Error::USER_INVALID_EMAIL},
    };
    for (const Case &c : cases) {
        Kez_Connection *connection = open(State::AUTHENTICATING, 0, c.host);
        EXPECT_EQ(c.error, answer(connection, login_start_request(connection, c.email)).error) << c.host << " " << c.email;
        // A refused LOGIN_START must not leave a user on the connection, or later requests on it
        // would appear to belong to somebody.
        EXPECT_EQ(0u, connection->user_id);
    }
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              "[conn:1] No users yet, refusing to add [email:a@b.c] as Admin from 10.0.0.5, the first "
                              "login must come from the server's own machine"))
        << capture().text();
    // A forged line cannot be slipped in through the address.
    Kez_Connection *forger = open(State::AUTHENTICATING, 0, "10.0.0.5");
    // The eight cases above took connections 1 to 8, hence conn:9 in the expected line. The line
    // break in the email must come out in the log as a backslash and an n, so that the text after
    // it stays within the same line.
    answer(forger, login_start_request(forger, "x\n[conn:1] Created project evil@b.c"));
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              "[conn:9] No users yet, refusing to add [email:x\\n[conn:1] Created project evil@b.c] as "
                              "Admin from 10.0.0.5, the first login must come from the server's own machine"))
        << capture().text();

    EXPECT_TRUE(server().user_db.users.empty());
    EXPECT_TRUE(server().project_db.projects.empty());
    EXPECT_TRUE(server().admin_log.actions.empty());
    // Nothing may have reached the disk either: neither the project list nor the folder "1" that
    // the first project would get.
    EXPECT_FALSE(file_exists(folder_ + "project.db"));
    EXPECT_FALSE(file_exists(folder_ + "1"));
}

// Joins the fixture with a string parameter, so that each address gets a test and a server of its
// own. A successful first login ends the "no users yet" state, so these cases could not share one
// server as the refused ones do.
class Server_First_Login_From : public Server_Dispatch, public testing::WithParamInterface<const char *> {};

TEST_P(Server_First_Login_From, AnyLoopbackAddress) {
    Kez_Connection *connection = open(State::AUTHENTICATING, 0, GetParam());
    Kez_Command_Response started = answer(connection, login_start_request(connection, "root@localhost"));
    EXPECT_EQ(Error::NONE, started.error) << capture().text();
    EXPECT_EQ(1u, started.data.login_start.user_id);
    EXPECT_EQ(1u, server().project_db.projects.size());
}

// A TEST_P body does not run by itself; GoogleTest makes one test out of it for each value listed
// here.
INSTANTIATE_TEST_SUITE_P(Loopback, Server_First_Login_From,
                         testing::Values("127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"));

// One row is one request on a fresh connection. The table separates two kinds of refusal: a bad
// token or a missing login also makes the connection untrusted, while logging in twice is answered
// with an error and the connection is kept.
TEST_F(Server_Dispatch, AuthenticationByConnectionState) {
    const uint32_t alice = add_user(Role::NORMAL, "alice@kez.test");
    const uint32_t bob = add_user(Role::NORMAL, "bob@kez.test");  // never logged in: no vault entry
    struct Case {
        std::string name;
        State state;
        uint32_t user_id;
        Type type;
        // A plain function pointer, so the lambdas in the table may not capture anything. It runs
        // after request() has filled in the token and just before sending, which lets it damage a
        // request that was good until then.
        void (*spoil)(Kez_Command_Request &);
        Error error;
        bool untrusted;
    };
    auto keep = [](Kez_Command_Request &) {};
    // The one-word case flips a single bit of one part of the hash, so a comparison that skipped
    // that part would let it through. The two unknown types, 23 and 255, are answered with NONE
    // and echo their type, and the connection stays usable.
    const Case cases[] = {
        {"a valid token", State::AUTHENTICATED, alice, Type::SERVER_STATS, keep, Error::NONE, false},
        {"one hash word differs", State::AUTHENTICATED, alice, Type::SERVER_STATS,
         [](Kez_Command_Request &r) { r.auth_token.hash.c ^= 1; }, Error::INVALID_AUTH_TOKEN, true},
        {"another machine", State::AUTHENTICATED, alice, Type::SERVER_STATS,
         [](Kez_Command_Request &r) { r.auth_token.machine_id++; }, Error::INVALID_AUTH_TOKEN, true},
        {"no vault entry", State::AUTHENTICATED, bob, Type::SERVER_STATS, keep, Error::INVALID_AUTH_TOKEN, true},
        {"no token at all", State::AUTHENTICATED, alice, Type::LOGOUT,
         [](Kez_Command_Request &r) { r.auth_token = {}; }, Error::INVALID_AUTH_TOKEN, true},
        {"logged in elsewhere only", State::AUTHENTICATING, alice, Type::SERVER_STATS, keep, Error::NOT_LOGGED_IN, true},
        {"not logged in", State::AUTHENTICATING, 0, Type::PROJECT_ADD, keep, Error::NOT_LOGGED_IN, true},
        {"LOGIN_START again", State::AUTHENTICATED, alice, Type::LOGIN_START, keep, Error::ALREADY_LOGGED_IN, false},
        {"LOGIN again", State::AUTHENTICATED, alice, Type::LOGIN, keep, Error::ALREADY_LOGGED_IN, false},
        {"LOGOUT", State::AUTHENTICATED, alice, Type::LOGOUT, keep, Error::NONE, false},
        {"type 23", State::AUTHENTICATED, alice, static_cast<Type>(23), keep, Error::NONE, false},
        {"type 255", State::AUTHENTICATED, alice, static_cast<Type>(-1), keep, Error::NONE, false},
    };
    for (const Case &c : cases) {
        // Bob has no vault entry: his request carries a token of Alice's.
        Kez_Connection *connection = open(c.state, c.user_id, "127.0.0.1", c.user_id != bob);
        Kez_Command_Request sent = request(connection, c.type);
        // This token is a good one, but it was issued to Alice while the connection belongs to
        // Bob. It must be refused because the token is checked for the connection's user, not for
        // whoever it happens to fit.
        if (c.user_id == bob) sent.auth_token = issue_token(alice, 0xb0b);
        c.spoil(sent);
        // The id is kept because the request is moved into answer() on the next line, and the
        // response has to be compared with it.
        const uint64_t id = sent.id;
        Kez_Command_Response response = answer(connection, std::move(sent));
        EXPECT_EQ(c.error, response.error) << c.name;
        EXPECT_EQ(id, response.request_id) << c.name;
        EXPECT_EQ(c.type, response.type) << c.name;
        EXPECT_EQ(c.untrusted, is_untrusted(connection)) << c.name;
        // This holds for LOGOUT too: its row expects the connection to be still AUTHENTICATED
        // after the answer.
        if (!c.untrusted) {
            EXPECT_EQ(c.state, connection->state) << c.name;
        }
        // A refused request must leave the queue just like an answered one; if it stayed at the
        // head, it would be dispatched again on the next pass.
        EXPECT_EQ(0, connection->requests.count) << c.name;
        if (c.error != Error::NONE) {
            EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, tprint("[conn:%] [FAIL] %: %", connection->id, c.type, c.error)))
                << c.name;
        }
    }

    // An expired token that matches: EXPIRED_AUTH_TOKEN, and the connection goes.
    Kez_Connection *expired = open(State::AUTHENTICATED, alice);
    // The token has to be replaced before request() is called, since the request carries the
    // connection's token. The -1 puts its expiry in the past, while the hash and the machine still
    // match.
    token_of(expired) = issue_token(alice, 0xe4, -1);
    EXPECT_EQ(Error::EXPIRED_AUTH_TOKEN, answer(expired, request(expired, Type::SERVER_STATS)).error);
    EXPECT_TRUE(is_untrusted(expired));
    // Expiring this very moment is still good.
    clock_set(timestamp_now(), monotonic_seconds());
    Kez_Connection *just = open(State::AUTHENTICATED, alice);
    token_of(just) = issue_token(alice, 0xe5, 0);
    EXPECT_EQ(Error::NONE, answer(just, request(just, Type::SERVER_STATS)).error);
}

// The bot is checked against one token held by the server and not against a user's vault entry. A
// wrong bot token is answered with an error and the connection stays, unlike a wrong user token,
// which costs the user the connection.
TEST_F(Server_Dispatch, BotRequestsByTheBotToken) {
    add_user(Role::ADMIN, "admin@kez.test");
    Kez_Connection *bot = open(State::AUTHENTICATED, KEZ_BOT_USER_ID);
    // The token itself is not put into the request: its first hash word holds a jumble of the
    // token and the machine id. The machine id must be the same in both places, because the server
    // needs it to work out the value it compares with.
    auto bot_request = [&](uint64_t token, uint64_t machine_id) {
        Kez_Command_Request sent = request(bot, Type::LOGOUT);
        sent.auth_token.machine_id = machine_id;
        sent.auth_token.hash.a = kez_bot_token_jumble(token, machine_id);
        return sent;
    };
    // No bot token on the server: refused whatever is sent, and the connection stays.
    EXPECT_EQ(Error::INVALID_BOT_TOKEN, answer(bot, bot_request(0, 0)).error);
    EXPECT_EQ(Error::INVALID_BOT_TOKEN, answer(bot, bot_request(0, 5)).error);
    EXPECT_EQ(State::AUTHENTICATED, bot->state);
    server().vault.bot_token = 0x0123456789abcdef;
    watch_bot_token(server().vault.bot_token);
    EXPECT_EQ(Error::NONE, answer(bot, bot_request(0x0123456789abcdef, 42)).error);
    // This token differs from the right one in its last bit alone: it ends in e where the server's
    // ends in f.
    EXPECT_EQ(Error::INVALID_BOT_TOKEN, answer(bot, bot_request(0x0123456789abcdee, 42)).error);
    EXPECT_EQ(State::AUTHENTICATED, bot->state);
    // A bot made inactive can do nothing more.
    server().user_db.bot.data.role = Role::INACTIVE;
    // Token and machine are the ones that were accepted before, so the role is all that has
    // changed. It is looked at on each request, not just at login, and here the connection does
    // go.
    EXPECT_EQ(Error::NOT_LOGGED_IN, answer(bot, bot_request(0x0123456789abcdef, 42)).error);
    EXPECT_TRUE(is_untrusted(bot));
}

TEST_F(Server_Dispatch, UserMadeInactiveWhileConnectedIsRefusedAndClosed) {
    const uint32_t alice = add_user(Role::MANAGER, "alice@kez.test");
    // The second value, -1, is no named role. It must be treated like INACTIVE and not as some
    // role with rights.
    for (int8_t role : {static_cast<int8_t>(Role::INACTIVE), static_cast<int8_t>(-1)}) {
        // The previous round left Alice inactive and her connection untrusted, so each round gives
        // her role back and opens a new connection. The first request then proves that she was
        // accepted right up to the change.
        set_role(alice, Role::MANAGER);
        Kez_Connection *connection = open(State::AUTHENTICATED, alice);
        EXPECT_EQ(Error::NONE, answer(connection, request(connection, Type::SERVER_STATS)).error);
        set_role(alice, static_cast<Role>(role));
        // The role is turned into an int for the message because an int8_t would be printed as a
        // character.
        EXPECT_EQ(Error::NOT_LOGGED_IN, answer(connection, request(connection, Type::LOGOUT)).error) << int(role);
        EXPECT_TRUE(is_untrusted(connection));
    }
}

// Runs every row once for each of the six roles and compares the answer with the table. Where the
// gate lets a request through, the handler's own answer is expected, so the last column is not
// always NONE.
TEST_F(Server_Dispatch, RoleGates) {
    add_user(Role::ADMIN, "first@kez.test");
    // One user per role, from INACTIVE to ADMIN.
    std::vector<uint32_t> users;
    // Users are added in role order, so users[role] is the user with that role: users[0] is
    // inactive, users[1] the guest that the USER_EDIT row edits, users[5] an administrator.
    for (int role = 0; role <= 5; role++) users.push_back(add_user(static_cast<Role>(role), tprint("r%@kez.test", role)));
    // Gives every new user, project and branch a name of its own. USER_ADD NORMAL, for one,
    // succeeds for both role 4 and role 5, and the two requests must not ask for the same address.
    int serial = 0;
    struct Row {
        std::string name;
        // Some of these lambdas capture the server, the users or the serial, so this has to be a
        // std::function. It is called for each cell of the table, which means it sees the server
        // as the earlier rows have left it.
        std::function<void(Kez_Command_Request &)> fill;
        Error by_role[6];  // INACTIVE .. ADMIN
    };
    const Error NLI = Error::NOT_LOGGED_IN, E5 = Error::INSUFICIENT_PERMISSIONS_MANAGER,
                E6 = Error::INSUFICIENT_PERMISSIONS_ADMIN, OK = Error::NONE;
    // The order of the rows matters. CHECK_INTEGRITY expects PROJECT_UNKNOWN_ID because no project
    // exists yet when it runs. PROJECT_ADD succeeds for the administrator and so creates project
    // 1, which BRANCH_ADD names by its id and PROJECT_EDIT reads with at(0); placed earlier, that
    // at(0) would throw. In USER_ADD ADMIN a manager gets past the first gate and is stopped by a
    // second, which is why role 4 has the ADMIN error there and the lower roles the MANAGER one.
    const std::vector<Row> rows = {
        {"SHUTDOWN", [](Kez_Command_Request &r) { r.type = Type::SHUTDOWN; }, {NLI, E6, E6, E6, E6, OK}},
        {"SERVER_CONFIG write",
         [&](Kez_Command_Request &r) {
             r.type = Type::SERVER_CONFIG;
             r.data.server_config.config = server().config;
             r.data.server_config.config.port = "9123";
         },
         {NLI, E6, E6, E6, E6, OK}},
        {"SERVER_CONFIG read",
         [](Kez_Command_Request &r) {
             r.type = Type::SERVER_CONFIG;
             r.data.server_config.is_reading = true;
         },
         {NLI, OK, OK, OK, OK, OK}},
        // Removing every entry of an empty blacklist: the edit's own answer once the gate lets it through.
        {"FIREWALL_EDIT", [](Kez_Command_Request &r) { r.type = Type::FIREWALL_EDIT; },
         {NLI, E6, E6, E6, E6, Error::BLACKLIST_EMPTY}},
        {"MAINTENANCE",
         [](Kez_Command_Request &r) {
             r.type = Type::MAINTENANCE;
             r.data.maintenance.purge_types = {Kez_Purge::Type::LOG};
         },
         {NLI, E6, E6, E6, E6, OK}},
        {"CHECK_INTEGRITY", [](Kez_Command_Request &r) { r.type = Type::CHECK_INTEGRITY; },
         {NLI, E6, E6, E6, E6, Error::PROJECT_UNKNOWN_ID}},
        {"USER_ADD NORMAL",
         [&](Kez_Command_Request &r) {
             r.type = Type::USER_ADD;
             r.data.user_add.user_data = {0, Role::NORMAL, tprint("n%@kez.test", ++serial), "", 0};
         },
         {NLI, E5, E5, E5, OK, OK}},
        {"USER_ADD ADMIN",
         [&](Kez_Command_Request &r) {
             r.type = Type::USER_ADD;
             r.data.user_add.user_data = {0, Role::ADMIN, tprint("a%@kez.test", ++serial), "", 0};
         },
         {NLI, E5, E5, E5, E6, OK}},
        {"USER_EDIT of a GUEST",
         [&](Kez_Command_Request &r) {
             r.type = Type::USER_EDIT;
             r.data.user_edit.user_data = kez_user_db_get(server().user_db, users[1])->data;
             r.data.user_edit.user_data.username = tprint("guest%", ++serial);
         },
         {NLI, E5, E5, E5, OK, OK}},
        {"PROJECT_ADD",
         [&](Kez_Command_Request &r) {
             r.type = Type::PROJECT_ADD;
             r.data.project_add.project.name = tprint("p%", ++serial);
         },
         {NLI, E6, E6, E6, E6, OK}},
        {"PROJECT_EDIT",
         [&](Kez_Command_Request &r) {
             r.type = Type::PROJECT_EDIT;
             r.data.project_edit.project = server().project_db.projects.at(0).data;
             r.data.project_edit.project.name = tprint("renamed%", ++serial);
         },
         {NLI, E6, E6, E6, E6, OK}},
        {"BRANCH_ADD",
         [&](Kez_Command_Request &r) {
             r.type = Type::BRANCH_ADD;
             r.data.branch_add.project_id = 1;
             r.data.branch_add.name = tprint("b%", ++serial);
         },
         {NLI, OK, OK, OK, OK, OK}},
    };
    for (const Row &row : rows) {
        for (int role = 0; role <= 5; role++) {
            // A new connection per cell is needed because the inactive user's connection is made
            // untrusted by its first request.
            Kez_Connection *connection = open(State::AUTHENTICATED, users[role]);
            const size_t projects = server().project_db.projects.size();
            const size_t users_before = server().user_db.users.size();
            // LOGOUT is only a starting point: request() supplies the id and the token, and the
            // row then sets the type and the data.
            Kez_Command_Request sent = request(connection, Type::LOGOUT);
            row.fill(sent);
            Kez_Command_Response response = answer(connection, std::move(sent));
            EXPECT_EQ(row.by_role[role], response.error) << row.name << " by role " << role;
            // A request stopped at the gate must have changed nothing and given nothing away. The
            // config in the answer has to be the default one, not the server's real settings.
            if (response.error == E5 || response.error == E6) {
                EXPECT_EQ(projects, server().project_db.projects.size()) << row.name;
                EXPECT_EQ(users_before, server().user_db.users.size()) << row.name;
                EXPECT_EQ(Kez_Server_Config{}, response.data.server_config.config) << row.name;
                EXPECT_EQ(Kez_Server_Shutdown_Type::NONE, server().shutdown_request.type) << row.name;
            }
            // Clears what the administrator's SHUTDOWN left behind. Otherwise the next row,
            // SERVER_CONFIG write, would find a shutdown request still set when its refused guest
            // is checked for having caused none.
            server().shutdown_request = {};
        }
    }
}

// An edit is judged by two roles: the one the target has now and the one it would get. Going by
// the new role alone would let a manager demote an administrator, since MANAGER is a role that a
// manager may give.
TEST_F(Server_Dispatch, ManagerCannotEditAnAdministrator) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    const uint32_t manager = add_user(Role::MANAGER, "manager@kez.test");
    const uint32_t other_manager = add_user(Role::MANAGER, "other@kez.test");
    Kez_Connection *connection = open(State::AUTHENTICATED, manager);
    const Kez_User_Data before = kez_user_db_get(server().user_db, admin)->data;
    // The number of recorded actions is compared after the refusal: an edit that did not happen
    // must not show up in the admin log.
    const size_t actions = server().admin_log.actions.size();

    Kez_Command_Request edit = request(connection, Type::USER_EDIT);
    edit.data.user_edit.user_data = before;
    edit.data.user_edit.user_data.email = "taken@evil.test";
    edit.data.user_edit.user_data.role = Role::MANAGER;  // a role the manager may give: the target's counts
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, answer(connection, std::move(edit)).error);
    EXPECT_EQ(before, kez_user_db_get(server().user_db, admin)->data);
    EXPECT_EQ(actions, server().admin_log.actions.size());

    // A user of the manager's own role may be edited.
    Kez_Command_Request peer = request(connection, Type::USER_EDIT);
    peer.data.user_edit.user_data = kez_user_db_get(server().user_db, other_manager)->data;
    peer.data.user_edit.user_data.username = "renamed";
    EXPECT_EQ(Error::NONE, answer(connection, std::move(peer)).error);
    EXPECT_EQ("renamed", kez_user_db_get(server().user_db, other_manager)->data.username);
}

// Each request has a value outside its range. They are sent by an administrator so that no role
// gate can answer first: INTERNAL_ERROR together with an untrusted connection then comes from the
// check of the values.
TEST_F(Server_Dispatch, MalformedRequestsAreRefusedAndUntrusted) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    struct Case {
        std::string name;
        std::function<void(Kez_Command_Request &)> fill;
    };
    // Roles go up to 5, so 9 lies above them and -1 below. The MAINTENANCE list starts with a good
    // entry and ends with a bad one; the whole request has to be refused, which is why the end of
    // the test checks that no purge was started for the good one.
    const Case cases[] = {
        {"USER_ADD role 9",
         [](Kez_Command_Request &r) {
             r.type = Type::USER_ADD;
             r.data.user_add.user_data = {0, static_cast<Role>(9), "nine@kez.test", "", 0};
         }},
        {"USER_ADD role 0xFF",
         [](Kez_Command_Request &r) {
             r.type = Type::USER_ADD;
             r.data.user_add.user_data = {0, static_cast<Role>(-1), "minus@kez.test", "", 0};
         }},
        {"PROJECT_ADD state 3",
         [](Kez_Command_Request &r) {
             r.type = Type::PROJECT_ADD;
             r.data.project_add.project.name = "three";
             r.data.project_add.project.state = static_cast<Kez_Project_State>(3);
         }},
        {"BRANCH_ADD state 200",
         [](Kez_Command_Request &r) {
             r.type = Type::BRANCH_ADD;
             r.data.branch_add.project_id = 1;
             r.data.branch_add.name = "b";
             r.data.branch_add.state = static_cast<Kez_Branch_State>(200);
         }},
        {"ADMIN_LOG_SYNC from -1",
         [](Kez_Command_Request &r) {
             r.type = Type::ADMIN_LOG_SYNC;
             r.data.admin_log_sync.client_actions_count = -1;
         }},
        {"MAINTENANCE purge type 9",
         [](Kez_Command_Request &r) {
             r.type = Type::MAINTENANCE;
             r.data.maintenance.purge_types = {Kez_Purge::Type::LOG, static_cast<Kez_Purge::Type>(9)};
         }},
        {"SERVER_CONFIG hook type 7",
         [&](Kez_Command_Request &r) {
             r.type = Type::SERVER_CONFIG;
             r.data.server_config.config = server().config;
             r.data.server_config.config.hooks = {{static_cast<Kez_Hook_Type>(7), "", "prog", "", true}};
         }},
    };
    const size_t actions = server().admin_log.actions.size();
    for (const Case &c : cases) {
        Kez_Connection *connection = open(State::AUTHENTICATED, admin);
        Kez_Command_Request sent = request(connection, Type::LOGOUT);
        c.fill(sent);
        Kez_Command_Response response = answer(connection, std::move(sent));
        EXPECT_EQ(Error::INTERNAL_ERROR, response.error) << c.name;
        EXPECT_TRUE(is_untrusted(connection)) << c.name;
    }
    // The one user left is the administrator who sent the requests. None of the seven may have had
    // any effect, so users, projects, recorded actions, maintenance and hooks are checked together
    // after the loop.
    EXPECT_EQ(1u, server().user_db.users.size());
    EXPECT_TRUE(server().project_db.projects.empty());
    EXPECT_EQ(actions, server().admin_log.actions.size());
    EXPECT_FALSE(kez_maintenance_is_running(server().maintenance));
    EXPECT_TRUE(server().config.hooks.empty());
}

// Takes one config through a read, a refused write, an invalid write, a write that changes nothing
// and a real change. The config in the answer tells them apart: the defaults for someone who may
// not write, the current config after an invalid value, and the new one after a change.
TEST_F(Server_Dispatch, ServerConfigReadAndWrite) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    const uint32_t guest = add_user(Role::GUEST, "guest@kez.test");
    const std::string cfg = folder_ + std::string(KEZ_SERVER_CFG);
    // The port must be set before the copy below is taken, because that copy is what the later
    // answers and the server's state are compared with.
    server().config.port = "9123";
    const Kez_Server_Config original = server().config;
    auto config_request = [&](Kez_Connection *connection, const Kez_Server_Config &config) {
        Kez_Command_Request sent = request(connection, Type::SERVER_CONFIG);
        sent.data.server_config.config = config;
        return sent;
    };

    Kez_Connection *by_guest = open(State::AUTHENTICATED, guest);
    Kez_Command_Request read = request(by_guest, Type::SERVER_CONFIG);
    read.data.server_config.is_reading = true;
    Kez_Command_Response got = answer(by_guest, std::move(read));
    EXPECT_EQ(Error::NONE, got.error);
    EXPECT_EQ(original, got.data.server_config.config);

    Kez_Server_Config changed = original;
    changed.log_level = Kez_Log_Level::DEBUG;
    got = answer(by_guest, config_request(by_guest, changed));
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, got.error);
    // The guest may read the config, as shown just above, but a refused write still does not
    // return it.
    EXPECT_EQ(Kez_Server_Config{}, got.data.server_config.config);
    EXPECT_EQ(original, server().config);

    Kez_Connection *by_admin = open(State::AUTHENTICATED, admin);
    Kez_Server_Config bad_port = changed;
    // One more than 65535, the highest port number there is. The DEBUG log level sent along with
    // it is valid, yet it must not be applied either: the config is taken as a whole or not at
    // all.
    bad_port.port = "65536";
    got = answer(by_admin, config_request(by_admin, bad_port));
    EXPECT_EQ(Error::PORT_INVALID, got.error);
    EXPECT_EQ(original, got.data.server_config.config);
    EXPECT_EQ(original, server().config);

    // The inode shows whether the file was replaced. Sending the current config back must leave
    // both the file and the log alone; the real change further down must put a new file in place,
    // which gives a different inode.
    const ino_t inode = file_inode(cfg);
    capture().clear();
    got = answer(by_admin, config_request(by_admin, original));
    EXPECT_EQ(Error::NONE, got.error);
    EXPECT_EQ(inode, file_inode(cfg));
    for (const std::string &line : capture().lines) EXPECT_EQ(std::string::npos, line.find("Server config updated"));

    changed.hooks.push_back({});
    // The line break is kept as it is in the file, since it is part of the command, but is written
    // as a backslash and an n in the log. The checks at the end of the test look for both forms.
    changed.hooks.back().command = "echo\nforged line";
    got = answer(by_admin, config_request(by_admin, changed));
    EXPECT_EQ(Error::NONE, got.error);
    EXPECT_EQ(changed, got.data.server_config.config);
    EXPECT_NE(inode, file_inode(cfg));
    EXPECT_NE(std::string::npos, capture().text().find(tprint("[conn:%] Server config updated:\n%", by_admin->id,
                                                                kez_server_config_tprint(changed))))
        << capture().text();
    EXPECT_NE(std::string::npos, capture().text().find("command: echo\\nforged line"));
    EXPECT_NE(std::string::npos, read_file(cfg).find("echo\nforged line"));
}

TEST_F(Server_Dispatch, ServerConfigUnderTheHubKeepsThePort) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    // A storage limit is what makes the server count as running under the hub; nothing else in
    // this test tells it so.
    server().stats.storage_limit_bytes = 1000000;
    server().config.port = "9123";
    Kez_Connection *connection = open(State::AUTHENTICATED, admin);
    const std::string port = server().config.port;
    Kez_Server_Config wanted = server().config;
    wanted.port = "4567";
    wanted.log_level = Kez_Log_Level::WARN;
    Kez_Command_Request sent = request(connection, Type::SERVER_CONFIG);
    sent.data.server_config.config = wanted;
    Kez_Command_Response got = answer(connection, std::move(sent));
    // The request succeeds although part of it is ignored: the port stays, the log level is taken
    // over. The answer carries the resulting config, so the client can see that its port was not
    // accepted.
    EXPECT_EQ(Error::NONE, got.error);
    EXPECT_EQ(port, server().config.port);
    EXPECT_EQ(Kez_Log_Level::WARN, server().config.log_level);
    EXPECT_EQ(server().config, got.data.server_config.config);
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN,
                              tprint("[conn:%] Tried to update server port from % to 4567, however this server is "
                                     "running on Kez Hub which handles port assignment. Ignoring the port change",
                                     connection->id, port)))
        << capture().text();
    // The file is read back as well, because a refused port that was saved all the same would come
    // into force at the next start.
    Dv_File file = kez_read_dv(folder_ + std::string(KEZ_SERVER_CFG), false);
    ASSERT_TRUE(file.success);
    int64_t offset = file.offset;
    Kez_Server_Config saved;
    ASSERT_TRUE(read_text(file.buffer, offset, saved));
    EXPECT_EQ(Kez_Log_Level::WARN, saved.log_level);
    EXPECT_EQ(port, saved.port);
}

// A long answer is spread over several passes, one message in each. The request stays at the head
// of the queue until its last page is out, so a later request cannot slip in between the pages.
TEST_F(Server_Dispatch, PagedRequestIsAnsweredOncePerPassAndHoldsUpTheNextOne) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    // 3,000 actions of about 100 bytes: five pages.
    for (int i = 0; i < 3000; i++) {
        Kez_Admin_Action action = kez_admin_action(admin, Kez_Admin_Action_Type::WHITELIST_ADD);
        action.data.whitelist_add.ip = std::string(70, 'a' + i % 26);
        server().admin_log.actions.push_back(std::move(action));
    }
    Kez_Connection *connection = open(State::AUTHENTICATED, admin);
    Kez_Command_Request sync = request(connection, Type::ADMIN_LOG_SYNC);
    // Both ids are read before their requests are moved into the queue; afterwards they are the
    // only way to tell whose answer a message is.
    const uint64_t sync_id = sync.id;
    connection->requests.push(std::move(sync));
    Kez_Command_Request logout = request(connection, Type::LOGOUT);
    const uint64_t logout_id = logout.id;
    connection->requests.push(std::move(logout));

    int64_t received = 0;
    int pages = 0;
    for (;;) {
        std::vector<Kez_Network_Message> messages = pass(connection);
        ASSERT_EQ(1u, messages.size());
        const Kez_Command_Response &page = messages[0].response;
        ASSERT_EQ(sync_id, page.request_id);
        EXPECT_EQ(Error::NONE, page.error);
        received += static_cast<int64_t>(page.data.admin_log_sync.actions.size());
        pages++;
        // Leaves before the queue is checked, because with the last page the sync is taken off and
        // one request remains instead of two. The limit of 100 pages below stops the loop if the
        // total is never reached.
        if (received >= page.data.admin_log_sync.server_actions_count) break;
        ASSERT_EQ(2, connection->requests.count);  // the sync stays at the head, the logout waits
        ASSERT_LT(pages, 100);
    }
    // Compared with the real size of the log and not with 3,000, so actions recorded before the
    // loop are counted as well.
    EXPECT_EQ(static_cast<int64_t>(server().admin_log.actions.size()), received);
    EXPECT_GE(pages, 5);
    ASSERT_EQ(1, connection->requests.count);
    std::vector<Kez_Network_Message> after = pass(connection);
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(logout_id, after[0].response.request_id);
    // Although the sync took five passes or more, it is logged as started once and as finished
    // once.
    EXPECT_EQ(1, count_lines("Started processing", sync_id));
    EXPECT_EQ(1, count_lines("Finished processing", sync_id));
    EXPECT_EQ(1, count_lines("Started processing", logout_id));

    // SERVER_STATS and QUERY_CLS, asked very often, log neither line.
    Kez_Command_Request stats = request(connection, Type::SERVER_STATS);
    const uint64_t stats_id = stats.id;
    answer(connection, std::move(stats));
    EXPECT_EQ(0, count_lines("Started processing", stats_id));
    EXPECT_EQ(0, count_lines("Finished processing", stats_id));
}

TEST_F(Server_Dispatch, AnAnswerLargerThanOneMessageIsNeverSent) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    // Storage figures of 3,000 projects make a SERVER_STATS answer of about 100 KB.
    server().stats.storage_stats.project_stats.resize(3000);
    Kez_Connection *connection = open(State::AUTHENTICATED, admin);
    Kez_Command_Request stats = request(connection, Type::SERVER_STATS);
    const uint64_t id = stats.id;
    Kez_Command_Response response = answer(connection, std::move(stats));
    EXPECT_EQ(Error::INTERNAL_ERROR, response.error);
    EXPECT_EQ(id, response.request_id);
    // The answer that replaces the large one must not carry the figures along, or it would be too
    // large itself.
    EXPECT_TRUE(response.data.server_stats.stats.storage_stats.project_stats.empty());
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              tprint("[conn:%] The answer to % (SERVER_STATS) needs more than one message (65536 bytes); "
                                     "answering INTERNAL_ERROR instead",
                                     connection->id, id)))
        << capture().text();
    // The client did nothing wrong, so it keeps its connection. The request is done with as well;
    // left in the queue it would produce the same oversized answer on every pass.
    EXPECT_EQ(State::AUTHENTICATED, connection->state);
    EXPECT_EQ(0, connection->requests.count);
}

// An empty list of purge types is a question and not a malformed request, so it neither starts a
// purge nor costs the connection.
TEST_F(Server_Dispatch, MaintenanceWithoutPurgeTypesAnswersFinishedProgress) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    Kez_Connection *connection = open(State::AUTHENTICATED, admin);
    // Without purge types nothing is asked for: the answer is the (finished) progress.
    Kez_Command_Response idle = answer(connection, request(connection, Type::MAINTENANCE));
    EXPECT_EQ(Error::NONE, idle.error);
    EXPECT_TRUE(idle.data.maintenance.finished);
}

TEST_F(Server_Dispatch, ShutdownAndRestartAreRecordedAndAnnouncedToTheOthers) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    const uint32_t other = add_user(Role::NORMAL, "other@kez.test");
    Kez_Connection *requester = open(State::AUTHENTICATED, admin);
    Kez_Connection *watcher = open(State::AUTHENTICATED, other);
    // The second round runs on the same server while the first shutdown request is still set, so
    // it also shows that a restart replaces an earlier plain shutdown. Both flags follow the loop
    // variable, and the watcher must be told the same values.
    for (bool restart : {false, true}) {
        Kez_Command_Request shutdown = request(requester, Type::SHUTDOWN);
        shutdown.data.shutdown = {restart, restart};
        std::vector<Kez_Network_Message> to_requester = dispatch(requester, std::move(shutdown));
        // Exactly one message, and it is the response: the requester is not sent the notification
        // that everyone else gets.
        ASSERT_EQ(1u, to_requester.size());
        EXPECT_EQ(Kez_Network_Message_Type::RESPONSE, to_requester[0].type);
        // sent() hands over what has been sent since it was last called, so the second round sees
        // one notification again and not two.
        std::vector<Kez_Notification> seen = notifications_in(sent(watcher));
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(Kez_Notification_Type::SHUTTING_DOWN, seen[0].type);
        EXPECT_EQ(admin, seen[0].data.shutting_down.user_id);
        EXPECT_EQ(restart, seen[0].data.shutting_down.abort_pending_requests);
        EXPECT_EQ(restart, seen[0].data.shutting_down.restarting);
        EXPECT_EQ(restart ? Kez_Server_Shutdown_Type::RESTART : Kez_Server_Shutdown_Type::SHUTDOWN,
                  server().shutdown_request.type);
        EXPECT_EQ(restart, server().shutdown_request.abort_pending_requests);
    }
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, "[conn:1] Server is being shutdown by admin")) << capture().text();
    EXPECT_TRUE(capture().has(Kez_Log_Level::DEBUG, "[conn:1] Server is being restarted by admin"));
    EXPECT_TRUE(notifications_in(sent(requester)).empty());
}

TEST_F(Server_Dispatch, StableStateAndBuildFlagRequestsReachTheirHandlers) {
    const uint32_t admin = add_user(Role::ADMIN, "admin@kez.test");
    const uint32_t guest = add_user(Role::GUEST, "guest@kez.test");
    // A guest sends the requests here, which shows that neither of the two types is closed to that
    // role.
    Kez_Connection *requester = open(State::AUTHENTICATED, guest);
    Kez_Connection *on_project = open(State::AUTHENTICATED, admin);
    Kez_Connection *elsewhere = open(State::AUTHENTICATED, admin);
    Kez_Project_Data data;
    data.name = "Game";
    data.build_flags.push_back({"nightly", "moon", 1, false, false});
    // The project is created by calling the handler directly. Sent through the dispatcher, the
    // same request would be refused, because adding a project takes an administrator and the
    // requester is a guest.
    ASSERT_EQ(Error::NONE, kez_server_create_project(&server(), requester, data).error);
    Kez_Project &project = server().project_db.projects.at(0);
    const uint32_t cl_id = test_commit(project, project.branch_db.branches.at(0), admin, {{"a.bin", 10}});
    on_project->full_cl_id = {1, 2, 0};  // another branch of the project still hears of it
    // This connection is on project 2, so it must hear nothing of changes in project 1, although
    // its user is the same administrator.
    elsewhere->full_cl_id = {2, 1, 0};
    // Empties both connections of whatever the creation and the commit sent them, so that the
    // counts below cover the changes alone.
    sent(on_project);
    sent(elsewhere);

    // An unknown project is the handlers' own answer.
    Kez_Command_Request stable = request(requester, Type::STABLE_STATE_CHANGE);
    stable.data.stable_state_change = {7, cl_id, Kez_Stable_State::STABLE};
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, answer(requester, std::move(stable)).error);
    Kez_Command_Request flag = request(requester, Type::BUILD_FLAG_CHANGE);
    flag.data.build_flag_change.project_id = 7;
    flag.data.build_flag_change.shelf_id = {cl_id, 0};
    flag.data.build_flag_change.build_flag = {"", 1, Kez_Build_Flag_State::OK};
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, answer(requester, std::move(flag)).error);
    // Naming a project that does not exist is an ordinary mistake: unlike a value out of range, it
    // does not make the connection untrusted.
    EXPECT_EQ(State::AUTHENTICATED, requester->state);

    // A change: answered, and the connections on the project are told, the requester not.
    stable = request(requester, Type::STABLE_STATE_CHANGE);
    stable.data.stable_state_change = {1, cl_id, Kez_Stable_State::STABLE};
    Kez_Command_Response changed = answer(requester, std::move(stable));
    EXPECT_EQ(Error::NONE, changed.error) << capture().text();
    EXPECT_EQ(Kez_Stable_State::STABLE, changed.data.stable_state_change.stable_state);
    // The new state has to agree in three places: in the answer, in the stored changelist and in
    // the notification. The edit time in the notification must be the stored one too, and its user
    // is the guest who made the change, not the one who committed.
    EXPECT_EQ(Kez_Stable_State::STABLE, kez_project_get_cl_entry(project, cl_id)->stable_state);
    std::vector<Kez_Notification> heard = notifications_in(sent(on_project));
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(Kez_Notification_Type::COMMITTED_CL_CHANGED, heard[0].type);
    const Kez_Notification_Committed_Cl_Changed &body = heard[0].data.committed_cl_changed;
    EXPECT_EQ(1u, body.project_id);
    EXPECT_EQ(cl_id, body.cl_id);
    EXPECT_EQ(guest, body.user_id);
    EXPECT_EQ(Kez_Stable_State::STABLE, body.stable_state);
    EXPECT_EQ(kez_project_get_cl_entry(project, cl_id)->edit_time, body.edit_time);
    EXPECT_TRUE(sent(elsewhere).empty());

    flag = request(requester, Type::BUILD_FLAG_CHANGE);
    flag.data.build_flag_change.project_id = 1;
    flag.data.build_flag_change.shelf_id = {cl_id, 0};
    flag.data.build_flag_change.build_flag = {"", 1, Kez_Build_Flag_State::OK};
    EXPECT_EQ(Error::NONE, answer(requester, std::move(flag)).error) << capture().text();
    // One notification again, since the one about the stable state was already taken by the
    // earlier sent() call.
    EXPECT_EQ(1u, notifications_in(sent(on_project)).size());
    EXPECT_TRUE(sent(elsewhere).empty());
}
