#pragma once
// What a screen reader and the program meet on, for tests: a private session bus with the
// desktop's accessibility bus on it (at-spi-bus-launcher, whose registry starts on demand), and
// a reader on it (pyatspi, the library Orca reads with) that walks the program's accessible
// objects, performs their actions and records the events the program sends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "private_bus.h"
#include "process.h"

namespace remote::test {

class AccessibilityBus {
 public:
  // Starts the buses in `dir` for the X display `display`; null when they do not come up.
  static std::unique_ptr<AccessibilityBus> start(const std::filesystem::path& dir, const std::string& display);
  ~AccessibilityBus();

  // What a program (or a reader) needs in its environment to be on these buses.
  Environment environment() const;
  std::string log() const { return read_file(dir_ / "launcher.log"); }

 private:
  AccessibilityBus(const std::filesystem::path& dir, std::string display);
  std::filesystem::path dir_;
  std::string display_;
  kivo::secrets::testing::PrivateBus session_;
  std::optional<Process> launcher_;
};

class AtspiReader {
 public:
  // Starts a reader that looks for the application named `application`; null when it fails.
  static std::unique_ptr<AtspiReader> start(const AccessibilityBus& bus, const std::string& display,
                                            const std::filesystem::path& dir, const std::string& application = "Remote");
  ~AtspiReader();

  // One request and its answer; nullopt when the reader did not answer in time.
  std::optional<nlohmann::json> request(const nlohmann::json& request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The element whose id attribute is `id`, once it satisfies `check`; nullopt at the time-out.
  std::optional<nlohmann::json> await(const std::string& id, const std::function<bool(const nlohmann::json&)>& check,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Performs the element's action named `action`; whether the program took it.
  bool act(const std::string& id, const std::string& action);
  // Forgets the events recorded so far: await_event looks only at later ones.
  void mark_events();
  // The first event since the mark that satisfies `match`; nullopt at the time-out.
  std::optional<nlohmann::json> await_event(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every event since the mark, for failure messages.
  std::string events_text();
  std::string log() const { return read_file(dir_ / "reader.log"); }

 private:
  AtspiReader(std::filesystem::path dir, Process process, int to_reader, int from_reader)
      : dir_(std::move(dir)), process_(std::move(process)), to_reader_(to_reader), from_reader_(from_reader) {}
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void fetch_events();

  std::filesystem::path dir_;
  Process process_;
  int to_reader_;
  int from_reader_;
  std::string buffer_;
  // Each request carries the next number and its answer carries it back, so an answer that
  // came too late for its own request is never taken for a later one's.
  std::uint64_t sequence_ = 0;
  std::vector<nlohmann::json> events_;
  std::size_t mark_ = 0;
};

}  // namespace remote::test
