// Fuzzes the `.kez_ignore` and `.kez_locks` loaders, which read files that reach every client through the repository,
// and the verdicts over what they load. The input is "<.kez_ignore>\0<.kez_locks>\0<paths, one per line>"; missing
// parts are empty. Every path (and a few fixed ones) is judged in each of the three forms and given the lock test;
// then the first path is appended as an ignore line, after which the file must load back to the list in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Client.h"
#include "Utf8/Unicode_Case_Unique.h"
#include "fuzz_support.h"

namespace {

std::string_view next_part(std::string_view &rest) {
    const size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    std::string_view rest = fuzz::as_text(data, size);
    const std::string_view ignore_text = next_part(rest);
    const std::string_view locks_text = next_part(rest);
    std::vector<std::string> paths = {"", ".kez/workspace.cfg", ".kez_server/x", "src/", "src/main.cpp", "a.psd"};
    size_t begin = 0;
    while (begin < rest.size() && paths.size() < 64) {
        size_t end = rest.find('\n', begin);
        if (end == std::string_view::npos) end = rest.size();
        paths.emplace_back(rest.substr(begin, end - begin));
        begin = end + 1;
    }

    Kez_Client client;
    Kez_Workspace &workspace = client.workspace;
    workspace.path = fuzz::fresh_folder("pattern_lists");
    fuzz::write_file(workspace.path + ".kez_ignore", ignore_text);
    fuzz::write_file(workspace.path + ".kez_locks", locks_text);
    FUZZ_CHECK(kez_workspace_load_ignore(workspace));
    kez_ws_file_db_load_locks(workspace);
    const Kez_Workspace_File_Db &db = workspace.ws_file_db;
    FUZZ_CHECK(db.locks_file_info.size == static_cast<int64_t>(locks_text.size()));
    for (const auto *entries : {&db.ignore_entries, &db.lock_entries})
        for (const Kez_Path_Match_Entry &entry : *entries) FUZZ_CHECK(!entry.line.empty());

    // Loading the unchanged file again keeps the very same entries.
    const Kez_Path_Match_Entry *ignore_entries = db.ignore_entries.data();
    FUZZ_CHECK(kez_workspace_load_ignore(workspace));
    FUZZ_CHECK(db.ignore_entries.data() == ignore_entries);

    for (const std::string &path : paths) {
        const std::string key = utf8_to_lower_unique(path);
        const Kez_Ignore verdict = kez_workspace_get_ignore_relative_path_norm(workspace, key);
        FUZZ_CHECK(static_cast<uint8_t>(verdict) <= static_cast<uint8_t>(Kez_Ignore::IGNORED));
        FUZZ_CHECK(kez_workspace_get_ignore_relative_path(workspace, path) == verdict);
        FUZZ_CHECK(kez_workspace_get_ignore_full_path(workspace, workspace.path + path) == verdict);
        if (key.empty()) FUZZ_CHECK(verdict == Kez_Ignore::NOT_IGNORED);
        if (key.starts_with(".kez/") || key.starts_with(".kez_server/")) FUZZ_CHECK(verdict == Kez_Ignore::IGNORED);
        if (db.ignore_entries.empty() && !key.starts_with(".kez")) FUZZ_CHECK(verdict == Kez_Ignore::NOT_IGNORED);
        if (!key.empty()) {
            const bool needs_lock = kez_ws_file_db_requires_lock(workspace, key);
            if (db.lock_entries.empty()) FUZZ_CHECK(!needs_lock);
        }
    }

    // An appended line reaches the file and the list alike.
    const std::string &line = paths.back();
    if (line.find_first_of(std::string_view("\n\0", 2)) == std::string::npos) {
        const size_t before = db.ignore_entries.size();
        kez_ws_file_db_add_ignore(workspace, line);
        FUZZ_CHECK(db.ignore_entries.size() <= before + 1);
        const std::vector<Kez_Path_Match_Entry> in_memory = db.ignore_entries;
        FUZZ_CHECK(kez_workspace_load_ignore(workspace));
        FUZZ_CHECK(db.ignore_entries == in_memory);
    }
    return 0;
}
