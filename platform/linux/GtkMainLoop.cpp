#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <thread>

#include "platform/MainLoop.h"

namespace platform {
namespace {

gboolean on_signal(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

class GtkMainLoop final : public MainLoop {
  public:
    void run() override { gtk_main(); }

    void quit() override {
        post([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void post(std::function<void()> fn) override {
        // g_idle_add_full always queues (unlike g_main_context_invoke on the owning thread),
        // so work posted from the main thread keeps its order behind earlier work.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                        nullptr);
    }

    bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

    void on_termination_request(std::function<void()> fn) override {
        // GLib turns each signal into a wake-up of the loop; the handler itself only writes
        // to GLib's wake-up pipe. The callback lives as long as the process.
        termination_ = std::move(fn);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            g_unix_signal_add(signal, on_signal, &termination_);
    }

  private:
    const std::thread::id owner_ = std::this_thread::get_id();
    std::function<void()> termination_;
};

}  // namespace

Result<std::unique_ptr<MainLoop>> make_main_loop() {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("gtk_init: cannot open display ") +
                    (display ? display : "(DISPLAY is not set)"));
    }
    return std::unique_ptr<MainLoop>(std::make_unique<GtkMainLoop>());
}

}  // namespace platform
