// The hub channel of a server in the test's own process: what a hub request does to a pending shutdown, an empty
// request, and an answer that finds no hub channel to go to.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "Kez_IPC.h"
#include "server_test_fixture.h"

namespace {

// Runs the server inside the test process with its hub channel open, so a test can pass a message
// straight to the handler or poll the server's channel itself.
class Hub_Test : public Server_Test {
protected:
    void SetUp() override {
        Server_Test::SetUp();
        // Named from the server's side: `reader` is the channel the server reads and a hub writes
        // to.
        names_ = kez_ipc_channel_names(folder_, true);
        Kez_Server_Init_Args args;
        args.with_ipc = true;
        ASSERT_TRUE(start(args));
        ASSERT_TRUE(server().ipc);
    }
    void TearDown() override {
        Server_Test::TearDown();
        // No test here creates the writer object; unlinking a missing name just fails, and the
        // result is ignored.
        shm_unlink(names_.reader.c_str());
        shm_unlink(names_.writer.c_str());
    }

    Kez_IPC_Channel_Names names_;
};

} // namespace

TEST_F(Hub_Test, HubShutdownReplacesAnAdministratorsRestartAndAnswerWithoutHubIsLost) {
    // Starts from values that differ from both results checked below, so a handler that left
    // either field alone would fail the test.
    server().shutdown_request = {Kez_Server_Shutdown_Type::RESTART, true};
    Kez_IPC_Message message;
    message.header.type = Kez_IPC_Message_Type::REQUEST;
    message.request.type = Kez_IPC_Request_Type::SHUTDOWN;
    kez_server_handle_ipc(&server(), message);
    EXPECT_EQ(Kez_Server_Shutdown_Type::SHUTDOWN, server().shutdown_request.type);
    EXPECT_FALSE(server().shutdown_request.abort_pending_requests);
    // Nothing has created the hub's channel, so the answer is lost with a logged error, yet the
    // shutdown request stands.
    EXPECT_FALSE(server().ipc->is_writer_connected);
    const std::string log = this->log();
    EXPECT_NE(std::string::npos, log.find("[INFO ] Received IPC shutdown"));
    EXPECT_NE(std::string::npos, log.find("[ERROR] Couldn't connect to channel " + names_.writer + " to send message"));

    // A response from the hub changes nothing.
    server().shutdown_request = {};
    // The message still carries the SHUTDOWN request; only the header type differs, so that alone
    // must stop the handler acting on it.
    message.header.type = Kez_IPC_Message_Type::RESPONSE;
    kez_server_handle_ipc(&server(), message);
    EXPECT_EQ(Kez_Server_Shutdown_Type::NONE, server().shutdown_request.type);
}

TEST_F(Hub_Test, RequestWithoutContentReadsAsShutdownWithIdZero) {
    Write_Channel hub;
    ASSERT_TRUE(writer_connect(names_.reader, hub));
    Kez_IPC_Message_Header header;
    header.type = Kez_IPC_Message_Type::REQUEST;
    header.id = 1;
    Write_Message reserved;
    // Reserves the 24 header bytes alone, so no request bytes follow them.
    ASSERT_TRUE(writer_reserve_message(hub, KEZ_IPC_MESSAGE_HEADER_SIZE, reserved));
    int64_t offset = 0;
    ASSERT_TRUE(write_binary(std::span<uint8_t>(reserved.user_write_pointer, 24), offset, header));
    ASSERT_TRUE(writer_commit_message(hub, reserved));

    Kez_IPC_Message message;
    // Filled with STATS and 99 so that values left over from before the read cannot pass for the
    // expected SHUTDOWN and 0.
    message.request.type = Kez_IPC_Request_Type::STATS;
    message.request.id = 99;
    ASSERT_TRUE(kez_ipc_update(server().ipc.get(), &message));
    EXPECT_EQ(Kez_IPC_Request_Type::SHUTDOWN, message.request.type);
    EXPECT_EQ(0u, message.request.id);
    EXPECT_FALSE(kez_ipc_update(server().ipc.get(), &message));
    writer_disconnect(hub);
}
