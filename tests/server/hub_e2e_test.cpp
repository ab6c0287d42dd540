// The real `kez-cli server -with_ipc true` driven by a test hub built on the same channel endpoint: it creates
// "/kez_external_<folder>" before the server starts, attaches to "/kez_server_<folder>", sends requests (and
// hand-made frames) and reads the answers. Covers the reader's layout, the exact bytes of a statistics answer, the
// storage limit, shutdown and restart, corrupt frames, a hub that never reads, unknown request types, the wrap of a
// writer that leaves short tails, and channel objects others could reach. Every server is stopped by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kez_IPC.h"
#include "Kez_Notification.h"
#include "Kez_Utils.h"
#include "protocol_client.h"

namespace {

template <class T>
T at(const uint8_t *memory, int64_t offset) {
    T value{};
    std::memcpy(&value, memory + offset, sizeof value);
    return value;
}

template <class T>
void put(uint8_t *memory, int64_t offset, T value) {
    std::memcpy(memory + offset, &value, sizeof value);
}

constexpr int64_t DATA_END = SHM_CHANNEL_HEADER_SIZE + KEZ_IPC_SERVER_CHANNEL_BYTES;

// The hub's side of a server folder's two channels. Removes both objects when it ends.
class Test_Hub {
public:
    explicit Test_Hub(const std::string &server_folder) : names_(kez_ipc_channel_names(server_folder, false)) {
        shm_unlink(names_.reader.c_str());
        shm_unlink(names_.writer.c_str());
        created_ = kez_ipc_init(&ipc_, names_.reader, names_.writer, KEZ_IPC_SERVER_CHANNEL_BYTES);
    }
    ~Test_Hub() {
        kez_ipc_deinit(&ipc_);
        shm_unlink(names_.reader.c_str());
        shm_unlink(names_.writer.c_str());
    }
    Test_Hub(const Test_Hub &) = delete;
    Test_Hub &operator=(const Test_Hub &) = delete;

    bool created() const { return created_; }
    Kez_IPC &ipc() { return ipc_; }
    // The server's reader channel as the hub sees it (attached at the first send or connect).
    uint8_t *server_channel() { return kez_ipc_connect(&ipc_) ? ipc_.writer.mapping.memory() : nullptr; }
    const std::string &server_channel_name() const { return names_.writer; }

    // Sends a request; its id, or 0 when it was not placed.
    uint64_t send(Kez_IPC_Request_Type type, int64_t storage_limit_bytes = 0) {
        Kez_IPC_Request request;
        request.type = type;
        request.data.set_storage_limit.storage_limit_bytes = storage_limit_bytes;
        return kez_ipc_send(&ipc_, request) ? request.id : 0;
    }
    // The next answer, waiting at most `seconds`.
    std::optional<Kez_IPC_Message> receive(double seconds = 10) {
        Kez_IPC_Message message;
        if (!wait_until([&] { return kez_ipc_update(&ipc_, &message); }, seconds)) return std::nullopt;
        return message;
    }
    // Waits until the server has taken everything out of its reader channel.
    bool server_has_read_all(double seconds = 10) {
        uint8_t *channel = server_channel();
        return channel && wait_until([&] { return at<int64_t>(channel, 128) == at<int64_t>(channel, 192); }, seconds);
    }

private:
    Kez_IPC_Channel_Names names_;
    Kez_IPC ipc_;
    bool created_ = false;
};

class Hub_E2E : public testing::Test {
protected:
    void TearDown() override {
        server_.stop();
        hub_.reset();
    }

    // The hub's channel first, then the server with the hub option and `extra` arguments; its administrator logged in.
    bool start(std::vector<std::string> extra = {}) {
        hub_ = std::make_unique<Test_Hub>(server_.process().folder());
        if (!hub_->created()) return false;
        extra.insert(extra.begin(), {"-with_ipc", "true"});
        return server_.start(server_.process().arguments(extra));
    }
    // The server's log once it has stopped (it writes its log file out by then).
    std::string final_log() {
        EXPECT_EQ(0, server_.stop());
        return server_.process().log();
    }
    std::string reader_name() const { return hub_->server_channel_name(); }

    Client_App client_app_;
    Running_Server server_;
    std::unique_ptr<Test_Hub> hub_;
};

} // namespace

TEST(Hub_Names, ServerFolderGivesBothChannelNames) {
    Kez_IPC_Channel_Names server = kez_ipc_channel_names("/srv/Data/", true);
    EXPECT_EQ("/kez_server__srv_data_", server.reader);
    EXPECT_EQ("/kez_external__srv_data_", server.writer);
    Kez_IPC_Channel_Names hub = kez_ipc_channel_names("/srv/Data/", false);
    EXPECT_EQ(server.reader, hub.writer);
    EXPECT_EQ(server.writer, hub.reader);
    EXPECT_EQ("/already_lower", kez_ipc_normalize_channel_name("already/LOWER"));

    // Names that reach 255 bytes keep their first 254; folders that differ only past that share their names.
    const std::string long_folder = "/" + std::string(300, 'A') + "/";
    Kez_IPC_Channel_Names long_names = kez_ipc_channel_names(long_folder, true);
    EXPECT_EQ(254u, long_names.reader.size());
    EXPECT_EQ(254u, long_names.writer.size());
    EXPECT_EQ("/kez_server__" + std::string(241, 'a'), long_names.reader);
    EXPECT_EQ(long_names.reader, kez_ipc_channel_names(long_folder + "other/", true).reader);
    EXPECT_EQ(254u, kez_ipc_normalize_channel_name(std::string(255, 'b')).size());
    EXPECT_EQ(254u, kez_ipc_normalize_channel_name(std::string(253, 'b')).size());  // with its leading '/'
}

TEST_F(Hub_E2E, ReaderLayoutAndTheBytesOfAStatisticsAnswer) {
    ASSERT_TRUE(start()) << server_.process().log();
    EXPECT_NE(std::string::npos, server_.process().log().find("[INFO ] Opened reader channel " + reader_name()));

    // The server's object: 4,352 bytes, the owner's alone, with the header of a fresh channel.
    int fd = shm_open(reader_name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(0, fstat(fd, &status));
    std::vector<uint8_t> header(256);
    ASSERT_EQ(256, pread(fd, header.data(), header.size(), 0));
    close(fd);
    EXPECT_EQ(4352, status.st_size);
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_EQ(0, std::memcmp(header.data(), "ShmC", 4));
    const uint32_t words[] = {1, 2, 0, 64, 128, 256, 0};
    for (int i = 0; i < 7; i++) EXPECT_EQ(words[i], at<uint32_t>(header.data(), 4 + 4 * i)) << i;
    EXPECT_EQ(4352, at<int64_t>(header.data(), 32));
    EXPECT_EQ(4096, at<int64_t>(header.data(), 40));
    EXPECT_EQ(0u, at<uint32_t>(header.data(), 64));
    EXPECT_EQ(256, at<int64_t>(header.data(), 128));
    EXPECT_EQ(256, at<int64_t>(header.data(), 192));

    hub_->ipc().last_request_id = 6;
    ASSERT_EQ(7u, hub_->send(Kez_IPC_Request_Type::STATS));
    EXPECT_EQ(0, std::memcmp(hub_->server_channel() + 64, "ShmP", 4));
    Read_Poll poll;
    ASSERT_TRUE(wait_until([&] { return (poll = reader_poll_for_message(hub_->ipc().reader)).has_message; }, 10));
    const uint8_t *payload = poll.message.user_read_pointer;
    const uint8_t *frame = payload - 16;
    EXPECT_EQ(0, std::memcmp(frame, "ShmM2022", 8));
    EXPECT_EQ(155, at<int64_t>(frame, 8));
    EXPECT_EQ(139, poll.message.user_read_bytes);
    EXPECT_EQ(1u, at<uint32_t>(payload, 0));   // header version
    EXPECT_EQ(1, payload[4]);                  // RESPONSE
    EXPECT_EQ(0, payload[5] | payload[6] | payload[7]);
    EXPECT_EQ(1u, at<uint64_t>(payload, 8));   // the server's first message
    EXPECT_EQ(115, at<int64_t>(payload, 16));  // content size
    const uint8_t *content = payload + 24;
    EXPECT_EQ(2, content[0]);                  // STATS
    EXPECT_EQ(7u, at<uint64_t>(content, 1));   // request id
    EXPECT_EQ(0, at<uint16_t>(content, 9));    // NONE
    const uint8_t *stats = content + 11;
    EXPECT_NE(0u, at<uint64_t>(stats, 0) | at<uint64_t>(stats, 8));  // startup time
    EXPECT_EQ(server_.process().pid(), at<int64_t>(stats, 16));
    EXPECT_GT(at<int64_t>(stats, 24), 0);  // resident memory
    EXPECT_EQ(1, at<int64_t>(stats, 40));  // the administrator's connection
    EXPECT_EQ(1, at<int64_t>(stats, 56));
    EXPECT_GT(at<int64_t>(stats, 72), 0);  // storage in use
    EXPECT_EQ(0, at<int64_t>(stats, 80));  // no limit from outside
    EXPECT_GT(at<int64_t>(stats, 88), 0);
    EXPECT_GT(at<int64_t>(stats, 96), 0);
    ASSERT_TRUE(reader_done_with_message(poll.message));

    // The next answer is the server's second message.
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::STATS));
    std::optional<Kez_IPC_Message> second = hub_->receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(2u, second->header.id);
    EXPECT_EQ(8u, second->response.request_id);
}

TEST_F(Hub_E2E, StorageLimitFromTheHub) {
    ASSERT_TRUE(start({"-storage_limit", "1000000"})) << server_.process().log();
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::SET_STORAGE_LIMIT, -5));
    std::optional<Kez_IPC_Message> answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Kez_IPC_Request_Type::SET_STORAGE_LIMIT, answer->response.type);
    EXPECT_EQ(115, answer->header.content_size);
    EXPECT_EQ(0, answer->response.data.set_storage_limit.storage_limit_bytes);
    EXPECT_EQ(server_.process().pid(), answer->response.data.set_storage_limit.process_id);

    // No longer under the hub: the statistics carry no limit from outside.
    Kez_Command_Response stats =
        Protocol_Client::last(server_.admin().call(protocol_request(Kez_Command_Type::SERVER_STATS)));
    ASSERT_EQ(Kez_Command_Error::NONE, stats.error);
    EXPECT_EQ(0, stats.data.server_stats.stats.storage_limit_bytes);

    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::SET_STORAGE_LIMIT, 0));
    answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(115, answer->header.content_size);

    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::SET_STORAGE_LIMIT, 5000000));
    answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(5000000, answer->response.data.set_storage_limit.storage_limit_bytes);

    const std::string log = final_log();
    for (const std::string &line :
         {"[INFO ] Server storage decreased from " + kez_size_tprint(1000000) + " to " + kez_size_tprint(0),
          "[WARN ] Received IPC to change storage size, but the size is the same (" + kez_size_tprint(0) + ")",
          "[INFO ] Server storage increased from " + kez_size_tprint(0) + " to " + kez_size_tprint(5000000)})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
}

TEST_F(Hub_E2E, ShutdownFromTheHubTellsEveryClient) {
    ASSERT_TRUE(start()) << server_.process().log();
    std::unique_ptr<Protocol_Client> other = server_.connect_user("b@kez.test");
    ASSERT_TRUE(other);
    const uint64_t id = hub_->send(Kez_IPC_Request_Type::SHUTDOWN);
    ASSERT_NE(0u, id);
    std::optional<Kez_IPC_Message> answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Kez_IPC_Request_Type::SHUTDOWN, answer->response.type);
    EXPECT_EQ(id, answer->response.request_id);
    EXPECT_EQ(11, answer->header.content_size);
    for (Protocol_Client *client : {&server_.admin(), other.get()}) {
        client->pump_until([&] { return client->is_closed(); }, 10);
        std::vector<const Kez_Notification *> received = client->received(Kez_Notification_Type::SHUTTING_DOWN);
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(0u, received[0]->data.shutting_down.user_id);
        EXPECT_FALSE(received[0]->data.shutting_down.restarting);
        EXPECT_FALSE(received[0]->data.shutting_down.abort_pending_requests);
    }
    EXPECT_EQ(0, server_.process().wait_for_exit(10));
    const std::string log = server_.process().log();
    EXPECT_NE(std::string::npos, log.find("Received IPC shutdown"));
    EXPECT_NE(std::string::npos, log.find("Server shutting down"));
}

TEST_F(Hub_E2E, RestartFromTheHubLeavesANewProcess) {
    ASSERT_TRUE(start()) << server_.process().log();
    const pid_t old_pid = server_.process().pid();
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::RESTART));
    std::optional<Kez_IPC_Message> answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Kez_IPC_Request_Type::RESTART, answer->response.type);
    server_.admin().pump_until([&] { return server_.admin().is_closed(); }, 10);
    std::vector<const Kez_Notification *> received = server_.admin().received(Kez_Notification_Type::SHUTTING_DOWN);
    ASSERT_EQ(1u, received.size());
    EXPECT_TRUE(received[0]->data.shutting_down.restarting);
    EXPECT_EQ(0, server_.process().wait_for_exit(10));
    const std::string old_log = server_.process().log();
    EXPECT_NE(std::string::npos, old_log.find("Received IPC restart"));
    EXPECT_NE(std::string::npos, old_log.find("Server restarting..."));

    // The new process opens the channel again (after its 5 s wait); the hub reaches it there.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = server_.process().log();
            return log.find("Opened reader channel") != std::string::npos &&
                   log.find("Server restarting") == std::string::npos;
        },
        30))
        << server_.process().log();
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::STATS));
    answer = hub_->receive();
    ASSERT_TRUE(answer);
    const pid_t new_pid = static_cast<pid_t>(answer->response.data.stats.process_id);
    EXPECT_NE(old_pid, new_pid);
    ASSERT_GT(new_pid, 0);
    EXPECT_EQ(1u, answer->header.id);  // a new process numbers its messages afresh

    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::SHUTDOWN));
    if (!wait_until([&] { return kill(new_pid, 0) != 0; }, 10)) {
        kill(new_pid, SIGKILL);
        ADD_FAILURE() << "the restarted server did not stop";
    }
}

TEST_F(Hub_E2E, CorruptFrameClosesTheChannelAndClientsAreStillServed) {
    ASSERT_TRUE(start()) << server_.process().log();
    uint8_t *channel = hub_->server_channel();
    ASSERT_TRUE(channel);
    // A frame whose length field is 8, published as the writer would.
    const int64_t write_cursor = at<int64_t>(channel, 192);
    put<uint64_t>(channel, write_cursor, SHM_CHANNEL_FRAME_MAGIC);
    put<int64_t>(channel, write_cursor + 8, 8);
    put<int64_t>(channel, 192, write_cursor + 16);

    // Later requests are never read; the TCP clients are served all along.
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::STATS));
    for (int i = 0; i < 3; i++) {
        Kez_Command_Response stats =
            Protocol_Client::last(server_.admin().call(protocol_request(Kez_Command_Type::SERVER_STATS)));
        EXPECT_EQ(Kez_Command_Error::NONE, stats.error);
    }
    EXPECT_FALSE(hub_->receive(0.5));
    EXPECT_NE(std::string::npos, final_log().find("[ERROR] Fatal error reading from channel " + reader_name() +
                                                  ", closing it"));
}

TEST_F(Hub_E2E, BadMessagesAreDiscardedAndTheNextOneServed) {
    ASSERT_TRUE(start()) << server_.process().log();
    uint8_t *channel = hub_->server_channel();
    ASSERT_TRUE(channel);
    // Payloads as hand-made frames: each is logged and discarded, the channel stays open.
    struct Case {
        std::vector<uint8_t> payload;
        std::string line;
    };
    std::vector<uint8_t> short_payload(10, 0);
    std::vector<uint8_t> wrong_size(24 + 9, 0);
    put<int64_t>(wrong_size.data(), 16, 100);
    std::vector<uint8_t> unknown_kind(24, 0);
    unknown_kind[4] = 7;
    std::vector<uint8_t> cut_request(24 + 5, 0);
    put<int64_t>(cut_request.data(), 16, 5);
    const std::string name = reader_name();
    const Case cases[] = {
        {short_payload, "Received 10 bytes from channel " + name + ", which is less than Kez_IPC_Message_Header (24)"},
        {wrong_size, "Received message with content 100 bytes from channel " + name +
                         ", which is different from expected (9)"},
        {unknown_kind, "Failed to deserialize 7 from channel " + name},
        {cut_request, "Failed to deserialize 0 from channel " + name},
    };
    for (const Case &c : cases) {
        Write_Message reserved;
        ASSERT_TRUE(writer_reserve_message(hub_->ipc().writer, static_cast<int64_t>(c.payload.size()), reserved));
        std::memcpy(reserved.user_write_pointer, c.payload.data(), c.payload.size());
        ASSERT_TRUE(writer_commit_message(hub_->ipc().writer, reserved));
        ASSERT_TRUE(hub_->server_has_read_all());
    }
    // A request type the server does not know: answered with that type, NONE and no data. A response from the hub is
    // ignored.
    Kez_IPC_Message response;
    response.header.type = Kez_IPC_Message_Type::RESPONSE;
    response.response.type = Kez_IPC_Request_Type::STATS;
    ASSERT_TRUE(kez_ipc_send(&hub_->ipc(), response));
    ASSERT_NE(0u, hub_->send(static_cast<Kez_IPC_Request_Type>(3)));
    std::optional<Kez_IPC_Message> answer = hub_->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(3, static_cast<int>(answer->response.type));
    EXPECT_EQ(Kez_IPC_Request_Error::NONE, answer->response.error);
    EXPECT_EQ(11, answer->header.content_size);
    EXPECT_FALSE(hub_->receive(0.2));
    const std::string log = final_log();
    for (const Case &c : cases) EXPECT_NE(std::string::npos, log.find("[ERROR] " + c.line)) << c.line << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("Fatal error reading"));
}

TEST_F(Hub_E2E, HubThatNeverReadsLosesTheAnswersPastItsRing) {
    ASSERT_TRUE(start()) << server_.process().log();
    for (int i = 0; i < 30; i++) ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::STATS)) << i;
    ASSERT_TRUE(hub_->server_has_read_all());
    // The 30th request was read; let the tick that handles it end before counting.
    Kez_Command_Response stats =
        Protocol_Client::last(server_.admin().call(protocol_request(Kez_Command_Type::SERVER_STATS)));
    EXPECT_EQ(Kez_Command_Error::NONE, stats.error);
    int answers = 0;
    while (hub_->receive(0)) answers++;
    EXPECT_EQ(26, answers);
    // Room again: the next answer gets through.
    ASSERT_NE(0u, hub_->send(Kez_IPC_Request_Type::STATS));
    EXPECT_TRUE(hub_->receive());
    const std::string log = final_log();
    EXPECT_EQ(std::string::npos, log.find("channel " + kez_ipc_channel_names(server_.process().folder(), true).writer))
        << log;
}

// A hub writer that follows the original placement rule leaves 1 to 15 bytes at the end of the data area without a
// marker and goes on at the start. Every request of a long run of 49- and 57-byte frames is answered exactly once.
TEST_F(Hub_E2E, WriterLeavingShortTailsIsReadOnceEach) {
    ASSERT_TRUE(start()) << server_.process().log();
    uint8_t *channel = hub_->server_channel();
    ASSERT_TRUE(channel);
    int short_tails = 0;
    uint64_t last_id = 0;
    auto send_as_originally_placed = [&](Kez_IPC_Request_Type type) {
        Kez_IPC_Message message;
        message.header.type = Kez_IPC_Message_Type::REQUEST;
        message.header.id = ++hub_->ipc().last_message_id;
        message.request.type = type;
        message.request.id = ++last_id;
        message.request.data.set_storage_limit.storage_limit_bytes = 0;
        std::vector<uint8_t> payload(24, 0);
        write_binary(payload, message.request);
        message.header.content_size = static_cast<int64_t>(payload.size()) - 24;
        int64_t offset = 0;
        write_binary(std::span<uint8_t>(payload), offset, message.header);

        const int64_t total = 16 + static_cast<int64_t>(payload.size());
        const int64_t read = at<int64_t>(channel, 128);
        const int64_t write = at<int64_t>(channel, 192);
        int64_t frame = write;
        if (write < read || DATA_END - write < total) {
            if (write >= read) {
                frame = SHM_CHANNEL_HEADER_SIZE;
                if (DATA_END - write >= 16) put<uint64_t>(channel, write, SHM_CHANNEL_WRAP_MARKER);
            }
            if (read - frame - 1 < total) return false;
        }
        std::memcpy(channel + frame + 16, payload.data(), payload.size());
        put<uint64_t>(channel, frame, SHM_CHANNEL_FRAME_MAGIC);
        put<int64_t>(channel, frame + 8, total);
        std::atomic_ref<int64_t>(*reinterpret_cast<int64_t *>(channel + 192))
            .store(frame + total, std::memory_order_release);
        const int64_t left = DATA_END - (frame + total);
        if (left > 0 && left < 16) short_tails++;
        return true;
    };
    for (int i = 0; i < 300; i++) {
        const bool limit = i % 3 == 0;
        ASSERT_TRUE(send_as_originally_placed(limit ? Kez_IPC_Request_Type::SET_STORAGE_LIMIT
                                                    : Kez_IPC_Request_Type::STATS))
            << i;
        std::optional<Kez_IPC_Message> answer = hub_->receive();
        ASSERT_TRUE(answer) << i << "\n" << server_.process().log();
        ASSERT_EQ(last_id, answer->response.request_id);
    }
    EXPECT_GT(short_tails, 0);
    EXPECT_FALSE(hub_->receive(0.2));  // nothing answered twice
    EXPECT_EQ(std::string::npos, final_log().find("[ERROR]"));
}

TEST_F(Hub_E2E, ChannelObjectOthersCouldReachFailsTheStart) {
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {{"mode 0666", 0666, geteuid()}, {"another owner", 0600, 65534}};
    for (const Case &c : cases) {
        Server_Process process;
        const std::string name = kez_ipc_channel_names(process.folder(), true).reader;
        shm_unlink(name.c_str());
        int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fchmod(fd, c.mode));
        const bool given_away = c.owner == geteuid() || fchown(fd, c.owner, c.owner) == 0;
        close(fd);
        if (!given_away) {
            shm_unlink(name.c_str());
            continue;  // not allowed to give the object away: nothing to check
        }
        process.start(process.arguments({"-with_ipc", "true"}));
        EXPECT_EQ(1, process.wait_for_exit(30)) << c.what;  // a server that could not start
        const std::string log = process.log() + process.console();
        EXPECT_NE(std::string::npos,
                  log.find("Failed to initialize server read channel, Kez Hub would not be able to connect to it, "
                           "aborting server launch"))
            << c.what << "\n" << log;
        EXPECT_NE(std::string::npos, log.find("Server initialization failed.")) << c.what;
        struct stat status {};
        fd = shm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        fstat(fd, &status);
        close(fd);
        EXPECT_EQ(c.mode, status.st_mode & 07777) << c.what;  // left as it was
        shm_unlink(name.c_str());
    }
}
