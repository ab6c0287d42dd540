// The record codecs: every described type gets its binary form, deep copy, release and encoded size (and its
// text and CSV forms) from the one member description declared beside it (Dv_Record.h).
//
// Declaring a record:
//     struct Kez_Lock { uint32_t asset_id = 0; uint32_t owner = 0; std::vector<Kez_Lock_Request> requests; };
//     DV_RECORD(Kez_Lock, DV_MEMBER(asset_id, "dv"), DV_MEMBER(owner, "dv"), DV_MEMBER(requests, "dv,csv"));
// Every member is listed in declaration order; "dv" stores it, "dv,csv" writes an array as CSV lines in text,
// "dv,union:type" stores a union body (DV_UNION) through the variant its tag `type` (a DV_ENUM) selects.
//
// Calling the codecs (T any described record, scalar, string, std::vector or std::array of them):
//     bool write_binary(std::vector<uint8_t> &pool, const T &t);                      // appends; always true
//     bool write_binary(std::span<uint8_t> buffer, int64_t &offset, const T &t);     // bounded
//     bool read_binary(std::span<const uint8_t> buffer, int64_t &offset, T &t);
//     T dv_copy(const T &t);   void dv_free(T &t);   int64_t dv_bytes_needed(const T &t);
//     void write_text<Force_Csv = false>(String_Builder &sb, const T &t, std::string_view property_name,
//                                        int64_t indentation = 0);
//     bool read_text<Force_Csv = false>(std::string_view buffer, int64_t &offset, T &t,
//                                       int64_t expected_indentation = 0, bool skip_property_name = false);
//     void write_csv(String_Builder &sb, const T &t);
//     bool read_csv(std::string_view buffer, int64_t &offset, T &t);
// The scanning helpers of the text form (consume_line, consume_property_name, get_property_int, ...) are in
// Dv_Text_Scan.h.
#pragma once

#include "Dv_Serialization/Dv_Binary.h"
#include "Dv_Serialization/Dv_Record.h"
#include "Dv_Serialization/Dv_Text.h"
