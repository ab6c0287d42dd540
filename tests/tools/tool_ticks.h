// What the test programs that run a real client in their own process share (no test framework here): the tick loop,
// a line printed at once, an option's value.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Runtime/Int128.h"

// Ticks the client at up to 60 a second until `done()` holds or `seconds` have passed; whether it held.
template <class Done>
bool tick_until(Kez_Client &client, Done done, double seconds) {
    const double end = monotonic_seconds() + seconds;
    while (!done()) {
        if (monotonic_seconds() > end) return false;
        app->frame_end_time = monotonic_seconds() + 1.0 / 60;
        kez_client_update(client, 1.0f / 60);
        const double left = app->frame_end_time - monotonic_seconds();
        if (left > 0 && !client.is_working) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    return true;
}

// Whether the client has nothing left to do: idle, no reconcile asked for, no queued request, no answer awaited.
inline bool is_settled(Kez_Client &client) {
    return client.state == Kez_Client_State::IDLE && client.reconcile_request.type == Kez_Reconcile_Type::NONE &&
           client.request_queue.requests.empty() && client.request_queue.requests_waiting_add.empty() &&
           !kez_client_has_pending_requests(client);
}

// Prints a line and flushes it, so that a test reading the program's output sees it at once.
inline void print_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The value after the first `name` among the arguments, or `fallback`.
inline std::string_view option(const std::vector<std::string_view> &args, std::string_view name,
                               std::string_view fallback) {
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}
