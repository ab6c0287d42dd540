// Marks on changelists: build flags and the stable state (kept by the server, mirrored by clients), and content flags
// (computed by a client from the shared workspace configuration `.kez_config`).
//
// Build flags: a project defines up to 16 (`Kez_Build_Flag`, ids 1 to 16, stored with the project data); a revision
// carries at most one value per flag id (`Kez_Build_Flag_Entry`), never one in state NONE: setting NONE removes it.
// Values keep the order in which they were first set.
//
// Stable state: held by a committed changelist's entry in cl.db; each branch keeps a stable head (`branch_info`),
// the newest STABLE changelist of the branch, which moves forward only to a greater id and back only when the
// changelist it names stops being STABLE. A build-flag change makes an UNKNOWN committed changelist STABLE once every
// flag that `affects_stable` is OK on the changed revision; nothing else sets a state automatically.
//
// Content flags: `.kez_config` at the workspace root holds up to 16 definitions, each a name or an icon and a list of
// path patterns (Kez_Workspace_Patterns.h):
//
//     [content]
//     icon = code
//     name = code
//     always_visible = false
//     patterns
//     *.cpp
//     !third_party/*
//
// Keys are read without regard to ASCII case; "#" starts a comment ("\#" does not); after "patterns" every line up to
// the next "[content]" is a pattern. Definitions get ids 1, 2, ... in the order they are accepted; a committed
// changelist's `content_flag_mask` has bit (id - 1) set when a file it changed matches that flag. Masks live in
// memory only.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Changelist.h"
#include "Kez_Hooks.h"
#include "Kez_Workspace_Patterns.h"

struct Kez_Build_Flag;
struct Kez_Project;
struct String_Builder;

inline constexpr uint8_t KEZ_MAX_BUILD_FLAGS = 16;
inline constexpr uint8_t KEZ_MAX_CONTENT_FLAGS = 16;
inline constexpr std::string_view KEZ_CONFIG_FILE_NAME = ".kez_config";

// ---- content flags ------------------------------------------------------------------------------------------------

struct Kez_Content_Flag {
    std::string name;
    std::string icon;
    bool always_visible = false;  // shown faded when not set, instead of hidden
    std::vector<Kez_Path_Match_Entry> patterns;  // in file order
    uint8_t id = 0;                              // 1 to 16; the flag of id n is at position n - 1
};

// The parse of a whole `.kez_config` text: appends each accepted definition to `flags` (which must be empty) and logs
// what it drops; false at the first load error.
bool kez_workspace_parse_config(std::string_view text, std::vector<Kez_Content_Flag> &flags);

struct Kez_Property {
    std::string_view key;    // trimmed; the text before the first "=" that lies before the comment
    std::string_view value;  // trimmed; the text after that "=" to the end of the line
};
// Splits one configuration line into key and value (views into `line`). The comment starts at the first "#" that is
// not preceded by a backslash; it bounds the key and the search for "=" but not the value.
Kez_Property read_property(std::string_view line);

// Empties the list (each flag's texts and patterns go with it).
void clear_flags(std::vector<Kez_Content_Flag> &flags);

// Whether a key-form path matches a flag's pattern list: entries in order, exceptions tested only once the path
// matched and plain entries only while it does not; an exact match is final.
bool kez_relative_path_norm_matches(std::string_view relative_path_norm,
                                    const std::vector<Kez_Path_Match_Entry> &patterns);

// Appends one definition in file form: "[content]", "name = %" (when set and not the icon), "icon = %",
// "always_visible = %", "patterns", each pattern's parsed line, and an empty line.
void kez_content_flag_save(String_Builder &sb, const Kez_Content_Flag &flag);
// The name, or the icon when the name is empty.
std::string_view kez_content_flag_name(const Kez_Content_Flag &flag);
// 1 << (id - 1) for ids 1 to 16, else 0.
uint16_t kez_content_flag_id_to_mask(uint8_t id);

// ---- build flags: values and look-ups ----------------------------------------------------------------------------

// Sets a value on a revision: absent and NONE change nothing; absent and another state append it; NONE removes the
// stored one; the same state with equal data (or with `ignore_flag_data`) changes nothing; otherwise the state, and
// the data unless `ignore_flag_data`, are replaced. Stored data is taken over from `entry` (left empty). True when
// the revision changed.
bool kez_cl_revision_set_build_flag(Kez_Changelist_Revision &revision, Kez_Build_Flag_Entry &entry,
                                    bool ignore_flag_data);
// The revision's value of a flag id, or null.
Kez_Build_Flag_Entry *kez_cl_revision_get_build_flag_entry(Kez_Changelist_Revision &revision, uint8_t flag_id);

// The first of the project's flags with that id, or null.
Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, uint8_t flag_id);
// The first flag whose key (utf8_to_lower_unique of its name, or of its icon when the name is empty) equals the key
// of `flag_name`, or null.
Kez_Build_Flag *kez_project_get_build_flag(Kez_Project &project, std::string_view flag_name);

// The display name: the name, or the icon when the name is empty.
std::string_view kez_build_flag_name(const Kez_Build_Flag &flag);
// "none", "running", "ok", "fail"; "unknown" for a value outside the enumeration.
std::string_view kez_build_flag_state_name(Kez_Build_Flag_State state);

struct Kez_Build_Flag_State_Parse {
    Kez_Build_Flag_State state = Kez_Build_Flag_State::NONE;
    bool ok = false;
};
// "none", "running", "ok" or "fail" in any ASCII case, nothing around them.
Kez_Build_Flag_State_Parse kez_build_flag_state_from_name(std::string_view text);
// "<display name> (<state>)", then a line feed and the data when there is data.
std::string kez_build_flag_tooltip_tprint(const Kez_Build_Flag &flag, Kez_Build_Flag_State state,
                                          std::string_view data);

// Same count and pairwise equal flags (names and icons byte for byte).
bool equal(const std::vector<Kez_Build_Flag> &a, const std::vector<Kez_Build_Flag> &b);
// Same id and state, and the same data unless `ignore_data`.
bool equal(const Kez_Build_Flag_Entry &a, const Kez_Build_Flag_Entry &b, bool ignore_data);

// ---- build flags: duplicate checks -------------------------------------------------------------------------------

// Bits: what a build flag shares with another build flag or with a content flag.
enum class Kez_Build_Flag_Duplicate : uint8_t {
    NONE = 0,
    BUILD_FLAG_NAME = 1,
    BUILD_FLAG_ICON = 2,
    BUILD_FLAG_NO_NAME_NOR_ICON = 4,
    CONTENT_FLAG_NAME = 8,
    CONTENT_FLAG_ICON = 16,
    MASK_BUILD_FLAG = 7,
    MASK_NAME = 9,
    MASK_ICON = 18,
    MASK_CONTENT_FLAG = 24,
};
constexpr Kez_Build_Flag_Duplicate operator|(Kez_Build_Flag_Duplicate a, Kez_Build_Flag_Duplicate b) {
    return static_cast<Kez_Build_Flag_Duplicate>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr Kez_Build_Flag_Duplicate &operator|=(Kez_Build_Flag_Duplicate &a, Kez_Build_Flag_Duplicate b) {
    return a = a | b;
}
// True when `value` holds any bit of `mask`.
constexpr bool has_any(Kez_Build_Flag_Duplicate value, Kez_Build_Flag_Duplicate mask) {
    return (static_cast<uint8_t>(value) & static_cast<uint8_t>(mask)) != 0;
}

// Reports a failed assertion for every pair of values with the same flag id; changes nothing.
void kez_ensure_no_duplicate_build_flag_ids(const std::vector<Kez_Build_Flag_Entry> &entries);

struct Kez_Build_Flag_Id_Set {
    std::bitset<KEZ_MAX_BUILD_FLAGS + 1> ids;  // bit n: flag id n
    bool any = false;
};
// The ids of flags whose icons are equal byte for byte (two empty icons included). An id above 16 is a failed
// assertion and sets no bit.
Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_icon_talloc(const std::vector<Kez_Build_Flag> &flags);
// The ids of flags with a non-empty name equal to another's, letters A-Z folded.
Kez_Build_Flag_Id_Set kez_get_build_flag_ids_with_duplicate_name_talloc(const std::vector<Kez_Build_Flag> &flags);

struct Kez_Build_Flag_Duplicates {
    Kez_Build_Flag_Duplicate mask = Kez_Build_Flag_Duplicate::NONE;
    std::array<Kez_Build_Flag_Duplicate, KEZ_MAX_BUILD_FLAGS + 1> per_id{};  // index: flag id (0 unused)
    std::vector<std::string> names;  // the shared name keys, each once
    std::vector<std::string> icons;  // the shared icons, each once
};
// The build flags against each other (names by their case-insensitive keys, icons as stored), then, only when they
// share nothing, against the content flags. A flag whose id is outside 1 to 16 is a failed assertion and is left out.
Kez_Build_Flag_Duplicates kez_get_duplicated_build_flags_talloc(const std::vector<Kez_Build_Flag> &build_flags,
                                                                 const std::vector<Kez_Content_Flag> &content_flags);

// ---- build flags and stable state: the client's copy -------------------------------------------------------------
//
// The server's handlers are declared in Kez_Server.h; the client's copy is changed by kez_client_set_cl_stable_state
// and kez_client_set_build_flag (Kez_Client.h).

// The branch's stable head after `entry` went from `old_state` to its current state: a newly STABLE changelist above
// `head` becomes the head; a head that stops being STABLE gives way to the newest STABLE changelist before it on the
// branch's commit chain, or 0; otherwise `head` stays.
uint32_t kez_stable_head_after_change(const Kez_Project &project, const Kez_Changelist_Entry &entry,
                                      Kez_Stable_State old_state, uint32_t head);

namespace kez_flags_detail {
// The stable head after `entry` went from `old_state` to its current state: forward to a newly STABLE changelist of
// a greater id, back along the chain when the head stops being STABLE, else where it was. With `check_committed`, a
// STABLE changelist found on the chain that is not committed is a failed assertion (the client's copy checks, the
// server does not).
uint32_t moved_stable_head(const Kez_Project &project, const Kez_Changelist_Entry &entry, Kez_Stable_State old_state,
                           uint32_t head, bool check_committed);
} // namespace kez_flags_detail
