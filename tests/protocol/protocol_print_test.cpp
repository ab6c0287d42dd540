// One-line printing of protocol records for logs: the record form, every value form, and credentials that never
// print.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Network_Message.h"
#include "Kez_Utils.h"
#include "protocol_fixtures.h"

namespace {

// Pins the exact one-line text that the record printers produce: a record is built, printed, and
// the line compared whole or searched for a part. The two helpers make an envelope of a chosen
// type, and that type decides which body follows "content:". The tests go from envelope lines to
// bare bodies, single value forms, the print filter and whole messages that wrap an envelope line
// in braces. The last test works the other way round, planting known credential words and
// searching the lines for them. Each test builds its own records, so their order does not matter.
Kez_Command_Request request_of(Kez_Command_Type type, uint64_t id = 0) {
    Kez_Command_Request r;
    r.id = id;
    r.type = type;
    return r;
}
// Leaves error at its default, which prints as NONE, so a test sets it only when it wants another
// code.
Kez_Command_Response response_of(Kez_Command_Type type, uint64_t request_id = 0) {
    Kez_Command_Response r;
    r.request_id = request_id;
    r.type = type;
    return r;
}

TEST(Protocol_Print, EnvelopeLines) {
    // The token prints as its machine id followed by the two words of its expiry, with the hash
    // left out. LOGOUT has a body with nothing to show, hence "{ }"; a type that has no body
    // prints nothing after "content: ".
    Kez_Command_Request logout = request_of(Kez_Command_Type::LOGOUT, 7);
    logout.auth_token.machine_id = 3;
    EXPECT_EQ(kez_command_request_tprint(logout), "id: 7; type: LOGOUT; auth_token: {3, {0, 0}}; content: { }");

    Kez_Command_Response tag = response_of(Kez_Command_Type::TAG_ADD, 9);
    // An error does not suppress the body: the response still prints its content, here with both
    // members at zero.
    tag.error = Kez_Command_Error::TAG_EXISTING_NAME;
    EXPECT_EQ(kez_command_response_tprint(tag),
              "request_id: 9; type: TAG_ADD; error: TAG_EXISTING_NAME; content: { cl_id_has_tag: 0; cl_id_lost_tag: 0; }");

    Kez_Notification shelved;
    shelved.type = Kez_Notification_Type::CL_SHELVED;
    // Four different numbers make swapped members visible. A notification carries no id, so its
    // line starts with the type.
    shelved.data.cl_shelved = {1, 2, 17, 3};
    EXPECT_EQ(kez_notification_tprint(shelved),
              "type: CL_SHELVED; content: { project_id: 1; branch_id: 2; cl_id: 17; user_id: 3; }");

    // Types without a name print their number; the content stays empty.
    EXPECT_EQ(kez_command_request_tprint(request_of(static_cast<Kez_Command_Type>(14))),
              "id: 0; type: (enum out of range: 14); auth_token: {0, {0, 0}}; content: ");
    // The number keeps its sign: this type prints as -1, not as 255.
    EXPECT_EQ(kez_command_request_tprint(request_of(static_cast<Kez_Command_Type>(-1))),
              "id: 0; type: (enum out of range: -1); auth_token: {0, {0, 0}}; content: ");
    // Zero is the exception among the unnamed types: it prints as a bare 0 without the
    // out-of-range wording, though its content stays empty as well.
    EXPECT_EQ(kez_command_request_tprint(request_of(Kez_Command_Type{})),
              "id: 0; type: 0; auth_token: {0, {0, 0}}; content: ");
    // An unnamed error changes only its own field; the body still follows from the named type.
    Kez_Command_Response unknown_error = response_of(Kez_Command_Type::LOGOUT, 1);
    unknown_error.error = static_cast<Kez_Command_Error>(4);
    EXPECT_EQ(kez_command_response_tprint(unknown_error),
              "request_id: 1; type: LOGOUT; error: (enum out of range: 4); content: { }");
    Kez_Notification unnamed;
    unnamed.type = static_cast<Kez_Notification_Type>(3);
    EXPECT_EQ(kez_notification_tprint(unnamed), "type: (enum out of range: 3); content: ");
}

TEST(Protocol_Print, BodiesAsThePartsShowThem) {
    Kez_Give_Lock_Request give{1, 1, 9, 3, true};
    EXPECT_EQ(kez_struct_tprint(give), "{ project_id: 1; branch_id: 1; asset_id: 9; user_id: 3; give: true; }");

    Kez_Shelve_Reverts_Request reverts{5, {3, 4, 9}};
    EXPECT_EQ(kez_struct_tprint(reverts), "{ shelve_id: 5; asset_ids: [3, 4, 9]; }");
    reverts.asset_ids.clear();
    EXPECT_EQ(kez_struct_tprint(reverts), "{ shelve_id: 5; asset_ids: []; }");

    Kez_Lock_Assets_Response locks;
    locks.locks = {{9, 3, {{4, Kez_Lock_Request_Type::MANUAL}}}};
    EXPECT_EQ(kez_struct_tprint(locks),
              "{ locks: [ { asset_id: 9; owner: 3; requests: [ { user_id: 4; type: MANUAL; } ]; } ]; }");
    // Records in a list follow one another without a separator, so "}" and "{" touch. An empty
    // list of records keeps its inner spaces, "[  ]", while an empty list of plain values is "[]".
    // Log readers that split these lines depend on both forms.
    locks.locks = {{9, 3, {}}, {10, 4, {}}};
    EXPECT_EQ(kez_struct_tprint(locks),
              "{ locks: [ { asset_id: 9; owner: 3; requests: [  ]; }{ asset_id: 10; owner: 4; requests: [  ]; } ]; }");
    locks.locks.clear();
    EXPECT_EQ(kez_struct_tprint(locks), "{ locks: [  ]; }");

    // The 100 payload bytes are part of the record but stay out of the line; transfer_size still
    // tells how many were announced. The download response below leaves out its two bytes in the
    // same way.
    Kez_Upload_Asset_Request upload{5, {{1, 100}}, std::vector<uint8_t>(100, 'x')};
    EXPECT_EQ(kez_struct_tprint(upload),
              "{ shelve_id: 5; upload_transfers: [ { transfer_id: 1; transfer_size: 100; } ]; }");
    Kez_Download_Assets_Response download{{1}, {2}, {'x', 'y'}};
    EXPECT_EQ(kez_struct_tprint(download), "{ transfer_ids: [1]; transfer_sizes: [2]; }");

    // The hash is dropped without a placeholder, so the line runs from machine_id straight to
    // full_cl_id.
    Kez_Login_Request login{7, {1, 2, 3, 4}, {1, 1, 0}, Kez_Login_Hash_Type::PASSWORD};
    EXPECT_EQ(kez_struct_tprint(login),
              "{ machine_id: 7; full_cl_id: { project_id: 1; branch_id: 1; cl_id: 0; }; hash_type: PASSWORD; }");

    // The printer does not use an action's type to pick a variant of its data; the field shows as
    // "(union)" for both actions. The second action sets only its type, which shows the defaults
    // of the rest.
    Kez_Admin_Log_Sync_Response admin;
    admin.server_actions_count = 2;
    admin.actions.resize(2);
    admin.actions[0].time = {5, 1};
    admin.actions[0].user_id = 3;
    admin.actions[0].type = Kez_Admin_Action_Type::TAG_ADD;
    admin.actions[1].type = Kez_Admin_Action_Type::WHITELIST_ADD;
    EXPECT_EQ(kez_struct_tprint(admin),
              "{ server_actions_count: 2; actions: [ { time: {5, 1}; user_id: 3; type: TAG_ADD; data: (union); }"
              "{ time: {0, 0}; user_id: 0; type: WHITELIST_ADD; data: (union); } ]; }");

    // The same "{ }" has two causes: the logout body has no members to show, while the bot token
    // response holds a token that is left out.
    EXPECT_EQ(kez_struct_tprint(Kez_Logout_Request{}), "{ }");
    EXPECT_EQ(kez_struct_tprint(Kez_Bot_Token_Get_Response{12345}), "{ }");

    // The version's full value is computed from its parts: patch 3 starts at bit 32 and the two
    // ones fill the 16-bit groups below, so 3 * 4294967296 + 65536 + 1 = 12884967425.
    Kez_Login_Start_Request start{"ann@example.com", 1, {1, 1, 3, 0}};
    EXPECT_EQ(kez_struct_tprint(start), "{ email: \"ann@example.com\"; machine_id: 1; app_version: { major: 1; minor: 1; "
                                        "patch: 3; rc: 0; full: 12884967425; }; }");

    // Working members print like any other.
    Kez_Maintenance_Request maintenance{{Kez_Purge::Type::LOG}, 60, false, true};
    EXPECT_EQ(kez_struct_tprint(maintenance),
              "{ purge_types: [LOG]; age_in_seconds: 60; backup: false; has_been_processed: true; }");
}

TEST(Protocol_Print, NewBodiesShowTheirDefaults) {
    // Changing a default, a member name or the member order breaks these strings, so they also
    // guard the initial state of the records.
    EXPECT_EQ(kez_struct_tprint(Kez_Server_Config_Request{}),
              "{ is_reading: false; config: { uid: 0; version: { major: 0; minor: 0; patch: 0; rc: 0; full: 0; }; "
              "port: \"\"; check_integrity: ON_VERSION_UPGRADE; log_level: INFO; firewall_enabled: true; "
              "use_ipv6: false; storage_limit_bytes: 0; storage_warning_free_bytes: 0; hooks: [  ]; "
              "hooks_enabled: true; }; }");
    EXPECT_EQ(kez_struct_tprint(Kez_User_Add_Request{}),
              "{ user_data: { id: 0; role: NORMAL; email: \"\"; username: \"\"; permissions: 0; }; }");
    // The second word of override_time starts at the lowest signed 64-bit value, not at zero like
    // the numbers around it.
    EXPECT_EQ(kez_struct_tprint(Kez_Shelve_Sync_Request{}),
              "{ project_id: 0; cl_id: 0; synced_revision: 0; uid: 0; post_shelve_options: { commit: false; "
              "override_user_id: 0; override_time: {0, -9223372036854775808}; unlock: false; revert: false; }; "
              "from_import: false; }");
}

TEST(Protocol_Print, ValueForms) {
    // Arrays of values stop after 100; arrays of records never do.
    Kez_Shelve_Reverts_Request many;
    // The expected text holds 0 to 99 joined by commas; the dots then follow 99 directly, with no
    // comma before them.
    std::string expected = "{ shelve_id: 0; asset_ids: [";
    for (uint32_t i = 0; i < 150; ++i) {
        many.asset_ids.push_back(i);
        if (i < 100) expected += (i ? ", " : "") + std::to_string(i);
    }
    expected += "...]; }";
    EXPECT_EQ(kez_struct_tprint(many), expected);
    Kez_Query_Cls_Response entries;
    entries.entries.resize(150);
    const std::string all = kez_struct_tprint(entries);
    size_t records = 0;
    // Each record opens with "{ cl_id", so counting that text counts the records. Searching on
    // from at + 1 keeps a match from being found twice.
    for (size_t at = all.find("{ cl_id"); at != std::string::npos; at = all.find("{ cl_id", at + 1)) ++records;
    EXPECT_EQ(records, 150u);

    // A line feed, an escape and a delete byte cannot start a log line of their own; a quote stays.
    Kez_Tag_Add_Request tag{1, 2, std::string("a\nb\x1b[2J\x7f\"c"), false};
    EXPECT_EQ(kez_struct_tprint(tag),
              "{ project_id: 1; cl_id: 2; tag_name: \"a\\nb\\x1b[2J\\x7f\"c\"; allow_move: false; }");

    // Bit sets: named bits in order, the rest in hex.
    Kez_Admin_Log_Sync_Request sync;
    // Sets the mask on the shared request, prints it and cuts out the value: 12 is the length of
    // "print_mask: ", and the value ends at the next semicolon.
    auto mask_of = [&](int64_t bits) {
        sync.print_mask = static_cast<Kez_Client_Print_Mask>(bits);
        const std::string line = kez_struct_tprint(sync);
        const size_t begin = line.find("print_mask: ") + 12;
        return line.substr(begin, line.find(';', begin) - begin);
    };
    EXPECT_EQ(mask_of(1 | 8), "USERS | TAGS");
    EXPECT_EQ(mask_of(0), "0");
    // Bit 1 is USERS and no name covers 0x30, so the remainder follows the name with a 0x prefix.
    // When no named bit is set, as in the next check, the same remainder prints as plain "30".
    EXPECT_EQ(mask_of(1 | 0x30), "USERS | 0x30");
    EXPECT_EQ(mask_of(0x30), "30");

    // Pointers in lower-case hex, or null.
    Kez_Firewall_Get_Request firewall;
    EXPECT_NE(kez_struct_tprint(firewall).find("firewall_copy: null;"), std::string::npos);
    firewall.firewall_copy = std::make_unique<Kez_Firewall>();
    // The address differs from run to run, so the expected text is made from the live pointer. It
    // has no 0x prefix.
    char address[32];
    std::snprintf(address, sizeof address, "firewall_copy: %" PRIxPTR ";",
                  reinterpret_cast<uintptr_t>(firewall.firewall_copy.get()));
    EXPECT_NE(kez_struct_tprint(firewall).find(address), std::string::npos) << kez_struct_tprint(firewall);

    // A bool byte other than 0 or 1 (never from the decoder, which reads it as true).
    Kez_Notification heartbeat;
    heartbeat.type = Kez_Notification_Type::HEARTBEAT;
    // Assigning 2 to a bool would turn it into true, so the raw byte is copied in. The printer has
    // to look at the byte itself to report it as invalid(2).
    const uint8_t two = 2;
    std::memcpy(&heartbeat.data.heartbeat, &two, 1);
    EXPECT_EQ(kez_notification_tprint(heartbeat), "type: HEARTBEAT; content: { is_debugging: invalid(2); }");

    // Floats with at most six decimals; an unnamed enumeration deep in a body.
    Kez_Project_Sync_Response sync_response;
    sync_response.cls.resize(1);
    sync_response.cls[0].last_access_time = 1.5;
    sync_response.cls[0].state = static_cast<Kez_Changelist_State>(9);
    // This record has many more members, so the test searches for two of them instead of pinning
    // the whole line. 1.5 prints without trailing zeros.
    const std::string line = kez_struct_tprint(sync_response);
    EXPECT_NE(line.find("last_access_time: 1.5;"), std::string::npos) << line;
    EXPECT_NE(line.find("state: (enum out of range: 9);"), std::string::npos) << line;
}

// Exists for the filter test alone; three different values show which members reached the line.
struct Noted_Record {
    uint32_t shown = 1;
    uint32_t hidden = 2;
    uint32_t near_miss = 3;
};
// hidden carries the exact note that the log printer filters on, while near_miss carries a longer
// one that begins with it. A prefix or substring match would wrongly drop near_miss.
DV_RECORD(Noted_Record, DV_MEMBER(shown, "dv"), DV_MEMBER(hidden, "dv", "NoPrint"),
          DV_MEMBER(near_miss, "dv", "NoPrinter"));

TEST(Protocol_Print, TheFilterNoteMustMatchWhole) {
    const Noted_Record r;
    EXPECT_EQ(kez_struct_tprint(&r, dv::type_info<Noted_Record>()), "{ shown: 1; near_miss: 3; }");
    String_Builder sb;
    // The general printer takes its filter as the last argument. With the one passed here hidden
    // appears too, so leaving it out is the filter's work and not a property of the record.
    struct_tprint(&r, dv::type_info<Noted_Record>(), sb, "");
    EXPECT_EQ(sb.view(), "{ shown: 1; hidden: 2; near_miss: 3; }");
}

TEST(Protocol_Print, WholeMessages) {
    // The message is reused from step to step without being cleared, so each line also shows that
    // type alone chooses which part prints.
    Kez_Network_Message message;
    EXPECT_EQ(kez_network_message_tprint(message), "{type: INVALID}");
    message.type = Kez_Network_Message_Type::REQUEST;
    message.request = request_of(Kez_Command_Type::LOGOUT, 7);
    EXPECT_EQ(kez_network_message_tprint(message),
              "{type: REQUEST; request: id: 7; type: LOGOUT; auth_token: {0, {0, 0}}; content: { }}");
    message.type = Kez_Network_Message_Type::RESPONSE;
    message.response = response_of(Kez_Command_Type::COMMIT, 8);
    EXPECT_EQ(kez_network_message_tprint(message),
              "{type: RESPONSE; response: request_id: 8; type: COMMIT; error: NONE; content: { cl_id: 0; }}");
    message.type = Kez_Network_Message_Type::NOTIFICATION;
    message.notification.type = Kez_Notification_Type::ADMIN_LOG_CHANGED;
    EXPECT_EQ(kez_network_message_tprint(message),
              "{type: NOTIFICATION; notification: type: ADMIN_LOG_CHANGED; content: { user_id: 0; }}");
    // An unnamed message type gives no text at all, not even braces, unlike INVALID above and
    // unlike an unnamed type inside an envelope.
    message.type = static_cast<Kez_Network_Message_Type>(4);
    EXPECT_EQ(kez_network_message_tprint(message), "");
}

// Credentials set to distinctive words: none of them, in decimal or hex, reaches any printed line.
TEST(Protocol_Print, CredentialsNeverPrint) {
    const Kez_Auth_Hash secret{0x1111222233334444, 0x5555666677778888, 0x99990000AAAABBBB, 0xCCCCDDDDEEEEFFFF};
    const uint64_t bot_token = 0x0123456789ABCDEF;
    std::vector<std::string> words;
    // Five credential words give five texts each. Leading zeros are not printed here, so
    // 0x0123456789ABCDEF becomes "123456789abcdef", which is still found inside a zero-padded
    // form.
    for (uint64_t w : {secret.a, secret.b, secret.c, secret.d, bot_token}) {
        char text[3][32];
        std::snprintf(text[0], sizeof text[0], "%" PRIu64, w);
        std::snprintf(text[1], sizeof text[1], "%" PRIx64, w);
        std::snprintf(text[2], sizeof text[2], "%" PRIX64, w);
        for (const char *t : text) words.emplace_back(t);
        // Half words too, in case a word were printed in parts.
        std::snprintf(text[0], sizeof text[0], "%" PRIu32, static_cast<uint32_t>(w));
        // The low half is searched for in decimal and the high half in hex: for 0x1111222233334444
        // these are 858997828 and 11112222.
        std::snprintf(text[1], sizeof text[1], "%" PRIx32, static_cast<uint32_t>(w >> 32));
        words.emplace_back(text[0]);
        words.emplace_back(text[1]);
    }

    Kez_Network_Message login;
    login.type = Kez_Network_Message_Type::REQUEST;
    login.request = request_of(Kez_Command_Type::LOGIN, 1);
    // The secret goes into both the token and the login body, because the two are printed by
    // different parts of the line.
    login.request.auth_token = {7, secret, {1, 2}};
    login.request.data.login = {7, secret, {1, 2, 3}, Kez_Login_Hash_Type::BOT_TOKEN};
    Kez_Network_Message answer;
    answer.type = Kez_Network_Message_Type::RESPONSE;
    answer.response = response_of(Kez_Command_Type::LOGIN, 1);
    answer.response.data.login = {secret, {3, 4}};
    Kez_Command_Response bot = response_of(Kez_Command_Type::BOT_TOKEN_GET, 2);
    bot.data.bot_token_get.bot_token = bot_token;

    const std::vector<std::string> lines = {
        kez_network_message_tprint(login),
        kez_network_message_tprint(answer),
        kez_command_response_tprint(bot),
        kez_struct_tprint(login.request.data.login),
        kez_struct_tprint(answer.response.data.login),
        kez_struct_tprint(bot.data.bot_token_get),
    };
    // An empty filter leaves out nothing but the credentials.
    String_Builder unfiltered;
    struct_tprint(&login.request.data.login, dv::type_info<Kez_Login_Request>(), unfiltered, "");
    struct_tprint(&bot.data.bot_token_get, dv::type_info<Kez_Bot_Token_Get_Response>(), unfiltered, "");
    for (const std::string &line : lines)
        for (const std::string &word : words) EXPECT_EQ(line.find(word), std::string::npos) << word << " in " << line;
    for (const std::string &word : words) EXPECT_EQ(unfiltered.view().find(word), std::string::npos) << word;
    // A line that came out blank would pass the searches above, so two lines are also compared
    // whole to show that the records did print.
    EXPECT_EQ(lines[2], "request_id: 2; type: BOT_TOKEN_GET; error: NONE; content: { }");
    EXPECT_EQ(lines[4], "{ time_expires: {3, 4}; }");
}

} // namespace
