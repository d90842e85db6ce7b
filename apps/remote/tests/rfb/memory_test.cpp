// Hostile sizes cost bounded memory: every allocation of the process is counted while the
// client meets each size a server can declare, at its limit and at 2^32 − 1 without the
// data it announces. The client may hold its framebuffer twice (a reader's snapshot and
// its own copy) plus a bounded amount.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "rfb/handshake.h"
#include "rfb/update.h"
#include "rfb/vnc_session.h"
#include "scripted_server.h"

namespace {

std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace remote::rfb {
namespace {

using testing::Bytes;
using testing::UpdateBuilder;

constexpr std::int64_t kBounded = 32 << 20;

// The peak growth of allocated memory while `work` runs, above what was allocated before.
template <class Work>
std::int64_t peak_growth(Work work) {
  const std::int64_t base = g_current.load();
  g_peak.store(base);
  work();
  return g_peak.load() - base;
}

TEST(HostileSizes, DecoderMemoryStaysWithinTwoFramebuffersAndABound) {
  RfbFramebuffer fb = RfbFramebuffer::create(4096, 4096);
  const std::int64_t framebuffer = 4096LL * 4096 * 4;
  auto header = [](std::uint16_t w, std::uint16_t h, std::int32_t encoding, std::initializer_list<std::uint8_t> tail) {
    Bytes out = UpdateBuilder(1).header(0, 0, w, h, encoding).bytes();
    out.insert(out.end(), tail);
    return out;
  };
  Bytes rre_full = UpdateBuilder(1).header(0, 0, 1, 1, kEncodingRre).bytes();
  testing::put32(rre_full, kMaxRreSubrectangles);
  rre_full.resize(rre_full.size() + 4 + std::size_t{kMaxRreSubrectangles} * 12, 0);  // a million 0 × 0 subrectangles, sent
  Bytes max_rects(3, 0);
  max_rects[1] = 0x10;  // 4096 rectangles announced, none sent
  const Bytes bodies[] = {
      header(4096, 4096, kEncodingRaw, {}),                        // 64 MiB announced, none sent
      header(65535, 65535, kEncodingRaw, {}),                      // over the limit
      header(4096, 4096, kEncodingCopyRect, {0, 0, 0, 0}),         // the largest copy
      header(1, 1, kEncodingRre, {0, 0x0F, 0x42, 0x40}),           // a million announced, none sent
      header(1, 1, kEncodingRre, {0xFF, 0xFF, 0xFF, 0xFF}),        // 2^32 − 1
      rre_full,                                                    // a million sent
      max_rects,
  };
  // A reader holds a snapshot throughout, so every update draws into a copy.
  const RfbFramebuffer snapshot = fb;
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    const std::int64_t grown = peak_growth([&] {
      RfbFramebuffer working = fb;
      RfbStream stream = RfbStream::over_memory(bodies[i]);
      (void)apply_framebuffer_update(stream, working, kClientPixelFormat);
    });
    EXPECT_LE(grown, framebuffer + kBounded) << "body " << i;
  }
}

TEST(HostileSizes, HandshakeStringsAreCapped) {
  for (const std::uint32_t length : {std::uint32_t{kMaxReasonBytes}, std::uint32_t{kMaxReasonBytes + 1}, 0xFFFFFFFFu}) {
    Bytes server;
    testing::put_text(server, "RFB 003.008\n");
    server.push_back(0);
    testing::put32(server, length);
    server.resize(server.size() + std::min<std::size_t>(length, 1 << 20), 'r');
    const std::int64_t grown = peak_growth([&] {
      RfbStream stream = RfbStream::over_memory(server);
      (void)negotiate(stream, std::nullopt);
    });
    EXPECT_LE(grown, 4 * static_cast<std::int64_t>(kMaxReasonBytes)) << length;
  }
}

TEST(HostileSizes, TheWorkerDropsLongClipboardTextWithoutHoldingIt) {
  testing::ScriptedServer server;
  auto session = start_vnc_session({"127.0.0.1", server.port(), std::nullopt});
  ASSERT_TRUE(session);
  ASSERT_TRUE(server.handshake(64, 64));
  const std::int64_t grown = peak_growth([&] {
    Bytes cut{3, 0, 0, 0};
    testing::put32(cut, 64u << 20);
    ASSERT_TRUE(server.send(cut));
    const Bytes block(1 << 20, 'c');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(server.send(block));
    // A colour map of the largest count follows; then an update shows both were read.
    Bytes colours{1, 0, 0, 0, 0xFF, 0xFF};
    colours.resize(colours.size() + 65535 * 6);
    ASSERT_TRUE(server.send(colours));
    ASSERT_TRUE(server.send(UpdateBuilder(0, true).bytes()));
    ASSERT_TRUE(server.read(10, 10000));
  });
  EXPECT_LE(grown, 2 * (1 << 20) + kBounded);  // the test's own blocks, and a bound
  EXPECT_EQ(session->status(), session::SessionStatus(session::Connected{}));
}

}  // namespace
}  // namespace remote::rfb
