/*
 * Runs the client side of an RFB handshake over an RfbStream: the version exchange, the choice of
 * security type and VNC Authentication, then ClientInit and ServerInit. negotiate performs these
 * steps in the protocol's fixed order, each read or write depending on the one before, and stops
 * at the first failure with an RfbError. open_session connects a TCP socket, wraps it in a stream
 * with the abandon check and negotiates; the stream and the server's description come back
 * together as an RfbConnection.
 */
#include "rfb/handshake.h"

#include <nettle/des.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "kivo/base/text.h"

namespace remote::rfb {
namespace {

constexpr std::uint8_t kSecurityNone = 1;
constexpr std::uint8_t kSecurityVncAuth = 2;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A decimal number from 0 to 255 with an optional leading '+'.
std::optional<std::uint8_t> parse_version_number(std::u32string_view text) {
  // Digits only after an optional '+', so "003" gives 3 while "256" or "3a" fail; the check after
  // each digit keeps value from overflowing.
  if (!text.empty() && text.front() == U'+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - U'0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Reverses the bit order by swapping nibbles, then bit pairs, then single bits; e.g. 0x61 ('a')
// becomes 0x86. VNC Authentication uses each password byte reversed this way as a DES key byte.
std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

std::unexpected<RfbError> fail(RfbErrorKind kind, std::string text) {
  return std::unexpected(RfbError{kind, std::move(text)});
}

// RFB SecurityResult: 0 is success; otherwise the reason the server gives, when it gives one.
std::expected<void, RfbError> read_security_result(RfbStream& stream) {
  auto word = stream.read_u32();
  if (!word) return std::unexpected(word.error());
  if (*word == 0) return {};
  auto reason = read_rfb_string(stream);
  // When the reason itself cannot be read, a fixed text stands in and the read error is not
  // reported.
  return fail(RfbErrorKind::PermissionDenied, reason ? std::move(*reason) : std::string("authentication failed"));
}

std::expected<void, RfbError> vnc_authenticate(RfbStream& stream, std::optional<std::string_view> password) {
  std::array<std::uint8_t, 16> challenge{};
  // Challenge, response and result follow in this order; the result is read only after the whole
  // response is written.
  if (auto ok = stream.read_exact(challenge); !ok) return ok;
  const auto response = vnc_auth_response(challenge, password);
  if (auto ok = stream.write_all(response); !ok) return ok;
  return read_security_result(stream);
}

}  // namespace

// Fields sit at fixed offsets of the 16-byte wire form, the three maxima big-endian; bytes 13 to
// 15 are padding and are ignored.
RfbPixelFormat RfbPixelFormat::parse(std::span<const std::uint8_t, kWireSize> w) {
  RfbPixelFormat f;
  f.bits_per_pixel = w[0];
  f.depth = w[1];
  f.big_endian = w[2] != 0;
  f.true_colour = w[3] != 0;
  f.red_max = static_cast<std::uint16_t>(w[4] << 8 | w[5]);
  f.green_max = static_cast<std::uint16_t>(w[6] << 8 | w[7]);
  f.blue_max = static_cast<std::uint16_t>(w[8] << 8 | w[9]);
  f.red_shift = w[10];
  f.green_shift = w[11];
  f.blue_shift = w[12];
  return f;
}

// The inverse of parse, with the three padding bytes written as zero.
std::array<std::uint8_t, RfbPixelFormat::kWireSize> RfbPixelFormat::encode() const {
  return {bits_per_pixel,
          depth,
          static_cast<std::uint8_t>(big_endian ? 1 : 0),
          static_cast<std::uint8_t>(true_colour ? 1 : 0),
          static_cast<std::uint8_t>(red_max >> 8),
          static_cast<std::uint8_t>(red_max),
          static_cast<std::uint8_t>(green_max >> 8),
          static_cast<std::uint8_t>(green_max),
          static_cast<std::uint8_t>(blue_max >> 8),
          static_cast<std::uint8_t>(blue_max),
          red_shift,
          green_shift,
          blue_shift,
          0,
          0,
          0};
}

std::optional<RfbVersion> parse_protocol_version(std::span<const std::uint8_t> bytes) {
  // Only the exact 12-byte greeting is accepted, and it must be valid UTF-8 beginning "RFB ".
  if (bytes.size() != 12) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto text = kivo::text::decode_utf8(raw);
  if (!text || !text->starts_with(U"RFB ")) return std::nullopt;
  // Trailing white space, such as the newline, is then dropped; e.g. "RFB 003.008\n" leaves
  // "003.008", split at the first dot into 3 and 8. A second dot makes the minor part fail to
  // parse.
  std::u32string_view rest = std::u32string_view(*text).substr(4);
  while (!rest.empty() && is_white_space(rest.back())) rest.remove_suffix(1);
  const auto dot = rest.find(U'.');
  if (dot == std::u32string_view::npos) return std::nullopt;
  const auto major = parse_version_number(rest.substr(0, dot));
  const auto minor = parse_version_number(rest.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return RfbVersion{*major, *minor};
}

// Replies 3.3 to any server below 3.7, including major versions below 3; 3.7 to exactly 3.7; and
// 3.8 to 3.8 and above or any major version above 3.
std::uint8_t choose_minor_version(RfbVersion server) {
  if (server.major < 3) return 3;
  if (server.major > 3) return 8;
  if (server.minor <= 6) return 3;
  if (server.minor == 7) return 7;
  return 8;
}

std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::optional<std::string_view> password) {
  std::uint8_t key[DES_KEY_SIZE] = {};
  if (password) {
    // Only the first eight password bytes are used; a shorter password leaves the remaining key
    // bytes zero.
    for (std::size_t i = 0; i < DES_KEY_SIZE && i < password->size(); ++i) {
      key[i] = reverse_bits(static_cast<std::uint8_t>((*password)[i]));
    }
  }
  des_ctx context;
  // The result only says whether the key is one of DES's weak keys (the all-zero key of an
  // empty password is); the key schedule is set up either way.
  (void)des_set_key(&context, key);
  std::array<std::uint8_t, 16> response{};
  // The two 8-byte halves of the challenge are encrypted separately with the same key.
  des_encrypt(&context, 8, response.data(), challenge.data());
  des_encrypt(&context, 8, response.data() + 8, challenge.data() + 8);
  return response;
}

// Copies well-formed UTF-8 unchanged and replaces each maximal ill-formed prefix with one U+FFFD.
// A lead byte outside C2 to F4 gets length 0 and is replaced on its own; for E0, ED, F0 and F4 the
// second byte's range narrows to exclude overlong forms, surrogates and code points above
// U+10FFFF.
std::string decode_lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The longest prefix of a well-formed sequence is replaced by one U+FFFD.
    std::size_t valid = length == 0 ? 0 : 1;
    // Counts continuation bytes while they fit their ranges, stopping at the end of input; e.g. E2
    // 82 41 gives valid = 2, so one U+FFFD replaces E2 82 and 41 is copied next.
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const std::uint8_t b = bytes[i + valid];
      const bool ok = valid == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out += kReplacement;
      // At least one byte is consumed on each pass, so the loop always advances.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

std::expected<std::string, RfbError> read_rfb_string(RfbStream& stream, std::size_t cap) {
  auto length = stream.read_u32();
  if (!length) return std::unexpected(length.error());
  // Reads at most cap bytes and skips the rest, so the stream ends up at the next field; e.g.
  // length 25 with cap 10 reads 10 bytes and skips 15.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(*length, cap));
  std::vector<std::uint8_t> bytes(kept);
  if (auto ok = stream.read_exact(bytes); !ok) return std::unexpected(ok.error());
  if (auto ok = stream.skip(*length - kept); !ok) return std::unexpected(ok.error());
  return decode_lossy_utf8(bytes);
}

std::expected<RfbServerInit, RfbError> negotiate(RfbStream& stream, std::optional<std::string_view> password,
                                                 bool ask_when_missing) {
  // The error that lets the caller ask the user for a password; both version paths return it
  // before any authentication response is sent.
  const auto need_password = [] {
    return fail(RfbErrorKind::PasswordNeeded, "The VNC server asks for a password");
  };
  std::array<std::uint8_t, 12> greeting{};
  if (auto ok = stream.read_exact(greeting); !ok) return std::unexpected(ok.error());
  const auto server = parse_protocol_version(greeting);
  if (!server) return fail(RfbErrorKind::InvalidData, "bad ProtocolVersion");
  const std::uint8_t minor = choose_minor_version(*server);
  // The minor number is padded to three digits, e.g. "RFB 003.008\n".
  const std::string answer = fmt::format("RFB 003.{:03}\n", minor);
  if (auto ok = stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      !ok) {
    return std::unexpected(ok.error());
  }

  std::uint8_t type = 0;
  if (minor == 3) {
    auto word = stream.read_u32();
    if (!word) return std::unexpected(word.error());
    // In 3.3 the server alone picks the type and sends it as a 32-bit word; only its low byte is
    // kept and no choice is written back.
    type = static_cast<std::uint8_t>(*word & 0xFF);
    if (type == kSecurityVncAuth && !password && ask_when_missing) return need_password();
  } else {
    auto count = stream.read_u8();
    if (!count) return std::unexpected(count.error());
    // A count of zero means the server refuses the connection and follows with its reason.
    if (*count == 0) {
      auto reason = read_rfb_string(stream);
      if (!reason) return std::unexpected(reason.error());
      return fail(RfbErrorKind::PermissionDenied, std::move(*reason));
    }
    // 255 bytes hold as many types as an 8-bit count can announce.
    std::array<std::uint8_t, 255> offered{};
    const auto types = std::span(offered).first(*count);
    if (auto ok = stream.read_exact(types); !ok) return std::unexpected(ok.error());
    // None is preferred over VNC Authentication whatever order the server lists them in.
    if (std::ranges::find(types, kSecurityNone) != types.end()) {
      type = kSecurityNone;
    } else if (std::ranges::find(types, kSecurityVncAuth) != types.end()) {
      type = kSecurityVncAuth;
    } else {
      return fail(RfbErrorKind::Unsupported, "no supported VNC security type");
    }
    // Leaving before the choice costs the server nothing and counts as no failed attempt.
    if (type == kSecurityVncAuth && !password && ask_when_missing) return need_password();
    if (auto ok = stream.write_all(std::span(&type, 1)); !ok) return std::unexpected(ok.error());
  }

  if (type == kSecurityNone) {
    // Of the versions this client speaks, only 3.8 sends a SecurityResult after the None type.
    if (minor == 8) {
      if (auto ok = read_security_result(stream); !ok) return std::unexpected(ok.error());
    }
  } else if (type == kSecurityVncAuth) {
    // Without a password and with ask_when_missing false, the response is computed with no
    // password bytes in the key and the server decides.
    if (auto ok = vnc_authenticate(stream, password); !ok) {
      auto error = ok.error();
      // A refusal after VNC Authentication is reported as PasswordRefused; stream errors such as
      // EndOfStream keep their own kind.
      if (error.kind == RfbErrorKind::PermissionDenied) error.kind = RfbErrorKind::PasswordRefused;
      return std::unexpected(std::move(error));
    }
  } else {
    return fail(RfbErrorKind::Unsupported, fmt::format("unhandled security type {}", type));
  }

  // ClientInit: shared, so other viewers of the desktop stay connected.
  const std::uint8_t shared = 1;
  if (auto ok = stream.write_all(std::span(&shared, 1)); !ok) return std::unexpected(ok.error());

  // ServerInit: width and height, the 16-byte pixel format at offset 4, then the name length at
  // offset 20, all big-endian.
  std::array<std::uint8_t, 24> init{};
  if (auto ok = stream.read_exact(init); !ok) return std::unexpected(ok.error());
  RfbServerInit result;
  result.width = static_cast<std::uint16_t>(init[0] << 8 | init[1]);
  result.height = static_cast<std::uint16_t>(init[2] << 8 | init[3]);
  result.pixel_format = RfbPixelFormat::parse(std::span(init).subspan<4, RfbPixelFormat::kWireSize>());
  const std::uint32_t name_length = (std::uint32_t{init[20]} << 24) | (std::uint32_t{init[21]} << 16) |
                                    (std::uint32_t{init[22]} << 8) | init[23];
  // Both limits are checked before the name is read, so the name buffer never grows past
  // kMaxServerNameBytes and a framebuffer with a zero side is refused.
  if (name_length > kMaxServerNameBytes) {
    return fail(RfbErrorKind::InvalidData, "RFB server name exceeds the 16 KiB limit");
  }
  // Width times height in 64 bits; e.g. 4096 × 4096 gives 16,777,216 pixels, compared with
  // kMaxFramebufferPixels.
  const std::uint64_t pixels = std::uint64_t{result.width} * result.height;
  if (pixels == 0 || pixels > kMaxFramebufferPixels) {
    return fail(RfbErrorKind::InvalidData, "RFB framebuffer dimensions exceed the 16 megapixel limit");
  }
  std::vector<std::uint8_t> name(name_length);
  if (auto ok = stream.read_exact(name); !ok) return std::unexpected(ok.error());
  result.name = decode_lossy_utf8(name);
  return result;
}

std::expected<RfbConnection, RfbError> open_session(const std::string& host, std::uint16_t port,
                                                    std::optional<std::string_view> password,
                                                    bool ask_when_missing, AbandonCheck abandoned) {
  // The abandon check goes to the connect first and is then moved into the stream, so it also
  // reaches every later read and write.
  auto socket = connect_tcp(host, port, abandoned);
  if (!socket) return std::unexpected(std::move(socket.error()));
  RfbStream stream = RfbStream::over_socket(std::move(*socket), std::move(abandoned));
  auto server = negotiate(stream, password, ask_when_missing);
  if (!server) return std::unexpected(std::move(server.error()));
  return RfbConnection{std::move(stream), std::move(*server)};
}

std::optional<kivo::secrets::SecretText> vnc_password_from_environment() {
  const char* value = std::getenv("REMOTE_VNC_PASSWORD");
  // An unset variable, or one that is not valid UTF-8, gives no password.
  if (value == nullptr || !kivo::text::is_valid_utf8(value)) return std::nullopt;
  return kivo::secrets::SecretText(value);
}

}  // namespace remote::rfb
