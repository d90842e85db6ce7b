// A local stream host: plays the part of a device that shares a workspace surface, for demos and
// tests on one machine. It serves the device-stream protocol on a Unix socket, one stream per
// connection: waiting (the consent delay), started, then frames at the given rate — a generated
// pattern encoded at run time, or the access units of an Annex B file, looped — until the viewer
// closes the stream or the end time is reached, when it ends the stream with the given reason.
// Key-frame requests are honoured; the input a viewer sends is written as JSON lines.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/base/overloaded.h"
#include "kivo/base/unique_fd.h"
#include "kivo/callstream/annexb.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/callstream/test_pattern.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/stream_wire.h"

namespace {

using namespace kivo::p2p;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: kivo-stream-host [--socket PATH] [--endpoint ID] [--file FILE.h264] [--size WxH] [--rate FPS]\n"
    "                        [--frames N] [--consent-delay SECONDS] [--end-after SECONDS]\n"
    "                        [--end-reason revoked|disconnected|relay|closed|TEXT] [--input-log FILE]\n"
    "The socket defaults to $KIVO_LOCAL_STREAM_HOST. Without --file a generated pattern is encoded.\n";

// The defaults apply when a flag is absent; an unset frames or end_after means no limit.
struct Options {
  std::string socket;
  EndpointId endpoint;
  std::optional<std::string> file;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  double rate = 30;
  std::optional<std::uint64_t> frames;
  double consent_delay = 0.2;
  std::optional<double> end_after;
  device_event::Ended end_reason{EndCause::ControlClosed, {}};
  std::optional<std::string> input_log;
};

// The device this host is unless told otherwise: the key of a fixed seed, printed at start.
EndpointId default_endpoint() {
  // A fixed seed, so every run without --endpoint is the same device.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4b);
  return EndpointId::from_secret_seed(seed);
}

std::optional<double> parse_seconds(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Accepts only a whole, non-negative number up to 1e6, and !(v >= 0) also rejects NaN: "2.5"
  // gives 2.5, while "2s" is refused.
  if (end == text || *end != '\0' || !(v >= 0) || v > 1e6) return std::nullopt;
  return v;
}

// Any other word becomes an Other cause that carries the text itself.
device_event::Ended parse_reason(std::string_view text) {
  if (text == "revoked") return {EndCause::TargetRevoked, {}};
  if (text == "disconnected") return {EndCause::TargetDisconnected, {}};
  if (text == "relay") return {EndCause::RelayDisconnected, {}};
  if (text == "closed") return {EndCause::ControlClosed, {}};
  return {EndCause::Other, std::string(text)};
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.endpoint = default_endpoint();
  // The environment default is read first so that --socket can override it.
  if (const char* env = std::getenv(std::string(kLocalStreamHostVariable).c_str())) o.socket = env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Every flag takes a value, so a flag in last place is a usage error.
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (flag == "--socket") {
      o.socket = value;
    } else if (flag == "--endpoint") {
      auto id = EndpointId::parse(value);
      if (!id) return std::nullopt;
      o.endpoint = *id;
    } else if (flag == "--file") {
      o.file = value;
    } else if (flag == "--size") {
      unsigned w = 0, h = 0;
      char tail = 0;
      // %c catches trailing text: "1280x720" fills two fields, while "1280x720p" fills three and
      // is refused.
      if (std::sscanf(value, "%ux%u%c", &w, &h, &tail) != 2) return std::nullopt;
      o.width = w;
      o.height = h;
    } else if (flag == "--rate") {
      auto v = parse_seconds(value);
      // The rate must lie in (0, 1000].
      if (!v || *v <= 0 || *v > 1000) return std::nullopt;
      o.rate = *v;
    } else if (flag == "--frames") {
      char* end = nullptr;
      o.frames = std::strtoull(value, &end, 10);
      // Refused when nothing was parsed or when text follows the number.
      if (end == value || *end != '\0') return std::nullopt;
    } else if (flag == "--consent-delay") {
      auto v = parse_seconds(value);
      if (!v) return std::nullopt;
      o.consent_delay = *v;
    } else if (flag == "--end-after") {
      o.end_after = parse_seconds(value);
      if (!o.end_after) return std::nullopt;
    } else if (flag == "--end-reason") {
      o.end_reason = parse_reason(value);
      // A free-text reason is tried through the wire encoder with stream 1, so text it cannot
      // encode is refused at start rather than when a stream ends.
      if (o.end_reason.cause == EndCause::Other && !wire::encode(DeviceStreamEvent{1, o.end_reason})) {
        return std::nullopt;
      }
    } else if (flag == "--input-log") {
      o.input_log = value;
    } else {
      return std::nullopt;
    }
  }
  // Having no socket path from either the flag or the environment is a usage error.
  if (o.socket.empty()) return std::nullopt;
  return o;
}

// The input log: one JSON object a line, shared by every connection.
class InputLog {
 public:
  explicit InputLog(const std::optional<std::string>& path) {
    // Opened for appending, so successive runs add to the same log.
    if (path) file_ = std::fopen(path->c_str(), "a");
  }
  // True when no log was asked for or when the file opened.
  bool ok(const std::optional<std::string>& path) const { return !path || file_ != nullptr; }
  void write(const nlohmann::json& line) {
    // file_ is set only in the constructor, so this check needs no lock.
    if (file_ == nullptr) return;
    std::lock_guard lock(mutex_);
    // One write and one flush per line, under the lock, so lines from different connections never
    // interleave.
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Each input kind becomes one flat object, tagged with the stream number and an input name.
nlohmann::json describe_input(std::uint64_t stream, const DeviceInputEvent& event) {
  using namespace device_input;
  return std::visit(kivo::Overloaded{
                        [&](const PointerMove& e) {
                          return nlohmann::json{{"stream", stream}, {"input", "pointer-move"}, {"x", e.x}, {"y", e.y}};
                        },
                        [&](const PointerButton& e) {
                          return nlohmann::json{
                              {"stream", stream}, {"input", "pointer-button"}, {"pressed", e.pressed}, {"code", e.code}};
                        },
                        [&](const Key& e) {
                          return nlohmann::json{{"stream", stream}, {"input", "key"}, {"pressed", e.pressed}, {"code", e.code}};
                        },
                        [&](const Flag& e) {
                          return nlohmann::json{{"stream", stream}, {"input", "flag"}, {"flag", e.flag}};
                        },
                    },
                    event);
}

// Where the pictures come from: a file's access units, looped, or the pattern encoded now.
class Source {
 public:
  // With a file, the bytes are split into access units once, and units_ holds spans into them, so
  // the file must outlive the Source. A file with no units gives nothing to play.
  static std::optional<Source> open(const Options& o, const std::vector<std::uint8_t>* file) {
    Source s;
    if (file != nullptr) {
      s.units_ = kivo::callstream::split_access_units(*file);
      if (s.units_.empty()) return std::nullopt;
      return s;
    }
    // Without a file, an encoder of the given size is made, with the rate rounded to the nearest
    // integer.
    auto encoder = kivo::callstream::H264Encoder::create({.width = o.width,
                                                          .height = o.height,
                                                          .frame_rate = static_cast<int>(o.rate + 0.5)});
    if (!encoder) {
      std::fprintf(stderr, "kivo-stream-host: %s\n", encoder.error().c_str());
      return std::nullopt;
    }
    s.encoder_.emplace(std::move(*encoder));
    return s;
  }

  void request_key_frame() { key_wanted_ = true; }

  std::vector<std::uint8_t> next() {
    if (encoder_) {
      // The first picture, and any picture after a request, is a key frame.
      const bool key = index_ == 0 || key_wanted_;
      key_wanted_ = false;
      auto unit = encoder_->encode(kivo::callstream::pattern_picture(encoder_->width(), encoder_->height(),
                                                                     static_cast<std::uint32_t>(index_)),
                                   key);
      ++index_;
      // A failed encode yields an empty unit, which serve counts but does not send.
      return unit ? std::move(*unit) : std::vector<std::uint8_t>{};
    }
    if (key_wanted_) {
      // Skip ahead to the next key frame of the file, wrapping round.
      for (std::size_t n = 0; n < units_.size(); ++n) {
        // Example: 5 units with key frames at 0 and 3, and index_ at 4. n=0 checks unit 4, and n=1
        // checks unit 0, a key frame, so index_ becomes 5 and unit 0 goes next. With no key frame
        // at all, index_ stays.
        if (kivo::callstream::is_key_frame(units_[(index_ + n) % units_.size()])) {
          index_ += n;
          break;
        }
      }
      key_wanted_ = false;
    }
    // index_ only grows, and the modulo loops the file.
    const auto unit = units_[index_ % units_.size()];
    ++index_;
    return {unit.begin(), unit.end()};
  }

 private:
  std::optional<kivo::callstream::H264Encoder> encoder_;
  std::vector<std::span<const std::uint8_t>> units_;
  std::uint64_t index_ = 0;
  bool key_wanted_ = false;
};

// Writes the whole encoded message and retries after partial sends and EINTR. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE. Returns false when the message cannot be encoded.
bool send_message(int fd, const wire::Message& message) {
  auto bytes = wire::encode(message);
  if (!bytes) return false;
  std::size_t at = 0;
  while (at < bytes->size()) {
    const ssize_t n = ::send(fd, bytes->data() + at, bytes->size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one connection: one stream.
void serve(kivo::UniqueFd fd, const Options& o, const std::vector<std::uint8_t>* file, InputLog& log) {
  // State shared by the lambdas below: the reader, the stream number once opened, and whether the
  // viewer sent Close.
  wire::MessageReader reader;
  std::optional<std::uint64_t> stream;
  bool closed = false;

  // Reads whatever arrived within `timeout`; false once the viewer is gone or broke the protocol.
  auto read_some = [&](int timeout_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    // A timeout or an interrupted poll counts as success with nothing read. Any other poll error,
    // an end of stream or a recv error means the viewer is gone.
    if (ready <= 0) return ready == 0 || errno == EINTR;
    std::uint8_t chunk[64 * 1024];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    reader.feed(std::span(chunk, static_cast<std::size_t>(n)));
    return true;
  };
  // Handles every complete message buffered so far. It returns true when more bytes are needed and
  // false when the connection must end.
  auto handle_requests = [&](Source* source) {
    while (true) {
      auto next = reader.next();
      if (!next) {
        std::fprintf(stderr, "kivo-stream-host: protocol error: %s\n", next.error().text.c_str());
        return false;
      }
      if (!*next) return true;
      const auto* request = std::get_if<DeviceStreamRequest>(&**next);
      if (request == nullptr) return false;
      const std::uint64_t number = stream_of(*request);
      if (const auto* open = std::get_if<device_request::Open>(request)) {
        // A second Open ends the connection.
        if (stream) return false;  // one stream a connection
        stream = number;
        // The number is recorded before the check so that the refusal carries the viewer's stream
        // number.
        if (open->endpoint != o.endpoint) {
          send_message(fd.get(), DeviceStreamEvent{number, device_event::Ended{
                                                               EndCause::Other, "This stream host serves another device"}});
          return false;
        }
        continue;
      }
      // Requests that come before the Open, or that name another stream, are ignored.
      if (!stream || number != *stream) continue;
      if (const auto* input = std::get_if<device_request::Input>(request)) {
        log.write(describe_input(number, input->event));
      } else if (std::holds_alternative<device_request::KeyFrame>(*request)) {
        log.write({{"stream", number}, {"key-frame-request", true}});
        // source is null until frames start, so a key-frame request during the wait is only
        // logged.
        if (source != nullptr) source->request_key_frame();
      } else if (std::holds_alternative<device_request::Close>(*request)) {
        log.write({{"stream", number}, {"close", true}});
        closed = true;
        return false;
      }
    }
  };

  // A viewer may close right after its last requests, while a frame is on its way to it: what
  // it sent before it went is still read and logged.
  auto drain = [&](Source* source) {
    // At most 50 turns of 100 ms, about five seconds, stopping early when the peer goes or a
    // request ends the connection.
    for (int turn = 0; turn < 50 && read_some(100) && handle_requests(source); ++turn) {
    }
  };

  const auto connected = Clock::now();
  // Until the open arrives.
  while (!stream) {
    // Gives up when the viewer goes, breaks the protocol, or sends no Open within 10 s; the time
    // is checked after each read of at most one second.
    if (!read_some(1000) || !handle_requests(nullptr)) return;
    if (Clock::now() - connected > std::chrono::seconds(10)) return;
  }
  const std::uint64_t number = *stream;
  const auto opened = Clock::now();
  // Never, without an end time.
  const Clock::time_point end_time =
      o.end_after ? opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.end_after))
                  : Clock::time_point::max();
  auto end_stream = [&] { send_message(fd.get(), DeviceStreamEvent{number, o.end_reason}); };
  auto until = [](Clock::time_point t) {
    // Milliseconds until t, or zero once t has passed, used as poll's timeout.
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count()));
  };

  if (!send_message(fd.get(), DeviceStreamEvent{number, device_event::Waiting{}})) return;
  const auto consent = opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.consent_delay));
  // The consent wait still reads requests, so a Close or a bad message ends it early; reaching the
  // end time ends the stream with the configured reason.
  while (Clock::now() < consent) {
    if (Clock::now() >= end_time) return end_stream();
    const auto wake = std::min(consent, end_time);
    if (!read_some(until(wake)) || !handle_requests(nullptr)) return;
  }
  // The source is opened only after consent, so the pattern encoder exists only for streams that
  // start.
  auto source = Source::open(o, file);
  if (!source) {
    send_message(fd.get(), DeviceStreamEvent{number, device_event::Ended{EndCause::Other, "The stream host has nothing to play"}});
    return;
  }
  // If Started cannot be sent, whatever the viewer sent before leaving is still read and logged.
  if (!send_message(fd.get(), DeviceStreamEvent{number, device_event::Started{o.width, o.height}})) {
    return drain(&*source);
  }

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  // The first frame is due at once.
  auto next_frame = Clock::now();
  std::uint64_t sent = 0;
  while (!closed) {
    const auto now = Clock::now();
    if (now >= end_time) return end_stream();
    const bool more_frames = !o.frames || sent < *o.frames;
    // Example at rate 25: the interval is 40 ms, and frames are due 0, 40 and 80 ms after start.
    // next_frame moves by the interval and not from now, so a host that falls behind sends its
    // missed frames back to back.
    if (more_frames && now >= next_frame) {
      auto unit = source->next();
      // An empty unit from a failed encode is counted in sent but not sent.
      if (!unit.empty() && !send_message(fd.get(), DeviceStreamEvent{number, device_event::Frame{std::move(unit)}})) {
        return drain(&*source);
      }
      ++sent;
      next_frame += interval;
      // A host that falls behind its rate still takes requests between frames.
      if (!read_some(0) || !handle_requests(&*source)) return;
      continue;
    }
    // Once the frame limit is reached, the loop only waits for requests, a second at a time, until
    // the end time or a Close.
    const Clock::time_point wake = std::min(more_frames ? next_frame : now + std::chrono::seconds(1), end_time);
    if (!read_some(until(wake)) || !handle_requests(&*source)) return;
  }
}

// The path the signal handler removes before it exits.
std::string g_socket_path;

void remove_socket_and_exit(int) {
  ::unlink(g_socket_path.c_str());
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::uint8_t> file;
  if (options->file) {
    std::ifstream in(*options->file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kivo-stream-host: cannot read %s\n", options->file->c_str());
      return 1;
    }
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  InputLog log(options->input_log);
  if (!log.ok(options->input_log)) {
    std::fprintf(stderr, "kivo-stream-host: cannot write %s\n", options->input_log->c_str());
    return 1;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating nul, which the memcpy below copies.
  if (options->socket.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "kivo-stream-host: socket path too long\n");
    return 1;
  }
  std::memcpy(address.sun_path, options->socket.c_str(), options->socket.size() + 1);
  struct stat existing{};
  // Only a leftover socket is removed; any other file at that path stays, and bind then fails.
  if (::lstat(options->socket.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(options->socket.c_str());
  kivo::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    std::fprintf(stderr, "kivo-stream-host: cannot listen on %s: %s\n", options->socket.c_str(), std::strerror(errno));
    return 1;
  }
  ::chmod(options->socket.c_str(), 0600);
  g_socket_path = options->socket;
  ::signal(SIGTERM, remove_socket_and_exit);
  ::signal(SIGINT, remove_socket_and_exit);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("kivo-stream-host: device %s listening on %s\n", options->endpoint.to_string().c_str(),
              options->socket.c_str());
  std::fflush(stdout);
  while (true) {
    // Each connection is served on its own detached thread, which shares main's options, file
    // bytes and log by reference.
    kivo::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "kivo-stream-host: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread([fd = std::move(connection), &options, &file, &log]() mutable {
      // The file pointer is null without --file, which makes the Source encode the pattern.
      serve(std::move(fd), *options, options->file ? &file : nullptr, log);
    }).detach();
  }
}
