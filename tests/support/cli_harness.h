// Runs the real kez-cli for the command-line tests, as a person would in a terminal or a script would without one.
//
// Every run is a separate process started with an argv (no shell) in a working folder, with HOME set to a folder of
// the test's (so the per-user folder and the saved logins are the test's own), and is killed by its pid when it has
// not ended after its time limit. A run without a terminal has /dev/null as standard input and gives back standard
// output, standard error and both together in the order they arrived. A run on a pseudo-terminal answers the prompts
// it is given, in order, by typing each answer once its prompt has shown; the terminal shows both streams together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pty_session.h"
#include "test_support.h"

// What a run printed and how it ended.
struct Cli_Run {
    int status = -1;     // the exit status, 128 + the signal's number for a signal, -1 when killed after the time limit
    std::string out;     // standard output (on a terminal: everything shown)
    std::string err;     // standard error (on a terminal: empty)
    std::string output;  // both together, in arrival order
    // Whether `text` was shown. Lines of one stream are whole in `output`, but where both streams had something to
    // read their order is the reader's, so a text of several lines is also looked for in each stream on its own.
    bool has(const std::string &text) const {
        return output.find(text) != std::string::npos || out.find(text) != std::string::npos ||
               err.find(text) != std::string::npos;
    }
    // Where `text` starts in `output`; npos when it is not there.
    size_t at(const std::string &text, size_t from = 0) const { return output.find(text, from); }
};

// A prompt the program shows and what the person types after it ("\r" is added).
struct Cli_Answer {
    std::string prompt;
    std::string typed;
};

// The prompts of a first login: the password asked, then asked again to confirm it.
constexpr const char *CLI_PASSWORD_PROMPT = "Password (min 8 characters):";
constexpr const char *CLI_CONFIRM_PROMPT = "Confirm Password:";

// `size` bytes that do not compress (a file's content as a binary asset has it), the same for the same seed.
std::string generated_bytes(size_t size, uint64_t seed);

// Checks that a run ended by itself with status 0 and that its output holds every one of `lines`.
void expect_lines(const Cli_Run &run, const std::vector<std::string> &lines);

// Checks that a run ended by itself with `status` and that every one of `lines` (errors, warnings, a usage) went to
// standard error and none of them to standard output.
void expect_errors(const Cli_Run &run, int status, const std::vector<std::string> &lines);

// The command words of a help text: the first word of each indented line between "Command-Line Arguments:" and the
// note on the commands marked [*].
std::vector<std::string> help_command_words(const std::string &help);

// A command's usage text as the command line prints it after an error: "%1" filled with "kez-cli", ending in a line
// break.
std::string cli_filled_usage(std::string_view command_word);

// Runs kez-cli with `args` in `working_dir` with HOME=`home` (and `env` added, "NAME=value"), without a terminal.
Cli_Run run_cli(const std::vector<std::string> &args, const std::string &working_dir, const std::string &home,
                double seconds = 120, const std::vector<std::string> &env = {});

// The same with standard output sent to a new file at `output_path` (as `kez-cli ... > file` does; created 0600,
// replacing nothing): the run's `out` is then empty, and `err` and `output` hold standard error.
Cli_Run run_cli_to_file(const std::vector<std::string> &args, const std::string &working_dir,
                        const std::string &home, const std::string &output_path, double seconds = 120);

// The same on a pseudo-terminal, typing the answers in order. A prompt that does not show within the time limit ends
// the run (killed by its pid).
Cli_Run run_cli_on_terminal(const std::vector<std::string> &args, const std::string &working_dir,
                            const std::string &home, const std::vector<Cli_Answer> &answers, double seconds = 180,
                            const std::vector<std::string> &env = {});

// kez-cli started without a terminal and left running while the test goes on: its standard output and error go to a
// file of its own. The destructor kills it by its pid when it has not ended.
class Cli_Background {
public:
    Cli_Background(const std::vector<std::string> &args, const std::string &working_dir, const std::string &home,
                   const std::vector<std::string> &env = {});
    ~Cli_Background();
    Cli_Background(const Cli_Background &) = delete;
    Cli_Background &operator=(const Cli_Background &) = delete;

    bool started() const { return pid_ > 0; }
    // Waits up to `seconds` for the end; the exit status as Cli_Run has it (-1: killed by its pid after the limit).
    int wait(double seconds);
    // Everything printed so far, both streams together.
    std::string output() const;

private:
    Temp_Dir dir_;
    int pid_ = -1;
    int status_ = -1;
};

// A temporary folder holding a workspace folder and the HOME its commands run with; removed at the end.
class Cli_Workspace {
public:
    Cli_Workspace();
    // The workspace folder, ending in '/'.
    const std::string &root() const { return root_; }
    const std::string &home() const { return home_; }
    // HOME given to another Cli_Workspace: the same user on the same machine.
    void share_home_with(const Cli_Workspace &other) { home_ = other.home_; }

    Cli_Run kez(const std::vector<std::string> &args, double seconds = 120) const {
        return run_cli(args, root_, home_, seconds);
    }
    Cli_Run kez_on_terminal(const std::vector<std::string> &args, const std::vector<Cli_Answer> &answers,
                            double seconds = 180) const {
        return run_cli_on_terminal(args, root_, home_, answers, seconds);
    }
    // `init` of a user whose password is new to the server: typed and confirmed.
    Cli_Run init_new_user(int port, const std::string &email, const std::string &password) const;

private:
    Temp_Dir dir_;
    std::string home_;
    std::string root_;
};
