// The "remote-vnc" worker against a server the test scripts byte by byte: the bytes it
// writes, the statuses it reports, the update cadence, input delivery and snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rfb/vnc_session.h"
#include "scripted_server.h"

namespace remote::rfb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ScriptedServer;
using testing::UpdateBuilder;

// Polls the condition every 5 ms until it holds or the timeout passes. Returns true if it held and
// false if time ran out. The condition is always tried at least once.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One worker session against localhost, with a counter of the wake-ups it signals.
struct Session {
  // The wake callback keeps its own reference to this counter, so the counter lives as long as the
  // callback does.
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  // Empty when start_vnc_session failed; tests assert on it before using it.
  std::optional<VncSession> handle;

  explicit Session(std::uint16_t port, std::optional<std::string_view> password = std::nullopt) {
    VncConnectRequest request{"127.0.0.1", port};
    if (password) request.password.emplace(*password);
    auto started = start_vnc_session(std::move(request), [wakes = wakes] { ++*wakes; });
    if (started) handle.emplace(std::move(*started));
  }
  // Dereferences handle, so call it only after checking that the session started.
  session::SessionStatus status() const { return handle->status(); }
  // Polls status every 5 ms until it equals wanted or the timeout passes.
  bool has_status(const session::SessionStatus& wanted, std::chrono::milliseconds timeout = 5s) const {
    return eventually([&] { return status() == wanted; }, timeout);
  }
};

// The 10-byte FramebufferUpdateRequest for the whole w-by-h desktop, as Bytes to compare with what
// the server read.
Bytes request(bool incremental, std::uint16_t w, std::uint16_t h) {
  const auto m = update_request_message(incremental, w, h);
  return Bytes(m.begin(), m.end());
}

// Runs a full handshake by hand, checks each byte the client writes, then follows snapshots
// through four updates.
TEST(VncWorker, SetupBytesSnapshotsAndTheRequestAfterEachUpdate) {
  ScriptedServer server;
  Session session(server.port());
  ASSERT_TRUE(session.handle);
  EXPECT_EQ(session.status(), session::SessionStatus(session::Connecting{}));
  // No snapshot exists before the handshake ends.
  EXPECT_FALSE(session.handle->take_snapshot());

  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.send("RFB 003.008\n"));
  EXPECT_EQ(server.read(12), Bytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}));
  // One security type is offered, type 1 (None); the client answers with the type it chose.
  ASSERT_TRUE(server.send(Bytes{1, 1}));
  EXPECT_EQ(server.read(1), Bytes{1});
  // A SecurityResult of 0 means success.
  ASSERT_TRUE(server.send(Bytes{0, 0, 0, 0}));
  EXPECT_EQ(server.read(1), Bytes{1});  // shared
  ASSERT_TRUE(server.send(testing::server_init(320, 200)));
  const auto format = set_pixel_format_message(kClientPixelFormat);
  const auto encodings = set_encodings_message();
  // SetPixelFormat is 20 bytes and SetEncodings is 16; both must equal what the client's own
  // message builders produce.
  EXPECT_EQ(server.read(20), Bytes(format.begin(), format.end()));
  EXPECT_EQ(server.read(16), Bytes(encodings.begin(), encodings.end()));
  // The first request is non-incremental and covers the whole 320-by-200 desktop.
  EXPECT_EQ(server.read(10), request(false, 320, 200));

  ASSERT_TRUE(session.has_status(session::Connected{}));
  // The connect itself wakes the caller once, for the blank first picture.
  ASSERT_TRUE(eventually([&] { return session.wakes->load() >= 1; }));
  EXPECT_EQ(session.handle->framebuffer_size(), (std::pair<std::uint16_t, std::uint16_t>(320, 200)));
  auto first = session.handle->take_snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->framebuffer.generation(), 0u);
  // Generation 0 is all zero bytes, alpha included.
  EXPECT_TRUE(std::ranges::all_of(first->framebuffer.pixels(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(session.handle->take_snapshot());  // nothing newer
  first.reset();

  ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(10, 10, 20, 20, 0x336699).bytes()));
  // The next request goes out at once, long before the idle interval.
  EXPECT_EQ(server.read(10, 300), request(true, 320, 200));
  // A second wake follows the update.
  ASSERT_TRUE(eventually([&] { return session.wakes->load() >= 2; }));
  auto second = session.handle->take_snapshot();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->framebuffer.generation(), 1u);
  EXPECT_EQ(session.handle->last_generation_shown(), 1u);
  // Pixel (15, 15) lies inside the 20-pixel square at (10, 10); its byte offset is (15 * 320 + 15)
  // * 4 = 19260.
  const std::uint8_t* pixel = second->framebuffer.pixels().data() + (15 * 320 + 15) * 4;
  // The bytes are R, G, B, A, as rgba_of lays them out.
  EXPECT_EQ(Bytes(pixel, pixel + 4), (Bytes{0x33, 0x66, 0x99, 0xFF}));
  // The snapshot was taken and let go: the next update draws into the same buffer.
  const std::uint8_t* buffer = second->framebuffer.pixels().data();
  second.reset();
  ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(0, 0, 1, 1, 0xFFFFFF).bytes()));
  // Waits for the request that follows this update, so the update has been applied.
  ASSERT_TRUE(server.read(10));
  std::optional<VncSnapshot> third;
  ASSERT_TRUE(eventually([&] { return (third = session.handle->take_snapshot()).has_value(); }));
  EXPECT_EQ(third->framebuffer.generation(), 2u);
  // The same address: no snapshot was held, so the update drew into the buffer already in use.
  EXPECT_EQ(third->framebuffer.pixels().data(), buffer);
  // Held while the next update arrives: that one is drawn into a copy, and this one stays.
  ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(0, 0, 1, 1, 0x000000).bytes()));
  ASSERT_TRUE(server.read(10));
  std::optional<VncSnapshot> fourth;
  ASSERT_TRUE(eventually([&] { return (fourth = session.handle->take_snapshot()).has_value(); }));
  // A different address: the third snapshot was still held, so this update was drawn into a new
  // buffer.
  EXPECT_NE(fourth->framebuffer.pixels().data(), third->framebuffer.pixels().data());
  // The first byte is red: 0xFF from the white pixel in the third snapshot, 0x00 from the black
  // pixel in the fourth.
  EXPECT_EQ(third->framebuffer.pixels()[0], 0xFF);
  EXPECT_EQ(fourth->framebuffer.pixels()[0], 0x00);
  // The received byte count grows with each update.
  EXPECT_GT(fourth->bytes_received, third->bytes_received);
}

TEST(VncWorker, IdleRequestsComeEveryHalfSecondAndInputGoesOutAtOnce) {
  ScriptedServer server;
  Session session(server.port());
  ASSERT_TRUE(server.handshake(64, 48));
  ASSERT_TRUE(session.has_status(session::Connected{}));
  auto last = std::chrono::steady_clock::now();
  // With no updates sent, each request follows the previous one after the idle interval.
  for (int i = 0; i < 3; ++i) {
    const auto got = server.read(10, 2000);
    const auto now = std::chrono::steady_clock::now();
    ASSERT_EQ(got, request(true, 64, 48)) << "request " << i;
    // At the first 100 ms poll after 500 ms of silence.
    EXPECT_GE(now - last, 450ms) << "request " << i;
    EXPECT_LT(now - last, 1000ms) << "request " << i;
    last = now;
  }
  // A key pressed right after a request reaches the server before the next request.
  ASSERT_TRUE(session.handle->send_input(VncKey{true, 0x61}));
  ASSERT_TRUE(session.handle->send_input(VncKey{false, 0x61}));
  ASSERT_TRUE(session.handle->send_input(VncPointer{5, 300, 2}));
  // KeyEvent: type 4, the down flag, two padding bytes, then the 32-bit keysym 0x61.
  EXPECT_EQ(server.read(8, 400), (Bytes{4, 1, 0, 0, 0, 0, 0, 0x61}));
  EXPECT_EQ(server.read(8, 400), (Bytes{4, 0, 0, 0, 0, 0, 0, 0x61}));
  // PointerEvent: type 5, button mask 5, x 300 as 0x01 0x2C, then y 2.
  EXPECT_EQ(server.read(6, 400), (Bytes{5, 5, 1, 44, 0, 2}));
  // Messages other than updates do not restart the interval.
  ASSERT_TRUE(server.send(Bytes{2}));
  EXPECT_EQ(server.read(10, 1000), request(true, 64, 48));
}

// A desktop in a tab that is not shown keeps its connection and its input but asks for no
// pictures; shown again, it asks for the whole picture at once.
TEST(VncWorker, AHiddenDesktopAsksForNothingAndTheWholePictureWhenShown) {
  ScriptedServer server;
  Session session(server.port());
  ASSERT_TRUE(server.handshake(64, 48));
  ASSERT_TRUE(session.has_status(session::Connected{}));
  // Hides the desktop after the first full request has gone out.
  ASSERT_TRUE(session.handle->send_input(VncShown{false}));
  // An update already asked for still arrives, and brings no request after it.
  ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(0, 0, 1, 1, 0xFFFFFF).bytes()));
  // Over two idle intervals, only the key typed meanwhile reaches the server.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(session.handle->send_input(VncKey{true, 0x61}));
  // The key still goes out while the desktop is hidden.
  EXPECT_EQ(server.read(8, 1500), (Bytes{4, 1, 0, 0, 0, 0, 0, 0x61}));
  // Another second of silence: counting the 300 ms sleep before it, more than two 500 ms intervals
  // pass with no request.
  EXPECT_FALSE(server.read(1, 1000)) << "no request while hidden";
  EXPECT_EQ(session.status(), session::SessionStatus(session::Connected{}));
  ASSERT_TRUE(session.handle->send_input(VncShown{true}));
  // Shown again, the desktop sends a non-incremental request for the whole picture within 300 ms.
  EXPECT_EQ(server.read(10, 300), request(false, 64, 48));
  // Shown twice in a row is one full request, not two.
  ASSERT_TRUE(session.handle->send_input(VncShown{true}));
  // This request is incremental, so the repeated shown signal did not cause a second full request.
  EXPECT_EQ(server.read(10, 1000), request(true, 64, 48));
}

// Sends every non-update server message type in one write, with large and empty bodies, and checks
// that each is skipped exactly.
TEST(VncWorker, ServerMessagesAreReadWholeAndDropped) {
  ScriptedServer server;
  Session session(server.port());
  ASSERT_TRUE(server.handshake(8, 8));
  ASSERT_TRUE(session.has_status(session::Connected{}));
  Bytes messages{2};                              // Bell
  // ServerCutText: type 3, three padding bytes, then the 32-bit length and the text.
  messages.insert(messages.end(), {3, 0, 0, 0});  // ServerCutText of 1 MiB
  testing::put32(messages, 1 << 20);
  messages.resize(messages.size() + (1 << 20), 'c');
  messages.insert(messages.end(), {3, 0, 0, 0, 0, 0, 0, 0});  // empty cut text
  // SetColourMapEntries: type 1, a padding byte, first colour 0, count 0xFFFF, then six bytes per
  // colour.
  messages.insert(messages.end(), {1, 0, 0, 0, 0xFF, 0xFF});  // 65535 colours
  messages.resize(messages.size() + 65535 * 6, 7);
  // First colour 5 and count 0, so no colour bytes follow.
  messages.insert(messages.end(), {1, 0, 0, 5, 0, 0});  // none
  const Bytes update = UpdateBuilder(1, true).solid(0, 0, 1, 1, 0x123456).bytes();
  messages.insert(messages.end(), update.begin(), update.end());
  ASSERT_TRUE(server.send(messages));
  // This request comes only after the update, so every message before the update was consumed to
  // its last byte.
  EXPECT_EQ(server.read(10), request(true, 8, 8));
  ASSERT_TRUE(eventually([&] { return session.handle->take_snapshot().has_value(); }));
  EXPECT_EQ(session.handle->last_generation_shown(), 1u);
  EXPECT_EQ(session.status(), session::SessionStatus(session::Connected{}));

  // Type 7 is not a message type the worker reads.
  ASSERT_TRUE(server.send(Bytes{7}));
  EXPECT_TRUE(session.has_status(session::Failed{"unknown server message 7"}));
  // After the failure the worker closes its socket.
  EXPECT_TRUE(server.closed_within(2000));
}

// Each block checks one way a session ends and the status it reports for it.
TEST(VncWorker, HowSessionsEnd) {
  {
    SCOPED_TRACE("closed while connected: ended");
    ScriptedServer server;
    Session session(server.port());
    ASSERT_TRUE(server.handshake(8, 8));
    ASSERT_TRUE(session.has_status(session::Connected{}));
    // A cut text announcing 2^32 − 1 bytes, then the end of the stream.
    ASSERT_TRUE(server.send(Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
    server.hang_up();
    // The stream ends inside the cut text, yet because the session was already Connected this
    // counts as Ended, not Failed.
    EXPECT_TRUE(session.has_status(session::Ended{}));
  }
  {
    SCOPED_TRACE("closed during the handshake: failed");
    ScriptedServer server;
    Session session(server.port());
    ASSERT_TRUE(server.accept());
    // A version string cut short; the client's read fails with the truncated-stream text.
    ASSERT_TRUE(server.send("RFB 003.0"));
    server.hang_up();
    EXPECT_TRUE(session.has_status(session::Failed{"failed to fill whole buffer"}));
  }
  {
    SCOPED_TRACE("refused");
    std::uint16_t port = 0;
    { port = ScriptedServer().port(); }  // closed again: nobody listens there now
    Session session(port);
    // A refused connection is reported with the Unreachable failure kind.
    EXPECT_TRUE(session.has_status(session::Failed{"Connection refused", session::FailureKind::Unreachable}));
  }
  {
    SCOPED_TRACE("wrong password");
    ScriptedServer server;
    Session session(server.port(), "secret");
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send("RFB 003.008\n") && server.read(12));
    // Security type 2 is VNC authentication.
    ASSERT_TRUE(server.send(Bytes{1, 2}) && server.read(1));
    // A 16-byte challenge; the client answers with 16 bytes.
    ASSERT_TRUE(server.send(Bytes(16, 9)));
    ASSERT_TRUE(server.read(16));
    // SecurityResult 1 means failure; the reason follows as an RFB string and becomes the failure
    // text.
    Bytes result{0, 0, 0, 1};
    testing::put_string(result, "Authentication failure");
    ASSERT_TRUE(server.send(result));
    EXPECT_TRUE(session.has_status(session::Failed{"Authentication failure", session::FailureKind::Authentication}));
  }
  {
    SCOPED_TRACE("a failed update is never published");
    ScriptedServer server;
    Session session(server.port());
    ASSERT_TRUE(server.handshake(8, 8));
    ASSERT_TRUE(session.has_status(session::Connected{}));
    ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(0, 0, 8, 8, 0xFF0000).bytes()));
    // Announces two rectangles: a full green one, then a header with encoding 5 and no body.
    ASSERT_TRUE(server.send(UpdateBuilder(2, true).solid(0, 0, 8, 8, 0x00FF00).header(0, 0, 1, 1, 5).bytes()));
    EXPECT_TRUE(session.has_status(session::Failed{"unsupported RFB encoding 5"}));
    const auto shown = session.handle->take_snapshot();
    ASSERT_TRUE(shown);
    // The snapshot still shows the earlier red update, at generation 1.
    EXPECT_EQ(shown->framebuffer.generation(), 1u);
    EXPECT_EQ(shown->framebuffer.pixels()[0], 0xFF);  // red, not the green of the failed update
  }
}

// Destroying the session ends the connection whether or not the handshake has finished.
TEST(VncWorker, DroppingTheHandleClosesTheConnection) {
  {
    SCOPED_TRACE("while connected");
    ScriptedServer server;
    std::optional<Session> session(std::in_place, server.port());
    ASSERT_TRUE(server.handshake(8, 8));
    ASSERT_TRUE(session->has_status(session::Connected{}));
    session.reset();
    EXPECT_TRUE(server.closed_within(2000));
  }
  {
    SCOPED_TRACE("while the server never answers the connection");
    ScriptedServer server;
    std::optional<Session> session(std::in_place, server.port());
    // The server accepts but never sends a version, so the worker is left waiting for one.
    ASSERT_TRUE(server.accept());
    session.reset();
    EXPECT_TRUE(server.closed_within(2000));
  }
}

TEST(VncWorker, InputQueuedDuringALongUpdateIsBoundedAndKeepsItsOrder) {
  ScriptedServer server;
  Session session(server.port());
  ASSERT_TRUE(server.handshake(100, 100));
  ASSERT_TRUE(session.has_status(session::Connected{}));
  // An update whose pixels are held back: the worker waits inside it.
  const Bytes whole = UpdateBuilder(1, true).solid(0, 0, 100, 100, 0x0000FF).bytes();
  // Sends only the first 100 bytes, so the worker stays blocked mid-rectangle.
  ASSERT_TRUE(server.send(std::span(whole).first(100)));
  std::this_thread::sleep_for(100ms);
  int accepted = 0;
  std::string refusal;
  // Queues 300 pointer moves to x = i while the worker cannot write.
  for (std::uint16_t i = 0; i < 300; ++i) {
    auto sent = session.handle->send_input(VncPointer{0, i, 0});
    if (sent) {
      ++accepted;
    } else {
      refusal = sent.error();
    }
  }
  // The queue holds 256 events; each of the other 44 is refused with the busy error.
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(refusal, "VNC input is busy; wait for the remote desktop to catch up");
  ASSERT_TRUE(server.send(std::span(whole).subspan(100)));
  // Once the update completes, its request goes out first, followed by the queued events.
  EXPECT_EQ(server.read(10), request(true, 100, 100));
  for (std::uint16_t i = 0; i < 256; ++i) {
    const auto event = server.read(6);
    ASSERT_TRUE(event) << i;
    // Events arrive in the order they were sent: button mask 0, x = i big-endian, y 0.
    ASSERT_EQ(*event, (Bytes{5, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0})) << i;
  }
}

}  // namespace
}  // namespace remote::rfb
