// The event loop of the main thread. The Linux back end runs the GTK main loop; the headless
// loop serves unit tests and tools that have no display.
#pragma once

#include <functional>
#include <memory>

#include "platform/Result.h"

namespace platform {

class MainLoop {
  public:
    virtual ~MainLoop() = default;

    // Runs queued work until quit() is called. Main thread only; blocks.
    virtual void run() = 0;
    // Asks run() to return once the queued work has run. Any thread.
    virtual void quit() = 0;
    // Queues fn to run on the loop thread in order of posting. Any thread; never blocks.
    virtual void post(std::function<void()> fn) = 0;
    // True on the thread that owns the loop (the one that created it).
    [[nodiscard]] virtual bool is_loop_thread() const = 0;
    // Calls fn on the loop thread whenever the process is asked to end: SIGTERM, SIGINT or
    // SIGHUP (the end of the desktop session). Nothing runs inside the signal handler itself.
    // Main thread, once. The headless loop ignores it.
    virtual void on_termination_request(std::function<void()> fn) { (void)fn; }
};

// A loop without a display: a queue drained by run() on the creating thread.
std::unique_ptr<MainLoop> make_headless_main_loop();

// The back end's own loop (GTK on Linux, headless in the fake back end). Fails when the
// back end cannot reach its display.
[[nodiscard]] Result<std::unique_ptr<MainLoop>> make_main_loop();

}  // namespace platform
