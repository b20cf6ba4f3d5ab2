/*
 * Decides which addresses a page may hand to the desktop's default handler, and hands them over.
 * open_external_address first refuses any named program, then checks the address with
 * is_external_address. For a mailto address it cuts the query down to the kept fields with
 * mail_address_fields_kept, which reads each field's name through field_name the way a mail
 * program would. open_off_main_thread runs any such open as a task on the runtime's blocking pool
 * and answers the page's call from that task.
 */
#include "plugins/ExternalAddress.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "atrium/Runtime.h"
#include "platform/DesktopOpen.h"

namespace atrium::plugins {

bool is_external_address(std::string_view address) {
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }))
        return false;
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(address.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto rest = address.substr(colon + 1);
    // mailto and tel need only something after the colon: "tel:" is false, "tel:1" is true.
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    if (scheme != "http" && scheme != "https") return false;
    if (!rest.starts_with("//")) return false;
    auto host = rest.substr(2);
    host = host.substr(0, host.find_first_of("/?#"));
    return !host.empty();
}

namespace {

// A header field's name as a mail program reads it: percent-decoded, in lower case.
std::string field_name(std::string_view field) {
    // Without '=' the whole field is its name.
    auto key = field.substr(0, field.find('='));
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // An escape is decoded only when two hex digits follow inside the name, so "%62cc" reads
        // as "bcc" while a trailing "%4" stays as written.
        if (key[i] == '%' && i + 2 < key.size() &&
            std::isxdigit(static_cast<unsigned char>(key[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(key[i + 2]))) {
            // OR-ing 0x20 lowers a hex letter, so 'F' and 'f' both give 15.
            auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
            out += static_cast<char>(digit(key[i + 1]) * 16 + digit(key[i + 2]));
            i += 2;
        } else {
            out += key[i];
        }
    }
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string mail_address_fields_kept(std::string_view address) {
    const auto question = address.find('?');
    // Without a query there are no fields to drop, and the address goes out unchanged.
    if (question == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, question));
    auto query = address.substr(question + 1);
    // The fragment never reaches the output.
    query = query.substr(0, query.find('#'));
    // The first kept field takes '?' and later ones '&': "mailto:a?attach=x&subject=hi" becomes
    // "mailto:a?subject=hi".
    char separator = '?';
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto name = field_name(field);
        if (name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body") {
            out += separator;
            // A kept field is copied as written, not decoded.
            out += field;
            separator = '&';
        }
    }
    return out;
}

platform::Result<void> open_external_address(std::string_view command, const std::string& address,
                                             const std::optional<std::string>& with) {
    if (with)
        return platform::fail(std::string(command) +
                              ": opening with a named program is not allowed");
    if (!is_external_address(address))
        return platform::fail(std::string(command) +
                              ": only http, https, mailto and tel addresses can be opened");
    // field_name lowers the first six characters, so "MailTo:x?attach=y" is filtered too; the size
    // check keeps address[6] in range.
    if (address.size() >= 7 && field_name(address.substr(0, 6)) == "mailto" && address[6] == ':')
        return platform::open_with_default_handler(mail_address_fields_kept(address));
    return platform::open_with_default_handler(address);
}

void open_off_main_thread(AppHandle& app, const Invoke& call,
                          std::function<platform::Result<void>()> open) {
    (void)app.runtime().spawn_blocking([responder = call.responder, open = std::move(open)] {
        if (auto opened = open(); opened)
            responder.resolve(Json());
        else
            responder.reject(opened.error().text);
    });
}

}  // namespace atrium::plugins
