// Sizes the desktop prescribes for what the client draws. Any thread.
#pragma once

namespace platform {

// The edge length, in pixels, of the system's normal application icon; 0 or less when the
// system gives none.
[[nodiscard]] int system_icon_size();

}  // namespace platform
