// The per-user application folder of a command-line run and what it holds: the machine id derived from it, the
// preferences (`preferences.ini`) and the saved logins (`kez_login.db`). The records themselves are declared in
// Kez_Preferences.h and Kez_Login.h; this header holds the procedures that set them up, load, change and save them.
//
// Folder: "$HOME/<name>/" (name "Kez-Vcs" unless `-app_folder` names another; always taken inside HOME), created
// readable by its owner only (0700), with the sub-folder "crashdumps/" (0700) for crash dumps and log copies. An
// existing folder of the user's, and an existing kez_login.db of the user's, are narrowed to their owner at start.
// Both files are read only when they are regular files of at most KEZ_APP_FILE_READ_LIMIT bytes.
//
// preferences.ini: a text data-version file, "dv = 9" then the root "preferences" with the members of
// Kez_App_Preferences. Data version 9 or newer is read as it is; 8 is read and written again as 9; 7 or older, or a
// file without a valid header, stops the program with exit status 1. A missing or unreadable file is replaced by
// the defaults found on the machine (merge tool, open-with programs, the no-commit marker "#nocommit").
//
// kez_login.db: a binary data-version file, "dvb", u32 9, then Kez_Login_Db (s64 count; per login three strings as
// s64 length and bytes, then four u64 words of the token hash; all little-endian). Mode 0600, its temporary file
// too: it holds login tokens, which never go into a log. An older data version is replaced by an empty store.
// The store keeps at most one entry per (host, port, email), compared byte for byte; lookups are linear scans.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Kez_App.h"
#include "Kez_Login.h"
#include "Kez_Preferences.h"

constexpr std::string_view KEZ_DEFAULT_APP_FOLDER_NAME = "Kez-Vcs";
constexpr std::string_view KEZ_PREFERENCES_FILE_NAME = "preferences.ini";
constexpr std::string_view KEZ_LOGIN_DB_FILE_NAME = "kez_login.db";
constexpr std::string_view KEZ_CRASH_DUMP_FOLDER_NAME = "crashdumps/";
constexpr std::string_view KEZ_DEFAULT_NO_COMMIT_MARKER = "#nocommit";
// The largest preferences.ini or kez_login.db read: both hold a few entries typed or saved by one user.
constexpr int64_t KEZ_APP_FILE_READ_LIMIT = int64_t{16} << 20;

// Seed of the machine id's XXH64. Tokens that servers keep are bound to machine ids, so every build that must
// recognise them uses this value.
constexpr uint64_t KEZ_FINGERPRINT_SEED = 0x4b657a5f4d616368ULL;  // "Kez_Mach"

// Whether a program exists at `path` (existence only, not whether it can run). Tests substitute their own.
using Kez_Program_Exists = std::function<bool(std::string_view path)>;
// The check against the file system.
bool kez_program_exists(std::string_view path);

// The application folder for a folder name (empty: "Kez-Vcs"), always inside `home`: "%/%/".
std::string kez_app_folder_path(std::string_view home, std::string_view custom_app_folder);

// The machine id of an application folder path (with its final '/') on this machine: XXH64 with
// KEZ_FINGERPRINT_SEED of "<str>_<host name>_<processors online>"; the host name is "unknown" when the system
// cannot give it.
uint64_t kez_generate_fingerprint_hash(std::string_view str);
// The same from given parts (the system's host name and processor count are what the procedure above passes).
uint64_t kez_fingerprint_hash_of(std::string_view str, std::string_view host_name, int64_t processors_online);

// Sets up the application folder (HOME and `custom_app_folder`), the machine id, "crashdumps/" and the preferences.
// Ends the process with exit status 1 when HOME is unset or empty, or when preferences.ini is too old to upgrade.
void kez_app_init_preferences(Kez_App *app, std::string_view custom_app_folder);

// The preferences part of the set-up, for the folder already in `app->app_data_path`: reads preferences.ini,
// upgrades data version 8, or creates the file with the defaults that `program_exists` finds. False after the
// abort texts when the file's data version is 7 or older (or it has no valid header); the caller ends the process.
// `folder_name` is the folder's name as the abort text shows it.
bool kez_app_load_preferences(Kez_App *app, std::string_view folder_name, const Kez_Program_Exists &program_exists);

// The preferences a new application folder gets: the first merge tool found (with its default templates), one
// open-with entry per kind of file whose program is found, the no-commit marker; record defaults otherwise.
Kez_App_Preferences kez_app_detect_default_preferences(const Kez_Program_Exists &program_exists);

// Writes `app->preferences` to preferences.ini (creating the folder when it is missing); a failure is logged as
// "Failed to save %".
void kez_app_save_preferences(Kez_App *app);

// The application folder of the process's record followed directly by `sub_path`.
std::string kez_app_data_path_talloc(std::string_view sub_path);

// ---- saved logins --------------------------------------------------------------------------------------------

// Loads kez_login.db into `app->login_db`, first narrowing the file to its owner (0600) when the user owns it and it
// is wider. A missing file leaves the store empty and writes nothing; an unreadable one is logged by the reader and
// leaves it empty; an older data version is replaced at once by the (empty) store of the current version. A damaged
// file (no header, a body that does not decode whole) is logged with the byte of the damage, then "Failed to load %",
// and leaves the store empty and the file as it is: the saved logins are a cache, and each server asks for its
// password again, after which the save replaces the file.
void kez_app_load_login_db(Kez_App *app);
// Writes `app->login_db` to kez_login.db (0600); the writer logs its failures.
bool kez_app_save_login_db(Kez_App *app);

// The first entry with the key, or null; valid until the store next changes.
Kez_Login *kez_app_get_login(Kez_App *app, std::string_view host, std::string_view port, std::string_view email);
// Records a login: a new key is appended; a stored key gets the new token hash. True when the store changed.
bool kez_app_add_login(Kez_App *app, const Kez_Login &login);
// Removes the entry with the key, if any; the last entry takes its place.
void kez_app_forget_login(Kez_App *app, std::string_view host, std::string_view port, std::string_view email);
// Removes every entry and releases the store's storage.
void kez_app_forget_logins(Kez_App *app);
