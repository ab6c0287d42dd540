// The binary codec instances of requests and responses: the generic codecs of Dv_Binary.h, compiled once here (they
// are the heaviest template code of the program), and the wire form of the bodies pinned.
#include "Kez_Command.h"

#include "Dv_Serialization/Dv_Binary.h"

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
// Every negation stands on its own, so a single body in this list becoming self-contained is
// enough to stop the build. Such a change, for example dropping the one member that keeps a type
// off the memory-image path, would alter the bytes on the wire without any codec code being
// edited.
static_assert(!dv::is_struct_self_contained<Kez_Login_Start_Response>() &&
              !dv::is_struct_self_contained<Kez_Admin_Log_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Firewall_Get_Request>() &&
              !dv::is_struct_self_contained<Kez_Project_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Sync_Committed_Cl_Request>() &&
              !dv::is_struct_self_contained<Kez_Shelve_Sync_Request>() &&
              !dv::is_struct_self_contained<Kez_Commit_Request>());

// The offset is passed through by reference, so the caller's own position is the one the generic
// codec works on, and its result is returned unchanged.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Request &request) {
    // The explicit template argument matters: it leaves only the templates as candidates. A plain
    // call with the same arguments would prefer this non-template overload and recurse without
    // end. The five functions below rely on the same rule.
    return write_binary<Kez_Command_Request>(buffer, offset, request);
}
// Decoding goes straight into the caller's request, with no temporary here, so a false result does
// not promise that its earlier contents are still there.
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Request &request) {
    return read_binary<Kez_Command_Request>(buffer, offset, request);
}
// The size is asked of the value, not just of the type, so measure the same request that is then
// written and leave it unchanged in between.
int64_t dv_bytes_needed(const Kez_Command_Request &request) { return dv_bytes_needed<Kez_Command_Request>(request); }

// The overload is picked at compile time from the type of the object passed, not from the buffer's
// bytes. The caller therefore has to know whether it holds a request or a response before it
// decodes.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Command_Response &response) {
    return write_binary<Kez_Command_Response>(buffer, offset, response);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Command_Response &response) {
    return read_binary<Kez_Command_Response>(buffer, offset, response);
}
// Sizing and writing a response both go through the generic codec for the same type, which keeps
// this number tied to what write_binary produces.
int64_t dv_bytes_needed(const Kez_Command_Response &response) { return dv_bytes_needed<Kez_Command_Response>(response); }

