// What a connected session costs while nothing happens: the real program on Xvfb, connected
// to a real sshd (a shell at its prompt) or to a real Xvnc (a desktop that does not change),
// measured over 20 seconds of neither output nor input. The program's CPU time comes from
// /proc, so everything it runs counts: the window loop, the session worker, the endpoint.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../bench_support.h"
#include "kivo/base/uuid.h"
#include "process.h"
#include "remote_program.h"
#include "sshd.h"
#include "vnc_server.h"
#include "xvfb.h"

namespace {

using namespace remote::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kQuiet = 20s;

// Measures the program's CPU over a quiet stretch, once the shown session's surface is there.
void measure_quiet(benchmark::State& state, RemoteProgram& remote) {
  if (!remote.await("remote.session.surface", [](const json& n) { return n.contains("bounds"); }, 30s)) {
    state.SkipWithError("no session surface");
    return;
  }
  std::this_thread::sleep_for(2s);
  const pid_t pid = remote.process().pid();
  double used = 0;
  for (auto _ : state) {
    const auto before = remote::bench::process_cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kQuiet);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = remote::bench::process_cpu_seconds(pid);
    if (!before || !after) {
      state.SkipWithError("the program's CPU time could not be read: it is no longer running");
      return;
    }
    used = *after - *before;
    state.SetIterationTime(seconds);
  }
  state.counters["cpu_ms"] = used * 1000;
  state.counters["cpu_pct"] = 100 * used / std::chrono::duration<double>(kQuiet).count();
}

// Waits until the session's surface is shown, lets it settle, then measures.
void measure(benchmark::State& state, RemoteProgram& remote, const std::string& connection) {
  if (!remote.ctl({"invoke", connection, "connect", "--wait"})) {
    state.SkipWithError("connect failed");
    return;
  }
  measure_quiet(state, remote);
}

void BM_IdleSshSession(benchmark::State& state) {
  TempDir home;
  auto xvfb = Xvfb::start();
  std::filesystem::create_directories(home / "server");
  std::filesystem::create_directories(home / "client");
  Sshd sshd(home / "server");
  if (!xvfb || !sshd.start().empty()) {
    state.SkipWithError("Xvfb or sshd did not start");
    return;
  }
  const auto key = make_key(home / "client", "id_ed25519", "ed25519");
  sshd.authorize(key);
  RemoteProgram remote(*xvfb, home.path(), Environment{{"REMOTE_SSH_KEY", key.string()}});
  if (!remote.wait_for_window() || !remote.wait_until_ready()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string id = kivo::Uuid::new_v4().to_string();
  remote.dispatch({{"UpsertConnection",
                    {{"id", id}, {"name", "Lab"}, {"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", current_user()},
                     {"kind", "Ssh"}, {"auth", "PublicKey"}, {"group", ""}}}});
  // The first connection stops at the unknown host key; trusting it connects.
  remote.ctl({"invoke", "remote.connection:" + id, "connect", "--wait"});
  remote.ctl({"invoke", "remote.session:" + id, "trust-host-key", "--wait"});
  measure(state, remote, "remote.connection:" + id);
}
BENCHMARK(BM_IdleSshSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleVncSession(benchmark::State& state) {
  TempDir home;
  auto xvfb = Xvfb::start();
  auto server = VncServer::xvnc(home.path(), 1280, 800);
  if (!xvfb || !server) {
    state.SkipWithError("Xvfb or Xvnc did not start");
    return;
  }
  RemoteProgram remote(*xvfb, home.path());
  if (!remote.wait_for_window() || !remote.wait_until_ready()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string id = kivo::Uuid::new_v4().to_string();
  remote.dispatch({{"UpsertConnection",
                    {{"id", id}, {"name", "Desktop"}, {"host", "127.0.0.1"}, {"port", server->port()}, {"user", ""},
                     {"kind", "Vnc"}, {"auth", "Password"}, {"group", ""}}}});
  measure(state, remote, "remote.connection:" + id);
}
BENCHMARK(BM_IdleVncSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Saves an SSH profile for `server` and returns its id.
std::string save_ssh(RemoteProgram& remote, const Sshd& server, const std::string& name) {
  const std::string id = kivo::Uuid::new_v4().to_string();
  remote.dispatch({{"UpsertConnection",
                    {{"id", id}, {"name", name}, {"host", "127.0.0.1"}, {"port", server.port()}, {"user", current_user()},
                     {"kind", "Ssh"}, {"auth", "PublicKey"}, {"group", ""}}}});
  return id;
}

// Two sshd instances with the same client key, whose host keys this home folder trusts.
struct TwoServers {
  explicit TwoServers(const TempDir& home) : first(home / "one"), second(home / "two") {}
  bool start(const TempDir& home) {
    for (const char* sub : {"one", "two", "client"}) std::filesystem::create_directories(home / sub);
    if (!first.start().empty() || !second.start().empty()) return false;
    key = make_key(home / "client", "id_ed25519", "ed25519");
    first.authorize(key);
    second.authorize(key);
    return true;
  }
  Sshd first;
  Sshd second;
  std::filesystem::path key;
};

// Opens a session of a saved SSH profile (trusting its server's key on the way) and waits for it.
bool open_ssh(RemoteProgram& remote, const std::string& id, bool another) {
  const std::string connection = "remote.connection:" + id;
  if (another) return remote.ctl({"invoke", connection, "new-session", "--wait"}).has_value();
  if (remote.ctl({"invoke", connection, "connect", "--wait"})) return true;
  return remote.ctl({"invoke", "remote.session:" + id, "trust-host-key", "--wait"}) &&
         remote.ctl({"invoke", connection, "connect", "--wait"});
}

// Five connected sessions at once, none of them shown doing anything: three SSH shells on two
// servers, two VNC desktops.
void BM_IdleFiveSessions(benchmark::State& state) {
  TempDir home;
  auto xvfb = Xvfb::start();
  TwoServers servers(home);
  std::filesystem::create_directories(home / "vnc1");
  std::filesystem::create_directories(home / "vnc2");
  auto desk1 = VncServer::xvnc(home / "vnc1", 1280, 800);
  auto desk2 = VncServer::xvnc(home / "vnc2", 1024, 768);
  if (!xvfb || !servers.start(home) || !desk1 || !desk2) {
    state.SkipWithError("Xvfb, sshd or Xvnc did not start");
    return;
  }
  RemoteProgram remote(*xvfb, home.path(), Environment{{"REMOTE_SSH_KEY", servers.key.string()}});
  if (!remote.wait_for_window() || !remote.wait_until_ready()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string one = save_ssh(remote, servers.first, "One");
  const std::string two = save_ssh(remote, servers.second, "Two");
  std::vector<std::string> desks;
  for (const auto* desk : {&*desk1, &*desk2}) {
    desks.push_back(kivo::Uuid::new_v4().to_string());
    remote.dispatch({{"UpsertConnection",
                      {{"id", desks.back()}, {"name", "Desk"}, {"host", "127.0.0.1"}, {"port", desk->port()},
                       {"user", ""}, {"kind", "Vnc"}, {"auth", "Password"}, {"group", ""}}}});
  }
  const bool opened = open_ssh(remote, one, false) && open_ssh(remote, one, true) && open_ssh(remote, two, false) &&
                      remote.ctl({"invoke", "remote.connection:" + desks[0], "connect", "--wait"}) &&
                      remote.ctl({"invoke", "remote.connection:" + desks[1], "connect", "--wait"});
  if (!opened) {
    state.SkipWithError("a session did not connect");
    return;
  }
  // The first shell is shown; the other four run behind it.
  remote.ctl({"press", "remote.session-tab:1"});
  measure_quiet(state, remote);
}
BENCHMARK(BM_IdleFiveSessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// What each idle SSH session adds to the program's resident memory: ten more shells at their
// prompts on one server, after the first.
void BM_MemoryPerIdleSshSession(benchmark::State& state) {
  constexpr int kMore = 10;
  TempDir home;
  auto xvfb = Xvfb::start();
  TwoServers servers(home);
  if (!xvfb || !servers.start(home)) {
    state.SkipWithError("Xvfb or sshd did not start");
    return;
  }
  RemoteProgram remote(*xvfb, home.path(), Environment{{"REMOTE_SSH_KEY", servers.key.string()}});
  if (!remote.wait_for_window() || !remote.wait_until_ready()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string id = save_ssh(remote, servers.first, "One");
  if (!open_ssh(remote, id, false)) {
    state.SkipWithError("the first session did not connect");
    return;
  }
  std::this_thread::sleep_for(2s);
  const pid_t pid = remote.process().pid();
  double per_session = 0;
  for (auto _ : state) {
    const auto before = remote::bench::process_rss_bytes(pid);
    for (int i = 0; i < kMore; ++i) {
      if (!open_ssh(remote, id, true)) {
        state.SkipWithError("a session did not connect");
        return;
      }
    }
    std::this_thread::sleep_for(2s);
    const auto after = remote::bench::process_rss_bytes(pid);
    if (!before || !after) {
      state.SkipWithError("the program's memory could not be read: it is no longer running");
      return;
    }
    per_session = (*after - *before) / kMore;
  }
  state.counters["kib_per_session"] = per_session / 1024;
}
BENCHMARK(BM_MemoryPerIdleSshSession)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return remote::bench::run_in_build(argc, argv); }
