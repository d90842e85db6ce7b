// rfb-probe HOST PORT [--updates N] [--seconds S] [--input LIST]
//
// Runs a VNC session through the real worker path — the "remote-vnc" thread, its input
// channel and snapshot slot, taken the way the session screen takes them (copied into a
// picture, then let go) — with REMOTE_VNC_PASSWORD, until the server closes, N updates
// were applied or S seconds passed, and prints exactly one line:
//
//   status=<Connecting|Connected|Ended|Failed> error=<text> updates=N ups=X mbps=Y fb_fnv=H
//
// updates: the generation of the last snapshot; ups and mbps (10^6 bytes per second of
// server data) from the end of the first update to the end of the last one; fb_fnv: FNV-1a
// 64 of the final framebuffer's R, G, B bytes, row by row.
//
// --input k:0x61,p:4:10:20 sends, once connected and in order, a key press and release of
// each keysym (k:KEYSYM) and a pointer event (p:MASK:X:Y). Exits 0 whatever the session's
// outcome; 2 on a usage error.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kivo/sync/thread.h"
#include "rfb/handshake.h"
#include "rfb/vnc_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using remote::rfb::VncInputEvent;

int usage() {
  std::fprintf(stderr, "usage: rfb-probe HOST PORT [--updates N] [--seconds S] [--input LIST]\n");
  return 2;
}

std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long max) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  if (errno != 0 || end != copy.c_str() + copy.size() || copy[0] == '-' || value > max) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<std::vector<VncInputEvent>> parse_input(std::string_view list) {
  std::vector<VncInputEvent> events;
  for (const auto item : split(list, ',')) {
    const auto fields = split(item, ':');
    if (fields.size() == 2 && fields[0] == "k") {
      const auto keysym = parse_number(fields[1], 0xFFFFFFFF);
      if (!keysym) return std::nullopt;
      const auto k = static_cast<std::uint32_t>(*keysym);
      events.push_back(remote::rfb::VncKey{true, k});
      events.push_back(remote::rfb::VncKey{false, k});
    } else if (fields.size() == 4 && fields[0] == "p") {
      const auto mask = parse_number(fields[1], 0xFF);
      const auto x = parse_number(fields[2], 0xFFFF);
      const auto y = parse_number(fields[3], 0xFFFF);
      if (!mask || !x || !y) return std::nullopt;
      events.push_back(remote::rfb::VncPointer{static_cast<std::uint8_t>(*mask), static_cast<std::uint16_t>(*x),
                                               static_cast<std::uint16_t>(*y)});
    } else {
      return std::nullopt;
    }
  }
  return events;
}

// FNV-1a 64 over R, G, B of every pixel, row by row.
std::uint64_t rgb_fnv(const std::vector<std::uint8_t>& rgba) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) {
      hash ^= rgba[i + k];
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

struct Mark {
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
  Clock::time_point at;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string host = argv[1];
  const auto port = parse_number(argv[2], 65535);
  if (!port || *port == 0) return usage();
  std::optional<std::uint64_t> max_updates;
  std::optional<double> max_seconds;
  std::vector<VncInputEvent> input;
  for (int i = 3; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[i + 1];
    if (option == "--updates") {
      const auto n = parse_number(value, UINT64_MAX);
      if (!n) return usage();
      max_updates = *n;
    } else if (option == "--seconds") {
      char* end = nullptr;
      const double s = std::strtod(argv[i + 1], &end);
      if (end == argv[i + 1] || *end != '\0' || !(s >= 0)) return usage();
      max_seconds = s;
    } else if (option == "--input") {
      auto parsed = parse_input(value);
      if (!parsed) return usage();
      input = std::move(*parsed);
    } else {
      return usage();
    }
  }

  std::mutex mutex;
  std::condition_variable woken;
  bool pending = false;
  auto session = remote::rfb::start_vnc_session(
      {host, static_cast<std::uint16_t>(*port), remote::rfb::vnc_password_from_environment()}, [&] {
        {
          std::lock_guard lock(mutex);
          pending = true;
        }
        woken.notify_one();
      });
  if (!session) {
    std::printf("status=Failed error=%s updates=0 ups=0.0 mbps=0.00 fb_fnv=%016llx\n", session.error().c_str(),
                static_cast<unsigned long long>(rgb_fnv({})));
    return 0;
  }

  const auto start = Clock::now();
  const auto deadline = max_seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*max_seconds))
                                    : Clock::time_point::max();
  std::vector<std::uint8_t> picture;
  std::optional<Mark> first, last;
  std::size_t sent = 0;
  remote::session::SessionStatus status = remote::session::Connecting{};

  auto take = [&] {
    auto snapshot = session->take_snapshot();
    if (!snapshot) return;
    // As the session screen does: copy into the picture, let go of the snapshot.
    const auto pixels = snapshot->framebuffer.pixels();
    picture.assign(pixels.begin(), pixels.end());
    const Mark mark{snapshot->framebuffer.generation(), snapshot->bytes_received, snapshot->applied_at};
    if (!first && mark.generation >= 1) first = mark;
    last = mark;
  };

  while (true) {
    {
      std::unique_lock lock(mutex);
      woken.wait_for(lock, 20ms, [&] { return pending; });
      pending = false;
    }
    status = session->status();
    take();
    const bool connected = std::holds_alternative<remote::session::Connected>(status);
    while (connected && sent < input.size()) {
      if (auto queued = session->send_input(input[sent]); !queued) break;  // full: try again next turn
      ++sent;
    }
    if (std::holds_alternative<remote::session::Ended>(status) ||
        std::holds_alternative<remote::session::Failed>(status)) {
      break;
    }
    if (max_updates && last && last->generation >= *max_updates) break;
    if (Clock::now() >= deadline) break;
  }
  take();
  status = session->status();

  double ups = 0, mbps = 0;
  if (first && last && last->generation > first->generation) {
    const double seconds = std::chrono::duration<double>(last->at - first->at).count();
    if (seconds > 0) {
      ups = static_cast<double>(last->generation - first->generation) / seconds;
      mbps = static_cast<double>(last->bytes - first->bytes) / 1e6 / seconds;
    }
  }
  std::string name = "Connecting", error;
  if (std::holds_alternative<remote::session::Connected>(status)) name = "Connected";
  if (std::holds_alternative<remote::session::Ended>(status)) name = "Ended";
  if (const auto* failed = std::get_if<remote::session::Failed>(&status)) {
    name = "Failed";
    error = failed->text;
  }
  std::printf("status=%s error=%s updates=%llu ups=%.1f mbps=%.2f fb_fnv=%016llx\n", name.c_str(), error.c_str(),
              static_cast<unsigned long long>(last ? last->generation : 0), ups, mbps,
              static_cast<unsigned long long>(rgb_fnv(picture)));
  std::fflush(stdout);
  { const remote::rfb::VncSession ending = std::move(*session); }
  // The worker closes the connection on its own; give it the moment it needs.
  kivo::sync::wait_for_detached_threads(2000ms);
  return 0;
}
