// Every core kept busy for a test or benchmark that must hold under load: one busy-loop process
// per core, each in a process group of its own and ended by its pid when the load goes. A loop
// whose starter has ended stops by itself within a fraction of a second, so none outlives a test
// that crashed. Test thread only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"

namespace testing_support {

class BusyLoad {
  public:
    BusyLoad() {
        const std::string loop = "while kill -0 " + std::to_string(getpid()) +
                                 " 2>/dev/null; do i=0; while [ $i -lt 20000 ]; do i=$((i+1)); "
                                 "done; done";
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            loops_.push_back(
                std::make_unique<Subprocess>(std::vector<std::string>{"/bin/sh", "-c", loop}));
    }

    [[nodiscard]] std::size_t processes() const { return loops_.size(); }

  private:
    std::vector<std::unique_ptr<Subprocess>> loops_;  // each killed on destruction
};

}  // namespace testing_support
