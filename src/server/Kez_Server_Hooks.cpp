// Server hooks on the server: raising an event, running one hook, forcing one, and the check of one condition call
// (see Kez_Server.h; the hooks, their variables and the condition grammar in Kez_Hooks.h).
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_File_System.h"
#include "Kez_Flags.h"
#include "Kez_Hooks.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "Kez_Workspace_Patterns.h"
#include "OS_Extras/Process.h"
#include "Runtime/Escape.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Type = Kez_Hook_Type;
using Token = Kez_Hook_Token;

// Relative to the server's own folder, with its closing slash. kez_hook_function_check spells the
// same text out again, so a change here has to be made there too, or conditions and commands would
// be given different temp paths.
constexpr std::string_view TEMP_FOLDER = "temp/";

std::string temp_folder_of(const Kez_Server &server) { return kez_server_get_path_talloc(server, TEMP_FOLDER); }

// Relies on STABLE having the highest value of the enumeration: a type added after it counts as
// unknown, and a forced run of it is refused, until this bound is moved.
bool is_known_type(Type type) { return static_cast<uint8_t>(type) <= static_cast<uint8_t>(Type::STABLE); }

// A line about a hook run: with the connection's prefix when the run belongs to one.
template <class... Args>
void hook_log(const Kez_Connection *connection, Kez_Log_Level level, std::string_view format, const Args &...args) {
    if (connection) kez_connection_log(*connection, level, format, args...);
    else kez_log(level, format, args...);
}

// For the log lines only; the process gets the vector itself. Commas inside an argument are not
// escaped, so {"a,b", "c"} and {"a", "b,c"} both read "a,b,c".
std::string join_arguments(const std::vector<std::string> &arguments) {
    String_Builder sb;
    for (size_t i = 0; i < arguments.size(); i++) {
        if (i > 0) sb.append(',');
        sb.append(arguments[i]);
    }
    return sb.take();
}

// Looks the event's records up; false (after its ERROR line) when one is missing.
bool load_hook_data(Kez_Server &server, const Kez_Hook_Payload &payload, Kez_Hook_Data &data) {
    // The members are filled one after another, so after a false return `data` is only partly set
    // and must not be handed to a hook.
    data.payload = payload;
    data.user_db = &server.user_db;
    Kez_Server_Branch_Lookup lookup = kez_server_get_branch(server, payload.project_id, payload.branch_id);
    data.project = lookup.project;
    if (!data.project) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load project with id % when processing server hooks, aborting",
                payload.project_id);
        return false;
    }
    data.branch = lookup.branch;
    if (!data.branch) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load branch with id % when processing server hooks, aborting",
                payload.branch_id);
        return false;
    }
    data.cl = kez_project_get_cl(*data.project, payload.shelf_id.cl_id);
    if (!data.cl) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load changelist % when processing server hooks, aborting",
                kez_cl_id_tprint(payload.shelf_id.cl_id));
        return false;
    }
    // Revision 0 stands for the committed revision: {42, 0} takes what changelist 42 holds as
    // committed, while {42, 3} has to find revision 3 or the event is dropped.
    if (payload.shelf_id.cl_revision != 0) {
        const Kez_Changelist_Revision *revision =
            kez_project_get_cl_revision(*data.project, *data.cl, payload.shelf_id.cl_revision);
        if (!revision) {
            kez_log(Kez_Log_Level::ERROR,
                    "Failed to load changelist revision % when processing server hooks, aborting",
                    kez_shelf_id_tprint(payload.shelf_id));
            return false;
        }
        data.cl_revision = *revision;
    } else {
        data.cl_revision = data.cl->committed_revision;
    }
    // Unlike the records above, the user may be missing: a payload with user id 0 leaves a null
    // pointer here and the hooks still run.
    data.user = payload.user_id == 0 ? nullptr : kez_user_db_get(server.user_db, payload.user_id);
    return true;
}

// stat follows symbolic links, so a link to a folder counts as one. A relative path is resolved
// against the server process's current folder, and any failure of stat reads as "no folder".
bool is_folder(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether every condition of the hook passes; a text that does not parse never lets its hook run.
bool conditions_pass(Kez_Server &server, const Kez_Hook &hook, Kez_Hook_Data &data) {
    Kez_Hook_Conditions_Parse parsed = kez_hook_conditions_parse(hook.conditions);
    if (!parsed.success) {
        kez_log(Kez_Log_Level::ERROR, "Failed to parse hook conditions: %", parsed.error_message);
        return false;
    }
    // The functions are joined by "and": the first one that fails ends the walk, and a text that
    // parses to no function at all passes.
    for (const Kez_Hook_Token &function : parsed.functions) {
        // False also covers a call that could not be evaluated, such as an unknown function or a
        // bad pattern; that discards the hook just like a condition that does not hold.
        if (kez_hook_function_check(server, data, function)) continue;
        kez_log(Kez_Log_Level::DEBUG, "Discarded hook %, failed condition check %", kez_hook_name(hook.type),
                Escaped{hook.conditions});
        return false;
    }
    return true;
}

enum class Function { ANY, ALL, NONE, UNKNOWN };

// The names are compared exactly, so "Any" is UNKNOWN. kez_hook_function_check turns UNKNOWN away
// before it calls check_files, which therefore handles just the other three.
Function function_of(std::string_view name) {
    if (name == "any") return Function::ANY;
    if (name == "all") return Function::ALL;
    if (name == "none") return Function::NONE;
    return Function::UNKNOWN;
}

// The key-form paths the revision changes; changes without a known path are left out.
std::vector<std::string_view> changed_paths(const Kez_Hook_Data &data) {
    std::vector<std::string_view> paths;
    for (const Kez_Asset_Change &change : data.cl_revision.changes) {
        const std::string_view path = kez_project_get_relative_path(*data.project, change.asset_id);
        if (!path.empty()) paths.push_back(path);
    }
    return paths;
}

// Tests each pattern against each path and returns as soon as the answer is settled. With paths a
// and b and one pattern matching only a, ANY is true at a, ALL is false at b and NONE is false at
// a. With several patterns, ALL wants every path to match every one of them, not just one.
bool check_files(Function function, const Kez_Hook_Data &data, std::span<const Token> patterns) {
    const std::vector<std::string_view> paths = changed_paths(data);
    for (const Token &pattern : patterns) {
        // Patterns are parsed as they are reached: a malformed one fails the condition, even for
        // NONE, but ANY may already have returned true on an earlier pattern without seeing it.
        const Kez_Path_Match_Entry_Parse parsed = string_match_entry_from_line_alloc(pattern.value);
        if (!parsed.ok) {
            kez_log(Kez_Log_Level::ERROR, "Failed to process path match pattern % for hook conditions, aborting",
                    Escaped{pattern.value});
            return false;
        }
        for (std::string_view path : paths) {
            const Kez_Path_Match_Result result = kez_relative_path_norm_is_match(parsed.entry, path);
            const bool matches =
                result == Kez_Path_Match_Result::MATCHES || result == Kez_Path_Match_Result::MATCHES_EXACTLY;
            if (function == Function::ANY && matches) return true;
            if (function == Function::ALL && !matches) return false;
            if (function == Function::NONE && matches) return false;
        }
    }
    // Getting here means no path decided the answer. A revision without known paths ends here as
    // well, so ANY fails on it while ALL and NONE pass.
    return function != Function::ANY;
}

} // namespace

// The last step of both event and forced runs. It checks neither the hook's enabled flag nor its
// conditions, command or folder; that is up to the caller, as is filling `hook_data`. True means
// that the process was started, and says nothing of how the command ended.
bool kez_server_trigger_hook(Kez_Server &server, Kez_Connection *connection, const Kez_Hook &hook,
                             Kez_Hook_Data &hook_data, bool is_force_trigger) {
    const std::vector<std::string> arguments =
        kez_hook_build_args_talloc(hook.command, hook_data, temp_folder_of(server));
    const std::string joined = join_arguments(arguments);
    hook_log(connection, Kez_Log_Level::INFO,
             "Hook %triggered [%]\n Command: %\n Command Parsed: %\n Working directory: %",
             is_force_trigger ? "force " : "", kez_hook_name(hook.type), Escaped{hook.command}, Escaped{joined},
             Escaped{hook.working_directory});
    Process process;
    Process_Options options;
    options.working_folder = hook.working_directory;
    // Detached: the server waits for nothing and leaves nothing to reap.
    options.detached = true;
    if (process_start(&process, arguments, options)) return true;
    hook_log(connection, Kez_Log_Level::ERROR, "Failed to execute % hook with arguments '%' and working directory '%'",
             kez_hook_name(hook.type), Escaped{joined}, Escaped{hook.working_directory});
    return false;
}

void kez_server_trigger_hooks(Kez_Server &server, const Kez_Hook_Payload &payload) {
    if (server.config.hooks.empty()) {
        kez_log(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring");
        return;
    }
    if (kez_is_server_running_on_kez_hub(server.stats)) {
        kez_log(Kez_Log_Level::WARN, "Kez Hub does not currently support server hooks, support for them should be "
                                     "coming soon. For now, ignoring them.");
        return;
    }
    if (!server.config.hooks_enabled) {
        kez_log(Kez_Log_Level::INFO, "Server hooks disabled, ignoring");
        return;
    }
    // Done before any hook is looked at, because the folder's path goes into both the condition
    // check and the building of the arguments.
    kez_create_directory_recursive(temp_folder_of(server));
    // Loaded once and shared by all hooks of this event, so a missing record drops the event for
    // every one of them.
    Kez_Hook_Data data;
    if (!load_hook_data(server, payload, data)) return;

    for (const Kez_Hook &hook : server.config.hooks) {
        // A hook of type ANY takes every event; other hooks need the payload's exact type.
        if ((hook.type != Type::ANY && hook.type != payload.type) || !hook.enabled) continue;
        if (hook.command.empty()) {
            kez_log(Kez_Log_Level::ERROR, "Found % hook but it has no command to execute", kez_hook_name(hook.type));
            continue;
        }
        // Tested on each event, so a folder created later is picked up without a restart. An empty
        // working directory skips the test.
        if (!hook.working_directory.empty() && !is_folder(hook.working_directory)) {
            kez_log(Kez_Log_Level::ERROR, "Found % hook with working directory '%', which does not exist",
                    kez_hook_name(hook.type), Escaped{hook.working_directory});
            continue;
        }
        // Conditions come last, so a hook without a command or with a missing folder is reported
        // even when its conditions would have discarded it.
        if (!hook.conditions.empty() && !conditions_pass(server, hook, data)) continue;
        // The result is dropped on purpose: a failed start has been logged inside, and the next
        // hook still gets its turn.
        kez_server_trigger_hook(server, nullptr, hook, data, false);
    }
}

// Runs one hook on a committed changelist as if its event had just happened, building by hand what
// load_hook_data would look up. The enabled switches and the hook's conditions are not consulted.
// A process that does not start is no command error: the answer is NONE with `success` false.
Kez_Command_Error kez_server_force_trigger_hook(Kez_Server *server, Kez_Connection *client_connection,
                                                const Kez_Hook_Force_Trigger_Request *request,
                                                Kez_Hook_Force_Trigger_Response *response) {
    using Error = Kez_Command_Error;
    const Kez_User *requester = kez_user_db_get(server->user_db, client_connection->user_id);
    if (!requester || requester->data.role != Kez_User_Role::ADMIN) return Error::INSUFICIENT_PERMISSIONS_ADMIN;
    const std::vector<Kez_Hook> &hooks = server->config.hooks;
    // The index is signed and is checked before the cast below, where -1 would turn into a huge
    // size_t.
    if (request->hook_index < 0 || request->hook_index >= static_cast<int64_t>(hooks.size()))
        return Error::HOOK_UNKNOWN_ID;
    // A copy: the hook's run must not depend on the configuration staying as it is.
    const Kez_Hook hook = hooks[static_cast<size_t>(request->hook_index)];
    // A hook of a type no event has (written into the file by hand) cannot name its payload after any event.
    if (!is_known_type(hook.type)) return Error::HOOK_UNKNOWN_ID;
    Kez_Project *project = kez_server_get_project(*server, request->project_id);
    if (!project) return Error::PROJECT_UNKNOWN_ID;
    Kez_Changelist *cl = kez_project_get_cl(*project, request->cl_id);
    if (!cl) return Error::CHANGELIST_UNKNOWN_ID;
    // The run uses the committed revision, which a changelist that is only shelved does not have.
    if (cl->state != Kez_Changelist_State::COMMITTED) return Error::CHANGELIST_NOT_COMMITTED;
    // Copied out before the branch lookup, after which `cl` is no longer used.
    const uint32_t branch_id = cl->branch_id;
    Kez_Server_Branch_Lookup lookup = kez_server_get_branch(*server, project->data.id, branch_id);
    if (!lookup.branch) return Error::BRANCH_UNKNOWN_ID;

    Kez_Hook_Data data;
    Kez_Hook_Payload &payload = data.payload;
    // A payload needs a concrete type, so a hook that takes any event is run as a commit.
    payload.type = hook.type == Type::ANY ? Type::COMMIT : hook.type;
    payload.project_id = project->data.id;
    payload.branch_id = branch_id;
    payload.shelf_id = {request->cl_id, 0};
    payload.user_id = client_connection->user_id;
    if (payload.type == Type::BUILD_FLAG) {
        // Has to come before front(), which is undefined on an empty vector. The project's first
        // flag, in state OK, stands in for a real flag change.
        if (project->data.build_flags.empty()) return Error::BUILD_FLAG_UNKNOWN_ID;
        payload.build_flag = {project->data.build_flags.front().id, Kez_Build_Flag_State::OK};
    }
    if (payload.type == Type::STABLE) payload.stable.set_manually = false;
    data.project = project;
    data.branch = lookup.branch;
    // Looking the branch up may have loaded changelists; the changelist is fetched again.
    data.cl = kez_project_get_cl(*project, request->cl_id);
    if (!data.cl) return Error::CHANGELIST_UNKNOWN_ID;
    data.cl_revision = data.cl->committed_revision;
    // The hook sees the administrator who forced it as its user, not the changelist's author.
    data.user = kez_user_db_get(server->user_db, client_connection->user_id);
    data.user_db = &server->user_db;
    response->success = kez_server_trigger_hook(*server, client_connection, hook, data, true);
    return Error::NONE;
}

// The first child token names a variable and the rest are the values to compare it with, hence the
// minimum of two. False means either "does not hold" or "could not be evaluated"; the latter
// leaves an ERROR line.
bool kez_hook_function_check(Kez_Server &server, Kez_Hook_Data &hook_data, const Kez_Hook_Token &function) {
    const std::vector<Token> &parameters = function.child_tokens;
    if (parameters.size() < 2) {
        kez_log(Kez_Log_Level::ERROR, "Found hook condition with function % which only has % token(s)",
                Escaped{function.value}, parameters.size());
        return false;
    }
    const Function kind = function_of(function.value);
    if (kind == Function::UNKNOWN) {
        kez_log(Kez_Log_Level::ERROR, "Found condition with function %, which is not implemented",
                Escaped{function.value});
        return false;
    }
    // A view into the function's own tokens, not a copy. It holds at least one value, so all_of
    // and none_of below cannot pass for lack of anything to compare.
    const std::span<const Token> values(parameters.begin() + 1, parameters.end());
    // "$files" stands for many paths and is matched by pattern, so it branches off before the
    // single-value comparison below.
    if (parameters.front().value == "$files") return check_files(kind, hook_data, values);

    // Both sides are lowered, so "Main" equals "MAIN". The whole text has to be equal; patterns
    // work for "$files" only.
    const std::string value = utf8_to_lower_unique(kez_hook_data_get_variable_talloc(
        hook_data, parameters.front().value, kez_server_get_path_talloc(server, "temp/")));
    const auto equals = [&](const Token &parameter) { return utf8_to_lower_unique(parameter.value) == value; };
    // For the value "main" against main and dev, ANY is true while ALL and NONE are false. ALL can
    // hold only when all the listed values are the same apart from case.
    switch (kind) {
    case Function::ANY: return std::any_of(values.begin(), values.end(), equals);
    case Function::ALL: return std::all_of(values.begin(), values.end(), equals);
    case Function::NONE: return std::none_of(values.begin(), values.end(), equals);
    case Function::UNKNOWN: break;
    }
    return false;
}
