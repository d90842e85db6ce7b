#include "rfb/worker.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kivo/base/overloaded.h"
#include "rfb/handshake.h"
#include "rfb/update.h"

namespace remote::rfb::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The polling interval: how long the server may stay silent before the worker checks
// whether an incremental update request is due.
constexpr auto kPollInterval = 100ms;
// While the server is silent, an incremental request goes out at the first poll at least
// this long after the previous request.
constexpr auto kRequestInterval = 500ms;

constexpr std::uint8_t kFramebufferUpdate = 0;
constexpr std::uint8_t kSetColourMapEntries = 1;
constexpr std::uint8_t kBell = 2;
constexpr std::uint8_t kServerCutText = 3;

class Worker {
 public:
  Worker(VncConnectRequest request, WorkerLinks links) : request_(std::move(request)), links_(std::move(links)) {}

  void run() {
    auto outcome = run_session();
    // The connection closes before the status says the session is over.
    connection_.reset();
    if (!outcome) finish(outcome.error());
    // Anything still queued goes now.
    links_.input = kivo::sync::Receiver<VncInputEvent>();
  }

 private:
  using Outcome = std::expected<void, RfbError>;

  Outcome run_session() {
    auto wake = links_.input.wake_fd();
    if (!wake) return std::unexpected(RfbError{RfbErrorKind::Other, "runtime: " + wake.error().message()});
    wake_fd_ = *wake;

    // Blocking waits on the network also end when the handle is dropped, so a silent
    // server never keeps the thread and its socket.
    auto opened = open_session(request_.host, request_.port,
                               request_.password ? std::optional(request_.password->view()) : std::nullopt,
                               request_.ask_for_password, [this] { return links_.input.senders_gone(); });
    // Only the handshake needed it.
    request_.password.reset();
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection_.emplace(std::move(*opened));
    RfbStream& stream = connection_->stream;

    if (auto ok = stream.write_all(set_pixel_format_message(kClientPixelFormat)); !ok) return ok;
    if (auto ok = stream.write_all(set_encodings_message()); !ok) return ok;
    framebuffer_ = RfbFramebuffer::create(connection_->server.width, connection_->server.height);
    if (auto ok = request_update(false); !ok) return ok;

    links_.status->store(session::Connected{});
    publish();
    return pump();
  }

  Outcome pump() {
    RfbStream& stream = connection_->stream;
    auto window_end = Clock::now() + kPollInterval;
    while (true) {
      // Input first, all of it, before the socket is read.
      while (true) {
        auto event = links_.input.try_recv();
        if (!event) {
          if (event.error() == kivo::sync::RecvError::Closed) return {};
          break;
        }
        if (auto ok = take_input(*event); !ok) return ok;
      }

      if (!stream.has_buffered()) {
        const auto now = Clock::now();
        if (now >= window_end) {
          // The server stayed silent for a whole interval.
          if (shown_ && now - last_request_ >= kRequestInterval) {
            if (auto ok = request_update(true); !ok) return ok;
          }
          window_end = Clock::now() + kPollInterval;
          continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end - now);
        pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(RfbError::from_errno(errno));
        // Input (or the handle's end) wakes us at once and goes before a message that came
        // with it: a tab hidden just as an update arrives asks for no next one. The interval
        // keeps running.
        if (ready <= 0 || fds[0].revents == 0 || fds[1].revents != 0) continue;
      }

      // A message has begun: it is read whole before input gets its turn again.
      auto type = stream.read_u8();
      if (!type) return std::unexpected(type.error());
      if (auto ok = handle_message(*type); !ok) return ok;
      window_end = Clock::now() + kPollInterval;
    }
  }

  Outcome handle_message(std::uint8_t type) {
    RfbStream& stream = connection_->stream;
    switch (type) {
      case kFramebufferUpdate: {
        auto applied = apply_framebuffer_update(stream, framebuffer_, kClientPixelFormat);
        if (!applied) return std::unexpected(std::move(applied.error()));
        publish();
        // A hidden desktop asks for nothing more until it is shown again.
        return shown_ ? request_update(true) : Outcome{};
      }
      case kSetColourMapEntries: {
        std::uint8_t header[5];
        if (auto ok = stream.read_exact(header); !ok) return ok;
        const std::uint32_t colours = static_cast<std::uint32_t>(header[3] << 8 | header[4]);
        return stream.skip(std::uint64_t{colours} * 6);
      }
      case kBell:
        return {};
      case kServerCutText: {
        std::uint8_t header[7];
        if (auto ok = stream.read_exact(header); !ok) return ok;
        const std::uint32_t length = (std::uint32_t{header[3]} << 24) | (std::uint32_t{header[4]} << 16) |
                                     (std::uint32_t{header[5]} << 8) | header[6];
        // The clipboard text is not used: it is read through a small buffer and dropped.
        return stream.skip(length);
      }
      default:
        return std::unexpected(RfbError::invalid_data(fmt::format("unknown server message {}", type)));
    }
  }

  Outcome write_event(const VncWireEvent& event) {
    const InputMessage message = encode_input(event);
    return connection_->stream.write_all(std::span(message.bytes).first(message.size));
  }

  Outcome take_input(const VncInputEvent& input) {
    return std::visit(kivo::Overloaded{
                          [&](const VncKey& key) { return write_event(key); },
                          [&](const VncPointer& pointer) { return write_event(pointer); },
                          [&](const KeyStrokes& strokes) {
                            for (const auto& event : strokes.sent()) {
                              if (auto ok = write_event(event); !ok) return ok;
                            }
                            return Outcome{};
                          },
                          [&](const VncShown& view) {
                            const bool again = view.shown && !shown_;
                            shown_ = view.shown;
                            // What changed while it was hidden is not known: the whole picture.
                            return again ? request_update(false) : Outcome{};
                          },
                      },
                      input);
  }

  Outcome request_update(bool incremental) {
    const auto message = update_request_message(incremental, framebuffer_.width(), framebuffer_.height());
    if (auto ok = connection_->stream.write_all(message); !ok) return ok;
    last_request_ = Clock::now();
    return {};
  }

  void publish() {
    links_.frames->publish(VncSnapshot{framebuffer_, connection_->stream.bytes_read(), Clock::now()});
    wake();
  }

  void wake() {
    if (links_.wake) links_.wake();
  }

  void finish(const RfbError& error) {
    if (error.kind == RfbErrorKind::Abandoned) return;
    const session::SessionStatus current = links_.status->load();
    if (std::holds_alternative<session::Failed>(current)) return;
    if (error.kind == RfbErrorKind::PasswordNeeded) links_.password_problem->store(VncPasswordProblem::Needed);
    if (error.kind == RfbErrorKind::PasswordRefused) links_.password_problem->store(VncPasswordProblem::Refused);
    if (error.kind == RfbErrorKind::EndOfStream && std::holds_alternative<session::Connected>(current)) {
      links_.status->store(session::Ended{});
    } else if (error.kind == RfbErrorKind::ConnectionRefused) {
      links_.status->store(session::Failed{"Connection refused", session::FailureKind::Unreachable});
    } else if (error.kind == RfbErrorKind::TimedOut) {
      links_.status->store(session::Failed{"Connection timed out", session::FailureKind::Unreachable});
    } else if (error.kind == RfbErrorKind::PasswordNeeded || error.kind == RfbErrorKind::PasswordRefused) {
      links_.status->store(session::Failed{error.text, session::FailureKind::Authentication});
    } else {
      links_.status->store(session::Failed{error.text});
    }
    wake();
  }

  VncConnectRequest request_;
  WorkerLinks links_;
  int wake_fd_ = -1;
  std::optional<RfbConnection> connection_;
  RfbFramebuffer framebuffer_;
  Clock::time_point last_request_ = Clock::now();
  bool shown_ = true;
};

}  // namespace

void run_worker(VncConnectRequest request, WorkerLinks links) {
  Worker worker(std::move(request), std::move(links));
  worker.run();
}

}  // namespace remote::rfb::detail
