// Fuzzes what a hook's configuration holds (texts an administrator sends in SERVER_CONFIG): the first line of the input
// is a condition text, the rest a hook command. A parse gives either calls of any/all/none whose first parameter is a
// variable, or a message that quotes the text escaped, with one caret line; a check of every parsed call against an
// event in memory decides without failing; and the values put into a command never change how many arguments it has.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Hooks.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "Runtime/Escape.h"
#include "fuzz_support.h"

namespace {

// An event in memory whose texts are `value` (a plain word, or one full of spaces, quotes and "$").
struct Event {
    Kez_Server server;
    Kez_Project project;
    Kez_Branch branch;
    Kez_Changelist cl;
    Kez_User user;
    Kez_User_Db user_db;
    Kez_Hook_Data data;

    explicit Event(const std::string &value) {
        server.path = fuzz::scratch_folder();
        project.data.id = 1;
        project.data.name = value;
        branch.data.id = 1;
        branch.data.name = value;
        cl.id = 7;
        user.data.username = value;
        user.data.email = value;
        kez_project_assign_asset_path(project, "src/main.cpp");
        data.project = &project;
        data.branch = &branch;
        data.cl = &cl;
        data.user = &user;
        data.user_db = &user_db;
        data.payload.type = Kez_Hook_Type::COMMIT;
        data.cl_revision.comment = value;
        data.cl_revision.changes.push_back({2, Kez_Asset_Change_Type::ADD, Kez_Content_Type::TEXT, 1, 0, {}});
    }
    // A payload file a "$payload" made for this input.
    void remove_payload() {
        if (!data.payload_path.empty()) unlink(data.payload_path.c_str());
    }
};

void check_parse(std::string_view text, const Kez_Hook_Conditions_Parse &parsed) {
    if (!parsed.success) {
        FUZZ_CHECK(parsed.functions.empty());
        const std::string prefix = "Error parsing hook conditions: ";
        FUZZ_CHECK(parsed.error_message.starts_with(prefix));
        FUZZ_CHECK(parsed.error_message.ends_with("^"));
        const std::string quoted = "\n\n" + escape_tprint(text) + "\n";
        const size_t at = parsed.error_message.rfind(quoted);
        FUZZ_CHECK(at != std::string::npos);
        const std::string_view caret_line = std::string_view(parsed.error_message).substr(at + quoted.size());
        FUZZ_CHECK(caret_line.find_first_not_of(' ') == caret_line.size() - 1);
        FUZZ_CHECK(caret_line.size() <= escape_tprint(text).size() + 1);
        // No line but the message's own: the quoted pieces are escaped.
        size_t line_feeds = 0;
        for (char c : parsed.error_message) line_feeds += c == '\n';
        FUZZ_CHECK(line_feeds == 3);
        return;
    }
    for (const Kez_Hook_Token &call : parsed.functions) {
        FUZZ_CHECK(call.type == Kez_Hook_Token_Type::FUNCTION);
        FUZZ_CHECK(call.value == "any" || call.value == "all" || call.value == "none");
        FUZZ_CHECK(!call.child_tokens.empty());
        FUZZ_CHECK(call.child_tokens.front().value.starts_with('$'));
        for (const Kez_Hook_Token &parameter : call.child_tokens) {
            FUZZ_CHECK(parameter.child_tokens.empty());
            FUZZ_CHECK(parameter.type == (parameter.value.starts_with('$') ? Kez_Hook_Token_Type::VARIABLE
                                                                            : Kez_Hook_Token_Type::LITERAL));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view input = fuzz::as_text(data, size);
    const size_t line_end = input.find('\n');
    const std::string_view conditions = input.substr(0, line_end);
    const std::string_view command =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    const Kez_Hook_Conditions_Parse parsed = kez_hook_conditions_parse(conditions);
    check_parse(conditions, parsed);

    Event plain("plain");
    Event hostile("a \"b\" $c\td ,()");
    for (const Kez_Hook_Token &call : parsed.functions) {
        kez_hook_function_check(plain.server, plain.data, call);
        kez_hook_function_check(hostile.server, hostile.data, call);
    }
    const std::vector<std::string> plain_args = kez_hook_build_args_talloc(command, plain.data, plain.server.path);
    const std::vector<std::string> hostile_args =
        kez_hook_build_args_talloc(command, hostile.data, hostile.server.path);
    FUZZ_CHECK(plain_args.size() == hostile_args.size());
    plain.remove_payload();
    hostile.remove_payload();
    return 0;
}
