/*
 * Authenticates two devices over a byte stream, then encrypts their traffic. The viewer sends its
 * identity, the sharer it expects, a fresh X25519 key and the rendezvous session. The sharer
 * answers with its own fresh key and a signature over the shared transcript. The viewer replies
 * with its signature, and only then does the sharer release keys. Both sides derive one key per
 * direction from the X25519 secret and the transcript, and SecureChannel feeds them to libsodium
 * secretstream, writing its header first and then length-prefixed records.
 */
#include "kivo/p2p/secure_channel.h"

#include <sodium.h>

#include <algorithm>

#include "sodium_init.h"

namespace kivo::p2p::secure {
namespace {

// Handshake message types, in the order they cross the stream; read_handshake_message rejects any
// other type where one is expected.
constexpr std::uint8_t kViewerHello = 1;
constexpr std::uint8_t kSharerHello = 2;
constexpr std::uint8_t kViewerFinish = 3;
constexpr std::uint8_t kVersion = 1;
// Separate contexts keep a sharer's signature over a transcript from being accepted as a viewer
// finish for the same transcript, and the reverse.
constexpr std::string_view kSharerContext = "kivo handshake v1 sharer\n";
constexpr std::string_view kViewerContext = "kivo handshake v1 viewer\n";
// Version byte, viewer endpoint, sharer endpoint, viewer ephemeral key and session id;
// on_viewer_hello reads them at offsets 0, 1, 33, 65 and 97.
constexpr std::size_t kViewerHelloBytes = 1 + 32 + 32 + 32 + rendezvous::kNonceBytes;
// The sharer's ephemeral public key followed by its signature over the transcript.
constexpr std::size_t kSharerHelloBytes = 32 + kSignatureBytes;
constexpr std::size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
// Largest framed record receive accepts: a full plaintext plus the authentication bytes
// secretstream adds.
constexpr std::size_t kMaxCiphertext = kMaxRecordPlaintext + crypto_secretstream_xchacha20poly1305_ABYTES;

ChannelError protocol(std::string text) { return {ChannelError::Kind::Protocol, std::move(text)}; }

// Stream failures keep the link's own error kind next to its text.
ChannelError from_link(const LinkError& error) { return {ChannelError::Kind::Link, error.text, error.kind}; }

// Both roles build the transcript in the same order, viewer first, whichever side calls. Both
// signatures and both key derivations therefore cover identical bytes.
std::vector<std::uint8_t> transcript(const EndpointId& viewer, const EndpointId& sharer,
                                     std::span<const std::uint8_t> viewer_key, std::span<const std::uint8_t> sharer_key,
                                     const rendezvous::SessionId& session) {
  std::vector<std::uint8_t> t(viewer.bytes.begin(), viewer.bytes.end());
  t.insert(t.end(), sharer.bytes.begin(), sharer.bytes.end());
  t.insert(t.end(), viewer_key.begin(), viewer_key.end());
  t.insert(t.end(), sharer_key.begin(), sharer_key.end());
  t.insert(t.end(), session.begin(), session.end());
  return t;
}

// Both directions' keys from the X25519 secret, keyed over the transcript so that they belong
// to this exchange alone. False for a peer key of small order (an all-zero secret).
bool derive_keys(const std::array<std::uint8_t, 32>& secret, std::span<const std::uint8_t> peer_key,
                 std::span<const std::uint8_t> transcript_bytes, bool viewer, SessionKeys& keys) {
  std::array<std::uint8_t, 32> shared{};
  if (crypto_scalarmult(shared.data(), secret.data(), peer_key.data()) != 0) return false;
  std::array<std::uint8_t, 64> both{};
  // BLAKE2b keyed by the shared secret yields 64 bytes. The first 32 are the viewer-to-sharer key
  // and the last 32 the sharer-to-viewer key, so one side's send key is the other's receive key.
  crypto_generichash(both.data(), both.size(), transcript_bytes.data(), transcript_bytes.size(), shared.data(),
                     shared.size());
  auto viewer_to_sharer = std::span(both).first(32);
  auto sharer_to_viewer = std::span(both).last(32);
  std::copy_n((viewer ? viewer_to_sharer : sharer_to_viewer).begin(), 32, keys.send.begin());
  std::copy_n((viewer ? sharer_to_viewer : viewer_to_sharer).begin(), 32, keys.receive.begin());
  // The intermediate secrets are wiped before returning, leaving only the copies in keys.
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(both.data(), both.size());
  return true;
}

// A new key pair for each handshake. libsodium is initialised first because a handshake may be its
// first use.
void make_ephemeral(std::array<std::uint8_t, 32>& public_key, std::array<std::uint8_t, 32>& secret) {
  detail::ensure_sodium();
  crypto_box_keypair(public_key.data(), secret.data());
}

}  // namespace

// Wiped on destruction, so every temporary SessionKeys copy clears itself.
SessionKeys::~SessionKeys() {
  sodium_memzero(send.data(), send.size());
  sodium_memzero(receive.data(), receive.size());
}

ViewerHandshake::ViewerHandshake(const DeviceIdentity& identity, const EndpointId& sharer,
                                 const rendezvous::SessionId& session)
    : identity_(identity), sharer_(sharer), session_(session) {
  make_ephemeral(public_, secret_);
}

// The ephemeral secret is wiped when the handshake object is destroyed.
ViewerHandshake::~ViewerHandshake() { sodium_memzero(secret_.data(), secret_.size()); }

// Layout matches kViewerHelloBytes, and the sharer checks each field against what it expects.
std::vector<std::uint8_t> ViewerHandshake::hello_body() const {
  std::vector<std::uint8_t> body{kVersion};
  body.insert(body.end(), identity_.endpoint().bytes.begin(), identity_.endpoint().bytes.end());
  body.insert(body.end(), sharer_.bytes.begin(), sharer_.bytes.end());
  body.insert(body.end(), public_.begin(), public_.end());
  body.insert(body.end(), session_.begin(), session_.end());
  return body;
}

// The signature is checked before any key is derived, using a transcript built with the endpoint
// this viewer asked for, so a reply signed by any other device fails as WrongPeer. The finish body
// is the viewer's signature over the same transcript under the viewer context.
std::expected<ViewerHandshake::Finished, ChannelError> ViewerHandshake::on_sharer_hello(
    std::span<const std::uint8_t> body) {
  if (body.size() != kSharerHelloBytes) return std::unexpected(protocol("sharer hello has the wrong size"));
  const auto sharer_key = body.first(32);
  const auto t = transcript(identity_.endpoint(), sharer_, public_, sharer_key, session_);
  if (!verify_signature(sharer_, kSharerContext, t, body.subspan(32))) {
    return std::unexpected(ChannelError{ChannelError::Kind::WrongPeer,
                                        "the device that answered is not the one asked for: its signature does not "
                                        "belong to " +
                                            sharer_.to_string()});
  }
  Finished finished;
  // Fails when the sharer's key gives an all-zero X25519 result.
  if (!derive_keys(secret_, sharer_key, t, true, finished.keys)) {
    return std::unexpected(protocol("sharer's ephemeral key is not usable"));
  }
  const Signature signature = identity_.sign(kViewerContext, t);
  finished.finish_body.assign(signature.begin(), signature.end());
  return finished;
}

SharerHandshake::SharerHandshake(const DeviceIdentity& identity, const EndpointId& viewer,
                                 const rendezvous::SessionId& session)
    : identity_(identity), viewer_(viewer), session_(session) {
  make_ephemeral(public_, secret_);
}

SharerHandshake::~SharerHandshake() { sodium_memzero(secret_.data(), secret_.size()); }

// transcript_ is empty only before the first hello, so a second hello is refused. The viewer's
// claimed endpoint must be the one this handshake was made for, and the device it names as sharer
// must be this one.
std::expected<std::vector<std::uint8_t>, ChannelError> SharerHandshake::on_viewer_hello(
    std::span<const std::uint8_t> body) {
  if (!transcript_.empty()) return std::unexpected(protocol("viewer hello repeated"));
  if (body.size() != kViewerHelloBytes) return std::unexpected(protocol("viewer hello has the wrong size"));
  if (body[0] != kVersion) return std::unexpected(protocol("viewer speaks another handshake version"));
  if (!std::equal(viewer_.bytes.begin(), viewer_.bytes.end(), body.begin() + 1)) {
    return std::unexpected(ChannelError{ChannelError::Kind::WrongPeer, "the viewer is not the device that asked"});
  }
  const auto& me = identity_.endpoint().bytes;
  if (!std::equal(me.begin(), me.end(), body.begin() + 33)) {
    return std::unexpected(ChannelError{ChannelError::Kind::WrongPeer, "the viewer asked for another device"});
  }
  // The session must match the rendezvous exchange this sharer took part in.
  if (!std::equal(session_.begin(), session_.end(), body.begin() + 97)) {
    return std::unexpected(protocol("viewer hello names another rendezvous session"));
  }
  const auto viewer_key = body.subspan(65, 32);
  // Kept for on_viewer_finish, which checks the viewer's signature over these same bytes.
  transcript_ = transcript(viewer_, identity_.endpoint(), viewer_key, public_, session_);
  SessionKeys keys;
  if (!derive_keys(secret_, viewer_key, transcript_, false, keys)) {
    return std::unexpected(protocol("viewer's ephemeral key is not usable"));
  }
  // Keys are held back in keys_ until the viewer proves its identity, and their presence also
  // marks that a hello was accepted.
  keys_.emplace();
  keys_->send = keys.send;
  keys_->receive = keys.receive;
  const Signature signature = identity_.sign(kSharerContext, transcript_);
  std::vector<std::uint8_t> reply(public_.begin(), public_.end());
  reply.insert(reply.end(), signature.begin(), signature.end());
  return reply;
}

// Releases the keys only after the viewer's signature over the stored transcript verifies. keys_
// is reset on success, so any later finish is refused as coming before its hello.
std::expected<SessionKeys, ChannelError> SharerHandshake::on_viewer_finish(std::span<const std::uint8_t> body) {
  if (!keys_) return std::unexpected(protocol("viewer finish before its hello"));
  if (body.size() != kSignatureBytes) return std::unexpected(protocol("viewer finish has the wrong size"));
  if (!verify_signature(viewer_, kViewerContext, transcript_, body)) {
    return std::unexpected(ChannelError{ChannelError::Kind::WrongPeer, "the viewer could not prove its identity"});
  }
  SessionKeys keys;
  keys.send = keys_->send;
  keys.receive = keys_->receive;
  keys_.reset();
  return keys;
}

// Frame: one type byte, the body length as two big-endian bytes, then the body; a 96-byte body
// gives the header bytes type, 0x00, 0x60.
std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out{type, static_cast<std::uint8_t>(body.size() >> 8),
                                static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Checks type and length before allocating, so a peer cannot make the reader allocate more than
// kMaxHandshakeBody. Read failures are reported as Link errors.
std::expected<std::vector<std::uint8_t>, ChannelError> read_handshake_message(ByteStream& stream,
                                                                              std::uint8_t expected_type) {
  std::array<std::uint8_t, 3> header{};
  if (auto read = read_exact(stream, header); !read) return std::unexpected(from_link(read.error()));
  if (header[0] != expected_type) return std::unexpected(protocol("unexpected handshake message"));
  const std::size_t length = std::size_t{header[1]} << 8 | header[2];
  if (length > kMaxHandshakeBody) return std::unexpected(protocol("handshake message exceeds its size limit"));
  std::vector<std::uint8_t> body(length);
  if (auto read = read_exact(stream, body); !read) return std::unexpected(from_link(read.error()));
  return body;
}

// Per-channel secretstream state. push encrypts outgoing records, and pull decrypts incoming ones
// once the peer's header has arrived; receive_key waits for that header. out is the reusable frame
// buffer and first holds this side's header. All of them are wiped on destruction.
struct SecureChannel::Crypto {
  crypto_secretstream_xchacha20poly1305_state push{};
  crypto_secretstream_xchacha20poly1305_state pull{};
  std::array<std::uint8_t, 32> receive_key{};
  std::vector<std::uint8_t> out;
  ~Crypto() {
    sodium_memzero(&push, sizeof push);
    sodium_memzero(&pull, sizeof pull);
    sodium_memzero(receive_key.data(), receive_key.size());
  }
};

// init_push creates the outgoing header, which waits in out until start_sending writes it. The
// peer's receive reads those header bytes before the first record.
SecureChannel::SecureChannel(std::shared_ptr<ByteStream> stream, const SessionKeys& keys)
    : stream_(std::move(stream)), crypto_(std::make_unique<Crypto>()) {
  crypto_->receive_key = keys.receive;
  std::array<std::uint8_t, kHeaderBytes> header{};
  crypto_secretstream_xchacha20poly1305_init_push(&crypto_->push, header.data(), keys.send.data());
  crypto_->out.assign(header.begin(), header.end());
}

SecureChannel::~SecureChannel() = default;

// The header is moved out and out is cleared, so the buffer is in a defined empty state for send,
// which reuses it.
std::expected<void, ChannelError> SecureChannel::start_sending() {
  std::lock_guard lock(send_mutex_);
  auto header = std::move(crypto_->out);
  crypto_->out.clear();
  if (auto written = stream_->write_all(header); !written) return std::unexpected(from_link(written.error()));
  return {};
}

// Runs hello, sharer hello and finish in that order; any failure returns without a channel. The
// header is written before returning, so every later record follows it on the stream.
std::expected<std::unique_ptr<SecureChannel>, ChannelError> SecureChannel::as_viewer(
    std::shared_ptr<ByteStream> stream, const DeviceIdentity& identity, const EndpointId& sharer,
    const rendezvous::SessionId& session) {
  ViewerHandshake handshake(identity, sharer, session);
  if (auto sent = stream->write_all(handshake_message(kViewerHello, handshake.hello_body())); !sent) {
    return std::unexpected(from_link(sent.error()));
  }
  auto reply = read_handshake_message(*stream, kSharerHello);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto finished = handshake.on_sharer_hello(*reply);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (auto sent = stream->write_all(handshake_message(kViewerFinish, finished->finish_body)); !sent) {
    return std::unexpected(from_link(sent.error()));
  }
  std::unique_ptr<SecureChannel> channel(new SecureChannel(std::move(stream), finished->keys));
  if (auto started = channel->start_sending(); !started) return std::unexpected(std::move(started.error()));
  return channel;
}

// Mirror of as_viewer: waits for the hello, answers it, and builds the channel only after the
// viewer's finish verifies.
std::expected<std::unique_ptr<SecureChannel>, ChannelError> SecureChannel::as_sharer(
    std::shared_ptr<ByteStream> stream, const DeviceIdentity& identity, const EndpointId& viewer,
    const rendezvous::SessionId& session) {
  SharerHandshake handshake(identity, viewer, session);
  auto hello = read_handshake_message(*stream, kViewerHello);
  if (!hello) return std::unexpected(std::move(hello.error()));
  auto reply = handshake.on_viewer_hello(*hello);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto sent = stream->write_all(handshake_message(kSharerHello, *reply)); !sent) {
    return std::unexpected(from_link(sent.error()));
  }
  auto finish = read_handshake_message(*stream, kViewerFinish);
  if (!finish) return std::unexpected(std::move(finish.error()));
  auto keys = handshake.on_viewer_finish(*finish);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::unique_ptr<SecureChannel> channel(new SecureChannel(std::move(stream), *keys));
  if (auto started = channel->start_sending(); !started) return std::unexpected(std::move(started.error()));
  return channel;
}

// The type byte counts toward kMaxRecordPlaintext, so data may be at most one byte shorter than
// that limit. The lock covers encryption and writing together: secretstream decrypts in order, so
// frames must reach the stream in the order the push state encrypted them.
std::expected<void, ChannelError> SecureChannel::send(RecordType type, std::span<const std::uint8_t> data) {
  if (data.size() + 1 > kMaxRecordPlaintext) return std::unexpected(protocol("record exceeds its size limit"));
  std::lock_guard lock(send_mutex_);
  std::vector<std::uint8_t> plain;
  plain.reserve(data.size() + 1);
  plain.push_back(static_cast<std::uint8_t>(type));
  plain.insert(plain.end(), data.begin(), data.end());
  // Ciphertext is the plaintext plus secretstream's tag bytes. With libsodium's 17-byte overhead,
  // 10 bytes of data make an 11-byte plaintext and a 28-byte ciphertext, prefixed 00 00 00 1C.
  const std::size_t cipher_size = plain.size() + crypto_secretstream_xchacha20poly1305_ABYTES;
  std::vector<std::uint8_t>& out = crypto_->out;
  out.resize(4 + cipher_size);
  out[0] = static_cast<std::uint8_t>(cipher_size >> 24);
  out[1] = static_cast<std::uint8_t>(cipher_size >> 16);
  out[2] = static_cast<std::uint8_t>(cipher_size >> 8);
  out[3] = static_cast<std::uint8_t>(cipher_size);
  crypto_secretstream_xchacha20poly1305_push(&crypto_->push, out.data() + 4, nullptr, plain.data(), plain.size(),
                                             nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  if (auto written = stream_->write_all(out); !written) return std::unexpected(from_link(written.error()));
  return {};
}

// Encoding failures become protocol errors, and the record goes out as Data.
std::expected<void, ChannelError> SecureChannel::send_message(const wire::Message& message) {
  auto bytes = wire::encode(message);
  if (!bytes) return std::unexpected(protocol(bytes.error().text));
  return send(RecordType::Data, *bytes);
}

// The peer's header is read on the first receive, and pull is initialised from it. After that,
// each call reads one 4-byte big-endian length and then that many ciphertext bytes.
std::expected<Record, ChannelError> SecureChannel::receive() {
  if (!header_received_) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    if (auto read = read_exact(*stream_, header); !read) return std::unexpected(from_link(read.error()));
    if (crypto_secretstream_xchacha20poly1305_init_pull(&crypto_->pull, header.data(), crypto_->receive_key.data()) !=
        0) {
      return std::unexpected(ChannelError{ChannelError::Kind::Tampered, "the encrypted stream's header is invalid"});
    }
    header_received_ = true;
  }
  std::array<std::uint8_t, 4> length_bytes{};
  if (auto read = read_exact(*stream_, length_bytes); !read) return std::unexpected(from_link(read.error()));
  const std::size_t length = std::size_t{length_bytes[0]} << 24 | std::size_t{length_bytes[1]} << 16 |
                             std::size_t{length_bytes[2]} << 8 | length_bytes[3];
  // A length no greater than the tag bytes could not hold a type byte, and a length above
  // kMaxCiphertext is refused before allocating.
  if (length <= crypto_secretstream_xchacha20poly1305_ABYTES || length > kMaxCiphertext) {
    return std::unexpected(protocol("encrypted record exceeds its size limit"));
  }
  std::vector<std::uint8_t> cipher(length);
  if (auto read = read_exact(*stream_, cipher); !read) return std::unexpected(from_link(read.error()));
  std::vector<std::uint8_t> plain(length - crypto_secretstream_xchacha20poly1305_ABYTES);
  unsigned char tag = 0;
  // Only TAG_MESSAGE records are accepted, matching what send pushes; any other tag or a failed
  // authentication is reported as tampering.
  if (crypto_secretstream_xchacha20poly1305_pull(&crypto_->pull, plain.data(), nullptr, &tag, cipher.data(),
                                                 cipher.size(), nullptr, 0) != 0 ||
      tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
    return std::unexpected(ChannelError{ChannelError::Kind::Tampered, "an encrypted record failed authentication"});
  }
  // The first plaintext byte is the RecordType, and any value above KeepAlive is unknown.
  if (plain.empty() || plain[0] > static_cast<std::uint8_t>(RecordType::KeepAlive)) {
    return std::unexpected(protocol("record of an unknown type"));
  }
  Record record{static_cast<RecordType>(plain[0]), {}};
  record.data.assign(plain.begin() + 1, plain.end());
  return record;
}

}  // namespace kivo::p2p::secure
