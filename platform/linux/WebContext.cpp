// The default web context's set-up and the sandbox trial (WebContext.h).
#include "WebContext.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "ContentBoundaryPolicy.h"
#include "PageLinkProtocol.h"
#include "platform/Process.h"

namespace platform::linux_x11 {
namespace {

namespace pl = page_link;

// The web-process extension's folder, beside the executable.
constexpr const char* kExtensionDir = "webext";

// Whether the web processes can run in bubblewrap here: both helpers exist and a trial run of
// bwrap with the namespaces the web process sandbox asks for succeeds. The trial starts with the
// first host and runs while the engine sets itself up; its answer is awaited only before the
// first web view. Main thread.
class SandboxTrial {
  public:
    void start() {
        if (started_) return;
        started_ = true;
        gchar* bwrap = g_find_program_in_path("bwrap");
        gchar* proxy = g_find_program_in_path("xdg-dbus-proxy");
        if (bwrap && proxy) {
            const gchar* argv[] = {bwrap,
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--unshare-pid",
                                   "--unshare-ipc",
                                   "--unshare-uts",
                                   "--die-with-parent",
                                   "true",
                                   nullptr};
            if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                               GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                           G_SPAWN_STDERR_TO_DEV_NULL),
                               nullptr, nullptr, &pid_, nullptr))
                pid_ = 0;
        }
        g_free(proxy);
        g_free(bwrap);
    }

    // Waits for the trial's end (a few milliseconds of bwrap), once.
    bool passed() {
        start();
        if (pid_ == 0) return false;
        int status = -1;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        g_spawn_close_pid(pid_);
        pid_ = 0;
        return g_spawn_check_wait_status(status, nullptr);
    }

  private:
    bool started_ = false;
    GPid pid_ = 0;
};

SandboxTrial& sandbox_trial() {
    static auto* trial = new SandboxTrial();
    return *trial;
}

}  // namespace

void start_sandbox_trial() {
    sandbox_trial().start();
}

// Sets up the default context once per process, before its first web process: the web
// processes run sandboxed where the system allows it (reading our extension's folder), load
// our extension with the application origins, and no download that a page starts survives.
void prepare_web_context(WebKitWebContext* context) {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    const std::string extension_dir = executable_dir() + "/" + kExtensionDir;
    if (sandbox_trial().passed()) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        webkit_web_context_add_path_to_sandbox(context, extension_dir.c_str(), TRUE);
    } else {
        g_message(
            "the web processes run without a sandbox: bubblewrap is missing or cannot run here");
    }
    g_signal_connect(
        context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
            const std::string dir = executable_dir() + "/" + kExtensionDir;
            webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
            GVariantBuilder origins;
            g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
            for (const auto& origin : boundary_now()->app_origins)
                g_variant_builder_add(&origins, "s", origin.c_str());
            webkit_web_context_set_web_extensions_initialization_user_data(
                ctx, g_variant_new(pl::kInitSignature, pl::kProtocolVersion, &origins));
        }),
        nullptr);
    // The client starts no download of its own: each one is a page's.
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
}

}  // namespace platform::linux_x11
