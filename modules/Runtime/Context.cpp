/*
 * Builds the process's one context at start-up; the storage is a function-local static, so it
 * exists once the initialiser asks for it.
 */
#include "Runtime/Context.h"

#include "Runtime/Log.h"
#include "Runtime/Temp_Storage.h"

Temp_Storage &process_temporary_storage() {
    static Temp_Storage storage;
    return storage;
}

Context context = {
    .logger = runtime_default_logger,
    .logger_data = nullptr,
    .log_level = 0,
    .temporary_storage = &process_temporary_storage(),
    .journal = nullptr,
    .random_state = {0, 0},
    .assertion_failed = nullptr,
};
