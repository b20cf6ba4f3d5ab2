/*
 * Opens an absolute path or an address with the desktop's default handler through GIO. An existing
 * path is turned into a file URI; any other target must carry a URI scheme and is passed on as
 * written. The handler is launched with the user's environment restored from changed_variables(),
 * and each failure comes back as a text naming the target.
 */
#include <gio/gio.h>

#include <sys/stat.h>

#include <memory>

#include "platform/DesktopOpen.h"
#include "platform/Process.h"

namespace platform {
namespace {

// Lets unique_ptr free the strings GLib allocates with g_free.
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

Result<void> open_with_default_handler(std::string_view target) {
    std::string text(target);
    std::unique_ptr<gchar, GFree> uri;
    // Only a leading slash selects a file; "docs/a.txt" has no scheme either, so it fails at the
    // check below.
    if (text.starts_with('/')) {
        struct stat st {};
        if (::stat(text.c_str(), &st) != 0)
            return fail("open " + text + ": no such file or folder");
        GError* error = nullptr;
        uri.reset(g_filename_to_uri(text.c_str(), nullptr, &error));
        if (!uri) {
            std::string why = error ? error->message : "not a valid file name";
            g_clear_error(&error);
            return fail("open " + text + ": " + why);
        }
    } else {
        std::unique_ptr<gchar, GFree> scheme(g_uri_parse_scheme(text.c_str()));
        if (!scheme) return fail("open " + text + ": not an absolute path or address");
        uri.reset(g_strdup(text.c_str()));
    }
    // The handler runs with the user's environment, not the one the client made for itself.
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const auto& variable : changed_variables()) {
        // A variable the user had gets their value back; one they lacked is unset for the handler.
        if (variable.user_value)
            g_app_launch_context_setenv(launch, variable.name.c_str(),
                                        variable.user_value->c_str());
        else
            g_app_launch_context_unsetenv(launch, variable.name.c_str());
    }
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.get(), launch, &error);
    // The context is released on both outcomes, before the result is looked at.
    g_object_unref(launch);
    if (!launched) {
        std::string why = error ? error->message : "no application handles it";
        g_clear_error(&error);
        return fail("open " + text + ": " + why);
    }
    return {};
}

}  // namespace platform
