/*
 * Records each replace_process request as the executable followed by its arguments, and returns an
 * error instead of replacing the process. process_replacements_for_testing hands the recorded
 * requests to a test.
 */
#include <mutex>

#include "platform/Process.h"
#include "platform/fake/FakeProcess.h"

namespace platform {
namespace {

std::mutex mutex;  // guards replacements
std::vector<std::vector<std::string>> replacements;

}  // namespace

Error replace_process(const std::string& executable, const std::vector<std::string>& args) {
    std::lock_guard lock(mutex);
    std::vector<std::string> request{executable};
    request.insert(request.end(), args.begin(), args.end());
    replacements.push_back(std::move(request));
    return Error("replace_process: the fake back end keeps the process");
}

namespace fake {

std::vector<std::vector<std::string>> process_replacements_for_testing() {
    std::lock_guard lock(mutex);
    // exchange empties the list, so each request is reported only once.
    return std::exchange(replacements, {});
}

}  // namespace fake
}  // namespace platform
