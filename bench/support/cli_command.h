// Runs a command of the command line's client the way its process does: kez_cli_update at 60 ticks a second until
// the command ends, then the client released as the process would release it.
#pragma once

#include <chrono>
#include <thread>

#include "Kez_App.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Runtime/Context.h"
#include "Runtime/Int128.h"

constexpr double CLI_TICK_SECONDS = 1.0 / 60;

inline void sleep_until(double monotonic) {
    if (const double left = monotonic - monotonic_seconds(); left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// Ticks until the command ends; `after_tick()` runs after every tick.
template <class After_Tick>
void run_cli_command(After_Tick after_tick) {
    for (bool exit = false; !exit;) {
        app->current_time = monotonic_seconds();
        app->frame_end_time = app->current_time + CLI_TICK_SECONDS;
        exit = kez_cli_update(static_cast<float>(CLI_TICK_SECONDS)).exit;
        after_tick();
        if (!exit) sleep_until(app->frame_end_time);
    }
}

// Seconds from the tick that handled the LOGIN answer to the command's end; -1 when it never logged in.
inline double run_cli_command_from_login(Kez_Client &client) {
    double logged_in_at = 0;
    bool was_authenticated = client.connection.state == Kez_Connection_State::AUTHENTICATED;
    run_cli_command([&] {
        const bool authenticated = client.connection.state == Kez_Connection_State::AUTHENTICATED;
        if (!was_authenticated && authenticated) logged_in_at = monotonic_seconds();
        was_authenticated = authenticated;
    });
    return logged_in_at > 0 ? monotonic_seconds() - logged_in_at : -1;
}

// Ended as the process would end: the client record goes, and the context stops pointing into it.
inline void end_cli_command() {
    app->cli->client.reset();
    context.logger_data = nullptr;
    context.journal = nullptr;
}
