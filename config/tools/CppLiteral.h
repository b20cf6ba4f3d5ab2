// Writing bytes into generated C++ sources as string literals.
#pragma once

#include <ostream>
#include <string_view>

namespace asset_tools {

// Writes `bytes` as one or more adjacent string literals, about `width` source characters a
// line, each line indented by `indent`. Printable ASCII stays as it is; every other byte, the
// quote and the backslash become three-digit octal escapes, which no following digit extends.
inline void write_literal(std::ostream& out, std::string_view bytes,
                          std::string_view indent = "    ", std::size_t width = 96) {
    static constexpr char kOctal[] = "01234567";
    if (bytes.empty()) {
        out << indent << "\"\"";
        return;
    }
    std::size_t line = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (line == 0) out << indent << '"';
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out << static_cast<char>(c);
            line += 1;
        } else {
            out << '\\' << kOctal[c >> 6] << kOctal[(c >> 3) & 7] << kOctal[c & 7];
            line += 4;
        }
        if (line >= width || i + 1 == bytes.size()) {
            out << '"';
            if (i + 1 != bytes.size()) out << '\n';
            line = 0;
        }
    }
}

}  // namespace asset_tools
