// One connection between a client and a server: on the server one per client, in a client the one to its server.
//
// Started with the members the repository and content code read; the transport completes the record (state, socket,
// rings, requests in flight and the work in progress on it).
#pragma once

#include <cstdint>

struct Kez_Connection {
    uint64_t id = 0;       // 0: none. Log lines about a connection begin "[conn:%] " with it.
    uint32_t user_id = 0;  // the logged-in user: 0 before login, 0xFFFFFFFF the bot user
};
