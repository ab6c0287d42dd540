// The queue of client operations that commands create and the client runs one step at a time.
//
// Every command request the client sends is stamped with `current_request_id`: the id of the queued operation whose
// step is running (0 when none), so that an answer can be traced back to the operation that asked for it.
#pragma once

#include <cstdint>

struct Kez_Client_Request_Queue {
    uint64_t current_request_id = 0;  // the queued operation whose work is being done; 0: none
};
