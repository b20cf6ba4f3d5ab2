#include "core/CommandGroup.h"

#include <fmt/format.h>

#include <cmath>

namespace atrium::core {

Args::Args(std::string_view command, const Invoke& call) : command_(command), call_(&call) {
    if (const auto* json = std::get_if<Json>(&call.body); json && json->is_object()) object_ = json;
}

Args::Args(const Args& parent, std::string_view key)
    : command_(parent.command_), prefix_(parent.prefix_ + std::string(key) + ".") {
    if (const Json* inner = parent.find(key); inner && inner->is_object()) object_ = inner;
}

const Json* Args::find(std::string_view key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() || it->is_null() ? nullptr : &*it;
}

Error Args::error(std::string_view key, std::string_view what) const {
    return Error(
        fmt::format("invalid args `{}{}` for command `{}`: {}", prefix_, key, command_, what));
}

Result<std::string> Args::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    if (!v->is_string()) return tl::unexpected(error(key, "expected a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
    if (!find(key)) return std::optional<std::string>();
    auto s = string(key);
    if (!s) return tl::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<double> Args::number(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    if (!v->is_number()) return tl::unexpected(error(key, "expected a number"));
    double d = v->get<double>();
    if (!std::isfinite(d)) return tl::unexpected(error(key, "expected a finite number"));
    return d;
}

Result<bool> Args::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    if (!v->is_boolean()) return tl::unexpected(error(key, "expected a boolean"));
    return v->get<bool>();
}

Result<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    bool non_negative =
        v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
    if (!non_negative) return tl::unexpected(error(key, "expected a non-negative integer"));
    return v->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> Args::optional_unsigned_integer(std::string_view key) const {
    if (!find(key)) return std::optional<std::uint64_t>();
    auto n = unsigned_integer(key);
    if (!n) return tl::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    if (!v->is_array()) return tl::unexpected(error(key, "expected a list of strings"));
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return tl::unexpected(error(key, "expected a list of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    if (call_) {
        if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call_->body)) return *raw;
    }
    const Json* v = find(key);
    if (!v) return tl::unexpected(error(key, "missing required key"));
    if (v->is_binary())
        return std::vector<std::uint8_t>(v->get_binary().begin(), v->get_binary().end());
    if (!v->is_array()) return tl::unexpected(error(key, "expected a list of bytes"));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 255)
            return tl::unexpected(error(key, "expected a list of bytes"));
        out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return out;
}

bool CommandGroup::handle_command(AppHandle& app, std::string_view command, Invoke& call) {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    Args args(command, call);
    auto answer = it->second(app, call, args);
    if (answer)
        call.responder.resolve(std::move(*answer));
    else
        call.responder.reject(answer.error().text);
    return true;
}

}  // namespace atrium::core
