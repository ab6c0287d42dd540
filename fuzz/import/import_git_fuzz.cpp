// Fuzzes the parsers of git's outputs for the import: the input is taken as the captured output of each command in
// turn (branch list, shortlog, tag list, log) and parsed whole, as a task does once git has run. Every parsed text
// must be a slice of the output (or, for a lower-case key, a text of its own) and every count must match what was
// kept.
#include <cstdint>
#include <string_view>

#include "Kez_Import_Git.h"
#include "fuzz_support.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Parses `output` whole with `slice`, from a task whose command has already run.
template <class Slice>
void parse_all(std::string_view output, Slice slice) {
    Kez_Import_Git_Task task;
    task.state = Kez_Task_State::RUNNING;
    task.git_output = output;
    FUZZ_CHECK(slice(task));
    FUZZ_CHECK(task.state == Kez_Task_State::OK || task.state == Kez_Task_State::FAILED);
    FUZZ_CHECK(task.offset >= static_cast<int64_t>(output.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    const std::string_view output = fuzz::as_text(data, size);
    constexpr double no_deadline = 1e300;
    Kez_Import_Git git;
    git.pool = std::make_unique<Arena>(size_t{64} << 20, 8);
    const Kez_User_Db no_users;

    parse_all(output, [&](Kez_Import_Git_Task &task) { return kez_import_git_branches(git, task, "", no_deadline); });
    for (std::string_view branch : git.branches) {
        FUZZ_CHECK(!branch.empty() && inside(branch, output));
        FUZZ_CHECK(branch.front() != '(' && branch.find(' ') == std::string_view::npos);
    }

    parse_all(output, [&](Kez_Import_Git_Task &task) {
        return kez_import_git_users(git, task, "", no_users, no_deadline);
    });
    for (const Kez_Import_User &user : git.users) {
        FUZZ_CHECK(inside(user.username, output));
        FUZZ_CHECK(user.emails.size() == user.emails_lowercase.size() && !user.emails.empty());
        FUZZ_CHECK(user.selected_email_index >= 0 &&
                   user.selected_email_index < static_cast<int64_t>(user.emails.size()));
        FUZZ_CHECK(user.num_commits >= 0);
        for (std::string_view email : user.emails) FUZZ_CHECK(inside(email, output));
        FUZZ_CHECK(git.usernames.contains(user.username_lowercase));
    }

    parse_all(output, [&](Kez_Import_Git_Task &task) { return kez_import_git_tags(git, task, "", no_deadline); });
    for (const Kez_Import_Git_Tag &tag : git.tags) {
        FUZZ_CHECK(inside(tag.tag, output) && inside(tag.commit_hash, output));
        FUZZ_CHECK(tag.tag.find(':') == std::string_view::npos);
    }

    parse_all(output, [&](Kez_Import_Git_Task &task) { return kez_import_git_commits(git, task, "", no_deadline); });
    for (const Kez_Import_Git_Commit &commit : git.commits) {
        FUZZ_CHECK(inside(commit.hash, output) && inside(commit.subject, output) && inside(commit.body, output));
        FUZZ_CHECK(commit.hash.find(' ') == std::string_view::npos);
        FUZZ_CHECK(commit.subject.find('\n') == std::string_view::npos);
        FUZZ_CHECK(commit.body.find("#kez_end#") == std::string_view::npos);
        FUZZ_CHECK(commit.commit_time.is_valid());
    }
    return 0;
}
