#include "vt/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vt_test_support.h"

namespace remote::vt {
namespace {

struct Decoded {
  std::string text;        // what was decoded, encoded again
  std::size_t taken = 0;   // bytes of input it stands for
};

// As the parser calls it: again and again until it takes nothing more.
Decoded decode_all(std::string_view input) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(input.data());
  const auto* end = begin + input.size();
  const std::uint8_t* p = begin;
  Decoded result;
  for (;;) {
    char32_t out[64];
    std::size_t count = 0;
    const std::uint8_t* next = utf8::decode_text(p, end, out, std::size(out), &count);
    for (std::size_t i = 0; i < count; ++i) result.text += testing::to_utf8(out[i]);
    if (next == p) break;
    p = next;
  }
  result.taken = static_cast<std::size_t>(p - begin);
  return result;
}

// Characters of every length, `bytes` long or a little more.
std::string mixed_text(std::size_t bytes) {
  static constexpr std::string_view kCharacters[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", " ", "\xf0\x9f\x98\x80", "\xd0\x96", "z"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kCharacters[i % std::size(kCharacters)];
  return out;
}

// Wherever it lands in a block, the decoder takes every well-formed character and stops
// before anything the parser must see itself: controls, C1 written as UTF-8, and every
// way of breaking UTF-8. What it takes, encoded again, is exactly the bytes it consumed.
TEST(Utf8Text, TakesTextAndStopsBeforeEverythingElse) {
  const std::vector<std::pair<std::string_view, std::string>> taken = {
      {"DEL", "\x7f"},
      {"U+00A0", "\xc2\xa0"},
      {"U+07FF", "\xdf\xbf"},
      {"U+0800", "\xe0\xa0\x80"},
      {"U+D7FF", "\xed\x9f\xbf"},
      {"U+E000", "\xee\x80\x80"},
      {"U+FFFF", "\xef\xbf\xbf"},
      {"U+10000", "\xf0\x90\x80\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
      {"combining mark", "e\xcc\x81"},
  };
  const std::vector<std::pair<std::string_view, std::string>> stops = {
      {"LF", "\n"},
      {"ESC", "\x1b[m"},
      {"NUL", std::string(1, '\0')},
      {"C1 U+0080", "\xc2\x80"},
      {"C1 U+009F", "\xc2\x9f"},
      {"lone continuation", "\x80"},
      {"overlong two bytes", "\xc0\xaf"},
      {"overlong two bytes, C1", "\xc1\xbf"},
      {"overlong three bytes", "\xe0\x9f\xbf"},
      {"surrogate", "\xed\xa0\x80"},
      {"last surrogate", "\xed\xbf\xbf"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"lead F5", "\xf5\x80\x80\x80"},
      {"five bytes", "\xf8\x88\x80\x80\x80"},
      {"FF", "\xff"},
      {"cut short by text", "\xe4\xb8" "A"},
      {"cut short by a lead", "\xc3\xc3\xa9"},
      {"four-byte lead cut short", "\xf0\x9f\x98" "a"},
  };
  const std::string padding = mixed_text(80);
  for (std::size_t offset = 0; offset <= 40; ++offset) {
    const std::string prefix = mixed_text(offset);
    for (const auto& [name, bytes] : taken) {
      SCOPED_TRACE(std::string(name) + " after " + std::to_string(prefix.size()) + " bytes");
      const std::string input = prefix + bytes + padding;
      const Decoded decoded = decode_all(input);
      EXPECT_EQ(decoded.text, input.substr(0, decoded.taken));
      if (utf8::wide_decoding_available()) {
        EXPECT_GT(decoded.taken, prefix.size() + bytes.size());
      }
    }
    for (const auto& [name, bytes] : stops) {
      SCOPED_TRACE(std::string(name) + " after " + std::to_string(prefix.size()) + " bytes");
      const std::string input = prefix + bytes + padding;
      const Decoded decoded = decode_all(input);
      EXPECT_EQ(decoded.text, input.substr(0, decoded.taken));
      EXPECT_LE(decoded.taken, prefix.size());
    }
  }
}

// Never a byte past the end it was given, nor a character cut off by it.
TEST(Utf8Text, StopsShortOfTheEnd) {
  const std::string text = mixed_text(300);
  for (std::size_t length = 0; length <= text.size(); ++length) {
    SCOPED_TRACE(length);
    // Its own allocation, so a read past the end shows under the address sanitizer.
    const std::string input = text.substr(0, length);
    const Decoded decoded = decode_all(input);
    EXPECT_EQ(decoded.text, input.substr(0, decoded.taken));
    if (utf8::wide_decoding_available() && length >= 80) {
      EXPECT_GT(decoded.taken, length - 80);
    }
  }
}

}  // namespace
}  // namespace remote::vt
