/*
 * Starts and ends child processes for tests and runs a private dbus-daemon. Child::start merges
 * the current environment with the given overrides and forks. The child asks for SIGTERM when its
 * parent dies, reads its standard input from a pipe, sends its standard output to /dev/null and
 * execs the program, while the parent writes the input and closes the pipe. Dropping a Child sends
 * SIGTERM, waits up to 5 s and then kills and reaps it. PrivateBus writes a bus config into the
 * given dir, starts dbus-daemon on it and publishes the address only once the socket exists;
 * poll_until is the shared 20 ms polling loop.
 */
#include "private_bus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kivo::secrets::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<Child> Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  const std::string& input) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    // Entries without '=' are dropped; later ones with the same name replace earlier ones.
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // The overrides win over inherited values of the same name.
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Every pointer is prepared before fork, so the child only calls exec-related functions between
  // fork and exec; the pointers stay valid because env_texts and args are not changed after this.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program, except the one copied onto standard
  // input by dup2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies on the way must not leave its bus or keyring running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl, the death signal would never come, so the child gives up.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    // Standard error is left as it is, so the child's messages still reach the test output.
    if (::dup2(pipe_fds[0], 0) < 0 || null < 0 || ::dup2(null, 1) < 0) ::_exit(127);
    ::execvpe(arg_pointers[0], arg_pointers.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  std::size_t written = 0;
  // Keeps writing after partial writes and stops at the first error.
  while (written < input.size()) {
    const ssize_t n = ::write(pipe_fds[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::end() {
  // Moved-from children and children that never started have nothing to end.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Reaped with WNOHANG every 20 ms for up to 5 s before SIGKILL and a blocking wait.
  const bool ended = poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

PrivateBus::PrivateBus(const fs::path& dir) {
  const fs::path socket = dir / "bus";
  const fs::path config = dir / "bus.conf";
  // The socket lives in dir and the policy allows every send and every name; with no service dir,
  // nothing on this bus is activatable.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << socket.string()
                        << "</listen>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  daemon_ = Child::start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()}, {});
  if (!daemon_) return;
  // address_ stays empty unless the socket appears within 10 s.
  if (poll_until([&] { return fs::exists(socket); }, 10s)) address_ = "unix:path=" + socket.string();
}

// done is called once before the first sleep, so a condition that already holds returns true at
// once even with a zero timeout.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kivo::secrets::testing
