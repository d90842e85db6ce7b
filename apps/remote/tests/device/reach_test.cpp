// Reaching another device for real: the device session behind the framework's device-stream
// service with the network backend, against kivo-share on an Xvfb display, through a mosquitto
// rendezvous and a coturn relay started by each test on this machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "device/device_session.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/reach_backend.h"
#include "viewer.h"
// X11 last.
#include "reach_peers.h"
#include "xvfb.h"

namespace remote::device {
namespace {

namespace p2p = kivo::p2p;
using remote::device::testing::Broker;
using remote::device::testing::Relay;
using remote::device::testing::SharingDevice;
using remote::device::testing::Viewer;
using remote::test::TempDir;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// A viewer device whose service runs the network backend with `config`.
struct ViewerDevice {
  // The service is built over the viewer as its client and the viewer's waker, with a factory that
  // makes the network backend from the config and identity for the event port the service hands
  // it.
  ViewerDevice(p2p::ReachConfig config, std::shared_ptr<const p2p::DeviceIdentity> identity)
      : service(viewer, viewer.waker(),
                [&](p2p::EventPort port) { return p2p::reach_backend(config, identity, {}, std::move(port)); }) {}
  // Turns the viewer's loop, with this service, until `condition` holds or `timeout` passes, and
  // returns what run_until returns.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return viewer.run_until(service, condition, timeout);
  }
  // Turns the loop until the sharer's log shows `text`.
  bool until_logged(const SharingDevice& sharer, const std::string& text, std::chrono::milliseconds timeout = 15s) {
    // The sharer's log is read again on every turn, so text it writes later is still seen.
    return wait([&] { return sharer.log().find(text) != std::string::npos; }, timeout);
  }
  // True once the session's status holds a Failed value; tests use it both to stop waits early and
  // to tell an ending from a success.
  bool failed() const { return std::holds_alternative<session::Failed>(viewer.session->status()); }

  // The viewer must be declared before the service: members are built in declaration order, and
  // the service's initializer already takes the viewer and its waker.
  Viewer viewer;
  p2p::DeviceStreamService service;
};

// The decoded picture that first matches the shared display closely.
bool sees_screen(ViewerDevice& device, const std::string& display, double* difference = nullptr) {
  // Starts at 255, far above the 4.0 bound, so nothing counts as a match until a picture has
  // really been measured.
  double last = 255;
  // The condition also holds on failure, so a failed session stops the wait at once instead of
  // running to the 30 s timeout; the return value below tells the two cases apart.
  const bool seen = device.wait([&] {
    if (device.failed()) return true;
    // At most one decoded frame is taken each turn, and only the latest picture's difference is
    // kept, so one close picture that is followed by worse ones does not count as a match.
    if (auto picture = device.viewer.session->take_decoded_frame()) {
      last = testing::screen_difference(display, *picture);
    }
    return last < 4.0;
  });
  // The last measured difference is reported even on failure, so the assertion's message can show
  // how far off the picture was.
  if (difference != nullptr) *difference = last;
  return seen && !device.failed() && last < 4.0;
}

TEST(Reach, ConsentedViewerSeesTheScreenAndItsClickAndKeyArrive) {
  TempDir dir;
  auto xvfb = remote::test::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb);
  testing::paint_scene(xvfb->display());
  Broker broker(dir);
  Relay relay(dir);
  // The sharer gets the viewer's endpoint through --allow, so it is not asked at its terminal and
  // the stream can start without anyone answering.
  const auto me = testing::viewer_identity();
  SharingDevice sharer(
      dir, xvfb->display(),
      {{"KIVO_RENDEZVOUS", broker.address()}, {"KIVO_TURN", relay.variable()}, {"KIVO_ICE_ADDRESSES", "127.0.0.1"}},
      {"--allow", me->endpoint().to_string()});

  ViewerDevice device(testing::viewer_config(broker, relay), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  // The wait stops on either connection or failure; the assertion after it tells which, and prints
  // the status otherwise.
  ASSERT_TRUE(device.wait([&] { return device.viewer.session->connected() || device.failed(); }))
      << device.viewer.status_text() << "\n"
      << sharer.log();
  ASSERT_TRUE(device.viewer.session->connected()) << device.viewer.status_text();
  EXPECT_EQ(device.viewer.kinds.front(), 0u) << "waiting for consent comes first";
  // The surface size the session reports is the sharer's whole 640x480 display.
  EXPECT_EQ(device.viewer.session->surface_size(), (SurfaceSize{640, 480}));
  double difference = 0;
  EXPECT_TRUE(sees_screen(device, xvfb->display(), &difference)) << "difference " << difference;

  // A window of the test's own takes the click and the key the viewer sends.
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  // The window covers the whole display from its origin, so the click lands in it; the first XSync
  // maps it before the focus is set, and the second makes sure the focus is set before any input
  // is sent.
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
  XSelectInput(d, window, ButtonPressMask | KeyPressMask | ExposureMask);
  XMapRaised(d, window);
  XSync(d, False);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);

  // The picture rectangle is the same size as the shared surface, so a point sent in it maps to
  // the same screen coordinates, as the checks on x_root and y_root below confirm.
  const kivo::ui::Rect picture{0, 0, 640, 480};
  ASSERT_TRUE(device.viewer.session->send_pointer_move({123, 321}, picture));
  ASSERT_TRUE(device.viewer.session->send_pointer_button(kivo::ui::PointerButton::Primary, true, {123, 321}, picture));
  ASSERT_TRUE(device.viewer.session->send_pointer_button(kivo::ui::PointerButton::Primary, false, {123, 321}, picture));
  kivo::ui::KeyEvent key;
  key.code = "KeyK";
  ASSERT_TRUE(device.viewer.session->send_key(key, true));
  ASSERT_TRUE(device.viewer.session->send_key(key, false));

  // The X events are drained inside the wait's condition because the viewer's loop has to keep
  // turning for the queued input to leave the session.
  std::optional<XButtonEvent> click;
  std::optional<XKeyEvent> press;
  EXPECT_TRUE(device.wait(
      [&] {
        while (XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          if (event.type == ButtonPress) click = event.xbutton;
          if (event.type == KeyPress) press = event.xkey;
        }
        return click && press;
      },
      15s));
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button, 1u);
  EXPECT_EQ(click->x_root, 123);
  EXPECT_EQ(click->y_root, 321);
  ASSERT_TRUE(press);
  // The key code KeyK has to reach the test window as the keysym "k".
  EXPECT_STREQ(XKeysymToString(XLookupKeysym(&*press, 0)), "k");
  XCloseDisplay(d);
  // xdotool prints the pointer's position before the " screen" field; only that part is compared,
  // to show the pointer move itself reached the display.
  const auto location = remote::test::run_output({"xdotool", "getmouselocation"}, 5s, {{"DISPLAY", xvfb->display()}});
  ASSERT_TRUE(location);
  EXPECT_EQ(location->substr(0, location->find(" screen")), "x:123 y:321");
}

// The peers every case below starts: a display with the scene, a broker, a relay.
struct Peers {
  // dir is a member and is built before this body runs, so the broker and the relay can use it;
  // members are torn down in reverse order, relay first and the temporary directory last.
  Peers() {
    xvfb = remote::test::Xvfb::start(320, 240);
    EXPECT_TRUE(xvfb);
    testing::paint_scene(xvfb->display());
    broker.emplace(dir);
    relay.emplace(dir);
  }
  remote::test::Environment sharer_env(bool relay_only = false) const {
    remote::test::Environment env{
        {"KIVO_RENDEZVOUS", broker->address()}, {"KIVO_TURN", relay->variable()}, {"KIVO_ICE_ADDRESSES", "127.0.0.1"}};
    // A relay-only sharer is given KIVO_ICE_POLICY=relay, so its candidates are limited to the
    // TURN relay.
    if (relay_only) env["KIVO_ICE_POLICY"] = "relay";
    return env;
  }
  TempDir dir;
  std::optional<remote::test::Xvfb> xvfb;
  std::optional<Broker> broker;
  std::optional<Relay> relay;
};

// Each case is the answer typed at the sharer's terminal, whether it connects, and the viewer's
// status text afterwards; an empty answer counts as a decline.
TEST(Reach, TheSharersUserDecidesAtItsTerminal) {
  const struct {
    std::string answer;
    bool connected;
    std::string text;
  } cases[] = {
      {"y", true, "connected"},
      {"n", false, "The target's user declined the request"},
      {"", false, "The target's user declined the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // Each case starts its own display, broker and relay, so nothing from the case before carries
    // over.
    Peers peers;
    // No --allow is given, so the sharer has to ask its user before anything is shared.
    SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(), {});
    ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay), testing::viewer_identity());
    ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
    // The question names the device that asks, as the handshake proved it.
    ASSERT_TRUE(
        device.until_logged(sharer, testing::viewer_identity()->endpoint().to_string() + " asks to see this screen"))
        << sharer.log();
    // At least one event has reached the viewer while the question is still open, and the viewer
    // still reports itself as connecting.
    ASSERT_TRUE(device.wait([&] { return !device.viewer.kinds.empty(); }));
    EXPECT_EQ(device.viewer.status_text(), "connecting");
    sharer.type(c.answer);
    ASSERT_TRUE(device.wait([&] { return device.viewer.session->connected() || device.failed(); }));
    EXPECT_EQ(device.viewer.status_text(), c.text);
    if (!c.connected) {
      // Nothing of the screen crossed.
      EXPECT_EQ(std::count(device.viewer.kinds.begin(), device.viewer.kinds.end(), 2u), 0);
      EXPECT_FALSE(device.viewer.session->take_decoded_frame());
    }
  }
}

// Each way of ending the stream at the sharer and the status text the viewer must show for it:
// revoking and SIGUSR1 share one text, quitting and SIGTERM another.
TEST(Reach, RevokingAndQuittingEndTheViewersStreamWithTheirReasons) {
  const struct {
    std::string how;
    std::string text;
  } cases[] = {
      {"revoke", "Target revoked workspace control"},
      {"SIGUSR1", "Target revoked workspace control"},
      {"quit", "Target disconnected"},
      {"SIGTERM", "Target disconnected"},
      {"display gone", "Workspace control closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Peers peers;
    const auto me = testing::viewer_identity();
    SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(), {"--allow", me->endpoint().to_string()});
    ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay), me);
    ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
    // The stream must already be showing the screen, so what follows ends a running stream rather
    // than one still being set up.
    ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text() << "\n" << sharer.log();
    if (c.how == "SIGUSR1") {
      sharer.process().signal(SIGUSR1);
    } else if (c.how == "SIGTERM") {
      sharer.process().signal(SIGTERM);
    } else if (c.how == "display gone") {
      // Resetting the optional destroys the Xvfb server, taking away the display the sharer is
      // reading from.
      peers.xvfb.reset();
    } else {
      // "revoke" and "quit" are typed at the sharer's terminal as they stand.
      sharer.type(c.how);
    }
    ASSERT_TRUE(device.wait([&] { return device.failed(); }, 20s)) << sharer.log();
    EXPECT_EQ(device.viewer.status_text(), c.text) << sharer.log();
  }
}

// With --view-only the sharer still streams but must not move the pointer for the viewer.
TEST(Reach, ViewOnlySharingIgnoresInput) {
  Peers peers;
  const auto me = testing::viewer_identity();
  SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(),
                       {"--allow", me->endpoint().to_string(), "--view-only"});
  ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text();
  // The pointer's position before the move is read so it can be compared with the position
  // afterwards.
  const auto before =
      remote::test::run_output({"xdotool", "getmouselocation"}, 5s, {{"DISPLAY", peers.xvfb->display()}});
  const kivo::ui::Rect picture{0, 0, 320, 240};
  ASSERT_TRUE(device.viewer.session->send_pointer_move({17, 19}, picture));
  // Long enough for the move to have crossed: the stream is still running afterwards.
  ASSERT_FALSE(device.wait([&] { return device.failed(); }, 2s));
  // The whole xdotool output must be unchanged, so the pointer did not move at all.
  EXPECT_EQ(remote::test::run_output({"xdotool", "getmouselocation"}, 5s, {{"DISPLAY", peers.xvfb->display()}}),
            before);
}

TEST(Reach, TheStreamOutlivesARestartOfTheBroker) {
  Peers peers;
  const auto me = testing::viewer_identity();
  SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(), {"--allow", me->endpoint().to_string()});
  ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text();

  // The broker is stopped only once the stream is running; frames must keep coming without it.
  peers.broker->stop();
  // The screen changes while the broker is away: the new picture still arrives.
  Display* d = XOpenDisplay(peers.xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  // Changing the root window's background means sees_screen can only succeed on a picture taken
  // after the change, since its difference starts high again on each call.
  XSetWindowBackground(d, DefaultRootWindow(d), 0x40c0a0);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  XCloseDisplay(d);
  ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text();
  // The stream must also survive 3 s more with the broker away, not only deliver one picture.
  ASSERT_FALSE(device.wait([&] { return device.failed(); }, 3s)) << device.viewer.status_text();

  // Back again, the broker brings both devices together anew.
  peers.broker->start();
  device.viewer.session->disconnect();
  ASSERT_TRUE(device.until_logged(sharer, "closed the stream")) << sharer.log();
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(device.wait([&] { return device.viewer.session->connected() || device.failed(); }))
      << device.viewer.status_text();
  EXPECT_TRUE(device.viewer.session->connected()) << device.viewer.status_text();
}

// The sharer's ICE policy and the viewer's config (through viewer_config's third argument) both
// limit the path to the relay, and the sharer's log must confirm a relayed path before the relay
// is killed.
TEST(Reach, KillingTheRelayOfARelayedStreamEndsItAsRelayDisconnected) {
  Peers peers;
  const auto me = testing::viewer_identity();
  SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(true),
                       {"--allow", me->endpoint().to_string()});
  ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay, true), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text() << "\n" << sharer.log();
  EXPECT_NE(sharer.log().find("over a relayed path"), std::string::npos) << sharer.log();
  // Killing the relay takes away the only path, and the viewer must end with the relay text rather
  // than a generic disconnect.
  peers.relay->kill();
  ASSERT_TRUE(device.wait([&] { return device.failed(); }, 30s));
  EXPECT_EQ(device.viewer.status_text(), "Encrypted relay disconnected");
}

// A copy of an offer the sharer already took is published again; the sharer must log the drop and
// not start a second session.
TEST(Reach, AReplayedOfferIsDroppedByTheSharer) {
  Peers peers;
  const auto me = testing::viewer_identity();
  SharingDevice sharer(peers.dir, peers.xvfb->display(), peers.sharer_env(), {"--allow", me->endpoint().to_string()});
  // Everything the broker carries to the sharer, as anyone subscribed to its topic sees it.
  const auto offer = peers.dir / "offer.bin";
  // mosquitto_sub subscribes to the sharer's topic and exits after one message (-C 1), written
  // without an added newline (-N) so the file holds the message as sent; exec makes the shell
  // become the subscriber, so waiting on this process waits on it.
  remote::test::Process capture = remote::test::Process::start(
      {"sh", "-c",
       "exec mosquitto_sub -h 127.0.0.1 -p " + std::to_string(peers.broker->port()) + " -t 'kivo/v1/device/" +
           sharer.endpoint() + "' -C 1 -N > '" + offer.string() + "'"});
  // Time to subscribe; a viewer's offer is sent again until answered, so a late start only
  // catches a later copy.
  std::this_thread::sleep_for(500ms);

  ViewerDevice device(testing::viewer_config(*peers.broker, *peers.relay), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(sees_screen(device, peers.xvfb->display())) << device.viewer.status_text();
  // The capture ending shows one message on the sharer's topic was caught.
  ASSERT_TRUE(capture.wait(10s).has_value());
  // The first session is closed before the replay, so a second session could only come from the
  // replayed message.
  device.viewer.session->disconnect();
  ASSERT_TRUE(device.until_logged(sharer, "closed the stream")) << sharer.log();

  // Counts each "sharing with" in the sharer's log, searching again one character after each hit,
  // so every session it started counts once.
  const auto sessions = [&] {
    const std::string log = sharer.log();
    std::size_t count = 0;
    for (auto at = log.find("sharing with"); at != std::string::npos; at = log.find("sharing with", at + 1)) ++count;
    return count;
  };
  ASSERT_EQ(sessions(), 1u);
  // The captured bytes are published unchanged to the same topic with QoS 1.
  ASSERT_TRUE(remote::test::run_output({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(peers.broker->port()),
                                        "-t", "kivo/v1/device/" + sharer.endpoint(), "-q", "1", "-f", offer.string()},
                                       10s));
  EXPECT_TRUE(sharer.logged("dropped a rendezvous message replayed")) << sharer.log();
  // The pause gives any session the replay might have started time to show in the log before the
  // count is checked again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sessions(), 1u);
}

// The broker here serves over TLS at an mqtts address; both sides trust it only through the test's
// CA file.
TEST(Reach, TheRendezvousOverTlsTakesOnlyABrokerItsCertificatesVouchFor) {
  TempDir dir;
  auto xvfb = remote::test::Xvfb::start(320, 240);
  ASSERT_TRUE(xvfb);
  testing::paint_scene(xvfb->display());
  Broker broker(dir, "127.0.0.1", {}, true);
  Relay relay(dir);
  const std::string address = "mqtts://localhost:" + std::to_string(broker.port());
  const auto me = testing::viewer_identity();
  SharingDevice sharer(dir, xvfb->display(),
                       {{"KIVO_RENDEZVOUS", address},
                        {"KIVO_RENDEZVOUS_CA", broker.ca_file()},
                        {"KIVO_TURN", relay.variable()},
                        {"KIVO_ICE_ADDRESSES", "127.0.0.1"}},
                       {"--allow", me->endpoint().to_string()});

  auto config = testing::viewer_config(broker, relay);
  config.rendezvous = *p2p::parse_rendezvous_address(address);
  config.rendezvous.ca_file = broker.ca_file();
  {
    ViewerDevice device(config, me);
    ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
    ASSERT_TRUE(sees_screen(device, xvfb->display())) << device.viewer.status_text() << "\n" << sharer.log();
  }
  // Without the test's certificates, the broker is a stranger: nothing is sent to it.
  config.rendezvous.ca_file.reset();
  ViewerDevice stranger(config, testing::viewer_identity(0x77));
  ASSERT_TRUE(stranger.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(stranger.wait([&] { return stranger.failed(); }, 30s));
  EXPECT_TRUE(stranger.viewer.status_text().starts_with("Cannot reach the rendezvous at localhost:"))
      << stranger.viewer.status_text();
}

// Three network namespaces made for one test: the viewer's, the sharer's and the relay's, which
// also runs the broker. The viewer and the sharer each reach the relay's address, never each
// other (the relay forwards nothing), so the only path between them is through TURN.
class Namespaces {
 public:
  // Each side has its own /24 link to the relay's namespace, and the relay's own address sits on
  // that namespace's loopback, reached from each side through a host route over its link.
  static constexpr const char* kViewerAddress = "10.231.1.2";
  static constexpr const char* kSharerAddress = "10.231.2.2";
  static constexpr const char* kRelayAddress = "10.231.9.1";

  // The tag comes from the process id modulo 100000, so namespace and link names differ between
  // processes and stay short.
  Namespaces() : tag_(std::to_string(::getpid() % 100000)) {}
  // Only namespaces this object made are deleted, and a failed delete is ignored.
  ~Namespaces() {
    for (const auto& name : made_) (void)remote::test::run_output({"ip", "netns", "del", name}, 10s);
  }
  std::string viewer() const { return "kivo" + tag_ + "v"; }
  std::string sharer() const { return "kivo" + tag_ + "s"; }
  std::string relay() const { return "kivo" + tag_ + "r"; }

  // Why the namespaces could not be made, or nothing.
  std::optional<std::string> make() {
    // Each name is recorded as soon as it is made, so the destructor also removes the ones made
    // before a later add failed.
    for (const auto& name : {viewer(), sharer(), relay()}) {
      if (!ip({"netns", "add", name})) return "cannot make network namespaces here (ip netns add " + name + " failed)";
      made_.push_back(name);
    }
    // Makes a veth pair, puts one end in `side` and the other (the same name with "r" added) in
    // the relay's namespace, addresses and raises both ends, and routes the relay's address
    // through the relay-side end; && stops at the first ip command that fails.
    const auto join = [&](const std::string& side, const std::string& device, const std::string& side_address,
                          const std::string& relay_address) {
      const std::string far = device + "r";
      return ip({"link", "add", device, "type", "veth", "peer", "name", far}) &&
             ip({"link", "set", device, "netns", side}) && ip({"link", "set", far, "netns", relay()}) &&
             ip({"-n", side, "addr", "add", side_address + "/24", "dev", device}) &&
             ip({"-n", side, "link", "set", device, "up"}) && ip({"-n", side, "link", "set", "lo", "up"}) &&
             ip({"-n", relay(), "addr", "add", relay_address + "/24", "dev", far}) &&
             ip({"-n", relay(), "link", "set", far, "up"}) &&
             ip({"-n", side, "route", "add", std::string(kRelayAddress) + "/32", "via", relay_address});
    };
    if (!ip({"-n", relay(), "link", "set", "lo", "up"}) ||
        !ip({"-n", relay(), "addr", "add", std::string(kRelayAddress) + "/32", "dev", "lo"}) ||
        !join(viewer(), "kv" + tag_ + "a", kViewerAddress, "10.231.1.1") ||
        !join(sharer(), "kv" + tag_ + "b", kSharerAddress, "10.231.2.1")) {
      return std::string("cannot join the network namespaces with veth links");
    }
    return std::nullopt;
  }

 private:
  // The ip tool is put in front of the arguments, and a command succeeds when run_output returns a
  // value.
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return remote::test::run_output(args, 10s).has_value();
  }
  std::string tag_;
  std::vector<std::string> made_;
};

// The viewer's half of RelayOnlyPathBetweenNamespaces, run by that test inside the viewer's
// namespace; skipped everywhere else.
TEST(ReachInNamespace, ViewerSeesTheScreenThroughTheRelay) {
  // Only REACH_NAMESPACE_TARGET is checked; the other REACH_NAMESPACE variables are read as set,
  // since the parent test sets all four together.
  const char* target = std::getenv("REACH_NAMESPACE_TARGET");
  if (target == nullptr) GTEST_SKIP() << "runs only inside the namespace of RelayOnlyPathBetweenNamespaces";
  p2p::ReachConfig config;
  config.rendezvous = *p2p::parse_rendezvous_address(std::getenv("REACH_NAMESPACE_RENDEZVOUS"));
  config.ice.turn = *p2p::parse_turn_server(std::getenv("REACH_NAMESPACE_TURN"));
  // The TURN server is also used as the STUN server, since inside the namespace it is the only
  // reachable address.
  config.ice.stun = config.ice.turn->server;
  config.answer_timeout = 15s;
  ViewerDevice device(config, testing::viewer_identity());
  ASSERT_TRUE(device.viewer.open(target));
  double difference = 0;
  EXPECT_TRUE(sees_screen(device, std::getenv("REACH_NAMESPACE_DISPLAY"), &difference))
      << device.viewer.status_text() << ", difference " << difference;
}

// The sharer, the broker and the relay run from here into their namespaces, while the viewer runs
// as this same test binary started in the viewer's namespace and filtered to ReachInNamespace.
TEST(Reach, RelayOnlyPathBetweenNamespaces) {
  Namespaces namespaces;
  if (auto why = namespaces.make()) GTEST_SKIP() << *why;
  TempDir dir;
  auto xvfb = remote::test::Xvfb::start(320, 240);
  ASSERT_TRUE(xvfb);
  testing::paint_scene(xvfb->display());
  // The broker and the relay both listen on the relay's address inside the relay's namespace.
  Broker broker(dir, Namespaces::kRelayAddress, namespaces.relay());
  Relay relay(dir, Namespaces::kRelayAddress, namespaces.relay());
  const auto me = testing::viewer_identity();
  // The sharer runs in its own namespace and, unlike the other cases, is not limited to a local
  // ICE address.
  SharingDevice sharer(dir, xvfb->display(), {{"KIVO_RENDEZVOUS", broker.address()}, {"KIVO_TURN", relay.variable()}},
                       {"--allow", me->endpoint().to_string()}, namespaces.sharer());

  const auto viewer_log = dir / "viewer.log";
  auto viewer = remote::test::Process::start(
      testing::in_namespace(namespaces.viewer(), {std::filesystem::read_symlink("/proc/self/exe").string(),
                                                  "--gtest_filter=ReachInNamespace.*", "--gtest_brief=1"}),
      {{"REACH_NAMESPACE_TARGET", sharer.endpoint()},
       {"REACH_NAMESPACE_RENDEZVOUS", broker.address()},
       {"REACH_NAMESPACE_TURN", relay.variable()},
       {"REACH_NAMESPACE_DISPLAY", xvfb->display()}},
      viewer_log);
  // The child must exit with status 0 within 90 s, and its log must show that one test ran, so a
  // filter that matched nothing does not pass.
  const auto status = viewer.wait(90s);
  ASSERT_TRUE(status.has_value()) << remote::test::read_file(viewer_log);
  EXPECT_EQ(*status, 0) << remote::test::read_file(viewer_log) << "\n" << sharer.log();
  EXPECT_NE(remote::test::read_file(viewer_log).find("1 test"), std::string::npos)
      << remote::test::read_file(viewer_log);
  // The sharer's log must also confirm that the stream went over a relayed path.
  EXPECT_NE(sharer.log().find("over a relayed path"), std::string::npos) << sharer.log();
}

}  // namespace
}  // namespace remote::device
