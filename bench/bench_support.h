#pragma once
// CPU time a process has used so far (user and system), read from /proc, for benchmarks that
// measure programs they start.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace remote::bench {

inline double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold spaces: the fields are counted after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // Fields 3–13 come before utime (14) and stime (15).
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace remote::bench
