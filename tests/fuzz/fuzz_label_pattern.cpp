// Fuzzes the label pattern parser and matcher. Input: pattern, a NUL byte, label (without a
// NUL the whole input is both). Checks the matcher against a plain dynamic-programming matcher
// on ASCII patterns of "*", "?" and literals, and that an escaped label matches itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/LabelPattern.h"

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Whole-text glob of "*" (any run) and "?" (one byte) over bytes.
bool reference_match(std::string_view pattern, std::string_view text) {
    std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
    m[0][0] = true;
    for (std::size_t i = 1; i <= pattern.size(); ++i) {
        for (std::size_t j = 0; j <= text.size(); ++j) {
            char p = pattern[i - 1];
            if (p == '*')
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0)
                m[i][j] = m[i - 1][j - 1] && (p == '?' || p == text[j - 1]);
        }
    }
    return m[pattern.size()][text.size()];
}

std::string escaped(std::string_view label) {
    std::string out;
    for (unsigned char c : label) {
        if (c < 0x80) out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > 512) return 0;  // long inputs only slow the reference down
    auto nul = input.find('\0');
    auto pattern_text = input.substr(0, nul);
    auto label = nul == std::string_view::npos ? input : input.substr(nul + 1);

    auto pattern = atrium::LabelPattern::parse(pattern_text);
    if (pattern) {
        bool matched = pattern->matches(label);
        if (is_ascii(pattern_text) && is_ascii(label) &&
            pattern_text.find_first_of("[\\") == std::string_view::npos &&
            matched != reference_match(pattern_text, label))
            std::abort();
    }

    auto exact = atrium::LabelPattern::parse(escaped(label));
    if (!exact || !exact->matches(label)) std::abort();
    auto around = atrium::LabelPattern::parse("*" + escaped(label) + "*");
    if (!around || !around->matches(label)) std::abort();
    return 0;
}
