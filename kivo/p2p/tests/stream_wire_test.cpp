/*
 * Tests the byte encoding of stream requests and events. append writes whole messages into a
 * buffer, MessageReader is fed arbitrary slices and hands back complete messages, and decode_body
 * checks one body of a given type. The tests cover round trips under every cut, header length
 * limits enforced before the body arrives, malformed bodies, and an encoder that refuses exactly
 * what the reader would refuse.
 */
#include "kivo/p2p/stream_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::p2p::wire {
namespace {

// A fixed seed gives Open a real endpoint key; a 32-byte zero key is refused further down.
EndpointId endpoint() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return EndpointId::from_secret_seed(seed);
}

// One message of each kind, with edge values: the largest 32-bit key code, the largest 64-bit
// stream on Close, a negative fractional pointer, and a reason text that is not ASCII.
std::vector<Message> every_kind_of_message() {
  using namespace device_input;
  return {
      DeviceStreamRequest{device_request::Open{endpoint(), 1}},
      DeviceStreamRequest{device_request::Input{2, PointerMove{12.5, -0.25}}},
      DeviceStreamRequest{device_request::Input{3, PointerButton{true, 272}}},
      DeviceStreamRequest{device_request::Input{4, Key{false, 0xffffffffu}}},
      DeviceStreamRequest{device_request::Input{5, Flag{1}}},
      DeviceStreamRequest{device_request::KeyFrame{6}},
      DeviceStreamRequest{device_request::Close{std::numeric_limits<std::uint64_t>::max()}},
      DeviceStreamEvent{7, device_event::Waiting{}},
      DeviceStreamEvent{8, device_event::Started{1920, 1080}},
      DeviceStreamEvent{9, device_event::Frame{{0, 0, 0, 1, 0x65, 0x88}}},
      DeviceStreamEvent{10, device_event::Ended{EndCause::TargetRevoked, {}}},
      DeviceStreamEvent{11, device_event::Ended{EndCause::TargetDisconnected, {}}},
      DeviceStreamEvent{12, device_event::Ended{EndCause::RelayDisconnected, {}}},
      DeviceStreamEvent{13, device_event::Ended{EndCause::ControlClosed, {}}},
      DeviceStreamEvent{14, device_event::Ended{EndCause::Other, "Geräte-Sitzung beendet"}},
  };
}

// next() yields an error, or an empty optional while no whole message is buffered, or a message.
// The loop drains every complete message and stops at the first gap.
std::vector<Message> read_all(MessageReader& reader) {
  std::vector<Message> out;
  while (true) {
    auto next = reader.next();
    EXPECT_TRUE(next.has_value()) << next.error().text;
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(StreamWire, EveryMessageSurvivesAnyCutOfTheStream) {
  const auto messages = every_kind_of_message();
  std::vector<std::uint8_t> stream;
  for (const auto& m : messages) ASSERT_TRUE(append(stream, m).has_value());

  // Pieces of 1, 3 and 7 bytes split headers and bodies at every kind of point; the whole stream
  // at once checks the single-feed case.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    MessageReader reader;
    std::vector<Message> got;
    // The last piece is clipped. For example, with 7-byte pieces and 2 bytes left, only 2 bytes
    // are fed.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
      auto some = read_all(reader);
      got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, messages);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// The cases show a type byte followed by a 4-byte big-endian length that counts the 8-byte stream
// number. The largest frame is 0x00800008 = 8,388,608 + 8, and 0x040a = 1034 = 8 + 1 cause byte +
// 1025 reason bytes.
TEST(StreamWire, LengthsAreCheckedBeforeTheBodyArrives) {
  // Only the five header bytes: the reader must refuse without waiting for the body.
  const struct {
    const char* name;
    std::vector<std::uint8_t> header;
  } cases[] = {
      {"frame over 8 MiB", {4, 0x00, 0x80, 0x00, 0x09}},
      {"frame of 4 GiB", {4, 0xff, 0xff, 0xff, 0xff}},
      {"open too long", {1, 0, 0, 0, 41}},
      {"waiting too long", {2, 0, 0, 0, 9}},
      {"ended reason over 1024 bytes", {7, 0, 0, 0x04, 0x0a}},
      {"unknown type", {9, 0, 0, 0, 8}},
      {"type zero", {0, 0, 0, 0, 8}},
  };
  // After a refused header the reader stays failed, even when more bytes arrive.
  for (const auto& c : cases) {
    MessageReader reader;
    reader.feed(c.header);
    auto next = reader.next();
    ASSERT_FALSE(next.has_value()) << c.name;
    reader.feed(std::vector<std::uint8_t>(16, 0));
    EXPECT_FALSE(reader.next().has_value()) << c.name << ": the reader must stay failed";
  }
  // The largest frame is accepted.
  MessageReader reader;
  // The header alone passes, so next() succeeds with an empty optional while it waits for the
  // body.
  reader.feed(std::vector<std::uint8_t>{4, 0x00, 0x80, 0x00, 0x08});
  auto waiting = reader.next();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
}

TEST(StreamWire, MalformedBodiesAreRefused) {
  // Puts 8 zero bytes first as the stream number, so `rest` is the type-specific part that
  // follows.
  auto body = [](std::uint8_t type, std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> b(8, 0);
    b.insert(b.end(), rest.begin(), rest.end());
    return decode_body(type, b);
  };
  // Writes a double's IEEE bits most significant byte first.
  auto f64 = [](double v) {
    std::vector<std::uint8_t> out;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
    return out;
  };
  // Input kind 0 (pointer move) with x NaN and y 1.0: a single non-finite coordinate must be
  // enough to refuse it.
  std::vector<std::uint8_t> nan_move = {0};
  for (double v : {std::nan(""), 1.0}) {
    const auto bytes = f64(v);
    nan_move.insert(nan_move.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> invalid_key(32, 0);  // not a usable Ed25519 point
  const struct {
    const char* name;
    std::expected<Message, WireError> decoded;
  } cases[] = {
      {"no stream number", decode_body(2, std::vector<std::uint8_t>(7, 0))},
      {"open with an invalid endpoint", body(1, invalid_key)},
      {"open too short", body(1, std::vector<std::uint8_t>(31, 9))},
      {"empty frame", body(4, {})},
      {"started too short", body(3, {0, 0, 0, 1})},
      {"input without kind", body(5, {})},
      {"unknown input kind", body(5, {4, 0})},
      {"pointer move not finite", body(5, nan_move)},
      {"pressed flag of 2", body(5, {1, 2, 0, 0, 1, 16})},
      {"key too short", body(5, {2, 1, 0, 0, 1})},
      {"flag too long", body(5, {3, 1, 1})},
      {"unknown end cause", body(7, {5})},
      {"revoked with a text", body(7, {0, 'x'})},
      {"other without a text", body(7, {4})},
      {"other with invalid UTF-8", body(7, {4, 0xc3, 0x28})},
      {"close too long", body(8, {0})},
  };
  // Each body goes straight through decode_body, with no reader or header.
  for (const auto& c : cases) EXPECT_FALSE(c.decoded.has_value()) << c.name;
}

TEST(StreamWire, EncoderRefusesWhatTheReaderWouldRefuse) {
  const struct {
    const char* name;
    Message message;
  } cases[] = {
      {"empty frame", DeviceStreamEvent{1, device_event::Frame{}}},
      {"frame over 8 MiB", DeviceStreamEvent{1, device_event::Frame{std::vector<std::uint8_t>(kMaxAccessUnitBytes + 1)}}},
      {"other without text", DeviceStreamEvent{1, device_event::Ended{EndCause::Other, {}}}},
      {"reason too long", DeviceStreamEvent{1, device_event::Ended{EndCause::Other, std::string(1025, 'x')}}},
      {"reason not UTF-8", DeviceStreamEvent{1, device_event::Ended{EndCause::Other, "\xff"}}},
      {"text with a fixed cause", DeviceStreamEvent{1, device_event::Ended{EndCause::ControlClosed, "x"}}},
      {"infinite position",
       DeviceStreamRequest{device_request::Input{1, device_input::PointerMove{INFINITY, 0}}}},
  };
  for (const auto& c : cases) {
    // The leading 42 checks that a refused append leaves the existing buffer exactly as it was and
    // writes no partial bytes.
    std::vector<std::uint8_t> out = {42};
    EXPECT_FALSE(append(out, c.message).has_value()) << c.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>{42}) << c.name << ": a refused message must leave nothing behind";
  }
}

}  // namespace
}  // namespace kivo::p2p::wire
