/*
 * Tests a device session that reaches a peer endpoint only through the shared DeviceRequests
 * queue: start queues an Open for a fresh stream number, and a disconnect or a dropped session
 * queues a Close. Stream events passed to deliver move the status and surface size, but only for
 * the session's own stream number. Frame units go to a decoder thread whose finished pictures are
 * collected with take_decoded_frame. Most tests spawn that thread through HeldThread, so frames
 * pile up until run() is called; the rest use a real thread. Pointer and key input is mapped to
 * device input events and queued as Input requests.
 */
#include "device/device_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "device_test_support.h"
#include "process.h"

namespace remote::device {
namespace {

namespace p2p = kivo::p2p;
using namespace testing;
using remote::test::eventually;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Accepted only exactly as written: the start test shows that a leading space or a trailing
// newline makes the same text a refused host.
constexpr std::string_view kEndpoint = "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";

// Each event carries a stream number, and a session acts only on events with its own number, so
// tests pass 5 or 6 here to tell an old stream from the current one.
p2p::DeviceStreamEvent started(std::uint64_t stream, std::uint32_t w, std::uint32_t h) {
  return {stream, p2p::device_event::Started{w, h}};
}
p2p::DeviceStreamEvent frame(std::uint64_t stream, const Unit& unit) { return {stream, p2p::device_event::Frame{unit}}; }

// take() drains the whole queue, so requests of other kinds are discarded too, and a second call
// sees only requests queued after the first.
template <class T>
std::vector<T> requests_of(DeviceRequests& requests) {
  std::vector<T> out;
  for (auto& r : requests.take()) {
    if (auto* t = std::get_if<T>(&r)) out.push_back(*t);
  }
  return out;
}

// Collapses the status into one comparable string: the failure's own text, "connected", or
// "connecting" for any other state.
std::string status_text(const session::SessionStatus& status) {
  if (const auto* failed = std::get_if<session::Failed>(&status)) return failed->text;
  return std::holds_alternative<session::Connected>(status) ? "connected" : "connecting";
}

// A fresh DeviceRequests hands out stream 1 first, so the first Open and the session both carry 1.
TEST(DeviceSession, StartParsesTheHostAsStoredAndOpensAStream) {
  DeviceRequests requests;
  HeldThread thread;
  auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(thread.name(), "remote-kivo-dec");
  EXPECT_EQ(session->stream_number(), 1u);
  EXPECT_EQ(status_text(session->status()), "connecting");
  EXPECT_FALSE(session->surface_size().has_value());
  const auto opens = requests_of<p2p::device_request::Open>(requests);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].stream, 1u);
  EXPECT_EQ(opens[0].endpoint.to_string(), kEndpoint);

  // Surrounding white space is not trimmed; nothing is opened for a refused host.
  for (std::string host : {" " + std::string(kEndpoint), std::string(kEndpoint) + "\n", std::string("device")}) {
    auto refused = DeviceSession::start(host, requests, {}, {.spawn = thread.spawner()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kInvalidEndpointText);
  }
  // The first Open was already drained by requests_of, so zero here means the three refused hosts
  // queued nothing at all.
  EXPECT_EQ(requests.queued(), 0u);

  // A decode thread that cannot start fails the session and closes the stream it opened.
  auto failing = DeviceSession::start(kEndpoint, requests, {},
                                      {.spawn = [](std::string, std::move_only_function<void()>)
                                           -> std::expected<void, std::string> {
                                         return std::unexpected(std::string("Resource temporarily unavailable"));
                                       }});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), "could not start Kivo frame decoder: Resource temporarily unavailable");
  const auto queued = requests.take();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<p2p::device_request::Open>(queued[0]));
  EXPECT_EQ(queued[1], p2p::DeviceStreamRequest(p2p::device_request::Close{2}));
}

// Stream numbers saturate at the largest uint64 value instead of wrapping round to 0, so a number
// already in use is never handed out again.
TEST(DeviceSession, StreamNumbersCountUpAndStayAtTheirMaximum) {
  DeviceRequests requests;
  EXPECT_EQ(requests.take_stream_number(), 1u);
  EXPECT_EQ(requests.take_stream_number(), 2u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  requests.set_next_stream_number(kMax - 1);
  EXPECT_EQ(requests.take_stream_number(), kMax - 1);
  EXPECT_EQ(requests.take_stream_number(), kMax);
  EXPECT_EQ(requests.take_stream_number(), kMax);
}

// Each end cause has a fixed status text; only Other supplies its own text, which then becomes the
// status unchanged.
TEST(DeviceSession, EventsMoveTheStatusOfTheirOwnStreamOnly) {
  using p2p::EndCause;
  const struct {
    p2p::device_event::Ended ended;
    std::string text;
  } ends[] = {
      {{EndCause::TargetRevoked, {}}, "Target revoked workspace control"},
      {{EndCause::TargetDisconnected, {}}, "Target disconnected"},
      {{EndCause::RelayDisconnected, {}}, "Encrypted relay disconnected"},
      {{EndCause::ControlClosed, {}}, "Workspace control closed"},
      {{EndCause::Other, "The user walked away"}, "The user walked away"},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.text);
    DeviceRequests requests;
    HeldThread thread;
    // old_session takes stream 5 and session takes 6; old_session stays in scope, so events
    // numbered 5 exist while session 6 is live.
    requests.set_next_stream_number(5);
    auto old_session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
    auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->stream_number(), 6u);

    // An event of the stream before a reconnect is ignored.
    EXPECT_FALSE(session->deliver(started(5, 800, 600)));
    EXPECT_EQ(status_text(session->status()), "connecting");
    EXPECT_FALSE(session->deliver({5, end.ended}));

    EXPECT_TRUE(session->deliver(started(6, 800, 600)));
    EXPECT_EQ(status_text(session->status()), "connected");
    EXPECT_EQ(session->surface_size(), (SurfaceSize{800, 600}));
    // Waiting sends a connected stream back to "connecting", and a later Started makes it
    // connected again.
    EXPECT_TRUE(session->deliver({6, p2p::device_event::Waiting{}}));
    EXPECT_EQ(status_text(session->status()), "connecting");
    EXPECT_TRUE(session->deliver(started(6, 800, 600)));
    EXPECT_TRUE(session->deliver({6, end.ended}));
    EXPECT_EQ(status_text(session->status()), end.text);
    // An ended stream stays failed with its first reason.
    EXPECT_TRUE(session->deliver(started(6, 800, 600)));
    EXPECT_TRUE(session->deliver({6, p2p::device_event::Ended{EndCause::Other, "later"}}));
    EXPECT_EQ(status_text(session->status()), end.text);
    EXPECT_FALSE(session->send_input(p2p::device_input::Key{true, 30}));
  }
}

// The held thread keeps the decoder from running until run(), so all four frames are queued before
// any decoding starts and no picture exists yet.
TEST(DeviceSession, FramesArrivingWhileTheDecoderIsBusyAreAllDecodedAndOnlyTheLastShown) {
  const auto units = pattern_stream(160, 120, 4);
  DeviceRequests requests;
  std::atomic<int> wakes{0};  // outlives the thread, which is joined first
  HeldThread thread;
  // The callback only counts how often the session signals that a picture is ready.
  auto session = DeviceSession::start(kEndpoint, requests, [&] { ++wakes; }, {.spawn = thread.spawner()});
  ASSERT_TRUE(session.has_value());
  session->deliver(started(1, 160, 120));
  for (const auto& unit : units) session->deliver(frame(1, unit));
  EXPECT_FALSE(session->take_decoded_frame().has_value());

  thread.run();
  std::optional<DecodedFrame> shown;
  ASSERT_TRUE(eventually([&] { return (shown = session->take_decoded_frame()).has_value(); }, 10s));
  // The picture of the last frame, decoded from the frames before it: exactly what a decoder
  // that saw every frame shows.
  const DecodedFrame reference = reference_decode(units);
  // Indices count from 0, so 3 is the last of the four frames.
  EXPECT_EQ(kivo::callstream::pattern_index(*shown), 3u);
  EXPECT_EQ(shown->rgba, reference.rgba);
  // The wake-up follows the picture; one picture for the whole batch, so one wake-up.
  EXPECT_TRUE(eventually([&] { return wakes.load() == 1; }, 10s));
  // Waits a little and checks again, so a second wake-up arriving late would still fail the test.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_FALSE(session->take_decoded_frame().has_value());
  // Nothing was dropped, so the session never asked for a key frame.
  EXPECT_TRUE(requests_of<p2p::device_request::KeyFrame>(requests).empty());
}

TEST(DeviceSession, AfterABurstTheShownPictureIsTheReferenceDecodeOfTheWholeStream) {
  // One key frame, then only frames that refer to their predecessors: dropping any of them
  // before decoding would leave its damage on every picture after it.
  const auto units = pattern_stream(320, 240, 60);
  DeviceRequests requests;
  // No spawn option, so a real decoder thread runs while the 60 frames are still being delivered.
  auto session = DeviceSession::start(kEndpoint, requests, {});
  ASSERT_TRUE(session.has_value());
  session->deliver(started(1, 320, 240));
  for (const auto& unit : units) session->deliver(frame(1, unit));

  std::optional<DecodedFrame> shown;
  ASSERT_TRUE(eventually(
      [&] {
        if (auto picture = session->take_decoded_frame()) {
          // The screen hands each picture it replaces back, as it would after uploading it.
          if (shown) session->recycle_frame(std::move(*shown));
          shown = std::move(picture);
        }
        // Keeps taking pictures until the one for the last frame (index 59) appears; earlier
        // pictures may be skipped.
        return shown && kivo::callstream::pattern_index(*shown) == 59u;
      },
      20s));
  EXPECT_EQ(shown->rgba, reference_decode(units).rgba);
  EXPECT_LT(kivo::callstream::pattern_difference(*shown, 59), 6.0);
  EXPECT_TRUE(requests_of<p2p::device_request::KeyFrame>(requests).empty());
}

TEST(DeviceSession, AFullMailboxDropsFramesUpToTheNextKeyFrameAndAsksForOne) {
  // Index 6 is the key frame the dropping waits for: units 0 to 3 fill the four-unit mailbox, unit
  // 4 overflows it and triggers exactly one KeyFrame request, unit 5 is dropped silently, and
  // units 6 to 8 are accepted again.
  const auto units = pattern_stream(160, 120, 9, {6});
  DeviceRequests requests;
  HeldThread thread;
  auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner(), .mailbox_units = 4});
  ASSERT_TRUE(session.has_value());
  session->deliver(started(1, 160, 120));
  // Removes the Open, so later counts see only requests caused by frames.
  requests.take();
  for (int i = 0; i < 4; ++i) session->deliver(frame(1, units[i]));
  EXPECT_EQ(requests.queued(), 0u);
  session->deliver(frame(1, units[4]));  // over the bound
  EXPECT_EQ(requests_of<p2p::device_request::KeyFrame>(requests).size(), 1u);
  session->deliver(frame(1, units[5]));  // still no key frame: dropped, not asked again
  EXPECT_EQ(requests.queued(), 0u);
  for (int i = 6; i < 9; ++i) session->deliver(frame(1, units[i]));

  thread.run();
  std::optional<DecodedFrame> shown;
  ASSERT_TRUE(eventually([&] { return (shown = session->take_decoded_frame()).has_value(); }, 10s));
  EXPECT_EQ(kivo::callstream::pattern_index(*shown), 8u);
  // The picture still equals a decode of all nine units, because the decoding restarts at the key
  // frame.
  EXPECT_EQ(shown->rgba, reference_decode(units).rgba);
}

TEST(DeviceSession, EndingWithFramesQueuedClosesTheStreamAndEndsTheThread) {
  const auto units = pattern_stream(160, 120, 3);
  DeviceRequests requests;
  HeldThread thread;
  // The shared flag outlives the session, so the thread's end can still be observed after the
  // session has been destroyed.
  std::shared_ptr<const std::atomic<bool>> running;
  {
    auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
    ASSERT_TRUE(session.has_value());
    running = session->decoder_running_flag();
    session->deliver(started(1, 160, 120));
    for (const auto& unit : units) session->deliver(frame(1, unit));
    requests.take();
    // Two disconnects plus the destruction at the end of the scope must together queue a single
    // Close.
    session->disconnect();
    session->disconnect();
  }
  EXPECT_EQ(requests.take(), std::vector<p2p::DeviceStreamRequest>{p2p::device_request::Close{1}})
      << "one close, whether disconnected, dropped or both";
  // The held thread has not run yet, so it still counts as running even though its session is
  // gone.
  EXPECT_TRUE(running->load());
  thread.run();
  EXPECT_TRUE(eventually([&] { return !running->load(); }, 10s));

  // A session dropped without a disconnect (replaced by another) closes its stream too.
  HeldThread other;
  { auto replaced = DeviceSession::start(kEndpoint, requests, {}, {.spawn = other.spawner()}); }
  const auto queued = requests.take();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1], p2p::DeviceStreamRequest(p2p::device_request::Close{2}));
  // Lets the held thread finish, so it does not outlive the test.
  other.run();
}

TEST(DeviceSession, DecoderFailuresHaveTheirTexts) {
  const auto units = pattern_stream(64, 64, 1);

  // The decoder could not be created: the thread ends and clears its flag.
  DeviceRequests requests;
  // A negative thread count makes creating the decoder fail; the status shows the failure only
  // once a frame is delivered.
  auto unavailable = DeviceSession::start(kEndpoint, requests, {}, {.decoder_threads = -1});
  ASSERT_TRUE(unavailable.has_value());
  ASSERT_TRUE(eventually([&] { return !unavailable->decoder_running(); }, 10s));
  unavailable->deliver(started(1, 64, 64));
  unavailable->deliver(frame(1, units[0]));
  EXPECT_EQ(status_text(unavailable->status()), "Kivo frame decoder is unavailable");

  // The thread is gone without having cleared its flag.
  auto stopped = DeviceSession::start(kEndpoint, requests, {},
                                      {.spawn = [](std::string, std::move_only_function<void()> body)
                                           -> std::expected<void, std::string> {
                                         body = nullptr;  // never runs; its end of the channel is dropped
                                         return {};
                                       }});
  ASSERT_TRUE(stopped.has_value());
  // The same queue already gave stream 1 to the first session, so this session uses 2.
  stopped->deliver(started(2, 64, 64));
  stopped->deliver(frame(2, units[0]));
  EXPECT_EQ(status_text(stopped->status()), "Kivo frame decoder stopped");
  EXPECT_FALSE(stopped->decoder_running());
  // A further frame keeps the same failure text instead of replacing it.
  stopped->deliver(frame(2, units[0]));
  EXPECT_EQ(status_text(stopped->status()), "Kivo frame decoder stopped");
}

TEST(DeviceSession, DamagedFrameShowsNothingAndAsksForAKeyFrame) {
  // Index 3 is the key frame that ends the damage.
  const auto units = pattern_stream(160, 120, 5, {3});
  DeviceRequests requests;
  auto session = DeviceSession::start(kEndpoint, requests, {}, {.decoder_threads = 1});
  ASSERT_TRUE(session.has_value());
  session->deliver(started(1, 160, 120));
  requests.take();
  session->deliver(frame(1, units[0]));
  ASSERT_TRUE(eventually([&] { return session->take_decoded_frame().has_value(); }, 10s));
  // The first half of unit 1's bytes: a unit that cannot be decoded completely.
  Unit damaged(units[1].begin(), units[1].begin() + static_cast<std::ptrdiff_t>(units[1].size() / 2));
  session->deliver(frame(1, damaged));
  // Frames that refer to the damaged one show nothing; the request for a key frame goes out
  // with the first frame delivered after the decoder found the damage.
  bool shown_meanwhile = false;
  ASSERT_TRUE(eventually(
      [&] {
        // Unit 2 is delivered again on every poll, because the key-frame request is queued only
        // with a frame delivered after the decoder found the damage.
        session->deliver(frame(1, units[2]));
        shown_meanwhile = shown_meanwhile || session->take_decoded_frame().has_value();
        return !requests_of<p2p::device_request::KeyFrame>(requests).empty();
      },
      10s));
  EXPECT_FALSE(shown_meanwhile);
  session->deliver(frame(1, units[3]));
  std::optional<DecodedFrame> shown;
  ASSERT_TRUE(eventually([&] { return (shown = session->take_decoded_frame()).has_value(); }, 10s));
  EXPECT_EQ(kivo::callstream::pattern_index(*shown), 3u);
  EXPECT_LT(kivo::callstream::pattern_difference(*shown, 3), 6.0);
}

TEST(DeviceSession, PointerMapsThroughThePictureWithTheNewestSurfaceSize) {
  DeviceRequests requests;
  HeldThread thread;
  auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
  ASSERT_TRUE(session.has_value());
  // The rectangle's values are x, y, width and height, so the picture covers x 10 to 110 and y 20
  // to 70.
  const kivo::ui::Rect picture{10, 20, 100, 50};
  // Not connected yet: nothing is sent or taken.
  EXPECT_FALSE(session->send_pointer_move({60, 45}, picture));
  EXPECT_FALSE(session->send_pointer_button(kivo::ui::PointerButton::Primary, true, {60, 45}, picture));
  session->deliver(started(1, 1000, 500));
  requests.take();

  // Worked numbers: (60-10)/100 and (45-20)/50 are both 0.5, so on a 1000x500 surface this becomes
  // PointerMove{500, 250}.
  EXPECT_TRUE(session->send_pointer_move({60, 45}, picture));
  // A new surface size changes the mapping before any frame of that size is shown.
  session->deliver(started(1, 200, 100));
  // The same point on the new 200x100 surface becomes PointerMove{100, 50}.
  EXPECT_TRUE(session->send_pointer_move({60, 45}, picture));
  EXPECT_FALSE(session->send_pointer_move({110, 45}, picture)) << "the right edge is outside";
  EXPECT_FALSE(session->send_pointer_move({60, 45}, std::nullopt)) << "no picture drawn yet";
  // Button calls queue no pointer move; a primary press queues Flag{1} and then the button.
  EXPECT_TRUE(session->send_pointer_button(kivo::ui::PointerButton::Primary, true, {10, 20}, picture));
  EXPECT_TRUE(session->send_pointer_button(kivo::ui::PointerButton::Primary, false, {10, 20}, picture));
  // Other returns true but queues nothing, matching the empty button_events result below.
  EXPECT_TRUE(session->send_pointer_button(kivo::ui::PointerButton::Other, true, {10, 20}, picture));
  // x = 9 lies left of the picture, so the secondary press is refused and nothing is queued.
  EXPECT_FALSE(session->send_pointer_button(kivo::ui::PointerButton::Secondary, true, {9, 20}, picture));

  using namespace p2p::device_input;
  const std::vector<p2p::DeviceInputEvent> expected = {
      PointerMove{500, 250}, PointerMove{100, 50}, Flag{1}, PointerButton{true, 272}, PointerButton{false, 272},
  };
  std::vector<p2p::DeviceInputEvent> sent;
  for (const auto& input : requests_of<p2p::device_request::Input>(requests)) {
    EXPECT_EQ(input.stream, 1u);
    sent.push_back(input.event);
  }
  EXPECT_EQ(sent, expected);
}

TEST(DeviceInputMapping, SurfacePoints) {
  // Worked numbers: (300-100)/400 and (150-50)/200 are both 0.5, so the centre maps to (960, 540)
  // on 1920x1080.
  const kivo::ui::Rect picture{100, 50, 400, 200};
  const SurfaceSize surface{1920, 1080};
  const struct {
    kivo::ui::Point position;
    std::optional<kivo::ui::Rect> picture;
    std::optional<SurfaceSize> surface;
    std::optional<kivo::ui::Point> mapped;
  } cases[] = {
      {{100, 50}, picture, surface, kivo::ui::Point{0, 0}},
      {{300, 150}, picture, surface, kivo::ui::Point{960, 540}},
      {{499.999, 249.999}, picture, surface, kivo::ui::Point{1919, 1079}},  // clamped to the last pixel
      {{500, 150}, picture, surface, std::nullopt},
      {{300, 250}, picture, surface, std::nullopt},
      {{99.5, 150}, picture, surface, std::nullopt},
      {{300, 150}, std::nullopt, surface, std::nullopt},
      {{300, 150}, picture, std::nullopt, std::nullopt},
      {{100, 50}, kivo::ui::Rect{100, 50, 0, 200}, surface, std::nullopt},
      {{100, 50}, picture, SurfaceSize{0, 0}, kivo::ui::Point{0, 0}},
      {{101, 51}, picture, SurfaceSize{1, 1}, kivo::ui::Point{0, 0}},
  };
  for (const auto& c : cases) {
    const auto mapped = surface_point(c.position, c.picture, c.surface);
    ASSERT_EQ(mapped.has_value(), c.mapped.has_value()) << c.position.x << "," << c.position.y;
    if (mapped) {
      EXPECT_NEAR(mapped->x, c.mapped->x, 0.01);
      EXPECT_NEAR(mapped->y, c.mapped->y, 0.01);
    }
  }
}

TEST(DeviceInputMapping, KeysAndButtons) {
  auto key = [](std::string code, bool pressed = true) {
    kivo::ui::KeyEvent e;
    e.code = std::move(code);
    e.pressed = pressed;
    return e;
  };
  using Kind = KeyRoute::Kind;
  // A release sends the same code as a press, with pressed false; Escape goes to the device except
  // in fullscreen, where it is left to the application.
  const struct {
    kivo::ui::KeyEvent event;
    bool fullscreen;
    Kind kind;
    std::uint32_t code;
  } cases[] = {
      {key("ControlLeft"), false, Kind::Send, 29},
      {key("KeyN"), false, Kind::Send, 49},
      {key("KeyN", false), false, Kind::Send, 49},
      {key("ControlRight"), false, Kind::Send, 97},
      {key("Digit0"), false, Kind::Send, 11},
      {key("Digit1"), false, Kind::Send, 2},
      {key("KeyQ"), false, Kind::Send, 16},
      {key("KeyP"), false, Kind::Send, 25},
      {key("KeyA"), false, Kind::Send, 30},
      {key("KeyL"), false, Kind::Send, 38},
      {key("KeyZ"), false, Kind::Send, 44},
      {key("KeyM"), false, Kind::Send, 50},
      {key("Enter"), false, Kind::Send, 28},
      {key("Space"), false, Kind::Send, 57},
      {key("AltRight"), false, Kind::Send, 100},
      {key("ShiftRight"), false, Kind::Send, 54},
      {key("ArrowUp"), false, Kind::Send, 103},
      {key("ArrowDown"), false, Kind::Send, 108},
      {key("Escape"), false, Kind::Send, 1},
      {key("Escape"), true, Kind::NotTaken, 0},
      {key("F5"), false, Kind::Swallow, 0},
      {key("Semicolon"), false, Kind::Swallow, 0},
      {key(""), false, Kind::NotTaken, 0},
  };
  for (const auto& c : cases) {
    const KeyRoute route = route_key(c.event, c.fullscreen);
    EXPECT_EQ(route.kind, c.kind) << c.event.code;
    if (c.kind == Kind::Send) {
      EXPECT_EQ(route.event, p2p::DeviceInputEvent(p2p::device_input::Key{c.event.pressed, c.code})) << c.event.code;
    } else {
      EXPECT_FALSE(route.event.has_value()) << c.event.code;
    }
  }

  using namespace p2p::device_input;
  using Button = kivo::ui::PointerButton;
  // Only a primary press is preceded by Flag{1}; a release sends the button alone.
  EXPECT_EQ(button_events(Button::Primary, true),
            (std::vector<p2p::DeviceInputEvent>{Flag{1}, PointerButton{true, 272}}));
  EXPECT_EQ(button_events(Button::Primary, false), (std::vector<p2p::DeviceInputEvent>{PointerButton{false, 272}}));
  EXPECT_EQ(button_events(Button::Secondary, true), (std::vector<p2p::DeviceInputEvent>{PointerButton{true, 273}}));
  EXPECT_EQ(button_events(Button::Middle, false), (std::vector<p2p::DeviceInputEvent>{PointerButton{false, 274}}));
  EXPECT_TRUE(button_events(Button::Other, true).empty());
}

TEST(DeviceSession, ControlNGoesToTheDeviceAndF5IsSwallowed) {
  DeviceRequests requests;
  HeldThread thread;
  auto session = DeviceSession::start(kEndpoint, requests, {}, {.spawn = thread.spawner()});
  ASSERT_TRUE(session.has_value());
  kivo::ui::KeyEvent control;
  control.code = "ControlLeft";
  control.modifiers.control = true;
  kivo::ui::KeyEvent n;
  n.key = kivo::ui::Key::character("n");
  n.code = "KeyN";
  n.modifiers.control = true;
  kivo::ui::KeyEvent f5;
  f5.key = kivo::ui::Key::named("F5");
  f5.code = "F5";

  // Before the stream has started, the key is refused and left for the application's own shortcut.
  EXPECT_FALSE(session->send_key(n, false)) << "not connected: the application's shortcut";
  session->deliver(started(1, 640, 480));
  requests.take();
  EXPECT_TRUE(session->send_key(control, false));
  EXPECT_TRUE(session->send_key(n, false));
  // F5 is reported as taken but queues no input, so only the two Control+N events reach the queue.
  EXPECT_TRUE(session->send_key(f5, false));
  const auto inputs = requests_of<p2p::device_request::Input>(requests);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].event, p2p::DeviceInputEvent(p2p::device_input::Key{true, 29}));
  EXPECT_EQ(inputs[1].event, p2p::DeviceInputEvent(p2p::device_input::Key{true, 49}));
}

}  // namespace
}  // namespace remote::device
