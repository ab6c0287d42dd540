// Fuzzes the `.kez_config` loader, whose file reaches every client through the repository: the input is the file,
// loaded into a workspace; every pattern of every accepted flag is then matched against paths taken from the input
// and a few fixed ones, the flags are written back in file form, and the build-flag duplicate check runs against them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Flags.h"
#include "Kez_Project.h"
#include "Kez_Workspace.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> paths_from(std::string_view text) {
    std::vector<std::string> paths = {"", "a.cpp", "src/", "src/main.cpp", "art/ui/icon.png", "build/"};
    size_t begin = 0;
    while (begin < text.size() && paths.size() < 64) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        paths.push_back(utf8_to_lower_unique(text.substr(begin, end - begin)));
        begin = end + 1;
    }
    return paths;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view text = fuzz::as_text(data, size);
    Kez_Workspace workspace;
    workspace.path = fuzz::fresh_folder("content_flags");
    fuzz::write_file(workspace.path + ".kez_config", text);
    kez_workspace_load_config(workspace);

    const std::vector<Kez_Content_Flag> &flags = workspace.ws_file_db.content_flags;
    FUZZ_CHECK(flags.size() <= KEZ_MAX_CONTENT_FLAGS);
    const std::vector<std::string> paths = paths_from(text);
    for (size_t i = 0; i < flags.size(); i++) {
        const Kez_Content_Flag &flag = flags[i];
        FUZZ_CHECK(flag.id == i + 1);
        FUZZ_CHECK(!kez_content_flag_name(flag).empty());
        FUZZ_CHECK(!flag.patterns.empty());
        for (const Kez_Path_Match_Entry &pattern : flag.patterns) {
            FUZZ_CHECK(!pattern.line.empty());
            for (const Kez_Path_Match &part : pattern.matches) FUZZ_CHECK(part.str.find('*') == std::string::npos);
            for (const std::string &path : paths) {
                const auto result = static_cast<uint8_t>(kez_relative_path_norm_is_match(pattern, path));
                FUZZ_CHECK(result <= static_cast<uint8_t>(Kez_Path_Match_Result::MATCHES_EXACTLY));
            }
        }
        for (const std::string &path : paths) kez_relative_path_norm_matches(path, flag.patterns);
        String_Builder sb;
        kez_content_flag_save(sb, flag);
        FUZZ_CHECK(sb.view().starts_with("[content]\n"));
    }

    // The client's check of the project's build flags against these content flags.
    std::vector<Kez_Build_Flag> build_flags;
    for (const Kez_Content_Flag &flag : flags) {
        Kez_Build_Flag build_flag;
        build_flag.name = flag.name;
        build_flag.icon = flag.icon;
        build_flag.id = flag.id;
        build_flags.push_back(build_flag);
    }
    kez_get_duplicated_build_flags_talloc(build_flags, flags);
    return 0;
}
