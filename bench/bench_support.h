#pragma once
// What the benchmarks that start programs of the build share: where to find those programs,
// and the CPU time and memory a process uses.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace remote::bench {

// CPU time a process has used so far (user and system), read from /proc; nothing when it
// cannot be read (the process is gone), so that a figure is never made of a missing reading.
inline std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold spaces: the fields are counted after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // Fields 3–13 come before utime (14) and stime (15).
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's resident memory in bytes (VmRSS), read from /proc; nothing when it cannot be read.
inline std::optional<double> process_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    double kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// Runs the benchmarks of a program at bench/<area>/<program> in a build; the programs it starts
// are found in that build unless REMOTE_BINARY_DIR names another.
inline int run_in_build(int argc, char** argv) {
  if (std::getenv("REMOTE_BINARY_DIR") == nullptr) {
    const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    ::setenv("REMOTE_BINARY_DIR", build.c_str(), 0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace remote::bench
