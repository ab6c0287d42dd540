// Server hooks: commands the server starts when changelists are shelved, committed, flagged or marked stable, and the
// conditions that decide whether a hook runs for an event.
//
// Hooks are stored in the server configuration, member by member. A hook's command is split into arguments first
// (spaces separate, double quotes keep spaces, no escape character) and only then are the variables ($branch,
// $comment, ...) replaced inside each argument, so no value can add, split or end an argument. The program is looked
// up through PATH and started directly from that argument list (never through a shell), in the hook's working folder,
// with only the standard streams of the server, and detached: the server neither waits for it nor leaves anything to
// reap.
//
// Payload file: <server>/temp/<TYPE>_<UTC time with '.' for ':'>.txt, "(1)", "(2)", ... appended when the name is
// taken, created new (never through a link, never over a file) with mode 0600, written once per event:
//     Hook: <display name>\n
//     Build Flag: <flag name or icon> (<state>)\n          (BUILD_FLAG events only)
//     the changelist as kez_project_print_cl prints it, times in UTC, ending in "----" without a line feed
//
// Condition grammar: a sequence of calls any(...), all(...) or none(...), separated by spaces or commas; each call
// holds one or more parameters separated by commas, the first a variable ($name), the others literals or quoted
// text ("a, b") without escapes. A call passes when its variable's value (Unicode lower-cased) equals any, all or
// none of the other parameters; $files compares the revision's changed paths with path patterns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Changelist.h"
#include "OS_Extras/File_Descriptor.h"

enum class Kez_Hook_Type : uint8_t { ANY = 0, SHELVE = 1, COMMIT = 2, BUILD_FLAG = 3, STABLE = 4 };
DV_ENUM(Kez_Hook_Type, ANY, SHELVE, COMMIT, BUILD_FLAG, STABLE);

// A new hook, also one appended while a configuration is read, is enabled: a stored hook without `enabled` runs.
struct Kez_Hook {
    Kez_Hook_Type type = Kez_Hook_Type::ANY;
    std::string conditions;
    std::string command;
    std::string working_directory;
    bool enabled = true;

    friend bool operator==(const Kez_Hook &, const Kez_Hook &) = default;
};
DV_RECORD(Kez_Hook, DV_MEMBER(type, "dv"), DV_MEMBER(conditions, "dv"), DV_MEMBER(command, "dv"),
          DV_MEMBER(working_directory, "dv"), DV_MEMBER(enabled, "dv"));

// One event for the hooks, in memory: what happened to which changelist, attributed to whom.
struct Kez_Hook_Payload_Build_Flag {
    uint8_t build_flag_id = 0;
    Kez_Build_Flag_State build_flag_state = Kez_Build_Flag_State::NONE;

    friend bool operator==(const Kez_Hook_Payload_Build_Flag &, const Kez_Hook_Payload_Build_Flag &) = default;
};

struct Kez_Hook_Payload_Stable {
    bool set_manually = false;  // true when a user set the state; false when a build-flag change did

    friend bool operator==(const Kez_Hook_Payload_Stable &, const Kez_Hook_Payload_Stable &) = default;
};

struct Kez_Hook_Payload {
    Kez_Hook_Type type = Kez_Hook_Type::ANY;  // never ANY for a real event
    uint32_t project_id = 0;
    uint32_t branch_id = 0;
    Kez_Shelf_Id shelf_id;  // revision 0: the committed revision
    uint32_t user_id = 0;   // 0: none; 0xFFFFFFFF: the bot user
    // The event's own data: `build_flag` for BUILD_FLAG, `stable` for STABLE; the other stays at its defaults.
    Kez_Hook_Payload_Build_Flag build_flag;
    Kez_Hook_Payload_Stable stable;

    friend bool operator==(const Kez_Hook_Payload &, const Kez_Hook_Payload &) = default;
};

struct Kez_Project;
struct Kez_Branch;
struct Kez_Changelist;
struct Kez_User;
struct Kez_User_Db;

// What the variables of one event are read from. One record serves every hook of the event, so the payload file is
// written at most once per event. The revision is a copy: looking paths up may load revisions and move the
// changelist's own.
struct Kez_Hook_Data {
    Kez_Project *project = nullptr;
    Kez_Branch *branch = nullptr;
    Kez_Changelist *cl = nullptr;
    Kez_Changelist_Revision cl_revision;  // the event's revision: the shelved one, else the committed one
    Kez_User *user = nullptr;             // null when the event is attributed to nobody
    Kez_User_Db *user_db = nullptr;
    Kez_Hook_Payload payload;
    std::string payload_path;  // empty until the payload file is written
};

// The command's arguments with their variables replaced (see the file comment). A "$" that ends the whole command is
// dropped; an unknown variable stays as written, with an ERROR line.
std::vector<std::string> kez_hook_build_args_talloc(std::string_view command, Kez_Hook_Data &hook_data,
                                                    std::string_view temp_folder_path);
// The value of one variable (its "$" included; ASCII letters compared without case). "$payload" writes the payload
// file on first use. The per-event variables of another event give "[unknown]" ("false" for $set_manually) with an
// ERROR line; an unknown name gives itself with an ERROR line.
std::string kez_hook_data_get_variable_talloc(Kez_Hook_Data &hook_data, std::string_view variable,
                                              std::string_view temp_folder_path);

// A payload file made for one event: its path, and the file opened for writing (closed when it could not be made).
struct Kez_Hook_Payload_File {
    std::string path;
    File_Descriptor file;  // closed when no name could be made
};
// Creates "<temp><TYPE>_<time>.txt", or the first of "...(1).txt" to "...(1000).txt" whose name is free, exclusively
// and without following links, mode 0600. When none can be made, `fd` is -1 and `path` the last name tried.
Kez_Hook_Payload_File find_available_file_path(std::string_view temp_folder_path, Kez_Hook_Type type);

// "Any", "Shelve", "Commit", "Build Flag", "Stable"; empty for any other value.
std::string_view kez_hook_name(Kez_Hook_Type type);
// The help text of a type, shown by the graphical client; empty for any other value.
std::string_view kez_hook_tooltip(Kez_Hook_Type type);

// ---- conditions ----------------------------------------------------------------------------------------------------

enum class Kez_Hook_Token_Type : uint8_t { FUNCTION = 0, VARIABLE = 1, LITERAL = 2 };

struct Kez_Hook_Token {
    Kez_Hook_Token_Type type = Kez_Hook_Token_Type::FUNCTION;
    std::string value;  // a function's name; a variable's or literal's text without quotes
    std::vector<Kez_Hook_Token> child_tokens;  // a function's parameters

    friend bool operator==(const Kez_Hook_Token &, const Kez_Hook_Token &) = default;
};

struct Kez_Hook_Conditions_Parse {
    bool success = false;
    // "Error parsing hook conditions: <error>\n\n<text>\n<spaces>^" with the caret under the offending place. The
    // text and the pieces of it the error quotes are escaped (control bytes as "\n", "\x1b"), the caret placed under
    // the escaped text.
    std::string error_message;
    std::vector<Kez_Hook_Token> functions;  // the top-level calls, in order
};
// Parses a condition text. An empty text, or one of spaces only, gives no function and success.
Kez_Hook_Conditions_Parse kez_hook_conditions_parse(std::string_view text);
