// The journal's load: its pointer file and master read from a folder, and the replay of the moves a master names.
//
// Input: the master's bytes, or "P", a pointer text, a line feed and then the master's bytes. The folder is "j/" under
// the scratch folder, which is the current folder, so that a master can name paths inside it; it holds two temporary
// files a replay may move ("j/a_1.temp" and "j/sub/b_2.temp") and a file "outside" beside it. The current folder is the
// scratch folder only while an input runs (libFuzzer writes its corpus by relative paths). A load may fail, but what it
// leaves must load again, with no transaction left, and nothing outside "j/" is ever touched.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view FOLDER = "j/";

std::string contents(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return "(none)";
    std::string out;
    char buffer[256];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, got);
    std::fclose(file);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    fuzz::Working_Folder in_scratch(fuzz::scratch_folder());

    std::string_view input = fuzz::as_text(data, size);
    std::string_view pointer = "alpha";
    if (input.starts_with("P")) {
        const size_t lf = input.find('\n');
        pointer = input.substr(1, lf == std::string_view::npos ? std::string_view::npos : lf - 1);
        input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    }
    fuzz::fresh_folder(FOLDER);
    std::filesystem::create_directories("j/sub");
    fuzz::write_file("j/a_1.temp", "new a");
    fuzz::write_file("j/sub/b_2.temp", "new b");
    fuzz::write_file("outside", "outside");
    fuzz::write_file("j/journal.current", pointer);
    fuzz::write_file("j/journal.alpha", input);

    Journal journal;
    const Journal_Load_Result loaded = journal_load(journal, FOLDER, KEZ_DATA_VERSION);
    FUZZ_CHECK(journal.transactions.empty());
    FUZZ_CHECK(contents("outside") == "outside");
    if (loaded.success) {
        FUZZ_CHECK(journal_get_temp_path_tprint(journal, "j/a").starts_with("j/a_"));
        // What the load replayed and saved loads again, with nothing left to replay.
        Journal again;
        FUZZ_CHECK(journal_load(again, FOLDER, KEZ_DATA_VERSION).success);
        FUZZ_CHECK(again.transactions.empty());
    }
    return 0;
}
