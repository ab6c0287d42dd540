// The property text form of the journal's records (see Journal_Text_Codec.h). The scanning helpers follow the
// generic reader's rules: LF ends a line (a CR before it belongs to the line end), indentation is leading spaces, a
// property name ends at LF, space or '=', and the separators after it are any run of spaces, '=' and CR.
#include "File_Journal/Journal_Text_Codec.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Log.h"

namespace {

constexpr int64_t MAX_INDENTATION = 20;

void append_indentation(String_Builder &sb, int64_t level) {
    sb.buffer.append(static_cast<size_t>(std::clamp<int64_t>(level, 0, MAX_INDENTATION)), ' ');
}

void write_string_property(String_Builder &sb, int64_t level, std::string_view name, std::string_view value) {
    append_indentation(sb, level);
    sb.print("% = %:", name, static_cast<int64_t>(value.size()));
    sb.append(value);
    sb.append('\n');
}

void write_count_line(String_Builder &sb, int64_t level, std::string_view name, size_t count) {
    append_indentation(sb, level);
    sb.print("% = %\n", name, static_cast<int64_t>(count));
}

void write_element_end(String_Builder &sb, int64_t level) {
    append_indentation(sb, level);
    sb.append("-\n");
}

// ---- scanning -------------------------------------------------------------------------------------------------

struct Line {
    std::string_view text;  // without its line end
    size_t eol_length = 0;  // 2 for CR LF, 1 for LF, 0 at the end of the buffer
};

Line consume_line(std::string_view buffer, int64_t &offset) {
    size_t start = static_cast<size_t>(offset);
    if (start >= buffer.size()) return {};
    size_t lf = buffer.find('\n', start);
    if (lf == std::string_view::npos) {
        offset = static_cast<int64_t>(buffer.size());
        return {buffer.substr(start), 0};
    }
    offset = static_cast<int64_t>(lf + 1);
    if (lf > start && buffer[lf - 1] == '\r') return {buffer.substr(start, lf - 1 - start), 2};
    return {buffer.substr(start, lf - start), 1};
}

int64_t get_line_indentation(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') n++;
    return static_cast<int64_t>(n);
}

struct Property_Name {
    int64_t indentation = 0;
    std::string_view name;
    bool ended_line = false;  // nothing but separators followed the name on its line
};

Property_Name consume_property_name(std::string_view buffer, int64_t &offset) {
    Property_Name result;
    size_t at = static_cast<size_t>(offset);
    while (at < buffer.size() && buffer[at] == ' ') at++;
    result.indentation = static_cast<int64_t>(at - static_cast<size_t>(offset));
    if (at >= buffer.size()) {
        offset = static_cast<int64_t>(buffer.size());
        result.ended_line = true;
        return result;
    }
    size_t start = at;
    while (at < buffer.size() && buffer[at] != '\n' && buffer[at] != ' ' && buffer[at] != '=') at++;
    result.name = buffer.substr(start, at - start);
    while (at < buffer.size() && (buffer[at] == ' ' || buffer[at] == '=' || buffer[at] == '\r')) at++;
    if (at >= buffer.size()) {
        result.ended_line = true;
    } else if (buffer[at] == '\n') {
        at++;
        result.ended_line = true;
    }
    offset = static_cast<int64_t>(at);
    return result;
}

// The integer rule for s64: spaces and tabs, an optional sign, spaces and tabs, then digits (wrapping); at least one
// digit is needed and whatever follows them is ignored.
bool parse_s64(std::string_view text, int64_t &value) {
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    };
    skip_blanks();
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
        skip_blanks();
    }
    uint64_t v = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        v = negative ? v * 10 - d : v * 10 + d;
        any = true;
        i++;
    }
    value = static_cast<int64_t>(v);
    return any;
}

bool get_property_s64(std::string_view buffer, int64_t &offset, int64_t &value) {
    return parse_s64(consume_line(buffer, offset).text, value);
}

// A string value: "count:bytes", where the bytes may run over the following lines.
bool get_property_string(std::string_view buffer, int64_t &offset, std::string &s) {
    Line line = consume_line(buffer, offset);
    size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) return false;
    int64_t count = 0;
    parse_s64(line.text.substr(0, colon), count);
    int64_t on_line = static_cast<int64_t>(line.text.size() - colon - 1);
    if (count < on_line) {
        assert_and_break(false);
        return false;
    }
    size_t value_start = static_cast<size_t>(line.text.data() - buffer.data()) + colon + 1;
    if (count > static_cast<int64_t>(buffer.size() - value_start)) {
        assert_and_break(false);
        return false;
    }
    s.assign(buffer.substr(value_start, static_cast<size_t>(count)));
    if (count > on_line) {
        size_t at = value_start + static_cast<size_t>(count);
        while (at < buffer.size() && (buffer[at] == '\r' || buffer[at] == '\n')) at++;
        offset = static_cast<int64_t>(at);
    }
    return true;
}

// Passes over an unknown property and whatever is written under it (deeper lines, element end lines).
void skip_property(std::string_view buffer, int64_t &offset, const Property_Name &property,
                   int64_t member_indentation) {
    if (!property.ended_line) consume_line(buffer, offset);
    for (;;) {
        int64_t old_offset = offset;
        if (static_cast<size_t>(offset) >= buffer.size()) return;
        Line line = consume_line(buffer, offset);
        int64_t indentation = get_line_indentation(line.text);
        bool deeper = indentation > member_indentation;
        bool element_end = indentation == member_indentation &&
                           static_cast<size_t>(indentation) < line.text.size() && line.text[indentation] == '-';
        if (!deeper && !element_end) {
            offset = old_offset;
            return;
        }
    }
}

// Decodes a record's members: a line at the member level whose name is one of `members` is handed to
// `decode_member(name, member_indentation)`; once a member has failed, later members are no longer decoded.
template <class Decode_Member>
bool read_record(std::string_view buffer, int64_t &offset, int64_t expected_indentation, bool skip_property_name,
                 std::string_view type_name, std::initializer_list<std::string_view> members,
                 Decode_Member &&decode_member) {
    if (buffer.empty()) return true;
    if (!skip_property_name) {
        Property_Name root = consume_property_name(buffer, offset);
        if (root.indentation != expected_indentation) {
            kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %, mismatch indentation", type_name);
            return false;
        }
    }
    int64_t member_indentation = expected_indentation + (skip_property_name ? 0 : 1);
    bool success = true;
    for (;;) {
        int64_t old_offset = offset;
        Property_Name property = consume_property_name(buffer, offset);
        if (property.indentation != member_indentation || property.name.empty()) {
            offset = old_offset;
            break;
        }
        if (std::find(members.begin(), members.end(), property.name) != members.end()) {
            if (success) success = decode_member(property.name, member_indentation);
        } else {
            kez_log(Kez_Log_Level::ERROR, "Couldn't find property '%' in '%'", property.name, type_name);
            skip_property(buffer, offset, property, member_indentation);
        }
    }
    if (!success) kez_log(Kez_Log_Level::ERROR, "Failed to deserialize %", type_name);
    return success;
}

// Decodes an array of records in the record-block form into `out` (replacing it).
template <class T, class Read_Element>
bool read_record_array(std::string_view buffer, int64_t &offset, std::vector<T> &out, int64_t expected_indentation,
                       Read_Element &&read_element) {
    if (buffer.empty()) return true;
    int64_t count = 0;
    if (!get_property_s64(buffer, offset, count)) return false;
    std::vector<T> items;
    // The count comes from the file: reserve no more than the text could possibly hold.
    if (count > 0) items.reserve(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(buffer.size()))));
    int64_t element_indentation = expected_indentation + 1;
    bool success = true;
    for (;;) {
        int64_t old_offset = offset;
        Line line = consume_line(buffer, offset);
        if (line.text.empty()) break;
        int64_t indentation = get_line_indentation(line.text);
        if (indentation == expected_indentation && static_cast<size_t>(indentation) < line.text.size() &&
            line.text[indentation] == '-')
            continue;
        if (indentation != element_indentation) {
            offset = old_offset;
            break;
        }
        items.emplace_back();
        offset = old_offset;
        if (!read_element(items.back(), element_indentation)) {
            success = false;
            break;
        }
        if (offset == old_offset) {
            // A line at the element level without a property name: the element read nothing, so end the array here
            // rather than loop on it.
            items.pop_back();
            break;
        }
    }
    out = std::move(items);
    return success;
}

bool read_file_move(std::string_view buffer, int64_t &offset, Journal_File_Move &move, int64_t indentation) {
    return read_record(buffer, offset, indentation, true, "Journal_File_Move", {"to", "from"},
                       [&](std::string_view name, int64_t) {
                           return get_property_string(buffer, offset, name == "to" ? move.to : move.from);
                       });
}

bool read_transaction(std::string_view buffer, int64_t &offset, Journal_Transaction &transaction,
                      int64_t indentation) {
    return read_record(buffer, offset, indentation, true, "Journal_Transaction", {"file_moves"},
                       [&](std::string_view, int64_t member_indentation) {
                           return read_record_array(buffer, offset, transaction.file_moves, member_indentation,
                                                    [&](Journal_File_Move &move, int64_t element_indentation) {
                                                        return read_file_move(buffer, offset, move,
                                                                              element_indentation);
                                                    });
                       });
}

} // namespace

void journal_write_text(String_Builder &sb, const Journal &journal, std::string_view property_name,
                        int64_t indentation) {
    append_indentation(sb, indentation);
    sb.append(property_name);
    sb.append('\n');
    int64_t member = indentation + 1;
    write_count_line(sb, member, "transactions", journal.transactions.size());
    for (const Journal_Transaction &transaction : journal.transactions) {
        write_count_line(sb, member + 1, "file_moves", transaction.file_moves.size());
        for (const Journal_File_Move &move : transaction.file_moves) {
            write_string_property(sb, member + 2, "to", move.to);
            write_string_property(sb, member + 2, "from", move.from);
            write_element_end(sb, member + 1);
        }
        write_element_end(sb, member);
    }
}

bool journal_read_text(std::string_view buffer, int64_t &offset, Journal &journal) {
    return read_record(buffer, offset, 0, false, "Journal", {"transactions"},
                       [&](std::string_view, int64_t member_indentation) {
                           return read_record_array(buffer, offset, journal.transactions, member_indentation,
                                                    [&](Journal_Transaction &transaction, int64_t element) {
                                                        return read_transaction(buffer, offset, transaction, element);
                                                    });
                       });
}
