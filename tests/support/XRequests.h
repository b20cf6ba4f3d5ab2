// The X requests of one client, recorded through the server's RECORD extension: what a window's
// program asks of the server, counted the same on a fast and on a slow machine. Test thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace testing_support {

// One request as the client sent it (the machine's own byte order: the client is local).
struct XRequest {
    std::vector<std::uint8_t> bytes;  // its first 16 bytes at most

    [[nodiscard]] int major() const { return bytes.empty() ? -1 : bytes[0]; }
    [[nodiscard]] int minor() const { return bytes.size() < 2 ? -1 : bytes[1]; }
    // The 32-bit field at byte `offset`, 0 when the request is shorter.
    [[nodiscard]] std::uint32_t u32(std::size_t offset) const {
        std::uint32_t value = 0;
        if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    }
};

// The requests that the client which made `window` sends within `duration`; nullopt when the
// server has no RECORD extension or refuses the context.
inline std::optional<std::vector<XRequest>> record_requests_of(unsigned long window,
                                                               std::chrono::milliseconds duration) {
    Display* control = XOpenDisplay(nullptr);
    Display* data = XOpenDisplay(nullptr);
    std::vector<XRequest> requests;  // filled while `data` is open
    bool recorded = false;
    int major = 0, minor = 0;
    if (control && data && XRecordQueryVersion(control, &major, &minor)) {
        XRecordClientSpec client = window;
        XRecordRange* range = XRecordAllocRange();
        range->core_requests.first = 1;
        range->core_requests.last = 127;
        range->ext_requests.ext_major.first = 128;
        range->ext_requests.ext_major.last = 255;
        range->ext_requests.ext_minor.first = 0;
        range->ext_requests.ext_minor.last = 255;
        const XRecordContext context = XRecordCreateContext(control, 0, &client, 1, &range, 1);
        XFree(range);
        XSync(control, False);
        if (context && XRecordEnableContextAsync(
                           data, context,
                           [](XPointer into, XRecordInterceptData* d) {
                               if (d->category == XRecordFromClient && d->data) {
                                   const std::size_t size =
                                       std::min<std::size_t>(d->data_len * 4, 16);
                                   reinterpret_cast<std::vector<XRequest>*>(into)->push_back(
                                       {{d->data, d->data + size}});
                               }
                               XRecordFreeData(d);
                           },
                           reinterpret_cast<XPointer>(&requests))) {
            const auto end = std::chrono::steady_clock::now() + duration;
            while (std::chrono::steady_clock::now() < end) {
                XRecordProcessReplies(data);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            XRecordDisableContext(control, context);
            XSync(control, False);
            XRecordProcessReplies(data);
            recorded = true;
        }
        if (context) XRecordFreeContext(control, context);
    }
    if (data) XCloseDisplay(data);
    if (control) XCloseDisplay(control);
    if (!recorded) return std::nullopt;
    return requests;
}

}  // namespace testing_support
