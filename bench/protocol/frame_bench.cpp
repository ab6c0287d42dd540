// Speed of message frames carrying a whole message's content (UPLOAD_ASSET requests of 65,292 content bytes), each
// figure beside a reference measured in the same run:
//
//   serialize    kez_network_message_serialize into the free space of an outgoing ring, against copying the same
//                frame's bytes into the ring with memcpy. Goal: at least 1 GB/s of content.
//   deserialize  kez_network_message_deserialize out of an incoming ring (checksum, decode, the content's list
//                allocated and filled), against memcpy of the frames out of the ring. Goal: at least 1 GB/s of content.
//   loopback     whole frames pushed by a client connection and decoded by the server's connection over the loopback,
//                under TLS 1.2 and over plain TCP through the same connection code (reported, no goal).
//
// Run it pinned to one core (taskset -c 3). The TLS run makes its own RSA-4096 key first (a few seconds). After the
// benchmark table a summary prints each figure, and FAIL for a figure below its goal.
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback.h"
#include "bench_reporter.h"
#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Ssl_Certificate/Ssl_Certificate.h"

namespace {

constexpr int64_t CONTENT = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
// Frames per loopback iteration: about 4 MiB of content.
constexpr int64_t LOOPBACK_FRAMES = 64;

Kez_Command_Request upload_request(uint64_t id) {
    Kez_Command_Request request;
    request.id = id;
    request.type = Kez_Command_Type::UPLOAD_ASSET;
    request.data.upload_asset.shelve_id = 1;
    request.data.upload_asset.upload_transfers = {{1, CONTENT}};
    std::vector<uint8_t> &bytes = request.data.upload_asset.bytes;
    bytes.resize(static_cast<size_t>(CONTENT));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return request;
}

// Makes room for one more frame in the way a flush would: an empty ring starts again at 0.
void make_room(Kez_Network_Buffer *ring) {
    if (static_cast<int64_t>(kez_network_buffer_get_available_continuous(ring).size()) < KEZ_NETWORK_MESSAGE_MAX_SIZE) {
        ring->cursor = 0;
        ring->length = 0;
    }
}

void BM_Serialize_Upload_Frames(benchmark::State &state) {
    const Kez_Command_Request request = upload_request(1);
    Kez_Network_Buffer ring = kez_network_buffer_alloc(KEZ_NETWORK_BUFFER_SIZE);
    for (auto _ : state) {
        make_room(&ring);
        int64_t size = kez_network_message_serialize(request, kez_network_buffer_get_available_continuous(&ring));
        if (size == 0) std::abort();
        kez_network_buffer_use(&ring, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CONTENT);
}

void BM_Copy_Frame_Into_Ring(benchmark::State &state) {
    std::vector<uint8_t> frame(KEZ_NETWORK_MESSAGE_MAX_SIZE);
    frame.resize(static_cast<size_t>(kez_network_message_serialize(upload_request(1), frame)));
    Kez_Network_Buffer ring = kez_network_buffer_alloc(KEZ_NETWORK_BUFFER_SIZE);
    for (auto _ : state) {
        make_room(&ring);
        std::memcpy(kez_network_buffer_get_available_continuous(&ring).data(), frame.data(), frame.size());
        kez_network_buffer_use(&ring, static_cast<int64_t>(frame.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CONTENT);
}

// A connection whose incoming ring holds as many frames as fit; refilled by rewinding it.
std::unique_ptr<Kez_Connection> connection_with_frames(int64_t *held) {
    std::unique_ptr<Kez_Connection> connection = kez_connection_create();
    kez_network_allocate_buffers(&connection->socket);
    Kez_Network_Buffer *ring = &connection->socket.incoming_buffer;
    const Kez_Command_Request request = upload_request(1);
    for (;;) {
        std::span<uint8_t> room = kez_network_buffer_get_available_continuous(ring);
        if (static_cast<int64_t>(room.size()) < KEZ_NETWORK_MESSAGE_MAX_SIZE) break;
        kez_network_buffer_use(ring, kez_network_message_serialize(request, room));
    }
    *held = ring->length;
    return connection;
}

void BM_Deserialize_Upload_Frames(benchmark::State &state) {
    int64_t held = 0;
    std::unique_ptr<Kez_Connection> connection = connection_with_frames(&held);
    Kez_Network_Buffer *ring = &connection->socket.incoming_buffer;
    for (auto _ : state) {
        if (ring->length == 0) ring->length = held;  // the frames are still in place: read them again
        Kez_Network_Message message;
        if (kez_network_message_deserialize(connection.get(), &message) != Kez_Network_Message_Result::DESERIALIZED)
            std::abort();
        benchmark::DoNotOptimize(message.request.data.upload_asset.bytes.data());
        kez_command_reset(message.request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CONTENT);
}

void BM_Copy_Frame_Out_Of_Ring(benchmark::State &state) {
    int64_t held = 0;
    std::unique_ptr<Kez_Connection> connection = connection_with_frames(&held);
    Kez_Network_Buffer *ring = &connection->socket.incoming_buffer;
    const int64_t frame_size = KEZ_NETWORK_MESSAGE_HEADER_SIZE + dv_bytes_needed(upload_request(1));
    std::vector<uint8_t> out(static_cast<size_t>(frame_size));
    for (auto _ : state) {
        if (ring->length == 0) ring->length = held;
        std::span<const uint8_t> frame =
            kez_network_buffer_read(ring, frame_size, connection->socket.continuous_buffer);
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CONTENT);
}

// ---- loopback ---------------------------------------------------------------------------------------------------

struct Loopback_Setup {
    Kez_App bench_app;
    std::string folder;  // the key, the certificate and known_servers.db; empty until made
};
Loopback_Setup setup;

// The process's application record with a server identity of its own, made once.
Loopback_Setup &loopback_setup() {
    if (!setup.folder.empty()) return setup;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kez_frame_bench_XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    setup.folder = pattern + "/";
    app = &setup.bench_app;
    app->app_data_path = setup.folder;
    context.logger = [](std::string_view, void *, Log_Info) {};
    const std::string key = setup.folder + "ssl_private_key.pem";
    const std::string certificate = setup.folder + "ssl_certificate.pem";
    if (generate_rsa_private_key_pem(key, "frame_bnch") != 0) std::abort();
    if (generate_certificate_pem(certificate, key, "Frame Bench", "Kez", "PT", "frame_bnch") != 0) std::abort();
    if (!kez_network_init(&app->network, KEZ_NETWORK_SERVER_LABEL, key, certificate)) std::abort();
    return setup;
}

// Sends LOOPBACK_FRAMES uploads from the client and decodes them all on the server's end.
void send_uploads(Loopback_Pair *pair) {
    Kez_Connection *client = pair->client.get();
    Kez_Connection *server = pair->server_side.get();
    int64_t sent = 0;
    int64_t received = 0;
    uint64_t id = 0;
    bool done = loopback_pump(pair, [&] {
        while (sent < LOOPBACK_FRAMES && kez_connection_can_push_request(client)) {
            Kez_Command_Request request = upload_request(++id);
            if (!kez_connection_push_request(client, &request)) std::abort();
            sent++;
        }
        Kez_Network_Message message;
        while (kez_network_message_deserialize(server, &message) == Kez_Network_Message_Result::DESERIALIZED) {
            kez_command_reset(message.request);
            message = Kez_Network_Message();
            received++;
            kez_command_reset(*client->requests.get_first());  // as if answered
            client->requests.pop();
        }
        return received == LOOPBACK_FRAMES;
    });
    if (!done) std::abort();
}

void BM_Loopback_Tls_Upload(benchmark::State &state) {
    Loopback_Setup &setup = loopback_setup();
    Loopback_Pair pair;
    if (!loopback_connect(&pair, &setup.bench_app.network) || !loopback_handshake(&pair)) std::abort();
    pair.client->state = Kez_Connection_State::AUTHENTICATED;
    for (auto _ : state) send_uploads(&pair);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LOOPBACK_FRAMES * CONTENT);
}

void BM_Loopback_Plain_Tcp_Upload(benchmark::State &state) {
    Loopback_Setup &setup = loopback_setup();
    Loopback_Pair pair;
    if (!loopback_connect(&pair, &setup.bench_app.network)) std::abort();
    // The same connections over plain TCP sockets: both pass the handshake at once.
    pair.client->socket = Kez_Socket();
    if (!kez_network_connect(&pair.client->socket, "127.0.0.1", pair.port, /*with_ssl=*/false)) std::abort();
    Kez_Socket accepted;
    if (!loopback_wait_for([&] { return kez_network_accept(&pair.server, &accepted); }, {})) std::abort();
    pair.server_side->socket = std::move(accepted);
    pair.client->state = Kez_Connection_State::AUTHENTICATED;
    pair.server_side->state = Kez_Connection_State::AUTHENTICATING;
    for (auto _ : state) send_uploads(&pair);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LOOPBACK_FRAMES * CONTENT);
}

BENCHMARK(BM_Serialize_Upload_Frames)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Copy_Frame_Into_Ring)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Deserialize_Upload_Frames)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Copy_Frame_Out_Of_Ring)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Loopback_Tls_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Loopback_Plain_Tcp_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Prints one figure beside its reference; false when it misses `goal` bytes per second (0: no goal).
bool print_figure(const Recording_Reporter &reporter, const char *what, const std::string &ours,
                  const std::string &reference, const char *reference_name, double goal) {
    auto a = reporter.bytes_per_second.find(ours);
    auto b = reporter.bytes_per_second.find(reference);
    if (a == reporter.bytes_per_second.end() || b == reporter.bytes_per_second.end()) return true;  // filtered out
    bool ok = a->second >= goal;
    std::printf("%-12s %9.1f MB/s of content  %s %9.1f MB/s  ratio %5.1f %%", what, a->second / 1e6, reference_name,
                b->second / 1e6, 100 * a->second / b->second);
    if (goal > 0) std::printf("  goal >= %.0f MB/s  %s", goal / 1e6, ok ? "ok" : "FAIL");
    std::printf("\n");
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("frames: UPLOAD_ASSET requests of %lld content bytes (%lld bytes a frame)\n",
                static_cast<long long>(CONTENT),
                static_cast<long long>(KEZ_NETWORK_MESSAGE_HEADER_SIZE + dv_bytes_needed(upload_request(1))));
    Recording_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    bool ok = print_figure(reporter, "serialize", "BM_Serialize_Upload_Frames", "BM_Copy_Frame_Into_Ring",
                           "memcpy into the ring", 1e9);
    ok &= print_figure(reporter, "deserialize", "BM_Deserialize_Upload_Frames", "BM_Copy_Frame_Out_Of_Ring",
                       "memcpy out of the ring", 1e9);
    ok &= print_figure(reporter, "loopback", "BM_Loopback_Tls_Upload", "BM_Loopback_Plain_Tcp_Upload",
                       "plain TCP", 0);
    if (!setup.folder.empty()) std::filesystem::remove_all(setup.folder);
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
