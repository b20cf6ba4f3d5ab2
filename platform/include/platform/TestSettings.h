// Settings that only tests give the client (a stand-in server's address, a test certificate
// authority, a private bus). They exist only in builds with the test hooks (the CMake option
// TAVRIX_TEST_HOOKS); without it every setting is absent and nothing is read.
//
// Threads: any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The test setting `name` ("TAVRIX_TEST_..."), or none.
[[nodiscard]] std::optional<std::string> test_setting(const char* name);

}  // namespace platform
