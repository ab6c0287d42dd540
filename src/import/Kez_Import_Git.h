// Reading a git repository's history for import: git's version, its branches, and of one branch its authors, tags
// and commits, then the lists of what to import.
//
// The repository is the workspace folder itself: git runs there, started from an argument list (never a shell) as
// `path`, or "git" through the search path. Success is a normal exit with code 0.
//
// Everything the import reads lives in its own arena (`pool`): the captured output of every git command, the lists
// and the tables. Parsed names, e-mails, hashes, subjects and bodies are views into the captured output (lower-case
// forms are copied into the arena only when folding changes them). Texts set from outside (`path`, an import-as
// name) must be copied into `pool` first. The arena is emptied or released at once by kez_import_git_reset and
// kez_import_git_free; nothing of the import may be used across them.
//
// The reading tasks (branches, users, tags, commits) are slices: each call runs the git command once when its task
// is new, then parses one line (one record for the commits) per turn until the tick's deadline, so a long history
// is read over several ticks. The outputs read are those of these exact commands:
//     git --version                      "git version 2.39.5\n"
//     git branch -a                      "* main\n  remotes/origin/HEAD -> origin/main\n  remotes/origin/main\n"
//     git shortlog -sne <branch>         "    12\tAna Maria <ana@x.org>\n"
//     git tag --merged=<branch> --format=<name>:<commit hash>            "v1:3f2a9c1\n"
//     git log <branch> --date=short --reverse --pretty=format:%ae|%ct|%h %s%+b#kez_end#
//                                        "a@x.org|1700000000|3f2a9c1 subject\nbody\n#kez_end#\nb@x.org|..."
// A branch name that begins with '-' is never handed to git: a name read from git's own output must not become one
// of its options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "Kez_User.h"
#include "Runtime/Arena.h"
#include "Runtime/Int128.h"

// State of one reading task.
enum class Kez_Task_State : int64_t { NONE = 0, RUNNING = 1, OK = 2, FAILED = 3 };
std::string_view format_enum_name(Kez_Task_State state);

// Phase of the import run.
enum class Kez_Import_Git_State : int64_t {
    NONE = 0,
    IMPORTING_USERS = 1,
    IMPORTING_COMMITS = 2,
    IMPORTING_TAGS = 3,
    OK = 4,
    STOPPED = 5,
    FAILED = 6,
};
std::string_view format_enum_name(Kez_Import_Git_State state);

// One reading task in progress, kept by whoever drives it (a queued request). Times are seconds since start
// (monotonic_seconds()). A zero record is a task not begun.
struct Kez_Import_Git_Task {
    Kez_Task_State state = Kez_Task_State::NONE;
    double time_started = 0;
    double time_finished = 0;
    std::string_view git_output;  // the command's standard output, in the import's arena
    int64_t offset = 0;           // the next byte of git_output to parse
};

// A git author, or a user the server already has (already_exists).
struct Kez_Import_User {
    std::string_view username;  // as git or the server gives it
    std::string_view username_lowercase;
    Arena_Vector<std::string_view> emails;            // in the order met
    Arena_Vector<std::string_view> emails_lowercase;  // parallel to emails
    int64_t selected_email_index = 0;                 // the e-mail the user is created with
    int64_t num_commits = 0;
    Kez_User_Role role = Kez_User_Role::INACTIVE;
    bool already_exists = false;
    bool do_not_import = false;
    std::string_view import_as_username_lowercase;  // set: imported as that existing user, not created
};

struct Kez_Import_Git_Commit {
    std::string_view email_lowercase;  // the author's
    Timestamp128 commit_time;
    std::string_view hash;  // abbreviated
    std::string_view subject;
    std::string_view body;  // empty when the message has none; otherwise it keeps git's trailing line feed
};

struct Kez_Import_Git_Tag {
    std::string_view tag;
    std::string_view commit_hash;  // abbreviated hash of the tagged commit (of the commit an annotated tag names)
    bool do_not_import = false;
};

// Tables keyed by text, in the import's arena.
template <class Value>
using Kez_Import_Git_Table =
    std::unordered_map<std::string_view, Value, std::hash<std::string_view>, std::equal_to<std::string_view>,
                       Arena_Allocator<std::pair<const std::string_view, Value>>>;

// Progress over a list of indexes (users or tags to import).
struct Kez_Import_Git_Indexes_Progress {
    Arena_Vector<int64_t> indexes;
    int64_t current = 0;
    double time_started = 0;
    double time_finished = 0;
};

// Progress over the range of commits to import, both ends included.
struct Kez_Import_Git_Commits_Progress {
    int64_t first = 0;
    int64_t last = 0;
    int64_t current = 0;
    int64_t changelists_made = 0;  // commits that became a changelist of their own (not those that changed no file)
    double time_started = 0;
    double time_finished = 0;
};

constexpr size_t KEZ_IMPORT_GIT_POOL_ALIGNMENT = 8;
// Address space the pool reserves; only what is used costs memory, and past it pieces come from the heap.
constexpr size_t KEZ_IMPORT_GIT_POOL_RESERVE_BYTES = size_t{16} << 30;
constexpr size_t KEZ_IMPORT_GIT_INITIAL_BRANCHES = 128;
constexpr size_t KEZ_IMPORT_GIT_INITIAL_USERS = 2048;  // also the slots of the usernames and emails tables
constexpr size_t KEZ_IMPORT_GIT_INITIAL_TAGS = 1024;
constexpr size_t KEZ_IMPORT_GIT_INITIAL_COMMITS = 131072;
// The commit hash table is sized after the users task by the commits of new users, at most this many slots (the
// counts are git's text).
constexpr size_t KEZ_IMPORT_GIT_MAX_HASH_SLOTS_RESERVED = size_t{1} << 20;

// The import state. The record's defaults are the import's defaults; the pool is made on first use.
struct Kez_Import_Git {
    std::unique_ptr<Arena> pool;  // alignment KEZ_IMPORT_GIT_POOL_ALIGNMENT; null until first used or after free
    std::string_view path;        // the git program; empty: "git" through the search path
    std::string_view version;     // git's version text, "2.39.5\n"
    Arena_Vector<std::string_view> branches;
    int64_t selected_branch_index = -1;  // into branches; -1: none chosen
    Kez_Task_State version_state = Kez_Task_State::NONE;
    Kez_Task_State branches_state = Kez_Task_State::NONE;
    Kez_Import_Git_State state = Kez_Import_Git_State::NONE;
    Kez_Task_State users_state = Kez_Task_State::NONE;
    Kez_Task_State commits_state = Kez_Task_State::NONE;
    Kez_Task_State tags_state = Kez_Task_State::NONE;
    bool do_not_import_users = false;
    bool do_not_import_tags = false;
    Kez_User_Role default_user_role = Kez_User_Role::INACTIVE;  // given to new users
    Arena_Vector<Kez_Import_User> users;
    Kez_Import_Git_Table<int64_t> usernames;       // lower-case user name -> index in users
    Kez_Import_Git_Table<std::string_view> emails;  // lower-case e-mail -> lower-case user name
    Arena_Vector<Kez_Import_Git_Tag> tags;
    Arena_Vector<Kez_Import_Git_Commit> commits;  // oldest first
    int64_t commit_from_index = 0;                // the first commit to import
    Kez_Import_Git_Table<uint32_t> commit_hash_to_cl_id;
    Kez_Import_Git_Indexes_Progress users_importing;  // its time_started is also the start of the whole run
    Kez_Import_Git_Commits_Progress commits_importing;
    Kez_Import_Git_Indexes_Progress tags_importing;
    double time_accumulated_from_stops = 0;
    bool want_to_stop = false;
    // The reading tasks of the queued IMPORT_GIT_BRANCHES and IMPORT_GIT_DATA requests, which point at them.
    Kez_Import_Git_Task branches_task;
    Kez_Import_Git_Task data_task;
    // The COMMIT queued with the last checkout: a failing checkout keeps it from running.
    uint64_t commit_request_id = 0;
    // Why the run ended FAILED, in the pool.
    std::string_view failure_reason;
};

// Creates the import state in `git` (the client's member) with its defaults and its own pool, unless one exists.
void kez_client_import_git_init(Kez_Import_Git *&git);
// Frees and releases the import state in `git`, if any, and clears the pointer.
void kez_client_import_git_deinit(Kez_Import_Git *&git);

// Back to the defaults with the pool emptied (its reserved and committed memory kept for reuse). With
// `keep_base_data`, path, version, the branch names, selected_branch_index, version_state and branches_state survive.
void kez_import_git_reset(Kez_Import_Git &git, bool keep_base_data);
// Releases the pool's memory and returns the record to its defaults.
void kez_import_git_free(Kez_Import_Git &git);

// Version, branches and commits read; users and tags too unless skipped.
bool kez_import_git_is_ready(const Kez_Import_Git &git);

// Runs "git --version" at once in `workspace_root`: false (logged) when git fails. The version is git's output
// without a leading "git version ".
bool kez_import_git_version(Kez_Import_Git &git, std::string_view workspace_root);

// The reading slices. Each returns true once its task is OK or FAILED (the matching state of the import is then
// the task's); false when `deadline` (monotonic seconds, the tick's end) came first, and the next call goes on where
// this one stopped. The first call runs git in `workspace_root`, which blocks until git exits.
bool kez_import_git_branches(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                             double deadline);
// `server_users` is the client's copy of the server's users: an author with the name of one of them (any letter
// case) is that user, not a new one.
bool kez_import_git_users(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                          const Kez_User_Db &server_users, double deadline);
bool kez_import_git_tags(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                         double deadline);
bool kez_import_git_commits(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                            double deadline);

// One slice of reading a branch's data: the users, then the commits, then the tags, one task at a time, all three
// sharing `task` (cleared between them). True when all three are OK or FAILED; a failed task does not stop the ones
// after it.
bool kez_import_git_data_slice(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                               const Kez_User_Db &server_users, double deadline);

// Builds the lists to import from the review choices: the users to create (new, not skipped, no import-as name),
// the commit range from commit_from_index to the last, the tags not skipped. Requires what kez_import_git_is_ready
// checks and a selected branch.
void kez_import_git_prepare_to_import(Kez_Import_Git &git);
