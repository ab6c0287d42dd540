// The protocol records on the wire: golden sizes and bytes, a round trip of every record type, resets, the error
// names and the validation of what a peer sent.
#include <cstring>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "protocol_fixtures.h"
#include "test_support.h"

namespace {

// Fixes the binary form of the protocol records: how many bytes each part takes, where values sit,
// and what decoding, resetting and validating do to them. Size tests encode hand-built envelopes
// and look at chosen offsets, counted from the two header lengths here. Round-trip and reset tests
// run over the shared fixture table, so a type added to the protocol needs a fixture as well. The
// validation tests show that decoding and checking are separate steps: an unnamed enumeration
// value survives the first and fails the second.
constexpr size_t REQUEST_HEADER = 65;   // id 8, type 1, token 56
constexpr size_t RESPONSE_HEADER = 11;  // request_id 8, type 1, error 2

// The bytes include the envelope's header, so a LOGOUT request gives 65 of them and not zero.
// Offsets into a body must therefore start at the matching header constant.
template <class T>
std::vector<uint8_t> encoded(const T &record) {
    return protocol_body(record);
}

// Reads from offset 0 into a default record. A caller that wants to know how much was consumed
// passes end, which receives the offset where reading stopped; bytes left over are not reported in
// any other way.
template <class T>
T decoded(const std::vector<uint8_t> &bytes, int64_t *end = nullptr) {
    T value;
    int64_t offset = 0;
    read_binary(std::span<const uint8_t>(bytes), offset, value);
    if (end) *end = offset;
    return value;
}

// Copies instead of casting the pointer because the offsets are often unaligned, such as the token
// at 9. Nothing checks the range, so callers first assert a size that covers at + 8.
uint64_t u64_at(const std::vector<uint8_t> &bytes, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}
uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The encoded size of one element of the list that `resize` sizes in a body of `type`.
template <class Envelope, class Resize>
size_t element_size(Kez_Command_Type type, Resize resize) {
    // Both records are of the same type and differ only in the length of one list, so the header,
    // the list's count and the other members cancel out. Two elements remain, hence the division
    // by two: if three entries take 16 bytes more than one, an element takes 8. The elements are
    // left at their defaults, so lists inside them add only their own empty form.
    Envelope one, three;
    one.type = three.type = type;
    resize(one, 1);
    resize(three, 3);
    return (encoded(three).size() - encoded(one).size()) / 2;
}

// Whether a printed line shows only empty strings ("") and empty lists ([] and "[  ]").
bool owns_nothing(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        // The increment steps onto the closing quote, so that it is not taken for the start of
        // another string. For port: "" the pair is passed over; for port: "80" the 8 fails the
        // check. Testing the length first keeps a quote at the very end from reading past the
        // line.
        if (line[i] == '"' && (i + 1 >= line.size() || line[++i] != '"')) return false;
        // Tests the text from the bracket on, so "[LOG]" and "[ { ..." both fail while the two
        // empty forms pass.
        if (line[i] == '[' && !line.substr(i).starts_with("[]") && !line.substr(i).starts_with("[  ]")) return false;
    }
    return true;
}

Kez_Command_Request request_of(Kez_Command_Type type) {
    Kez_Command_Request r;
    r.type = type;
    return r;
}
Kez_Command_Response response_of(Kez_Command_Type type) {
    Kez_Command_Response r;
    r.type = type;
    return r;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Protocol_Sizes, EnvelopesCarryTheirHeadersByteForByte) {
    // Offsets in the request: id at 0, type at 8, then the token with its machine id at 9, the
    // hash from 17 to 48 and the expiry from 49 to 64. Every byte of the id differs, so a wrong
    // byte order or a shifted field shows at once.
    Kez_Command_Request logout = request_of(Kez_Command_Type::LOGOUT);
    logout.id = 0x0102030405060708;
    logout.auth_token = {0xAA, {1, 2, 3, 4}, {5, 6}};
    const std::vector<uint8_t> request = encoded(logout);
    ASSERT_EQ(request.size(), 65u);
    EXPECT_EQ(u64_at(request, 0), 0x0102030405060708u);
    EXPECT_EQ(request[8], 3);
    EXPECT_EQ(u64_at(request, 9), 0xAAu);
    EXPECT_EQ(u64_at(request, 9 + 8 + 24), 4u);  // hash word d
    EXPECT_EQ(u64_at(request, 9 + 40), 5u);       // expiry, low word
    EXPECT_EQ(u64_at(request, 9 + 48), 6u);       // expiry, high word

    Kez_Command_Response commit = response_of(Kez_Command_Type::COMMIT);
    commit.request_id = 9;
    commit.error = Kez_Command_Error::COMMIT_LOCKED_BY_ANOTHER;
    commit.data.commit.cl_id = 42;
    const std::vector<uint8_t> response = encoded(commit);
    ASSERT_EQ(response.size(), 15u);
    EXPECT_EQ(response[8], 100);
    // The error travels as two bytes, low byte first: 0xB6 is 182 and 0x04 is 4, and 182 + 4 * 256
    // = 1206. The body then starts at byte 11.
    EXPECT_EQ(response[9] | response[10] << 8, 1206);
    EXPECT_EQ(u32_at(response, 11), 42u);

    Kez_Notification heartbeat;
    heartbeat.type = Kez_Notification_Type::HEARTBEAT;
    heartbeat.data.heartbeat.is_debugging = true;
    // A notification has no id and no error, only one type byte before its body. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(encoded(heartbeat), (std::vector<uint8_t>{0x80, 1}));
}

TEST(Protocol_Sizes, BodiesThatStoreNothingAndTypesWithoutABodyEndAtTheHeader) {
    // These responses have a type with a name but nothing to send, so the peer sees only the id,
    // the type and the error.
    for (Kez_Command_Type type :
         {Kez_Command_Type::LOGOUT, Kez_Command_Type::SHUTDOWN, Kez_Command_Type::FIREWALL_EDIT,
          Kez_Command_Type::USER_EDIT, Kez_Command_Type::PROJECT_EDIT, Kez_Command_Type::BRANCH_EDIT,
          Kez_Command_Type::BUILD_FLAG_CHANGE, Kez_Command_Type::GET_BEGIN, Kez_Command_Type::SHELVE_REVERTS,
          Kez_Command_Type::SHELVE_ABORT})
        EXPECT_EQ(encoded(response_of(type)).size(), RESPONSE_HEADER) << static_cast<int>(type);
    // Only the request is empty here; the download response carries transfers.
    EXPECT_EQ(encoded(request_of(Kez_Command_Type::DOWNLOAD_ASSETS)).size(), REQUEST_HEADER);

    // A type without a body: nothing after the token, and nothing read for it.
    Kez_Command_Request gap = request_of(static_cast<Kez_Command_Type>(50));
    // Sets a member of a body that type 50 does not select. It must not be written, since the type
    // alone decides what follows the token.
    gap.data.sync_committed_cl.project_id = 7;
    const std::vector<uint8_t> bytes = encoded(gap);
    EXPECT_EQ(bytes.size(), REQUEST_HEADER);
    std::vector<uint8_t> longer = bytes;
    // One stray byte after the token shows where decoding stops: the end must stay at 65, neither
    // taking the byte as a body nor skipping it.
    longer.push_back(0xEE);
    int64_t end = 0;
    const Kez_Command_Request back = decoded<Kez_Command_Request>(longer, &end);
    EXPECT_EQ(end, static_cast<int64_t>(REQUEST_HEADER));
    EXPECT_EQ(static_cast<int>(back.type), 50);
}

TEST(Protocol_Sizes, ImageBodiesKeepTheirOffsetsAndZeroTheirPadding) {
    Kez_Command_Request login = request_of(Kez_Command_Type::LOGIN);
    // Garbage in the padding must not reach the wire.
    std::memset(static_cast<void *>(&login.data.login), 0xAB, sizeof login.data.login);
    // The members are set after the fill, so what is left of the 0xAB pattern lies in the gaps
    // between and after them. The layout is machine_id at 0, the hash at 8, full_cl_id at 40 and
    // hash_type at 52, with three bytes of padding up to 56.
    login.data.login.machine_id = 7;
    login.data.login.hash = {1, 2, 3, 4};
    login.data.login.full_cl_id = {1, 2, 3};
    login.data.login.hash_type = Kez_Login_Hash_Type::PASSWORD;
    const std::vector<uint8_t> request = encoded(login);
    ASSERT_EQ(request.size(), REQUEST_HEADER + 56);
    EXPECT_EQ(u64_at(request, REQUEST_HEADER), 7u);
    EXPECT_EQ(u32_at(request, REQUEST_HEADER + 40), 1u);
    EXPECT_EQ(request[REQUEST_HEADER + 52], 1);
    for (size_t i = 53; i < 56; ++i) EXPECT_EQ(request[REQUEST_HEADER + i], 0) << i;

    Kez_Command_Response stable = response_of(Kez_Command_Type::STABLE_STATE_CHANGE);
    // The state byte sits at 16, after the 16 bytes of the first member, yet the body takes 24:
    // the padding at the end travels too, to keep the size of the record in memory.
    stable.data.stable_state_change = {{1, 2}, Kez_Stable_State::STABLE};
    const std::vector<uint8_t> stable_bytes = encoded(stable);
    ASSERT_EQ(stable_bytes.size(), RESPONSE_HEADER + 24);
    EXPECT_EQ(stable_bytes[RESPONSE_HEADER + 16], 2);

    Kez_Command_Response ask = response_of(Kez_Command_Type::ASK_LOCK);
    // The one-byte result is followed by three bytes of padding, so the 32-bit member starts at 4
    // and the body takes 8 bytes.
    ask.data.ask_lock = {Kez_Ask_Lock_Result::OWNERSHIP_GRANTED, 0x01020304};
    const std::vector<uint8_t> ask_bytes = encoded(ask);
    ASSERT_EQ(ask_bytes.size(), RESPONSE_HEADER + 8);
    EXPECT_EQ(ask_bytes[RESPONSE_HEADER], 2);
    EXPECT_EQ(u32_at(ask_bytes, RESPONSE_HEADER + 4), 0x01020304u);
}

TEST(Protocol_Sizes, LoginStartResponseIsWrittenMemberByMember) {
    Kez_Command_Response r = response_of(Kez_Command_Type::LOGIN_START);
    // Written this way the members stand without gaps: 4 bytes at 0, 8 at 4, a version at 12, 4
    // bytes at 20, two 8-byte members at 24 and 32, and the login type at 40, which makes 41. A
    // copied memory image would instead align the 64-bit value that follows the first member.
    r.data.login_start = {4, 0x5E5, {1, 1, 3, 0}, 6, {1, 1, 0, 1}, {}, Kez_Login_Type::BOT_TOKEN};
    const std::vector<uint8_t> bytes = encoded(r);
    ASSERT_EQ(bytes.size(), RESPONSE_HEADER + 41);
    EXPECT_EQ(u32_at(bytes, RESPONSE_HEADER), 4u);
    EXPECT_EQ(u64_at(bytes, RESPONSE_HEADER + 4), 0x5E5u);
    // A version's eight bytes read as one number equal its full value, so the packed form and the
    // wire form agree.
    EXPECT_EQ(u64_at(bytes, RESPONSE_HEADER + 12), (App_Version{1, 1, 3, 0}.full()));
    EXPECT_EQ(u32_at(bytes, RESPONSE_HEADER + 20), 6u);
    EXPECT_EQ(bytes[RESPONSE_HEADER + 40], 3);
}

TEST(Protocol_Sizes, WorkingMembersNeverTravel) {
    Kez_Command_Request sync = request_of(Kez_Command_Type::SHELVE_SYNC);
    // The working members get values other than their defaults, so that one of them slipping into
    // the encoding would have to change the size. They do appear in printed lines, which means a
    // log line can show more than was sent.
    sync.data.shelve_sync.post_shelve_options = {true, 4, {1, 2}, true, true};
    sync.data.shelve_sync.from_import = true;
    EXPECT_EQ(encoded(sync).size(), REQUEST_HEADER + 20);

    Kez_Command_Request admin = request_of(Kez_Command_Type::ADMIN_LOG_SYNC);
    // A string would add its own length to the encoding, so the long name makes a leak into the
    // wire form easy to see. The body stays at eight bytes.
    admin.data.admin_log_sync.project_id_or_name = "a long project name";
    admin.data.admin_log_sync.print_mask = Kez_Client_Print_Mask::USERS;
    admin.data.admin_log_sync.sync_project = true;
    EXPECT_EQ(encoded(admin).size(), REQUEST_HEADER + 8);

    Kez_Command_Request firewall = request_of(Kez_Command_Type::FIREWALL_GET);
    firewall.data.firewall_get.firewall_copy = std::make_unique<Kez_Firewall>();
    // The copied firewall has an entry of its own, so neither the pointer nor what it points to
    // may add to the eight bytes of the body.
    firewall.data.firewall_get.firewall_copy->whitelist = {{"10.0.0.1"}};
    firewall.data.firewall_get.blacklist_index = 3;
    EXPECT_EQ(encoded(firewall).size(), REQUEST_HEADER + 8);

    Kez_Command_Request commit = request_of(Kez_Command_Type::COMMIT);
    commit.data.commit.unlock_assets = true;
    EXPECT_EQ(encoded(commit).size(), REQUEST_HEADER + 36);
}

TEST(Protocol_Sizes, ListsCountTheirElements) {
    Kez_Command_Request renames = request_of(Kez_Command_Type::SHELVE_RENAMES);
    // The single path has one character, so that character is part of the 33 bytes; a longer path
    // would change the number.
    renames.data.shelve_renames.new_asset_paths = {"a"};
    // The envelope type must be named in the element_size calls below, since it cannot be deduced
    // from the arguments.
    EXPECT_EQ(encoded(renames).size(), REQUEST_HEADER + 33);

    // Element sizes, measured between a list of one and a list of three.
    EXPECT_EQ(element_size<Kez_Command_Response>(Kez_Command_Type::CHECK_INTEGRITY,
                                                 [](auto &r, size_t n) { r.data.check_integrity.cls_checked.resize(n); }),
              12u);
    EXPECT_EQ(element_size<Kez_Command_Request>(Kez_Command_Type::QUERY_CLS,
                                                [](auto &r, size_t n) { r.data.query_cls.cls.resize(n); }),
              24u);
    EXPECT_EQ(element_size<Kez_Command_Response>(Kez_Command_Type::QUERY_CLS,
                                                 [](auto &r, size_t n) { r.data.query_cls.entries.resize(n); }),
              8u);
    EXPECT_EQ(element_size<Kez_Command_Response>(Kez_Command_Type::SHELVE,
                                                 [](auto &r, size_t n) { r.data.shelve.required_transfers.resize(n); }),
              16u);

    // A list of merges: 8 + 8n.
    Kez_Command_Request shelve = request_of(Kez_Command_Type::SHELVE);
    // One change with no merges is the baseline. Its merge list already wrote a count of zero, so
    // filling the list adds only the elements.
    shelve.data.shelve.changes.resize(1);
    const size_t without = encoded(shelve).size();
    // The third merge has a value-initialized type and still takes its full eight bytes: 3 * 8 =
    // 24 more than before.
    shelve.data.shelve.changes[0].merges = {{1, Kez_Merge_Type::FULL}, {2, Kez_Merge_Type::CHERRY_PICK}, {3, {}}};
    const std::vector<uint8_t> with = encoded(shelve);
    EXPECT_EQ(with.size(), without + 3 * 8);
    // The count sits in the last eight bytes of the baseline. This holds only while the merges are
    // the last thing written in the body, so a member added behind them would break the check.
    EXPECT_EQ(u64_at(with, without - 8), 3u);  // the merge count, last before the merges
}

TEST(Protocol_Sizes, HubRecords) {
    auto size_of = [](const auto &record) {
        std::vector<uint8_t> bytes;
        write_binary(bytes, record);
        return bytes.size();
    };
    Kez_IPC_Request stats;
    // A request without a body takes nine bytes, and the storage limit below adds eight, giving
    // 17. The limit is set to a negative number, which must take the same room.
    stats.type = Kez_IPC_Request_Type::STATS;
    EXPECT_EQ(size_of(stats), 9u);
    Kez_IPC_Request limit;
    limit.type = Kez_IPC_Request_Type::SET_STORAGE_LIMIT;
    limit.data.set_storage_limit.storage_limit_bytes = -5;
    EXPECT_EQ(size_of(limit), 17u);
    Kez_IPC_Response answer;
    answer.type = Kez_IPC_Request_Type::STATS;
    EXPECT_EQ(size_of(answer), 115u);
    // The same answer is encoded again with only its type changed. It falls from 115 bytes to 11,
    // so the 104 bytes of statistics depend on the type and not on what the record holds.
    answer.type = Kez_IPC_Request_Type::RESTART;
    EXPECT_EQ(size_of(answer), 11u);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Protocol_Round_Trip, TheTableHoldsEveryType) {
    // Building a set makes the final count one of distinct names. The loops find a missing
    // fixture, and the count finds a name that matches no entry: 88 for the commands, 10 for the
    // notifications and 8 for the hub, 106 together.
    std::set<std::string> names;
    for (const Protocol_Fixture &f : protocol_fixtures()) names.insert(f.name);
    for (const auto &e : dv::enum_entries<Kez_Command_Type>()) {
        EXPECT_TRUE(names.count("request " + std::string(e.name))) << e.name;
        EXPECT_TRUE(names.count("response " + std::string(e.name))) << e.name;
    }
    for (const auto &e : dv::enum_entries<Kez_Notification_Type>())
        EXPECT_TRUE(names.count("notification " + std::string(e.name))) << e.name;
    for (const auto &e : dv::enum_entries<Kez_IPC_Request_Type>()) {
        EXPECT_TRUE(names.count("hub request " + std::string(e.name))) << e.name;
        EXPECT_TRUE(names.count("hub response " + std::string(e.name))) << e.name;
    }
    // Adding a command, a notification or a hub type means changing this sum as well as adding the
    // fixture.
    EXPECT_EQ(names.size(), 44u * 2 + 10 + 4 * 2);
}

// Encode, measure, decode, compare (bytes, and the printed line of everything that travels), and the bounded writer
// needs exactly the measured room.
TEST(Protocol_Round_Trip, EveryRecordComesBackWhole) {
    for (const Protocol_Fixture &f : protocol_fixtures()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> bytes = protocol_encode(f.record);
        // The measured size must match the written size exactly, as a caller may use it to choose
        // the room for the bounded writer.
        EXPECT_EQ(protocol_bytes_needed(f.record), static_cast<int64_t>(bytes.size()));

        int64_t offset = 0;
        bool ok = false;
        // The fixture's record is passed only to tell the decoder which type to read; the values
        // come from the bytes.
        const Protocol_Record back = protocol_decode(f.record, bytes, offset, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(offset, static_cast<int64_t>(bytes.size()));
        // Comparing bytes covers the credentials, which the printed lines leave out. The lines in
        // turn name the member that differs, which a byte comparison does not.
        EXPECT_EQ(protocol_encode(back), bytes);
        EXPECT_EQ(protocol_tprint(back), protocol_tprint(f.record));
        EXPECT_TRUE(protocol_is_valid(f.record));
        EXPECT_TRUE(protocol_is_valid(back));

        std::vector<uint8_t> buffer(bytes.size());
        std::visit(
            [&](const auto &r) {
                int64_t at = 0;
                EXPECT_TRUE(write_binary(std::span<uint8_t>(buffer), at, r));
                EXPECT_EQ(at, static_cast<int64_t>(bytes.size()));
                // The writer starts at the offset it is given, so it is set back to zero before
                // the second attempt. One byte too few must make the write fail and not produce a
                // shortened record.
                at = 0;
                EXPECT_FALSE(write_binary(std::span<uint8_t>(buffer.data(), bytes.size() - 1), at, r));
            },
            f.record);
        // Checked after the failed attempt too, so that attempt may not have left different bytes
        // in the buffer.
        EXPECT_EQ(buffer, bytes);

        // A body cut anywhere is never read past its end.
        for (size_t cut = 1; cut < bytes.size(); cut += 1 + bytes.size() / 8) {
            int64_t stop = 0;
            protocol_decode(f.record, std::span<const uint8_t>(bytes.data(), cut), stop);
            EXPECT_LE(stop, static_cast<int64_t>(cut));
        }
    }
}

// The whole protocol read through once: the tool prints every fixture on a line of its own, with its size.
TEST(Protocol_Round_Trip, ThePrintToolShowsEveryRecordOnOneLine) {
    // Runs the built tool as a separate program, so it must exist in the tools directory before
    // this test starts.
    const Run_Result run = run_program(KEZ_TOOLS_DIR "/protocol_records_print", {});
    ASSERT_EQ(run.exit_status, 0) << run.errors;
    const std::vector<Protocol_Fixture> fixtures = protocol_fixtures();
    size_t at = 0;
    for (const Protocol_Fixture &f : fixtures) {
        const size_t end = run.output.find('\n', at);
        // Must stop the test: without a line end the cut below would use npos and the position
        // would go wrong for the fixtures that follow.
        ASSERT_NE(end, std::string::npos) << f.name;
        const std::string expected = f.name + " (" + std::to_string(protocol_encode(f.record).size()) +
                                     " bytes): " + protocol_tprint(f.record);
        EXPECT_EQ(run.output.substr(at, end - at), expected);
        at = end + 1;
    }
    // The position after the last line equals the output's length only if the tool printed nothing
    // more and ended that line with a line feed.
    EXPECT_EQ(at, run.output.size());
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Protocol_Reset, RequestLosesItsTokenAndWhatItOwnsAndKeepsItsScalars) {
    Kez_Command_Request login = request_of(Kez_Command_Type::LOGIN);
    login.id = 7;
    login.auth_token = {3, {1, 2, 3, 4}, {5, 6}};
    login.data.login = {9, {1, 2, 3, 4}, {1, 2, 3}, Kez_Login_Hash_Type::BOT_TOKEN};
    // Resetting is not the same as assigning a fresh record: the envelope's token is cleared and
    // owned strings and lists are released, while id, type and plain body members keep their
    // values.
    kez_command_reset(login);
    EXPECT_EQ(login.auth_token.machine_id, 0u);
    EXPECT_EQ(login.auth_token.hash, Kez_Auth_Hash{});
    EXPECT_EQ(login.auth_token.time_expires, Timestamp128{});
    EXPECT_EQ(login.id, 7u);
    EXPECT_EQ(login.type, Kez_Command_Type::LOGIN);
    EXPECT_EQ(login.data.login.machine_id, 9u);
    // The hash in the login body is a plain member and stays, unlike the one in the envelope's
    // token.
    EXPECT_EQ(login.data.login.hash, (Kez_Auth_Hash{1, 2, 3, 4}));

    // Working members and what the reset of a body releases beyond the travelling lists.
    Kez_Command_Request sync = request_of(Kez_Command_Type::SYNC_COMMITTED_CL);
    sync.data.sync_committed_cl.comment = "comment";
    sync.data.sync_committed_cl.build_flags = {{"data", 1, Kez_Build_Flag_State::OK}};
    sync.data.sync_committed_cl.cl_id = 4;
    kez_command_reset(sync);
    EXPECT_TRUE(sync.data.sync_committed_cl.comment.empty());
    EXPECT_TRUE(sync.data.sync_committed_cl.build_flags.empty());
    EXPECT_EQ(sync.data.sync_committed_cl.cl_id, 4u);

    Kez_Command_Request firewall = request_of(Kez_Command_Type::FIREWALL_GET);
    firewall.data.firewall_get.firewall_copy = std::make_unique<Kez_Firewall>();
    kez_command_reset(firewall);
    // The request owns its firewall copy, and the reset lets go of it, leaving a null pointer.
    EXPECT_EQ(firewall.data.firewall_get.firewall_copy, nullptr);

    Kez_Command_Request config = request_of(Kez_Command_Type::SERVER_CONFIG);
    // The fixture's configuration has a port, hooks and a uid of 77, which tells what is released
    // from what is kept: the string and the list are emptied and the number remains.
    config.data.server_config.config = protocol_fixture_detail::server_config();
    kez_command_reset(config);
    EXPECT_TRUE(config.data.server_config.config.port.empty());
    EXPECT_TRUE(config.data.server_config.config.hooks.empty());
    EXPECT_EQ(config.data.server_config.config.uid, 77u);
}

TEST(Protocol_Reset, SyncedBuildFlagsStayWhenTheHandlerTookThem) {
    Kez_Command_Response r = response_of(Kez_Command_Type::SYNC_COMMITTED_CL);
    r.data.sync_committed_cl.comment = "comment";
    r.data.sync_committed_cl.build_flags = {{"data", 1, Kez_Build_Flag_State::OK}};
    // The flag covers the build flags alone. The comment is still released, and the list keeps its
    // element with its text intact.
    r.data.sync_committed_cl.skip_build_flags_free = true;
    kez_command_reset(r);
    EXPECT_TRUE(r.data.sync_committed_cl.comment.empty());
    ASSERT_EQ(r.data.sync_committed_cl.build_flags.size(), 1u);
    EXPECT_EQ(r.data.sync_committed_cl.build_flags[0].data, "data");

    // With the flag lowered, the same reset on the same record now releases the list, so whoever
    // raised it decides when the flags go.
    r.data.sync_committed_cl.skip_build_flags_free = false;
    kez_command_reset(r);
    EXPECT_TRUE(r.data.sync_committed_cl.build_flags.empty());
}

// After a reset a record owns nothing (its encoding is that of empty strings and lists), and a second reset changes
// nothing at all.
TEST(Protocol_Reset, EveryRecordEmptiesOnceAndStaysSo) {
    for (Protocol_Fixture &f : protocol_fixtures()) {
        SCOPED_TRACE(f.name);
        protocol_reset(f.record);
        const std::string once = protocol_tprint(f.record);
        // The line and the bytes are taken after the first reset and compared after the second, so
        // a reset that toggles or recounts something would be caught.
        const std::vector<uint8_t> bytes = protocol_encode(f.record);
        protocol_reset(f.record);
        EXPECT_EQ(protocol_tprint(f.record), once);
        EXPECT_EQ(protocol_encode(f.record), bytes);
        EXPECT_TRUE(owns_nothing(once)) << once;
    }
}

TEST(Protocol_Reset, NestedListsInSyncedChangelistsAreReleased) {
    Kez_Command_Response r = response_of(Kez_Command_Type::PROJECT_SYNC);
    protocol_fixture_detail::fill(r);
    // Shows that the fixture did fill the list; otherwise the checks for emptiness below would
    // pass without proving anything.
    ASSERT_FALSE(r.data.project_sync.cls.empty());
    kez_command_reset(r);
    EXPECT_TRUE(r.data.project_sync.cls.empty());
    EXPECT_TRUE(r.data.project_sync.asset_paths.empty());
    EXPECT_EQ(r.data.project_sync.head_cl_id, 39u);

    Kez_Notification locks;
    locks.type = Kez_Notification_Type::LOCK_CHANGES;
    protocol_fixture_detail::fill(locks);
    kez_notification_reset(locks);
    EXPECT_TRUE(locks.data.lock_changes.locks.empty());
    // Only the list goes; the boolean beside it keeps the true that the fixture gave it.
    EXPECT_TRUE(locks.data.lock_changes.clear_locks);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Protocol_Errors, NamesAreTheCodesOwn) {
    // The text is the enumerator's own spelling, letter for letter, so renaming an enumerator
    // changes what the logs say.
    EXPECT_EQ(kez_command_error_to_string(static_cast<Kez_Command_Error>(5)), "INSUFICIENT_PERMISSIONS_MANAGER");
    EXPECT_EQ(kez_command_error_to_string(Kez_Command_Error::NONE), "NONE");
    EXPECT_EQ(kez_command_error_to_string(Kez_Command_Error::INTEGRITY_CHECK_ONGOING), "INTEGRITY_CHECK_ONGOING");
    // An unnamed code gives its bare number here, whereas the record printer wraps the same value
    // as "(enum out of range: 4)".
    EXPECT_EQ(kez_command_error_to_string(static_cast<Kez_Command_Error>(4)), "4");
    // Adding an error or a command changes these counts. The 44 is also part of the fixture count
    // in the round-trip tests.
    EXPECT_EQ(dv::enum_entries<Kez_Command_Error>().size(), 102u);
    EXPECT_EQ(dv::enum_entries<Kez_Command_Type>().size(), 44u);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Protocol_Validation, UnnamedValuesDecodeButAreInvalid) {
    Kez_Command_Request stable = request_of(Kez_Command_Type::STABLE_STATE_CHANGE);
    stable.data.stable_state_change.stable_state = static_cast<Kez_Stable_State>(7);
    // Decoding keeps the value, so that the log can show it.
    const Kez_Command_Request back = decoded<Kez_Command_Request>(encoded(stable));
    EXPECT_EQ(static_cast<int>(back.data.stable_state_change.stable_state), 7);
    // A receiver therefore has to run this check itself after decoding; a decode that went through
    // says nothing about the values.
    EXPECT_FALSE(kez_command_request_is_valid(back));

    Kez_Command_Request lock = request_of(Kez_Command_Type::LOCK_ASSETS);
    lock.data.lock_assets.lock_request_type = static_cast<Kez_Lock_Request_Type>(9);
    EXPECT_FALSE(kez_command_request_is_valid(lock));
    EXPECT_FALSE(kez_command_request_is_valid(request_of(static_cast<Kez_Command_Type>(50))));
    // Zero counts as unnamed here, so a request whose type was never filled in does not pass as
    // some real command.
    EXPECT_FALSE(kez_command_request_is_valid(request_of(Kez_Command_Type{})));
    EXPECT_FALSE(kez_command_request_is_valid(request_of(static_cast<Kez_Command_Type>(-1))));

    // Enumerations deep in the body: in a list, in a nested record, in a union variant.
    Kez_Command_Request maintenance = request_of(Kez_Command_Type::MAINTENANCE);
    // The bad value comes second, after a named one, so the check has to walk the whole list and
    // not stop at its first element.
    maintenance.data.maintenance.purge_types = {Kez_Purge::Type::LOG, static_cast<Kez_Purge::Type>(6)};
    EXPECT_FALSE(kez_command_request_is_valid(maintenance));
    Kez_Command_Request user = request_of(Kez_Command_Type::USER_ADD);
    user.data.user_add.user_data.role = static_cast<Kez_User_Role>(-1);
    EXPECT_FALSE(kez_command_request_is_valid(user));
    Kez_Command_Response admin = response_of(Kez_Command_Type::ADMIN_LOG_SYNC);
    admin.data.admin_log_sync.actions.resize(1);
    admin.data.admin_log_sync.actions[0].type = Kez_Admin_Action_Type::BRANCH_ADD;
    // The action's type selects which variant of its data is checked, so it is set to BRANCH_ADD
    // before the branch state inside that variant gets its unnamed value.
    admin.data.admin_log_sync.actions[0].data.branch_add.branch_data.state = static_cast<Kez_Branch_State>(3);
    EXPECT_FALSE(kez_command_response_is_valid(admin));
    // Only the state changes, and the response becomes valid, which proves that the state was the
    // reason for the failure above.
    admin.data.admin_log_sync.actions[0].data.branch_add.branch_data.state = Kez_Branch_State::DELETED;
    EXPECT_TRUE(kez_command_response_is_valid(admin));
    // An unnamed action type fails by itself, although the data behind it was accepted a moment
    // ago.
    admin.data.admin_log_sync.actions[0].type = static_cast<Kez_Admin_Action_Type>(14);
    EXPECT_FALSE(kez_command_response_is_valid(admin));

    Kez_Command_Response error = response_of(Kez_Command_Type::COMMIT);
    // The error in the header is checked as well as the body; 4 lies in a gap between the named
    // codes.
    error.error = static_cast<Kez_Command_Error>(4);
    EXPECT_FALSE(kez_command_response_is_valid(error));

    // A working member holds no peer data and is not checked.
    Kez_Command_Request sync = request_of(Kez_Command_Type::SYNC_COMMITTED_CL);
    // The same enumeration is checked in STABLE_STATE_CHANGE, where it travels. The difference
    // lies in the member and not in its type.
    sync.data.sync_committed_cl.stable_state = static_cast<Kez_Stable_State>(9);
    EXPECT_TRUE(kez_command_request_is_valid(sync));

    Kez_Notification notification;
    notification.type = static_cast<Kez_Notification_Type>(3);
    EXPECT_FALSE(kez_notification_is_valid(notification));
    // With a named type the body is checked as well, so the notification now fails because of its
    // state and no longer because of its type.
    notification.type = Kez_Notification_Type::COMMITTED_CL_CHANGED;
    notification.data.committed_cl_changed.stable_state = static_cast<Kez_Stable_State>(3);
    EXPECT_FALSE(kez_notification_is_valid(notification));

    Kez_IPC_Request hub;
    hub.type = static_cast<Kez_IPC_Request_Type>(3);
    EXPECT_FALSE(kez_ipc_request_is_valid(hub));
    Kez_IPC_Response hub_answer;
    // A named failure is a valid answer: validity concerns whether the values have names, not
    // whether the request succeeded. The type is left at its default, which passes here.
    hub_answer.error = Kez_IPC_Request_Error::DISK_WRITE_FAIL;
    EXPECT_TRUE(kez_ipc_response_is_valid(hub_answer));
    hub_answer.error = static_cast<Kez_IPC_Request_Error>(2);
    EXPECT_FALSE(kez_ipc_response_is_valid(hub_answer));
}

} // namespace
