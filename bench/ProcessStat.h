// What a process or one of its threads has used so far, read from its stat file in /proc
// ("pid (name) state ppid ..."), for the benchmarks' CPU figures.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bench_support {

struct ProcessStat {
    double cpu_s = 0;         // user + system
    double minor_faults = 0;  // pages faulted in without I/O
};

// nullopt when the file cannot be read.
inline std::optional<ProcessStat> read_process_stat(const std::filesystem::path& stat_file) {
    std::ifstream file(stat_file);
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The fields after the command's name, which may hold spaces, start at its closing ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    const std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13) return std::nullopt;
    const double tick = double(sysconf(_SC_CLK_TCK));
    // Fields 10 (minflt), 14 (utime) and 15 (stime) of proc(5), counted from field 3 here.
    return ProcessStat{(std::stod(f[11]) + std::stod(f[12])) / tick, std::stod(f[7])};
}

inline std::optional<ProcessStat> read_process_stat(pid_t pid) {
    return read_process_stat("/proc/" + std::to_string(pid) + "/stat");
}

// CPU time (user + system) in seconds; 0 when the file cannot be read.
inline double cpu_seconds(const std::filesystem::path& stat_file) {
    return read_process_stat(stat_file).value_or(ProcessStat{}).cpu_s;
}
inline double cpu_seconds(pid_t pid) {
    return read_process_stat(pid).value_or(ProcessStat{}).cpu_s;
}

}  // namespace bench_support
