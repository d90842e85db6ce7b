/*
 * Starts the built remote program under an Xvfb display with an environment of its own, then
 * drives it from outside: queries run kivoctl against the program's socket in its runtime folder,
 * and input goes through xdotool on the same display. The constructors build env_ once, and
 * restart reuses it, so a restarted program sees the same folders and variables. wait_for_window
 * and wait_until_ready poll through eventually and give up early once the process has exited,
 * while await keeps polling the tree until its check holds or time runs out. find_element,
 * find_resource and has_line are free searches over kivoctl replies and logs.
 */
#include "remote_program.h"

#include <sys/stat.h>

#include <algorithm>


namespace remote::test {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
// Used where each check starts a kivoctl process; eventually's 20 ms default would spawn them back
// to back.
constexpr auto kProgramPoll = 100ms;
}  // namespace

RemoteProgram::RemoteProgram(const Xvfb& xvfb, std::filesystem::path home, Environment extra)
    : xvfb_(&xvfb), home_(std::move(home)) {
  // The runtime folder is made private (0700), as the XDG base directory rules expect of
  // XDG_RUNTIME_DIR.
  std::filesystem::create_directories(home_ / "run");
  ::chmod((home_ / "run").c_str(), 0700);
  // The nullopt entries unset the caller's own sync, review, SSH and session-bus variables so they
  // cannot reach the child; REMOTE_LIVE_SESSIONS is set rather than unset.
  env_ = {{"DISPLAY", xvfb.display()},
          {"XDG_DATA_HOME", (home_ / "data").string()},
          {"XDG_STATE_HOME", (home_ / "state").string()},
          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
          {"KIVO_SYNC_DIR", std::nullopt},
          {"KIVO_REVIEW_STATE", std::nullopt},
          {"KIVO_REMOTE_SAMPLE", std::nullopt},
          {"KIVO_REDUCED_MOTION", "1"},
          {"REMOTE_SSH_KNOWN_HOSTS", std::nullopt},
          {"REMOTE_SSH_KEY", std::nullopt},
          {"REMOTE_SSH_KEY_PASSPHRASE", std::nullopt},
          {"REMOTE_SSH_PASSWORD", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"AT_SPI_BUS_ADDRESS", std::nullopt},
          {"REMOTE_LIVE_SESSIONS", ""}};
  // Applied after the defaults, so `extra` can override any of them, including unsetting one with
  // nullopt.
  for (auto& [name, value] : extra) env_[name] = std::move(value);
  // The first start goes through restart, so both starts share one path.
  restart();
}

namespace {

// Merges two environments: every entry of `then` replaces the entry of the same name in `first`.
Environment with(Environment first, const Environment& then) {
  for (const auto& [name, value] : then) first[name] = value;
  return first;
}

}  // namespace

// The bus's variables override the defaults above, and `extra` in turn overrides the bus's.
RemoteProgram::RemoteProgram(const Xvfb& xvfb, std::filesystem::path home, const AccessibilityBus& bus,
                             Environment extra)
    : RemoteProgram(xvfb, std::move(home), with(bus.environment(), extra)) {}

void RemoteProgram::restart() {
  // The old child is killed and reaped before the new one starts, so two programs never share the
  // socket and folders.
  process_.reset();
  process_.emplace(Process::start({built_program("apps/remote/remote").string()}, env_, home_ / "remote.log"));
}

std::optional<unsigned long> RemoteProgram::wait_for_window(std::chrono::milliseconds timeout) {
  std::optional<unsigned long> window;
  // `window` keeps the last lookup; when the program exits or the time runs out first, it is still
  // nullopt.
  eventually([&] { return (window = xvfb_->find_window("Remote")).has_value() || !process_->running(); }, timeout);
  return window;
}

bool RemoteProgram::wait_until_ready(std::chrono::milliseconds timeout) {
  // Each check starts kivoctl, so the polling is slower than for in-process checks.
  return eventually([&] { return ctl({"tree"}).has_value() || !process_->running(); }, timeout, kProgramPoll) &&
         process_->running();
}

// The socket lies under the runtime folder given in XDG_RUNTIME_DIR; each call is bounded at 15 s.
std::optional<std::string> RemoteProgram::ctl(std::vector<std::string> args) const {
  std::vector<std::string> argv = {built_program("tools/kivoctl/kivoctl").string(), "--json", "--socket",
                                   (home_ / "run/kivo/io.kivo.remote.sock").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv, 15s);
}

bool RemoteProgram::dispatch(const json& action) const {
  return ctl({"dispatch", "remote.action", action.dump()}).has_value();
}

json RemoteProgram::tree() const {
  const auto reply = ctl({"tree"});
  if (!reply) return json::object();
  // Parsing with exceptions off turns bad text into a discarded value, which is not an object, so
  // the reply falls back to an empty object.
  const json parsed = json::parse(*reply, nullptr, false);
  return parsed.is_object() && parsed.contains("tree") ? parsed["tree"] : json::object();
}

std::optional<json> RemoteProgram::await(const std::string& id, const std::function<bool(const json&)>& check,
                                         std::chrono::milliseconds timeout) const {
  std::optional<json> seen;
  const bool held = eventually(
      [&] {
        // A fresh tree is fetched on every poll; `n` points into the local `t`, so the element is
        // copied into `seen` before `t` goes away.
        const json t = tree();
        const json* n = find_element(t, id);
        if (n == nullptr) return false;
        seen = *n;
        return check(*n);
      },
      timeout, kProgramPoll);
  if (!held) return std::nullopt;
  return seen;
}

bool RemoteProgram::xdo(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  // xdotool takes its display from the environment only.
  return run_output(args, 10s, {{"DISPLAY", xvfb_->display()}}).has_value();
}

bool RemoteProgram::point_at(const json& element) const {
  if (!element.contains("bounds")) return false;
  const auto& b = element["bounds"];
  // The centre is truncated to whole pixels: for x 10 and w 101, 10 + 50.5 = 60.5 gives 60.
  const int x = static_cast<int>(b["x"].get<double>() + b["w"].get<double>() / 2);
  const int y = static_cast<int>(b["y"].get<double>() + b["h"].get<double>() / 2);
  return xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

std::string RemoteProgram::log() const { return read_file(home_ / "remote.log"); }

// Depth-first and pre-order: a node is checked before its children, and the first match wins.
const json* find_element(const json& node, const std::string& id) {
  if (!node.is_object()) return nullptr;
  if (node.value("id", "") == id) return &node;
  if (!node.contains("children")) return nullptr;
  // By reference: the pointer returned must point into `node`, not into a copy.
  for (const auto& child : node["children"]) {
    if (const json* hit = find_element(child, id)) return hit;
  }
  return nullptr;
}

// Searches an array of resources, checking each entry before descending into its "children", so
// earlier siblings' subtrees are searched before later siblings.
const json* find_resource(const json& resources, const std::string& id) {
  for (const json& r : resources) {
    if (r.value("id", "") == id) return &r;
    const auto children = r.find("children");
    if (children == r.end()) continue;
    if (const json* found = find_resource(*children, id)) return found;
  }
  return nullptr;
}

// Splits on '\n'. Because the loop runs while start <= size, text ending in '\n' has a last empty
// line: "a\nb\n" gives "a", "b" and "". When no '\n' remains, npos is clamped to the size, and
// start becomes size + 1, which ends the loop.
bool has_line(std::string_view text, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace remote::test
