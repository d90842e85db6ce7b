/*
 * Starts a private session bus with at-spi-bus-launcher on it, then a Python pyatspi reader
 * process that is driven over two pipes with newline-delimited JSON. AccessibilityBus has to be
 * started first, because AtspiReader::start takes the bus's environment, adds DISPLAY and then
 * waits for a line with "ready" true. Each request gets a fresh "seq" number. read_line buffers
 * partial reads, and replies with a different seq are skipped. Events are pulled in increments
 * into events_, and mark_ limits which of them await_event and events_text look at.
 */
#include "accessibility.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace remote::test {

using namespace std::chrono_literals;
using nlohmann::json;

AccessibilityBus::AccessibilityBus(const std::filesystem::path& dir, std::string display)
    : dir_(dir), display_(std::move(display)), session_(dir) {}

std::unique_ptr<AccessibilityBus> AccessibilityBus::start(const std::filesystem::path& dir,
                                                          const std::string& display) {
  // The runtime folder is made owner-only before the launcher puts its bus socket there.
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  std::unique_ptr<AccessibilityBus> bus(new AccessibilityBus(dir, display));
  // An empty address means the private session bus did not start, so there is nothing to launch
  // on.
  if (bus->session_.address().empty()) return nullptr;
  // The launcher keeps its bus's socket in the runtime folder and leaves the bus's address on the
  // X display too, as it does in a desktop session.
  bus->launcher_.emplace(Process::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus->session_.address()},
                                         {"DISPLAY", display},
                                         {"HOME", dir.string()},
                                         {"XDG_RUNTIME_DIR", (dir / "run").string()}},
                                        dir / "launcher.log"));
  const Environment env = bus->environment();
  // Polls every 100 ms for up to 20 s until the launcher answers GetAddress. A launcher that has
  // exited also ends the wait, so a crash is seen at the next poll rather than after 20 s.
  const bool up = eventually(
      [&] {
        return run_output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                           "org.a11y.Bus.GetAddress"},
                          5s, env)
                   .has_value() ||
               !bus->launcher_->running();
      },
      20s, 100ms);
  // Null both on time-out and when the wait ended because the launcher died.
  if (!up || !bus->launcher_->running()) return nullptr;
  return bus;
}

AccessibilityBus::~AccessibilityBus() {
  // The launcher ends the accessibility bus it started; the registry leaves with the session bus.
  if (launcher_) launcher_->stop();
}

Environment AccessibilityBus::environment() const {
  // Unsetting both variables keeps values inherited from the test's own environment from reaching
  // the child.
  return {{"DBUS_SESSION_BUS_ADDRESS", session_.address()}, {"AT_SPI_BUS_ADDRESS", std::nullopt},
          {"NO_AT_BRIDGE", std::nullopt}};
}

std::unique_ptr<AtspiReader> AtspiReader::start(const AccessibilityBus& bus, const std::string& display,
                                                const std::filesystem::path& dir, const std::string& application) {
  const char* source = std::getenv("REMOTE_SOURCE_DIR");
  // The reader script's path is built from REMOTE_SOURCE_DIR, so without it no reader can start.
  if (source == nullptr) return nullptr;
  int to_reader[2];
  int from_reader[2];
  if (::pipe2(to_reader, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(from_reader, O_CLOEXEC) != 0) {
    ::close(to_reader[0]);
    ::close(to_reader[1]);
    return nullptr;
  }
  Environment env = bus.environment();
  env["DISPLAY"] = display;
  Process process = Process::start_piped(
      {"/usr/bin/python3", std::string(source) + "/apps/remote/tests/support/atspi_reader.py", application}, env,
      to_reader[0], from_reader[1], dir / "reader.log");
  ::close(to_reader[0]);
  ::close(from_reader[1]);
  // A reader that died must not take the test with it through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<AtspiReader> reader(new AtspiReader(dir, std::move(process), to_reader[1], from_reader[0]));
  // The first line must arrive within 30 s and carry "ready" true. Otherwise null is returned and
  // the dropped pointer's destructor ends the reader.
  const auto ready = reader->read_line(30s);
  if (!ready || json::parse(*ready, nullptr, false).value("ready", false) != true) return nullptr;
  return reader;
}

AtspiReader::~AtspiReader() {
  ::close(to_reader_);  // the reader ends when its input does
  process_.stop();
  ::close(from_reader_);
}

std::optional<std::string> AtspiReader::read_line(std::chrono::milliseconds timeout) {
  // A line already in buffer_ is returned without touching the pipe. Each read can append several
  // lines, and the extra ones stay buffered for later calls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{from_reader_, POLLIN, 0};
    // A poll that times out or is interrupted loops back and recomputes the time left, which ends
    // the loop once that reaches zero.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_reader_, chunk, sizeof chunk);
    // End of file (the reader exited) or a read error gives up at once.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> AtspiReader::request(const json& request, std::chrono::milliseconds timeout) {
  // For example, the third request goes out with "seq": 3. A late reply carrying seq 2 is read and
  // dropped, and reading goes on until seq 3 arrives or time runs out.
  const std::uint64_t sequence = ++sequence_;
  json numbered = request;
  numbered["seq"] = sequence;
  const std::string line = numbered.dump() + "\n";
  // A short or failed write counts as no answer.
  if (::write(to_reader_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero, so a spent deadline can still return a line that is already buffered, but
    // never waits.
    const auto reply = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!reply) return std::nullopt;
    json parsed = json::parse(*reply, nullptr, false);
    // One malformed line ends the request rather than being skipped.
    if (parsed.is_discarded()) return std::nullopt;
    if (parsed.value("seq", std::uint64_t{0}) == sequence) return parsed;
  }
}

std::optional<json> AtspiReader::await(const std::string& id, const std::function<bool(const json&)>& check,
                                       std::chrono::milliseconds timeout) {
  std::optional<json> seen;
  const bool held = eventually(
      [&] {
        // Retried every 100 ms. A reply without ok true counts as not found yet, and only an
        // element that passes `check` is returned.
        const auto reply = request({{"op", "find"}, {"id", id}});
        if (!reply || !reply->value("ok", false)) return false;
        seen = (*reply)["element"];
        return check(*seen);
      },
      timeout, 100ms);
  return held ? seen : std::nullopt;
}

bool AtspiReader::act(const std::string& id, const std::string& action) {
  const auto reply = request({{"op", "act"}, {"id", id}, {"action", action}});
  return reply && reply->value("ok", false);
}

void AtspiReader::fetch_events() {
  // "since" is the count already held, so the appended events continue events_ in order without
  // repeats.
  const auto reply = request({{"op", "events"}, {"since", events_.size()}});
  if (!reply || !reply->contains("events")) return;
  for (const auto& event : (*reply)["events"]) events_.push_back(event);
}

void AtspiReader::mark_events() {
  fetch_events();
  // Fetches first, so events sent before this call fall before the mark.
  mark_ = events_.size();
}

std::optional<json> AtspiReader::await_event(const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout) {
  std::optional<json> found;
  eventually(
      [&] {
        fetch_events();
        // Scans from the mark on every poll, so the earliest matching event after the mark wins,
        // even one fetched earlier.
        for (std::size_t i = mark_; i < events_.size(); ++i) {
          if (match(events_[i])) {
            found = events_[i];
            return true;
          }
        }
        return false;
      },
      timeout, 100ms);
  return found;
}

std::string AtspiReader::events_text() {
  fetch_events();
  std::string out;
  for (std::size_t i = mark_; i < events_.size(); ++i) out += events_[i].dump() + "\n";
  return out;
}

}  // namespace remote::test
