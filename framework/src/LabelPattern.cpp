/*
 * Parses a glob-like pattern into tokens and matches labels against it, working on UTF-8 code
 * points rather than bytes. The supported syntax is "*", "?", backslash escapes and bracket sets
 * with "!" negation and ranges. next_code_point is the single decoder used by both parse and
 * matches. It turns any malformed byte into its own value above the Unicode range, so patterns and
 * labels containing bad UTF-8 still compare byte for byte. parse builds tokens_ once, and matches
 * walks a label against them, backtracking only to the latest AnyRun.
 */
#include "atrium/LabelPattern.h"

#include <fmt/format.h>

namespace atrium {
namespace {

// Bytes that are not valid UTF-8 decode to values above the Unicode range, so they match only
// themselves.
constexpr char32_t kInvalidByteBase = 0x110000;

// Decodes the code point starting at s[i] and advances i past it; requires i < s.size(). Example:
// "é" is C3 A9, lead C3 gives length 2 and value 3, then (3 << 6) | 0x29 = 0xE9.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    }
    // A bad lead or a sequence cut off by the end of the string consumes just the lead byte.
    if (length == 0 || i + length > s.size()) {
        ++i;
        return kInvalidByteBase + lead;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            // Only the lead is consumed, so the byte that broke the sequence is decoded afresh on
            // the next call.
            ++i;
            return kInvalidByteBase + lead;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values past U+10FFFF are rejected like
    // any other bad sequence.
    bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    bool out_of_range = value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF);
    if (overlong || out_of_range) {
        ++i;
        return kInvalidByteBase + lead;
    }
    i += length;
    return value;
}

}  // namespace

// Each decoded code point becomes one token, except that consecutive "*" collapse. Every error
// carries the whole pattern text in its message.
platform::Result<LabelPattern> LabelPattern::parse(std::string_view text) {
    auto invalid = [&](const char* what) {
        return platform::fail(fmt::format("invalid pattern `{}`: {}", text, what));
    };
    LabelPattern pattern;
    pattern.text_ = std::string(text);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = next_code_point(text, i);
        Token token{Token::Kind::Literal};
        if (c == '*') {
            // Repeated stars add nothing, so "a**b" yields Literal, AnyRun, Literal.
            if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::AnyRun)
                continue;
            token.kind = Token::Kind::AnyRun;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyOne;
        } else if (c == '\\') {
            // A backslash makes the next code point literal, including "*", "?" and "[". A
            // backslash at the end is an error.
            if (i >= text.size()) return invalid("trailing escape");
            token.ch = next_code_point(text, i);
        } else if (c == '[') {
            token.kind = Token::Kind::Set;
            // "!" negates only when it comes directly after "[".
            if (i < text.size() && text[i] == '!') {
                token.negated = true;
                ++i;
            }
            bool closed = false;
            bool first = true;
            while (i < text.size()) {
                char32_t lo = next_code_point(text, i);
                // A "]" in first position is a member, so "[]a]" matches "]" or "a".
                if (lo == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (lo == '\\') {
                    if (i >= text.size()) return invalid("trailing escape");
                    lo = next_code_point(text, i);
                }
                char32_t hi = lo;
                // A "-" forms a range only when something other than "]" follows it. So "[a-]"
                // holds "a" and "-".
                if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
                    ++i;
                    hi = next_code_point(text, i);
                    if (hi == '\\') {
                        if (i >= text.size()) return invalid("trailing escape");
                        hi = next_code_point(text, i);
                    }
                    // For example "[z-a]" fails here instead of giving an empty set.
                    if (hi < lo) return invalid("reversed range in a character set");
                }
                token.ranges.emplace_back(lo, hi);
            }
            if (!closed) return invalid("unterminated character set");
        } else {
            token.ch = c;
        }
        pattern.tokens_.push_back(std::move(token));
    }
    return pattern;
}

// Set membership is any range containing c, flipped by negated. matches handles AnyRun tokens
// itself, so that case only yields false.
bool LabelPattern::token_matches(const Token& token, char32_t c) {
    switch (token.kind) {
        case Token::Kind::Literal:
            return token.ch == c;
        case Token::Kind::AnyOne:
            return true;
        case Token::Kind::Set: {
            bool in = false;
            for (auto [lo, hi] : token.ranges) in = in || (c >= lo && c <= hi);
            return in != token.negated;
        }
        case Token::Kind::AnyRun:
            break;
    }
    return false;
}

bool LabelPattern::matches(std::string_view label) const {
    // Greedy matching that, on a mismatch, lets the last "*" take one more character: each
    // "*" only ever needs to resume from the latest one, so the work stays bounded by the
    // product of the lengths.
    std::size_t t = 0, pos = 0;
    std::size_t star_token = std::string_view::npos, star_pos = 0;
    while (pos < label.size()) {
        // A star is recorded with the current position and first tries to match zero characters.
        if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
            star_token = t++;
            star_pos = pos;
            continue;
        }
        std::size_t next = pos;
        char32_t c = next_code_point(label, next);
        // Once all tokens are used while label text remains, this test fails and falls to
        // backtracking.
        if (t < tokens_.size() && token_matches(tokens_[t], c)) {
            ++t;
            pos = next;
            continue;
        }
        if (star_token == std::string_view::npos) return false;
        // Retries the tokens after the star one code point further on. Example: "a*c" against
        // "abc" first fails "c" against "b", then resumes at "c" and succeeds.
        t = star_token + 1;
        next_code_point(label, star_pos);
        pos = star_pos;
    }
    while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
    return t == tokens_.size();
}

}  // namespace atrium
