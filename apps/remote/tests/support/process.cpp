/*
 * Holds the process helpers the tests share: file reading and writing, starting children with
 * posix_spawnp under an edited copy of the current environment, and a Process handle that owns one
 * child pid. It also runs commands to completion while capturing their standard output, dumps
 * stacks through gdb, and checks loopback ports. Once running() reaps the child, Process keeps its
 * exit status in status_, and later calls read that value instead of waiting again. A moved-from
 * Process holds pid -1 and touches no child.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace remote::test {
namespace {

// The current environment with `changes` applied (nullopt unsets), as "NAME=value" strings.
std::vector<std::string> merged_environment(const Environment& changes) {
  // The map keeps one value per name and sorts by name, and an entry without '=' is dropped.
  // Example: PATH=/bin with changes {PATH: "/usr/bin", HOME: nullopt} gives PATH=/usr/bin and no
  // HOME.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers alias the strings' buffers, so `strings` must outlive the result and not be
// resized. The trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  {
    // The inner scope closes the stream, writing the text out, before chmod runs.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

Process spawn(const std::vector<std::string>& argv, const Environment& env, posix_spawn_file_actions_t& actions) {
  pid_t pid = -1;
  // Both string vectors live until posix_spawnp returns, which keeps the pointer arrays valid.
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The actions are destroyed here on every path, so callers only initialise them.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return Process::adopt(pid);
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const Environment& env,
                       const std::optional<std::filesystem::path>& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (log) {
    // Standard output goes to the log in append mode and standard error is duplicated onto it.
    // Without a log, the child inherits this process's streams.
    posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  return spawn(argv, env, actions);
}

Process Process::start_piped(const std::vector<std::string>& argv, const Environment& env, int input, int output,
                             const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets copies on 0 and 1, and the caller still owns and closes its own descriptors.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  return spawn(argv, env, actions);
}

// Clearing the other object's pid keeps its destructor from killing the child that is now owned
// here.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child this object already held is killed and reaped before it takes over another.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { kill_and_reap(); }

void Process::kill_and_reap() {
  // A child whose status running() already read has been reaped, so it is neither signalled nor
  // waited for again.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool Process::running() {
  // A moved-from object has no child: waitpid(-1) would reap somebody else's.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // r < 0: the child is gone without a status we can read (reaped elsewhere).
  status_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // Still nullopt if the child is running at the time-out.
  eventually([this] { return !running(); }, timeout);
  return status_;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  // SIGTERM first, then SIGKILL if the grace period passes, with up to 2 s more for the status.
  if (!wait(grace)) {
    kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(2000));
  }
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<std::string> run_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                      const Environment& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is captured; standard error stays this process's own.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets reads reach end of file once the child's copies close.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  // Non-blocking, so each poll drains what is there and returns instead of waiting on a silent
  // child.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  int status = 0;
  bool exited = false;
  eventually(
      [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        // Done only once the child has exited and a read returned 0 (end of file). A read of -1
        // means the pipe is still open, so polling continues.
        return exited && n == 0;
      },
      timeout);
  close(pipe_fds[0]);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Output is dropped on a non-zero exit or death by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string thread_stacks(pid_t pid) {
  // At most 25 frames per thread, with gdb given 60 s.
  const auto stacks = run_output({"gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt 25"},
                                 std::chrono::seconds(60));
  if (!stacks) return "(gdb could not read the process's stacks)";
  std::string out;
  std::size_t start = 0;
  while (start < stacks->size()) {
    const auto end = stacks->find('\n', start);
    const auto line = stacks->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Keeps only "Thread" headers and "#n" frame lines, dropping gdb's other output.
    if (line.starts_with("#") || line.starts_with("Thread")) out += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The result is 0 if bind
  // or getsockname fails.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::filesystem::path built_program(const std::string& relative) {
  const char* dir = std::getenv("REMOTE_BINARY_DIR");
  // Without REMOTE_BINARY_DIR the path is relative to the current directory.
  return std::filesystem::path(dir != nullptr ? dir : ".") / relative;
}

}  // namespace remote::test
