// The transport seen from end to end, in one process: a server endpoint listening on the loopback and a client
// connecting to it over TLS, the handshake (with the client's check of the server's certificate), LOGIN_START and
// its response, HEARTBEAT notifications both ways, and an UPLOAD_ASSET request carrying a whole message's content
// with its response. Every frame is printed with its size when it is sent and with the record printers when it
// arrives; log lines are printed as they come.
//
//   transport_demo <folder> <port> [--new-certificate]
//
// <folder> holds the server's ssl_private_key.pem and ssl_certificate.pem (made there when absent; the key takes a
// few seconds) and the client's known_servers.db. With --new-certificate the server gets a new certificate first:
// run once without it (the client trusts the server and records its certificate), then with it at the same port, and
// the client refuses the server before sending anything. Exit status: 0 when the exchange completed, 2 when the
// client refused the server or could not connect, 1 on a usage or set-up error.
#include <sys/stat.h>
#include <xxhash.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "loopback.h"
#include "Kez_App.h"
#include "Ssl_Certificate/Ssl_Certificate.h"

namespace {

void print_log_line(std::string_view message, void *, Log_Info info) {
    std::string_view level = format_enum_name(static_cast<Kez_Log_Level>(info.user_flags));
    std::printf("    log %.*s: %.*s\n", static_cast<int>(level.size()), level.data(), static_cast<int>(message.size()),
                message.data());
    std::fflush(stdout);
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool make_identity(const std::string &key, const std::string &certificate, bool new_certificate) {
    if (!exists(key)) {
        std::printf("Making the server's RSA-4096 key in %s (a few seconds)...\n", key.c_str());
        std::fflush(stdout);
        if (int32_t ret = generate_rsa_private_key_pem(key, "kez_demo__"); ret != 0) {
            std::printf("Cannot make the key: %s\n", mbedtls_error_tprint(ret).c_str());
            return false;
        }
    }
    if (new_certificate || !exists(certificate)) {
        // A certificate depends only on the key and the names: a new one needs a new name.
        std::string name = new_certificate ? "Kez Demo " + std::to_string(std::time(nullptr)) : "Kez Demo";
        std::printf("Making the server's certificate for \"%s\" in %s\n", name.c_str(), certificate.c_str());
        if (int32_t ret = generate_certificate_pem(certificate, key, name, "Kez", "PT", "kez_demo__"); ret != 0) {
            std::printf("Cannot make the certificate: %s\n", mbedtls_error_tprint(ret).c_str());
            return false;
        }
    }
    return true;
}

// Runs one push and prints the size of the frame it wrote into `from`'s outgoing ring.
void send(Kez_Connection *from, const char *direction, const std::function<void()> &push) {
    int64_t before = from->socket.outgoing_buffer.length;
    push();
    std::printf("%s: sent a frame of %lld bytes\n", direction,
                static_cast<long long>(from->socket.outgoing_buffer.length - before));
}

// Pumps until `to` has decoded a frame and prints it; false when none came.
bool receive(Loopback_Pair *pair, Kez_Connection *to, const char *direction, Kez_Network_Message *message) {
    *message = Kez_Network_Message();
    Kez_Network_Message_Result result = loopback_receive(pair, to, message);
    if (result != Kez_Network_Message_Result::DESERIALIZED) {
        std::printf("%s: no frame arrived (%s)\n", direction, std::string(format_enum_name(result)).c_str());
        return false;
    }
    std::printf("%s: received %s\n", direction, kez_network_message_tprint(*message).c_str());
    return true;
}

void release(Kez_Network_Message *message) {
    kez_command_reset(message->request);
    kez_command_reset(message->response);
    kez_notification_reset(message->notification);
}

// The exchange once both ends have finished the handshake.
bool converse(Loopback_Pair *pair) {
    Kez_Connection *client = pair->client.get();
    Kez_Connection *server = pair->server_side.get();
    const char *to_server = "client -> server";
    const char *to_client = "server -> client";
    Kez_Network_Message message;

    Kez_Command_Request login_start;
    login_start.id = 1;
    login_start.type = Kez_Command_Type::LOGIN_START;
    login_start.data.login_start = {"ann@example.com", 0x6b657a, {1, 1, 3, 0}};
    login_start.time_created = monotonic_seconds();
    send(client, to_server, [&] { kez_connection_push_request(client, &login_start); });
    if (!receive(pair, server, to_server, &message)) return false;
    release(&message);

    Kez_Command_Response login_start_response;
    login_start_response.request_id = 1;
    login_start_response.type = Kez_Command_Type::LOGIN_START;
    login_start_response.data.login_start = {1, 0xde30, {1, 1, 3, 0}, 6, {1, 0, 0, 0}, {1, 9, 0, 0},
                                             Kez_Login_Type::PASSWORD};
    send(server, to_client, [&] { kez_connection_push_response(server, &login_start_response); });
    if (!receive(pair, client, to_client, &message)) return false;
    release(&message);
    // The client's response handler takes the oldest request as the one answered.
    kez_command_reset(*client->requests.get_first());
    client->requests.pop();

    std::printf("(the demo has no user database: both ends now count ann@example.com as logged in)\n");
    client->state = Kez_Connection_State::AUTHENTICATED;
    server->state = Kez_Connection_State::AUTHENTICATED;
    server->user_id = 1;

    for (Kez_Connection *from : {client, server}) {
        Kez_Notification heartbeat;
        heartbeat.type = Kez_Notification_Type::HEARTBEAT;
        Kez_Connection *to = from == client ? server : client;
        const char *direction = from == client ? to_server : to_client;
        send(from, direction, [&] { kez_connection_push_notification(from, &heartbeat); });
        if (!receive(pair, to, direction, &message)) return false;
        release(&message);
    }

    Kez_Command_Request upload;
    upload.id = 2;
    upload.type = Kez_Command_Type::UPLOAD_ASSET;
    upload.time_created = monotonic_seconds();
    std::vector<uint8_t> &content = upload.data.upload_asset.bytes;
    content.resize(KEZ_NETWORK_MESSAGE_CONTENT_BUDGET);
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    const uint64_t sent_checksum = XXH64(content.data(), content.size(), 0);
    upload.data.upload_asset.shelve_id = 1;
    upload.data.upload_asset.upload_transfers = {{1, static_cast<int64_t>(content.size())}};
    send(client, to_server, [&] { kez_connection_push_request(client, &upload); });
    if (!receive(pair, server, to_server, &message)) return false;
    const std::vector<uint8_t> &arrived = message.request.data.upload_asset.bytes;
    bool same = XXH64(arrived.data(), arrived.size(), 0) == sent_checksum;
    std::printf("    content: %zu bytes, %s\n", arrived.size(), same ? "the bytes sent" : "NOT the bytes sent");
    std::printf("    the client's copy kept for the answer holds %zu content bytes\n",
                client->requests.get_first()->data.upload_asset.bytes.size());
    release(&message);

    Kez_Command_Response upload_response;
    upload_response.request_id = 2;
    upload_response.type = Kez_Command_Type::UPLOAD_ASSET;
    send(server, to_client, [&] { kez_connection_push_response(server, &upload_response); });
    if (!receive(pair, client, to_client, &message)) return false;
    release(&message);
    kez_connection_pop_all_requests(client);
    return same;
}

} // namespace

int main(int argc, char **argv) {
    bool new_certificate = argc == 4 && std::string(argv[3]) == "--new-certificate";
    if ((argc != 3 && !new_certificate) || !kez_is_valid_port(std::string_view(argv[2]))) {
        std::fprintf(stderr, "usage: %s <folder> <port 1024-65535> [--new-certificate]\n", argv[0]);
        return 1;
    }
    std::string folder = argv[1];
    if (!folder.ends_with('/')) folder += '/';
    const std::string key = folder + "ssl_private_key.pem";
    const std::string certificate = folder + "ssl_certificate.pem";
    if (!make_identity(key, certificate, new_certificate)) return 1;

    Kez_App demo_app;
    app = &demo_app;
    kez_app_init(app, {1, 1, 3, 0});
    app->app_data_path = folder;
    context.logger = print_log_line;
    context.log_level = 1;

    if (!kez_network_init(&app->network, KEZ_NETWORK_SERVER_LABEL, key, certificate)) return 1;
    Loopback_Pair pair;
    std::printf("Server endpoint listening on port %s; the client connects to 127.0.0.1:%s\n", argv[2], argv[2]);
    bool connected = loopback_connect(&pair, &app->network, argv[2]);
    if (connected) connected = loopback_handshake(&pair);
    if (!connected) {
        std::printf("The client did not connect: its connection is %s.\n",
                    pair.client ? std::string(format_enum_name(pair.client->state)).c_str() : "not made");
        return 2;
    }
    std::printf("Handshake complete (TLS 1.2); both ends are AUTHENTICATING\n");
    bool completed = converse(&pair);
    kez_connection_destroy(pair.client);
    kez_connection_destroy(pair.server_side);
    std::printf(completed ? "Exchange complete.\n" : "Exchange failed.\n");
    return completed ? 0 : 1;
}
