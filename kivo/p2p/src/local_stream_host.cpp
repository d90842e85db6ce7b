#include "kivo/p2p/local_stream_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "kivo/base/log.h"
#include "kivo/base/unique_fd.h"
#include "kivo/p2p/stream_wire.h"
#include "kivo/sync/thread.h"

namespace kivo::p2p {
namespace {

constexpr std::string_view kLocalHostLog = "kivo::p2p";
// Input and key-frame requests one stream may have waiting for its connection.
constexpr std::size_t kOutgoingCapacity = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

// One stream: one connection to the host, driven by its own thread until the stream ends, the
// application closes it or the service goes away.
class StreamConnection {
 public:
  StreamConnection(std::filesystem::path socket, device_request::Open open,
                   kivo::sync::Receiver<DeviceStreamRequest> outgoing, EventPort events)
      : socket_(std::move(socket)), open_(open), outgoing_(std::move(outgoing)), events_(std::move(events)) {}

  void run() {
    if (auto connected = connect_host(); !connected) {
      (void)events_.post({open_.stream, device_event::Ended::other(connected.error())});
      return;
    }
    queue({open_});
    auto wake = outgoing_.wake_fd();
    if (!wake) {
      (void)events_.post({open_.stream, device_event::Ended::other("device stream: " + wake.error().message())});
      return;
    }
    bool closing = false;
    while (true) {
      pollfd fds[2] = {{fd_.get(), static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0},
                       {closing ? -1 : *wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)events_.post({open_.stream, device_event::Ended::other("device stream: poll failed: " + errno_text(errno))});
        return;
      }
      if (!closing && (fds[1].revents & POLLIN) != 0) closing = take_outgoing();
      if ((fds[0].revents & POLLOUT) != 0 || (closing && !pending_.empty())) {
        if (!write_pending()) {
          if (!closing) (void)events_.post({open_.stream, device_event::Ended{EndCause::TargetDisconnected, {}}});
          return;
        }
      }
      if (closing) {
        // The application is done with the stream: once the close is out, nothing it could
        // still receive matters.
        if (pending_.empty()) return;
        continue;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!read_events()) return;
      }
    }
  }

 private:
  std::expected<void, std::string> connect_host() {
    const std::string path = socket_.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      return std::unexpected("the local stream host's socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.valid()) return std::unexpected("cannot create a socket: " + errno_text(errno));
    // A Unix socket connects at once or not at all; EAGAIN means the host's backlog is full.
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::unexpected("cannot reach the local stream host at " + path + ": " + errno_text(errno));
    }
    return {};
  }

  void queue(const DeviceStreamRequest& request) {
    if (auto done = wire::append(pending_, request); !done) {
      log_warn(kLocalHostLog, "request not sent: " + done.error().text);
    }
  }

  // Moves what the application queued into the send buffer; true once the application closed
  // the stream (a close request, or the backend dropping its end).
  bool take_outgoing() {
    while (true) {
      auto request = outgoing_.try_recv();
      if (!request) {
        if (request.error() == kivo::sync::RecvError::Empty) return false;
        queue(device_request::Close{open_.stream});
        return true;
      }
      queue(*request);
      if (std::holds_alternative<device_request::Close>(*request)) return true;
    }
  }

  bool write_pending() {
    while (!pending_.empty()) {
      const ssize_t n = ::send(fd_.get(), pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      pending_.erase(pending_.begin(), pending_.begin() + n);
    }
    return true;
  }

  // Reads what the host sent and passes its events on; false when the stream is over.
  bool read_events() {
    std::uint8_t chunk[kReadChunk];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
      (void)events_.post({open_.stream, device_event::Ended{EndCause::TargetDisconnected, {}}});
      return false;
    }
    if (n == 0) {
      (void)events_.post({open_.stream, device_event::Ended{EndCause::TargetDisconnected, {}}});
      return false;
    }
    reader_.feed(std::span(chunk, static_cast<std::size_t>(n)));
    while (true) {
      auto message = reader_.next();
      if (!message) return protocol_error(message.error().text);
      if (!*message) return true;
      auto* event = std::get_if<DeviceStreamEvent>(&**message);
      if (event == nullptr) return protocol_error("the host sent a viewer's request");
      if (event->stream != open_.stream) return protocol_error("the host sent an event of another stream");
      const bool ended = std::holds_alternative<device_event::Ended>(event->kind);
      if (!events_.post(std::move(*event))) return false;
      if (ended) return false;
    }
  }

  bool protocol_error(const std::string& text) {
    (void)events_.post({open_.stream, device_event::Ended::other("device stream protocol error: " + text)});
    return false;
  }

  std::filesystem::path socket_;
  device_request::Open open_;
  kivo::sync::Receiver<DeviceStreamRequest> outgoing_;
  EventPort events_;
  UniqueFd fd_;
  std::vector<std::uint8_t> pending_;
  wire::MessageReader reader_;
};

class LocalStreamHostBackend final : public DeviceStreamBackend {
 public:
  LocalStreamHostBackend(std::filesystem::path socket, EventPort events)
      : socket_(std::move(socket)), events_(std::move(events)) {}

  void handle(const DeviceStreamRequest& request, std::vector<DeviceStreamEvent>& now) override {
    const std::uint64_t stream = stream_of(request);
    if (const auto* open = std::get_if<device_request::Open>(&request)) {
      open_stream(*open, now);
      return;
    }
    const auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    if (std::holds_alternative<device_request::Close>(request)) {
      // Dropping the sender tells the connection's thread to send the close and finish.
      streams_.erase(it);
      return;
    }
    if (auto sent = it->second.try_send(request); !sent) {
      if (sent.error() == kivo::sync::SendError::Closed) {
        streams_.erase(it);  // the stream ended; its end event is on its way
      } else {
        log_warn(kLocalHostLog, "device stream " + std::to_string(stream) + " is not keeping up; a request was dropped");
      }
    }
  }

 private:
  void open_stream(const device_request::Open& open, std::vector<DeviceStreamEvent>& now) {
    auto [sender, receiver] = kivo::sync::channel<DeviceStreamRequest>(kOutgoingCapacity);
    auto connection = std::make_unique<StreamConnection>(socket_, open, std::move(receiver), events_.clone());
    auto started = kivo::sync::spawn_detached("kivo-stream", [connection = std::move(connection)] { connection->run(); });
    if (!started) {
      now.push_back({open.stream, device_event::Ended::other("could not start the device stream: " + started.error())});
      return;
    }
    // Opening a number again replaces the old stream, which closes.
    streams_.insert_or_assign(open.stream, std::move(sender));
  }

  std::filesystem::path socket_;
  EventPort events_;
  std::map<std::uint64_t, kivo::sync::Sender<DeviceStreamRequest>> streams_;
};

}  // namespace

std::unique_ptr<DeviceStreamBackend> local_stream_host_backend(std::filesystem::path socket, EventPort events) {
  return std::make_unique<LocalStreamHostBackend>(std::move(socket), std::move(events));
}

}  // namespace kivo::p2p
