// Hook conditions: the parser of a condition text (see Kez_Hooks.h for the grammar); the check of one call is the
// server's (Kez_Server_Hooks.cpp).
//
// The parser reads the text once, keeping the pending text (start and length), whether it is inside quotes, whether
// a call is open and whether a separator came since the last parameter. Every error ends the parse; its message
// quotes the text with a caret under the place the error is about.
#include <algorithm>
#include <string>

#include "Kez_Hooks.h"
#include "Runtime/Escape.h"
#include "Runtime/Format.h"

namespace {

using Token = Kez_Hook_Token;
using Token_Type = Kez_Hook_Token_Type;

constexpr std::string_view FUNCTION_NAMES[] = {"any", "all", "none"};

class Conditions_Parser {
public:
    explicit Conditions_Parser(std::string_view text) : text_(text) {}

    Kez_Hook_Conditions_Parse parse() {
        for (index_ = 0; index_ < text_.size(); index_++) {
            if (!read(text_[index_])) return std::move(result_);
        }
        if (in_quotes_) return fail_at_end("unexpected end of string, seems like you forgot to close the quotes");
        if (function_open_)
            return fail_at_end(tprint("unexpected end of string, we're still processing function %",
                                      Escaped{result_.functions.back().value}));
        if (pending_length_ > 0)
            return fail_at_end(tprint("unexpected end of string, still had % not processed. Are you sure your "
                                      "functions are well formed?",
                                      Escaped{pending()}));
        result_.success = true;
        return std::move(result_);
    }

private:
    std::string_view pending() const { return text_.substr(pending_start_, pending_length_); }

    // False after an error.
    bool read(char c) {
        if (in_quotes_) {
            if (c != '"') {
                pending_length_++;
                return true;
            }
            in_quotes_ = false;
            if (pending_length_ == 0) {
                fail("found \"\", quotes always need to have at least 1 character inside");
                return false;
            }
            return add_parameter();
        }
        switch (c) {
        case '"':
            if (pending_length_ > 0 && !add_parameter()) return false;
            in_quotes_ = true;
            pending_start_ = index_ + 1;
            pending_length_ = 0;
            return true;
        case ' ': return pending_length_ == 0 || add_parameter();
        case ',':
            if (pending_length_ > 0 && !add_parameter()) return false;
            separated_ = true;
            return true;
        case '(': return open_function();
        case ')': return close_function();
        default:
            if (pending_length_ == 0) pending_start_ = index_;
            pending_length_++;
            return true;
        }
    }

    bool add_parameter() {
        const std::string_view value = pending();
        if (!function_open_) return fail("tried to add a token of type outside of a function");
        if (!separated_) return fail("found 2 tokens in a row, are you sure you're not missing a comma or quotes?");
        Token &function = result_.functions.back();
        if (function.child_tokens.empty() && !value.starts_with('$'))
            return fail("the first parameter of a function needs to be a variable (variables start with $, e.g. "
                        "$branch)");
        Token parameter;
        parameter.type = value.starts_with('$') ? Token_Type::VARIABLE : Token_Type::LITERAL;
        parameter.value = value;
        function.child_tokens.push_back(std::move(parameter));
        separated_ = false;
        pending_length_ = 0;
        return true;
    }

    bool open_function() {
        if (pending_length_ == 0) return fail("tried to add a function without a name");
        if (function_open_) return fail("tried to add a function inside another function, which isn't supported");
        const std::string_view name = pending();
        if (std::find(std::begin(FUNCTION_NAMES), std::end(FUNCTION_NAMES), name) == std::end(FUNCTION_NAMES))
            return fail(tprint("tried to add function % which is not supported. Supported functions: %", Escaped{name},
                               "any, all, none"));
        Token function;
        function.type = Token_Type::FUNCTION;
        function.value = name;
        result_.functions.push_back(std::move(function));
        function_open_ = true;
        separated_ = true;
        pending_length_ = 0;
        return true;
    }

    bool close_function() {
        if (!function_open_) return fail("found ) but there was no matching (");
        if (pending_length_ > 0 && !add_parameter()) return false;
        if (result_.functions.back().child_tokens.empty()) return fail("function has no parameters");
        function_open_ = false;
        separated_ = true;
        return true;
    }

    // An error met while reading: the caret stands under the pending text's first character, or under the character
    // being read when nothing is pending (inside quotes the pending text starts after the opening quote).
    bool fail(std::string_view error) {
        const size_t at = pending_length_ > 0 || in_quotes_ ? pending_start_ : index_;
        message(error, at);
        return false;
    }
    // An error at the end of the text: the caret stands before the pending text.
    Kez_Hook_Conditions_Parse fail_at_end(std::string_view error) {
        const int64_t at = static_cast<int64_t>(text_.size()) - 1 - static_cast<int64_t>(pending_length_);
        message(error, static_cast<size_t>(std::max<int64_t>(at, 0)));
        return std::move(result_);
    }
    // The text is quoted escaped, so the caret is placed under the escaped form of the character.
    void message(std::string_view error, size_t at) {
        const size_t spaces = escape_tprint(text_.substr(0, std::min(at, text_.size()))).size();
        result_.error_message =
            tprint("Error parsing hook conditions: %\n\n%\n", error, Escaped{text_}) + std::string(spaces, ' ') + "^";
        result_.success = false;
        result_.functions.clear();
    }

    std::string_view text_;
    size_t index_ = 0;
    size_t pending_start_ = 0;
    size_t pending_length_ = 0;
    bool in_quotes_ = false;
    bool function_open_ = false;
    bool separated_ = true;
    Kez_Hook_Conditions_Parse result_;
};

} // namespace

Kez_Hook_Conditions_Parse kez_hook_conditions_parse(std::string_view text) { return Conditions_Parser(text).parse(); }
