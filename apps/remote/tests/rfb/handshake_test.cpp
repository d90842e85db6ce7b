// The handshake against scripted servers: version exchange, security negotiation, VNC
// Authentication and ServerInit, with every size a server declares at its edges.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "rfb/handshake.h"
#include "wire.h"

namespace remote::rfb {
namespace {

using testing::Bytes;
using testing::put16;
using testing::put32;
using testing::put8;
using testing::put_string;
using testing::put_text;

// This makes a view over the string's own bytes without copying them, so it is valid only while
// the string lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ProtocolVersion, ParsesAndChoosesTheAnswer) {
  struct Case {
    std::string greeting;
    std::optional<RfbVersion> version;
  };
  const Case cases[] = {
      {"RFB 003.008\n", RfbVersion{3, 8}},
      {"RFB 003.003\n", RfbVersion{3, 3}},
      {"RFB 003.889\n", std::nullopt},  // 889 > 255
      {"RFB 003.255\n", RfbVersion{3, 255}},
      {"RFB 003.256\n", std::nullopt},
      {"RFB 4.1     ", RfbVersion{4, 1}},
      {"RFB +3.+8\n\n\n", RfbVersion{3, 8}},
      {"RFB 3.8\t \r\n ", RfbVersion{3, 8}},
      {"RFB 3.8 x\n  ", std::nullopt},
      {"rfb 003.008\n", std::nullopt},
      {"RFB 003008\n ", std::nullopt},
      {"RFB 003.00a\n", std::nullopt},
      {"RFB 003.-08\n", std::nullopt},
      {"RFB .008\n   ", std::nullopt},
      {"RFB 003.\n   ", std::nullopt},
      {"RFB 3.8.1\n  ", std::nullopt},
      {"RFB 3.8\xc2\xa0\xc2\xa0\n", RfbVersion{3, 8}},  // no-break spaces are white space
      {"RFB 003.0\xff\n\n", std::nullopt},                // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    ASSERT_EQ(c.greeting.size(), 12u);
    EXPECT_EQ(parse_protocol_version(as_bytes(c.greeting)), c.version);
  }
  struct Choice {
    RfbVersion server;
    std::uint8_t minor;
  };
  // The chosen answer works out as: anything below 3.7 gives 3, 3.7 gives 7, and 3.8 or above
  // gives 8. For example, {3,6} gives 3, {3,200} gives 8 and {4,0} gives 8.
  for (const auto& c : {Choice{{2, 9}, 3}, Choice{{3, 0}, 3}, Choice{{3, 5}, 3}, Choice{{3, 6}, 3},
                        Choice{{3, 7}, 7}, Choice{{3, 8}, 8}, Choice{{3, 200}, 8}, Choice{{4, 1}, 8},
                        Choice{{4, 0}, 8}}) {
    // The cast to int makes the uint8_t fields print as numbers instead of characters.
    EXPECT_EQ(choose_minor_version(c.server), c.minor) << int(c.server.major) << "." << int(c.server.minor);
  }
}

TEST(VncAuthentication, DesWithBitReversedPasswordBytes) {
  // Known DES answers: key 0123456789ABCDEF on "Now is t", and the all-zero key on zeros.
  // Password bytes are the key bytes with their bit order reversed.
  const std::string password("\x80\xC4\xA2\xE6\x91\xD5\xB3\xF7", 8);
  // Only the first 8 of the 16 challenge bytes are set, and only the first 8 response bytes are
  // compared.
  std::array<std::uint8_t, 16> challenge{0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  const auto response = vnc_auth_response(challenge, password);
  const std::array<std::uint8_t, 8> now_is_t{0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  EXPECT_TRUE(std::equal(now_is_t.begin(), now_is_t.end(), response.begin()));
  challenge.fill(0);
  const auto zero = vnc_auth_response(challenge, std::nullopt);
  const std::array<std::uint8_t, 8> zero_block{0x8C, 0xA6, 0x4D, 0xE9, 0xC1, 0xB1, 0x23, 0xA7};
  // Two independent blocks: equal halves give equal ciphertexts.
  EXPECT_TRUE(std::equal(zero_block.begin(), zero_block.end(), zero.begin()));
  EXPECT_TRUE(std::equal(zero_block.begin(), zero_block.end(), zero.begin() + 8));

  // The challenge bytes are i*17+3, kept to 8 bits. For example, i=15 gives 258, which wraps to 2,
  // so every byte differs from the zero challenge.
  for (std::size_t i = 0; i < 16; ++i) challenge[i] = static_cast<std::uint8_t>(i * 17 + 3);
  // Only the first 8 password bytes count, and "" behaves like no password. A 7-byte password
  // gives a different answer from its 8-byte extension.
  EXPECT_EQ(vnc_auth_response(challenge, "secret12xy"), vnc_auth_response(challenge, "secret12"));
  EXPECT_EQ(vnc_auth_response(challenge, ""), vnc_auth_response(challenge, std::nullopt));
  EXPECT_NE(vnc_auth_response(challenge, "secret1"), vnc_auth_response(challenge, "secret12"));
}

// Each invalid sequence becomes the replacement character's three bytes. The cases show how many
// replacements each kind of bad input yields: one for a cut sequence, and one for each byte of a
// surrogate or overlong form.
TEST(RfbString, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82z", "\xef\xbf\xbdz"},  // a cut three-byte sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogates are not UTF-8
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"end\xf0\x9f", "end\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy_utf8(as_bytes(c.bytes)), c.text);
}

// A server script: the bytes it sends; the client's answers are checked after.
struct Run {
  // The outcome of negotiate, paired with every byte the client wrote, so the tests can check both
  // the result and the exact answers sent.
  std::expected<RfbServerInit, RfbError> result;
  Bytes written;
};

// negotiate runs over an in-memory stream that serves the scripted bytes. By default there is no
// password and ask is off.
Run negotiate_with(const Bytes& server, std::optional<std::string> password = std::nullopt, bool ask = false) {
  RfbStream stream = RfbStream::over_memory(server);
  auto result = negotiate(stream, password, ask);
  return {std::move(result), stream.written()};
}

Bytes greeting(std::string_view version) {
  Bytes out;
  put_text(out, version);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes bytes(std::initializer_list<std::uint8_t> list) { return Bytes(list); }

Bytes word(std::uint32_t v) {
  Bytes out;
  put32(out, v);
  return out;
}

std::string text_of(const Bytes& b, std::size_t from, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(Negotiate, SecurityTypesPerVersion) {
  const Bytes init = testing::server_init(1024, 768, "desk");
  {
    SCOPED_TRACE("3.8 offering VNC Authentication then None gets None, then a SecurityResult");
    // The server offers two types, 2 and 1. The client picks None (1), reads SecurityResult 0,
    // then ServerInit. It writes its version, the chosen type 1, and a ClientInit byte of 1.
    const auto run = negotiate_with(concat({greeting("RFB 003.008\n"), bytes({2, 2, 1}), word(0), init}));
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(run.result->width, 1024);
    EXPECT_EQ(run.result->height, 768);
    EXPECT_EQ(run.result->name, "desk");
    EXPECT_EQ(run.written, concat({greeting("RFB 003.008\n"), bytes({1, 1})}));
  }
  {
    SCOPED_TRACE("3.7 with None: ClientInit follows the type directly");
    // On 3.7 a SecurityResult follows only the challenge, not None, so the script has no word(0)
    // and ServerInit comes straight after.
    const auto run = negotiate_with(concat({greeting("RFB 003.007\n"), bytes({1, 1}), init}));
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(run.written, concat({greeting("RFB 003.007\n"), bytes({1, 1})}));
  }
  {
    SCOPED_TRACE("3.5 is answered as 3.3; type 1 in the last byte of the word");
    // On 3.3 the server picks the type, so the client writes just its version and the ClientInit
    // byte.
    const auto run = negotiate_with(concat({greeting("RFB 003.005\n"), bytes({9, 9, 9, 1}), init}));
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(run.written, concat({greeting("RFB 003.003\n"), bytes({1})}));
  }
  {
    SCOPED_TRACE("4.1 is answered as 3.8");
    const auto run = negotiate_with(concat({greeting("RFB 004.001\n"), bytes({1, 1}), word(0), init}));
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(text_of(run.written, 0, 12), "RFB 003.008\n");
  }
  {
    SCOPED_TRACE("3.8 offering only VNC Authentication: challenge and response");
    Bytes challenge(16);
    for (std::size_t i = 0; i < 16; ++i) challenge[i] = static_cast<std::uint8_t>(i);
    // The client writes its version, the chosen type 2, the 16-byte response to this challenge
    // under "pw", and ClientInit.
    const auto run = negotiate_with(concat({greeting("RFB 003.008\n"), bytes({1, 2}), challenge, word(0), init}),
                                    "pw");
    ASSERT_TRUE(run.result) << run.result.error().text;
    std::array<std::uint8_t, 16> c{};
    std::copy(challenge.begin(), challenge.end(), c.begin());
    const auto response = vnc_auth_response(c, "pw");
    EXPECT_EQ(run.written, concat({greeting("RFB 003.008\n"), bytes({2}), Bytes(response.begin(), response.end()),
                                   bytes({1})}));
  }
  {
    SCOPED_TRACE("3.3 choosing VNC Authentication reads a SecurityResult too");
    const auto run = negotiate_with(concat({greeting("RFB 003.003\n"), word(2), Bytes(16, 7), word(0), init}));
    ASSERT_TRUE(run.result) << run.result.error().text;
    // The expected 29 bytes are 12 for the version, 16 for the response and 1 for ClientInit.
    // Nothing is written for the type, because on 3.3 the server chose it.
    EXPECT_EQ(run.written.size(), 12u + 16u + 1u);
    EXPECT_EQ(run.written.back(), 1);
  }
}

TEST(Negotiate, FailuresCarryTheirKindAndText) {
  struct Case {
    const char* what;
    Bytes server;
    RfbErrorKind kind;
    std::string text;
  };
  const Bytes v38 = greeting("RFB 003.008\n");
  Bytes refused = concat({v38, bytes({0})});
  put_string(refused, "Too many security failures");
  Bytes auth_reason = concat({v38, bytes({1, 2}), Bytes(16, 0), word(1)});
  put_string(auth_reason, "Authentication failure");
  // A SecurityResult failure sent with no reason, or with a reason cut short, gives the generic
  // "authentication failed" rather than EndOfStream. A failed result after None counts as
  // PermissionDenied, not PasswordRefused.
  const Case cases[] = {
      {"minor above 255", greeting("RFB 003.889\n"), RfbErrorKind::InvalidData, "bad ProtocolVersion"},
      {"no types offered", refused, RfbErrorKind::PermissionDenied, "Too many security failures"},
      {"only unknown types", concat({v38, bytes({2, 5, 16})}), RfbErrorKind::Unsupported,
       "no supported VNC security type"},
      {"3.3 refusal", concat({greeting("RFB 003.003\n"), word(0)}), RfbErrorKind::Unsupported,
       "unhandled security type 0"},
      {"3.3 other type", concat({greeting("RFB 003.003\n"), word(0x01020310)}), RfbErrorKind::Unsupported,
       "unhandled security type 16"},
      {"SecurityResult with reason", auth_reason, RfbErrorKind::PasswordRefused, "Authentication failure"},
      {"SecurityResult, connection closed", concat({greeting("RFB 003.007\n"), bytes({1, 2}), Bytes(16, 0), word(1)}),
       RfbErrorKind::PasswordRefused, "authentication failed"},
      {"SecurityResult, reason cut short", concat({v38, bytes({1, 2}), Bytes(16, 0), word(1), word(10), bytes({'a'})}),
       RfbErrorKind::PasswordRefused, "authentication failed"},
      {"None on 3.8, SecurityResult failed", concat({v38, bytes({1, 1}), word(1)}), RfbErrorKind::PermissionDenied,
       "authentication failed"},
      {"closed during the greeting", greeting("RFB 003"), RfbErrorKind::EndOfStream, "failed to fill whole buffer"},
      {"closed before ServerInit", concat({v38, bytes({1, 1}), word(0)}), RfbErrorKind::EndOfStream,
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = negotiate_with(c.server);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind, c.kind);
    EXPECT_EQ(run.result.error().text, c.text);
  }
}

// Asking the user instead of sending the empty password: the client leaves before answering
// the challenge, and says nothing more than its version.
TEST(Negotiate, AMissingPasswordIsAskedFor) {
  const Bytes init = testing::server_init(640, 480, "desk");
  struct Case {
    const char* what;
    Bytes server;
    std::optional<std::string> password;
    std::optional<RfbErrorKind> failure;
    std::size_t written;
  };
  // The counts in the last column follow from what is written. 12 means only the version was sent;
  // even the chosen type is withheld. 14 is the version plus type 1 and ClientInit. 30 is 12 + 1 +
  // 16 + 1, for version, type, response and ClientInit.
  const Case cases[] = {
      {"3.8, only VNC Authentication", concat({greeting("RFB 003.008\n"), bytes({1, 2}), Bytes(16, 0)}), std::nullopt,
       RfbErrorKind::PasswordNeeded, 12},
      {"3.3, the server chose VNC Authentication", concat({greeting("RFB 003.003\n"), word(2), Bytes(16, 0)}),
       std::nullopt, RfbErrorKind::PasswordNeeded, 12},
      {"3.8, None offered too: no question", concat({greeting("RFB 003.008\n"), bytes({2, 2, 1}), word(0), init}),
       std::nullopt, std::nullopt, 14},
      {"3.8, a password given is used", concat({greeting("RFB 003.008\n"), bytes({1, 2}), Bytes(16, 0), word(0), init}),
       "pw", std::nullopt, 12 + 1 + 16 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = negotiate_with(c.server, c.password, true);
    if (c.failure) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().kind, *c.failure);
    } else {
      EXPECT_TRUE(run.result) << run.result.error().text;
    }
    EXPECT_EQ(run.written.size(), c.written);
  }
}

TEST(Negotiate, ServerInitSizesAtTheirLimits) {
  const Bytes prefix = concat({greeting("RFB 003.007\n"), bytes({1, 1})});
  // This builds a 3.7 script with None, then a ServerInit made of width, height, the client's
  // pixel format, a declared name length, and `body` bytes of 'n'.
  auto init = [&](std::uint16_t w, std::uint16_t h, std::uint32_t name_length, std::size_t body) {
    Bytes out = prefix;
    put16(out, w);
    put16(out, h);
    const auto format = kClientPixelFormat.encode();
    out.insert(out.end(), format.begin(), format.end());
    put32(out, name_length);
    out.insert(out.end(), body, 'n');
    return out;
  };
  const std::string dims = "RFB framebuffer dimensions exceed the 16 megapixel limit";
  const std::string name = "RFB server name exceeds the 16 KiB limit";
  const std::string eof = "failed to fill whole buffer";
  struct Case {
    Bytes server;
    std::string failure;  // "" when accepted
  };
  // The dimension limit is on width times height. 4096 × 4096 = 16,777,216 is accepted, while 4097
  // × 4096 = 16,781,312 is refused. Likewise 65535 × 256 = 16,776,960 passes and 65535 × 257 =
  // 16,842,495 fails. Zero in either dimension fails too. A name of 16384 bytes is accepted, 16385
  // is not, and a declared 16384 with only 100 bytes present ends the stream.
  const Case cases[] = {
      {init(4096, 4096, 0, 0), ""},
      {init(4097, 4096, 0, 0), dims},
      {init(0, 768, 0, 0), dims},
      {init(1024, 0, 0, 0), dims},
      {init(65535, 256, 0, 0), ""},
      {init(65535, 257, 0, 0), dims},
      {init(65535, 65535, 0, 0), dims},
      {init(8, 8, 16384, 16384), ""},
      {init(8, 8, 16385, 16385), name},
      {init(8, 8, 0xFFFFFFFF, 0), name},
      {init(0, 0, 16385, 0), name},  // the name's limit is checked first
      {init(8, 8, 16384, 100), eof},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto run = negotiate_with(cases[i].server);
    if (cases[i].failure.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().text;
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().text, cases[i].failure);
    }
  }
}

TEST(Negotiate, ReasonLengthsAtTheirEdges) {
  const Bytes v38 = greeting("RFB 003.008\n");
  // The server offers no types (count 0), then a declared reason length and `body` bytes of 'r'.
  auto refusal = [&](std::uint32_t length, std::size_t body) {
    Bytes out = concat({v38, bytes({0}), word(length)});
    out.insert(out.end(), body, 'r');
    return out;
  };
  {
    const auto run = negotiate_with(refusal(0, 0));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind, RfbErrorKind::PermissionDenied);
    // A server's refusal may carry an empty reason. The kind still says it was refused.
    EXPECT_EQ(run.result.error().text, "");
  }
  {
    // Exactly the cap is kept whole; one more byte is read and dropped.
    const auto at_cap = negotiate_with(refusal(kMaxReasonBytes, kMaxReasonBytes));
    ASSERT_FALSE(at_cap.result);
    EXPECT_TRUE(at_cap.result.error().text == std::string(kMaxReasonBytes, 'r'));
    // This case is run on its own stream so bytes_read can be checked. The byte beyond the cap is
    // consumed and dropped, which leaves the stream just past the declared reason.
    const Bytes server = refusal(kMaxReasonBytes + 1, kMaxReasonBytes + 1);
    RfbStream stream = RfbStream::over_memory(server);
    const auto over = negotiate(stream, std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().text == std::string(kMaxReasonBytes, 'r')) << over.error().text.size();
    EXPECT_EQ(stream.bytes_read(), v38.size() + 1 + 4 + kMaxReasonBytes + 1);
  }
  {
    // A length of 2^32 − 1 with no body: the stream ends; nothing of that size is allocated.
    const auto run = negotiate_with(refusal(0xFFFFFFFF, 10));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind, RfbErrorKind::EndOfStream);
  }
}

TEST(OpenSession, RefusedConnectionKeepsItsKind) {
  // A port nobody listens on (bound, never listening).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // A TCP connect to a port that is bound but not listening is refused. The socket stays open
  // through the attempt so that no other listener can take the port, and is closed only
  // afterwards.
  const auto refused = open_session("127.0.0.1", ntohs(address.sin_port), std::nullopt);
  ::close(fd);
  ASSERT_FALSE(refused);
  // The refusal is kept as ConnectionRefused rather than folded into a general failure, so callers
  // can tell it apart.
  EXPECT_EQ(refused.error().kind, RfbErrorKind::ConnectionRefused);

}

}  // namespace
}  // namespace remote::rfb
