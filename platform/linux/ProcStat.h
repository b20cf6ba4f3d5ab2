// The state and parent of a process, read from /proc/<pid>/stat. Any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace platform::linux_x11 {

struct ProcStat {
    char state = '?';
    std::uint32_t parent = 0;
};

// None when the process is gone or its line cannot be read; errno is kept on failure.
inline std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat stat;
    long long parent = 0;
    if (!(rest >> stat.state >> parent) || parent < 0) return std::nullopt;
    stat.parent = static_cast<std::uint32_t>(parent);
    return stat;
}

}  // namespace platform::linux_x11
