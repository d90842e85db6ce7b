/*
 * Builds and checks the signed binary envelope carried over the rendezvous, and the text form of
 * the ICE credentials it carries. seal stamps the current time and a random nonce and hands off to
 * seal_at. seal_at writes magic, kind, sender, recipient, time, nonce, session, payload length and
 * payload, then signs all of it. open checks the same layout in this order: size, magic and kind,
 * recipient, signature, clock window. Only then does it record sender and nonce in the
 * ReplayGuard. format and parse_ice_description are the two directions of a newline-terminated
 * line format.
 */
#include "kivo/p2p/rendezvous_message.h"

#include <algorithm>
#include <cstring>

#include "kivo/base/random.h"

namespace kivo::p2p::rendezvous {
namespace {

constexpr std::string_view kMagic = "KVR1";
constexpr std::string_view kSignatureContext = "kivo rendezvous message v1\n";
constexpr std::string_view kTopicPrefix = "kivo/v1/device/";

// Big-endian: 0x0102 becomes 00 00 00 00 00 00 01 02, and get_u64 reverses it.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// open accepts only kinds 1 and 2; any other byte makes the message Malformed.
bool known_kind(std::uint8_t kind) { return kind >= 1 && kind <= 2; }

// ICE attribute values are ice-chars (RFC 8445): letters, digits, '+' and '/'.
bool ice_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// Printable ASCII only, 0x20 to 0x7e; tabs, newlines and bytes above 0x7e are refused.
bool printable_line(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

// The trailing return covers a Drop value outside the listed cases.
std::string_view describe(Drop drop) {
  switch (drop) {
    case Drop::Malformed:
      return "malformed rendezvous message";
    case Drop::Misaddressed:
      return "rendezvous message for another device";
    case Drop::BadSignature:
      return "rendezvous message not signed by its sender";
    case Drop::Stale:
      return "rendezvous message outside the clock window";
    case Drop::Replayed:
      return "rendezvous message replayed";
    case Drop::Busy:
      return "too many rendezvous messages to remember";
  }
  return "rendezvous message dropped";
}

// Wall-clock milliseconds since the Unix epoch. Sender and receiver compare these stamps, so their
// clocks must agree within the clock window.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each device's inbox topic: RendezvousClient subscribes to its own and publishes to the
// recipient's.
std::string topic_for(const EndpointId& device) { return std::string(kTopicPrefix) + device.to_string(); }

// The payload length is written as two big-endian bytes, so kMaxPayloadBytes is checked first. The
// signature uses kSignatureContext over every byte before it, which is exactly the span open
// verifies. envelope.sender is not read here; the sender bytes come from identity.
std::expected<std::vector<std::uint8_t>, std::string> seal_at(const DeviceIdentity& identity,
                                                              const Envelope& envelope) {
  if (envelope.payload.size() > kMaxPayloadBytes) {
    return std::unexpected(std::string("rendezvous payload exceeds the 8 KiB limit"));
  }
  // The vector starts out holding the magic, and reserve then sizes it for the rest.
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(kFixedBytes + envelope.payload.size());
  out.push_back(static_cast<std::uint8_t>(envelope.kind));
  out.insert(out.end(), identity.endpoint().bytes.begin(), identity.endpoint().bytes.end());
  out.insert(out.end(), envelope.recipient.bytes.begin(), envelope.recipient.bytes.end());
  put_u64(out, envelope.time_ms);
  out.insert(out.end(), envelope.nonce.begin(), envelope.nonce.end());
  out.insert(out.end(), envelope.session.begin(), envelope.session.end());
  out.push_back(static_cast<std::uint8_t>(envelope.payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(envelope.payload.size()));
  out.insert(out.end(), envelope.payload.begin(), envelope.payload.end());
  const Signature signature = identity.sign(kSignatureContext, out);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> seal(const DeviceIdentity& identity, Kind kind,
                                                           const EndpointId& recipient, const SessionId& session,
                                                           std::string_view payload) {
  // Each call gets a new time stamp and a random nonce, so resending the same payload yields a
  // message the receiver's ReplayGuard does not treat as a replay.
  Envelope envelope{.kind = kind,
                    .sender = identity.endpoint(),
                    .recipient = recipient,
                    .time_ms = now_ms(),
                    .session = session,
                    .payload = std::string(payload)};
  fill_random(envelope.nonce);
  return seal_at(identity, envelope);
}

// Expired entries are pruned first, so the capacity check counts only live ones. The key is the
// sender's 32 bytes followed by the nonce, so the same nonce from two senders does not collide.
std::expected<void, Drop> ReplayGuard::admit(const EndpointId& sender, const Nonce& nonce, std::uint64_t time_ms,
                                             std::uint64_t now) {
  std::erase_if(seen_, [&](const auto& entry) { return entry.second <= now; });
  std::array<std::uint8_t, 48> key{};
  std::copy(sender.bytes.begin(), sender.bytes.end(), key.begin());
  std::copy(nonce.begin(), nonce.end(), key.begin() + 32);
  if (seen_.contains(key)) return std::unexpected(Drop::Replayed);
  // Forgetting a nonce that could still pass the time check would let its message in again:
  // when full of live entries, refuse rather than forget.
  if (seen_.size() >= kCapacity) return std::unexpected(Drop::Busy);
  const auto window = static_cast<std::uint64_t>(std::chrono::milliseconds(kClockWindow).count());
  // The expiry is one past the last moment open still accepts time_ms. With a window of W ms,
  // time_ms 1000 passes up to now = 1000 + W, and its entry is pruned at 1001 + W, when the
  // message is already Stale.
  seen_.emplace(key, time_ms + window + 1);
  return {};
}

// Cheap structural checks come before the signature check, and the replay guard is consulted last.
// As a result, only signed messages inside the clock window can take a guard entry.
std::expected<Envelope, Drop> open(std::span<const std::uint8_t> bytes, const EndpointId& me, std::uint64_t now,
                                   ReplayGuard& guard) {
  if (bytes.size() < kFixedBytes || bytes.size() > kMaxMessageBytes) return std::unexpected(Drop::Malformed);
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic.data(), kMagic.size()) != 0 || !known_kind(p[4])) return std::unexpected(Drop::Malformed);
  // The two big-endian length bytes sit after magic, kind, both 32-byte endpoints, the time, and
  // the nonce and session fields. The total must then be exactly kFixedBytes plus that length.
  const std::size_t payload_size = std::size_t{p[4 + 1 + 64 + 8 + 32]} << 8 | p[4 + 1 + 64 + 8 + 32 + 1];
  if (payload_size > kMaxPayloadBytes || bytes.size() != kFixedBytes + payload_size) {
    return std::unexpected(Drop::Malformed);
  }
  Envelope envelope;
  envelope.kind = static_cast<Kind>(p[4]);
  std::array<std::uint8_t, 32> key{};
  std::copy_n(p + 5 + 32, 32, key.begin());
  // The recipient is checked before the signature, so messages for other devices are dropped
  // without a verification.
  if (key != me.bytes) return std::unexpected(Drop::Misaddressed);
  envelope.recipient = me;
  std::copy_n(p + 5, 32, key.begin());
  auto sender = EndpointId::from_public_key(key);
  // Sender bytes that are not a usable public key count as a bad signature, since nothing can be
  // verified against them.
  if (!sender) return std::unexpected(Drop::BadSignature);
  envelope.sender = *sender;
  // The signature is the last kSignatureBytes, and everything before it is what seal_at signed.
  const std::size_t signed_size = bytes.size() - kSignatureBytes;
  if (!verify_signature(envelope.sender, kSignatureContext, bytes.first(signed_size), bytes.subspan(signed_size))) {
    return std::unexpected(Drop::BadSignature);
  }
  envelope.time_ms = get_u64(p + 5 + 64);
  const auto window = static_cast<std::uint64_t>(std::chrono::milliseconds(kClockWindow).count());
  // Accepts time stamps from now minus window to now plus window, inclusive. The first test is
  // written as a sum so that it cannot underflow when now is small.
  if (envelope.time_ms + window < now || envelope.time_ms > now + window) return std::unexpected(Drop::Stale);
  std::copy_n(p + 5 + 64 + 8, kNonceBytes, envelope.nonce.begin());
  std::copy_n(p + 5 + 64 + 8 + kNonceBytes, kNonceBytes, envelope.session.begin());
  // The payload starts right after the fixed header fields, which end kSignatureBytes before
  // kFixedBytes.
  envelope.payload.assign(reinterpret_cast<const char*>(p + kFixedBytes - kSignatureBytes), payload_size);
  if (auto admitted = guard.admit(envelope.sender, envelope.nonce, envelope.time_ms, now); !admitted) {
    return std::unexpected(admitted.error());
  }
  return envelope;
}

// Produces the lines parse_ice_description expects, each ended by a newline. Candidates are
// written as given, so they must already start with "a=candidate:" to parse back.
std::string format(const IceDescription& description) {
  std::string text = "ice-ufrag:" + description.ufrag + "\nice-pwd:" + description.password + "\n";
  for (const auto& candidate : description.candidates) text += candidate + "\n";
  return text;
}

// Every line must end in a newline, so input whose last line lacks one is refused. ufrag and pwd
// may appear once each in any order; a second copy falls to the final branch and is refused. Empty
// input fails only at the end, for lacking credentials.
std::expected<IceDescription, std::string> parse_ice_description(std::string_view payload) {
  IceDescription description;
  bool have_ufrag = false;
  bool have_password = false;
  while (!payload.empty()) {
    const std::size_t end = payload.find('\n');
    if (end == std::string_view::npos) return std::unexpected(std::string("ICE description line is not ended"));
    const std::string_view line = payload.substr(0, end);
    payload.remove_prefix(end + 1);
    if (line.starts_with("ice-ufrag:") && !have_ufrag) {
      description.ufrag = line.substr(10);
      have_ufrag = true;
      // RFC 8445: a ufrag has 4 to 256 characters, a password 22 to 256.
      if (description.ufrag.size() < 4 || description.ufrag.size() > 256 || !ice_chars(description.ufrag)) {
        return std::unexpected(std::string("ICE user fragment is not valid"));
      }
    } else if (line.starts_with("ice-pwd:") && !have_password) {
      description.password = line.substr(8);
      have_password = true;
      if (description.password.size() < 22 || description.password.size() > 256 || !ice_chars(description.password)) {
        return std::unexpected(std::string("ICE password is not valid"));
      }
    } else if (line.starts_with("a=candidate:")) {
      // The count is checked before adding, so exactly kMaxCandidates candidates are allowed and
      // one more fails.
      if (description.candidates.size() >= IceDescription::kMaxCandidates) {
        return std::unexpected(std::string("ICE description has more than 32 candidates"));
      }
      // The 512-character limit counts the "a=candidate:" prefix too.
      if (line.size() > 512 || !printable_line(line)) return std::unexpected(std::string("ICE candidate is not valid"));
      description.candidates.emplace_back(line);
    } else {
      return std::unexpected(std::string("ICE description has an unknown or repeated line"));
    }
  }
  if (!have_ufrag || !have_password) return std::unexpected(std::string("ICE description lacks its credentials"));
  return description;
}

}  // namespace kivo::p2p::rendezvous
