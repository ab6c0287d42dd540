// The client's response frame (kez_client_handle_response) fed with sequences of responses of any type, id, error and
// multi-part flag, while the client holds random requests awaiting answers.
//
// Input: byte 0 the number of awaited requests (mod 9), then per request one byte for its type; then records of 4
// bytes, one response each: its type, an id offset from the head's id (0 answers the head), an error choice (0: none)
// and a flag byte (bit 0: the multi-part `finished`). Nothing may crash, and the awaited ring never underflows nor
// keeps a request after the connection was dropped.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "fuzz_support.h"

namespace {

constexpr Kez_Command_Error ERRORS[] = {Kez_Command_Error::NONE, Kez_Command_Error::INTERNAL_ERROR,
                                        Kez_Command_Error::EXPIRED_AUTH_TOKEN, Kez_Command_Error::SHELVE_NOT_FOUND};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    if (size < 1) return 0;
    Kez_App record;
    record.mode = Kez_Mode::CLI;
    record.app_data_path = fuzz::fresh_folder("app");
    app = &record;
    {
        std::unique_ptr<Kez_Client> client = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
        Kez_Connection &connection = client->connection;
        connection.state = Kez_Connection_State::AUTHENTICATED;
        size_t at = 0;
        const size_t awaited = data[at++] % 9;
        for (size_t i = 0; i < awaited && at < size; i++) {
            Kez_Command_Request request;
            request.id = ++client->last_request_id;
            request.type = static_cast<Kez_Command_Type>(data[at++]);
            connection.requests.push(std::move(request));
        }
        while (at + 4 <= size) {
            Kez_Command_Response response;
            response.type = static_cast<Kez_Command_Type>(data[at]);
            const Kez_Command_Request *head = connection.requests.get_first();
            response.request_id = (head ? head->id : 0) + data[at + 1];
            response.error = ERRORS[data[at + 2] % std::size(ERRORS)];
            const bool finished = (data[at + 3] & 1) != 0;
            response.data.firewall_get.finished = finished;
            at += 4;
            const int64_t before = connection.requests.count;
            kez_client_handle_response(*client, response);
            FUZZ_CHECK(connection.requests.count >= 0 && connection.requests.count <= before);
            if (connection.state == Kez_Connection_State::DISCONNECTED) {
                FUZZ_CHECK(connection.requests.count == 0);
                connection.state = Kez_Connection_State::AUTHENTICATED;
            }
        }
        kez_client_destroy(client, false);
    }
    app = nullptr;
    return 0;
}
