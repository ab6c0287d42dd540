// The per-user application folder, the machine id and the preferences (see Kez_App_Data.h).
//
// The folder and its "crashdumps/" are readable by their owner only: the folder holds saved login tokens and the
// crash dumps hold a process's memory. They are created so, and an existing folder that the user owns is narrowed
// (a custom folder name may name any folder inside HOME, HOME itself included, which is then narrowed too).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <xxhash.h>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_App_Data.h"
#include "Kez_External_Apps.h"
#include "Kez_File_Serialization.h"
#include "Kez_File_System.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"

namespace {

constexpr std::string_view PREFERENCES_ROOT = "preferences";

// The first data version this program still upgrades preferences from.
constexpr uint32_t PREFERENCES_OLDEST_UPGRADABLE_DV = 8;

// Merge tools in order of preference: the first that exists is taken.
constexpr std::string_view MERGE_APP_CANDIDATES[] = {"/usr/bin/bcompare", "/usr/bin/meld"};

struct Open_With_Candidates {
    std::string_view extensions;
    std::span<const std::string_view> programs;  // the first that exists is taken
};
constexpr std::string_view TEXT_PROGRAMS[] = {"/usr/bin/subl", "/usr/bin/gedit", "/usr/bin/kate",
                                              "/usr/bin/mousepad"};
constexpr std::string_view IMAGE_PROGRAMS[] = {"/usr/bin/ristretto", "/usr/bin/feh"};
constexpr std::string_view BINARY_PROGRAMS[] = {"/usr/bin/ghex", "/usr/bin/okteta"};
constexpr Open_With_Candidates OPEN_WITH_CANDIDATES[] = {
    {"[text]", TEXT_PROGRAMS},
    {"[image]", IMAGE_PROGRAMS},
    {"[binary]", BINARY_PROGRAMS},
};

std::string_view first_existing(std::span<const std::string_view> programs, const Kez_Program_Exists &program_exists) {
    for (std::string_view program : programs) {
        if (program_exists(program)) return program;
    }
    return {};
}

std::string preferences_path(const Kez_App *the_app) {
    return the_app->app_data_path + std::string(KEZ_PREFERENCES_FILE_NAME);
}

} // namespace

bool kez_program_exists(std::string_view path) {
    struct stat info;
    return stat(std::string(path).c_str(), &info) == 0;
}

std::string kez_app_folder_path(std::string_view home, std::string_view custom_app_folder) {
    return tprint("%/%/", home, custom_app_folder.empty() ? KEZ_DEFAULT_APP_FOLDER_NAME : custom_app_folder);
}

uint64_t kez_fingerprint_hash_of(std::string_view str, std::string_view host_name, int64_t processors_online) {
    std::string text = tprint("%_%_%", str, host_name, processors_online);
    return XXH64(text.data(), text.size(), KEZ_FINGERPRINT_SEED);
}

uint64_t kez_generate_fingerprint_hash(std::string_view str) {
    std::array<char, 1024> host_name{};
    std::string_view host = "unknown";
    if (gethostname(host_name.data(), host_name.size() - 1) == 0) host = host_name.data();
    return kez_fingerprint_hash_of(str, host, static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

void kez_app_init_preferences(Kez_App *the_app, std::string_view custom_app_folder) {
    std::string_view folder_name = custom_app_folder.empty() ? KEZ_DEFAULT_APP_FOLDER_NAME : custom_app_folder;
    const char *home = std::getenv("HOME");
    if (!home) {
        kez_log(Kez_Log_Level::ERROR,
                "Cannot find the per-user application folder: the environment variable HOME is not set");
        kez_exit_process(1);
    }
    // An empty HOME would put the folder at the root of the file system.
    if (!*home) {
        kez_log(Kez_Log_Level::ERROR,
                "Cannot find the per-user application folder: the environment variable HOME is empty");
        kez_exit_process(1);
    }
    the_app->app_data_path = kez_app_folder_path(home, folder_name);
    the_app->machine_id = kez_generate_fingerprint_hash(the_app->app_data_path);

    // Failures here show up as failed reads and writes of the files inside, which report themselves.
    kez_create_private_directory(the_app->app_data_path);
    kez_create_private_directory(the_app->app_data_path + std::string(KEZ_CRASH_DUMP_FOLDER_NAME));

    if (!kez_app_load_preferences(the_app, folder_name, kez_program_exists)) kez_exit_process(1);
}

bool kez_app_load_preferences(Kez_App *the_app, std::string_view folder_name, const Kez_Program_Exists &program_exists) {
    std::string path = preferences_path(the_app);
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/false, KEZ_APP_FILE_READ_LIMIT);
    if (!file.success) {
        the_app->preferences = kez_app_detect_default_preferences(program_exists);
        kez_app_save_preferences(the_app);
        return true;
    }

    if (file.dv < PREFERENCES_OLDEST_UPGRADABLE_DV) {
        kez_log(Kez_Log_Level::ERROR,
                "Aborting the launch of the client at % which has data version %, which Kez % cannot upgrade from. "
                "Please launch the server with an earlier version before launching with this version:",
                folder_name, file.dv, app_version_tprint(the_app->version));
        kez_log_data_version_upgrade_table();
        return false;
    }

    int64_t offset = file.offset;
    if (!read_text(file.buffer, offset, the_app->preferences)) kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);

    if (file.dv < KEZ_DATA_VERSION) {
        kez_log_file_upgrade(path, file.dv);
        kez_app_save_preferences(the_app);
    }
    return true;
}

Kez_App_Preferences kez_app_detect_default_preferences(const Kez_Program_Exists &program_exists) {
    Kez_App_Preferences preferences;
    preferences.merge_app_path = first_existing(MERGE_APP_CANDIDATES, program_exists);
    if (!preferences.merge_app_path.empty()) {
        Kez_Merge_Apps kind = kez_get_merge_app_from_path(preferences.merge_app_path);
        preferences.merge_app_args = kez_get_merge_args_for_app(kind);
        preferences.diff_app_args = kez_get_diff_args_for_app(kind);
    }
    for (const Open_With_Candidates &candidates : OPEN_WITH_CANDIDATES) {
        std::string_view program = first_existing(candidates.programs, program_exists);
        if (program.empty()) continue;
        Kez_App_Open_With entry;
        entry.path = program;
        entry.extensions = candidates.extensions;
        preferences.open_with_entries.push_back(std::move(entry));
    }
    preferences.no_commit = KEZ_DEFAULT_NO_COMMIT_MARKER;
    return preferences;
}

void kez_app_save_preferences(Kez_App *the_app) {
    kez_create_private_directory(the_app->app_data_path);
    std::string path = preferences_path(the_app);
    bool saved = kez_write_dv(path, the_app->preferences, PREFERENCES_ROOT);
    if (!saved) kez_log(Kez_Log_Level::ERROR, "Failed to save %", path);
}

std::string kez_app_data_path_talloc(std::string_view sub_path) {
    std::string path = app->app_data_path;
    path.append(sub_path);
    return path;
}
