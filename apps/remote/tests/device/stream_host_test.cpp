// The device session behind the framework's device-stream service, against the local stream
// host program: the whole road from an open request to decoded pictures, input and each end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/device_session.h"
#include "device_test_support.h"
#include "viewer.h"
#include "kivo/callstream/annexb.h"
#include "kivo/callstream/test_pattern.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/local_stream_host.h"
#include "kivo/testing/scoped_env.h"
#include "process.h"

namespace remote::device {
namespace {

namespace p2p = kivo::p2p;
using remote::device::testing::Viewer;
using remote::test::Process;
using remote::test::TempDir;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// The host's default device.
p2p::EndpointId host_device() {
  // The identity comes from a constant seed, so every call names the same device; the "another
  // device" case builds its identity from a different seed and expects the host to refuse it.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4b);
  return p2p::EndpointId::from_secret_seed(seed);
}

// Runs the stream host as a child process whose socket and input log sit in the test's directory.
// The constructor waits up to 10 s for the socket file to appear before returning, and the
// destructor stops the process. Extra flags go after the fixed ones.
class StreamHost {
 public:
  explicit StreamHost(const TempDir& dir, std::vector<std::string> flags = {}) : socket_(dir / "host.sock") {
    std::vector<std::string> argv = {remote::test::built_program("tools/kivo-stream-host/kivo-stream-host").string(),
                                     "--socket", socket_.string(), "--input-log", (dir / "input.jsonl").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The host's output goes to host.log, which is printed if the socket never shows up.
    process_.emplace(Process::start(argv, {}, dir / "host.log"));
    EXPECT_TRUE(remote::test::eventually([&] { return std::filesystem::exists(socket_); }, 10s))
        << remote::test::read_file(dir / "host.log");
  }
  ~StreamHost() { process_->stop(); }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
  std::optional<Process> process_;
};

// Rereads the whole log on each call, giving one parsed object per line in file order; the tests
// poll it until enough lines exist.
std::vector<nlohmann::json> input_log(const TempDir& dir) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(remote::test::read_file(dir / "input.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(StreamHost, PatternStreamIsDecodedAndInputReachesTheHost) {
  TempDir dir;
  StreamHost host(dir, {"--size", "320x240", "--rate", "30", "--consent-delay", "0.3"});
  // Points the service at this host's socket only for the test's span; `from_environment` reads
  // the variable when the service is built.
  kivo::testing::ScopedEnv env(std::string(p2p::kLocalStreamHostVariable), host.socket().string());
  Viewer viewer;
  auto service = p2p::DeviceStreamService::from_environment(viewer, viewer.waker());
  ASSERT_TRUE(viewer.open(host_device().to_string()));

  // The first event's kind index must be 0, and status stays "connecting" until the host answers,
  // after the 0.3 s consent delay given above.
  ASSERT_TRUE(viewer.run_until(*service, [&] { return !viewer.kinds.empty(); }, 10s));
  EXPECT_EQ(viewer.kinds.front(), 0u) << "waiting comes first";
  EXPECT_EQ(viewer.status_text(), "connecting");
  ASSERT_TRUE(viewer.run_until(*service, [&] { return viewer.session->connected(); }, 10s)) << viewer.status_text();
  // The surface size is the one passed to the host with `--size`.
  EXPECT_EQ(viewer.session->surface_size(), (SurfaceSize{320, 240}));

  // Several pictures in a row, each the pattern picture its blocks name.
  std::vector<std::uint32_t> indices;
  ASSERT_TRUE(viewer.run_until(
      *service,
      [&] {
        // Each turn takes at most one decoded picture. A picture is counted only if the pattern
        // index can be read from it and it lies within 6.0 of that pattern picture.
        if (auto picture = viewer.session->take_decoded_frame()) {
          const auto index = kivo::callstream::pattern_index(*picture);
          EXPECT_TRUE(index.has_value());
          if (index) {
            EXPECT_LT(kivo::callstream::pattern_difference(*picture, *index), 6.0) << "picture " << *index;
            indices.push_back(*index);
          }
        }
        return indices.size() >= 3;
      },
      20s));
  // Sorted indices show that pictures arrive in pattern order.
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));

  // The pattern has a key frame only at its start, and where one is asked for.
  EXPECT_EQ(viewer.key_frames, 1);
  // The request goes into the viewer's queue, which the service takes on its next turn; the host
  // answers with a key frame that the viewer's event handler counts.
  viewer.requests.push(p2p::device_request::KeyFrame{viewer.session->stream_number()});
  ASSERT_TRUE(viewer.run_until(*service, [&] { return viewer.key_frames == 2; }, 10s));

  // The picture rectangle is twice the 320x240 surface, so the point (320, 240) in it reaches the
  // host as (160, 120), as the expected log shows.
  const kivo::ui::Rect picture{0, 0, 640, 480};
  EXPECT_TRUE(viewer.session->send_pointer_move({320, 240}, picture));
  EXPECT_TRUE(viewer.session->send_pointer_button(kivo::ui::PointerButton::Primary, true, {320, 240}, picture));
  kivo::ui::KeyEvent key;
  key.code = "KeyA";
  EXPECT_TRUE(viewer.session->send_key(key, false));
  // Disconnecting writes the close line, the sixth line awaited below.
  viewer.session->disconnect();
  std::vector<nlohmann::json> lines;
  ASSERT_TRUE(viewer.run_until(
      *service,
      [&] {
        lines = input_log(dir);
        return lines.size() >= 6;
      },
      10s));
  const std::uint64_t stream = viewer.session->stream_number();
  // The host logs one line per message in arrival order: the key-frame request, the move, a flag
  // line, the button, the key and the close, each tagged with the session's stream number.
  const std::vector<nlohmann::json> expected = {
      {{"stream", stream}, {"key-frame-request", true}},
      {{"stream", stream}, {"input", "pointer-move"}, {"x", 160.0}, {"y", 120.0}},
      {{"stream", stream}, {"input", "flag"}, {"flag", 1}},
      {{"stream", stream}, {"input", "pointer-button"}, {"pressed", true}, {"code", 272}},
      {{"stream", stream}, {"input", "key"}, {"pressed", true}, {"code", 30}},
      {{"stream", stream}, {"close", true}},
  };
  EXPECT_EQ(lines, expected);
}

TEST(StreamHost, AnnexBFilePlaysInALoop) {
  TempDir dir;
  // Ten 160x120 pattern pictures are written back to back as an Annex B file; the block closes the
  // file before the host reads it.
  const auto units = testing::pattern_stream(160, 120, 10);
  {
    std::ofstream out(dir / "pattern.h264", std::ios::binary);
    for (const auto& unit : units) out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  }
  StreamHost host(dir, {"--file", (dir / "pattern.h264").string(), "--size", "160x120", "--rate", "60",
                        "--consent-delay", "0"});
  kivo::testing::ScopedEnv env(std::string(p2p::kLocalStreamHostVariable), host.socket().string());
  Viewer viewer;
  auto service = p2p::DeviceStreamService::from_environment(viewer, viewer.waker());
  ASSERT_TRUE(viewer.open(host_device().to_string()));
  // Pictures of the file's end, then of its start again.
  bool seen_end = false;
  // Seeing an index of 7 or above and then one of 2 or below proves the host wrapped from the
  // file's end back to its start.
  ASSERT_TRUE(viewer.run_until(
      *service,
      [&] {
        auto picture = viewer.session->take_decoded_frame();
        if (!picture) return false;
        const auto index = kivo::callstream::pattern_index(*picture);
        if (!index) return false;
        EXPECT_LT(kivo::callstream::pattern_difference(*picture, *index), 6.0);
        if (*index >= 7u) seen_end = true;
        return seen_end && *index <= 2u;
      },
      20s));
}

// Each case passes its flag to the host, which ends the stream 0.4 s after it starts; the last
// case's free text must reach the status unchanged.
TEST(StreamHost, EveryEndReasonReachesTheStatus) {
  const struct {
    std::string flag;
    std::string text;
  } cases[] = {
      {"revoked", "Target revoked workspace control"},
      {"disconnected", "Target disconnected"},
      {"relay", "Encrypted relay disconnected"},
      {"closed", "Workspace control closed"},
      {"The owner locked the screen", "The owner locked the screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    TempDir dir;
    StreamHost host(dir, {"--size", "64x64", "--consent-delay", "0", "--end-after", "0.4", "--end-reason", c.flag});
    Viewer viewer;
    // Builds the service from a backend factory instead of the environment, so no variable needs
    // to be set for these cases.
    p2p::DeviceStreamService service(viewer, viewer.waker(), [&](p2p::EventPort port) {
      return p2p::local_stream_host_backend(host.socket(), std::move(port));
    });
    ASSERT_TRUE(viewer.open(host_device().to_string()));
    ASSERT_TRUE(viewer.run_until(
        service, [&] { return std::holds_alternative<session::Failed>(viewer.session->status()); }, 10s));
    EXPECT_EQ(viewer.status_text(), c.text);
    // The last event delivered must have kind index 3.
    EXPECT_EQ(viewer.kinds.back(), 3u);
  }
}

// Each case must fail through the session's status after `open` has succeeded, with an exact
// reason text.
TEST(StreamHost, StreamsThatCannotBeOpenedEndAtOnceWithAReason) {
  TempDir dir;
  const std::string other_device = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x11);
    return p2p::EndpointId::from_secret_seed(seed).to_string();
  }();
  const struct {
    const char* name;
    std::optional<std::string> socket;
    std::string host;
    bool start_host;
    std::string text;
  } cases[] = {
      {"no host configured", std::nullopt, host_device().to_string(), false,
       std::string(p2p::kNoStreamHostConfigured)},
      {"no host listening", (dir / "absent.sock").string(), host_device().to_string(), false,
       "cannot reach the local stream host at " + (dir / "absent.sock").string() + ": No such file or directory"},
      {"another device", (dir / "host.sock").string(), other_device, true, "This stream host serves another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StreamHost> host;
    // Only the "another device" case starts a host, whose socket is host.sock in the same
    // directory; the other two cases get no host at that path.
    if (c.start_host) host.emplace(dir);
    // The first case passes no socket value and expects the "no host configured" text.
    kivo::testing::ScopedEnv env(std::string(p2p::kLocalStreamHostVariable), c.socket);
    Viewer viewer;
    auto service = p2p::DeviceStreamService::from_environment(viewer, viewer.waker());
    ASSERT_TRUE(viewer.open(c.host));
    ASSERT_TRUE(viewer.run_until(
        *service, [&] { return std::holds_alternative<session::Failed>(viewer.session->status()); }, 10s));
    EXPECT_EQ(viewer.status_text(), c.text);
  }
}

}  // namespace
}  // namespace remote::device
