// Applying FramebufferUpdates: the decoders against a literal reference, the placement and
// clipping rules, copy-on-write snapshots and every limit at its edges.

#include <gtest/gtest.h>

#include <random>

#include "rfb/pixels.h"
#include "rfb/update.h"
#include "wire.h"

namespace remote::rfb {
namespace {

using testing::Bytes;
using testing::ReferenceFrame;
using testing::ReferenceReader;
using testing::UpdateBuilder;
using testing::rgba_of;

// Reads one pixel as a 32-bit word from a buffer of four bytes per pixel, laid out in rows of
// width pixels. memcpy avoids an unaligned load.
std::uint32_t pixel_at(const RfbFramebuffer& fb, std::size_t x, std::size_t y) {
  std::uint32_t v;
  std::memcpy(&v, fb.pixels().data() + (y * fb.width() + x) * 4, 4);
  return v;
}

// On success it also requires every byte to have been read, so a decoder that consumes too little
// fails even when it draws correctly.
std::expected<std::uint16_t, RfbError> apply_update(RfbFramebuffer& fb, const Bytes& body,
                                             const RfbPixelFormat& format = kClientPixelFormat) {
  RfbStream stream = RfbStream::over_memory(body);
  auto applied = apply_framebuffer_update(stream, fb, format);
  if (applied) {
    EXPECT_EQ(stream.bytes_read(), body.size()) << "the update was not read whole";
  }
  return applied;
}

// The rectangle count of an update that must apply, or -1.
int count(RfbFramebuffer& fb, const Bytes& body) {
  // A failure becomes a test failure. It returns -1, which no ASSERT_EQ against a real rectangle
  // count matches.
  const auto applied = apply_update(fb, body);
  if (!applied) {
    ADD_FAILURE() << applied.error().text;
    return -1;
  }
  return *applied;
}

// The expected SetPixelFormat bytes are type 0, three padding bytes, 32 bits per pixel, depth 24,
// big-endian 0, true colour 1, maxima 255 and shifts 16, 8 and 0. SetEncodings lists three
// encodings: 0, 1 and 2.
TEST(ClientMessages, ExactBytes) {
  const auto format = set_pixel_format_message(kClientPixelFormat);
  EXPECT_EQ(Bytes(format.begin(), format.end()),
            (Bytes{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
  const auto encodings = set_encodings_message();
  EXPECT_EQ(Bytes(encodings.begin(), encodings.end()), (Bytes{2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  // Width 1280 is 0x0500 and height 800 is 0x0320, giving 5, 0 and 3, 32. Byte 1 is the
  // incremental flag, which false makes 0.
  const auto request = update_request_message(true, 1280, 800);
  EXPECT_EQ(Bytes(request.begin(), request.end()), (Bytes{3, 1, 0, 0, 0, 0, 5, 0, 3, 32}));
  EXPECT_EQ(update_request_message(false, 1, 2)[1], 0);
}

// Every applied update advances the generation by one, whether or not it draws. The six updates
// here leave it at 6.
TEST(Update, EdgeCasesOfPlacement) {
  RfbFramebuffer fb = RfbFramebuffer::create(8, 6);
  EXPECT_EQ(fb.generation(), 0u);
  EXPECT_TRUE(std::ranges::all_of(fb.pixels(), [](std::uint8_t b) { return b == 0; }));

  // No rectangles: the generation moves, nothing else.
  ASSERT_EQ(count(fb, UpdateBuilder(0).bytes()), 0);
  EXPECT_EQ(fb.generation(), 1u);
  EXPECT_TRUE(std::ranges::all_of(fb.pixels(), [](std::uint8_t b) { return b == 0; }));

  // A gradient, then rectangles past the right edge (one so far right that x + width
  // passes 65535): read, nothing drawn, no error.
  UpdateBuilder gradient(3);
  // Each colour encodes its column and row, so pixel (7, 5) is 0x102030 + 0x070000 + 0x500 =
  // 0x172530.
  gradient.raw(0, 0, 8, 6, [](std::uint32_t c, std::uint32_t r) { return 0x102030 + c * 0x10000 + r * 0x100; });
  gradient.solid(8, 0, 2, 2, 0xFFFFFF);
  // 65000 + 1000 passes 65535. The rectangle's bytes are still read, and nothing is drawn.
  gradient.solid(65000, 65000, 1000, 2, 0xFFFFFF);
  ASSERT_EQ(count(fb, gradient.bytes()), 3);
  EXPECT_EQ(pixel_at(fb, 7, 5), rgba_of(0x102030 + 7 * 0x10000 + 5 * 0x100));
  EXPECT_EQ(pixel_at(fb, 0, 0), rgba_of(0x102030));

  // A rectangle straddling the corner is clipped.
  ASSERT_EQ(count(fb, UpdateBuilder(1).solid(6, 4, 5, 5, 0xABCDEF).bytes()), 1);
  EXPECT_EQ(pixel_at(fb, 7, 5), rgba_of(0xABCDEF));
  EXPECT_EQ(pixel_at(fb, 5, 5), rgba_of(0x102030 + 5 * 0x10000 + 5 * 0x100));

  // CopyRect shifting a region down by one row reproduces the source exactly.
  RfbFramebuffer before = fb;
  // The destination overlaps its source, yet each row matches the row above it in the earlier
  // copy, so the source behaves as if read before any row is written.
  ASSERT_EQ(count(fb, UpdateBuilder(1).copy(0, 1, 8, 5, 0, 0).bytes()), 1);
  for (std::size_t y = 1; y < 6; ++y) {
    for (std::size_t x = 0; x < 8; ++x) ASSERT_EQ(pixel_at(fb, x, y), pixel_at(before, x, y - 1)) << x << "," << y;
  }
  // A copy from outside the framebuffer writes transparent black.
  ASSERT_EQ(count(fb, UpdateBuilder(1).copy(0, 0, 2, 2, 7, 60000).bytes()), 1);
  EXPECT_EQ(pixel_at(fb, 0, 0), 0u);
  EXPECT_EQ(pixel_at(fb, 1, 1), 0u);

  // RRE with no subrectangles fills its background; subrectangles are placed from the
  // rectangle's origin and clipped only by the framebuffer.
  const UpdateBuilder::Sub subs[] = {{0x00FF00, 1, 1, 2, 1}, {0x0000FF, 5, 3, 9, 9}};
  // The green subrectangle sits at offset (1, 1) from origin (2, 2), covering (3, 3) and (4, 3),
  // which reaches past the 2 × 2 rectangle. The blue one starts at (7, 5) and is cut to that
  // single pixel.
  ASSERT_EQ(count(fb, UpdateBuilder(2).rre(0, 0, 3, 2, 0x111111, {}).rre(2, 2, 2, 2, 0xFF0000, subs).bytes()), 2);
  EXPECT_EQ(pixel_at(fb, 2, 1), rgba_of(0x111111));
  EXPECT_EQ(pixel_at(fb, 2, 2), rgba_of(0xFF0000));
  EXPECT_EQ(pixel_at(fb, 3, 3), rgba_of(0x00FF00));
  EXPECT_EQ(pixel_at(fb, 4, 3), rgba_of(0x00FF00));  // outside its rectangle, inside the framebuffer
  EXPECT_EQ(pixel_at(fb, 7, 5), rgba_of(0x0000FF));
  EXPECT_EQ(fb.generation(), 6u);
}

// Random updates of every kind, compared with the literal reference decoder.
TEST(Update, MatchesTheReferenceDecoder) {
  // A fixed seed makes every round reproducible.
  std::mt19937 random(12345);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint16_t>(random() % n); };
  for (int round = 0; round < 200; ++round) {
    const std::uint16_t w = static_cast<std::uint16_t>(1 + below(40));
    const std::uint16_t h = static_cast<std::uint16_t>(1 + below(40));
    RfbFramebuffer fb = RfbFramebuffer::create(w, h);
    ReferenceFrame reference(w, h);
    for (int update = 0; update < 4; ++update) {
      const std::uint16_t count = static_cast<std::uint16_t>(1 + below(6));
      UpdateBuilder builder(count);
      for (int i = 0; i < count; ++i) {
        // Origins now and then near 65535 to exercise saturation.
        auto coord = [&](std::uint16_t limit) {
          // One coordinate in eight falls between 65532 and 65535. Otherwise it reaches up to 7
          // past the framebuffer.
          return below(8) == 0 ? static_cast<std::uint16_t>(65535 - below(4)) : below(limit + 8);
        };
        const std::uint16_t x = coord(w), y = coord(h);
        // Sizes can be zero or reach 9 past the framebuffer.
        const std::uint16_t rw = below(w + 10), rh = below(h + 10);
        switch (below(3)) {
          case 0:
            builder.raw(x, y, rw, rh, [&](std::uint32_t, std::uint32_t) { return random() & 0xFFFFFF; });
            break;
          case 1:
            builder.copy(x, y, rw, rh, coord(w), coord(h));
            break;
          default: {
            std::vector<UpdateBuilder::Sub> subs(below(5));
            for (auto& s : subs) s = {static_cast<std::uint32_t>(random() & 0xFFFFFF), coord(w), coord(h), below(w), below(h)};
            builder.rre(x, y, rw, rh, random() & 0xFFFFFF, subs);
          }
        }
      }
      // The same bytes go through the decoder and the reference, and the two pictures must match
      // pixel for pixel after each update.
      ASSERT_TRUE(apply_update(fb, builder.bytes()).has_value()) << "round " << round;
      ReferenceReader reader(builder.bytes());
      ASSERT_TRUE(reference_apply(reference, reader, kClientPixelFormat).has_value());
      ASSERT_TRUE(testing::same_pixels(fb, reference)) << "round " << round << " update " << update;
    }
  }
}

// The format fields are 16 bits, depth 16, big-endian, true colour, maxima 31, 63 and 31, shifts
// 11, 5 and 0. 0xF800 is red 31 scaled to 255. 0x003F is green 1 and blue 31, and green 1 of 63
// scales to (255 + 31) / 63 = 4.
TEST(Update, OtherPixelFormatsDecodeByMaxAndShift) {
  // 16-bit big-endian 5-6-5, and an 8-bit 3-3-2: components scale to the nearest 0…255.
  RfbPixelFormat rgb565{16, 16, true, true, 31, 63, 31, 11, 5, 0};
  RfbFramebuffer fb = RfbFramebuffer::create(2, 1);
  Bytes body = UpdateBuilder(1).header(0, 0, 2, 1, kEncodingRaw).bytes();
  body.insert(body.end(), {0xF8, 0x00, 0x00, 0x3F});  // pure red; green 1 of 63 with full blue
  ASSERT_TRUE(apply_update(fb, body, rgb565).has_value());
  EXPECT_EQ(pixel_at(fb, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(pixel_at(fb, 1, 0), 0xFFFF0000u | (((1 * 255 + 31) / 63) << 8));

  RfbPixelFormat bad = kClientPixelFormat;
  // Bits per pixel of 0, 33 or 255 are rejected even for an update with no rectangles.
  for (std::uint8_t bits : {0, 33, 255}) {
    bad.bits_per_pixel = bits;
    const auto failed = apply_update(fb, UpdateBuilder(0).bytes(), bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "invalid RFB pixel format");
  }
}

// Failures starting with "failed" are short reads and must be EndOfStream. All others must be
// InvalidData.
TEST(Update, LimitsAtTheirEdges) {
  struct Case {
    const char* what;
    Bytes body;
    std::string failure;  // "" when the update applies
  };
  auto header_only = [](std::uint16_t w, std::uint16_t h, std::int32_t encoding, std::initializer_list<std::uint8_t> tail) {
    Bytes out = UpdateBuilder(1).header(0, 0, w, h, encoding).bytes();
    out.insert(out.end(), tail);
    return out;
  };
  // Padding, then a big-endian count of 0x1001, which is 4097.
  Bytes many(3, 0);
  many[1] = 0x10;
  many[2] = 0x01;  // 4097 rectangles, none of them sent
  Bytes max_rects = UpdateBuilder(4096).bytes();
  // 1 × 1 CopyRects from the origin onto itself.
  for (int i = 0; i < 4096; ++i) max_rects.insert(max_rects.end(), {0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
  // 4096 × 2048 + 4096 × 2049 = 16,781,312 exceeds 4096 × 4096 = 16,777,216. Two halves of 4096 ×
  // 2048 sum to exactly that limit.
  const std::vector<UpdateBuilder::Sub> two_halves = {{1, 0, 0, 4096, 2048}, {2, 0, 0, 4096, 2049}};
  const std::vector<UpdateBuilder::Sub> at_total = {{1, 0, 0, 4096, 2048}, {2, 0, 0, 4096, 2048}};
  const Case cases[] = {
      {"4097 rectangles", many, "RFB update has too many rectangles"},
      {"4096 rectangles", max_rects, ""},
      {"raw 4097 × 4096", header_only(4097, 4096, kEncodingRaw, {}), "RFB raw rectangle is too large"},
      {"raw 0 × 0", header_only(0, 0, kEncodingRaw, {}), ""},
      {"raw 65535 × 65535", header_only(65535, 65535, kEncodingRaw, {}), "RFB raw rectangle is too large"},
      {"copy of 4096 × 4096", header_only(4096, 4096, kEncodingCopyRect, {0, 0, 0, 0}), ""},
      {"copy of 4097 × 4096", header_only(4097, 4096, kEncodingCopyRect, {0, 0, 0, 0}), "RFB copy rectangle is too large"},
      {"RRE 1000001 subrectangles", header_only(1, 1, kEncodingRre, {0, 0x0F, 0x42, 0x41}),
       "RFB RRE update has too many subrectangles"},
      {"RRE 2^32 − 1 subrectangles", header_only(1, 1, kEncodingRre, {0xFF, 0xFF, 0xFF, 0xFF}),
       "RFB RRE update has too many subrectangles"},
      {"RRE 1000000 subrectangles without their body", header_only(1, 1, kEncodingRre, {0, 0x0F, 0x42, 0x40, 0, 0, 0, 0}),
       "failed to fill whole buffer"},
      {"RRE background 4097 × 4096", header_only(4097, 4096, kEncodingRre, {0, 0, 0, 0}),
       "RRE background rectangle exceeds the pixel work limit"},
      {"RRE background 4096 × 4096", header_only(4096, 4096, kEncodingRre, {0, 0, 0, 0, 1, 2, 3, 0}), ""},
      {"RRE subrectangle 4097 × 4096",
       UpdateBuilder(1).rre(0, 0, 1, 1, 0, std::vector<UpdateBuilder::Sub>{{1, 0, 0, 4097, 4096}}).bytes(),
       "RRE subrectangle exceeds the pixel work limit"},
      {"RRE subrectangles together over the limit", UpdateBuilder(1).rre(0, 0, 1, 1, 0, two_halves).bytes(),
       "RRE subrectangles exceed the pixel work limit"},
      {"RRE subrectangles together at the limit", UpdateBuilder(1).rre(0, 0, 1, 1, 0, at_total).bytes(), ""},
      {"encoding -223", header_only(1, 1, -223, {}), "unsupported RFB encoding -223"},
      {"encoding 5", header_only(1, 1, 5, {}), "unsupported RFB encoding 5"},
      {"raw rectangle cut short", header_only(2, 1, kEncodingRaw, {1, 2, 3, 4}), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh 16 × 16 framebuffer, and each success must advance the generation
    // exactly once.
    RfbFramebuffer fb = RfbFramebuffer::create(16, 16);
    const auto applied = apply_update(fb, c.body);
    if (c.failure.empty()) {
      ASSERT_TRUE(applied.has_value()) << applied.error().text;
      EXPECT_EQ(fb.generation(), 1u);
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().text, c.failure);
      EXPECT_EQ(applied.error().kind,
                c.failure.starts_with("failed") ? RfbErrorKind::EndOfStream : RfbErrorKind::InvalidData);
    }
  }
}

// 4096 × 4096 × 4 is 67,108,864 bytes, exactly 64 << 20. Every byte sent is 0x40, yet the pixel's
// fourth byte comes out 0xFF.
TEST(Update, LargestRawRectangleIsAccepted) {
  // 4096 × 4096 × 4 bytes is exactly 64 MiB; drawn from a framebuffer-wide strip.
  RfbFramebuffer fb = RfbFramebuffer::create(4096, 4096);
  Bytes body = UpdateBuilder(1).header(0, 0, 4096, 4096, kEncodingRaw).bytes();
  body.resize(body.size() + (std::size_t{64} << 20), 0x40);
  ASSERT_TRUE(apply_update(fb, body).has_value());
  EXPECT_EQ(pixel_at(fb, 4095, 4095), 0xFF404040u);
}

// One step below UINT64_MAX, one update reaches the maximum. The next update fails before it reads
// a single byte.
TEST(Update, GenerationExhaustionFailsBeforeReading) {
  RfbFramebuffer fb = RfbFramebuffer::create(2, 2);
  fb.set_generation(UINT64_MAX - 1);
  ASSERT_TRUE(apply_update(fb, UpdateBuilder(0).bytes()).has_value());
  EXPECT_EQ(fb.generation(), UINT64_MAX);
  RfbStream stream = RfbStream::over_memory(UpdateBuilder(0).bytes());
  const auto failed = apply_framebuffer_update(stream, fb, kClientPixelFormat);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "RFB framebuffer generation exhausted");
  EXPECT_EQ(stream.bytes_read(), 0u);
}

// While a copy holds the pixels, an update draws into a new buffer and leaves the copy unchanged.
// Once the copy is gone, the framebuffer draws in place again.
TEST(Framebuffer, SnapshotsNeverChangeAndCopiesHappenOnlyWhileHeld) {
  RfbFramebuffer fb = RfbFramebuffer::create(4, 4);
  ASSERT_TRUE(apply_update(fb, UpdateBuilder(1).solid(0, 0, 4, 4, 0x112233).bytes()).has_value());
  const std::uint8_t* own = fb.pixels().data();
  {
    const RfbFramebuffer snapshot = fb;
    EXPECT_TRUE(fb.shares_pixels());
    ASSERT_TRUE(apply_update(fb, UpdateBuilder(1).solid(0, 0, 1, 1, 0xFFFFFF).bytes()).has_value());
    EXPECT_EQ(pixel_at(snapshot, 0, 0), rgba_of(0x112233));
    EXPECT_EQ(pixel_at(fb, 0, 0), rgba_of(0xFFFFFF));
    EXPECT_NE(fb.pixels().data(), own);
    EXPECT_EQ(snapshot.generation(), 1u);
    own = fb.pixels().data();
  }
  // Nobody else holds the buffer: the next update draws in place.
  EXPECT_FALSE(fb.shares_pixels());
  ASSERT_TRUE(apply_update(fb, UpdateBuilder(1).solid(0, 0, 1, 1, 0x000000).bytes()).has_value());
  EXPECT_EQ(fb.pixels().data(), own);
}

// Offsets 0, 1 and 3 misalign the source, and counts up to 67 cover every remainder. Output starts
// one byte in, and the 0xEE sentinel before it must survive. Each pixel swaps bytes 0 and 2 and
// sets alpha to 255.
TEST(Pixels, ConversionOfEveryLengthAndAlignment) {
  std::vector<std::uint8_t> source(4 * 70 + 3);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t offset : {0u, 1u, 3u}) {
    for (std::size_t count = 0; count <= 67; ++count) {
      std::vector<std::uint8_t> out(count * 4 + 1, 0xEE);
      bgrx_to_rgba(source.data() + offset, out.data() + 1, count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = source.data() + offset + i * 4;
        const std::uint8_t* d = out.data() + 1 + i * 4;
        ASSERT_EQ((std::array{d[0], d[1], d[2], d[3]}), (std::array<std::uint8_t, 4>{s[2], s[1], s[0], 255}))
            << "count " << count << " pixel " << i;
      }
      ASSERT_EQ(out[0], 0xEE);
    }
  }
}

}  // namespace
}  // namespace remote::rfb
