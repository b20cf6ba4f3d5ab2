// The largest body a page call may have, and the refusal of a longer one; the characters its
// command's name may have. Checked where a call enters (the web-process extension, before the
// body is copied), again where the client takes it from the page link, and by the framework for
// every back end. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest body of a page call, as JSON text or raw bytes. The largest JSON bodies the pages
// send are a microphone chunk (the console's 4096 samples are at most 32 KiB as numbers; a whole
// second of sound, 384 KiB) and an image given as RGBA numbers (a 1024x1024 icon, at most
// 16 MiB). The one command that reads a raw-bytes body takes an image as PNG
// (`plugin:image|from_bytes`); the PNG of an image the JSON route carries, even stored without
// compression, is its pixels (at most 16 MiB) and a few bytes a row. One bound serves both.
inline constexpr std::size_t kMaxCallBody = 32 * 1024 * 1024;

// Bodies longer than this travel from the page to the client in a sealed memory file of their
// own, which the client reads off its main thread, rather than inside the call's message.
inline constexpr std::size_t kMappedCallBody = 256 * 1024;

// Whether `name` may name a command: plain text, without a NUL or any other control character
// (which a C string would cut the name at, or a log line show as something else).
inline bool is_plain_command_name(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The answer to a call whose command's name is not plain text, and the same as JSON text.
inline constexpr const char* kCommandNameNotPlainText =
    "the command name is not plain text: it holds a NUL or another control character";
inline std::string command_name_not_plain_text_json() {
    return "\"" + std::string(kCommandNameNotPlainText) + "\"";
}

// The answer to a call of `command` whose body is longer than kMaxCallBody.
inline std::string body_too_long(std::string_view command) {
    return "command " + std::string(command) + " has a body that is longer than " +
           std::to_string(kMaxCallBody) + " bytes";
}

// The same as the JSON text the page is answered with; `command` is UTF-8.
inline std::string body_too_long_json(std::string_view command) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : body_too_long(command)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace platform
