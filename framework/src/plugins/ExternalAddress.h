// The addresses that the client hands to the desktop's own programs (browser, mail, phone):
// "http:" and "https:" with a host, "mailto:" and "tel:". Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "atrium/App.h"
#include "platform/Result.h"

namespace atrium::plugins {

// True for an address of those four schemes (any letter case) that holds no white space or
// control character.
[[nodiscard]] bool is_external_address(std::string_view address);

// A "mailto:" address with only its "to", "cc", "bcc", "subject" and "body" fields (names
// compared as a mail program reads them, percent-decoded and in any case): other fields, such
// as one that attaches a file, never reach the mail program.
[[nodiscard]] std::string mail_address_fields_kept(std::string_view address);

// A page's request to open `address` (with the program `with`, when it names one): opens an
// external address with the desktop's default handler, never through a shell. Refuses a named
// program and any other address with a text that begins with `command`. A mail address goes
// out with its fields kept as above.
[[nodiscard]] platform::Result<void> open_external_address(std::string_view command,
                                                           const std::string& address,
                                                           const std::optional<std::string>& with);

// Answers `call` with the outcome of `open`, which launches a program of the desktop, run on the
// blocking pool of the application's runtime: a launch never holds the main thread.
void open_off_main_thread(AppHandle& app, const Invoke& call,
                          std::function<platform::Result<void>()> open);

}  // namespace atrium::plugins
