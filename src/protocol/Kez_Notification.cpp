// Notifications: their codec instances, reset, check and log line, all through the records' one member description.
#include "Kez_Notification.h"

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Type_Info.h"
#include "Kez_Utils.h"
#include "Runtime/Format.h"

// These bodies travel as their memory image, so the build must stop if one gains a member whose
// content lies outside the struct. Lock_Changes is left out because it holds a vector.
static_assert(dv::is_struct_self_contained<Kez_Notification_Shutting_Down>() &&
              dv::is_struct_self_contained<Kez_Notification_Admin_Log_Changed>() &&
              dv::is_struct_self_contained<Kez_Notification_Cl_Shelved>() &&
              dv::is_struct_self_contained<Kez_Notification_Cl_Committed>() &&
              dv::is_struct_self_contained<Kez_Notification_Committed_Cl_Changed>() &&
              dv::is_struct_self_contained<Kez_Notification_Lock_Request>() &&
              dv::is_struct_self_contained<Kez_Notification_Lock_Response>() &&
              dv::is_struct_self_contained<Kez_Notification_Heartbeat>() &&
              dv::is_struct_self_contained<Kez_Notification_Current_Changelist>());

// The explicit template argument selects the generic codec; a plain call would prefer this
// non-template overload and recurse without end. The same holds for the two functions below.
bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const Kez_Notification &notification) {
    return write_binary<Kez_Notification>(buffer, offset, notification);
}
bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, Kez_Notification &notification) {
    return read_binary<Kez_Notification>(buffer, offset, notification);
}
int64_t dv_bytes_needed(const Kez_Notification &notification) {
    return dv_bytes_needed<Kez_Notification>(notification);
}

void kez_notification_reset(Kez_Notification &notification) {
    dv::release_owned(&notification, dv::type_info<Kez_Notification>());
}

// A type code between table rows, such as 3, has no name and gives false.
bool kez_notification_is_valid(const Kez_Notification &notification) {
    return dv::enums_are_named(&notification, dv::type_info<Kez_Notification>());
}

std::string kez_notification_tprint(const Kez_Notification &notification) {
    // Looked up on the first call and kept. The string must match the member's name in
    // Kez_Notification, since the pointer is dereferenced below.
    static const dv::Member_Info *const data = dv::find_member(dv::type_info<Kez_Notification>(), "data");
    String_Builder sb;
    sb.append("type: ");
    value_tprint(&notification.type, dv::type_info<Kez_Notification_Type>(), sb);
    sb.append("; content: ");
    // Takes the whole notification, not just `data`, because the member that selects the variant,
    // `type`, lies beside it.
    selected_variant_tprint(&notification, *data, sb);
    return sb.take();
}

// The row HEARTBEAT, for example, defines the printer for Kez_Notification_Heartbeat, which passes
// the body's address and type description to the two-argument overload.
#define KEZ_DEFINE_NOTIFICATION_PRINTER_(NAME, code, variant, Title)                                                 \
    std::string kez_struct_tprint(const Kez_Notification_##Title &body) {                                          \
        return kez_struct_tprint(&body, dv::type_info<Kez_Notification_##Title>());                                \
    }
KEZ_NOTIFICATION_TABLE(KEZ_DEFINE_NOTIFICATION_PRINTER_)
