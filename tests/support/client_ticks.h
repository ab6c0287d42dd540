// Ticking a real client in the test's own process, as the command line runs it: the client's journal is the
// context's for the tick.
#pragma once

#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Runtime/Context.h"
#include "server_process.h"

// One tick. With `slice` above 0 the tick's deadline lies that many seconds ahead; otherwise the application's
// deadline stays as it is.
inline void tick_client(Kez_Client &client, double slice = 0) {
    Journal *saved = context.journal;
    context.journal = &client.journal;
    if (slice > 0) app->frame_end_time = monotonic_seconds() + slice;
    kez_client_update(client, 0);
    context.journal = saved;
}

// Ticks until `condition` holds; false after `seconds`.
template <class Condition>
bool tick_client_until(Kez_Client &client, Condition condition, double seconds, double slice = 0) {
    return wait_until(
        [&] {
            tick_client(client, slice);
            return condition();
        },
        seconds);
}
