// Requests and responses: resets, checks and log lines, all walking the run-time description of each record
// (Dv_Type_Info.h); nothing here releases, checks or prints a record by hand. The codec instances are in
// Kez_Command_Codec.cpp.
#include "Kez_Command.h"

#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Utils.h"
#include "Runtime/Format.h"

// Resets, validates and prints command envelopes by handing a record's address and its
// dv::type_info to a generic walker, so a member added to a body's DV_RECORD is covered without a
// change here. The envelope's own fields are the exception: the two log-line functions name them
// one by one. Requests are move-only because the FIREWALL_GET body holds a unique_ptr, while
// responses can be copied.
DV_DEFAULT_MOVABLE(Kez_Command_Request_Data);
DV_DEFAULT_COPYABLE(Kez_Command_Response_Data);

std::string kez_command_error_to_string(Kez_Command_Error error) { return tprint("%", error); }

void kez_command_reset(Kez_Command_Request &request) {
    // The token is made of plain values, which the release below leaves as they are, so the
    // credentials need clearing separately.
    request.auth_token = {};
    dv::release_owned(&request, dv::type_info<Kez_Command_Request>());
}

void kez_command_reset(Kez_Command_Response &response) {
    // Build flags handed over by the handler are no longer this response's to release.
    Kez_Sync_Committed_Cl_Response &sync = response.data.sync_committed_cl;
    // The walk knows nothing of the flag, so the list is parked here while it runs: with 3
    // entries, the walk sees 0 and the final swap puts the 3 back. The flag is a scalar and
    // survives the release, which the second test relies on. Every body exists in `data` whatever
    // the type, so reading this one is valid for any response.
    std::vector<Kez_Build_Flag_Entry> handed_over;
    if (sync.skip_build_flags_free) handed_over.swap(sync.build_flags);
    dv::release_owned(&response, dv::type_info<Kez_Command_Response>());
    if (sync.skip_build_flags_free) sync.build_flags.swap(handed_over);
}

bool kez_command_request_is_valid(const Kez_Command_Request &request) {
    return dv::enums_are_named(&request, dv::type_info<Kez_Command_Request>());
}

bool kez_command_response_is_valid(const Kez_Command_Response &response) {
    return dv::enums_are_named(&response, dv::type_info<Kez_Command_Response>());
}

namespace {

template <class Envelope>
const dv::Member_Info &body_member() {
    // Looked up once per envelope type and then kept. The name must match the `data` member in
    // both envelopes' DV_RECORD, since the result is dereferenced unchecked.
    static const dv::Member_Info *const data = dv::find_member(dv::type_info<Envelope>(), "data");
    return *data;
}

} // namespace

std::string kez_command_request_tprint(const Kez_Command_Request &request) {
    String_Builder sb;
    sb.print("id: %; type: ", request.id);
    value_tprint(&request.type, dv::type_info<Kez_Command_Type>(), sb);
    // Only these two token fields are named, which keeps the hash out of the log.
    sb.print("; auth_token: {%, ", request.auth_token.machine_id);
    value_tprint(&request.auth_token.time_expires, dv::type_info<Timestamp128>(), sb);
    sb.append("}; content: ");
    // The whole request is passed, not just `data`, because the selecting `type` lies beside the
    // union.
    selected_variant_tprint(&request, body_member<Kez_Command_Request>(), sb);
    return sb.take();
}

std::string kez_command_response_tprint(const Kez_Command_Response &response) {
    String_Builder sb;
    sb.print("request_id: %; type: ", response.request_id);
    value_tprint(&response.type, dv::type_info<Kez_Command_Type>(), sb);
    sb.append("; error: ");
    value_tprint(&response.error, dv::type_info<Kez_Command_Error>(), sb);
    sb.append("; content: ");
    selected_variant_tprint(&response, body_member<Kez_Command_Response>(), sb);
    return sb.take();
}

// Passing an address picks the two-argument overload, so these printers do not call themselves.
#define KEZ_DEFINE_BODY_PRINTERS_(NAME, code, variant, Title)                                                        \
    std::string kez_struct_tprint(const Kez_##Title##_Request &body) {                                             \
        return kez_struct_tprint(&body, dv::type_info<Kez_##Title##_Request>());                                   \
    }                                                                                                              \
    std::string kez_struct_tprint(const Kez_##Title##_Response &body) {                                            \
        return kez_struct_tprint(&body, dv::type_info<Kez_##Title##_Response>());                                  \
    }
KEZ_COMMAND_TABLE(KEZ_DEFINE_BODY_PRINTERS_)

#define KEZ_DEFINE_NESTED_RECORD_PRINTER_(Type)                                                                      \
    std::string kez_struct_tprint(const Type &record) { return kez_struct_tprint(&record, dv::type_info<Type>()); }
KEZ_COMMAND_NESTED_RECORDS(KEZ_DEFINE_NESTED_RECORD_PRINTER_)
