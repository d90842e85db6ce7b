// kivo-share: shares this device's X11 display with other devices that ask for it through the
// rendezvous. It prints this device's endpoint id, registers with the rendezvous named by
// KIVO_RENDEZVOUS, and asks its user for every request (or admits the ids given with --allow).
// On its terminal, "revoke" ends the current viewer's control and "quit" stops sharing; SIGUSR1
// revokes and SIGINT or SIGTERM quit, as the commands do.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/reach_config.h"
#include "kivo/p2p/share_host.h"
#include "kivo/sync/thread.h"
#include "sharer.h"

namespace {

namespace p2p = kivo::p2p;
using kivo_share::say;

constexpr const char* kUsage =
    "usage: kivo-share [--allow ID]... [--view-only] [--display :N] [--rate FPS] [--key FILE]\n"
    "Shares the X display with devices that reach this one through KIVO_RENDEZVOUS (see the README).\n"
    "Commands on standard input: revoke, quit.\n";

constexpr auto kConsentTimeout = std::chrono::seconds(120);

struct Options {
  kivo_share::ShareOptions share;
  std::optional<std::string> key;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--view-only") {
      o.share.view_only = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (flag == "--allow") {
      auto id = p2p::EndpointId::parse(value);
      if (!id) {
        std::fprintf(stderr, "kivo-share: --allow %s: %s\n", value, std::string(p2p::describe(id.error())).c_str());
        return std::nullopt;
      }
      o.share.allowed.insert(*id);
    } else if (flag == "--display") {
      o.share.display = value;
    } else if (flag == "--rate") {
      char* end = nullptr;
      o.share.rate = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(o.share.rate >= 1 && o.share.rate <= 120)) return std::nullopt;
    } else if (flag == "--key") {
      o.key = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The terminal: answers to consent questions and commands, one line each.
class Terminal {
 public:
  explicit Terminal(bool view_only) : view_only_(view_only) {}

  // Asks the question and waits for "y" or "yes"; anything else, the end of input, the viewer
  // giving up or the time running out refuses.
  bool ask(const p2p::EndpointId& viewer, const std::function<bool()>& gone) {
    std::unique_lock lock(mutex_);
    // One question at a time.
    changed_.wait(lock, [&] { return !asking_; });
    asking_ = true;
    answer_.reset();
    say(viewer.to_string() + " asks to see this screen" +
        (view_only_ ? std::string() : " and use its pointer and keyboard") + ". Allow? [y/N]");
    const auto deadline = std::chrono::steady_clock::now() + kConsentTimeout;
    while (!answer_ && !closed_ && !gone() && std::chrono::steady_clock::now() < deadline) {
      changed_.wait_for(lock, std::chrono::milliseconds(250));
    }
    const bool yes = answer_ && (*answer_ == "y" || *answer_ == "yes" || *answer_ == "Y");
    asking_ = false;
    changed_.notify_all();
    return yes;
  }

  // Reads lines until the input ends; commands go to `command`.
  void read(const std::function<void(const std::string&)>& command) {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::unique_lock lock(mutex_);
      if (asking_ && !answer_) {
        answer_ = line;
        changed_.notify_all();
        continue;
      }
      lock.unlock();
      command(line);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  bool view_only_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asking_ = false;
  bool closed_ = false;
  std::optional<std::string> answer_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Signals are taken by one thread with sigwait: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto path =
      options->key ? std::expected<std::filesystem::path, std::string>(*options->key) : p2p::default_device_key_path();
  if (!path) {
    std::fprintf(stderr, "kivo-share: %s\n", path.error().c_str());
    return 1;
  }
  auto identity = p2p::load_or_create_device_identity(*path);
  if (!identity) {
    std::fprintf(stderr, "kivo-share: %s\n", identity.error().c_str());
    return 1;
  }
  say("this device is " + (*identity)->endpoint().to_string());

  auto config = p2p::reach_config_from_environment();
  if (!config || !*config) {
    std::fprintf(stderr, "kivo-share: %s\n",
                 !config ? config.error().c_str() : "set KIVO_RENDEZVOUS to the host:port of the MQTT broker");
    return 1;
  }

  Terminal terminal(options->share.view_only);
  kivo_share::Sharer sharer(
      options->share, *identity,
      [&](const p2p::EndpointId& viewer, const std::function<bool()>& gone) { return terminal.ask(viewer, gone); });
  auto host = p2p::ShareHost::start(**config, *identity,
                                    [&](p2p::IncomingStream incoming) { sharer.serve(std::move(incoming)); });
  if (!host) {
    std::fprintf(stderr, "kivo-share: %s\n", host.error().c_str());
    return 1;
  }
  if (auto ready = (*host)->wait_ready(std::chrono::seconds(10)); !ready) {
    say("the rendezvous at " + (*config)->rendezvous.display() + " is not reachable yet (" + ready.error() +
        "); still trying");
  } else {
    say("registered with the rendezvous at " + (*config)->rendezvous.display());
  }

  std::mutex quit_mutex;
  std::condition_variable quit_changed;
  bool quit = false;
  auto request_quit = [&] {
    std::lock_guard lock(quit_mutex);
    quit = true;
    quit_changed.notify_all();
  };
  auto command = [&](const std::string& line) {
    if (line == "revoke") {
      if (!sharer.revoke()) say("nobody is viewing");
    } else if (line == "quit") {
      request_quit();
    } else if (!line.empty()) {
      say("commands: revoke, quit");
    }
  };
  std::thread([&] { terminal.read(command); }).detach();
  std::thread([&] {
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGUSR1) {
        (void)sharer.revoke();
      } else {
        request_quit();
        return;
      }
    }
  }).detach();

  {
    std::unique_lock lock(quit_mutex);
    quit_changed.wait(lock, [&] { return quit; });
  }
  say("stopping");
  sharer.quit();
  host->reset();
  (void)kivo::sync::wait_for_detached_threads(std::chrono::seconds(3));
  std::fflush(stdout);
  // The terminal thread may still wait for a line: leave without running its destructors.
  std::_Exit(0);
}
