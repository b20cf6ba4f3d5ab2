// The plugins the client registers, each under its fixed name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atrium/App.h"

namespace atrium::plugins {

// Called on the main thread of the running client when the client is started again.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// "single-instance": the first start claims the application identifier; a later start hands
// its command line and working directory to it and exits with code 0 before any window.
std::unique_ptr<Plugin> single_instance(SecondInstanceCallback on_second_instance);

// The remaining plugins with their default settings.
std::unique_ptr<Plugin> window_state();
std::unique_ptr<Plugin> global_shortcut();
std::unique_ptr<Plugin> updater();
std::unique_ptr<Plugin> process();
std::unique_ptr<Plugin> shell();
std::unique_ptr<Plugin> notification();
std::unique_ptr<Plugin> deep_link();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> opener();

}  // namespace atrium::plugins
