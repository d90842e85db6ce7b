#include "sshd.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "process.h"

namespace remote::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Success means run_output returned output within 30 s.
bool run_ok(const std::vector<std::string>& argv) { return run_output(argv, 30s).has_value(); }

}  // namespace

Sshd::Sshd(fs::path dir) : dir_(std::move(dir)) {}

Sshd::~Sshd() { stop(); }

std::string Sshd::start(bool new_host_key) {
  // Any running server is stopped first, so calling start again replaces it.
  stop();
  // The host key survives restarts unless a new one is asked for, so a client's known-hosts entry
  // stays valid; both halves are removed first because ssh-keygen asks before overwriting.
  if (new_host_key || !fs::exists(host_key_path())) {
    fs::remove(host_key_path());
    fs::remove(fs::path(host_key_path()).concat(".pub"));
    if (!run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test-host", "-f", host_key_path().string()})) {
      return "ssh-keygen could not make a host key";
    }
  }
  // Created empty so that authorize can read it and append to it.
  if (!fs::exists(authorized_keys_path())) write_file(authorized_keys_path(), "");
  // Privilege separation needs this directory when the server runs as root.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  // The login shell starts from a home of the test's own, so that whatever the machine's user
  // keeps in its startup files (version managers that take locks, slow prompts) never decides
  // whether a test's shell comes up.
  fs::create_directories(dir_ / "home");

  // Up to five attempts. The first attempt reuses the previous port, so a restarted server listens
  // where clients already point; retries take a fresh port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (port_ == 0 || attempt > 0) port_ = free_tcp_port();
    const fs::path config = dir_ / "sshd_config";
    std::ostringstream text;
    // options_ comes first because sshd takes the first value given for a keyword, so test options
    // win over the lines below.
    text << options_ << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << host_key_path().string() << "\n"
         << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
         << "LogLevel DEBUG3\n"
         << "AuthorizedKeysFile " << authorized_keys_path().string() << "\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication yes\n"
         << "PermitRootLogin yes\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "UseDNS no\n"
         << "MaxStartups 100\n"
         << "SetEnv HOME=" << (dir_ / "home").string() << "\n";
    write_file(config, text.str());
    const fs::path log_path = dir_ / "sshd.log";
    // Truncated so the search for the listening line cannot match a previous run.
    write_file(log_path, "");

    // -D keeps sshd in the foreground, so Process tracks the server itself; -E sends its log to
    // the file.
    process_.emplace(Process::start({"/usr/sbin/sshd", "-D", "-f", config.string(), "-E", log_path.string()}, {},
                                    fs::path("/dev/null")));
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    const bool ready = eventually(
        [&] { return !process_->running() || read_file(log_path).find(listening) != std::string::npos; }, 10s);
    if (ready && process_->running()) return {};
    if (!process_->running()) {
      process_.reset();
      // Most likely the port was taken in the meantime; try another.
      if (read_file(log_path).find("Address already in use") != std::string::npos) continue;
      return "sshd exited: " + read_file(log_path);
    }
    // Still running but silent for 10 s: it is stopped and reported.
    stop();
    return "sshd did not start listening: " + read_file(log_path);
  }
  return "sshd found no free port";
}

void Sshd::stop() {
  if (process_) process_->stop(5s);
  process_.reset();
}

void Sshd::authorize(const fs::path& private_key) const {
  const std::string line = read_file(fs::path(private_key).concat(".pub"));
  // Appends by rewriting the whole file; ssh-keygen ends the .pub line with a newline, so keys
  // stay one per line.
  write_file(authorized_keys_path(), read_file(authorized_keys_path()) + line);
}

std::string Sshd::host_key_fingerprint() const {
  const auto printed = run_output({"ssh-keygen", "-lf", host_key_path().string() + ".pub"}, 30s);
  // "256 SHA256:… comment (ED25519)"
  std::istringstream fields(printed.value_or(""));
  std::string bits, fingerprint;
  // The second field is the fingerprint; it comes out empty when ssh-keygen failed.
  fields >> bits >> fingerprint;
  return fingerprint;
}

std::string Sshd::log() const { return read_file(dir_ / "sshd.log"); }

bool Sshd::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

fs::path make_key(const fs::path& dir, const std::string& name, const std::string& type, const std::string& passphrase) {
  const fs::path path = dir / name;
  // Throws instead of returning an error, since callers expect a path back.
  if (!run_ok({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", path.string()})) {
    throw std::runtime_error("ssh-keygen could not make " + name);
  }
  return path;
}

std::string current_user() {
  // Looks up the effective user, falling back to "root" when it has no passwd entry.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace remote::test
