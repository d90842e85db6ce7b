// Rendezvous messages: what a receiver accepts and everything it drops, and the text forms the
// configuration is given in.

#include "kivo/p2p/rendezvous_message.h"

#include <gtest/gtest.h>

#include "kivo/p2p/reach_config.h"
#include "kivo/p2p/rendezvous.h"
#include "kivo/testing/scoped_env.h"

namespace kivo::p2p::rendezvous {
namespace {

// Derives a repeatable identity from a 32-byte seed filled with one value, so device(1), device(2)
// and device(3) are three distinct keys that stay the same from run to run.
DeviceIdentity device(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return DeviceIdentity::from_seed(seed);
}

// A fixed clock reading in milliseconds shared by every case; the stale cases seal 61,000 ms
// before and after it, and open is always called at exactly this time.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Every nonce byte is `nonce`, so messages sealed with different nonce values are not taken as
// replays of one another by the shared guard.
Envelope offer(const DeviceIdentity& from, const DeviceIdentity& to, std::uint64_t time = kNow,
               std::uint8_t nonce = 1) {
  Envelope e{.kind = Kind::Offer, .sender = from.endpoint(), .recipient = to.endpoint(), .time_ms = time};
  e.nonce.fill(nonce);
  e.session.fill(9);
  e.payload = "ice-ufrag:abcd\nice-pwd:0123456789012345678901\n";
  return e;
}

// The first open admits the message and records its nonce in `guard`. The cases below reuse that
// same guard, so "replayed" fails on the nonce, while every other case must fail for its own
// listed reason.
TEST(RendezvousMessage, AcceptsASignedFreshMessageOnceAndDropsEveryOtherKind) {
  const auto viewer = device(1);
  const auto sharer = device(2);
  const auto other = device(3);
  const auto sealed = *seal_at(viewer, offer(viewer, sharer));
  ReplayGuard guard;
  auto opened = open(sealed, sharer.endpoint(), kNow, guard);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, viewer.endpoint());
  EXPECT_EQ(opened->payload, offer(viewer, sharer).payload);
  EXPECT_EQ(opened->session, offer(viewer, sharer).session);

  // Flips the lowest bit of one byte in a copy of `sealed`. The length stays the same, so the
  // failure must come from the signature check and not from parsing.
  const auto flipped = [&](std::size_t at) {
    auto bytes = sealed;
    bytes[at] ^= 0x01;
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t now;
    Drop drop;
  } cases[] = {
      {"replayed", sealed, kNow, Drop::Replayed},
      {"for another device", *seal_at(viewer, offer(viewer, other, kNow, 2)), kNow, Drop::Misaddressed},
      {"payload changed", flipped(sealed.size() - 70), kNow, Drop::BadSignature},
      {"signature changed", flipped(sealed.size() - 1), kNow, Drop::BadSignature},
      {"time changed", flipped(4 + 1 + 64 + 7), kNow, Drop::BadSignature},
      {"sender swapped",
       [&] {
         // Sealed with its own nonce 7, then another device's endpoint is written over 32 bytes
         // from offset 5. The length and signature are left as they were, so only the signature
         // check can catch the changed sender.
         auto bytes = *seal_at(viewer, offer(viewer, sharer, kNow, 7));
         std::copy(other.endpoint().bytes.begin(), other.endpoint().bytes.end(), bytes.begin() + 5);
         return bytes;
       }(),
       kNow, Drop::BadSignature},
      {"too old", *seal_at(viewer, offer(viewer, sharer, kNow - 61'000, 3)), kNow, Drop::Stale},
      {"from the future", *seal_at(viewer, offer(viewer, sharer, kNow + 61'000, 4)), kNow, Drop::Stale},
      {"cut short", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), kNow, Drop::Malformed},
      {"trailing byte",
       [&] {
         // One zero byte after an otherwise valid message makes it Malformed, so open needs an
         // exact length and not just enough bytes.
         auto b = sealed;
         b.push_back(0);
         return b;
       }(),
       kNow, Drop::Malformed},
      {"not a message", std::vector<std::uint8_t>(200, 0x41), kNow, Drop::Malformed},
      {"empty", {}, kNow, Drop::Malformed},
  };
  // Each case is opened as the sharer at its own `now`. None may succeed, and describe() labels
  // any mismatch in the Drop value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = open(c.bytes, sharer.endpoint(), c.now, guard);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.drop) << describe(result.error());
  }
  // Only accepted messages are remembered.
  EXPECT_EQ(guard.size(), 1u);
}

// admit takes the sender, the nonce, the message's time and the current time, in that order.
TEST(RendezvousMessage, TheReplayGuardForgetsOnlyWhatCanNoLongerPassTheClock) {
  const auto viewer = device(1);
  ReplayGuard guard;
  Nonce nonce{};
  ASSERT_TRUE(guard.admit(viewer.endpoint(), nonce, kNow, kNow));
  // The same nonce 60,000 ms later is still within the window, so it is refused as a replay.
  EXPECT_EQ(guard.admit(viewer.endpoint(), nonce, kNow, kNow + 60'000).error(), Drop::Replayed);
  // Past the window the old message fails the time check, so its nonce may go.
  EXPECT_TRUE(guard.admit(viewer.endpoint(), nonce, kNow + 120'002, kNow + 120'002));
  // Full of live nonces, the guard refuses rather than forgets.
  ReplayGuard full;
  // Fills the guard to kCapacity with nonces that differ in their first two bytes, taken from the
  // low 16 bits of `i`. All are stamped kNow, so none has expired when the next one arrives.
  for (std::size_t i = 0; i < ReplayGuard::kCapacity; ++i) {
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(full.admit(viewer.endpoint(), nonce, kNow, kNow));
  }
  // A 0xee fill differs from every stored nonce, whose bytes from index 2 on are zero. The refusal
  // is therefore Busy and not Replayed.
  nonce.fill(0xee);
  EXPECT_EQ(full.admit(viewer.endpoint(), nonce, kNow, kNow).error(), Drop::Busy);
}

TEST(RendezvousMessage, IceDescriptionsRoundTripAndHostileOnesAreRefused) {
  const IceDescription description{
      "abcd", "0123456789abcdef012345", {"a=candidate:1 1 UDP 2013266431 127.0.0.1 40000 typ host"}};
  auto parsed = parse_ice_description(format(description));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->ufrag, description.ufrag);
  EXPECT_EQ(parsed->candidates, description.candidates);

  // Otherwise valid, but with 33 candidate lines, so its refusal can only come from the number of
  // candidates.
  std::string many = "ice-ufrag:abcd\nice-pwd:0123456789abcdef012345\n";
  for (int i = 0; i < 33; ++i) many += "a=candidate:1 1 UDP 1 127.0.0.1 1 typ host\n";
  // Each string breaks one rule: a missing ufrag, a ufrag too short, a character outside the
  // ice-char set, a short password, a repeated ufrag, a last line without a newline, a control
  // byte in a candidate, or a line of an unaccepted kind.
  for (const std::string& bad : {
           std::string("ice-pwd:0123456789abcdef012345\n"),                  // no ufrag
           std::string("ice-ufrag:abc\nice-pwd:0123456789abcdef012345\n"),   // ufrag too short
           std::string("ice-ufrag:ab;d\nice-pwd:0123456789abcdef012345\n"),  // not ice-chars
           std::string("ice-ufrag:abcd\nice-pwd:short\n"),
           std::string("ice-ufrag:abcd\nice-ufrag:abce\nice-pwd:0123456789abcdef012345\n"),
           std::string("ice-ufrag:abcd\nice-pwd:0123456789abcdef012345"),  // line not ended
           std::string("ice-ufrag:abcd\nice-pwd:0123456789abcdef012345\na=candidate:\x01\n"),
           std::string("ice-ufrag:abcd\nice-pwd:0123456789abcdef012345\nm=audio\n"),
           many,
       }) {
    EXPECT_FALSE(parse_ice_description(bad)) << bad;
  }
}

TEST(ReachConfig, AddressesAndRelaysAreReadFromTheirTextForms) {
  auto plain = parse_rendezvous_address("broker.example:1883");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "broker.example");
  EXPECT_EQ(plain->port, 1883);
  EXPECT_FALSE(plain->tls);
  // The user ends at the first colon, so the password keeps its own colons ("pa:ss"). An IPv6 host
  // is bracketed in the input and in display() but stored bare in host.
  auto tls = parse_rendezvous_address("mqtts://user:pa:ss@[::1]:8883");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "::1");
  EXPECT_EQ(tls->user, "user");
  EXPECT_EQ(tls->password, "pa:ss");
  EXPECT_EQ(tls->display(), "[::1]:8883");
  // Refused in order: no port, port 0, port above 65535, a non-digit port, an empty host, an empty
  // user before '@', and an unclosed bracket.
  for (const char* bad : {"broker", "broker:0", "broker:65536", "broker:12x", ":1883", "mqtt://@host:1", "[::1:1883"}) {
    EXPECT_FALSE(parse_rendezvous_address(bad)) << bad;
  }

  // The TURN form is user:password@host:port, with an optional "turn:" prefix. As with the
  // rendezvous address, the password keeps its colons.
  auto turn = parse_turn_server("turn:me:s3cr:et@127.0.0.1:3478");
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->user, "me");
  EXPECT_EQ(turn->password, "s3cr:et");
  EXPECT_EQ(turn->server.address, "127.0.0.1");
  EXPECT_EQ(turn->server.port, 3478);
  // Without the prefix the form still parses, and the host localhost becomes the address
  // 127.0.0.1.
  EXPECT_EQ(parse_turn_server("me:pw@localhost:3478")->server.address, "127.0.0.1");
  // Refused: no credentials, a user without a password, an empty user, and no port.
  for (const char* bad : {"127.0.0.1:3478", "me@127.0.0.1:3478", ":pw@127.0.0.1:3478", "me:pw@127.0.0.1"}) {
    EXPECT_FALSE(parse_turn_server(bad)) << bad;
  }
}

// With all five variables unset, the result is a success holding an empty optional: no network
// configured, which is not an error.
TEST(ReachConfig, TheEnvironmentNamesTheNetworkOrNothing) {
  using kivo::testing::ScopedEnv;
  ScopedEnv rendezvous("KIVO_RENDEZVOUS", nullptr);
  ScopedEnv turn("KIVO_TURN", nullptr);
  ScopedEnv stun("KIVO_STUN", nullptr);
  ScopedEnv addresses("KIVO_ICE_ADDRESSES", nullptr);
  ScopedEnv policy("KIVO_ICE_POLICY", nullptr);
  auto none = reach_config_from_environment();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // KIVO_STUN stays unset, yet ice.stun has port 3478 below, so STUN is taken from the TURN
  // server.
  rendezvous.set("127.0.0.1:1883");
  turn.set("u:p@127.0.0.1:3478");
  addresses.set("127.0.0.1,::1");
  policy.set("relay");
  auto all = reach_config_from_environment();
  ASSERT_TRUE(all && *all) << (all ? "" : all.error());
  EXPECT_EQ((*all)->ice.local_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE((*all)->ice.relay_only);
  EXPECT_EQ((*all)->ice.stun->port, 3478);

  const struct {
    const char* variable;
    const char* value;
  } wrong[] = {{"KIVO_ICE_ADDRESSES", "localhost"}, {"KIVO_ICE_POLICY", "direct"}, {"KIVO_TURN", "nonsense"}};
  // Each wrong value is set on its own, and the error text must name the variable that holds it.
  for (const auto& w : wrong) {
    ScopedEnv bad(w.variable, w.value);
    auto config = reach_config_from_environment();
    ASSERT_FALSE(config) << w.variable;
    EXPECT_NE(config.error().find(w.variable), std::string::npos) << config.error();
  }
  // The policy is still "relay", so removing TURN turns the whole configuration into an error that
  // names KIVO_TURN.
  turn.set(std::nullopt);
  auto relay_without_turn = reach_config_from_environment();
  ASSERT_FALSE(relay_without_turn);
  EXPECT_NE(relay_without_turn.error().find("KIVO_TURN"), std::string::npos);
}

}  // namespace
}  // namespace kivo::p2p::rendezvous
