/*
 * Reads the branches, users, commits and tags of a git repository by running git and parsing its
 * text into lists and tables that share one arena. run_task_slice drives these readings in time
 * slices: one turn runs git, later turns parse a line or record each, a last turn finishes and
 * publishes the state. Branches must be read and one selected before the rest, which
 * kez_import_git_data_slice chains through one shared task. Parsed texts are views into the arena
 * and end with it. kez_import_git_prepare_to_import turns the finished lists into work to import.
 */
#include "Kez_Import_Git.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Utils.h"
#include "OS_Extras/Process.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

// Commit bodies hold line feeds, so records cannot be split by line. This text must stay equal to
// the tail of LOG_PRETTY_FORMAT, or next_commit_record finds no end and takes the whole output as
// one record.
constexpr std::string_view COMMIT_RECORD_END = "#kez_end#";
// An annotated tag is an object of its own, so the starred name gives the object it points to; a
// lightweight tag names its target directly. Both come out alike, as in "v1.0:3f2a9c1".
constexpr std::string_view TAG_FORMAT =
    "--format=%(refname:short):%(if:equals=tag)%(objecttype)%(then)%(*objectname:short)%(else)%(objectname:short)"
    "%(end)";
// The free text stands last, so a '|' in a subject cannot shift the fields before it. "%+b" puts a
// line feed before the body only when there is one, which is how parse_commit_record tells a
// missing body.
constexpr std::string_view LOG_PRETTY_FORMAT = "--pretty=format:%ae|%ct|%h %s%+b#kez_end#";

// Creates the arena on first use, so a record that was just made or freed can be filled again
// without further setup.
Arena &pool_of(Kez_Import_Git &git) {
    if (!git.pool) git.pool = std::make_unique<Arena>(KEZ_IMPORT_GIT_POOL_RESERVE_BYTES, KEZ_IMPORT_GIT_POOL_ALIGNMENT);
    return *git.pool;
}

// The list keeps a pointer to the arena in its allocator and must be destroyed before the arena
// is.
template <class T>
Arena_Vector<T> new_list(Kez_Import_Git &git, size_t capacity) {
    Arena_Vector<T> list{Arena_Allocator<T>(&pool_of(git))};
    list.reserve(capacity);
    return list;
}

// `slots` is the number of buckets to start with. The keys are views, so the table owns no text:
// whatever is entered as a key must live as long as the table.
template <class Value>
Kez_Import_Git_Table<Value> new_table(Kez_Import_Git &git, size_t slots) {
    using Allocator = Arena_Allocator<std::pair<const std::string_view, Value>>;
    Kez_Import_Git_Table<Value> table(slots, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
                                      Allocator(&pool_of(git)));
    return table;
}

// The key form of a name or e-mail, in the arena; the text itself when folding leaves it as it is (ASCII without
// capitals, the common case), so most keys cost no copy. ASCII text folds to ASCII, byte for byte.
std::string_view lowercase_in_pool(Kez_Import_Git &git, std::string_view text) {
    // Once a byte of 0x80 or more is seen the capitals no longer matter, since the text then goes
    // through the Unicode folding below.
    bool ascii = true;
    bool has_capital = false;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (u >= 'A' && u <= 'Z') has_capital = true;
    }
    if (ascii) {
        if (!has_capital) return text;
        char *lower = static_cast<char *>(pool_of(git).allocate(text.size(), 1));
        for (size_t i = 0; i < text.size(); i++) {
            const char c = text[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return {lower, text.size()};
    }
    // The folded text is a local string, so it has to be copied to the arena before it can be
    // returned as a view.
    const std::string lower = utf8_to_lower_unique(text);
    if (lower == text) return text;
    return pool_of(git).copy(lower);
}

// The line at `offset`: up to the next line feed (a carriage return before it dropped), or the rest of the output.
// `offset` moves past the line feed.
std::string_view next_line(std::string_view output, int64_t &offset) {
    // Clamping keeps substr from throwing on an offset outside the output; an offset at the end
    // gives an empty line.
    const size_t start = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(output.size())));
    std::string_view rest = output.substr(start);
    const size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // For "ab\r\ncd" from 0 the feed is at 3, so the line is "ab" and the offset becomes 4; the
    // next call gives "cd" and sets the offset to 6, the size, which ends the task's parsing.
    offset = static_cast<int64_t>(feed == std::string_view::npos ? output.size() : start + feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The commit record at `offset`: up to the record terminator, or the rest of the output when it has none. `offset`
// moves past the terminator and the line feed git writes between records.
std::string_view next_commit_record(std::string_view output, int64_t &offset) {
    const size_t start = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(output.size())));
    std::string_view rest = output.substr(start);
    const size_t end = rest.find(COMMIT_RECORD_END);
    if (end == std::string_view::npos) {
        offset = static_cast<int64_t>(output.size());
        return rest;
    }
    // With a record of 40 characters at offset 0, the 9-character terminator ends at 49 and the
    // line feed there is skipped, so the next record begins at 50. Left in place, the line feed
    // would become part of the next record's e-mail.
    size_t next = start + end + COMMIT_RECORD_END.size();
    if (next < output.size() && output[next] == '\n') next++;
    offset = static_cast<int64_t>(next);
    return rest.substr(0, end);
}

std::string_view skip_blanks_and_tabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// The leading decimal digits of `text`, saturating at INT64_MAX.
int64_t leading_decimal(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const int digit = c - '0';
        // Tests before multiplying, so the sum itself cannot overflow. INT64_MAX ends in 7: with
        // value 922337203685477580, a digit 7 still fits exactly, while an 8 makes the limit
        // 922337203685477579 and saturates.
        if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// A whole text of decimal digits that fits an int64_t.
bool parse_decimal(std::string_view text, int64_t *value) {
    if (text.empty()) return false;
    int64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (parsed > (INT64_MAX - digit) / 10) return false;
        parsed = parsed * 10 + digit;
    }
    *value = parsed;
    return true;
}

// `b` must not be negative, or the subtraction would overflow. The commit counts meet this, as
// leading_decimal yields no negative number.
int64_t add_saturating(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// Gives an empty view when the index lies outside the list; branch_is_usable turns that into a
// logged failure.
std::string_view selected_branch(const Kez_Import_Git &git) {
    if (git.selected_branch_index < 0 || git.selected_branch_index >= static_cast<int64_t>(git.branches.size()))
        return {};
    return git.branches[static_cast<size_t>(git.selected_branch_index)];
}

// Runs git with `args` in `workspace_root`; its output goes into the arena. False when git did not exit normally
// with code 0.
bool run_git(Kez_Import_Git &git, std::string_view workspace_root, std::initializer_list<std::string_view> args,
             std::string_view *output) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // Without a configured path the plain name "git" is run.
    argv.emplace_back(git.path.empty() ? std::string_view("git") : git.path);
    for (std::string_view arg : args) argv.emplace_back(arg);
    // The result is local to this call, while the parsers keep views into the text for as long as
    // the record lives. Hence the output is copied to the arena below.
    Command_Output result = process_run_command(argv, workspace_root);
    // Returns before anything is copied, so a failed run leaves `output` as it was.
    if (result.result.state != Process_State::EXITED || result.result.exit_code != 0) return false;
    *output = pool_of(git).copy(result.output);
    return true;
}

// A branch name usable as a git argument: one is chosen and it cannot be read as an option. Logs the refusal.
bool branch_is_usable(std::string_view branch, std::string_view failure_message) {
    if (branch.empty()) {
        kez_log(Kez_Log_Level::ERROR, "%", failure_message);
        return false;
    }
    if (branch.front() == '-') {
        kez_log(Kez_Log_Level::ERROR, "Refusing git branch name '%', it begins with '-'", Escaped{branch});
        return false;
    }
    return true;
}

// What sets one reading task apart from the others; the frame around it is run_task_slice.
struct Task_Kind {
    // The field of Kez_Import_Git that mirrors the task's state; kez_import_git_is_ready and
    // kez_import_git_data_slice look at this field, not at the task.
    Kez_Task_State *import_state;
    // Runs git and sets up the lists; false (logged) on failure.
    std::function<bool(Kez_Import_Git_Task &)> start;
    // Parses one line or record from the task's offset.
    std::function<void(Kez_Import_Git_Task &)> parse_one;
    // Called once the output is parsed whole: false (logged) turns the task FAILED.
    std::function<bool()> finish;
    // Logs the task's success line with the elapsed time.
    std::function<void(std::string_view elapsed)> log_success;
};

// True means that the task has ended, by success or failure; false means that the deadline came
// first and the caller must call again with the same task. Progress is kept in the task's state,
// output and offset.
bool run_task_slice(Kez_Import_Git_Task &task, double deadline, const Task_Kind &kind) {
    // A task that has already ended is not run or logged again. To start over, the caller must
    // hand in a cleared task.
    if (task.state == Kez_Task_State::OK || task.state == Kez_Task_State::FAILED) return true;
    for (;;) {
        // Checked before each step, so a slice overruns by at most one step, and a deadline
        // already past does no work. Running git is one such step and is not interrupted by the
        // deadline.
        if (monotonic_seconds() >= deadline) return false;
        if (task.state == Kez_Task_State::NONE) {
            *kind.import_state = Kez_Task_State::RUNNING;
            task.time_started = monotonic_seconds();
            task.offset = 0;
            task.git_output = {};
            task.state = kind.start(task) ? Kez_Task_State::RUNNING : Kez_Task_State::FAILED;
        } else if (task.offset >= static_cast<int64_t>(task.git_output.size())) {
            // Empty output arrives here on the turn after the start, so `finish` decides what it
            // means: no branches is a failure, no tags is not.
            task.state = kind.finish() ? Kez_Task_State::OK : Kez_Task_State::FAILED;
        } else {
            // Must move the offset forward, since reaching the end of the output is what leads to
            // the finishing step.
            kind.parse_one(task);
        }
        if (task.state == Kez_Task_State::OK || task.state == Kez_Task_State::FAILED) {
            task.time_finished = monotonic_seconds();
            *kind.import_state = task.state;
            // Failures were logged by `start` or `finish`, where the reason is known.
            if (task.state == Kez_Task_State::OK)
                kind.log_success(kez_time_tprint(task.time_finished - task.time_started));
            return true;
        }
    }
}

// ---- users ----------------------------------------------------------------------------------------------------------

void enter_server_users(Kez_Import_Git &git, const Kez_User_Db &server_users) {
    // These users go in before the git output is parsed, so that a name or e-mail the server
    // already has is matched to its user instead of being listed as new. Their texts are copied
    // because the database belongs to the caller and the parsing may span several calls.
    for (const Kez_User &server_user : server_users.users) {
        const Kez_User_Data &data = server_user.data;
        Kez_Import_User user;
        user.emails = new_list<std::string_view>(git, 1);
        user.emails_lowercase = new_list<std::string_view>(git, 1);
        user.username = pool_of(git).copy(data.username);
        user.username_lowercase = lowercase_in_pool(git, user.username);
        const std::string_view email = pool_of(git).copy(data.email);
        user.emails.push_back(email);
        user.emails_lowercase.push_back(lowercase_in_pool(git, email));
        user.role = data.role;
        user.already_exists = true;
        // Taken before the push, so it is the position this user is about to get. The usernames
        // table relies on users staying at their index.
        const int64_t index = static_cast<int64_t>(git.users.size());
        // emplace keeps an existing entry: if two users fold to the same name or e-mail, the first
        // one stays the match.
        git.usernames.emplace(user.username_lowercase, index);
        git.emails.emplace(user.emails_lowercase.back(), user.username_lowercase);
        git.users.push_back(std::move(user));
    }
}

// One shortlog line: blanks, the commit count, a tab, the name, a blank, "<" e-mail ">".
void parse_user_line(Kez_Import_Git &git, std::string_view line) {
    std::string_view rest = skip_blanks_and_tabs(line);
    // find_first_of gives npos when no blank follows; the size in its place makes both substr
    // calls below valid and leaves the rest empty.
    const size_t count_end = std::min(rest.find_first_of(" \t"), rest.size());
    const int64_t count = leading_decimal(rest.substr(0, count_end));
    rest = skip_blanks_and_tabs(rest.substr(count_end));
    const size_t open = rest.find('<');
    if (open == std::string_view::npos) {
        kez_log(Kez_Log_Level::WARN, "Failed to parse git user from line '%', discarding it", Escaped{line});
        return;
    }
    // The name ends one character (the blank) before "<"; the e-mail runs to the last character (">").
    const std::string_view name = rest.substr(0, open == 0 ? 0 : open - 1);
    // In a rest of 10 characters made of Ann, a blank and mail in angle brackets, `open` is 4: the
    // name is the first 3 characters and the e-mail the 4 from index 5 up to 9.
    const size_t email_start = open + 1;
    // When "<" is the last character, size - 1 lies before email_start; the max makes the e-mail
    // empty instead of letting the length wrap around.
    const size_t email_end = std::max(email_start, rest.size() - 1);
    const std::string_view email = rest.substr(email_start, email_end - email_start);
    const std::string_view name_lowercase = lowercase_in_pool(git, name);
    const std::string_view email_lowercase = lowercase_in_pool(git, email);

    // The name is tried before the e-mail, so one person with several addresses becomes one user.
    auto known = git.usernames.find(name_lowercase);
    if (known != git.usernames.end()) {
        Kez_Import_User &user = git.users[static_cast<size_t>(known->second)];
        // Counted for server users as well, though finish_users leaves them out of its sum.
        user.num_commits = add_saturating(user.num_commits, count);
        // An e-mail of this user or of another one is never entered twice.
        if (git.emails.contains(email_lowercase)) return;
        // The two e-mail lists are filled in step: the same index must mean the same address,
        // because selected_email_index is found in the lowercase list.
        user.emails.push_back(email);
        user.emails_lowercase.push_back(email_lowercase);
        git.emails.emplace(email_lowercase, user.username_lowercase);
        return;
    }
    // A new name with a known e-mail is somebody already listed under another name: nobody gets its count.
    if (git.emails.contains(email_lowercase)) return;
    Kez_Import_User user;
    user.username = name;
    user.username_lowercase = name_lowercase;
    user.emails = new_list<std::string_view>(git, 2);
    user.emails_lowercase = new_list<std::string_view>(git, 2);
    user.emails.push_back(email);
    user.emails_lowercase.push_back(email_lowercase);
    user.num_commits = count;
    user.role = git.default_user_role;
    // The index is the size before the push at the end, as in enter_server_users.
    git.usernames.emplace(name_lowercase, static_cast<int64_t>(git.users.size()));
    git.emails.emplace(email_lowercase, name_lowercase);
    git.users.push_back(std::move(user));
}

// Selects the first e-mail of every new user that is not a "noreply" address; sizes the commit hash table.
int64_t finish_users(Kez_Import_Git &git) {
    // Returns the number of users that are not on the server yet.
    int64_t num_new = 0;
    int64_t new_users_commits = 0;
    for (Kez_Import_User &user : git.users) {
        if (user.already_exists) continue;
        num_new++;
        new_users_commits = add_saturating(new_users_commits, user.num_commits);
        // Index 0 stands when each address contains "noreply"; it is valid because a new user is
        // created with one e-mail. With a noreply address first and a normal one second, the loop
        // selects 1.
        user.selected_email_index = 0;
        for (size_t i = 0; i < user.emails_lowercase.size(); i++) {
            if (user.emails_lowercase[i].find("noreply") == std::string_view::npos) {
                user.selected_email_index = static_cast<int64_t>(i);
                break;
            }
        }
    }
    // The table is built only while it is still in its default form, which has at most one bucket;
    // one that holds entries or was given its size is kept. The commit counts of the new users set
    // the size, up to a cap, so a huge count cannot ask for a huge table.
    if (git.commit_hash_to_cl_id.empty() && git.commit_hash_to_cl_id.bucket_count() <= 1) {
        const size_t slots =
            static_cast<size_t>(std::min<int64_t>(new_users_commits, KEZ_IMPORT_GIT_MAX_HASH_SLOTS_RESERVED));
        git.commit_hash_to_cl_id = new_table<uint32_t>(git, slots);
    }
    return num_new;
}

// ---- tags and commits -----------------------------------------------------------------------------------------------

void parse_tag_line(Kez_Import_Git &git, std::string_view line) {
    // The first colon is the right one, because git allows no colon in a ref name.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        kez_log(Kez_Log_Level::ERROR, "Failed to parse git tag from line '%', discarding it", Escaped{line});
        return;
    }
    git.tags.push_back({line.substr(0, colon), line.substr(colon + 1), false});
}

// One record: e-mail '|' seconds '|' hash ' ' subject, then '\n' and the body when there is one.
void parse_commit_record(Kez_Import_Git &git, std::string_view record) {
    const size_t first_bar = record.find('|');
    // Without the test, npos + 1 would wrap to 0 and search from the start. Passing npos on lets
    // the one condition below cover both missing bars.
    const size_t second_bar = first_bar == std::string_view::npos ? first_bar : record.find('|', first_bar + 1);
    int64_t seconds = 0;
    // With bars at 5 and 16 the seconds are the 16 - 5 - 1 = 10 characters from index 6. The
    // short-circuit keeps this arithmetic from running without a second bar.
    if (second_bar == std::string_view::npos ||
        !parse_decimal(record.substr(first_bar + 1, second_bar - first_bar - 1), &seconds)) {
        kez_log(Kez_Log_Level::WARN, "Failed to parse git commit from '%', discarding it", Escaped{record});
        return;
    }
    // Further bars belong to the subject or body and stay in them.
    const std::string_view rest = record.substr(second_bar + 1);
    const size_t feed = rest.find('\n');
    const std::string_view first_line = rest.substr(0, feed);
    const size_t blank = first_line.find(' ');
    Kez_Import_Git_Commit commit;
    // Folded the same way as the keys of git.emails, so a commit's author can be looked up there.
    commit.email_lowercase = lowercase_in_pool(git, record.substr(0, first_bar));
    commit.commit_time = timestamp_from_unix(seconds);
    commit.hash = first_line.substr(0, blank);
    // Only the first blank separates; later ones are part of the subject. Without a blank the
    // whole line is the hash and the subject stays empty.
    if (blank != std::string_view::npos) commit.subject = first_line.substr(blank + 1);
    if (feed != std::string_view::npos) commit.body = rest.substr(feed + 1);
    git.commits.push_back(commit);
}

} // namespace

// There is no default case, so compilers can warn about an enumerator without a name; a value
// outside the enumeration gives an empty view.
std::string_view format_enum_name(Kez_Task_State state) {
    switch (state) {
    case Kez_Task_State::NONE: return "NONE";
    case Kez_Task_State::RUNNING: return "RUNNING";
    case Kez_Task_State::OK: return "OK";
    case Kez_Task_State::FAILED: return "FAILED";
    }
    return {};
}

std::string_view format_enum_name(Kez_Import_Git_State state) {
    switch (state) {
    case Kez_Import_Git_State::NONE: return "NONE";
    case Kez_Import_Git_State::IMPORTING_USERS: return "IMPORTING_USERS";
    case Kez_Import_Git_State::IMPORTING_COMMITS: return "IMPORTING_COMMITS";
    case Kez_Import_Git_State::IMPORTING_TAGS: return "IMPORTING_TAGS";
    case Kez_Import_Git_State::OK: return "OK";
    case Kez_Import_Git_State::STOPPED: return "STOPPED";
    case Kez_Import_Git_State::FAILED: return "FAILED";
    }
    return {};
}

// A record that exists already is kept with its data.
void kez_client_import_git_init(Kez_Import_Git *&git) {
    if (git) return;
    auto created = std::make_unique<Kez_Import_Git>();
    pool_of(*created);
    // Ownership passes to the caller's pointer last, so an exception while the arena is made
    // leaves it null. kez_client_import_git_deinit is the counterpart that deletes it.
    git = created.release();
}

void kez_client_import_git_deinit(Kez_Import_Git *&git) {
    if (!git) return;
    std::unique_ptr<Kez_Import_Git> owned(git);
    // Cleared before the record is torn down, so the caller's pointer does not refer to a
    // half-freed record.
    git = nullptr;
    kez_import_git_free(*owned);
}

void kez_import_git_free(Kez_Import_Git &git) {
    // The old record is destroyed member by member in reverse order: its lists before the pool they live in.
    Kez_Import_Git old = std::move(git);
    // Gives the moved-from record defined default values, so it can be used again; views taken
    // from it earlier are dangling once `old` is gone.
    git = Kez_Import_Git{};
}

// Empties the record but reuses its arena. With `keep_base_data` the path, version, branches,
// selection and their two states survive; the rest, import choices included, returns to its
// defaults.
void kez_import_git_reset(Kez_Import_Git &git, bool keep_base_data) {
    std::string path, version;
    std::vector<std::string> branches;
    const int64_t selected_branch_index = git.selected_branch_index;
    const Kez_Task_State version_state = git.version_state;
    const Kez_Task_State branches_state = git.branches_state;
    if (keep_base_data) {
        // Copied into strings of their own, because the views point into the arena that is about
        // to be reset.
        path = git.path;
        version = git.version;
        branches.assign(git.branches.begin(), git.branches.end());
    }
    std::unique_ptr<Arena> pool;
    {
        Kez_Import_Git old = std::move(git);
        // The arena is moved out so that it outlives `old`, whose lists are destroyed at the
        // closing brace. Moving the pointer does not move the arena, so their allocators stay
        // valid until then.
        pool = std::move(old.pool);
    }
    git = Kez_Import_Git{};
    // Must come after the old lists are gone, since their elements lie in this memory. The pool is
    // null for a record that was not used yet, and pool_of then makes one.
    if (pool) pool->reset();
    git.pool = std::move(pool);
    if (!keep_base_data) return;
    Arena &arena = pool_of(git);
    git.path = arena.copy(path);
    git.version = arena.copy(version);
    git.branches = new_list<std::string_view>(git, std::max(branches.size(), KEZ_IMPORT_GIT_INITIAL_BRANCHES));
    for (const std::string &branch : branches) git.branches.push_back(arena.copy(branch));
    git.selected_branch_index = selected_branch_index;
    git.version_state = version_state;
    git.branches_state = branches_state;
}

// FAILED does not count as ready. Users and tags count as ready in any state when they are left
// out of the import; commits cannot be left out.
bool kez_import_git_is_ready(const Kez_Import_Git &git) {
    return git.version_state == Kez_Task_State::OK && git.branches_state == Kez_Task_State::OK &&
           git.commits_state == Kez_Task_State::OK &&
           (git.do_not_import_users || git.users_state == Kez_Task_State::OK) &&
           (git.do_not_import_tags || git.tags_state == Kez_Task_State::OK);
}

// Runs in one call without a task or deadline, so it blocks until git ends.
bool kez_import_git_version(Kez_Import_Git &git, std::string_view workspace_root) {
    git.version_state = Kez_Task_State::RUNNING;
    std::string_view output;
    if (!run_git(git, workspace_root, {"--version"}, &output)) {
        kez_log(Kez_Log_Level::ERROR, "Failed to get git version");
        git.version_state = Kez_Task_State::FAILED;
        return false;
    }
    constexpr std::string_view prefix = "git version ";
    // Output that does not begin with the prefix is kept as the version text.
    if (output.starts_with(prefix)) output.remove_prefix(prefix.size());
    git.version = output;
    git.version_state = Kez_Task_State::OK;
    return true;
}

bool kez_import_git_branches(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                             double deadline) {
    // Built anew for each slice; its functions refer to this call's arguments and locals and must
    // not be kept after it returns. What has to last between slices lives in `task` and `git`.
    Task_Kind kind;
    kind.import_state = &git.branches_state;
    kind.start = [&](Kez_Import_Git_Task &t) {
        if (!run_git(git, workspace_root, {"branch", "-a"}, &t.git_output)) {
            kez_log(Kez_Log_Level::ERROR, "Failed to get list of git branches.");
            return false;
        }
        // Made only after git succeeded, so a failed run leaves the earlier list in place, and a
        // new run begins empty.
        git.branches = new_list<std::string_view>(git, KEZ_IMPORT_GIT_INITIAL_BRANCHES);
        return true;
    };
    kind.parse_one = [&](Kez_Import_Git_Task &t) {
        std::string_view line = next_line(t.git_output, t.offset);
        // "* main" becomes "main", with the mark of the current branch dropped. An entry such as
        // "remotes/origin/HEAD -> origin/main" is cut at its first blank below, leaving
        // "remotes/origin/HEAD".
        const size_t start = line.find_first_not_of(" *");
        line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
        // "(HEAD detached at 3f2a9c1)" names no branch.
        if (line.empty() || line.front() == '(') return;
        git.branches.push_back(line.substr(0, line.find(' ')));
    };
    kind.finish = [&] {
        // The later readings need a selected branch, so an empty list is a failure.
        if (!git.branches.empty()) return true;
        kez_log(Kez_Log_Level::ERROR, "Failed to find any git branches.");
        return false;
    };
    kind.log_success = [&](std::string_view elapsed) {
        kez_log(Kez_Log_Level::INFO, "Found % git branches (%)", git.branches.size(), elapsed);
    };
    return run_task_slice(task, deadline, kind);
}

bool kez_import_git_users(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                          const Kez_User_Db &server_users, double deadline) {
    constexpr std::string_view failure = "Failed to get users from git repository.";
    // May be local although the task spans several calls: `finish` sets it and `log_success` reads
    // it within the same turn.
    int64_t num_new = 0;
    Task_Kind kind;
    kind.import_state = &git.users_state;
    kind.start = [&](Kez_Import_Git_Task &t) {
        const std::string_view branch = selected_branch(git);
        if (!branch_is_usable(branch, failure)) return false;
        // The options give counts, largest first, with e-mails. Because of that order, of two new
        // names sharing an e-mail the one with more commits is listed and the later one dropped.
        // The branch has to be named, as shortlog without a revision and without a terminal reads
        // a log from its input.
        if (!run_git(git, workspace_root, {"shortlog", "-sne", branch}, &t.git_output)) {
            kez_log(Kez_Log_Level::ERROR, "%", failure);
            return false;
        }
        // Twice the server's users leaves buckets for those git adds: 300 server users ask for
        // 600, unless the initial figure is larger.
        const size_t slots = std::max(KEZ_IMPORT_GIT_INITIAL_USERS, server_users.users.size() * 2);
        git.users = new_list<Kez_Import_User>(git, KEZ_IMPORT_GIT_INITIAL_USERS);
        git.usernames = new_table<int64_t>(git, slots);
        git.emails = new_table<std::string_view>(git, slots);
        // Needs the list and both tables from the lines above, and must run before the first line
        // is parsed.
        enter_server_users(git, server_users);
        return true;
    };
    kind.parse_one = [&](Kez_Import_Git_Task &t) { parse_user_line(git, next_line(t.git_output, t.offset)); };
    kind.finish = [&] {
        num_new = finish_users(git);
        return true;
    };
    kind.log_success = [&](std::string_view elapsed) {
        kez_log(Kez_Log_Level::INFO, "Found % new users to add (%)", num_new, elapsed);
    };
    return run_task_slice(task, deadline, kind);
}

bool kez_import_git_tags(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                         double deadline) {
    constexpr std::string_view failure = "Failed to get tag list.";
    Task_Kind kind;
    kind.import_state = &git.tags_state;
    kind.start = [&](Kez_Import_Git_Task &t) {
        const std::string_view branch = selected_branch(git);
        if (!branch_is_usable(branch, failure)) return false;
        // Limits the list to tags reachable from the branch. The string is a named local because
        // run_git takes views of its arguments.
        const std::string merged = "--merged=" + std::string(branch);
        if (!run_git(git, workspace_root, {"tag", merged, TAG_FORMAT}, &t.git_output)) {
            kez_log(Kez_Log_Level::ERROR, "%", failure);
            return false;
        }
        git.tags = new_list<Kez_Import_Git_Tag>(git, KEZ_IMPORT_GIT_INITIAL_TAGS);
        return true;
    };
    kind.parse_one = [&](Kez_Import_Git_Task &t) { parse_tag_line(git, next_line(t.git_output, t.offset)); };
    // A branch without tags is a normal result.
    kind.finish = [] { return true; };
    kind.log_success = [&](std::string_view elapsed) {
        kez_log(Kez_Log_Level::INFO, "Retrieved % git tags (%)", git.tags.size(), elapsed);
    };
    return run_task_slice(task, deadline, kind);
}

bool kez_import_git_commits(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                            double deadline) {
    Task_Kind kind;
    kind.import_state = &git.commits_state;
    kind.start = [&](Kez_Import_Git_Task &t) {
        const std::string_view branch = selected_branch(git);
        const std::string failure = tprint("Failed to get commits for branch %.", Escaped{branch});
        if (!branch_is_usable(branch, failure)) return false;
        // "--reverse" puts the oldest commit at index 0; the range set in
        // kez_import_git_prepare_to_import runs in that order.
        if (!run_git(git, workspace_root, {"log", branch, "--date=short", "--reverse", LOG_PRETTY_FORMAT},
                     &t.git_output)) {
            kez_log(Kez_Log_Level::ERROR, "%", failure);
            return false;
        }
        git.commits = new_list<Kez_Import_Git_Commit>(git, KEZ_IMPORT_GIT_INITIAL_COMMITS);
        return true;
    };
    kind.parse_one = [&](Kez_Import_Git_Task &t) {
        parse_commit_record(git, next_commit_record(t.git_output, t.offset));
    };
    kind.finish = [] { return true; };
    kind.log_success = [&](std::string_view elapsed) {
        kez_log(Kez_Log_Level::INFO, "Retrieved % git commits (%)", git.commits.size(), elapsed);
    };
    return run_task_slice(task, deadline, kind);
}

// Call again with the same task until it gives true. True means that the three readings have
// ended, not that they succeeded; kez_import_git_is_ready tells that. A call works on one stage,
// and a failed stage does not stop the following ones.
bool kez_import_git_data_slice(Kez_Import_Git &git, Kez_Import_Git_Task &task, std::string_view workspace_root,
                               const Kez_User_Db &server_users, double deadline) {
    // Relies on the order of Kez_Task_State: NONE and RUNNING must come before OK, and FAILED
    // after it, or a failed stage would be run again.
    if (git.users_state < Kez_Task_State::OK) {
        if (kez_import_git_users(git, task, workspace_root, server_users, deadline)) {
            // The ended task must be cleared, or run_task_slice would return at once for the next
            // stage without reading anything.
            task = {};
            // Shows the next stage as running between the calls. It does not skip that stage's
            // start, which depends on the task's own state.
            if (git.commits_state == Kez_Task_State::NONE) git.commits_state = Kez_Task_State::RUNNING;
        }
    } else if (git.commits_state < Kez_Task_State::OK) {
        if (kez_import_git_commits(git, task, workspace_root, deadline)) {
            task = {};
            if (git.tags_state == Kez_Task_State::NONE) git.tags_state = Kez_Task_State::RUNNING;
        }
    } else if (git.tags_state < Kez_Task_State::OK) {
        kez_import_git_tags(git, task, workspace_root, deadline);
    }
    auto ended = [](Kez_Task_State state) { return state == Kez_Task_State::OK || state == Kez_Task_State::FAILED; };
    return ended(git.users_state) && ended(git.commits_state) && ended(git.tags_state);
}

void kez_import_git_prepare_to_import(Kez_Import_Git &git) {
    assert_and_break(kez_import_git_is_ready(git), "The git data is not read yet");
    assert_and_break(!selected_branch(git).empty(), "No git branch is selected");
    // Lists and ranges are built from scratch, so changed choices take effect when this is called
    // again.
    git.users_importing = {new_list<int64_t>(git, 0), 0, 0, 0};
    git.commits_importing = {};
    git.tags_importing = {new_list<int64_t>(git, 0), 0, 0, 0};
    if (!git.do_not_import_users) {
        for (size_t i = 0; i < git.users.size(); i++) {
            const Kez_Import_User &user = git.users[i];
            // Left out are users the server has, users excluded by choice and users mapped to
            // another username. Positions in git.users are stored, in list order.
            if (!user.already_exists && !user.do_not_import && user.import_as_username_lowercase.empty())
                git.users_importing.indexes.push_back(static_cast<int64_t>(i));
        }
    }
    // The review sets the first commit; one outside the list would index past it.
    const int64_t num_commits = static_cast<int64_t>(git.commits.size());
    // With 10 commits, an index of -3 gives 0 and one of 12 gives 10. In the second case `first`
    // exceeds `last`, which is 9, and the range is empty; without commits it is 0 to -1, empty
    // too.
    git.commits_importing.first = std::clamp<int64_t>(git.commit_from_index, 0, num_commits);
    git.commits_importing.last = num_commits - 1;
    git.commits_importing.current = git.commits_importing.first;
    if (!git.do_not_import_tags) {
        for (size_t i = 0; i < git.tags.size(); i++)
            if (!git.tags[i].do_not_import) git.tags_importing.indexes.push_back(static_cast<int64_t>(i));
    }
}
