// Hook conditions: the parser (every error with its exact message and caret, the forms it accepts) and the check of
// one call (any, all and none over a variable's value, Unicode case, $files over the revision's changed paths, and
// the calls that cannot be decided).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Hooks.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

using Token_Type = Kez_Hook_Token_Type;

Kez_Hook_Token parameter(std::string value) {
    return {value.starts_with('$') ? Token_Type::VARIABLE : Token_Type::LITERAL, std::move(value), {}};
}
Kez_Hook_Token function(std::string name, std::vector<std::string> parameters) {
    Kez_Hook_Token token{Token_Type::FUNCTION, std::move(name), {}};
    for (std::string &value : parameters) token.child_tokens.push_back(parameter(std::move(value)));
    return token;
}

std::string message(const std::string &error, const std::string &text, size_t caret) {
    return "Error parsing hook conditions: " + error + "\n\n" + text + "\n" + std::string(caret, ' ') + "^";
}

TEST(Hook_Conditions_Parse, EveryErrorWithItsMessageAndCaret) {
    struct Case {
        std::string text;
        std::string error;
        size_t caret;
        std::string quoted_text = {};  // the text as the message quotes it, when escaping changes it
    };
    const std::string two_tokens = "found 2 tokens in a row, are you sure you're not missing a comma or quotes?";
    const std::string first_parameter =
        "the first parameter of a function needs to be a variable (variables start with $, e.g. $branch)";
    const Case cases[] = {
        {"any ($branch, main)", "tried to add a token of type outside of a function", 0},
        {"any($branch main)", two_tokens, 12},
        {"any(main, $branch)", first_parameter, 4},
        {"\"\"", "found \"\", quotes always need to have at least 1 character inside", 1},
        {"any($a, \"\")", "found \"\", quotes always need to have at least 1 character inside", 9},
        {"any(\"abc", "unexpected end of string, seems like you forgot to close the quotes", 4},
        {"any($branch", "unexpected end of string, we're still processing function any", 3},
        {"abc", "unexpected end of string, still had abc not processed. Are you sure your functions are well formed?",
         0},
        {"any($a, b) xyz",
         "unexpected end of string, still had xyz not processed. Are you sure your functions are well formed?", 10},
        {"any()", "function has no parameters", 4},
        {"any($a) )", "found ) but there was no matching (", 8},
        {"(x)", "tried to add a function without a name", 0},
        {"any($a, all($b, c))", "tried to add a function inside another function, which isn't supported", 8},
        {"some($a, b)", "tried to add function some which is not supported. Supported functions: any, all, none", 0},
        {"ANY($a, b)", "tried to add function ANY which is not supported. Supported functions: any, all, none", 0},
        {"any($a \"b\")", two_tokens, 8},
        {"any($a\"b\")", two_tokens, 7},
        {"any(\"x\", $a)", first_parameter, 5},
        {"x\"y\"", "tried to add a token of type outside of a function", 0},
        // Control bytes are quoted escaped, and the caret stays under the character it is about.
        {"any($a\tb c)", two_tokens, 10, "any($a\\tb c)"},
        {"any($a\nb c)", two_tokens, 10, "any($a\\nb c)"},
    };
    for (const Case &c : cases) {
        const Kez_Hook_Conditions_Parse parsed = kez_hook_conditions_parse(c.text);
        EXPECT_FALSE(parsed.success) << c.text;
        EXPECT_TRUE(parsed.functions.empty()) << c.text;
        const std::string quoted = c.quoted_text.empty() ? c.text : c.quoted_text;
        EXPECT_EQ(message(c.error, quoted, c.caret), parsed.error_message) << c.text;
    }
}

TEST(Hook_Conditions_Parse, AcceptedForms) {
    struct Case {
        std::string text;
        std::vector<Kez_Hook_Token> functions;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"any($branch,,main)", {function("any", {"$branch", "main"})}},
        {"any( $branch , main )", {function("any", {"$branch", "main"})}},
        {"any($branch, main, release)", {function("any", {"$branch", "main", "release"})}},
        {"all($trigger, commit) none($user, bot)",
         {function("all", {"$trigger", "commit"}), function("none", {"$user", "bot"})}},
        {"all($trigger,commit),,none($user,bot)",
         {function("all", {"$trigger", "commit"}), function("none", {"$user", "bot"})}},
        // Quoted text keeps spaces, commas and parentheses; a quoted first parameter may be the variable.
        {"any(\"$branch\", \"a, (b) c\")", {function("any", {"$branch", "a, (b) c"})}},
        {"any($comment, \"$x\")", {function("any", {"$comment", "$x"})}},
        // A tab is part of the text; one parameter parses (its check fails).
        {"any($a,\tb)", {function("any", {"$a", "\tb"})}},
        {"any($branch)", {function("any", {"$branch"})}},
        {"none($files, *.tmp, docs/*)", {function("none", {"$files", "*.tmp", "docs/*"})}},
    };
    for (const Case &c : cases) {
        const Kez_Hook_Conditions_Parse parsed = kez_hook_conditions_parse(c.text);
        EXPECT_TRUE(parsed.success) << c.text << "\n" << parsed.error_message;
        EXPECT_EQ(c.functions, parsed.functions) << c.text;
    }
    // A quoted "$" after the first parameter is still text to compare; its token says VARIABLE.
    const Kez_Hook_Conditions_Parse quoted = kez_hook_conditions_parse("any($comment, \"$x\")");
    EXPECT_EQ(Token_Type::VARIABLE, quoted.functions.at(0).child_tokens.at(1).type);
}

// An event described in memory: a project whose revision changes the given paths, on a branch, by a user.
class Hook_Conditions_Check : public testing::Test {
protected:
    void SetUp() override {
        server_.path = dir_.path();
        project_.data.id = 1;
        project_.data.name = "Game";
        branch_.data.id = 1;
        branch_.data.name = "Main";
        cl_.id = 12;
        cl_.state = Kez_Changelist_State::COMMITTED;
        user_.data = {2, Kez_User_Role::NORMAL, "bob@example.com", "Bob", 0};
        data_.project = &project_;
        data_.branch = &branch_;
        data_.cl = &cl_;
        data_.user = &user_;
        data_.user_db = &user_db_;
        data_.payload.type = Kez_Hook_Type::COMMIT;
        data_.payload.project_id = 1;
        data_.payload.branch_id = 1;
        data_.payload.shelf_id = {12, 0};
    }
    void change(const std::string &path_norm) {
        const uint32_t id = kez_project_assign_asset_path(project_, path_norm).asset_id;
        ASSERT_NE(0u, id) << path_norm;
        Kez_Asset_Change change;
        change.asset_id = id;
        change.type = Kez_Asset_Change_Type::ADD;
        data_.cl_revision.changes.push_back(change);
    }
    bool check(const std::string &text) {
        const Kez_Hook_Conditions_Parse parsed = kez_hook_conditions_parse(text);
        EXPECT_TRUE(parsed.success) << text << "\n" << parsed.error_message;
        for (const Kez_Hook_Token &call : parsed.functions)
            if (!kez_hook_function_check(server_, data_, call)) return false;
        return true;
    }

    Log_Capture log_;
    Temp_Dir dir_;
    Kez_Server server_;
    Kez_Project project_;
    Kez_Branch branch_;
    Kez_Changelist cl_;
    Kez_User user_;
    Kez_User_Db user_db_;
    Kez_Hook_Data data_;
};

TEST_F(Hook_Conditions_Check, AnyAllAndNoneOverAValue) {
    struct Case {
        std::string branch;
        std::string text;
        bool passes;
    };
    const Case cases[] = {
        {"main", "any($branch, main, release)", true},
        {"Release", "any($branch, main, release)", true},
        {"feature", "any($branch, main, release)", false},
        {"Main", "any($branch, MAIN)", true},
        {"Main", "all($branch, main, Main, MAIN)", true},
        {"Main", "all($branch, main, release)", false},
        {"Main", "none($branch, release, feature)", true},
        {"Main", "none($branch, release, main)", false},
        // Unicode letters are folded by the case table, not only A to Z.
        {"ÄRGER-Ω", "any($branch, ärger-ω)", true},
        {"ärger", "none($branch, ÄRGER)", false},
        // Variable names in any case; a later parameter that looks like a variable is compared as text.
        {"dev", "any($BRANCH, dev)", true},
        {"dev", "any($branch, \"$branch\")", false},
        {"$branch", "any($branch, \"$branch\")", true},
        // Two calls: every one must pass.
        {"main", "all($trigger, commit) none($user, bot)", true},
        {"main", "all($trigger, shelve) none($user, bot)", false},
        {"main", "any($user, bob) any($email, BOB@example.com) any($branch_full, game:main)", true},
    };
    for (const Case &c : cases) {
        branch_.data.name = c.branch;
        EXPECT_EQ(c.passes, check(c.text)) << c.branch << " / " << c.text;
    }
    EXPECT_EQ(0, log_.assertions());
}

TEST_F(Hook_Conditions_Check, WrongEventValuesAreComparedLikeAnyOther) {
    // $flag_name outside a BUILD_FLAG event is "[unknown]", $set_manually outside STABLE "false".
    EXPECT_TRUE(check("any($flag_name, [unknown])"));
    EXPECT_TRUE(check("any($set_manually, false)"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Error processing hook, trying to access $flag_name but we're handling a hook for Commit"))
        << log_.text();
    // An unknown variable is its own name.
    EXPECT_TRUE(check("any($nothing, $NOTHING)"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Found invalid variable ($nothing) while building arguments for hook command"));
}

TEST_F(Hook_Conditions_Check, FilesWithoutChangedPaths) {
    EXPECT_TRUE(check("all($files, *)"));
    EXPECT_FALSE(check("any($files, *)"));
    EXPECT_TRUE(check("none($files, *)"));
}

TEST_F(Hook_Conditions_Check, FilesOverTheChangedPaths) {
    change("src/main.cpp");
    change("docs/readme.md");
    // A change without a known path is left out.
    Kez_Asset_Change unknown;
    unknown.asset_id = 999;
    data_.cl_revision.changes.push_back(unknown);
    struct Case {
        std::string text;
        bool passes;
    };
    const Case cases[] = {
        {"any($files, *.cpp, *.h)", true},
        {"any($files, *.h, *.txt)", false},
        {"any($files, SRC/*)", true},
        {"none($files, docs/*)", false},
        {"none($files, *.tmp, build/*)", true},
        {"all($files, *)", true},
        {"all($files, *.cpp)", false},
        {"all($files, *.cpp, *.md)", false},  // every path must match every pattern
        {"all($files, *.*)", true},
    };
    for (const Case &c : cases) EXPECT_EQ(c.passes, check(c.text)) << c.text;
}

TEST_F(Hook_Conditions_Check, CallsThatCannotBeDecidedFail) {
    EXPECT_FALSE(check("any($branch)"));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Found hook condition with function any which only has 1 token(s)"))
        << log_.text();
    EXPECT_FALSE(kez_hook_function_check(server_, data_, function("some", {"$branch", "main"})));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Found condition with function some, which is not implemented"));
    // A pattern that does not parse (a comment only) aborts the check, even for none.
    EXPECT_FALSE(kez_hook_function_check(server_, data_, function("none", {"$files", "#only a comment"})));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         "Failed to process path match pattern #only a comment for hook conditions, aborting"));
}

} // namespace
