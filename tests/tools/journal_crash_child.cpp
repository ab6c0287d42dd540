// Writer for the journal crash test: runs journaled multi-file transactions on a folder until it is killed.
//
// Usage: journal_crash_child <folder ending in '/'> <random seed> [<files folder ending in '/'>]
//
// The journal lives in the folder; the files folder (the folder itself unless given, for instance a link inside it to a
// folder elsewhere) holds 3 groups of 3 files ("g<group>_<file>"); every committed transaction leaves all files of a
// group at one generation, with contents "dv = 9\n<generation> <group> <file>\n" and (generation % 97) * 13 'x' bytes,
// and reports "<group> <generation>\n" on standard output once its commit returned. Transactions take several shapes:
// plain, superseded writes, an inner transaction committing another group between the outer one's writes, an aborted
// transaction and an aborted inner one that superseded the outer writes. A file "solo" is rewritten outside any
// transaction.
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/File_Journal.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"

namespace {

constexpr int GROUPS = 3;
constexpr int FILES_PER_GROUP = 3;
constexpr int MAX_TRANSACTIONS = 10000;  // ends by itself should the test not kill it

std::string folder;  // where the files are written

std::string file_path(int group, int file) {
    return folder + "g" + std::to_string(group) + "_" + std::to_string(file);
}

// The body after the header line; the writer adds "dv = 9\n".
std::string body(int group, int file, int generation) {
    return std::to_string(generation) + " " + std::to_string(group) + " " + std::to_string(file) + "\n" +
           std::string(static_cast<size_t>(generation % 97) * 13, 'x');
}

bool write_file(const std::string &path, const std::string &contents) {
    return kez_write_dv_text(path, [&](String_Builder &sb) { sb.append(contents); });
}

// Writes files [first, end) of the group.
bool write_group(int group, int generation, int first = 0, int end = FILES_PER_GROUP) {
    for (int f = first; f < end; f++)
        if (!write_file(file_path(group, f), body(group, f, generation))) return false;
    return true;
}

int read_generation(int group) {
    Dv_File file = kez_read_dv(file_path(group, 0), true);
    return file.buffer.empty() ? 0 : std::atoi(file.buffer.c_str() + file.offset);
}

void report(int group, int generation) {
    std::string line = std::to_string(group) + " " + std::to_string(generation) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

void quiet_logger(std::string_view, void *, Log_Info) {}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::string journal_folder = argv[1];
    folder = argc == 4 ? argv[3] : journal_folder;
    std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    context.logger = quiet_logger;

    Journal journal;
    if (!journal_load(journal, journal_folder, KEZ_DATA_VERSION).success) return 1;
    context.journal = &journal;
    int generation[GROUPS];
    for (int g = 0; g < GROUPS; g++) generation[g] = read_generation(g);
    int solo = 0;

    for (int n = 0; n < MAX_TRANSACTIONS; n++) {
        int g = static_cast<int>(random() % GROUPS);
        int next = generation[g] + 1;
        switch (random() % 5) {
            case 0: {  // plain
                journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
                if (!write_group(g, next) || !journal_pop(journal, false)) return 1;
                break;
            }
            case 1: {  // every file written twice, the first writes superseded
                journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
                if (!write_group(g, next + 5000) || !write_group(g, next) || !journal_pop(journal, false)) return 1;
                break;
            }
            case 2: {  // an inner transaction commits another group between the outer one's writes
                int h = (g + 1) % GROUPS;
                journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
                if (!write_group(g, next, 0, 1)) return 1;
                journal_push(journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
                if (!write_group(h, generation[h] + 1) || !journal_pop(journal, false)) return 1;
                generation[h]++;
                report(h, generation[h]);
                if (!write_group(g, next, 1) || !journal_pop(journal, false)) return 1;
                break;
            }
            case 3: {  // aborted: nothing of it may land
                journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
                if (!write_group(g, next + 7000)) return 1;
                journal_pop(journal, true);
                continue;
            }
            default: {  // an aborted inner transaction that superseded the outer writes gives them back
                journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
                if (!write_group(g, next)) return 1;
                journal_push(journal, JOURNAL_TRANSACTION_SET_BUILD_FLAG);
                if (!write_group(g, next + 9000)) return 1;
                journal_pop(journal, true);
                if (!journal_pop(journal, false)) return 1;
                break;
            }
        }
        generation[g] = next;
        report(g, next);
        solo++;
        if (!write_file(folder + "solo", body(9, 0, solo))) return 1;
    }
    return 0;
}
