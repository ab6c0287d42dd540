// Requests and responses: their codec instances, resets, checks and log lines. Every operation goes through the one
// member description of each record (Dv_Record.h), generically; nothing here encodes or prints a record by hand.
#include "Kez_Command.h"

#include <utility>

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Utils.h"
#include "Runtime/Format.h"

// The bodies the wire carries as memory images, and those it carries member by member although every member has a
// fixed size (their working members stay home).
static_assert(dv::is_struct_self_contained<Kez_Login_Request>() && dv::is_struct_self_contained<Kez_Login_Response>() &&
              dv::is_struct_self_contained<Kez_Shutdown_Request>() &&
              dv::is_struct_self_contained<Kez_Check_Integrity_Request>() &&
              dv::is_struct_self_contained<Kez_Bot_Token_Get_Request>() &&
              dv::is_struct_self_contained<Kez_Bot_Token_Get_Response>() &&
              dv::is_struct_self_contained<Kez_Server_Stats_Request>() &&
              dv::is_struct_self_contained<Kez_User_Add_Response>() &&
              dv::is_struct_self_contained<Kez_Project_Add_Response>() &&
              dv::is_struct_self_contained<Kez_Branch_Add_Response>() &&
              dv::is_struct_self_contained<Kez_Tag_Add_Response>() &&
              dv::is_struct_self_contained<Kez_Tag_Remove_Response>() &&
              dv::is_struct_self_contained<Kez_Stable_State_Change_Request>() &&
              dv::is_struct_self_contained<Kez_Stable_State_Change_Response>() &&
              dv::is_struct_self_contained<Kez_Get_Begin_Request>() &&
              dv::is_struct_self_contained<Kez_Shelve_Begin_Response>() &&
              dv::is_struct_self_contained<Kez_Shelve_End_Request>() &&
              dv::is_struct_self_contained<Kez_Shelve_End_Response>() &&
              dv::is_struct_self_contained<Kez_Shelve_Abort_Request>() &&
              dv::is_struct_self_contained<Kez_Shelf_Remove_Response>() &&
              dv::is_struct_self_contained<Kez_Commit_Response>() &&
              dv::is_struct_self_contained<Kez_Upload_Asset_Response>() &&
              dv::is_struct_self_contained<Kez_Ask_Lock_Request>() &&
              dv::is_struct_self_contained<Kez_Ask_Lock_Response>() &&
              dv::is_struct_self_contained<Kez_Give_Lock_Request>() &&
              dv::is_struct_self_contained<Kez_Hook_Force_Trigger_Request>() &&
              dv::is_struct_self_contained<Kez_Hook_Force_Trigger_Response>() &&
              dv::is_struct_self_contained<Kez_Transfer_Info>() && dv::is_struct_self_contained<Kez_Shelve_Asset>() &&
              dv::is_struct_self_contained<Kez_Checked_Cl>() && dv::is_struct_self_contained<Kez_Query_Cl>() &&
              dv::is_struct_self_contained<Kez_Query_Cl_Entry>() &&
              dv::is_struct_self_contained<Kez_Required_Transfer>());
// The negated checks guard the opposite change: if one of these bodies became self-contained, the
// build would stop here instead of its wire form silently turning into a memory image.
static_assert(!dv::is_struct_self_contained<Kez_Login_Start_Response>() &&
              !dv::is_struct_self_contained<Kez_Admin_Log_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Firewall_Get_Request>() &&
              !dv::is_struct_self_contained<Kez_Project_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Sync_Committed_Cl_Request>() &&
              !dv::is_struct_self_contained<Kez_Shelve_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Commit_Request>());

// ---------------------------------------------------------------------------------------------------------------
// Codec instances.

bool write_binary(std::vector<uint8_t> &pool, const Kez_Command_Request &request) {
    // The explicit template argument is essential. In a plain `write_binary(pool, request)` the
    // compiler prefers this non-template overload to the template, so the function would call
    // itself without end. The same holds for the other forwarding functions of this section.
    return write_binary<Kez_Command_Request>(pool, request);
}
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Request &request) {
    return write_binary<Kez_Command_Request>(buffer, offset, request);
}
// The record is filled in place, and the bool is the template's own result, passed on unchanged.
// Whether the decoded enum values are named is a separate question, answered by
// `kez_command_request_is_valid`.
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Request &request) {
    return read_binary<Kez_Command_Request>(buffer, offset, request);
}
int64_t dv_bytes_needed(const Kez_Command_Request &request) { return dv_bytes_needed<Kez_Command_Request>(request); }
Kez_Command_Request dv_copy(const Kez_Command_Request &request) { return dv_copy<Kez_Command_Request>(request); }

// The response set mirrors the request set one for one; a change to a signature in one normally
// belongs in the other as well.
bool write_binary(std::vector<uint8_t> &pool, const Kez_Command_Response &response) {
    return write_binary<Kez_Command_Response>(pool, response);
}
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Response &response) {
    return write_binary<Kez_Command_Response>(buffer, offset, response);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Response &response) {
    return read_binary<Kez_Command_Response>(buffer, offset, response);
}
int64_t dv_bytes_needed(const Kez_Command_Response &response) { return dv_bytes_needed<Kez_Command_Response>(response); }
Kez_Command_Response dv_copy(const Kez_Command_Response &response) { return dv_copy<Kez_Command_Response>(response); }

// ---------------------------------------------------------------------------------------------------------------

std::string kez_command_error_to_string(Kez_Command_Error error) { return tprint("%", error); }

void kez_command_reset(Kez_Command_Request &request) {
    // The token is cleared by its own assignment. The rest goes through the record's type
    // description, so a new body member needs its description and no extra line here.
    request.auth_token = {};
    dv::release_owned(&request, dv::type_info<Kez_Command_Request>());
}

void kez_command_reset(Kez_Command_Response &response) {
    // Build flags handed over by the handler are no longer this response's to release.
    Kez_Sync_Committed_Cl_Response &sync = response.data.sync_committed_cl;
    std::vector<Kez_Build_Flag_Entry> handed_over;
    // The swap moves the entries aside without copying them. With three flags handed over,
    // `release_owned` meets an empty vector, and the three entries return to `build_flags`
    // afterwards in the same storage, so pointers to them stay valid. When the flag is off,
    // neither swap runs and the entries are released with the rest.
    if (sync.skip_build_flags_free) handed_over.swap(sync.build_flags);
    dv::release_owned(&response, dv::type_info<Kez_Command_Response>());
    // The flag is read a second time after the release, so this step depends on `release_owned`
    // leaving it unchanged. If it came back false, the entries would be destroyed with
    // `handed_over` when the function returns.
    if (sync.skip_build_flags_free) sync.build_flags.swap(handed_over);
}

// Valid means only that the enum values pass `enums_are_named`. No project or user database is at
// hand here, so whether an id refers to something that exists remains for the code handling the
// request to check.
bool kez_command_request_is_valid(const Kez_Command_Request &request) {
    return dv::enums_are_named(&request, dv::type_info<Kez_Command_Request>());
}

// The same enum check for the answering side, with the same limit: a true result does not mean
// that the command succeeded, which is what `error` tells.
bool kez_command_response_is_valid(const Kez_Command_Response &response) {
    return dv::enums_are_named(&response, dv::type_info<Kez_Command_Response>());
}

namespace {

// Finds the description of the envelope's `data` member, which the printers below need to reach
// the body.
template <class Envelope>
const dv::Member_Info &body_member() {
    // The static is initialised once per envelope type, so the search by name is not repeated for
    // each log line. The name is matched as text at run time: renaming the member in the record
    // compiles without complaint here, so this string has to be changed along with it.
    static const dv::Member_Info *const data = dv::find_member(dv::type_info<Envelope>(), "data");
    return *data;
}

} // namespace

std::string kez_command_request_tprint(const Kez_Command_Request &request) {
    String_Builder sb;
    sb.print("id: %; type: ", request.id);
    value_tprint(&request.type, dv::type_info<Kez_Command_Type>(), sb);
    // Of the token, only the machine id and the expiry time are written to the text. The envelope
    // is printed field by field for that reason, while the body goes through the generic printer.
    sb.print("; auth_token: {%, ", request.auth_token.machine_id);
    value_tprint(&request.auth_token.time_expires, dv::type_info<Timestamp128>(), sb);
    sb.append("}; content: ");
    // The whole request is passed, not `data` alone, because the `type` that tells which body is
    // in use sits beside `data` in the envelope.
    selected_variant_tprint(&request, body_member<Kez_Command_Request>(), sb);
    return sb.take();
}

std::string kez_command_response_tprint(const Kez_Command_Response &response) {
    String_Builder sb;
    // A response prints `request_id` where a request prints `id`, which lets the two log lines be
    // matched by number.
    sb.print("request_id: %; type: ", response.request_id);
    value_tprint(&response.type, dv::type_info<Kez_Command_Type>(), sb);
    sb.append("; error: ");
    // The error is printed for every response, successful ones included, so the line has the same
    // layout in both cases.
    value_tprint(&response.error, dv::type_info<Kez_Command_Error>(), sb);
    sb.append("; content: ");
    selected_variant_tprint(&response, body_member<Kez_Command_Response>(), sb);
    return sb.take();
}

// Each table row yields two printers, and only `Title` is used of its four arguments. A `Title` of
// Login gives the overloads for `Kez_Login_Request` and `Kez_Login_Response`, so both types must
// exist under exactly these names. The inner call passes a pointer and a type description, which
// selects the generic two-argument overload and not the function being defined.
#define KEZ_DEFINE_BODY_PRINTERS_(NAME, code, variant, Title)                                                        \
    std::string kez_struct_tprint(const Kez_##Title##_Request &body) {                                             \
        return kez_struct_tprint(&body, dv::type_info<Kez_##Title##_Request>());                                   \
    }                                                                                                              \
    std::string kez_struct_tprint(const Kez_##Title##_Response &body) {                                            \
        return kez_struct_tprint(&body, dv::type_info<Kez_##Title##_Response>());                                  \
    }
// A command added to the table gets its printers here by itself. The wire-form assertions at the
// top are written by hand, so a new body is not covered by them until it is listed there.
KEZ_COMMAND_TABLE(KEZ_DEFINE_BODY_PRINTERS_)

#define KEZ_DEFINE_NESTED_RECORD_PRINTER_(Type)                                                                      \
    std::string kez_struct_tprint(const Type &record) { return kez_struct_tprint(&record, dv::type_info<Type>()); }
KEZ_COMMAND_NESTED_RECORDS(KEZ_DEFINE_NESTED_RECORD_PRINTER_)
