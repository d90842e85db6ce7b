#include "kivo/p2p/stream_wire.h"

#include <bit>
#include <cmath>

#include "kivo/base/overloaded.h"
#include "kivo/base/text.h"

namespace kivo::p2p::wire {
namespace {

enum Type : std::uint8_t {
  kOpen = 1,
  kWaiting = 2,
  kStarted = 3,
  kFrame = 4,
  kInput = 5,
  kKeyFrame = 6,
  kEnded = 7,
  kClose = 8,
};

constexpr std::size_t kStreamBytes = 8;

std::unexpected<WireError> error(std::string text) { return std::unexpected(WireError{std::move(text)}); }

// The largest body a message of this type may announce, or 0 for an unknown type.
std::size_t max_body(std::uint8_t type) {
  switch (type) {
    case kOpen: return kStreamBytes + EndpointId::kKeyBytes;
    case kWaiting:
    case kKeyFrame:
    case kClose: return kStreamBytes;
    case kStarted: return kStreamBytes + 8;
    case kFrame: return kStreamBytes + kMaxAccessUnitBytes;
    case kInput: return kStreamBytes + 1 + 16;
    case kEnded: return kStreamBytes + 1 + kMaxReasonBytes;
    default: return 0;
  }
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  std::vector<std::uint8_t>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t left() const { return in_.size() - at_; }
  std::uint8_t u8() { return in_[at_++]; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[at_++];
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[at_++];
    return v;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  std::span<const std::uint8_t> rest() {
    auto r = in_.subspan(at_);
    at_ = in_.size();
    return r;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

std::expected<void, WireError> check_reason(EndCause cause, const std::string& text) {
  if (cause != EndCause::Other) {
    if (!text.empty()) return error("only an ended message of cause other carries a reason");
    return {};
  }
  if (text.empty()) return error("ended message of cause other has no reason");
  if (text.size() > kMaxReasonBytes) return error("ended reason exceeds the 1024-byte limit");
  if (!kivo::text::is_valid_utf8(text)) return error("ended reason is not UTF-8");
  return {};
}

std::expected<void, WireError> check_input(const DeviceInputEvent& event) {
  if (const auto* move = std::get_if<device_input::PointerMove>(&event)) {
    if (!std::isfinite(move->x) || !std::isfinite(move->y)) return error("pointer position is not finite");
  }
  return {};
}

// Header, body; the body length is patched in once the body is written.
template <class Body>
void frame(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t stream, Body body) {
  Writer w(out);
  w.u8(type);
  const std::size_t length_at = out.size();
  w.u32(0);
  const std::size_t body_at = out.size();
  w.u64(stream);
  body(w);
  const auto length = static_cast<std::uint32_t>(out.size() - body_at);
  for (int i = 0; i < 4; ++i) out[length_at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

void append_input(Writer& w, const DeviceInputEvent& event) {
  std::visit(Overloaded{
                 [&](const device_input::PointerMove& e) {
                   w.u8(0);
                   w.f64(e.x);
                   w.f64(e.y);
                 },
                 [&](const device_input::PointerButton& e) {
                   w.u8(1);
                   w.u8(e.pressed ? 1 : 0);
                   w.u32(e.code);
                 },
                 [&](const device_input::Key& e) {
                   w.u8(2);
                   w.u8(e.pressed ? 1 : 0);
                   w.u32(e.code);
                 },
                 [&](const device_input::Flag& e) {
                   w.u8(3);
                   w.u8(e.flag);
                 },
             },
             event);
}

std::expected<void, WireError> append_request(std::vector<std::uint8_t>& out, const DeviceStreamRequest& request) {
  return std::visit(
      Overloaded{
          [&](const device_request::Open& r) -> std::expected<void, WireError> {
            frame(out, kOpen, r.stream, [&](Writer& w) { w.bytes(r.endpoint.bytes); });
            return {};
          },
          [&](const device_request::Input& r) -> std::expected<void, WireError> {
            if (auto ok = check_input(r.event); !ok) return ok;
            frame(out, kInput, r.stream, [&](Writer& w) { append_input(w, r.event); });
            return {};
          },
          [&](const device_request::KeyFrame& r) -> std::expected<void, WireError> {
            frame(out, kKeyFrame, r.stream, [](Writer&) {});
            return {};
          },
          [&](const device_request::Close& r) -> std::expected<void, WireError> {
            frame(out, kClose, r.stream, [](Writer&) {});
            return {};
          },
      },
      request);
}

std::expected<void, WireError> append_event(std::vector<std::uint8_t>& out, const DeviceStreamEvent& event) {
  return std::visit(
      Overloaded{
          [&](const device_event::Waiting&) -> std::expected<void, WireError> {
            frame(out, kWaiting, event.stream, [](Writer&) {});
            return {};
          },
          [&](const device_event::Started& e) -> std::expected<void, WireError> {
            frame(out, kStarted, event.stream, [&](Writer& w) {
              w.u32(e.width);
              w.u32(e.height);
            });
            return {};
          },
          [&](const device_event::Frame& e) -> std::expected<void, WireError> {
            if (e.bytes.empty()) return error("frame message carries no access unit");
            if (e.bytes.size() > kMaxAccessUnitBytes) return error("access unit exceeds the 8 MiB limit");
            frame(out, kFrame, event.stream, [&](Writer& w) { w.bytes(e.bytes); });
            return {};
          },
          [&](const device_event::Ended& e) -> std::expected<void, WireError> {
            if (auto ok = check_reason(e.cause, e.text); !ok) return ok;
            frame(out, kEnded, event.stream, [&](Writer& w) {
              w.u8(static_cast<std::uint8_t>(e.cause));
              w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(e.text.data()), e.text.size()));
            });
            return {};
          },
      },
      event.kind);
}

std::expected<DeviceInputEvent, WireError> decode_input(Reader& r) {
  if (r.left() < 1) return error("input message has no kind");
  const std::uint8_t kind = r.u8();
  switch (kind) {
    case 0: {
      if (r.left() != 16) return error("pointer move input must carry 16 bytes");
      const double x = r.f64();
      const double y = r.f64();
      if (!std::isfinite(x) || !std::isfinite(y)) return error("pointer position is not finite");
      return device_input::PointerMove{x, y};
    }
    case 1:
    case 2: {
      if (r.left() != 5) return error("button and key input must carry 5 bytes");
      const std::uint8_t pressed = r.u8();
      if (pressed > 1) return error("input pressed flag must be 0 or 1");
      const std::uint32_t code = r.u32();
      if (kind == 1) return device_input::PointerButton{pressed == 1, code};
      return device_input::Key{pressed == 1, code};
    }
    case 3:
      if (r.left() != 1) return error("flag input must carry 1 byte");
      return device_input::Flag{r.u8()};
    default: return error("unknown input kind " + std::to_string(kind));
  }
}

}  // namespace

std::expected<void, WireError> append(std::vector<std::uint8_t>& out, const Message& message) {
  const std::size_t size = out.size();
  auto done = std::visit(Overloaded{
                             [&](const DeviceStreamRequest& r) { return append_request(out, r); },
                             [&](const DeviceStreamEvent& e) { return append_event(out, e); },
                         },
                         message);
  if (!done) out.resize(size);
  return done;
}

std::expected<std::vector<std::uint8_t>, WireError> encode(const Message& message) {
  std::vector<std::uint8_t> out;
  if (auto done = append(out, message); !done) return std::unexpected(done.error());
  return out;
}

std::expected<Message, WireError> decode_body(std::uint8_t type, std::span<const std::uint8_t> body) {
  const std::size_t bound = max_body(type);
  if (bound == 0) return error("unknown message type " + std::to_string(type));
  if (body.size() > bound) return error("message body exceeds its limit");
  if (body.size() < kStreamBytes) return error("message body has no stream number");
  Reader r(body);
  const std::uint64_t stream = r.u64();
  const auto exact = [&](std::size_t n, const char* what) -> std::expected<void, WireError> {
    if (r.left() != n) return error(std::string(what) + " message has the wrong length");
    return {};
  };
  switch (type) {
    case kOpen: {
      if (auto ok = exact(EndpointId::kKeyBytes, "open"); !ok) return std::unexpected(ok.error());
      std::array<std::uint8_t, EndpointId::kKeyBytes> key{};
      for (auto& b : key) b = r.u8();
      auto endpoint = EndpointId::from_public_key(key);
      if (!endpoint) return error("open names no valid endpoint id");
      return DeviceStreamRequest{device_request::Open{*endpoint, stream}};
    }
    case kWaiting:
      if (auto ok = exact(0, "waiting"); !ok) return std::unexpected(ok.error());
      return DeviceStreamEvent{stream, device_event::Waiting{}};
    case kStarted: {
      if (auto ok = exact(8, "started"); !ok) return std::unexpected(ok.error());
      const std::uint32_t width = r.u32();
      const std::uint32_t height = r.u32();
      return DeviceStreamEvent{stream, device_event::Started{width, height}};
    }
    case kFrame: {
      if (r.left() == 0) return error("frame message carries no access unit");
      const auto unit = r.rest();
      return DeviceStreamEvent{stream, device_event::Frame{{unit.begin(), unit.end()}}};
    }
    case kInput: {
      auto event = decode_input(r);
      if (!event) return std::unexpected(event.error());
      return DeviceStreamRequest{device_request::Input{stream, std::move(*event)}};
    }
    case kKeyFrame:
      if (auto ok = exact(0, "key frame"); !ok) return std::unexpected(ok.error());
      return DeviceStreamRequest{device_request::KeyFrame{stream}};
    case kEnded: {
      if (r.left() < 1) return error("ended message has no cause");
      const std::uint8_t cause = r.u8();
      if (cause > static_cast<std::uint8_t>(EndCause::Other)) return error("unknown end cause " + std::to_string(cause));
      const auto text = r.rest();
      device_event::Ended ended{static_cast<EndCause>(cause), std::string(text.begin(), text.end())};
      if (auto ok = check_reason(ended.cause, ended.text); !ok) return std::unexpected(ok.error());
      return DeviceStreamEvent{stream, std::move(ended)};
    }
    case kClose:
      if (auto ok = exact(0, "close"); !ok) return std::unexpected(ok.error());
      return DeviceStreamRequest{device_request::Close{stream}};
    default: return error("unknown message type " + std::to_string(type));
  }
}

void MessageReader::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  // Drop what was consumed before growing, so the buffer holds at most one message and a read.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Message>, WireError> MessageReader::next() {
  if (error_) return std::unexpected(*error_);
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderBytes) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + start_;
  const std::uint8_t type = header[0];
  const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                             (std::size_t{header[3]} << 8) | std::size_t{header[4]};
  const std::size_t bound = max_body(type);
  if (bound == 0) {
    error_ = WireError{"unknown message type " + std::to_string(type)};
    return std::unexpected(*error_);
  }
  if (length > bound) {
    error_ = WireError{"message body of " + std::to_string(length) + " bytes exceeds its limit of " +
                       std::to_string(bound)};
    return std::unexpected(*error_);
  }
  if (available < kHeaderBytes + length) return std::nullopt;
  auto message = decode_body(type, std::span(buffer_).subspan(start_ + kHeaderBytes, length));
  if (!message) {
    error_ = message.error();
    return std::unexpected(*error_);
  }
  start_ += kHeaderBytes + length;
  return std::optional<Message>(std::move(*message));
}

}  // namespace kivo::p2p::wire
