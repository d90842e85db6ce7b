#pragma once
// The real peers of a reach between two devices, each started by the test in its own folder:
// the rendezvous broker (mosquitto), the relay (coturn's turnserver) and the sharing device
// (kivo-share on an Xvfb display). Loopback addresses unless a test names others. Include
// this header after the others: it brings X11's macros.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivo/callstream/h264_decoder.h"
#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/reach_config.h"
#include "process.h"

// Last: X11's macros (None, Status, …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace remote::device::testing {

using std::chrono_literals::operator""s;

// A command prefix that runs a program inside a network namespace (empty: here).
inline std::vector<std::string> in_namespace(const std::string& name, std::vector<std::string> argv) {
  if (name.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", name};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

class Broker {
 public:
  Broker(const remote::test::TempDir& dir, std::string address = "127.0.0.1", std::string netns = {}, bool tls = false)
      : dir_(dir.path()), address_(std::move(address)), netns_(std::move(netns)), port_(remote::test::free_tcp_port()) {
    std::string config =
        "listener " + std::to_string(port_) + " " + address_ + "\nallow_anonymous true\npersistence false\n";
    // Started as root, the broker would become another user that cannot read the test's folder.
    if (const passwd* me = ::getpwuid(::getuid()); me != nullptr) config += "user " + std::string(me->pw_name) + "\n";
    if (tls) {
      make_certificates();
      config += "cafile " + ca_file() + "\ncertfile " + (dir_ / "broker.pem").string() + "\nkeyfile " +
                (dir_ / "broker.key").string() + "\n";
    }
    remote::test::write_file(dir_ / "mosquitto.conf", config);
    start();
  }
  // The certificates that sign a TLS broker's (made for the test; the broker's names localhost).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  ~Broker() { stop(); }

  void start() {
    process_.emplace(remote::test::Process::start(
        in_namespace(netns_, {"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}), {}, dir_ / "mosquitto.log"));
    started_ = remote::test::eventually(
        [&] { return remote::test::read_file(dir_ / "mosquitto.log").find(" running") != std::string::npos; }, 10s);
    EXPECT_TRUE(started_) << remote::test::read_file(dir_ / "mosquitto.log");
  }
  void stop() {
    if (process_) process_->stop();
    process_.reset();
  }
  std::string address() const { return address_ + ":" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  void make_certificates() {
    const auto at = [&](const char* name) { return (dir_ / name).string(); };
    remote::test::write_file(dir_ / "broker.ext", "subjectAltName=DNS:localhost\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Kivo test rendezvous CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         at("broker.key"), "-out", at("broker.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", at("broker.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-CAcreateserial", "-out", at("broker.pem"), "-days", "2", "-extfile", at("broker.ext")},
    };
    for (const auto& step : steps) EXPECT_TRUE(remote::test::run_output(step, 20s)) << step[1];
  }

  std::filesystem::path dir_;
  std::string address_;
  std::string netns_;
  std::uint16_t port_;
  std::optional<remote::test::Process> process_;
  bool started_ = false;
};

class Relay {
 public:
  static constexpr const char* kUser = "kivo";
  static constexpr const char* kPassword = "relay-secret";

  Relay(const remote::test::TempDir& dir, std::string address = "127.0.0.1", std::string netns = {})
      : address_(std::move(address)), port_(remote::test::free_tcp_port()) {
    const std::string log = (dir / "turnserver.log").string();
    // Relayed ports from a range of this test's own, so tests running at once seldom meet.
    const int first = 20000 + static_cast<int>(port_ % 200) * 200;
    process_.emplace(remote::test::Process::start(in_namespace(netns, {"turnserver",
                                                                       "-n",
                                                                       "--listening-ip=" + address_,
                                                                       "--relay-ip=" + address_,
                                                                       "--listening-port=" + std::to_string(port_),
                                                                       "--min-port=" + std::to_string(first),
                                                                       "--max-port=" + std::to_string(first + 199),
                                                                       "--user=" + std::string(kUser) + ":" + kPassword,
                                                                       "--realm=kivo",
                                                                       "--lt-cred-mech",
                                                                       "--no-tls",
                                                                       "--no-dtls",
                                                                       "--no-tcp-relay",
                                                                       "--allow-loopback-peers",
                                                                       "--no-cli",
                                                                       "--no-software-attribute",
                                                                       "--pidfile=" + (dir / "turnserver.pid").string(),
                                                                       "--db=" + (dir / "turndb").string(),
                                                                       "--log-file=stdout",
                                                                       "--simple-log"}),
                                                  {}, dir / "turnserver.log"));
    EXPECT_TRUE(remote::test::eventually(
        [&] { return remote::test::read_file(log).find("IO method (admin thread)") != std::string::npos; }, 10s))
        << remote::test::read_file(log);
  }
  ~Relay() { kill(); }
  void kill() {
    if (process_) process_->signal(SIGKILL);
    process_.reset();
  }
  kivo::p2p::TurnServer server() const { return {{address_, port_}, kUser, kPassword}; }
  std::string variable() const {
    return std::string(kUser) + ":" + kPassword + "@" + address_ + ":" + std::to_string(port_);
  }

 private:
  std::string address_;
  std::uint16_t port_;
  std::optional<remote::test::Process> process_;
};

// The viewer's side of the configuration: the peers above, only the given addresses for ICE.
inline kivo::p2p::ReachConfig viewer_config(const Broker& broker, const Relay& relay, bool relay_only = false,
                                            std::vector<std::string> addresses = {"127.0.0.1"}) {
  kivo::p2p::ReachConfig config;
  config.rendezvous = *kivo::p2p::parse_rendezvous_address(broker.address());
  config.ice.turn = relay.server();
  config.ice.stun = relay.server().server;
  config.ice.local_addresses = std::move(addresses);
  config.ice.relay_only = relay_only;
  config.answer_timeout = std::chrono::seconds(10);
  config.connect_timeout = std::chrono::seconds(15);
  return config;
}

// A fixed viewer device.
inline std::shared_ptr<const kivo::p2p::DeviceIdentity> viewer_identity(std::uint8_t fill = 0x5a) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const kivo::p2p::DeviceIdentity>(kivo::p2p::DeviceIdentity::from_seed(seed));
}

// kivo-share on a display. Its standard input is a FIFO the test answers consent questions
// and gives commands through.
class SharingDevice {
 public:
  SharingDevice(const remote::test::TempDir& dir, const std::string& display, remote::test::Environment env,
                std::vector<std::string> flags, std::string netns = {})
      : log_(dir / "share.log"), fifo_(dir / "share.in") {
    ::mkfifo(fifo_.c_str(), 0600);
    std::string command = "exec";
    std::vector<std::string> argv = {remote::test::built_program("tools/kivo-share/kivo-share").string(), "--key",
                                     (dir / "share-key").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (const auto& arg : argv) command += " '" + arg + "'";
    command += " < '" + fifo_.string() + "'";
    env["DISPLAY"] = display;
    process_.emplace(remote::test::Process::start(in_namespace(netns, {"sh", "-c", command}), env, log_));
    // Opening the FIFO waits for the reading end, which the shell opens before the program runs.
    input_ = std::fopen(fifo_.c_str(), "w");
    EXPECT_NE(input_, nullptr);
    EXPECT_TRUE(remote::test::eventually([&] { return log().find("this device is ") != std::string::npos; }, 10s))
        << log();
    const auto at = log().find("this device is ") + 15;
    endpoint_ = log().substr(at, kivo::p2p::EndpointId::kTextLength);
    EXPECT_TRUE(remote::test::eventually(
        [&] { return log().find("registered with the rendezvous") != std::string::npos; }, 15s))
        << log();
  }
  ~SharingDevice() {
    if (input_ != nullptr) std::fclose(input_);
    if (process_) process_->stop();
  }

  const std::string& endpoint() const { return endpoint_; }
  std::string log() const { return remote::test::read_file(log_); }
  void type(const std::string& line) {
    std::fputs((line + "\n").c_str(), input_);
    std::fflush(input_);
  }
  bool logged(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return remote::test::eventually([&] { return log().find(text) != std::string::npos; }, timeout);
  }
  remote::test::Process& process() { return *process_; }

 private:
  std::filesystem::path log_;
  std::filesystem::path fifo_;
  std::optional<remote::test::Process> process_;
  std::FILE* input_ = nullptr;
  std::string endpoint_;
};

// Paints a fixed scene of coloured blocks on the display's root window, so a picture of the
// screen has something to be compared by.
inline void paint_scene(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attributes;
  XGetWindowAttributes(d, root, &attributes);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const unsigned long colours[] = {0xd03030, 0x30a040, 0x3050d0, 0xe0c020, 0x202020, 0xf0f0f0};
  const int columns = 6;
  const int w = attributes.width / columns;
  for (int i = 0; i < columns; ++i) {
    XSetForeground(d, gc, colours[i]);
    XFillRectangle(d, root, gc, i * w, 0, static_cast<unsigned>(w), static_cast<unsigned>(attributes.height / 2));
    XSetForeground(d, gc, colours[columns - 1 - i]);
    XFillRectangle(d, root, gc, i * w, attributes.height / 2, static_cast<unsigned>(w),
                   static_cast<unsigned>(attributes.height - attributes.height / 2));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// A region of a display's screen as an RGBA picture (empty when the display cannot be read).
inline kivo::callstream::DecodedFrame grab(const std::string& display, int left, int top, std::uint32_t width,
                                           std::uint32_t height) {
  kivo::callstream::DecodedFrame picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {};
  XImage* image = XGetImage(d, DefaultRootWindow(d), left, top, width, height, AllPlanes, ZPixmap);
  for (std::uint32_t y = 0; image != nullptr && y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* p = &picture.rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(pixel >> 16);
      p[1] = static_cast<std::uint8_t>(pixel >> 8);
      p[2] = static_cast<std::uint8_t>(pixel);
      p[3] = 0xff;
    }
  }
  if (image != nullptr) XDestroyImage(image);
  XCloseDisplay(d);
  return image != nullptr ? picture : kivo::callstream::DecodedFrame{};
}

// The mean absolute difference per colour channel of two pictures (255 when their sizes differ).
inline double difference(const kivo::callstream::DecodedFrame& a, const kivo::callstream::DecodedFrame& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 255;
  double total = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) total += std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]});
  }
  return total / (3.0 * a.width * a.height);
}

// How far a decoded picture is from what the display shows.
inline double screen_difference(const std::string& display, const kivo::callstream::DecodedFrame& picture) {
  return difference(grab(display, 0, 0, picture.width, picture.height), picture);
}

}  // namespace remote::device::testing
