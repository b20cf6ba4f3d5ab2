// Facts about the running process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace platform {

// The command line this process was started with, program name first.
std::vector<std::string> command_line();
// The current working directory, empty when it cannot be read.
std::string current_dir();
// The directory that holds the running executable, empty when it cannot be read.
std::string executable_dir();
// The running executable's absolute path, empty when it cannot be read.
std::string executable_path();

// Gives this process a cache folder of its own: XDG_CACHE_HOME becomes the user's cache folder
// + "/tavrix" (made with mode 0700; a link or another user's folder there is refused), so that
// what reads it here and in the processes that inherit it (the web processes and their sandbox)
// stays inside. The user's own value is kept for the programs the client starts. Call once,
// first thing in the process, while it has a single thread and before anything has read the
// variable. On failure the environment is unchanged.
[[nodiscard]] Result<void> use_private_cache_folder();

// Has the web engine paint pages on the CPU when the machine has no GPU of its own (no DRM
// render node in `device_folder`): painting through the software GL renderer that stands in for
// one costs the web process several times the memory and is no faster. GTK then puts windows'
// frames together on the CPU as well, so that the X server copies each finished frame rather
// than allocating and composing pixmaps for it. Sets the engine's and GTK's variables for this
// process and the web processes that inherit them; a value the user set stands, and the
// programs the client starts get the user's environment. Call first thing, like
// use_private_cache_folder, while the process has a single thread and before GTK starts.
void paint_pages_on_cpu_without_gpu(const std::string& device_folder = "/dev/dri");

// A variable that this process changed in its own environment, with the user's value (none
// when the user left it unset).
struct ChangedVariable {
    std::string name;
    std::optional<std::string> user_value;
};
// What use_private_cache_folder and paint_pages_on_cpu_without_gpu changed; empty before them
// or when they changed nothing. Any thread.
[[nodiscard]] const std::vector<ChangedVariable>& changed_variables();
// The user's own value of the environment variable `name`, none when unset. Any thread.
[[nodiscard]] std::optional<std::string> user_variable(const char* name);
// This process's environment ("NAME=value") with the user's own values back: the environment
// of every program the client starts. Any thread.
[[nodiscard]] std::vector<std::string> user_environment();

// Hands the heap memory that no allocation uses any more back to the system: after a large
// block of many small allocations is freed, the allocator would otherwise keep it for this
// process. Takes a few milliseconds for every hundred MiB of heap: call it off the main thread.
// Any thread.
void give_back_free_memory();

// Whether the machine's cores are all busy: over the last minute, at least one runnable task per
// core on average. Any thread.
[[nodiscard]] bool all_cores_busy();

// Replaces this process with `executable`, run with `args` (its name first) and the user's
// environment (user_environment()); every open file except the standard streams is closed on the
// way, and every child process is ended and waited for (asked to end, killed when it has not
// within 2 s), so that none is left to the new image. Returns only when the system refused, with
// its reason. Any thread; the other threads end with the image. Blocks up to 3 s.
[[nodiscard]] Error replace_process(const std::string& executable,
                                    const std::vector<std::string>& args);

}  // namespace platform
