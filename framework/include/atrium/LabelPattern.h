// A pattern matched against a whole window or web-view label (and, for remote grants, a whole
// URL): "*" stands for any run of characters, none included; "?" for one character; "[abc]",
// "[a-z]" and "[!abc]" for one character of (or not of) a set; "\" makes the next character
// literal; every other character stands for itself, case-sensitively. Characters are UTF-8
// code points; a byte that is not valid UTF-8 stands for itself. Immutable; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace atrium {

class LabelPattern {
  public:
    // Fails for an unterminated "[" (a "]" right after "[" or "[!" belongs to the set), a
    // reversed range or a trailing "\", with "invalid pattern `<text>`: <what>".
    [[nodiscard]] static platform::Result<LabelPattern> parse(std::string_view text);

    // Whether the pattern matches all of `label`. Time is bounded by the product of the two
    // lengths.
    [[nodiscard]] bool matches(std::string_view label) const;
    [[nodiscard]] const std::string& text() const { return text_; }

    friend bool operator==(const LabelPattern& a, const LabelPattern& b) {
        return a.text_ == b.text_;
    }

  private:
    struct Token {
        enum class Kind { Literal, AnyOne, AnyRun, Set } kind;
        char32_t ch = 0;                                    // Literal
        bool negated = false;                               // Set
        std::vector<std::pair<char32_t, char32_t>> ranges;  // Set, inclusive
    };
    [[nodiscard]] static bool token_matches(const Token& token, char32_t c);

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace atrium
