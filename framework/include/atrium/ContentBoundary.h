// The boundary between the application's own pages and other web content: which origins are
// the application's, where a page's new window goes, and which development servers may stand in
// for the embedded pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/Runtime.h"
#include "atrium/Url.h"
#include "platform/Result.h"

namespace atrium {

inline constexpr std::string_view kBoundaryLogTarget = "atrium::boundary";

// The origins whose documents are the application's: the application origin, and the
// development origin in development mode.
[[nodiscard]] std::vector<std::string> app_origins(bool dev_mode,
                                                   const std::optional<Url>& dev_url);

// Hands an address that a page tried to open in a new window to the desktop's browser when it
// is an http or https address; fails for anything else. Any thread; waits for the launch.
[[nodiscard]] Result<void> open_in_browser(std::string_view url);

// What becomes of an address that a page tried to open in a new window: opened with
// open_in_browser on the blocking pool of `runtime` when `may_open` (the first such address
// after a gesture of the user), refused and logged otherwise. Never waits for a launch.
void hand_to_browser(Runtime& runtime, const std::string& url, bool may_open);

// Development mode loads the pages from a server on this machine only: an http or https URL
// whose host is "localhost", a 127.x.y.z address or [::1]. Fails with the text shown at start.
[[nodiscard]] Result<void> check_dev_url(const Url& url);

}  // namespace atrium
