#pragma once
// The encrypted channel between a viewer and a sharer, over any reliable byte stream.
//
// Handshake (each message: type (1) | body length (2, big-endian) | body):
//   1 viewer hello   version (1) = 1 | viewer id (32) | sharer id (32) | viewer's ephemeral
//                    X25519 key (32) | rendezvous session (16)
//   2 sharer hello   sharer's ephemeral X25519 key (32) | signature (64)
//   3 viewer finish  signature (64)
// Both signatures cover the whole transcript — both endpoint ids, both ephemeral keys, the
// rendezvous session — each under its own role's context, made with the device keys. The
// viewer accepts only the signature of exactly the sharer it asked for; the sharer accepts only
// the viewer and session of the offer it answered, and so learns who asks. The session keys
// come from the X25519 secret keyed over the transcript, one per direction.
//
// Records: each direction begins with its secretstream header (24 bytes), then records of
//   ciphertext length (4, big-endian, bounded) | XChaCha20-Poly1305 secretstream ciphertext
// whose plaintext is a record type (1: 0 data, 1 keep-alive) and the data. A record that fails
// authentication ends the channel: nothing after it is trusted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kivo/p2p/byte_stream.h"
#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/rendezvous_message.h"
#include "kivo/p2p/stream_wire.h"

namespace kivo::p2p::secure {

inline constexpr std::size_t kMaxHandshakeBody = 1 + 32 + 32 + 32 + 16;
// A record carries one stream message at most.
inline constexpr std::size_t kMaxRecordPlaintext = 1 + wire::kHeaderBytes + wire::kMaxBodyBytes;

struct ChannelError {
  enum class Kind {
    Link,       // the byte stream failed or closed (see link)
    Protocol,   // the other side broke the handshake or the record layout
    WrongPeer,  // the other side is not the device it had to be
    Tampered,   // a record failed authentication
  };
  Kind kind = Kind::Protocol;
  std::string text;
  LinkError::Kind link = LinkError::Kind::Lost;
};

struct SessionKeys {
  std::array<std::uint8_t, 32> send{};
  std::array<std::uint8_t, 32> receive{};
  ~SessionKeys();
};

// The handshake as two state machines over message bodies; the channel drives them over a
// stream, the fuzzer drives them with anything.
class ViewerHandshake {
 public:
  ViewerHandshake(const DeviceIdentity& identity, const EndpointId& sharer, const rendezvous::SessionId& session);
  ~ViewerHandshake();
  std::vector<std::uint8_t> hello_body() const;
  struct Finished {
    std::vector<std::uint8_t> finish_body;
    SessionKeys keys;
  };
  [[nodiscard]] std::expected<Finished, ChannelError> on_sharer_hello(std::span<const std::uint8_t> body);

 private:
  const DeviceIdentity& identity_;
  EndpointId sharer_;
  rendezvous::SessionId session_;
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 32> secret_{};
};

class SharerHandshake {
 public:
  SharerHandshake(const DeviceIdentity& identity, const EndpointId& viewer, const rendezvous::SessionId& session);
  ~SharerHandshake();
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ChannelError> on_viewer_hello(
      std::span<const std::uint8_t> body);
  [[nodiscard]] std::expected<SessionKeys, ChannelError> on_viewer_finish(std::span<const std::uint8_t> body);

 private:
  const DeviceIdentity& identity_;
  EndpointId viewer_;
  rendezvous::SessionId session_;
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 32> secret_{};
  std::vector<std::uint8_t> transcript_;
  std::optional<SessionKeys> keys_;
};

// Reads one handshake message of `expected_type`, its length checked before its body is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ChannelError> read_handshake_message(ByteStream& stream,
                                                                                            std::uint8_t expected_type);
std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::span<const std::uint8_t> body);

enum class RecordType : std::uint8_t { Data = 0, KeepAlive = 1 };

struct Record {
  RecordType type = RecordType::Data;
  std::vector<std::uint8_t> data;
};

class SecureChannel {
 public:
  // Runs one side's handshake on `stream`; nothing but handshake messages crosses before it
  // succeeds.
  [[nodiscard]] static std::expected<std::unique_ptr<SecureChannel>, ChannelError> as_viewer(
      std::shared_ptr<ByteStream> stream, const DeviceIdentity& identity, const EndpointId& sharer,
      const rendezvous::SessionId& session);
  [[nodiscard]] static std::expected<std::unique_ptr<SecureChannel>, ChannelError> as_sharer(
      std::shared_ptr<ByteStream> stream, const DeviceIdentity& identity, const EndpointId& viewer,
      const rendezvous::SessionId& session);
  ~SecureChannel();

  // One record; any thread, one record at a time.
  [[nodiscard]] std::expected<void, ChannelError> send(RecordType type, std::span<const std::uint8_t> data);
  // One stream message as a data record.
  [[nodiscard]] std::expected<void, ChannelError> send_message(const wire::Message& message);
  // The next record; one receiving thread.
  [[nodiscard]] std::expected<Record, ChannelError> receive();
  // Ends the stream under the channel; blocked calls return.
  void shutdown() { stream_->shutdown(); }
  ByteStream& stream() { return *stream_; }

 private:
  SecureChannel(std::shared_ptr<ByteStream> stream, const SessionKeys& keys);
  [[nodiscard]] std::expected<void, ChannelError> start_sending();

  struct Crypto;
  std::shared_ptr<ByteStream> stream_;
  std::unique_ptr<Crypto> crypto_;
  std::mutex send_mutex_;
  bool header_received_ = false;
};

}  // namespace kivo::p2p::secure
