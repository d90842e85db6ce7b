// The secure channel over socket pairs: messages cross both ways; a device that is not the one
// asked for, a viewer that is not the one that offered, and a record changed on the way each
// stop the channel before anything of the stream is accepted.

#include "kivo/p2p/secure_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

namespace kivo::p2p::secure {
namespace {

std::shared_ptr<const DeviceIdentity> device(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const DeviceIdentity>(DeviceIdentity::from_seed(seed));
}

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> stream_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<SocketStream>(UniqueFd(fds[0])), std::make_shared<SocketStream>(UniqueFd(fds[1]))};
}

rendezvous::SessionId session(std::uint8_t fill) {
  rendezvous::SessionId s{};
  s.fill(fill);
  return s;
}

struct Handshake {
  std::expected<std::unique_ptr<SecureChannel>, ChannelError> viewer;
  std::expected<std::unique_ptr<SecureChannel>, ChannelError> sharer;
};

// Both sides at once; `sharer_key` answers, the viewer asks for `asked`.
Handshake shake(std::shared_ptr<ByteStream> viewer_end, std::shared_ptr<ByteStream> sharer_end,
                const DeviceIdentity& viewer, const DeviceIdentity& sharer_key, const EndpointId& asked,
                const EndpointId& expected_viewer, const rendezvous::SessionId& viewer_session,
                const rendezvous::SessionId& sharer_session) {
  auto sharer = std::async(std::launch::async, [&] {
    auto result = SecureChannel::as_sharer(sharer_end, sharer_key, expected_viewer, sharer_session);
    // A refusing side hangs up, as the stream does.
    if (!result) sharer_end->shutdown();
    return result;
  });
  auto viewer_result = SecureChannel::as_viewer(viewer_end, viewer, asked, viewer_session);
  if (!viewer_result) viewer_end->shutdown();
  return {std::move(viewer_result), sharer.get()};
}

TEST(SecureChannel, MessagesCrossBothWaysInOrder) {
  const auto viewer = device(1), sharer = device(2);
  auto [a, b] = stream_pair();
  auto shaken = shake(a, b, *viewer, *sharer, sharer->endpoint(), viewer->endpoint(), session(5), session(5));
  ASSERT_TRUE(shaken.viewer) << shaken.viewer.error().text;
  ASSERT_TRUE(shaken.sharer) << shaken.sharer.error().text;
  auto& v = **shaken.viewer;
  auto& s = **shaken.sharer;

  const DeviceStreamRequest open = device_request::Open{sharer->endpoint(), 3};
  ASSERT_TRUE(v.send_message(open));
  ASSERT_TRUE(v.send(RecordType::KeepAlive, {}));
  const std::vector<std::uint8_t> frame(300'000, 0x5c);
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!s.send_message(DeviceStreamEvent{3, device_event::Frame{frame}})) return false;
    }
    return true;
  });
  auto first = s.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, RecordType::Data);
  EXPECT_EQ(*wire::encode(open), first->data);
  EXPECT_EQ(s.receive()->type, RecordType::KeepAlive);
  for (int i = 0; i < 3; ++i) {
    auto record = v.receive();
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(record->data, *wire::encode(DeviceStreamEvent{3, device_event::Frame{frame}}));
  }
  EXPECT_TRUE(sent.get());
}

TEST(SecureChannel, OnlyTheDevicesOfTheExchangeGetThrough) {
  const auto viewer = device(1), sharer = device(2), impostor = device(3);
  const struct {
    const char* name;
    const DeviceIdentity& answering;
    const DeviceIdentity& asking;
    rendezvous::SessionId viewer_session;
    ChannelError::Kind viewer_sees;
  } cases[] = {
      // Another viewer than the one that offered: the sharer refuses it.
      {"impostor asks", *sharer, *impostor, session(5), ChannelError::Kind::Link},
      // A channel belongs to one rendezvous exchange.
      {"another session", *sharer, *viewer, session(6), ChannelError::Kind::Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = stream_pair();
    auto shaken =
        shake(a, b, c.asking, c.answering, sharer->endpoint(), viewer->endpoint(), c.viewer_session, session(5));
    ASSERT_FALSE(shaken.viewer);
    EXPECT_EQ(shaken.viewer.error().kind, c.viewer_sees) << shaken.viewer.error().text;
    ASSERT_FALSE(shaken.sharer);
  }

  // Another key answers for the sharer, playing along with everything else: it signs the
  // transcript as if it had been asked. The viewer refuses before any record.
  auto [a, b] = stream_pair();
  std::thread liar([&, b = b] {
    auto hello = read_handshake_message(*b, 1);
    if (!hello) return;
    std::copy(impostor->endpoint().bytes.begin(), impostor->endpoint().bytes.end(), hello->begin() + 33);
    SharerHandshake handshake(*impostor, viewer->endpoint(), session(5));
    auto reply = handshake.on_viewer_hello(*hello);
    if (reply) (void)b->write_all(handshake_message(2, *reply));
  });
  auto refused = SecureChannel::as_viewer(a, *viewer, sharer->endpoint(), session(5));
  liar.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChannelError::Kind::WrongPeer) << refused.error().text;
}

// Forwards bytes between two stream pairs, changing the sharer's byte at `flip`.
TEST(SecureChannel, AChangedRecordStopsTheChannel) {
  const auto viewer = device(1), sharer = device(2);
  const std::size_t first_record = 3 + 32 + 64 + 24;  // sharer hello, then the stream header
  const struct {
    const char* name;
    std::size_t flip;
    std::uint8_t mask;
    ChannelError::Kind kind;
  } cases[] = {
      {"ciphertext", first_record + 4 + 10, 0x01, ChannelError::Kind::Tampered},
      {"authentication tag", first_record + 4 + 30, 0x80, ChannelError::Kind::Tampered},
      {"length beyond the limit", first_record, 0x40, ChannelError::Kind::Protocol},
      {"stream header", first_record - 5, 0x01, ChannelError::Kind::Tampered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, a_far] = stream_pair();
    auto [b_far, b] = stream_pair();
    // sharer → viewer goes through the tampering copy; viewer → sharer unchanged.
    std::thread up([&, from = a_far, to = b_far] {
      std::uint8_t buffer[4096];
      while (auto n = from->read_some(buffer)) {
        if (!to->write_all(std::span(buffer, *n))) break;
      }
      to->shutdown();
    });
    std::thread down([&, from = b_far, to = a_far] {
      std::uint8_t buffer[1];
      std::size_t at = 0;
      while (auto n = from->read_some(buffer)) {
        if (at++ == c.flip) buffer[0] ^= c.mask;
        if (!to->write_all(std::span(buffer, *n))) break;
      }
      to->shutdown();
    });
    auto shaken = shake(a, b, *viewer, *sharer, sharer->endpoint(), viewer->endpoint(), session(5), session(5));
    ASSERT_TRUE(shaken.viewer && shaken.sharer);
    ASSERT_TRUE((*shaken.sharer)->send_message(DeviceStreamEvent{1, device_event::Started{640, 480}}));
    ASSERT_TRUE((*shaken.sharer)->send_message(DeviceStreamEvent{1, device_event::Frame{{0, 0, 0, 1, 0x65}}}));
    auto record = (*shaken.viewer)->receive();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind, c.kind) << record.error().text;
    (*shaken.viewer)->shutdown();
    (*shaken.sharer)->shutdown();
    up.join();
    down.join();
  }
}

}  // namespace
}  // namespace kivo::p2p::secure
