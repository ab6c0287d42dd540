// The plug-in channel: the client's end (C++) and the editor's end (libkez_plugin.so) in one process, and the editor's
// end in a C host process; pieces, ids, start order, ownership of the shared-memory objects, and what a peer's
// nonsense must not reach.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "Kez_Plugin.h"
#include "Kez_Plugin_C.h"
#include "log_capture.h"
#include "test_support.h"


namespace {

// ---- the C end's host procedures, recording ----------------------------------------------------------------------

int64_t live_allocations = 0;
// Counts successful host_alloc calls and never goes down, unlike live_allocations. Comparing two
// readings shows whether buffers were reused; host_realloc changes neither counter.
int64_t allocation_calls = 0;
bool fail_allocations = false;
std::vector<std::pair<Kez_Plugin_Log_Level, std::string>> host_log;
std::vector<std::string> host_received;
// Set once kez_plugin_c_init has returned. A test that deinitialises the end itself must reset
// this to null, or TearDown would deinitialise it a second time.
Kez_Plugin *current_c_end = nullptr;
Kez_Plugin_Workspace_Info info_seen_by_callback{};

// A size of zero or less becomes one byte, because malloc(0) may return null and the callbacks use
// null to signal failure.
void *host_alloc(int64_t size) {
    if (fail_allocations) return nullptr;
    ++live_allocations;
    ++allocation_calls;
    return std::malloc(size_t(size > 0 ? size : 1));
}
// Lowers the balance on every call, so a final count of 0 means that host_alloc and host_free
// calls pair up.
void host_free(void *memory) {
    --live_allocations;
    std::free(memory);
}
// A resized block stays one live allocation, so the balance is left alone. fail_allocations is not
// consulted here either.
void *host_realloc(void *memory, int64_t size, int64_t) { return std::realloc(memory, size_t(size)); }
// The string comes as pointer and count, so the text is built from exactly count bytes and needs
// no terminator.
void host_logger(Kez_Plugin_String message, Kez_Plugin_Log_Level level) {
    host_log.emplace_back(level, std::string(message.data, size_t(message.count)));
}
// Rendered to text at once, so nothing the response points to has to outlive the callback.
void host_response(Kez_Plugin_Response *response) { host_received.push_back(kez_plugin_response_tprint(*response)); }
void host_notification(Kez_Plugin_Notification *notification) {
    // Queries the end from inside its own callback: the value read here shows what the end had
    // already stored before it notified the host.
    if (notification->type == Kez_Plugin_Notification_Type::WORKSPACE_INFO)
        info_seen_by_callback = kez_plugin_c_workspace_info(current_c_end);
    host_received.push_back(kez_plugin_notification_tprint(*notification));
}

// Level and whole text must both match; a line that only contains the text does not count.
bool host_logged(Kez_Plugin_Log_Level level, const std::string &line) {
    for (const auto &[l, text] : host_log)
        if (l == level && text == line) return true;
    return false;
}
int host_log_count(const std::string &line) {
    int count = 0;
    for (const auto &entry : host_log) count += entry.second == line;
    return count;
}

// ---- fixture ----------------------------------------------------------------------------------------------------

struct Received {
    // The shared pointers keep requests usable after the delegate returns, so a test can answer
    // them later. Notifications arrive by reference and are kept as text instead.
    std::vector<std::shared_ptr<Kez_Plugin_Request>> requests;
    std::vector<std::string> notifications;
    int connected = 0;
};

class Plugin_Channel_Test : public testing::Test {
protected:
    void SetUp() override {
        // Static, so it keeps counting across the tests of one process, while the pid separates
        // processes running at the same time. The second test in process 4321 gets
        // /tmp/Kez_Plugin_Test_4321_2/, and with it its own pair of channel names.
        static int counter = 0;
        workspace_ = "/tmp/Kez_Plugin_Test_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "/";
        // The host procedures that allocate and log take no context pointer, so their state is
        // global and has to be reset for each test.
        live_allocations = 0;
        allocation_calls = 0;
        fail_allocations = false;
        host_log.clear();
        host_received.clear();
    }
    void TearDown() override {
        // Both ends are closed before the names are unlinked. The flag and the null check cover
        // tests that opened only one end or closed one early.
        if (client_open_) kez_plugin_deinit(client_);
        if (current_c_end) kez_plugin_c_deinit(current_c_end);
        current_c_end = nullptr;
        // true names the channel the editor's end reads, false the one the client's end reads. A
        // name that was never created only makes shm_unlink return an error, which is ignored.
        shm_unlink(kez_plugin_channel_name(workspace_, true).c_str());
        shm_unlink(kez_plugin_channel_name(workspace_, false).c_str());
    }

    // The client's end, its delegates recording into `received_`.
    void open_client() {
        // The lambdas capture nothing and reach the fixture through the data pointer. received_ is
        // a fixture member, so it stays valid until TearDown has closed the client.
        client_.request_callback = {[](std::shared_ptr<Kez_Plugin_Request> request, void *data) {
                                        static_cast<Received *>(data)->requests.push_back(std::move(request));
                                    },
                                    &received_};
        client_.notification_callback = {[](Kez_Plugin_Notification &n, void *data) {
                                             static_cast<Received *>(data)->notifications.push_back(
                                                 kez_plugin_notification_tprint(n));
                                         },
                                         &received_};
        client_.connected_callback = {[](void *data) { ++static_cast<Received *>(data)->connected; }, &received_};
        // The delegates are in place before init, because init can already attach to an editor's
        // channel that exists.
        kez_plugin_init(client_, workspace_);
        client_open_ = true;
    }
    Kez_Plugin *open_c_end(const char *temp_override = nullptr) {
        // When init fails this stores null, so TearDown has nothing to close and host_notification
        // has no end to ask.
        current_c_end = kez_plugin_c_init(workspace_.c_str(), temp_override, host_alloc, host_free, host_realloc,
                                          host_logger, host_response, host_notification);
        return current_c_end;
    }
    // A notification of exactly `bytes` payload bytes (a WORKSPACE_INFO whose branch text fills it).
    Kez_Plugin_Owned_Data info_of_size(int64_t bytes) {
        // The fixed part of a notification takes KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES and the
        // branch text fills the rest, so a request for that constant plus 3 gives a 3-byte branch.
        // bytes must not be below the constant: the negative difference would turn into a huge
        // size_t.
        text_.assign(size_t(bytes - KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES), 'b');
        Kez_Plugin_Notification n = kez_plugin_zeroed<Kez_Plugin_Notification>();
        n.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
        n.workspace_info.project_id = 1;
        n.workspace_info.branch_str = kez_plugin_string(text_);
        return kez_plugin_serialize(n, kez_plugin_heap_allocator());
    }

    std::string workspace_;
    Kez_Plugin client_;
    bool client_open_ = false;
    Received received_;
    std::string text_;
};

// Reads every piece waiting in a raw reader: {id, num_bytes} each.
std::vector<std::pair<uint64_t, int64_t>> drain(Read_Channel &reader) {
    std::vector<std::pair<uint64_t, int64_t>> pieces;
    for (;;) {
        // Each poll yields at most one piece, so the loop runs until the reader reports none. An
        // empty channel gives an empty list.
        Read_Poll poll = reader_poll_for_message(reader);
        if (!poll.has_message) return pieces;
        Kez_Plugin_Msg_Header header;
        std::memcpy(&header, poll.message.user_read_pointer, sizeof header);
        // A piece is a 32-byte header followed by num_bytes of payload, with no padding counted in
        // the length the reader reports.
        EXPECT_EQ(poll.message.user_read_bytes, 32 + header.num_bytes);
        pieces.emplace_back(header.id, header.num_bytes);
        // Hands the piece's space back to the writer, so it comes after the header has been copied
        // out. Without it the channel would stay full and later updates could not send the rest.
        reader_done_with_message(poll.message);
    }
}

TEST_F(Plugin_Channel_Test, MessagesGoInPiecesOfAtMost65231Bytes) {
    Read_Channel editor;  // the editor's channel, read raw
    // The editor's channel must exist before the client starts; that is why the writer is
    // connected below without a single update.
    ASSERT_TRUE(reader_create_channel(kez_plugin_channel_name(workspace_, true), KEZ_PLUGIN_CHANNEL_BYTES, editor));
    open_client();
    ASSERT_TRUE(client_.is_writer_connected);

    kez_plugin_queue(client_, info_of_size(65'231));
    EXPECT_TRUE(kez_plugin_update(client_));
    EXPECT_EQ((std::vector<std::pair<uint64_t, int64_t>>{{1, 65'231}}), drain(editor));
    EXPECT_TRUE(client_.outgoing.empty());

    // Every piece that fits goes in one update.
    kez_plugin_queue(client_, info_of_size(65'232));
    kez_plugin_update(client_);
    // One byte over the limit: 65,232 = 65,231 + 1. Both pieces carry the message's id, 2, which
    // is how the receiver joins them.
    EXPECT_EQ((std::vector<std::pair<uint64_t, int64_t>>{{2, 65'231}, {2, 1}}), drain(editor));

    // Two large messages interleave, one piece of each per pass, the first one's id smaller.
    kez_plugin_queue(client_, info_of_size(100'000));
    kez_plugin_queue(client_, info_of_size(100'000));
    kez_plugin_update(client_);
    // Each message splits as 100,000 - 65,231 = 34,769. The order 3, 4, 3, 4 shows that a long
    // message does not hold back the one queued after it.
    EXPECT_EQ((std::vector<std::pair<uint64_t, int64_t>>{{3, 65'231}, {4, 65'231}, {3, 34'769}, {4, 34'769}}),
              drain(editor));
    EXPECT_TRUE(client_.outgoing.empty());
    EXPECT_FALSE(kez_plugin_update(client_));  // nothing left to do

    // What does not fit waits for the reader: the channel's 262,144 bytes hold three or four full pieces, by where
    // its cursors stand.
    kez_plugin_queue(client_, info_of_size(5 * 65'231));
    // With its header a full piece takes 65,263 bytes. Four need 261,052 and can fit in 262,144;
    // five would need 326,315 and cannot, so at least one piece has to stay queued.
    kez_plugin_update(client_);
    // Draining also frees the space that lets the next update send the remaining 5 - first pieces.
    const size_t first = drain(editor).size();
    EXPECT_GE(first, 3u);
    EXPECT_LE(first, 4u);
    EXPECT_EQ(1u, client_.outgoing.size());
    kez_plugin_update(client_);
    EXPECT_EQ(5u - first, drain(editor).size());
    EXPECT_TRUE(client_.outgoing.empty());
    reader_release_channel(editor);
}

TEST_F(Plugin_Channel_Test, OneUpdateReadsEveryPieceWaiting) {
    // The editor's end comes first so that the client attaches at init and can empty its queue in
    // the one update below.
    Kez_Plugin *end = open_c_end();
    ASSERT_NE(nullptr, end);
    open_client();
    // Three pieces of one message and a whole second message wait in the editor's channel.
    kez_plugin_queue(client_, info_of_size(2 * 65'231 + 10));
    kez_plugin_queue(client_, info_of_size(KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES + 3));
    kez_plugin_update(client_);
    ASSERT_TRUE(client_.outgoing.empty());
    EXPECT_TRUE(kez_plugin_update(*end));
    ASSERT_EQ(2u, host_received.size());
    EXPECT_TRUE(end->incoming.empty());
    // The 3-byte branch belongs to the second message, so the info that remains stored is that of
    // the message queued last, even though its only piece is sent before the larger message's
    // later pieces.
    EXPECT_EQ(3, kez_plugin_c_workspace_info(end).branch_str.count);
    EXPECT_FALSE(kez_plugin_update(*end));  // nothing left to read
}

TEST_F(Plugin_Channel_Test, RequestAndMessageIdsShareOneCounter) {
    Read_Channel client_channel;
    // The test stands in for the client with a raw reader. Creating its channel first lets the
    // editor's end connect at init.
    ASSERT_TRUE(reader_create_channel(kez_plugin_channel_name(workspace_, false), KEZ_PLUGIN_CHANNEL_BYTES,
                                      client_channel));
    Kez_Plugin *end = open_c_end();
    ASSERT_NE(nullptr, end);
    EXPECT_TRUE(kez_plugin_c_is_connected(end));
    EXPECT_EQ(1u, kez_plugin_c_request_ping(end));
    EXPECT_EQ(2u, kez_plugin_c_request_ping(end));
    kez_plugin_c_update(end);
    // The two requests took ids 1 and 2 when they were made; their messages draw 3 and 4 only when
    // the update sends them. The pattern goes on below: request 5, message 6, request 7, message
    // 8.
    EXPECT_EQ((std::vector<std::pair<uint64_t, int64_t>>{{3, 56}, {4, 56}}), drain(client_channel));
    EXPECT_EQ(5u, kez_plugin_c_request_ws_cl_list(end));
    kez_plugin_c_update(end);
    // A file get without an override carries an empty temp path: 56 + 12 bytes.
    Kez_PLugin_File_Get get = {3, 1, 9};
    EXPECT_EQ(7u, kez_plugin_c_request_file_get(end, {1, &get}));
    kez_plugin_c_update(end);
    EXPECT_EQ((std::vector<std::pair<uint64_t, int64_t>>{{6, 56}, {8, 68}}), drain(client_channel));
    // Closed here and not in TearDown, so that the allocation balance can be checked after the end
    // has released what it held.
    kez_plugin_c_deinit(end);
    current_c_end = nullptr;
    EXPECT_EQ(0, live_allocations);
    reader_release_channel(client_channel);
}

TEST_F(Plugin_Channel_Test, ClientStartedFirstAttachesWhenTheEditorSpeaks) {
    Log_Capture log;
    open_client();
    // No editor's channel exists yet, so init leaves the writer unconnected, and the update that
    // follows reports no work.
    EXPECT_FALSE(client_.is_writer_connected);
    EXPECT_FALSE(kez_plugin_update(client_));
    Kez_Plugin *end = open_c_end();
    EXPECT_TRUE(kez_plugin_c_is_connected(end));  // the client's channel exists: attached at init
    const uint64_t ping = kez_plugin_c_request_ping(end);
    kez_plugin_c_update(end);
    // This one update delivers the ping and also attaches the client's writer, which is what
    // raises connected to 1.
    EXPECT_TRUE(kez_plugin_update(client_));
    ASSERT_EQ(1u, received_.requests.size());
    EXPECT_EQ(ping, received_.requests[0]->id);
    EXPECT_EQ(Kez_Plugin_Request_Type::PING, received_.requests[0]->type);
    EXPECT_EQ(1, received_.connected);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO,
                        "Opened write channel to for communication with plugin on channel " +
                            kez_plugin_channel_name(workspace_, true)))
        << log.text();

    // The answer travels back and reaches the host's callback; a WORKSPACE_INFO is stored before its callback runs.
    Kez_Plugin_Response answer = kez_plugin_zeroed<Kez_Plugin_Response>();
    // Ties the answer to the ping; the host sees the same number as request_id: 1 in the text
    // below.
    answer.request_id = ping;
    answer.type = Kez_Plugin_Request_Type::PING;
    answer.ping.process_id = 77;
    kez_plugin_send(client_, answer);
    uint32_t ids[2] = {4, 6};
    Kez_Plugin_Notification info = kez_plugin_zeroed<Kez_Plugin_Notification>();
    info.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
    // Filled by position: the second value, 2, is the branch_id checked below, and {2, ids} is a
    // list of two ids whose element [1] is 6.
    info.workspace_info = {1, 2, 6, 5, {2, ids}, kez_plugin_string("alpha:dev")};
    kez_plugin_send(client_, info);
    kez_plugin_update(client_);
    kez_plugin_c_update(end);
    kez_plugin_c_update(end);
    ASSERT_EQ(2u, host_received.size());
    EXPECT_EQ("{request_id: 1 type: PING error: false process_id: 77}", host_received[0]);
    // Read from the copy taken inside host_notification, so it proves the order of storing and
    // notifying. The later query could not, as it runs after the callback.
    EXPECT_EQ(2u, info_seen_by_callback.branch_id);
    EXPECT_EQ("alpha:dev", kez_plugin_view(info_seen_by_callback.branch_str));
    const Kez_Plugin_Workspace_Info stored = kez_plugin_c_workspace_info(end);
    ASSERT_EQ(2, stored.committed_cl_ids.count);
    EXPECT_EQ(6u, stored.committed_cl_ids.data[1]);

    kez_plugin_c_deinit(end);
    current_c_end = nullptr;
    EXPECT_EQ(0, live_allocations);
}

TEST_F(Plugin_Channel_Test, EditorStartedAloneRetriesUntilTheClientExists) {
    Kez_Plugin *end = open_c_end();
    EXPECT_FALSE(kez_plugin_c_is_connected(end));
    // Requested while there is no channel to write to. The request is kept through the failed
    // attempts and is the one the client receives at the end.
    kez_plugin_c_request_ping(end);
    const std::string failed = "Failed to connect to write channel " + kez_plugin_channel_name(workspace_, false);
    kez_plugin_c_update(end);
    kez_plugin_c_update(end);
    // Two updates, two lines: each update tries again and logs its failure. The count must still
    // be 2 after the connection succeeds.
    EXPECT_EQ(2, host_log_count(failed));
    EXPECT_TRUE(host_logged(Kez_Plugin_Log_Level::ERROR, failed));

    open_client();
    kez_plugin_c_update(end);
    EXPECT_TRUE(kez_plugin_c_is_connected(end));
    EXPECT_EQ(2, host_log_count(failed));
    EXPECT_TRUE(host_logged(Kez_Plugin_Log_Level::INFO,
                            "Connected to write channel " + kez_plugin_channel_name(workspace_, false)));
    kez_plugin_update(client_);
    EXPECT_EQ(1u, received_.requests.size());
    EXPECT_EQ(1, received_.connected);  // attached at the client's init: the editor's channel existed
    EXPECT_TRUE(client_.is_writer_connected);
}

TEST_F(Plugin_Channel_Test, ChannelsBelongToTheirUserAlone) {
    // With a umask of 077 even a mode of 0666 would come out as 0600. Clearing it makes the check
    // below see the mode the channel code itself asks for.
    const mode_t previous = umask(0);
    open_client();
    Kez_Plugin *end = open_c_end();
    umask(previous);
    for (bool is_c : {false, true}) {
        const int fd = shm_open(kez_plugin_channel_name(workspace_, is_c).c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ASSERT_EQ(0, fstat(fd, &status));
        // The mask drops the file type bits and keeps the permission bits: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(0600u, status.st_mode & 0777);
        close(fd);
    }
    kez_plugin_c_deinit(end);
    current_c_end = nullptr;

    // Skipping leaves the test body here, but the permission checks above have run and TearDown
    // still does.
    if (geteuid() != 0) GTEST_SKIP() << "giving the object away needs root";
    // Opened without O_CREAT after the editor's end was closed: deinit leaves the object in place,
    // which is also why TearDown unlinks both names.
    const int fd = shm_open(kez_plugin_channel_name(workspace_, true).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fchown(fd, 65534, 65534));
    close(fd);
    Log_Capture log;
    Kez_Plugin other;
    // Makes this end read the editor's channel, the object that has just been given to another
    // user. Init must refuse it and carry on without a reader.
    other.is_c_interface = true;
    kez_plugin_init(other, workspace_);
    EXPECT_FALSE(other.has_reader);
    EXPECT_NE(std::string::npos, log.text().find(kez_plugin_channel_name(workspace_, true))) << log.text();
    kez_plugin_deinit(other);
    // A writer does not attach to it either.
    Write_Channel writer;
    // The test runs as root here, which file permissions do not stop, so this refusal has to come
    // from a check of the object's owner.
    EXPECT_FALSE(writer_connect(kez_plugin_channel_name(workspace_, true), writer));
}

// Writes one raw piece into the client's channel, as a peer could.
void put_piece(Write_Channel &writer, uint64_t id, int64_t total, int64_t num_bytes, Kez_Plugin_Data_Type type,
               const std::vector<uint8_t> &payload, int64_t extra_bytes = 0) {
    // The header takes total and num_bytes as given, while the real length comes from payload and
    // extra_bytes. That lets a caller make them contradict each other.
    Kez_Plugin_Msg_Header header{};
    header.id = id;
    header.total_bytes = total;
    header.num_bytes = num_bytes;
    header.type = type;
    Write_Message message;
    const int64_t bytes = 32 + int64_t(payload.size()) + extra_bytes;
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_TRUE(writer_reserve_message(writer, bytes, message));
    // Clears the whole reservation, so bytes that neither header nor payload covers have a known
    // value.
    std::memset(message.user_write_pointer, 0, size_t(bytes));
    std::memcpy(message.user_write_pointer, &header, sizeof header);
    if (!payload.empty()) std::memcpy(message.user_write_pointer + 32, payload.data(), payload.size());
    ASSERT_TRUE(writer_commit_message(writer, message));
}

TEST_F(Plugin_Channel_Test, MalformedPiecesAndPayloadsNeverReachTheDelegates) {
    open_client();
    Write_Channel writer;
    // Attaches to the channel the client itself created, so the client must already be open.
    ASSERT_TRUE(writer_connect(kez_plugin_channel_name(workspace_, false), writer));
    Kez_Plugin_Request ping = kez_plugin_zeroed<Kez_Plugin_Request>();
    ping.type = Kez_Plugin_Request_Type::PING;
    Kez_Plugin_Owned_Data good = kez_plugin_serialize(ping, kez_plugin_heap_allocator());
    const std::vector<uint8_t> payload(good.data.bytes, good.data.bytes + good.data.count);
    // The serialised ping is 56 bytes, so this is its first half.
    const std::vector<uint8_t> half(payload.begin(), payload.begin() + 28);
    using D = Kez_Plugin_Data_Type;
    const std::string channel = kez_plugin_channel_name(workspace_, false);

    struct Case {
        const char *name;
        uint64_t id;
        // Stored as a function so that the pieces are written inside the loop, once that case's
        // log capture exists.
        std::function<void()> write;
    };
    // Each entry breaks one rule. In the first, the frame is 32 + 56 + 8 = 96 bytes long while its
    // header accounts for 32 + 56 = 88.
    const Case cases[] = {
        {"length other than 32 + num_bytes", 11, [&] { put_piece(writer, 11, 56, 56, D::REQUEST, payload, 8); }},
        {"negative num_bytes", 12, [&] { put_piece(writer, 12, 56, -1, D::REQUEST, {}); }},
        {"negative total", 13, [&] { put_piece(writer, 13, -56, 0, D::REQUEST, {}); }},
        {"total above the cap", 14,
         [&] { put_piece(writer, 14, KEZ_PLUGIN_MAX_MESSAGE_BYTES + 1, 28, D::REQUEST, half); }},
        {"piece running past the total", 15,
         [&] {
             // This first piece is valid: 28 of 56 bytes. The second would bring the message to
             // 84, so it is refused, and the half already collected must go too, as the check for
             // an empty incoming list shows.
             put_piece(writer, 15, 56, 28, D::REQUEST, half);
             put_piece(writer, 15, 56, 56, D::REQUEST, payload);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a warning from an earlier one cannot satisfy this
        // check.
        Log_Capture log;
        c.write();
        while (kez_plugin_update(client_)) {
        }
        EXPECT_TRUE(log.has(Kez_Log_Level::WARN,
                            tprint("Dropped malformed plug-in message % from channel %", c.id, channel)))
            << log.text();
        EXPECT_TRUE(client_.incoming.empty());
    }
    EXPECT_TRUE(received_.requests.empty());

    // A whole message whose payload lies about its counts is dropped at the reader.
    Log_Capture log;
    std::vector<uint8_t> lying = payload;
    // Turns the ping into a FILE_STATE request that claims 5 entries in a message with no room for
    // them. The piece itself is well formed, so it passes the piece checks and is refused only
    // when the payload is decoded, with a different log line.
    lying[8] = uint8_t(Kez_Plugin_Request_Type::FILE_STATE);
    const int64_t claimed = 5;
    std::memcpy(lying.data() + 16, &claimed, 8);
    put_piece(writer, 20, 56, 56, D::REQUEST, lying);
    kez_plugin_update(client_);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Dropped malformed plug-in request (56 bytes)")) << log.text();
    EXPECT_TRUE(received_.requests.empty());

    // The channel still works afterwards.
    put_piece(writer, 21, 56, 56, D::REQUEST, payload);
    kez_plugin_update(client_);
    EXPECT_EQ(1u, received_.requests.size());
    writer_disconnect(writer);
}

TEST_F(Plugin_Channel_Test, ReadErrorIsLoggedOnceAndTheEndStillSends) {
    Read_Channel editor;
    ASSERT_TRUE(reader_create_channel(kez_plugin_channel_name(workspace_, true), KEZ_PLUGIN_CHANNEL_BYTES, editor));
    open_client();
    // A frame with a bad tag where the reader looks next.
    uint8_t *memory = client_.shm_reader.mapping.memory();
    const uint64_t junk = 0x1234;
    const int64_t write_cursor = SHM_CHANNEL_HEADER_SIZE + 64;
    std::memcpy(memory + SHM_CHANNEL_HEADER_SIZE, &junk, 8);
    // Moves the write cursor 64 bytes past the start of the data, so the reader believes a frame
    // is waiting and looks at the junk tag.
    std::memcpy(memory + SHM_CHANNEL_QUEUE_HEADER_OFFSET + 64, &write_cursor, 8);
    Log_Capture log;
    // Losing the reader counts as work done, so the first update returns true. The second finds no
    // reader, returns false and must not log the error again.
    EXPECT_TRUE(kez_plugin_update(client_));
    EXPECT_FALSE(kez_plugin_update(client_));
    int errors = 0;
    for (const std::string &line : log.lines) errors += line == "Fatal error reading from shared memory";
    EXPECT_EQ(1, errors) << log.text();
    EXPECT_FALSE(client_.has_reader);
    // Sending uses the other channel and does not depend on the lost reader.
    kez_plugin_queue(client_, info_of_size(100));
    kez_plugin_update(client_);
    EXPECT_EQ(1u, drain(editor).size());
    reader_release_channel(editor);
}

TEST_F(Plugin_Channel_Test, HostAllocatorFailuresAreNeverDereferenced) {
    fail_allocations = true;
    EXPECT_EQ(nullptr, open_c_end());
    fail_allocations = false;
    open_client();
    Kez_Plugin *end = open_c_end();
    ASSERT_NE(nullptr, end);
    fail_allocations = true;
    // 0 is the failure value, since real ids start at 1. The failed attempt uses up no id: the
    // ping at the end of the test still gets 1.
    EXPECT_EQ(0u, kez_plugin_c_request_ping(end));
    EXPECT_TRUE(end->outgoing.empty());
    // An incoming message whose buffer cannot be had is dropped.
    Kez_Plugin_Response answer = kez_plugin_zeroed<Kez_Plugin_Response>();
    answer.type = Kez_Plugin_Request_Type::PING;
    // The switch affects host_alloc alone, so the client can still build and send this; only the
    // editor's end fails when it needs a buffer for it.
    kez_plugin_send(client_, answer);
    kez_plugin_update(client_);
    kez_plugin_c_update(end);
    EXPECT_TRUE(host_received.empty());
    EXPECT_TRUE(end->incoming.empty());
    fail_allocations = false;
    EXPECT_EQ(1u, kez_plugin_c_request_ping(end));
}

TEST_F(Plugin_Channel_Test, MessageBuffersAreReusedAndMessagesStayWhole) {
    // The client's end counts what it allocates too.
    static int64_t client_allocations = 0;
    client_allocations = 0;
    const Kez_Plugin_Allocator counting = {[](void *, int64_t bytes) {
                                               ++client_allocations;
                                               return std::malloc(size_t(bytes));
                                           },
                                           [](void *, void *memory) { std::free(memory); }, nullptr};
    // Set before init, so that the client's allocations are counted from the start.
    client_.allocator = counting;
    open_client();
    Kez_Plugin *end = open_c_end();
    ASSERT_NE(nullptr, end);
    // The baseline: what the editor's end holds before it has handled a message. It must return to
    // this once the spare buffers are released.
    const int64_t editor_live = live_allocations;
    // However slow this run, the kept buffers stay until the end is told otherwise below.
    client_.spare_idle_release = end->spare_idle_release = std::chrono::hours(1);
    // Large and small messages, each one filled with its own byte: one that takes a larger message's buffer must
    // arrive with its own size and bytes, a larger one after small ones must arrive whole.
    const int64_t sizes[] = {200'000, 100, 150'000, 100'000, KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES + 3, 200'000};
    auto send_all = [&] {
        char fill = 'a';
        for (int64_t size : sizes) {
            // Declared inside the loop but needed until the comparison below, since both the
            // sending and the check read it.
            const std::string text(size_t(size - KEZ_PLUGIN_NOTIFICATION_IMAGE_BYTES), fill++);
            Kez_Plugin_Notification n = kez_plugin_zeroed<Kez_Plugin_Notification>();
            n.type = Kez_Plugin_Notification_Type::WORKSPACE_INFO;
            n.workspace_info.branch_str = kez_plugin_string(text);
            ASSERT_TRUE(kez_plugin_send(client_, n));
            const size_t before = host_received.size();
            // 200,000 bytes take four pieces, and free space depends on the cursors, so one round
            // may not be enough. The limit of 10 turns a lost message into a failure instead of an
            // endless loop.
            for (int i = 0; i < 10 && host_received.size() == before; ++i) {
                kez_plugin_update(client_);
                kez_plugin_c_update(end);
            }
            ASSERT_EQ(before + 1, host_received.size()) << size;
            EXPECT_EQ(text, kez_plugin_view(kez_plugin_c_workspace_info(end).branch_str)) << size;
        }
    };
    send_all();
    // The first pass may allocate. The second sends the same sizes in the same order and has to
    // manage on kept buffers alone, so both counters must stand still.
    const int64_t editor_first = allocation_calls, client_first = client_allocations;
    // Makes sure the counting allocator is really in use; otherwise the equality below would hold
    // trivially at 0.
    EXPECT_GE(client_first, 2);
    send_all();
    EXPECT_EQ(editor_first, allocation_calls);
    EXPECT_EQ(client_first, client_allocations);
    EXPECT_TRUE(end->incoming.empty());
    EXPECT_LT(editor_live, live_allocations);
    // An end with nothing to do frees what it kept.
    client_.spare_idle_release = end->spare_idle_release = {};
    // Releasing spare buffers is not reported as work, so the update still returns false.
    EXPECT_FALSE(kez_plugin_update(client_));
    EXPECT_FALSE(kez_plugin_update(*end));
    EXPECT_TRUE(client_.spares.empty());
    EXPECT_EQ(editor_live, live_allocations);
    kez_plugin_c_deinit(end);
    current_c_end = nullptr;
    EXPECT_EQ(0, live_allocations);  // the kept buffers go with the end
}

// ---- two processes ----------------------------------------------------------------------------------------------

TEST_F(Plugin_Channel_Test, CHostTalksToAClientEndInAnotherProcess) {
    Temp_Dir dir;
    // The client's channel has to exist before the host process starts, so that the host finds it.
    open_client();
    const std::string script = dir.path() + "script";
    write_file(script, "ping\nwait_response\nfile_state|a|b\nwait_response\nws_cl_list\nwait_response\n");
    const std::string out = dir.path() + "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to a file. Unlike a pipe it cannot fill up and block the
    // child while this process is busy answering.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string host = std::string(KEZ_TOOLS_DIR) + "/plugin_host";
    // argv needs mutable pointers and a closing null. The strings are named variables, so they are
    // still alive when the child is spawned.
    std::vector<char *> argv = {const_cast<char *>(host.c_str()), workspace_.data(), const_cast<char *>(script.c_str()),
                                nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);

    // Answer every request as the client would; the WS_CL_LIST answer is large enough to need several pieces.
    std::vector<std::string> comments(400, std::string(500, 'c'));
    std::vector<Kez_Plugin_Ws_Cl> ws_cls(comments.size(), kez_plugin_zeroed<Kez_Plugin_Ws_Cl>());
    for (size_t i = 0; i < ws_cls.size(); ++i) {
        ws_cls[i].ws_cl_id = int64_t(i);
        // Points into comments, which must not be changed or destroyed while answers are still
        // being built from it.
        ws_cls[i].comment = kez_plugin_string(comments[i]);
    }
    int status = 0;
    for (;;) {
        // Reads new requests and also sends the answers queued in the previous round.
        kez_plugin_update(client_);
        for (auto &request : received_.requests) {
            Kez_Plugin_Response answer = kez_plugin_zeroed<Kez_Plugin_Response>();
            answer.request_id = request->id;
            answer.type = request->type;
            if (request->type == Kez_Plugin_Request_Type::PING) answer.ping.process_id = getpid();
            if (request->type == Kez_Plugin_Request_Type::WS_CL_LIST)
                answer.ws_cl_list.ws_cls = {int64_t(ws_cls.size()), ws_cls.data()};
            if (request->type == Kez_Plugin_Request_Type::FILE_STATE) answer.error = true;
            kez_plugin_send(client_, answer);
        }
        // Without this the next round would answer the same requests again.
        received_.requests.clear();
        // WNOHANG returns at once while the child runs. A blocking wait would hang, since the
        // child itself is waiting for answers from this loop.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(500);  // the other process's turn
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string output = read_file(out);
    EXPECT_NE(std::string::npos, output.find("response 1 type=1 error=0 pid=" + std::to_string(getpid()))) << output;
    // Requests and messages share the host's id counter, so the three requests are 1, 3 and 5,
    // with their own messages taking the numbers between.
    EXPECT_NE(std::string::npos, output.find("response 3 type=20 error=1")) << output;
    EXPECT_NE(std::string::npos, output.find("response 5 type=10 error=0 {ws_cl=0")) << output;
    // The first and last entries, 0 and 399, show that the answer was put together whole from its
    // pieces.
    EXPECT_NE(std::string::npos, output.find("{ws_cl=399 ")) << output;
    EXPECT_NE(std::string::npos, output.find("allocations 0")) << output;
}

} // namespace
