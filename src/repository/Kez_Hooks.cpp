// Server hooks: the names of the types, building a hook's arguments and its payload file (see Kez_Hooks.h). Raising
// an event, running one hook and forcing one are the server's (Kez_Server_Hooks.cpp); the conditions' parser lives in
// Kez_Hooks_Conditions.cpp.
#include "Kez_Hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Kez_File_System.h"
#include "Kez_Flags.h"
#include "Kez_Project.h"
#include "Kez_User.h"
#include "Kez_Utils.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

using Type = Kez_Hook_Type;

constexpr std::string_view UNKNOWN_VALUE = "[unknown]";
// Names tried after the plain one: "(1)" to "(1000)".
constexpr int PAYLOAD_NAME_TRIES = 1000;
// Arguments a command's list has room for at first.
constexpr size_t ARGUMENTS_RESERVED = 32;

// Builds the whole payload text in memory for payload_path to write. `project`, `branch` and
// `user_db` must be set, as they are dereferenced without a test.
std::string payload_content(Kez_Hook_Data &data) {
    String_Builder sb;
    sb.print("Hook: %\n", kez_hook_name(data.payload.type));
    if (data.payload.type == Type::BUILD_FLAG) {
        const uint8_t flag_id = data.payload.build_flag.build_flag_id;
        const Kez_Build_Flag *flag = kez_project_get_build_flag(*data.project, flag_id);
        if (flag) {
            // The state comes from the event's copy of the revision, not from
            // payload.build_flag.build_flag_state; a revision without an entry for the flag reads
            // as NONE.
            const Kez_Build_Flag_Entry *entry = kez_cl_revision_get_build_flag_entry(data.cl_revision, flag_id);
            sb.print("Build Flag: % (%)\n", kez_build_flag_name(*flag),
                     kez_build_flag_state_name(entry ? entry->state : Kez_Build_Flag_State::NONE));
        } else {
            sb.print("Build Flag: missing build flag with id %\n", flag_id);
        }
    }
    kez_project_print_cl(*data.project, *data.branch, nullptr, data.payload.shelf_id, true, *data.user_db, sb);
    return sb.take();
}

// Calls write until nothing is left, since one call may take only part: of 10 bytes with 4 taken,
// the next call gets the other 6. Empty input succeeds without a call.
bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        // A signal that arrived before anything was written is no failure, so the same bytes are
        // tried again. A result of zero does count as one, because going on could loop without
        // progress.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The event's payload file, written on first use.
const std::string &payload_path(Kez_Hook_Data &data, std::string_view temp_folder_path) {
    if (!data.payload_path.empty()) return data.payload_path;
    // A forced run may come before any event made the folder.
    kez_create_directory_recursive(temp_folder_path);
    Kez_Hook_Payload_File file = find_available_file_path(temp_folder_path, data.payload.type);
    // The order matters: the content is built only once the file is open, and close is checked
    // because some write errors appear only there. release gives up ownership, so the descriptor
    // is not closed a second time.
    const bool written = file.file.is_open() && write_whole(file.file.get(), payload_content(data)) &&
                         close(file.file.release()) == 0;
    if (!written) kez_log(Kez_Log_Level::ERROR, "Failed to write payload file %", Escaped{file.path});
    // Stored after a failure as well, so later uses of $payload return this name without another
    // attempt or another ERROR line.
    data.payload_path = std::move(file.path);
    return data.payload_path;
}

// Logs the misuse and hands `value` back as a string, so a caller can return the result directly
// and the hook's arguments are still built.
std::string wrong_event(std::string_view variable, const Kez_Hook_Data &data, std::string_view value) {
    kez_log(Kez_Log_Level::ERROR, "Error processing hook, trying to access % but we're handling a hook for %",
            variable, kez_hook_name(data.payload.type));
    return std::string(value);
}

// Two cases give [unknown], each with an ERROR line: an event of another type, and an id the
// project has no flag for.
std::string flag_name_value(Kez_Hook_Data &data) {
    if (data.payload.type != Type::BUILD_FLAG) return wrong_event("$flag_name", data, UNKNOWN_VALUE);
    const uint8_t flag_id = data.payload.build_flag.build_flag_id;
    const Kez_Build_Flag *flag = kez_project_get_build_flag(*data.project, flag_id);
    if (!flag) {
        kez_log(Kez_Log_Level::ERROR, "Error processing build flag hook, there is no build flag with id %", flag_id);
        return std::string(UNKNOWN_VALUE);
    }
    return std::string(kez_build_flag_name(*flag));
}

std::string flag_state_value(Kez_Hook_Data &data) {
    if (data.payload.type != Type::BUILD_FLAG) return wrong_event("$flag_state", data, UNKNOWN_VALUE);
    const Kez_Build_Flag_Entry *entry =
        kez_cl_revision_get_build_flag_entry(data.cl_revision, data.payload.build_flag.build_flag_id);
    return std::string(kez_build_flag_state_name(entry ? entry->state : Kez_Build_Flag_State::NONE));
}

// These words are what a command receives for $trigger, separate from the display names of
// kez_hook_name: BUILD_FLAG gives build_flag here and Build Flag there.
std::string trigger_value(Type type) {
    switch (type) {
    case Type::SHELVE: return "shelve";
    case Type::COMMIT: return "commit";
    case Type::BUILD_FLAG: return "build_flag";
    case Type::STABLE: return "stable";
    default: return std::string(UNKNOWN_VALUE);
    }
}

// Splits a command into arguments: spaces separate outside double quotes; a double quote opens a quoted part (ending
// the unquoted argument before it) and the next one closes it and always ends the argument, even an empty one.
std::vector<std::string> split_command(std::string_view command) {
    std::vector<std::string> arguments;
    arguments.reserve(ARGUMENTS_RESERVED);
    std::string current;
    bool in_quotes = false;
    // Traced: `a"b c"d` gives a, then b c, then d, because both quotes end an argument. A tab is
    // an ordinary character here.
    for (char c : command) {
        if (in_quotes) {
            if (c == '"') {
                // Pushed without an emptiness test, unlike the other places, so `""` passes an
                // empty argument.
                arguments.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before it
                // collects the next argument.
                current.clear();
                in_quotes = false;
            } else {
                current.push_back(c);
            }
        } else if (c == ' ') {
            if (!current.empty()) arguments.push_back(std::move(current));
            current.clear();
        } else if (c == '"') {
            if (!current.empty()) arguments.push_back(std::move(current));
            current.clear();
            in_quotes = true;
        } else {
            current.push_back(c);
        }
    }
    // Takes the last argument, which no space or quote ended. With an unclosed quote this is all
    // the text after it, spaces included.
    if (!current.empty()) arguments.push_back(std::move(current));
    return arguments;
}

// Replaces the variables inside one argument. `drops_final_dollar`: the argument ends the command with a "$", which
// is dropped rather than read as a name.
std::string substitute(std::string_view argument, bool drops_final_dollar, Kez_Hook_Data &data,
                       std::string_view temp_folder_path) {
    // Values go only into `result` while the scan stays on `argument`, so a '$' inside a value,
    // such as a changelist comment, is never read as another variable.
    std::string result;
    size_t i = 0;
    while (i < argument.size()) {
        const size_t dollar = argument.find('$', i);
        if (dollar == std::string_view::npos) {
            result.append(argument.substr(i));
            break;
        }
        result.append(argument.substr(i, dollar - i));
        // The text before the dollar is already in `result`, so `a$` becomes `a` and a lone `$`
        // becomes an empty argument.
        if (drops_final_dollar && dollar + 1 == argument.size()) break;
        // The name runs to the next space, tab or dollar, and the search starts past its own
        // dollar. `$project$branch` is two names, while `$branch/x` is looked up whole, is unknown
        // and stays as written.
        size_t end = dollar + 1;
        while (end < argument.size() && argument[end] != ' ' && argument[end] != '\t' && argument[end] != '$') end++;
        result += kez_hook_data_get_variable_talloc(data, argument.substr(dollar, end - dollar), temp_folder_path);
        i = end;
    }
    return result;
}

} // namespace

// The text goes into the payload's first line and into error messages, so changing a label changes
// the file that hooks read. The final return covers a value outside the enum.
std::string_view kez_hook_name(Kez_Hook_Type type) {
    switch (type) {
    case Type::ANY: return "Any";
    case Type::SHELVE: return "Shelve";
    case Type::COMMIT: return "Commit";
    case Type::BUILD_FLAG: return "Build Flag";
    case Type::STABLE: return "Stable";
    }
    return {};
}

std::string_view kez_hook_tooltip(Kez_Hook_Type type) {
    switch (type) {
    case Type::ANY:
        return "Triggered on every hook type. You can limit the type of trigger\n"
               "via $trigger variable in conditions. Here are shared valid arguments:\n"
               " $trigger      - commit, build_flag, stable\n"
               " $project      - project name\n"
               " $branch       - branch name\n"
               " $branch_full  - project and branch names in the format <project>:<branch>\n"
               " $cl_id        - changelist id\n"
               " $user         - user that committed\n"
               " $email        - email of the user that committed\n"
               " $time         - UTC time it was committed in iso format (i.e. 1969-07-20T20:17:39.000Z)\n"
               " $payload      - file with all the data\n"
               "\n"
               "For comprehensive documentation click the Open Hooks Docs button.\n";
    case Type::SHELVE:
        return "Triggered when a changelist is shelved. Here are the valid arguments:\n"
               " $project      - project name\n"
               " $branch       - branch name\n"
               " $banch_full   - project and branch names in the format <project>:<branch>\n"
               " $cl_id        - changelist id\n"
               " $cl_revision  - changelist revision number\n"
               " $user         - user that shelved\n"
               " $email        - email of the user that shelved\n"
               " $time         - UTC time it was shelved in iso format (i.e. 1969-07-20T20:17:39.000Z)\n"
               " $payload      - file with all the data\n"
               "\n"
               "For comprehensive documentation click the Open Hooks Docs button.\n";
    case Type::COMMIT:
        return "Triggered when a changelist is committed. Here are the valid arguments:\n"
               " $project      - project name\n"
               " $branch       - branch name\n"
               " $branch_full  - project and branch names in the format <project>:<branch>\n"
               " $cl_id        - changelist id\n"
               " $user         - user that committed\n"
               " $email        - email of the user that committed\n"
               " $time         - UTC time it was committed in iso format (i.e. 1969-07-20T20:17:39.000Z)\n"
               " $payload      - file with all the data\n"
               "\n"
               "For comprehensive documentation click the Open Hooks Docs button.\n";
    case Type::BUILD_FLAG:
        return "Triggered when a build flag state changes to OK or Fail.\n"
               " $project      - project name\n"
               " $branch       - branch name\n"
               " $branch_full  - project and branch names in the format <project>:<branch>\n"
               " $cl_id        - changelist id\n"
               " $flag_name    - build flag name (or icon name if it doesn't have a name)\n"
               " $flag_state   - none, running, ok or fail\n"
               " $payload      - file with all the data\n"
               "\n"
               "For comprehensive documentation click the Open Hooks Docs button.\n";
    case Type::STABLE:
        return "Triggered when a changelist is marked as stable.\n"
               " $project      - project name\n"
               " $branch       - branch name\n"
               " $branch_full  - project and branch names in the format <project>:<branch>\n"
               " $cl_id        - changelist id\n"
               " $set_manually - true if it was set manually by a user, false otherwise\n"
               " $payload      - file with all the data\n"
               "\n"
               "For comprehensive documentation click the Open Hooks Docs button.\n";
    }
    return {};
}

// Creating the file is itself the test for a free name, so no other process can take the name
// between a check and the open. `temp_folder_path` has to end with its separator, since the name
// is joined straight onto it.
Kez_Hook_Payload_File find_available_file_path(std::string_view temp_folder_path, Kez_Hook_Type type) {
    std::string time = kez_time_iso8601_tprint(timestamp_now(), Kez_Time_Zone::UTC);
    for (char &c : time)
        if (c == ':') c = '.';
    // Built once, so the attempts share one timestamp and differ only in the number: two events of
    // one type with the same time text get name.txt and name(1).txt.
    const std::string name = tprint("%0_%", format_enum_name(type), time);
    Kez_Hook_Payload_File file;
    for (int attempt = 0; attempt <= PAYLOAD_NAME_TRIES; attempt++) {
        file.path = attempt == 0 ? tprint("%0%.txt", temp_folder_path, name)
                                 : tprint("%0%(%).txt", temp_folder_path, name, attempt);
        // Never through a link, never over anything already there: a taken name, whatever holds it, moves on.
        const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.file.reset(fd);
            return file;
        }
        // Only a taken name is worth another try; a missing folder or a full disk would fail the
        // same way for the next one.
        if (errno != EEXIST) return file;
    }
    // Reached when all the names were taken: the path is the one with (1000) and the descriptor
    // was never set.
    return file;
}

// Compares the whole name, dollar sign included, with one fixed name after another. `data` is not
// const because $payload stores its path there. `project`, `branch` and `cl` are dereferenced
// without a test, so the caller must set them; `user` may be null.
std::string kez_hook_data_get_variable_talloc(Kez_Hook_Data &data, std::string_view variable,
                                              std::string_view temp_folder_path) {
    const std::string name = ascii_lower(variable);
    const Kez_Hook_Payload &payload = data.payload;
    if (name == "$trigger") return trigger_value(payload.type);
    if (name == "$project") return data.project->data.name;
    if (name == "$branch") return data.branch->data.name;
    if (name == "$branch_full") return tprint("%:%", data.project->data.name, data.branch->data.name);
    if (name == "$cl_id") return std::to_string(data.cl->id);
    if (name == "$cl_revision") return std::to_string(payload.shelf_id.cl_revision);
    if (name == "$user") return data.user ? data.user->data.username : std::string(UNKNOWN_VALUE);
    if (name == "$email") return data.user ? data.user->data.email : std::string(UNKNOWN_VALUE);
    if (name == "$time") {
        const Timestamp128 time = payload.type == Type::COMMIT ? data.cl->commit_time : data.cl_revision.shelve_time;
        return kez_time_iso8601_tprint(time, Kez_Time_Zone::UTC);
    }
    // The event's own revision: the shelved one for a shelve, the committed one otherwise (a flag set on a shelved
    // revision reads that revision's comment rather than the empty comment of a changelist not committed yet).
    if (name == "$comment") return data.cl_revision.comment;
    if (name == "$flag_name") return flag_name_value(data);
    if (name == "$flag_state") return flag_state_value(data);
    if (name == "$set_manually") {
        if (payload.type != Type::STABLE) return wrong_event("$set_manually", data, "false");
        return payload.stable.set_manually ? "true" : "false";
    }
    // The one variable with a lasting side effect: asking for it may create a file.
    if (name == "$payload") return payload_path(data, temp_folder_path);
    kez_log(Kez_Log_Level::ERROR, "Found invalid variable (%) while building arguments for hook command",
            Escaped{variable});
    // Returns `variable`, not the lower-cased `name`, so `$Foo` stays `$Foo` in the argument.
    return std::string(variable);
}

// Substitution works within one argument, so the command alone fixes how many there are. With the
// branch `my work` and changelist 12, `notify $branch $cl_id` gives notify, my work and 12. The
// first argument has its variables replaced like the others.
std::vector<std::string> kez_hook_build_args_talloc(std::string_view command, Kez_Hook_Data &hook_data,
                                                    std::string_view temp_folder_path) {
    std::vector<std::string> arguments = split_command(command);
    for (size_t i = 0; i < arguments.size(); i++) {
        // Looks at the raw command as well as the position: `run a$` drops the dollar, but `run
        // "a$"` ends in a quote, so its `$` is looked up, found unknown and kept.
        const bool drops_final_dollar = i + 1 == arguments.size() && command.ends_with('$');
        arguments[i] = substitute(arguments[i], drops_final_dollar, hook_data, temp_folder_path);
    }
    return arguments;
}
