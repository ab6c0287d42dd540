// The property text form of the journal's records, written and read by hand.
//
// This file stands in for the generic text codec of the record machinery (write_text / read_text) and produces and
// accepts the same bytes for these three records; swap it for that codec once it covers them. Only the stored
// members appear: `transactions` of Journal, `file_moves` of Journal_Transaction, `to` and `from` of
// Journal_File_Move. A master holding one transaction with two moves, the first one superseded:
//
//   journal
//    transactions = 1
//     file_moves = 2
//      to = 0:
//      from = 23:/srv/vcs/1/cl.db_1.temp
//     -
//      to = 16:/srv/vcs/1/cl.db
//      from = 23:/srv/vcs/1/cl.db_2.temp
//     -
//    -
//
// One space per level; every line ends with a single line feed; a string is its byte count, ':' and its raw bytes
// (which may hold line feeds). The reader accepts what the generic reader accepts: CR LF line ends, members in any
// order, unknown properties (logged and passed over), "-" separators anywhere among elements.
#pragma once

#include <cstdint>
#include <string_view>

#include "File_Journal/File_Journal.h"
#include "Runtime/Format.h"

// Appends the journal's stored members under `property_name` at level `indentation` (0 for a master's root).
void journal_write_text(String_Builder &sb, const Journal &journal, std::string_view property_name,
                        int64_t indentation);

// Decodes a root Journal at `offset` (its name line is read, not compared) into `journal.transactions`, replacing
// them. False, with ERROR lines naming the failing records, when the text does not decode.
bool journal_read_text(std::string_view buffer, int64_t &offset, Journal &journal);
