// The shell's sidecar runner: a program shipped beside the client (the configuration's
// external binaries, such as "binaries/ffmpeg", found as "ffmpeg" beside the executable),
// started with an argument list, never through a shell.
//
// Threads: any thread may look up and spawn. The child's input and its events are each used by
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atrium/App.h"
#include "platform/ChildProcess.h"

namespace atrium {

class SidecarCommand {
  public:
    // The sidecar `name`: the last part of one of the configuration's external binaries, found
    // beside the executable. Fails when it is not declared or the program is missing.
    [[nodiscard]] static Result<SidecarCommand> sidecar(const AppHandle& app,
                                                        std::string_view name);

    // The arguments, each passed as one argument without quoting or splitting.
    SidecarCommand& args(std::vector<std::string> args);
    // Starts the program: standard input a pipe, standard output and error read as lines.
    [[nodiscard]] Result<platform::SpawnedChild> spawn() const;

    [[nodiscard]] const std::string& program() const { return program_; }

  private:
    explicit SidecarCommand(std::string program) : program_(std::move(program)) {}
    std::string program_;
    std::vector<std::string> args_;
};

}  // namespace atrium
