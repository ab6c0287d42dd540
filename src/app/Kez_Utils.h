// Printing of sizes, percentages, durations, dates, changelist folders and records, and link extraction from text.
//
// Every printer returns its own string, so that a size, a duration or a changelist folder prints the same way in
// every log line, command output and storage path. Units are truncated, never rounded, unless a printer says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Int128.h"

namespace dv {
struct Type_Info;
struct Member_Info;
}
struct String_Builder;

enum class Kez_Time_Zone : uint8_t { UTC = 0, LOCAL = 1 };

// "512 B", "1.50 KB", "-2.00 KB": steps of 1,024 up to "TB", two decimals from 1,024 on (the unit is chosen before
// rounding, so 1,048,575 prints as 1024.00 KB). With `align` the number is right-aligned in six characters and a
// blank follows the unit.
std::string kez_size_tprint(int64_t bytes, bool align = false);

// `percentage` is a fraction (1 = 100 %): 0.5 with 2 decimals and width 0 prints "50.00%".
std::string kez_percentage_tprint(float percentage, int64_t with_decimals = 2, int64_t with_width = 0);

// A duration: "250ms" below a second, then "59s", "1m 05s", "2h 03m 04s" (hours are not folded into days).
std::string kez_time_tprint(double time);

// An uptime: "60s", "1m 1s", "24h 59m 59s", "1d 1h 0m 0s"; a larger unit is used only from 61, 3,660 and 90,000
// seconds on. No zero-padding.
std::string kez_time_in_days_tprint(int64_t seconds);

// "12.30ms" for at most one second (unless `force_in_seconds`), else "2.500s".
std::string kez_time_high_precision_tprint(double time, bool force_in_seconds = false);

// The UTC calendar date, "2024-03-05"; empty when the time cannot be expressed as a date.
std::string kez_date_tprint(Timestamp128 time);

// An ISO-8601 calendar time to the millisecond: "2024-03-05T14:07:09.123Z" in UTC, "2024-03-05T15:07:09.123" (no
// zone) in local time; empty when the time cannot be expressed as a date.
std::string kez_time_iso8601_tprint(Timestamp128 time, Kez_Time_Zone time_zone);

// A wall-clock time with as much date as differs from today ("2023/12/31 ", "03/05 " or nothing), then "14:07",
// or "02:07 PM" in the 12-hour form (noon 12:00 PM, midnight 12:00 AM), and " (UTC)" for UTC. A zero time gives "".
std::string kez_time_tprint(Timestamp128 time, Kez_Time_Zone time_zone, bool in_24h_format, bool force_full);

// The relative storage folder of a changelist: three hex digits of (id >> 8) & 0xfff, then the id: 1234 gives
// "004/1234/".
std::string kez_cl_id_to_path_talloc(uint32_t cl_id);

// The http, https, file and smb links in `s` (in that order of schemes, each in order of position), found without
// regard to case; each is a view into `s` ending before a blank, tab or line feed.
std::vector<std::string_view> kez_get_urls_from_string_talloc(std::string_view s);

// Paths already use '/' on this platform.
std::string kez_os_path_talloc(std::string_view full_path);

// Empties the string, also giving its storage back when `free_data` is set.
void string_reset(std::string *str, bool free_data);

// ---------------------------------------------------------------------------------------------------------------
// Records on one line, for logs: "{ name: value; name: value; }", walked through the record's run-time description
// (Dv_Serialization/Dv_Type_Info.h), so the members print in declaration order, stored or not.
//
// Value forms: integers in decimal; bools "true"/"false" ("invalid(N)" for another byte); floats with at most six
// decimals; strings between double quotes with a line feed as \n and every other control byte (below 0x20, and 0x7F)
// as \x and two hex digits, so that a peer's text cannot start a log line of its own; an enumeration by name, 0
// without one as "0", any other value without one as "(enum out of range: N)"; a bit set as its names joined by
// " | " and unnamed bits in hex; Timestamp128 (and S128, U128) as "{low, high}"; App_Version as its five members;
// arrays of records as "[ " and the records side by side " ]"; other arrays as "[a, b]", cut after 100 values with
// "..." before the "]"; a union as "(union)"; a pointer in lower-case hex, or "null".

// Leaves content payloads out of log lines.
inline constexpr std::string_view KEZ_NOTE_NO_PRINT = "NoPrint";
// Marks a credential: such a member never prints, whatever filter the caller passes.
inline constexpr std::string_view KEZ_NOTE_SECRET = "Secret";

// Appends the record at `record` (described by `info`) to `sb`, leaving out the members that carry `filter_note`
// (none when it is empty) and every member noted KEZ_NOTE_SECRET.
void struct_tprint(const void *record, const dv::Type_Info &info, String_Builder &sb, std::string_view filter_note);
// Appends, in record form, the variant of `union_member` (a union member of `record`) that the record's tag selects;
// nothing when it selects none.
void selected_variant_tprint(const void *record, const dv::Member_Info &union_member, String_Builder &sb);
// Appends one value in its value form (records nested in it filtered by KEZ_NOTE_NO_PRINT).
void value_tprint(const void *value, const dv::Type_Info &info, String_Builder &sb);
// The record's line with the filter KEZ_NOTE_NO_PRINT. The typed `kez_struct_tprint(const T &)` of the protocol
// records (Kez_Command.h, Kez_Notification.h, Kez_IPC.h) call this.
std::string kez_struct_tprint(const void *record, const dv::Type_Info &info);
