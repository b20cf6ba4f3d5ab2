// The single-instance hand-over's message: a count of arguments, each argument, then the
// working folder, every part preceded by its length as four little-endian bytes.
#include <cstdint>

#include "platform/SingleInstance.h"

namespace platform {
namespace {

// Writes the low four bytes of n, least significant first: 5 becomes 05 00 00 00.
void put_length(std::string& out, std::size_t n) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

void put_bytes(std::string& out, const std::string& bytes) {
    put_length(out, bytes.size());
    out += bytes;
}

class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    // Reads four bytes as a little-endian number and consumes them; fewer than four left gives
    // none.
    std::optional<std::uint32_t> length() {
        if (rest_.size() < 4) return std::nullopt;
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
        rest_.remove_prefix(4);
        return n;
    }

    std::optional<std::string> bytes() {
        auto n = length();
        // A length past the end of the input makes the message invalid rather than cutting it
        // short.
        if (!n || *n > rest_.size()) return std::nullopt;
        std::string out(rest_.substr(0, *n));
        rest_.remove_prefix(*n);
        return out;
    }

    [[nodiscard]] std::size_t left() const { return rest_.size(); }

  private:
    std::string_view rest_;
};

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
    std::string out;
    put_length(out, message.args.size());
    for (const auto& arg : message.args) put_bytes(out, arg);
    put_bytes(out, message.cwd);
    return out;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view bytes) {
    Reader in(bytes);
    // The count is checked against what is left before reserve. With 12 bytes after the count, at
    // most 3 arguments can fit, so a count of millions is refused before anything is reserved.
    auto count = in.length();
    // Every argument takes at least its length's four bytes.
    if (!count || *count > in.left() / 4) return std::nullopt;
    InstanceMessage message;
    message.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = in.bytes();
        if (!arg) return std::nullopt;
        message.args.push_back(std::move(*arg));
    }
    auto cwd = in.bytes();
    // Bytes after the working folder make the message invalid, so every byte must be accounted
    // for.
    if (!cwd || in.left() != 0) return std::nullopt;
    message.cwd = std::move(*cwd);
    return message;
}

}  // namespace platform
