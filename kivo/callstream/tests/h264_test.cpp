/*
 * Tests the H.264 encoder, decoder and Annex B helpers against each other. Test-pattern pictures
 * are encoded, concatenated or split, decoded, and matched back to the pattern by index and by
 * pixel difference. The tests cover key-frame placement and splitting byte streams into access
 * units, including hand-made edge cases. They also cover recovery after a damaged unit, the
 * picture size limit, and options that are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kivo/callstream/annexb.h"
#include "kivo/callstream/h264_decoder.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/callstream/test_pattern.h"

namespace kivo::callstream {
namespace {

using Unit = std::vector<std::uint8_t>;

// Pattern pictures 0 … count-1, encoded; key frames at 0 and at the indices in `keys`.
std::vector<Unit> encode_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t count,
                                 std::vector<std::uint32_t> keys = {}) {
  auto encoder = H264Encoder::create({.width = width, .height = height});
  EXPECT_TRUE(encoder.has_value()) << encoder.error();
  std::vector<Unit> units;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Picture 0 is always a key frame so that a fresh decoder can start. For example, count 12
    // with keys {7} makes key frames 0 and 7.
    const bool key = i == 0 || std::find(keys.begin(), keys.end(), i) != keys.end();
    auto unit = encoder->encode(pattern_picture(width, height, i), key);
    EXPECT_TRUE(unit.has_value()) << unit.error();
    // The tests index units one-to-one with pictures, so every picture must produce bytes.
    EXPECT_FALSE(unit->empty());
    units.push_back(std::move(*unit));
  }
  return units;
}

TEST(H264, EncodedPatternDecodesToThePatternPictureByPicture) {
  const auto units = encode_pattern(320, 240, 12, {7});
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    // is_key_frame reads the encoded bytes, so this checks that the requested keys reached the
    // stream.
    EXPECT_EQ(is_key_frame(units[i]), i == 0 || i == 7) << i;
    auto picture = decoder->decode(units[i]);
    ASSERT_TRUE(picture.has_value()) << "picture " << i;
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    ASSERT_EQ(picture->rgba.size(), 320u * 240 * 4);
    EXPECT_EQ(pattern_index(*picture), i);
    // The coding is lossy, so a difference under 6 is accepted. The neighbouring pattern must
    // differ by more than 10, so a close match cannot be the next picture.
    EXPECT_LT(pattern_difference(*picture, i), 6.0) << "picture " << i;
    EXPECT_GT(pattern_difference(*picture, i + 1), 10.0) << "the pattern must tell pictures apart";
  }
}

TEST(H264, SplittingTheByteStreamGivesBackEveryAccessUnit) {
  const auto units = encode_pattern(64, 48, 6, {3});
  std::vector<std::uint8_t> stream;
  for (const auto& unit : units) stream.insert(stream.end(), unit.begin(), unit.end());
  // Concatenating the units and splitting them again must give back each unit byte for byte and in
  // order.
  const auto split = split_access_units(stream);
  ASSERT_EQ(split.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_TRUE(std::equal(split[i].begin(), split[i].end(), units[i].begin(), units[i].end())) << i;
  }

  // Hand-made streams: 3- and 4-byte start codes, an access unit delimiter, two slices of one
  // picture (the second with first_mb_in_slice > 0), junk before the first start code and
  // trailing zeros.
  const std::vector<std::uint8_t> made = {
      0xaa, 0xbb,                                   // junk
      0, 0, 0, 1, 0x09, 0xf0,                       // delimiter
      0, 0, 0, 1, 0x67, 0x42,                       // SPS
      0, 0, 1, 0x65, 0x88, 0x11,                    // IDR slice, first_mb 0
      0, 0, 1, 0x65, 0x40, 0x22,                    // IDR slice, first_mb > 0: same picture
      0, 0, 0, 1, 0x41, 0x9a, 0, 0,                 // P slice, first_mb 0: next picture
      0, 0, 1, 0x06, 0x05,                          // SEI after a picture: next unit
      0, 0, 1, 0x41, 0x80,                          // its slice
  };
  const auto cut = split_access_units(made);
  ASSERT_EQ(cut.size(), 3u);
  // The junk is dropped. The first unit is 6 bytes each for the delimiter, the SPS and two IDR
  // slices: 24 bytes. The second slice joins the first because its first_mb is above 0.
  EXPECT_EQ(cut[0].size(), 24u);  // from the delimiter to the second IDR slice
  EXPECT_TRUE(is_key_frame(cut[0]));
  EXPECT_FALSE(is_key_frame(cut[1]));
  // cut[1] is the P slice alone. Its NAL bytes exclude the start code and the trailing zeros,
  // which leaves 2 bytes.
  const auto nals = nal_units(cut[1]);
  ASSERT_EQ(nals.size(), 1u);
  EXPECT_EQ(nals[0].bytes.size(), 2u) << "trailing zeros belong to no NAL unit";

  // Empty input gives no units. Bytes with no start code give no NAL units and are not a key
  // frame.
  EXPECT_TRUE(split_access_units({}).empty());
  const std::vector<std::uint8_t> no_code = {1, 2, 3, 0, 0};
  EXPECT_TRUE(nal_units(no_code).empty());
  EXPECT_FALSE(is_key_frame(no_code));
}

TEST(H264, DamagedUnitShowsNothingUntilTheNextKeyFrame) {
  // Key frames are at 0 and 5. The damaged unit stands in for unit 2, so units 3 and 4 depend on a
  // broken picture.
  const auto units = encode_pattern(320, 240, 8, {5});
  const struct {
    const char* name;
    Unit damaged;
  } cases[] = {
      {"truncated", Unit(units[2].begin(), units[2].begin() + static_cast<std::ptrdiff_t>(units[2].size() / 2))},
      {"noise", [] {
         Unit u = {0, 0, 0, 1, 0x41};
         for (int i = 0; i < 400; ++i) u.push_back(static_cast<std::uint8_t>(i * 37 + 11));
         return u;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    ASSERT_TRUE(decoder->decode(units[0]).has_value());
    ASSERT_TRUE(decoder->decode(units[1]).has_value());
    auto damaged = decoder->submit(c.damaged);
    // submit may either fail or succeed without finishing a picture; both are accepted. A failure,
    // however, must be of kind Invalid.
    EXPECT_FALSE(damaged.has_value() && *damaged) << "a damaged unit finished a picture";
    if (!damaged) {
      EXPECT_EQ(damaged.error().kind, DecodeError::Kind::Invalid);
    }
    // Frames that refer to the damaged one show nothing.
    EXPECT_FALSE(decoder->decode(units[3]).has_value());
    EXPECT_FALSE(decoder->decode(units[4]).has_value());
    // The decoder reports that it is waiting for a key frame until unit 5 arrives.
    EXPECT_TRUE(decoder->awaiting_key_frame());
    auto key = decoder->decode(units[5]);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(pattern_index(*key), 5u);
    EXPECT_LT(pattern_difference(*key, 5), 6.0);
    // The inter frame after the key frame decodes again, so recovery covers prediction as well.
    auto after = decoder->decode(units[6]);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(pattern_index(*after), 6u);
  }
}

TEST(H264, PicturesAboveTheLimitAreRefused) {
  const struct {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
  } cases[] = {
      {4096, 32, true},
      {4112, 32, false},
      {32, 4112, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto units = encode_pattern(c.width, c.height, 2);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto first = decoder->submit(units[0]);
    if (c.accepted) {
      ASSERT_TRUE(first.has_value()) << first.error().text;
      EXPECT_TRUE(*first);
      continue;
    }
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, DecodeError::Kind::TooLarge);
    // The refusal text must name the limit so that it can be shown to a user.
    EXPECT_NE(first.error().text.find("4096 × 4096"), std::string::npos) << first.error().text;
    // After a refused key frame, the next unit also yields nothing.
    EXPECT_FALSE(decoder->decode(units[1]).has_value());
  }
}

TEST(H264, OptionsOutOfRangeAreRefused) {
  // Threads must lie in 0..kMaxDecoderThreads. Both -1 and the maximum plus one are refused, while
  // 0 is accepted.
  EXPECT_FALSE(H264Decoder::create({.threads = -1}).has_value());
  EXPECT_FALSE(H264Decoder::create({.threads = kMaxDecoderThreads + 1}).has_value());
  EXPECT_TRUE(H264Decoder::create({.threads = 0}).has_value());
  // The encoder refuses an odd width (321) and a zero width.
  EXPECT_FALSE(H264Encoder::create({.width = 321, .height = 240}).has_value());
  EXPECT_FALSE(H264Encoder::create({.width = 0, .height = 240}).has_value());
  auto encoder = H264Encoder::create({.width = 64, .height = 64});
  ASSERT_TRUE(encoder.has_value());
  // 64 × 63 × 4 bytes is one row short of a 64 × 64 RGBA picture, so the encoder refuses the
  // input.
  EXPECT_FALSE(encoder->encode(std::vector<std::uint8_t>(64 * 63 * 4)).has_value());
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  // An empty unit is not an error, but it finishes no picture.
  auto empty = decoder->submit({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
}

}  // namespace
}  // namespace kivo::callstream
