// Hub records: their codec instances, checks and log lines, through the records' one member description.
#include "Kez_IPC.h"

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Utils.h"

// Checked at build time for the two bodies that hold data; the other union members are empty.
static_assert(dv::is_struct_self_contained<Kez_IPC_Set_Storage_Limit_Request>() &&
              dv::is_struct_self_contained<Kez_IPC_Stats_Response>());

// The explicit template argument selects the generic codec. Without it the call would prefer this
// non-template overload and recurse without end; the wrappers below rely on the same rule.
bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Request &request) {
    return write_binary<Kez_IPC_Request>(pool, request);
}
// `offset` goes on by reference, so a change the codec makes to it reaches the caller.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Request &request) {
    return write_binary<Kez_IPC_Request>(buffer, offset, request);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Request &request) {
    return read_binary<Kez_IPC_Request>(buffer, offset, request);
}
int64_t dv_bytes_needed(const Kez_IPC_Request &request) { return dv_bytes_needed<Kez_IPC_Request>(request); }

bool write_binary(std::vector<uint8_t> &pool, const Kez_IPC_Response &response) {
    return write_binary<Kez_IPC_Response>(pool, response);
}
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_IPC_Response &response) {
    return write_binary<Kez_IPC_Response>(buffer, offset, response);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_IPC_Response &response) {
    return read_binary<Kez_IPC_Response>(buffer, offset, response);
}
int64_t dv_bytes_needed(const Kez_IPC_Response &response) { return dv_bytes_needed<Kez_IPC_Response>(response); }

// Type 3, for example, is refused: the named values are 0, 1, 2 and 4.
bool kez_ipc_request_is_valid(const Kez_IPC_Request &request) {
    return dv::enums_are_named(&request, dv::type_info<Kez_IPC_Request>());
}

// Error 1 has two names and passes under either; error 2 has none and fails.
bool kez_ipc_response_is_valid(const Kez_IPC_Response &response) {
    return dv::enums_are_named(&response, dv::type_info<Kez_IPC_Response>());
}

// Defines one printer per record. The inner call passes two arguments, so it cannot select the
// one-argument overload being defined.
#define KEZ_DEFINE_IPC_PRINTER_(Type)                                                                                \
    std::string kez_struct_tprint(const Type &record) { return kez_struct_tprint(&record, dv::type_info<Type>()); }
// Each printer declared in the header needs its line here, or its callers fail to link.
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Request)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Response)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Set_Storage_Limit_Request)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Stats_Response)
KEZ_DEFINE_IPC_PRINTER_(Kez_IPC_Void)
