/*
 * Implements the SSH tests' shell-command runner, a throwaway password account that only root
 * creates and removes, a status-to-text formatter and a polling wait. Every account step goes
 * through run_command, so a step succeeds only when its command exits 0 within a minute.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace remote::ssh::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandResult run_command(const std::string& command) {
  const auto output = remote::test::run_output({"sh", "-c", command}, 60s);
  // A command that times out, cannot start or exits non-zero gives empty output and ok false.
  return {output.value_or(""), output.has_value()};
}

namespace {
int accounts_made = 0;
}  // namespace

PasswordUser::PasswordUser()
    : name_("rmtssh" + std::to_string(::getpid()) + "x" + std::to_string(accounts_made++)) {
  if (::geteuid() != 0) return;
  if (!run_command("useradd -m -s /bin/sh " + name_ + " 2>&1").ok) return;
  // created_ becomes true only when both useradd and chpasswd exit 0.
  created_ = run_command("echo '" + name_ + ":" + password() + "' | chpasswd 2>&1").ok;
}

PasswordUser::~PasswordUser() {
  // -f: a login the test just ended may still be winding down.
  if (::geteuid() == 0) run_command("userdel -f -r " + name_ + " 2>&1");
}

bool PasswordUser::expire_password() const { return run_command("chage -d 0 " + name_ + " 2>&1").ok; }

std::string status_text(const session::SessionStatus& status) {
  struct Text {
    std::string operator()(const session::Connecting&) const { return "Connecting"; }
    std::string operator()(const session::Connected&) const { return "Connected"; }
    std::string operator()(const session::Ended&) const { return "Ended"; }
    std::string operator()(const session::Unavailable& u) const { return "Unavailable: " + u.text; }
    std::string operator()(const session::Failed& f) const { return "Failed: " + f.text; }
  };
  return std::visit(Text{}, status);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Checks `done` every 5 ms.
  return eventually(done, timeout, 5ms);
}

}  // namespace remote::ssh::testing
