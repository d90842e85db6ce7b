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

// Waits until the session's surface is shown, lets it settle, then measures.
void measure(benchmark::State& state, RemoteProgram& remote, const std::string& connection) {
  if (!remote.ctl({"invoke", connection, "connect", "--wait"})) {
    state.SkipWithError("connect failed");
    return;
  }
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

}  // namespace

int main(int argc, char** argv) { return remote::bench::run_in_build(argc, argv); }
