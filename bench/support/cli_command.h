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

// Ticks until the command ends, in the program's own tick loop (waiting between ticks on the client's socket and
// watcher); `after_tick()` runs after every tick and every move between ticks.
template <class After_Tick>
void run_cli_command(After_Tick after_tick) {
    if (app->target_tick_rate == 0) kez_set_tick_rate(1.0 / CLI_TICK_SECONDS);
    kez_run_tick_loop(
        app,
        [&](float delta_time) {
            const Kez_Update_Result result = kez_cli_update(delta_time);
            after_tick();
            return result;
        },
        kez_system_tick_clock(),
        [](std::vector<Kez_Wait_Descriptor> *descriptors) {
            if (app->cli && app->cli->client) kez_client_add_wait_descriptors(*app->cli->client, descriptors);
        });
}

// Ticks a client as a command does, in the program's own tick loop (waiting between ticks on the client's socket and
// watcher), until `done()` holds (checked after every tick and every move between ticks).
template <class Done>
void tick_client_until(Kez_Client &client, Done done) {
    if (done()) return;
    if (app->target_tick_rate == 0) kez_set_tick_rate(1.0 / CLI_TICK_SECONDS);
    kez_run_tick_loop(
        app,
        [&](float delta_time) {
            const Kez_Client_Update_Result result = kez_client_update(client, delta_time);
            return Kez_Update_Result{result.update_time, done()};
        },
        kez_system_tick_clock(),
        [&](std::vector<Kez_Wait_Descriptor> *descriptors) { kez_client_add_wait_descriptors(client, descriptors); });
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
