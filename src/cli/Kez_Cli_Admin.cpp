// Handlers of the administration and query commands: users, projects, branches, tags, build flags, server
// statistics, the changelist list and printing.
//
// A handler only reads and checks its options, makes the workspace client and queues the operations; the tick loop
// then connects, logs in and runs them. The checks here spare the user a round trip and nothing more: every request
// the operations send is checked again by the server (roles, names, ids).
#include <string>

#include "Kez_Changelist.h"
#include "Kez_Cli.h"
#include "Kez_Cli_Handler_Support.h"
#include "Kez_Client.h"
#include "Kez_Flags.h"
#include "Kez_User.h"
#include "Runtime/Ascii.h"

namespace {

using Error = Kez_Cli_Error;
using kez_cli_handler::result;
using kez_cli_handler::option;
using kez_cli_handler::make_client;

// `valid` must be tested before `role`: the default role is NORMAL, so an unknown word would
// otherwise read as a real choice.
struct Role_Word {
    bool valid = false;
    Kez_User_Role role = Kez_User_Role::NORMAL;
};
// The four roles a person may be given; guest and bot are not among them.
Role_Word role_from_word(std::string_view word) {
    // Words are compared byte for byte, so letter case is the caller's matter: user-edit
    // lower-cases its word first, user-add passes it as typed.
    if (word == "normal") return {true, Kez_User_Role::NORMAL};
    if (word == "manager") return {true, Kez_User_Role::MANAGER};
    if (word == "admin") return {true, Kez_User_Role::ADMIN};
    if (word == "inactive") return {true, Kez_User_Role::INACTIVE};
    return {};
}

// A changelist id option as u32: absent is `default_value`; anything that is not a whole number in range is invalid.
struct Cl_Id_Option {
    // `cl_id` means something only while `valid` is true; a refused value leaves 0 there, which is
    // also what a typed 0 gives.
    bool valid = true;
    uint32_t cl_id = 0;
};
// An option given with an empty value counts as absent too, because the integer getter hands back
// the default as valid for it.
Cl_Id_Option cl_id_option(std::span<const std::string_view> params, std::string_view name, int64_t default_value) {
    const Kez_Cli_Int_Param value = kez_cli_get_int_param(params, name, default_value);
    // The range is tested on the 64-bit value, before the cast: 4294967296 would otherwise wrap to
    // changelist 0 and -1 to 4294967295. 0 itself passes, so a caller that cannot use it has to
    // say so.
    if (!value.valid || value.value < 0 || value.value > UINT32_MAX) return {false, 0};
    return {true, static_cast<uint32_t>(value.value)};
}

// Every `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // One pass from left to right; inserted text is not searched again. `from` must not be empty,
    // since `at` would then never advance and the loop never end.
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        const size_t found = text.find(from, at);
        // Copies the stretch before the match, or the whole rest when there is none. With `from`
        // as backslash and n, the four characters a, backslash, n, b match at 1: "a" and a line
        // break go out, `at` becomes 3, and the next round appends "b" and returns.
        out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) return out;
        out.append(to);
        // `at` can at most equal the text's size, where substr still gives an empty view instead
        // of throwing; a match at the very end is therefore fine.
        at = found + from.size();
    }
}

// Shared by the four list commands: `mask` picks what is printed, while `project` and `cl_id`
// narrow it for the commands that take them; the others pass an empty project and 0.
Kez_Cli_Result queue_admin_log_list(std::string_view command_word, Kez_Client_Print_Mask mask,
                                    std::string_view project, uint32_t cl_id) {
    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, false, error);
    // `error` is returned on both paths, so a client that could not be made is reported by the
    // same return as success.
    if (client) kez_client_queue_admin_log_sync(*client, false, mask, project, cl_id);
    return result(error, command_word);
}

} // namespace

Kez_Cli_Result kez_cli_handle_user_add(std::vector<std::string_view> &params) {
    const std::string_view email = option(params, "-email");
    if (email.empty()) return result(Error::NO_EMAIL, "user-add");
    // The check result is kept, not just its verdict, because its local part serves as the user
    // name when "-username" is missing or empty.
    const Kez_Email_Check check = kez_is_valid_email(email);
    if (!check.valid) return result(Error::INVALID_EMAIL, "user-add");
    // The default word goes through the same table as a typed one, so leaving out "-role" yields
    // NORMAL without a case of its own.
    const Role_Word role = role_from_word(kez_cli_get_param(params, "-role", "normal").value);
    if (!role.valid) return result(Error::INVALID_ROLE, "user-add");
    std::string_view username = option(params, "-username");
    if (username.empty()) username = check.local_part;

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    if (client) {
        // The options are views into the arguments, so the record gets its own strings to keep
        // until the tick loop runs the operation.
        kez_client_queue_user_add(*client, {0, role.role, std::string(email), std::string(username), 0});
    }
    return result(error, "user-add");
}

Kez_Cli_Result kez_cli_handle_user_list(std::vector<std::string_view> &) {
    return queue_admin_log_list("user-list", Kez_Client_Print_Mask::USERS, {}, 0);
}

Kez_Cli_Result kez_cli_handle_user_edit(std::vector<std::string_view> &params) {
    const std::string_view user = option(params, "-user");
    if (user.empty()) return result(Error::NO_EMAIL_OR_USERNAME, "user-edit");
    const std::string_view new_email = option(params, "-new_email");
    // An empty new e-mail is let through: here it means that none was given, so only a typed one
    // is validated.
    if (!new_email.empty() && !kez_is_valid_email(new_email).valid) return result(Error::INVALID_EMAIL, "user-edit");
    const std::string new_role = ascii_lower(option(params, "-new_role"));
    // Starts out valid so that a missing "-new_role" passes the check below; NORMAL is then only a
    // placeholder.
    Role_Word role{true, Kez_User_Role::NORMAL};
    if (!new_role.empty()) role = role_from_word(new_role);
    if (!role.valid) return result(Error::INVALID_ROLE, "user-edit");

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    if (client) {
        Kez_User_Data data{0, role.role, std::string(new_email), std::string(option(params, "-new_username")), 0};
        // The last argument tells a typed role from the placeholder: "-new_role Admin" queues
        // ADMIN with true, no "-new_role" queues NORMAL with false, and "-new_role normal" queues
        // NORMAL with true.
        kez_client_queue_user_edit(*client, user, std::move(data), !new_role.empty());
    }
    return result(error, "user-edit");
}

Kez_Cli_Result kez_cli_handle_user_reset_password(std::vector<std::string_view> &params) {
    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    // No option is checked in this handler; the arguments go whole to the queue call.
    if (client) kez_client_queue_user_reset_password(*client, params);
    return result(error, "user-reset-password");
}

Kez_Cli_Result kez_cli_handle_project_list(std::vector<std::string_view> &) {
    return queue_admin_log_list("project-list", Kez_Client_Print_Mask::PROJECTS, {}, 0);
}

Kez_Cli_Result kez_cli_handle_branch_add(std::vector<std::string_view> &params) {
    // Tested first so that a bare command word is answered with NO_ARGUMENTS instead of the first
    // missing option.
    if (params.empty()) return result(Error::NO_ARGUMENTS, "branch-add");
    const std::string_view project = option(params, "-project");
    if (project.empty()) return result(Error::NO_PROJECT_ID_OR_NAME, "branch-add");
    const std::string_view name = option(params, "-name");
    if (name.empty()) return result(Error::NO_BRANCH_NAME, "branch-add");
    const std::string_view cl = option(params, "-cl");
    if (cl.empty()) return result(Error::NO_CHANGELIST_ID, "branch-add");
    const uint32_t root_cl_id = kez_string_to_cl_id(cl);
    // 0 is taken as "not an id", so "-cl 0" is refused here, whereas cl_id_option lets 0 through
    // for tag-add and tag-list.
    if (root_cl_id == 0) return result(Error::INVALID_CHANGELIST_ID, "branch-add");
    // Only the value is read: a word that is not a boolean counts as false and raises no error.
    const bool auto_switch = kez_cli_get_bool_param(params, "-auto_switch", false).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    if (client) {
        kez_client_queue_branch_add(*client, project, name, Kez_Branch_State::ACTIVE, root_cl_id, auto_switch);
    }
    return result(error, "branch-add");
}

Kez_Cli_Result kez_cli_handle_branch_list(std::vector<std::string_view> &params) {
    const std::string_view project = option(params, "-project");
    if (project.empty()) return result(Error::NO_PROJECT_ID_OR_NAME, "branch-list");
    return queue_admin_log_list("branch-list", Kez_Client_Print_Mask::BRANCHES, project, 0);
}

Kez_Cli_Result kez_cli_handle_tag_add(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "tag-add");
    const std::string_view name = option(params, "-name");
    if (name.empty()) return result(Error::TAG_MISSING, "tag-add");
    // Without "-cl" changelist 0 is queued, and the step reports that it does not exist.
    const Cl_Id_Option cl = cl_id_option(params, "-cl", 0);
    if (!cl.valid) return result(Error::INVALID_CHANGELIST_ID, "tag-add");
    const bool allow_move = kez_cli_get_bool_param(params, "-allow_move", false).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    if (client) kez_client_queue_tag_add(*client, option(params, "-project"), cl.cl_id, name, allow_move);
    return result(error, "tag-add");
}

Kez_Cli_Result kez_cli_handle_tag_list(std::vector<std::string_view> &params) {
    // Both options may be left out. A missing "-cl" becomes 0, the same value the lists without a
    // changelist option pass, so typing "-cl 0" makes no difference.
    const Cl_Id_Option cl = cl_id_option(params, "-cl", 0);
    if (!cl.valid) return result(Error::INVALID_CHANGELIST_ID, "tag-list");
    return queue_admin_log_list("tag-list", Kez_Client_Print_Mask::TAGS, option(params, "-project"), cl.cl_id);
}

Kez_Cli_Result kez_cli_handle_tag_remove(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "tag-remove");
    const std::string_view name = option(params, "-name");
    if (name.empty()) return result(Error::TAG_MISSING, "tag-remove");

    Error error = Error::NONE;
    Kez_Client *client = make_client(false, true, true, error);
    // The tag is addressed by project and name alone; an empty project is passed on as it is.
    if (client) kez_client_queue_tag_remove(*client, option(params, "-project"), name);
    return result(error, "tag-remove");
}

Kez_Cli_Result kez_cli_handle_set_build_flag(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "set-build-flag");
    // "-data" followed by any argument, an empty one too, gives the data; "\n" and "\t" typed as two characters
    // become a line break and a tab, and two double quotes alone (what some shells leave of "") the empty text.
    const Kez_Cli_Param data_param = kez_cli_get_param(params, "-data", {});
    std::string data(data_param.value);
    // The order of the two passes does not matter, as neither inserts a backslash that the other
    // could match. A backslash cannot be escaped: two backslashes and an n become one backslash
    // and a line break.
    if (!data.empty()) data = replace_all(replace_all(data, "\\n", "\n"), "\\t", "\t");
    // Applies only when the quotes are the whole value; quotes inside longer data stay.
    if (data == "\"\"") data.clear();
    // Decided by the option's presence, not by the text: data that ended up empty is still passed
    // on as given, and only a missing "-data" is ignored.
    const bool ignore_data = !data_param.found;

    const std::string_view cl = option(params, "-cl");
    if (cl.empty()) return result(Error::NO_CHANGELIST_ID, "set-build-flag");
    const std::string_view flag = option(params, "-flag");
    if (flag.empty()) return result(Error::NO_BUILD_FLAG, "set-build-flag");
    const std::string_view state_word = option(params, "-state");
    if (state_word.empty()) return result(Error::NO_BUILD_FLAG_STATE, "set-build-flag");
    // Lower-cased first, so the state may be typed in any letter case; the changelist and the flag
    // are passed on as typed.
    const Kez_Build_Flag_State_Parse state = kez_build_flag_state_from_name(ascii_lower(state_word));
    if (!state.ok) return result(Error::INVALID_BUILD_FLAG_STATE, "set-build-flag");

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) {
        kez_client_queue_set_build_flag(*client, option(params, "-project"), cl, flag, state.state, data,
                                        ignore_data);
    }
    return result(error, "set-build-flag");
}

Kez_Cli_Result kez_cli_handle_get_build_flag(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "get-build-flag");
    const std::string_view cl = option(params, "-cl");
    if (cl.empty()) return result(Error::NO_CHANGELIST_ID, "get-build-flag");
    const std::string_view flag = option(params, "-flag");
    if (flag.empty()) return result(Error::NO_BUILD_FLAG, "get-build-flag");

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_get_build_flag(*client, cl, flag);
    return result(error, "get-build-flag");
}

Kez_Cli_Result kez_cli_handle_get_server_stats(std::vector<std::string_view> &) {
    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_get_server_stats(*client, true);
    return result(error, "get-server-stats");
}

Kez_Cli_Result kez_cli_handle_cl_list(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "cl-list");
    const std::string_view project = option(params, "-project");
    if (project.empty()) return result(Error::NO_PROJECT_ID_OR_NAME, "cl-list");
    // A missing "-from_cl" starts at changelist 1.
    const Cl_Id_Option from_cl = cl_id_option(params, "-from_cl", 1);
    if (!from_cl.valid) return result(Error::INVALID_CHANGELIST_ID, "cl-list");
    const Kez_Cli_Int_Param limit = kez_cli_get_int_param(params, "-limit", 0);
    // Only a value that does not parse is refused: "abc" gives INVALID_INT, while a missing or
    // empty "-limit" gives 0.
    if (!limit.valid) return result(Error::INVALID_INT, "cl-list");
    const std::string_view output = option(params, "-output");
    if (output.empty()) return result(Error::NO_OUTPUT, "cl-list");
    const bool git_format = kez_cli_get_bool_param(params, "-git_format", false).value;

    Error error = Error::NONE;
    Kez_Client *client = make_client(true, true, true, error);
    if (client) kez_client_queue_cl_list(*client, project, from_cl.cl_id, limit.value, git_format, output);
    return result(error, "cl-list");
}

Kez_Cli_Result kez_cli_handle_print(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "print");
    const bool offline = kez_cli_get_bool_param(params, "-offline", false).value;
    // Has no initial value: each branch below either sets it or returns, and a new branch must do
    // the same before the switch reads it.
    enum class Form { CL, USER, ASSET } form;
    std::string_view value;
    bool use_utc = false;
    // The order of these tests decides, not the order typed: with both "-user" and "-cl" given,
    // the changelist is printed and the user ignored. An empty value is an error for "-cl" only;
    // the other two forms pass it on.
    if (const Kez_Cli_Param cl = kez_cli_get_param(params, "-cl", {}); cl.found) {
        if (cl.value.empty()) return result(Error::NO_CHANGELIST_ID, "print");
        form = Form::CL;
        value = cl.value;
        use_utc = kez_cli_get_bool_param(params, "-utc", false).value;
    } else if (const Kez_Cli_Param user = kez_cli_get_param(params, "-user", {}); user.found) {
        form = Form::USER;
        value = user.value;
    } else if (const Kez_Cli_Param asset = kez_cli_get_param(params, "-asset", {}); asset.found) {
        form = Form::ASSET;
        value = asset.value;
    } else {
        return result(Error::NO_ARGUMENTS, "print");
    }

    Error error = Error::NONE;
    // Online, a changelist gives true, true, true and a user or asset false, true, true;
    // "-offline" turns all three off, and the queue calls below are told of it as well.
    Kez_Client *client = make_client(form == Form::CL && !offline, !offline, !offline, error);
    if (!client) return result(error, "print");
    switch (form) {
    case Form::CL: kez_client_queue_print_cl(*client, value, use_utc, offline); break;
    case Form::USER: kez_client_queue_print_user(*client, value, offline); break;
    case Form::ASSET: kez_client_queue_print_asset(*client, value, offline); break;
    }
    return result(error, "print");
}
