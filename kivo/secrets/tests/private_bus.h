#pragma once
// A private D-Bus session bus for one test program, and programs started on it. The bus has
// no service files, so nothing is started on demand: only what a test starts is there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivo/testing/temp_dir.h"

namespace kivo::secrets::testing {

// A child process, ended (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
 public:
  // Starts `argv` with `env` added to the current environment; `input` is written to its
  // standard input, which is then closed.
  static std::optional<Child> start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                    const std::string& input = "");
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void end();
  pid_t pid_ = -1;
};

class PrivateBus {
 public:
  // Starts dbus-daemon in `dir`; address() is empty when that failed.
  explicit PrivateBus(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace kivo::secrets::testing
