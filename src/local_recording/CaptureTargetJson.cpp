/*
 * Reads a capture target selection from Json and writes selections, targets and target lists as
 * compact JSON text appended to a string. Reading accepts an object keyed by kind or an array with
 * the kind first, reads only the fields that kind needs, and fails on the first problem with a
 * one-line message. The writers build the text directly; numbers are formatted with fmt and
 * strings are escaped through dump_json.
 */
#include "local_recording/CaptureTargetJson.h"

#include <fmt/format.h>

#include "atrium/Invoke.h"
#include "atrium/JsonRead.h"

namespace app_lib::local_recording {
namespace {

namespace jr = atrium::json_read;
using atrium::Json;
using platform::fail;
using platform::Result;

// The type name shown in index errors.
constexpr std::string_view kMachineWord = "usize";

enum class Kind { Window, Monitor };

// The kind must be a string equal to window or monitor, compared case-sensitively.
Result<Kind> read_kind(const Json& value) {
    if (!value.is_string()) return fail(jr::invalid_type(value, "variant identifier"));
    const auto& text = value.get_ref<const std::string&>();
    if (text == "window") return Kind::Window;
    if (text == "monitor") return Kind::Monitor;
    return fail(fmt::format("unknown variant `{}`, expected `window` or `monitor`", text));
}

Result<std::uint32_t> read_pid(const Json& value) {
    return jr::read_u32(value);
}

// Unsigned integers are taken directly and signed ones only when not negative, so -1 fails with
// invalid_value while non-integers fail with invalid_type.
Result<std::uint64_t> read_index(const Json& value) {
    if (!jr::is_integer(value)) return fail(jr::invalid_type(value, kMachineWord));
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    auto n = value.get<std::int64_t>();
    if (n < 0) return fail(jr::invalid_value(value, kMachineWord));
    return static_cast<std::uint64_t>(n);
}

Result<std::string> read_title(const Json& value) {
    return jr::read_string(value);
}

// Fields are checked in a fixed order, kind then index or pid then title, so the first missing or
// bad one names the error. For a monitor, pid and title are never looked at, and unknown members
// are ignored.
Result<CaptureTargetSelection> read_object(const Json& object) {
    auto kind_member = object.find("kind");
    if (kind_member == object.end()) return fail("missing field `kind`");
    auto kind = read_kind(*kind_member);
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == Kind::Monitor) {
        auto index = object.find("index");
        if (index == object.end()) return fail("missing field `index`");
        auto n = read_index(*index);
        if (!n) return tl::unexpected(n.error());
        return MonitorSelection{*n};
    }
    auto pid = object.find("pid");
    if (pid == object.end()) return fail("missing field `pid`");
    auto p = read_pid(*pid);
    if (!p) return tl::unexpected(p.error());
    auto title = object.find("title");
    if (title == object.end()) return fail("missing field `title`");
    auto t = read_title(*title);
    if (!t) return tl::unexpected(t.error());
    return WindowSelection{*p, std::move(*t)};
}

// The array form: the kind, then the variant's fields in declaration order.
Result<CaptureTargetSelection> read_array(const Json& array) {
    // An empty array reports the missing kind, the same error an object without kind gives.
    if (array.empty()) return fail("missing field `kind`");
    auto kind = read_kind(array[0]);
    if (!kind) return tl::unexpected(kind.error());
    // The count leaves out the kind: ["monitor",1] has one field.
    const std::size_t fields = array.size() - 1;
    if (*kind == Kind::Monitor) {
        if (fields == 0)
            return fail(
                "invalid length 0, expected struct variant CaptureTargetSelection::Monitor with 1 "
                "element");
        // The index is read before the length check, so ["monitor",-1,2] reports the bad index,
        // not the extra element.
        auto n = read_index(array[1]);
        if (!n) return tl::unexpected(n.error());
        if (fields > 1)
            return fail(fmt::format("invalid length {}, expected 1 element in sequence", fields));
        return MonitorSelection{*n};
    }
    constexpr const char* kShort =
        "invalid length {}, expected struct variant CaptureTargetSelection::Window with 2 elements";
    // Each element is checked as soon as it is reached: ["window","x"] fails on the pid's type
    // before the missing title is noticed.
    if (fields == 0) return fail(fmt::format(kShort, 0));
    auto p = read_pid(array[1]);
    if (!p) return tl::unexpected(p.error());
    if (fields == 1) return fail(fmt::format(kShort, 1));
    auto t = read_title(array[2]);
    if (!t) return tl::unexpected(t.error());
    // Extra elements are rejected only after both fields parse; ["window",1,"a",0] has fields 3
    // and fails here.
    if (fields > 2)
        return fail(fmt::format("invalid length {}, expected 2 elements in sequence", fields));
    return WindowSelection{*p, std::move(*t)};
}

}  // namespace

Result<CaptureTargetSelection> read_capture_target_selection(const Json& value) {
    // Only objects and arrays are read; strings, numbers, booleans and null fail with an
    // invalid_type error naming the enum.
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return fail(jr::invalid_type(value, "internally tagged enum CaptureTargetSelection"));
}

void write_capture_target_selection_json(std::string& out,
                                         const CaptureTargetSelection& selection) {
    if (const auto* window = std::get_if<WindowSelection>(&selection)) {
        // The pid is written as a plain decimal; the title is serialised as a JSON string through
        // dump_json instead of being pasted in raw.
        out += fmt::format("{{\"kind\":\"window\",\"pid\":{},\"title\":", window->pid);
        out += atrium::dump_json(Json(window->title));
        out += '}';
    } else {
        // Doubled braces are fmt's escape for literal { and }.
        out += fmt::format("{{\"kind\":\"monitor\",\"index\":{}}}",
                           std::get<MonitorSelection>(selection).index);
    }
}

void write_capture_target_json(std::string& out, const CaptureTarget& target) {
    out += "{\"selection\":";
    write_capture_target_selection_json(out, target.selection);
    out += ",\"title\":";
    out += atrium::dump_json(Json(target.title));
    out += ",\"thumbnailDataUrl\":";
    out += atrium::dump_json(Json(target.thumbnail_data_url));
    out += '}';
}

void write_capture_targets_json(std::string& out, const std::vector<CaptureTarget>& targets) {
    out += '[';
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // A comma goes before every element but the first; an empty list gives [].
        if (i) out += ',';
        write_capture_target_json(out, targets[i]);
    }
    out += ']';
}

}  // namespace app_lib::local_recording
